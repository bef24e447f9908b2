#include "storage/types/devicemodel.hpp"

#include <curl/curl.h>

#include <memory>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::types {

const Error ErrNoMatchingDesiredFirmware = Error::Sentinel("no matching desired firmware");

namespace {

// The build key of `Daily` that each pre-release rule follows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kPreReleaseBuildKeys{{
    {"TUZO_MASTER", "master"},
    {"TUZO_WEEKLY", "master_weekly"},
    {"TUZO_WEEKLY_NIGHTLY", "master_weekly"},
    {"TUZO_WEEKLY_CANDIDATE", "weekly_candidate"},
    {"VEXOOS_BETA", "VEXOOS_BETA"},
    {"Beta Channel", "Beta Channel"},
    {"Beta Channel Nightly", "Beta Channel"},
    {"VEXOOS_ALPHA_DAILY", "VEXOOS_ALPHA_DAILY"},
    {"VEXOOS_ALPHA_WEEKLY", "VEXOOS_ALPHA_WEEKLY"},
    {"VEXOOS_ALPHA_WEEKLY_CANDIDATE", "VEXOOS_ALPHA_WEEKLY_CANDIDATE"},
    {"VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE", "VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE"},
    {"LTS_2020_WEEKLY_CANDIDATE", "lts2020_weekly_candidate"},
    {"LTS_2022_WEEKLY_CANDIDATE", "lts2022_weekly_candidate"},
    {"LTS_2024_WEEKLY_CANDIDATE", "lts2024_weekly_candidate"},
}};

SelectableFirmware Selectable(const FirmwareInfo& f, const FirmwareSelectionCategory& category) {
  SelectableFirmware s;
  s.Version = f.Version;
  s.URLToBin = f.URLToBin;
  s.APIKeyToBin = f.APIKeyToBin;
  s.Hash = f.Hash;
  s.Track = f.Track;
  s.Category = category;
  s.FirmwareID = f.FirmwareID;
  s.ReleaseNotesPath = f.ReleaseNotesPath;
  s.BuildStage = f.BuildStage;
  return s;
}

bool Lower(std::string_view a, std::string_view b) { return CompareVersion(a, b) == -1; }

// A catalogue entry as the firmware a policy wants: the track is not carried.
DesiredFirmware FromCatalogue(const FirmwareInfo& f) {
  DesiredFirmware d = Selectable(f, {}).DesiredFirmware();
  d.Track.reset();
  return d;
}

}  // namespace

std::string ModelReplacement::String() const {
  if (Replacements.empty()) return "";
  return Sprintf("{ModelReplacement: %+v status %v}", Replacements, Status);
}

std::string DeviceModelBySalesUnit::String() const {
  std::string replacement = ModelReplacement ? ModelReplacement->String() : "";
  return Sprintf(
      "{SalesUnitID: %s ModelName:%s Version:%v ProductVariantID:%s EndOfLife:%s EndOfSupport:%s ModelReplacement %+v}",
      SalesUnitID, ModelName ? *ModelName : "<nil>", Version,
      ProductVariantID ? std::to_string(*ProductVariantID) : "<nil>", EndOfLife ? *EndOfLife : "<nil>",
      EndOfSupport ? *EndOfSupport : "<nil>", replacement);
}

const std::vector<RecommendedFirmwareRule>& KnownRecommendedFirmwareRules() {
  static const std::vector<RecommendedFirmwareRule> rules{
      "LTS",
      "LATEST",
      "LATEST_LTS",
      "TUZO_MASTER",
      "TUZO_WEEKLY_ASAP",
      "VEXOOS_BETA",
      "BETA_CHANNEL_ASAP",
      "BETA_CHANNEL_NIGHTLY",
      "VEXOOS_ALPHA_DAILY",
      "VEXOOS_ALPHA_WEEKLY",
      "VEXOOS_ALPHA_WEEKLY_CANDIDATE",
      "VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE",
      "TUZO_WEEKLY_CANDIDATE",
      "LTS_2020_WEEKLY_CANDIDATE",
      "LTS_2022_WEEKLY_CANDIDATE",
      "LTS_2024_WEEKLY_CANDIDATE",
  };
  return rules;
}

RecommendedFirmwareRule ConvertStringToRecommendedFirmwareRule(std::string_view text) {
  for (const auto& r : KnownRecommendedFirmwareRules())
    if (r == text) return r;
  return recommendedrule::LTS;
}

Result<DesiredFirmware> DeviceWithModel::DesiredFirmwareForDevice(const FirmwarePolicyType& policyRule,
                                                                 const RecommendedFirmwareRule& recommendedRule) const {
  if (!Model || !Model->Firmware) return Err("no device model found");
  const std::string current = types::String(Device.FirmwareVersion);
  const DeviceModelFirmware& fw = *Model->Firmware;

  if (policyRule != firmwarepolicy::OrloRecommended) {
    std::string_view key;
    for (const auto& [rule, k] : kPreReleaseBuildKeys)
      if (rule == policyRule) key = k;
    if (key.empty()) return Unexpected(ErrNoMatchingDesiredFirmware);
    auto it = fw.Daily.find(std::string(key));
    if (it == fw.Daily.end()) {
      nw::log::Debugf("get-device-sw-info %v not found in firmwareMap", key);
      return Err("pre-release policy %q, but there is no pre-release %q track for the model", policyRule.DisplayName(),
                 key);
    }
    if (Lower(it->second.Version, current)) {
      nw::log::Debugf("Desired firmware was filtered because its firmware(%q) is lower than the current(%q)",
                      it->second.Version, current);
      return Unexpected(ErrNoMatchingDesiredFirmware);
    }
    return FromCatalogue(it->second);
  }

  if (fw.Final.empty()) return Unexpected(ErrNoMatchingDesiredFirmware);
  const FirmwareInfo* chosen = nullptr;
  if (recommendedRule == recommendedrule::LTS) {
    for (const auto& f : fw.Final)
      if (f.IsLatest && CompareVersion(current, f.Version) != 1) {
        chosen = &f;
        break;
      }
  } else if (recommendedRule == recommendedrule::LatestLTS) {
    for (const auto& f : fw.Final)
      if (f.IsLatest && f.Track.find("LTS") != std::string::npos && CompareVersion(current, f.Version) != 1) chosen = &f;
  } else if (recommendedRule != recommendedrule::Latest) {
    return Err("invalid recommended firmware rule %q", recommendedRule);
  }
  if (!chosen) chosen = &fw.Final.back();
  if (Lower(chosen->Version, current)) {
    nw::log::Debugf("Desired firmware was filtered because its firmware(%q) is lower than the current(%q) Device: %q",
                    chosen->Version, current, Device.DeviceID);
    return Unexpected(ErrNoMatchingDesiredFirmware);
  }
  return FromCatalogue(*chosen);
}

std::vector<SelectableFirmware> DeviceWithModel::SelectableFirmwareForDevice(bool excludeCurrent, bool excludeOlder,
                                                                             const RecommendedFirmwareRule& rule) const {
  if (!Model || !Device.FirmwareVersion || !Model->Firmware || Model->Firmware->Final.empty()) return {};
  const std::string& current = *Device.FirmwareVersion;
  const auto& final = Model->Firmware->Final;

  std::vector<SelectableFirmware> all;
  all.reserve(final.size());
  if (rule == recommendedrule::LTS) {
    bool recommended = false;
    for (const auto& f : final) {
      FirmwareSelectionCategory c = firmwarecategory::NotSupported;
      if (f.IsLatest) {
        c = firmwarecategory::Supported;
        if (!recommended && !Lower(f.Version, current)) {
          c = firmwarecategory::Recommended;
          recommended = true;
        }
      }
      all.push_back(Selectable(f, c));
    }
  } else {
    std::string r = final.back().Version;
    if (rule == recommendedrule::LatestLTS) {
      for (auto it = final.rbegin(); it != final.rend(); ++it) {
        if (Lower(it->Version, current)) break;
        if (it->IsLatest) {
          r = it->Version;
          break;
        }
      }
    }
    for (const auto& f : final) {
      FirmwareSelectionCategory c = firmwarecategory::NotSupported;
      if (f.Version == r && !Lower(f.Version, current))
        c = firmwarecategory::Recommended;
      else if (f.IsLatest)
        c = firmwarecategory::Supported;
      all.push_back(Selectable(f, c));
    }
    // The newest version is always offered as supported.
    if (all.back().Category == firmwarecategory::NotSupported) all.back().Category = firmwarecategory::Supported;
  }

  std::vector<SelectableFirmware> out;
  const bool currentIsNew = CompareVersion(current, "10.11.0") != -1;
  for (auto& s : all) {
    if (currentIsNew && Lower(s.Version, "10.11.0")) continue;
    if (excludeOlder && Lower(s.Version, current)) continue;
    if (excludeCurrent && s.Version == current) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<SelectableFirmware> DeviceWithModel::RecommendedFirmware(const RecommendedFirmwareRule& rule,
                                                                       const Policy& policy) const {
  for (auto& s : SelectableFirmwareForDevice(false, !IsTrue(policy.Manual), rule))
    if (s.Category == firmwarecategory::Recommended) return s;
  return std::nullopt;
}

bool DeviceWithModel::HasUnsupportedFirmware() const {
  const std::string current = types::String(Device.FirmwareVersion);
  for (const auto& s : SelectableFirmwareForDevice(false, false, recommendedrule::LTS))
    if (s.Version == current && s.Category == firmwarecategory::NotSupported) return true;
  return false;
}

Result<void> VerifyIsVexoHost(std::string_view url, std::string_view domain) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Err("failed to parse FW binary's URL: out of memory");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return Err("failed to parse FW binary's URL: parse %q: %s", text, curl_url_strerror(rc));
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  // The image is fetched with its access key: only over TLS.
  std::string scheme = ToLower(part(CURLUPART_SCHEME));
  if (scheme != "https") return Err("firmware binary URL is not https: %q", scheme);
  std::string host = ToLower(part(CURLUPART_HOST));
  std::string want = ToLower(domain);
  if (host != want && !(host.size() > want.size() && host.ends_with("." + want)))
    return Err("firmware binary URL does not lead to %s: %s", domain, host);
  return {};
}

}  // namespace nw::types
