#pragma once
// How the start-up assembles the two API hosts on the API port: their
// request layers, the provisioning PIN, and the crash injection that the
// start-up may run beside them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/middleware/middleware.hpp"
#include "api/userconnection/userconnection.hpp"
#include "crypto/x509.hpp"
#include "http/handler.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace nw::app {

// Outermost first: the 1 MiB body limit, CORS for `origins` only, OPTIONS,
// JSON from no foreign origin for every state-changing request, the PIN
// check. The mediator of the PIN flow is no browser: it sends no "Origin".
std::vector<http::Middleware> ProvisioningHostLayers(const std::string& pin, std::vector<std::string> origins = {},
                                                     apimiddleware::PinCodeOptions o = {});

// Outermost first: gzip at level 5 whose only compressible type is
// "gzip" (so the API's own answers go out as they are), CORS, OPTIONS, the
// user authorization (no unauthorized users) and the activity logging on
// `tracker`. Each call makes new layer instances.
std::vector<http::Middleware> LocalHostLayers(std::shared_ptr<const crypto::Certificate> orgCA,
                                              const std::string& orgID,
                                              std::shared_ptr<userconnection::Handler> tracker,
                                              TimeSourcePtr time = SystemTime());

inline constexpr const char* kProvisioningPinSetting = "provisioningPin";

// The provisioning PIN: the member "provisioningPin" of the settings file
// (four decimal digits), "7395" when the file or the member is absent.
// Fails with "settings file %q: ..." when the file is unreadable or the
// member is not four digits.
Result<std::string> ReadProvisioningPin(const std::string& settingsPath);

inline constexpr const char* kProvisioningOriginsSetting = "provisioningAllowedOrigins";

// The browser origins the provisioning host answers ("https://ui.example"):
// the member "provisioningAllowedOrigins" of the settings file, a list of
// texts; none when the file or the member is absent. Fails with "settings
// file %q: ..." when the file is unreadable or the member is no such list.
Result<std::vector<std::string>> ReadProvisioningOrigins(const std::string& settingsPath);

inline constexpr const char* kFactoryCredentialsSetting = "factoryCredentials";

struct FactoryCredentials {
  std::string Username = "root";
  std::string Password = "wolk";
};

// The credentials devices have after a factory default, tried by the
// inspections and compared by the core settings: the member
// "factoryCredentials" of the settings file ({"username": ..., "password":
// ...}, each optional and not empty), root/wolk when absent. Fails with
// "settings file %q: ..." on an unreadable file or a wrong member; the
// password is never quoted.
Result<FactoryCredentials> ReadFactoryCredentials(const std::string& settingsPath);

// Sizes of the settings file: the policy engine's bound of jobs running at
// once (at least the largest parallel-firmware limit a site may set, 100,
// plus one worker for each other policy kind) and the deployer's workers
// for its reactions to stored changes.
inline constexpr const char* kPolicyJobsSetting = "policyJobs";
inline constexpr const char* kDeployerReactionWorkersSetting = "deployerReactionWorkers";
inline constexpr int64_t kMinPolicyJobs = 115;
// Bytes of device events waiting for a slow cloud: for all devices, and for
// one device.
inline constexpr const char* kDeviceEventQueueBytesSetting = "deviceEventQueueBytes";
inline constexpr const char* kDeviceEventQueueDeviceBytesSetting = "deviceEventQueueDeviceBytes";
// Bytes of one upload of device metrics documents.
inline constexpr const char* kDeviceMetricsBatchBytesSetting = "deviceMetricsBatchBytes";
// The metrics service's wait after the start, and the seconds over which
// each round's devices are spread.
inline constexpr const char* kMetricsStartDelaySetting = "metricsStartDelaySeconds";
inline constexpr const char* kMetricsSlotSecondsSetting = "metricsSlotSeconds";
// The local API's cost bound of an operation: its depth, its aliases, and
// the values its selection asks for (lists estimated at ten entries).
inline constexpr const char* kAPIMaxQueryDepthSetting = "apiMaxQueryDepth";
inline constexpr const char* kAPIMaxQueryAliasesSetting = "apiMaxQueryAliases";
inline constexpr const char* kAPIMaxQueryCostSetting = "apiMaxQueryCost";
// A whole number member of the settings file within [lo, hi]; absent when
// the file or the member is. Fails with "settings file %q: ..." otherwise.
Result<std::optional<int64_t>> ReadCountSetting(const std::string& settingsPath, const char* name, int64_t lo,
                                                int64_t hi);

inline constexpr const char* kCrashRandomlyEnv = "NW_CRASH_RANDOMLY";

// The delay of the crash injection: a whole number of seconds N from the
// environment value, then a uniformly random whole number of seconds in
// [0, N). Raises when the value does not parse or is not above 0.
Nanos CrashDelay(const std::string& value);

}  // namespace nw::app
