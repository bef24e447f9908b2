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
#include <source_location>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/devicesoftwarestorage/cache.hpp"
#include "deployment/dsdcommon/communicator.hpp"
#include "deviceapi/quira/firmwaredeploy.hpp"
#include "deviceapi/quira/uvro.hpp"
#include "host/track/track.hpp"
#include "httpclient/http.hpp"
#include "record/fields.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/schedule.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/signal.hpp"
#include "util/sync.hpp"

namespace nw::mdsd {

inline constexpr std::string_view kConfigurationKey = "DSD.Configuration";
inline constexpr std::string_view kManagedDeviceInfoPath = "/get-managed-device-info";
// The device-management entry that makes device software updates mandatory.
inline constexpr std::string_view kMandatoryDeviceSoftwareUpdate = "MandatoryDeviceSoftwareUpdate";
// The upgrader app as an older release installed it.
inline constexpr std::string_view kOldUpgraderNiceName = "VEXO NW Upgrader";

// "firmware unpublished": the software-delivery service no longer serves
// the release's file; compare with Is.
extern const Error ErrFirmwareUnpublished;
// "configuration error": a first install whose configuration callback
// failed; compare with Is.
extern const Error ErrAppConfiguration;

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
// The app ID of a key; none for a key that is not a decimal integer.
std::optional<int64_t> AppIDOfKey(std::string_view key);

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

// What the managed-device query answers for the host.
struct CloudInfo {
  std::vector<vexoOSReleaseInfo> Releases;
  managedApplicationsMap Apps;
};
// The answer's body for `host`, asked about `appIDs`: its entry
// "<hw>_<os>" and at least as many "appInfo" entries as asked, else the
// query's error.
Result<CloudInfo> decodeManagedDeviceAnswer(std::string_view body, const managedDevice& host,
                                            const std::vector<int64_t>& appIDs);

// Configures an app after its first install; the device-management list
// given to Setup comes in the parameters.
using AppConfigCallback = std::function<Result<void>(const dsdcommon::AppConfigParams&)>;

struct Options {
  std::shared_ptr<database::DB> DB;
  std::shared_ptr<eventsource::Handler> EventSource;
  // May be null until the cloud side is up (SetPublisher).
  std::shared_ptr<const MTLSPublisher> Publisher;
  std::shared_ptr<dsdcommon::DeviceCommunicator> DeviceCommunicator;
  // The download cache, the device's app calls and its firmware calls.
  std::shared_ptr<devicesoftwarestorage::Handler> BinaryStorage;
  std::shared_ptr<const quira::uvro::Handler> UvroHandler;
  std::shared_ptr<const quira::firmwaredeploy::Handler> FirmwareDeployer;
  // The configuration checks run at start (may be null: none).
  std::shared_ptr<const dsdcommon::AppConfigurationCheckerCallbacks> AppConfigurationCheckers;
  track::Track Track;
  managedDevice Device;
  // The nodeward runs with root rights on the host.
  bool IsUvroRunningAsRoot = false;
  // The managed-device endpoint of the software-delivery back end, with
  // "{env}" for the cloud environment; kManagedDeviceInfoPath is appended.
  std::string ManagedDeviceURL;
  TimeSourcePtr Time = SystemTime();
  // Ends the pauses of retries and the device calls (the process's root
  // context).
  Context Ctx = Context::Background();
  // Cloud attempts of the set-up and the pause after each failed one.
  int CloudAttempts = 10;
  Nanos CloudRetryDelay = std::chrono::seconds(4);
  // Attempts and pause of app uploads, app starts and install checks.
  int UvroRetryCount = 3;
  Nanos UvroRetryDelay = std::chrono::seconds(10);
  // Pause between firmware attempts.
  Nanos FirmwareRetryDelay = std::chrono::seconds(30);
  // How long Setup waits for the publisher's mutual-TLS client.
  Nanos CheckMTLSClientInterval = std::chrono::minutes(10);
  // Attempts and pause of reading the device's app list.
  int AppListAttempts = 5;
  Nanos AppListRetryDelay = std::chrono::seconds(5);
};

class Handler {
 public:
  // Reads a stored configuration back. One that does not decode is logged
  // at ERROR and left as it is; HasUnreadableConfiguration then says so
  // and nothing may write over it.
  static std::shared_ptr<Handler> New(Options options);
  ~Handler();

  bool HasUnreadableConfiguration() const { return unreadable_; }
  // A copy of the configuration, if there is one.
  std::optional<ManagedDeviceConfiguration> Configuration() const;
  // The publisher, once the cloud side has one.
  void SetPublisher(std::shared_ptr<const MTLSPublisher> publisher);
  // Before Setup: the configuration callback of an app.
  void RegisterAppConfigCallback(int64_t appID, AppConfigCallback callback);
  // The onboarding is over: OS releases may be installed again.
  void SetOnboardingDone();
  // The next upgrade cycle ignores the maintenance window, the block and
  // the recent-failure rule of apps.
  void SetForceUpdate();
  bool ForceUpdateIsSet() const;
  // Wakes the cloud upkeep at once.
  void RequestCloudUpdate() { updateFromCloudInfoChannel_.Raise(); }

  // --- set-up, start and the background threads ---
  Result<void> Setup(const std::vector<std::string>& deviceManagement, const std::string& fwTargetRule,
                     const std::vector<int64_t>& appIDs, bool allApps, Nanos deviceSoftwareUpdateDelay);
  Result<void> setup(const std::string& fwTargetRule, std::vector<int64_t> appIDs, bool allApps);
  // Finishes a pending OS upgrade and starts the five threads under `ctx`
  // (nothing without a configuration nor a migration). Once only.
  void Start(const Context& ctx);
  // Ends and joins the threads.
  Result<void> Stop(Nanos bound = Nanos::max());
  void addUpgraderUVROToSystemManagedList();
  Result<bool> removeUVROUpgraderAppsIfOldOneIsInstalled(const types::Device& device);
  Result<void> updateInstalledApplicationsAndCheckAppConfigurations();
  void updateInstalledApplicationsLoop(const Context& ctx);
  void updateCloudInfoLoop(const Context& ctx);
  void startManagedApplicationsLoop(const Context& ctx);

  // --- configuration and cloud ---
  Result<void> saveConfiguration();
  Result<void> setupConfiguration(const std::string& fwTargetRule, const std::vector<int64_t>& appIDs,
                                  const std::optional<types::MaintenanceWindow>& window, bool allApps);
  using CloudInfo = mdsd::CloudInfo;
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

  // --- the OS ---
  void runUpgradesLoop(const Context& ctx);
  // One upgrade cycle: apps, then the OS when due.
  void deployDeviceSoftware();
  bool shouldDeployFirmware();
  Result<void> deployFirmware(const types::Device& device);
  Result<types::FirmwareDeploy> updateFirmwareDeployState(const types::FirmwareDeployState& state,
                                                          const std::optional<std::string>& status,
                                                          const std::optional<types::FirmwareDeployStatusCategory>& cat,
                                                          const types::Device& device,
                                                          std::source_location caller = std::source_location::current());
  void finalizeOngoingVexoOSUpgrade();

  // --- the apps ---
  // `at` absent: now.
  Result<void> deployAndStartApplications(bool force, bool failFast, std::optional<TimePoint> at);
  std::vector<int64_t> getApplicationsCurrentNotTarget();
  bool shouldDeployApplication(bool force, std::optional<TimePoint> at, const managedApplication& app);
  // The installed app; none when nothing had to be deployed.
  Result<std::optional<types::InstalledApplication>> deployApplication(int64_t appID, const managedApplication& app);
  Result<types::InstalledApplication> ensureAppIsRunning(const types::InstalledApplication& app,
                                                         const types::Device& device);
  std::optional<types::InstalledApplication> ensureAppIsInstalled(int64_t appID, const types::Device& device);
  Result<void> startApplicationWithRetries(const std::string& name);
  Result<void> sendStartApplicationRequest(const std::string& name);
  Result<void> startManagedApplications();
  Result<std::vector<quira::uvro::DetailedApplication>> getInstalledApplications();
  Result<std::vector<types::InstalledApplication>> updateInstalledApplications(const types::Device& device);
  Result<void> RemoveApplication(int64_t appID);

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
  std::shared_ptr<const MTLSPublisher> publisher() const;
  // The context of device calls and retry pauses: the process's until
  // Start, then the threads' (so that Stop ends a pause).
  Context runCtx() const;
  bool sleep(Nanos d) { return options_.Time->Sleep(runCtx(), d); }
  Result<void> deployVexoOSRelease(bool isLastAttempt, const types::Device& device, const vexoOSReleaseInfo& release);
  Result<void> getAndSendApplication(const types::Device& device, const applicationReleaseInfo& release);
  void setApplicationDeployState(int64_t appID, const types::ApplicationDeploymentState& state, types::Device& device);
  void setApplicationDeployStateFailed(int64_t appID, const std::string& reason, types::Device& device);
  Result<void> callAppConfigCallback(int64_t appID);

  Options options_;
  bool unreadable_ = false;
  // Guards the configuration; taken before any database transaction.
  mutable Mutex lock_;
  std::optional<ManagedDeviceConfiguration> cfg_ NW_GUARDED_BY(lock_);
  // Not stored: an OS version automatic upgrades skip, for this process.
  std::string autoUpgradeBlockVersion_ NW_GUARDED_BY(lock_);

  // Set before the threads run, read by them.
  mutable Mutex stateMu_;
  std::shared_ptr<const MTLSPublisher> publisher_ NW_GUARDED_BY(stateMu_);
  std::map<int64_t, AppConfigCallback> appConfigCallbacks_ NW_GUARDED_BY(stateMu_);
  std::vector<std::string> deviceManagement_ NW_GUARDED_BY(stateMu_);
  bool hasOngoingOnboarding_ NW_GUARDED_BY(stateMu_) = false;
  bool deviceSoftwareUpdateIsMandatory_ NW_GUARDED_BY(stateMu_) = false;
  Nanos deviceSoftwareUpdateDelay_ NW_GUARDED_BY(stateMu_){};
  bool forceUpdate_ NW_GUARDED_BY(stateMu_) = false;
  bool started_ NW_GUARDED_BY(stateMu_) = false;
  std::optional<Context> runCtx_ NW_GUARDED_BY(stateMu_);
  CancelFunc cancelRun_ NW_GUARDED_BY(stateMu_);
  // The upgrade thread's own.
  std::optional<TimePoint> lastFailedFirmwareDeploymentTime_;

  Signal updateFromCloudInfoChannel_;
  Group group_;
};

}  // namespace nw::mdsd
