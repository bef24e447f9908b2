#pragma once
// The managed software deployment of the one device the nodeward runs on as
// an on-device app ("cellbox" mode): its configuration (the OS releases
// still to install, the managed apps with their desired releases, the
// maintenance window) stored under "DSD.Configuration", filled from the
// cloud's managed-device query, and mirrored on the device record as the
// pending software summary.
//
//   auto h = mdsd::Handler::New({.DB = db, .EventSource = store, .Publisher = mtls,
//                                .Device = {.DeviceID = serial, .HwID = hw, .SoC = soc,
//                                           .CurrentVexoOSVersion = fw}, ...});
//   h->setupConfiguration("LATEST", {414120, 414230}, window, true);
//
// A stored configuration is read back when the handler is made. This
// program runs in "quaybox" mode: nothing in its start-up makes one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.hpp"
#include "dsdcommon/communicator.hpp"
#include "eventsource/store.hpp"
#include "httpclient/http.hpp"
#include "record/fields.hpp"
#include "track/track.hpp"
#include "types/device.hpp"
#include "types/policy.hpp"
#include "types/schedule.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::mdsd {

inline constexpr std::string_view kConfigurationKey = "DSD.Configuration";
inline constexpr std::string_view kManagedDeviceInfoPath = "/get-managed-device-info";

// One request through the cloud's mutual-TLS publisher: the body as sent,
// its digest ("" for none), the URL with "{env}" for the cloud environment.
struct PublishRequest {
  std::string Data;
  std::string Digest;
  std::string URL;
  std::string Method = "POST";
  std::string ContentType = "application/json";
  bool Gzip = false;
};

// What this component needs of the cloud's mutual-TLS publisher: whether it
// has its client yet, and one signed request with the site's cached token.
class MTLSPublisher {
 public:
  virtual ~MTLSPublisher() = default;
  virtual bool IsMTLSPublisherSet() const = 0;
  virtual Result<httpclient::Response> PublishCachedJWTAndReturnBody(const PublishRequest& request) const = 0;
};

// --- the configuration ----------------------------------------------------------------

struct vexoOSReleaseInfo {
  int64_t VexoOSID = 0;
  std::string Version;
  std::string Track;
  std::string URLToBinary;
  std::string APIKeyToBinary;
  std::string Hash;
  std::string FirmwareCategory;
  std::string BuildStage;

  // Every field by name, the key as "*REDACTED*".
  std::string String() const;
  bool operator==(const vexoOSReleaseInfo&) const = default;
  static constexpr std::string_view kTypeName = "vexoOSReleaseInfo";
  static auto FieldTable() {
    using nw::record::F;
    using R = vexoOSReleaseInfo;
    return std::tuple{F("VexoOSID", &R::VexoOSID),     F("Version", &R::Version),
                      F("Track", &R::Track),           F("URLToBinary", &R::URLToBinary),
                      F("APIKeyToBinary", &R::APIKeyToBinary).Mask(), F("Hash", &R::Hash),
                      F("FirmwareCategory", &R::FirmwareCategory), F("BuildStage", &R::BuildStage)};
  }
};

struct applicationReleaseInfo {
  int64_t ReleaseID = 0;
  std::string Version;
  std::string URLToBin;
  std::string APIKeyToBin;
  std::string Hash;

  bool operator==(const applicationReleaseInfo&) const = default;
  static constexpr std::string_view kTypeName = "applicationReleaseInfo";
  static auto FieldTable() {
    using nw::record::F;
    using R = applicationReleaseInfo;
    return std::tuple{F("ReleaseID", &R::ReleaseID), F("Version", &R::Version), F("URLToBin", &R::URLToBin),
                      F("APIKeyToBin", &R::APIKeyToBin).Mask(), F("Hash", &R::Hash)};
  }
};

struct managedApplicationState {
  std::optional<std::string> CurrentVersion;  // absent while not installed
  std::string DeploymentState;
  TimePoint DeploymentStateChanged{};

  bool operator==(const managedApplicationState&) const = default;
  static constexpr std::string_view kTypeName = "managedApplicationState";
  static auto FieldTable() {
    using nw::record::F;
    using S = managedApplicationState;
    return std::tuple{F("CurrentVersion", &S::CurrentVersion), F("DeploymentState", &S::DeploymentState),
                      F("DeploymentStateChanged", &S::DeploymentStateChanged)};
  }
};

struct managedApplication {
  std::string Name;
  managedApplicationState Info;
  applicationReleaseInfo DesiredRelease;
  bool IsDisruptive = false;
  bool AllowDowngrade = false;
  bool IsPrebundled = false;

  // Every field by name, the key as "*REDACTED*".
  std::string String() const;
  bool operator==(const managedApplication&) const = default;
  static constexpr std::string_view kTypeName = "managedApplication";
  static auto FieldTable() {
    using nw::record::F;
    using A = managedApplication;
    return std::tuple{F("Name", &A::Name),
                      F("Info", &A::Info),
                      F("DesiredRelease", &A::DesiredRelease),
                      F("IsDisruptive", &A::IsDisruptive),
                      F("AllowDowngrade", &A::AllowDowngrade),
                      F("IsPrebundled", &A::IsPrebundled)};
  }
};

// App ID in decimal to the app: the stored form's keys as they are.
using managedApplicationsMap = std::map<std::string, managedApplication>;
std::string AppKey(int64_t appID);

// The stored part of the configuration, in the stored key order.
struct ManagedDeviceConfiguration {
  std::string FwTargetRule;
  std::optional<std::vector<vexoOSReleaseInfo>> DesiredVexoOS;
  std::optional<managedApplicationsMap> ManagedApplications;
  std::optional<types::MaintenanceWindow> MaintenanceWindow;

  static constexpr std::string_view kTypeName = "ManagedDeviceConfiguration";
  static auto FieldTable() {
    using nw::record::F;
    using C = ManagedDeviceConfiguration;
    return std::tuple{F("FwTargetRule", &C::FwTargetRule), F("DesiredVexoOS", &C::DesiredVexoOS),
                      F("ManagedApplications", &C::ManagedApplications), F("MaintenanceWindow", &C::MaintenanceWindow)};
  }
};
// The stored JSON text, and the configuration read from one (unknown keys
// ignored).
std::string ConfigurationJSON(const ManagedDeviceConfiguration& c);
Result<ManagedDeviceConfiguration> ParseConfiguration(std::string_view text);

// Writes the configuration under kConfigurationKey in the transaction.
Result<void> saveConfigurationTx(database::Tx& tx, const ManagedDeviceConfiguration* c);
// The same in a write transaction of its own.
Result<void> saveConfigurationNoLock(database::DB& db, const ManagedDeviceConfiguration* c);

// The target rule a deployer firmware rule migrates to; rules of no fixed
// entry take the stored recommended rule ("LTS" unless "LATEST",
// "LATEST_LTS" or "LTS").
std::string firmwarePolicyRuleToVexoOSTargetRule(std::string_view rule, database::DB& db);
// The window a firmware policy's schedule migrates to (ASAP without one).
types::MaintenanceWindow WindowFromSchedule(const std::optional<types::IntervalSchedule>& schedule);

// The host device as the handler was made.
struct managedDevice {
  std::string DeviceID;
  std::string HwID;
  std::string SoC;
  std::string CurrentVexoOSVersion;
};

struct Options {
  std::shared_ptr<database::DB> DB;
  std::shared_ptr<eventsource::Handler> EventSource;
  // May be null until the cloud side is up.
  std::shared_ptr<const MTLSPublisher> Publisher;
  std::shared_ptr<dsdcommon::DeviceCommunicator> DeviceCommunicator;
  track::Track Track;
  managedDevice Device;
  // The managed-device endpoint of the software-delivery back end, with
  // "{env}" for the cloud environment; kManagedDeviceInfoPath is appended.
  std::string ManagedDeviceURL;
  TimeSourcePtr Time = SystemTime();
  // Cloud attempts of the set-up and the pause after each failed one.
  int CloudAttempts = 10;
  Nanos CloudRetryDelay = std::chrono::seconds(4);
};

class Handler {
 public:
  // Reads a stored configuration back. One that does not decode is logged
  // at ERROR and left as it is; HasUnreadableConfiguration then says so
  // and nothing may write over it.
  static std::shared_ptr<Handler> New(Options options);

  bool HasUnreadableConfiguration() const { return unreadable_; }
  // A copy of the configuration, if there is one.
  std::optional<ManagedDeviceConfiguration> Configuration() const;

  Result<void> saveConfiguration();
  Result<void> setupConfiguration(const std::string& fwTargetRule, const std::vector<int64_t>& appIDs,
                                  const std::optional<types::MaintenanceWindow>& window, bool allApps);
  struct CloudInfo {
    std::vector<vexoOSReleaseInfo> Releases;
    managedApplicationsMap Apps;
  };
  Result<CloudInfo> getManagedDeviceInfoFromCloud(const std::vector<int64_t>& appIDs, const std::string& fwTargetRule);
  Result<void> updateManagedInfoFromCloud(const std::vector<int64_t>& appIDs, bool allApps);
  void updateFromCloudInfo(bool allApps);
  void updateDeviceSoftwareUpdate();
  void setDeviceSoftwareUpdateToNil();
  Result<void> storeMaintenanceWindow(const std::optional<types::MaintenanceWindow>& window);
  // Both with the configuration's lock held.
  Result<void> storeMaintenanceWindowInConfiguration(eventsource::Transaction& tx,
                                                     const std::optional<types::MaintenanceWindow>& window)
      NW_REQUIRES(lock_);
  Result<void> storeMaintenanceWindowInDevice(eventsource::Transaction& tx,
                                              const std::optional<types::MaintenanceWindow>& window)
      NW_REQUIRES(lock_);
  std::pair<types::Device, Result<void>> getDevice();

  // --- migration from the deployer's policies ---
  Result<bool> migrateConfiguration();
  Result<std::optional<types::Policy>> deviceFirmwarePolicy();
  Result<std::pair<std::string, types::MaintenanceWindow>> getPolicyRuleAndMaintenanceWindowFromFwPolicy();
  Result<std::vector<int64_t>> getAppsFromAutomaticAppPolicies();
  Result<void> removeFirmwareAndUVROPolicies();

  // The track text the cloud is told ("experimental-<name>" on the
  // experimental track).
  std::string TrackText() const;

 private:
  explicit Handler(Options options) : options_(std::move(options)) {}
  std::string cfgRule() const;

  Options options_;
  bool unreadable_ = false;
  // Guards the configuration; taken before any database transaction.
  mutable Mutex lock_;
  std::optional<ManagedDeviceConfiguration> cfg_ NW_GUARDED_BY(lock_);
};

}  // namespace nw::mdsd
