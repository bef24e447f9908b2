/*
 * Talks to the cloud service over HTTP and turns its answers into a supported-app list, an RSA key
 * and the desired apps of devices. The three calls go through cloudRequestWithRetry, which hands
 * back a response whose body the caller reads and then closes. For a batch,
 * buildDeviceSwInfoRequest groups devices by hardware and firmware version, decodeDeviceSwInfo
 * reads the answer, and setDeviceSwInfoInDevice finds each device's apps by the same two keys. The
 * supported-app list, cached under cacheLock_, decides there whether a downgrade may be offered.
 */
#include "deployment/deviceinfoprovider/handler.hpp"

#include <algorithm>

#include "crypto/pem.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::deviceinfoprovider {

namespace {

constexpr int kAttempts = 5;
// Of an answer with a failed status, this much of the body is quoted.
constexpr size_t kStatusBodyQuote = 4096;
// The supported-apps list and a PEM answer are small.
constexpr size_t kSupportedAppsLimit = 16u << 20;
constexpr size_t kKeyAnswerLimit = 1u << 20;
constexpr int kMinRSABits = 2048;

// A 404 is tried again like a server error, so a caller sees it only after the last attempt. Other
// client errors, such as 403 or 429, are final at once.
bool Retryable(int status) { return status == 404 || status == 408 || status >= 500; }

// The quoted start of a failed answer's body.
std::string Quote(httpclient::ResponseBody& body) {
  // Has to run before the body is closed. A body that cannot be read gives an empty quote, so the
  // caller can still report the status.
  auto text = body.ReadUpTo(kStatusBodyQuote);
  return text ? std::string(UTF8Prefix(*text, kStatusBodyQuote)) : std::string();
}

void CloseBody(httpclient::Response& r) { r.Body->Close(); }

// Accepts an array of objects and ignores unknown members. One value of the wrong type rejects the
// whole list, so the cache is never filled with part of an answer.
Result<std::vector<types::SupportedApplication>> DecodeSupported(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an error.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Err("invalid JSON");
  std::vector<types::SupportedApplication> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Err("json: cannot unmarshal %s into value of type []SupportedApplication", doc.type_name());
  for (const auto& item : doc) {
    if (item.is_null()) {
      // A null item becomes an entry with default values, not an error.
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Err("json: cannot unmarshal %s into value of type SupportedApplication", item.type_name());
    types::SupportedApplication a;
    for (const auto& [k, v] : item.items()) {
      if (v.is_null()) continue;
      if (k == "id") {
        // An id of 3.0 is refused, because the JSON library stores it as a float.
        if (!v.is_number_integer()) return Err("json: cannot unmarshal %s into field id of type int", v.type_name());
        a.ID = v.get<int64_t>();
      } else if (k == "name") {
        if (!v.is_string()) return Err("json: cannot unmarshal %s into field name of type string", v.type_name());
        a.Name = v.get<std::string>();
      } else if (k == "hidden" || k == "allowDowngrade" || k == "isPrebundled") {
        if (!v.is_boolean()) return Err("json: cannot unmarshal %s into field %s of type bool", v.type_name(), k);
        (k == "hidden" ? a.Hidden : k == "allowDowngrade" ? a.AllowDowngrade : a.IsPrebundled) = v.get<bool>();
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Both the request and the lookup in the answer take their model key from here. If the two
// differed, devices would not find their model and would silently get no apps.
std::string MajorHardwareID(const types::Device& d) { return d.MajorHardwareID(); }

}  // namespace

const std::vector<types::SupportedApplication>& BuiltInSupportedApplications() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The language makes this first initialisation safe between threads.
  static const std::vector<types::SupportedApplication> list = [] {
    std::vector<types::SupportedApplication> out;
    for (const auto& a : types::makers::kBuiltInSupportedApps)
      out.push_back({a.id, std::string(a.name), a.hidden, a.allowDowngrade, a.isPrebundled});
    return out;
  }();
  return list;
}

Handler::Handler(Options options) : options_(std::move(options)) {
  // The handler uses the time source without a null check later on, so an explicit null in the
  // options is replaced here.
  if (!options_.Time) options_.Time = SystemTime();
}

httpclient::Header Handler::siteHeaders() const {
  httpclient::Header h;
  h.Set("X-Vexo-Pal-Site-Id", options_.SiteID);
  h.Set("X-Vexo-Pal-Org-Id", options_.OrgID);
  h.Set("X-Vexo-Pal-Site-Version", options_.SiteVersion);
  return h;
}

// Tries the request until a status that is not retryable arrives, the attempts run out or the
// pause is cut short. On success the caller gets an open response, whatever its status, and has to
// close its body.
Result<httpclient::Response> Handler::cloudRequestWithRetry(const Context& ctx, std::string_view method,
                                                            const std::string& url, const std::string& body,
                                                            const httpclient::Header& headers) {
  // These two checks stand before the loop because trying again could not change their outcome.
  if (!options_.Client) return Err("could not create http request %q: %v", RedactURL(url), "no HTTP client");
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return Err("could not create http request %q: %v", RedactURL(url), "not an absolute http or https URL");
  std::string shown = RedactURL(url);
  std::optional<httpclient::Response> last;
  std::optional<Error> lastErr;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The response of the previous attempt is closed before a new one is made. Clearing both
    // holders here means that after the loop they describe the latest attempt alone.
    if (last) CloseBody(*last);
    last.reset();
    lastErr.reset();
    httpclient::Request req;
    req.Method = std::string(method);
    req.URL = url;
    req.Header = headers;
    req.Ctx = ctx;
    // The request is moved into Do, so it is built anew for each attempt, body included.
    if (method == "POST") req.SetBody(body);
    auto resp = options_.Client->Do(std::move(req));
    if (!resp) {
      nw::log::Debugf("Call %s %q attempt %d/%d: failed due to err: %v", method, shown, attempt, kAttempts, resp.error());
      lastErr = resp.error();
    } else if (!Retryable(resp->StatusCode)) {
      nw::log::Debugf("Call %s %q attempt %d/%d: not doing more attempts due to getting a %q status", method, shown,
                      attempt, kAttempts, resp->Status);
      return resp;
    } else {
      nw::log::Debugf("Call %s %q attempt %d/%d: failed due to getting status %q", method, shown, attempt, kAttempts,
                      resp->Status);
      last = std::move(*resp);
    }
    // The pause ends with the context: a stop does not wait for the
    // remaining attempts.
    if (!options_.Time->Sleep(ctx, options_.CloudRequestRetriesDelay)) break;
  }
  // Five answers of 503 end here with the fifth 503 returned as a response, while a transport
  // error in the fifth attempt is returned as an error even if earlier attempts got a status.
  if (lastErr) return Unexpected(*lastErr);
  if (last) return std::move(*last);
  return Err("%v", ctx.Err());
}

Result<std::vector<types::SupportedApplication>> Handler::supportedApplicationsFromCloud() {
  auto resp = cloudRequestWithRetry(options_.Ctx, "GET", options_.DSDCloudBaseURL + "/get-supported-uvros", "",
                                    siteHeaders());
  if (!resp) return Err("failed to do request: %v", resp.error());
  // Only an answer that says it is the list is read as one.
  if (resp->StatusCode != 200) {
    std::string quote = Quote(*resp->Body);
    CloseBody(*resp);
    return Err("unable to decode response: unexpected status %s: %s", resp->Status, quote);
  }
  auto text = resp->Body->ReadAll(kSupportedAppsLimit);
  CloseBody(*resp);
  if (!text) return Err("unable to decode response: %v", text.error());
  auto list = DecodeSupported(*text);
  if (!list) return Err("unable to decode response: %v", list.error());
  return list;
}

// The lock is held through the fetch and its retries. Callers that arrive meanwhile wait, and
// after a successful fetch they find the new list without asking the cloud again.
std::vector<types::SupportedApplication> Handler::SupportedApplications() {
  MutexLock l(cacheLock_);
  // An empty list counts as stale, so an empty answer from the cloud is not kept for the maximum
  // age. The age is measured on the steady clock, so setting the system time does not change it.
  bool stale = cachedSupportedApplications_.empty() || !cacheUpdateTime_ ||
               options_.Time->Since(*cacheUpdateTime_) > options_.SupportedApplicationsMaxAge;
  if (stale) {
    auto fetched = supportedApplicationsFromCloud();
    if (fetched) {
      cachedSupportedApplications_ = std::move(*fetched);
      cacheUpdateTime_ = options_.Time->Steady();
    } else {
      // A failed refresh leaves an older list and its time as they were: the list is still
      // returned, and its age makes the next call try again.
      nw::log::Warnf("Failed to retrieve supported applications from cloud: %v", fetched.error());
      // Only a cache that was never filled takes the built-in list; the
      // next call asks the cloud again either way.
      if (cachedSupportedApplications_.empty()) {
        cachedSupportedApplications_ = BuiltInSupportedApplications();
        cacheUpdateTime_.reset();
      }
    }
  }
  return cachedSupportedApplications_;
}

// The key passes four gates in order: a PEM block, a PKIX public key, the RSA type and the minimum
// size. Each failure is an error and there is no fallback key.
Result<crypto::PublicKey> Handler::FirmwarePublicKey(const Context& ctx, std::string_view cameraGroup) {
  nlohmann::ordered_json req = {{"cameraGroup", cameraGroup}};
  std::string body = JSONText(req);
  httpclient::Header headers = siteHeaders();
  headers.Set("Content-Type", "application/json");
  auto resp = cloudRequestWithRetry(ctx, "POST", options_.DSDCloudBaseURL + "/get-pub-firmware-key", body, headers);
  if (!resp) return Err("failed to do request: %v", resp.error());
  // Retries are over by now, so a 404 is taken as the service's answer that the group has no key
  // and gets its own error text.
  if (resp->StatusCode == 404) {
    CloseBody(*resp);
    return Err("no public key exists for this camera group");
  }
  if (resp->StatusCode != 200) {
    CloseBody(*resp);
    return Err("unexpected status %v", resp->Status);
  }
  auto text = resp->Body->ReadAll(kKeyAnswerLimit);
  CloseBody(*resp);
  if (!text) return Err("failed to read response body: %v", text.error());
  auto block = crypto::DecodePEM(*text);
  if (!block) {
    nw::log::Errorf("Failed to decode pem block for camera group %q: %v", cameraGroup,
                    std::string(UTF8Prefix(*text, kStatusBodyQuote)));
    return Err("failed to decode pem block");
  }
  auto key = crypto::ParsePKIXPublicKey(block->Block.Bytes);
  if (!key) return Err("failed to parse key: %v", key.error());
  if (key->Type() != crypto::KeyType::RSA) return Err("key is of wrong type");
  // A key of exactly 2048 bits is accepted.
  if (key->Bits() < kMinRSABits) return Err("key is too short");
  return key;
}

// Groups the batch by hardware and firmware version. Two devices of model A on version 1.0 with
// policy apps [1, 2] and [2, 3] become one entry, A with 1.0 and [1, 2, 3]. The answer is thus
// shared by the group and has to be narrowed to each device later.
nlohmann::ordered_json buildDeviceSwInfoRequest(const std::vector<DeviceWithPolicies>& devices, std::string_view track,
                                                bool trackedVexoOS) {
  nlohmann::ordered_json models = nlohmann::ordered_json::object();
  nlohmann::ordered_json socs = nlohmann::ordered_json::object();
  for (const auto& d : devices) {
    const types::Device& dev = d.Info.Device;
    std::string major = MajorHardwareID(dev);
    auto& model = models[major];
    if (model.is_null()) model = nlohmann::ordered_json::object();
    // A device without a firmware version is filed under the empty string, and
    // setDeviceAppInfoFromDeviceSwInfo looks it up under the same key.
    std::string version = dev.FirmwareVersion.value_or("");
    auto& list = model[version];
    // Indexing creates a null value. Making it an array at once means that a group without policy
    // apps sends an empty list instead of null.
    if (list.is_null()) list = nlohmann::ordered_json::array();
    // The first device of a model that names a non-empty chip settles the entry for that model.
    if (!socs.contains(major) && dev.SystemOnChip && !dev.SystemOnChip->empty()) socs[major] = *dev.SystemOnChip;
    if (d.ApplicationPolicySettings)
      for (int id : d.ApplicationPolicySettings->Applications)
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
  return nlohmann::ordered_json{{"nwTrack", track}, {"models", models}, {"trackedVexoOS", trackedVexoOS}, {"socs", socs}};
}

// An offer is kept when the installed apps are unknown, when the app is not installed, or when the
// app may be downgraded. Otherwise an installed 2.0 drops an offer of 1.9, while an offer of the
// same version stays.
bool shouldIncludeAsDesired(const std::optional<std::vector<types::InstalledApplication>>& installed,
                            const std::vector<types::SupportedApplication>& supported, int64_t appID,
                            std::string_view offeredVersion) {
  if (!installed) return true;
  auto it = std::find_if(installed->begin(), installed->end(), [&](const auto& a) { return a.ID == appID; });
  if (it == installed->end()) return true;
  auto s = std::find_if(supported.begin(), supported.end(), [&](const auto& a) { return a.ID == appID; });
  if (s != supported.end() && s->AllowDowngrade) return true;
  return CompareVersion(it->Version, offeredVersion) != 1;
}

namespace {

Result<void> setDeviceAppInfoFromDeviceSwInfo(DeviceWithPolicies& d,
                                              const std::map<std::string, std::vector<std::string>>& applications,
                                              const std::map<std::string, deviceSwInfoApplication>& applicationMap,
                                              const std::vector<types::SupportedApplication>& supported) {
  types::Device& dev = d.Info.Device;
  // A device without app policy settings, or whose firmware version is not in the answer, keeps
  // the DesiredApplications it had. Past these checks the list is replaced, possibly by an empty
  // one.
  if (!d.ApplicationPolicySettings) return {};
  auto keys = applications.find(dev.FirmwareVersion.value_or(""));
  if (keys == applications.end()) return {};
  std::vector<types::DesiredApplication> desired;
  std::optional<Error> inconsistent;
  // Stands in for a key that has no record. Its appId is 0, so it matches no policy app with a
  // non-zero ID, and the loop can go on to the remaining keys.
  static const deviceSwInfoApplication kMissing{};
  // The keys serve the whole group, so each is matched against this device's own policy apps. An
  // app that only another device of the group asked for is left out here.
  for (int id : d.ApplicationPolicySettings->Applications) {
    for (const auto& key : keys->second) {
      auto it = applicationMap.find(key);
      const deviceSwInfoApplication* app = &kMissing;
      if (it == applicationMap.end()) {
        nw::log::Warnf("get-device-sw-info inconsistent app response. %v not found in applicationMap", key);
        inconsistent = Errorf("inconsistent app info response");
      } else {
        app = &it->second;
      }
      if (app->appId != id || !shouldIncludeAsDesired(dev.InstalledApplications, supported, id, app->version)) continue;
      desired.push_back({static_cast<int>(app->appId), app->name, app->version, app->urlToBin, app->apiKeyToBin, app->hash});
    }
  }
  std::stable_sort(desired.begin(), desired.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // Stored before the inconsistency is reported, so the device still gets the apps whose records
  // were found.
  dev.DesiredApplications = std::move(desired);
  if (inconsistent) return Unexpected(*inconsistent);
  return {};
}

}  // namespace

// Devices whose model is not in the answer are passed over unchanged. When an error stops the
// loop, the devices handled before it keep their new lists.
Result<void> setDeviceSwInfoInDevice(std::vector<DeviceWithPolicies>& devices, const getDeviceSwInfoResponse& answer,
                                     const std::vector<types::SupportedApplication>& supported) {
  for (auto& d : devices) {
    auto model = answer.models.find(MajorHardwareID(d.Info.Device));
    if (model == answer.models.end()) continue;
    if (auto r = setDeviceAppInfoFromDeviceSwInfo(d, model->second, answer.applicationMap, supported); !r) return r;
  }
  return {};
}

Result<void> Handler::GetDeviceSwInfo(const Context& ctx, std::vector<DeviceWithPolicies>& devices) {
  if (devices.empty()) return {};
  nlohmann::ordered_json req = buildDeviceSwInfoRequest(devices, options_.NodewardTrack, options_.UseTrackedVexoOS);
  // The key leads, as the service reads it first; it never reaches a log.
  nlohmann::ordered_json body = {{"key", options_.AccessKey}};
  // The ordered JSON type keeps insertion order, so the members of the request follow the key that
  // was put in first.
  for (auto& [k, v] : req.items()) body[k] = std::move(v);
  std::string url = options_.DSDCloudBaseURL + "/get-device-sw-info-v1";
  nw::log::Debugf("Calling UVRO %v", RedactURL(url));
  httpclient::Header headers = siteHeaders();
  headers.Set("Content-Type", "application/json");
  auto resp = cloudRequestWithRetry(ctx, "POST", url, JSONText(body), headers);
  if (!resp) return Err("httpClient.Do error: %w", resp.error());
  if (resp->StatusCode != 200) {
    std::string quote = Quote(*resp->Body);
    CloseBody(*resp);
    return Err("GetDeviceSwInfo status %s: %s", resp->Status, quote);
  }
  // Decoding reads from the open body, so closing comes after it. The default limit of 104,857,600
  // bytes applies.
  auto answer = decodeDeviceSwInfo(*resp->Body);
  CloseBody(*resp);
  if (!answer) return Err("unable to decode body: %w", answer.error());
  // The supported-app list is asked for only once a usable answer is there, as it may need a cloud
  // call of its own.
  return setDeviceSwInfoInDevice(devices, *answer, SupportedApplications());
}

}  // namespace nw::deviceinfoprovider
