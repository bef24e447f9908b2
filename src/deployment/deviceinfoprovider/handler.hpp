#pragma once
// The client of the cloud's software-delivery service for the deployer:
// the supported apps (cached for an hour, with a built-in fallback list),
// the firmware signing key of a camera group, and the app versions that a
// batch of devices should carry.
//
//   deviceinfoprovider::Handler dsd({.Client = cloudClient, .DSDCloudBaseURL = url,
//                                    .SiteID = site.ID, .SiteVersion = mode::kVersion,
//                                    .NodewardTrack = track.String(),
//                                    .AccessKey = *table.APIKey(cloudenv::key::DSDDeviceSoftware, env),
//                                    .UseTrackedVexoOS = dsddbsettings::GetUseTrackedVexoOs(db)});
//   auto apps = dsd.SupportedApplications();
//   auto key = dsd.FirmwarePublicKey(ctx, "group-a");   // an RSA key of 2048 bits or more
//   auto err = dsd.GetDeviceSwInfo(ctx, batch);         // sets DesiredApplications
//
// Every call goes to the base URL followed by its path with the three site
// headers; transport failures and the statuses 404, 408 and 500 and above
// are tried five times, 5 s apart. The access key is a setting and never
// reaches a log line or an error text; error bodies are quoted up to 4 KiB.

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/key.hpp"
#include "httpclient/http.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::deviceinfoprovider {

// The firmware signing keys of camera groups: what the firmware image
// signature check needs of this client (a fake stands in for it in tests).
class FirmwareKeySource {
 public:
  virtual ~FirmwareKeySource() = default;
  // The group's RSA public key (2048 bits or more).
  virtual Result<crypto::PublicKey> FirmwarePublicKey(const Context& ctx, std::string_view cameraGroup) = 0;
};

// A device of a desired-apps batch: the device with its catalogue entries,
// its firmware policy and the merged app settings of its app policies.
struct DeviceWithPolicies {
  types::DeviceWithModel Info;
  std::optional<types::Policy> FirmwarePolicy;
  std::optional<types::ApplicationDeploySetting> ApplicationPolicySettings;
};

// The built-in supported-apps list (28 entries): used while no list was
// ever fetched and the cloud cannot be reached or answers badly.
const std::vector<types::SupportedApplication>& BuiltInSupportedApplications();

struct Options {
  std::shared_ptr<const httpclient::Client> Client;
  // The service's base URL of the site's cloud environment.
  std::string DSDCloudBaseURL;
  std::string SiteID;
  std::string OrgID{};
  std::string SiteVersion{};
  // The update track's name, or "experimental-" and the experimental
  // track's name.
  std::string NodewardTrack{};
  // The access key of the device-software-info call.
  std::string AccessKey{};
  bool UseTrackedVexoOS = false;
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds CloudRequestRetriesDelay = std::chrono::seconds(5);
  // How old the cached supported-apps list may be.
  std::chrono::nanoseconds SupportedApplicationsMaxAge = std::chrono::hours(1);
  // The context of SupportedApplications (which takes none): the service's.
  Context Ctx = Context::Background();
};

class Handler : public FirmwareKeySource {
 public:
  explicit Handler(Options options);

  // The supported apps: the cached list, refreshed when empty or older
  // than an hour; the built-in list while none was ever fetched. Never
  // fails; a failed refresh is logged at WARN.
  std::vector<types::SupportedApplication> SupportedApplications();

  Result<crypto::PublicKey> FirmwarePublicKey(const Context& ctx, std::string_view cameraGroup) override;

  // Asks for the app versions of the batch and sets DesiredApplications
  // on the records (in memory only; the caller stores them).
  Result<void> GetDeviceSwInfo(const Context& ctx, std::vector<DeviceWithPolicies>& devices);

  // One call with the retry rule: the last response (a final 404, 408 or
  // 5xx is an ordinary response) or the last transport error.
  Result<httpclient::Response> cloudRequestWithRetry(const Context& ctx, std::string_view method,
                                                     const std::string& url, const std::string& body,
                                                     const httpclient::Header& headers);

 private:
  Result<std::vector<types::SupportedApplication>> supportedApplicationsFromCloud();
  httpclient::Header siteHeaders() const;

  Options options_;
  Mutex cacheLock_;
  std::vector<types::SupportedApplication> cachedSupportedApplications_ NW_GUARDED_BY(cacheLock_);
  std::optional<std::chrono::steady_clock::time_point> cacheUpdateTime_ NW_GUARDED_BY(cacheLock_);
};

// The request body of the device-software-info call, without "key".
nlohmann::ordered_json buildDeviceSwInfoRequest(const std::vector<DeviceWithPolicies>& devices,
                                                std::string_view track, bool trackedVexoOS);

// One app record of the answer's "applicationMap".
struct deviceSwInfoApplication {
  int64_t appId = 0;
  std::string name, version, urlToBin, apiKeyToBin, hash;
};
// The answer: per major hardware ID, per firmware version, the app keys;
// and the app records by key.
struct getDeviceSwInfoResponse {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> models;
  std::map<std::string, deviceSwInfoApplication> applicationMap;
};
// Decodes an answer as a stream (SAX, no document in memory), refusing
// more than `limit` bytes.
inline constexpr size_t kDeviceSwInfoLimit = 104857600;
Result<getDeviceSwInfoResponse> decodeDeviceSwInfo(httpclient::BodyReader& in, size_t limit = kDeviceSwInfoLimit);
Result<getDeviceSwInfoResponse> decodeDeviceSwInfo(std::string_view text, size_t limit = kDeviceSwInfoLimit);

// Applies an answer to the records (the first error stops the loop).
Result<void> setDeviceSwInfoInDevice(std::vector<DeviceWithPolicies>& devices, const getDeviceSwInfoResponse& answer,
                                     const std::vector<types::SupportedApplication>& supported);
bool shouldIncludeAsDesired(const std::optional<std::vector<types::InstalledApplication>>& installed,
                            const std::vector<types::SupportedApplication>& supported, int64_t appID,
                            std::string_view offeredVersion);

}  // namespace nw::deviceinfoprovider
