// Stream profile operations of the operations client: the parameters text
// of a profile's settings, listing through JSON or the parameter groups,
// validation against the device's bounds and resolutions, and writing.

#include <algorithm>
#include <map>

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/deviceops/ops_internal.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::deviceops::ops {

namespace {

// Parameter names in a "StreamProfile" group listing begin with this.
constexpr std::string_view kGroupPrefix = "root.StreamProfile.S";

Result<void> fromName(std::string_view key, std::string_view value, Settings& s) {
  if (key == "fps" || key == "compression") {
    auto n = Atoi(value);
    if (!n) return Unexpected(n.error());
    (key == "fps" ? s.FPS : s.Compression) = *n;
  } else if (key == "mirror") {
    s.Mirror = value == "1";
  } else if (key == "resolution") {
    size_t x = value.find('x');
    if (x == std::string_view::npos) return Err("invalid resolution");
    auto w = Atoi(value.substr(0, x));
    if (!w) return Unexpected(w.error());
    auto h = Atoi(value.substr(x + 1));
    if (!h) return Unexpected(h.error());
    s.Resolution = Resolution{*w, *h};
  } else if (key == "videocodec") {
    auto codec = VideocodecNamed(value);
    if (!codec) return Err("invalid videocodec");
    s.Videocodec = *codec;
  }
  return {};
}

// "name must be in range 0 to 100" when `value` lies outside the bounds.
std::optional<Error> checkBounds(std::string_view name, int64_t value, const quira::ParamBounds& bounds) {
  auto min = Atoi(bounds.Min);
  if (!min) return min.error();
  auto max = Atoi(bounds.Max);
  if (!max) return max.error();
  if (value < *min || value > *max) return Errorf("%s must be in range %d to %d", name, *min, *max);
  return std::nullopt;
}

Error ProfileError(const std::string& name, const Error& cause) { return Errorf("name: %s. %w", name, cause); }

std::vector<quira::StreamProfile> toQuira(const std::vector<const StreamProfile*>& profiles) {
  std::vector<quira::StreamProfile> out;
  for (const auto* p : profiles) out.push_back({p->Name, p->Description, toParameters(p->Settings)});
  return out;
}

}  // namespace

std::string toParameters(const Settings& s) {
  return quira::EncodeValues({{"compression", Sprintf("%d", s.Compression)},
                              {"fps", Sprintf("%d", s.FPS)},
                              {"mirror", s.Mirror.value_or(false) ? "1" : "0"},
                              {"resolution", s.Resolution.String()},
                              {"videocodec", String(s.Videocodec)}});
}

Result<Settings> parseSettings(std::string_view parameters) {
  Settings s;
  for (const auto& pair : Split(parameters, "&")) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    if (auto ok = fromName(std::string_view(pair).substr(0, eq), std::string_view(pair).substr(eq + 1), s); !ok)
      return Unexpected(ok.error());
  }
  return s;
}

Result<std::vector<StreamProfile>> toStreamProfiles(const std::map<std::string, std::string>& params) {
  std::map<int64_t, StreamProfile> byGroup;
  for (const auto& [name, value] : params) {
    if (name.find(kGroupPrefix) == std::string::npos) continue;
    std::string_view key = std::string_view(name).substr(kGroupPrefix.size());
    auto group = Atoi(key.substr(0, key.find('.')));
    if (!group) return Unexpected(group.error());
    StreamProfile& p = byGroup[*group];
    if (key.find("Description") != std::string_view::npos) {
      p.Description = value;
    } else if (key.find("Name") != std::string_view::npos) {
      p.Name = value;
      p.ParamGroup = *group;
    } else if (key.find("Parameters") != std::string_view::npos) {
      auto settings = parseSettings(value);
      if (!settings) return Unexpected(settings.error());
      p.Settings = *settings;
    }
  }
  std::vector<StreamProfile> out;
  for (auto& [n, p] : byGroup) out.push_back(std::move(p));
  return out;
}

Result<std::vector<StreamProfile>> Client::GetStreamProfiles(const Context& ctx) const {
  switch (kind(optable::kStreamProfiles)) {
    case support::OpKind::JSON: {
      auto listed = quira::GetStreamProfiles(ctx, fetchClient_);
      if (!listed) return Unexpected(ErrUnexpectedDeviceResponse.Detail(listed.error()));
      std::vector<StreamProfile> out;
      for (const auto& q : listed->StreamProfile) {
        auto settings = parseSettings(q.Parameters);
        if (!settings) return Unexpected(ErrUnexpectedDeviceResponse.Detail(settings.error()));
        out.push_back(StreamProfile{.Name = q.Name, .Description = q.Description, .Settings = *settings});
      }
      return out;
    }
    case support::OpKind::CGI: {
      auto params = quira::ParamListValuesFromGroup(ctx, fetchClient_, "StreamProfile");
      if (!params) return Unexpected(ErrUnexpectedDeviceResponse.Detail(params.error()));
      auto profiles = toStreamProfiles(*params);
      if (!profiles) return Unexpected(ErrUnexpectedDeviceResponse.Detail(profiles.error()));
      return profiles;
    }
    default:
      return Unexpected(ErrDeviceNotSupported.Bare());
  }
}

std::optional<Error> Client::validate(const Context& ctx, const StreamProfile& profile) const {
  std::vector<Error> findings;
  auto compression = quira::ParamListDefinitionsBounds(ctx, fetchClient_, "Image.I0.Appearance.Compression");
  if (!compression) return compression.error();
  if (auto f = checkBounds("compression", profile.Settings.Compression, *compression)) findings.push_back(*f);
  auto fps = quira::ParamListDefinitionsBounds(ctx, fetchClient_, "Image.I0.Stream.FPS");
  if (!fps) return fps.error();
  if (auto f = checkBounds("fps", profile.Settings.FPS, *fps)) findings.push_back(*f);
  auto supported = GetSupportedResolutions(ctx);
  if (!supported) return supported.error();
  if (std::find(supported->begin(), supported->end(), profile.Settings.Resolution) == supported->end())
    findings.push_back(
        Errorf("target resolution %s not supported (%v)", profile.Settings.Resolution.String(), *supported));
  if (findings.empty()) return std::nullopt;
  return Error::Join(std::move(findings));
}

std::pair<ProfileErrors, Result<void>> Client::SetStreamProfiles(const Context& ctx,
                                                                 const std::vector<StreamProfile>& profiles) const {
  ProfileErrors errs;
  for (const auto& p : profiles) {
    auto finding = validate(ctx, p);
    errs[p.Name] = finding ? std::optional<Error>(ProfileError(p.Name, *finding)) : std::nullopt;
  }
  auto current = GetStreamProfiles(ctx);
  if (!current) return {std::move(errs), Unexpected(current.error())};
  auto onDevice = [&](const std::string& name) -> const StreamProfile* {
    for (const auto& c : *current)
      if (c.Name == name) return &c;
    return nullptr;
  };
  std::vector<const StreamProfile*> valid;
  for (const auto& p : profiles)
    if (!errs[p.Name]) valid.push_back(&p);

  if (kind(optable::kStreamProfiles) == support::OpKind::JSON) {
    std::vector<const StreamProfile*> update, create;
    for (const auto* p : valid) (onDevice(p->Name) ? update : create).push_back(p);
    auto send = [&](const std::vector<const StreamProfile*>& list, auto call) {
      if (list.empty()) return;
      if (auto ok = call(ctx, fetchClient_, toQuira(list)); !ok)
        for (const auto* p : list) errs[p->Name] = ProfileError(p->Name, ok.error());
    };
    send(update, quira::UpdateStreamProfiles);
    send(create, quira::CreateStreamProfiles);
    return {std::move(errs), {}};
  }

  for (const auto* p : valid) {
    Result<void> ok;
    if (const StreamProfile* found = onDevice(p->Name)) {
      std::string group = Sprintf("StreamProfile.S%d", found->ParamGroup);
      ok = quira::ParamUpdate(ctx, fetchClient_,
                              {{group + ".Name", p->Name},
                               {group + ".Description", p->Description},
                               {group + ".Parameters", toParameters(p->Settings)}});
    } else {
      ok = quira::ParamAdd(ctx, fetchClient_,
                           {{"template", "streamprofile"},
                            {"group", "StreamProfile"},
                            {"StreamProfile.S.Name", p->Name},
                            {"StreamProfile.S.Description", p->Description},
                            {"StreamProfile.S.Parameters", toParameters(p->Settings)}});
    }
    if (!ok) errs[p->Name] = ProfileError(p->Name, ok.error());
  }
  return {std::move(errs), {}};
}

}  // namespace nw::deviceops::ops
