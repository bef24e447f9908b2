#pragma once
// The deployer: the one long-lived object of device software deployment.
// It owns the collaborators (the software-delivery client, the binary
// cache, the installed-app access, the device firmware and app clients),
// keeps the firmware policies it manages and each device's desired
// software, and runs its own start-up in two halves: a synchronous one on
// the caller's thread (cache, fixed policies, device records) and an
// asynchronous one on its own thread (desired firmware and the upkeep of
// every site device).
//
//   auto dsd = devicesoftwaredeployer::Handler::New(db, dsdURL, store, PolicyHandlerOf(engine),
//                                                   DevicesHandlerOf(registry), factoryDefault,
//                                                   true, uvro, params);
//   dsd->RegisterHandlers(*PolicyHandlerOf(engine));   // before the engine starts
//   engine->Start(ctx);
//   dsd->Start(ctx);                                    // returns after the synchronous half
//   ...
//   dsd->Stop();                                        // joins the deployer's threads
//
// Every wait and period is a field of Timings and runs on the injected
// clock. Steps of the start-up that this build lacks are named and log at
// DEBUG that they are not in this build yet.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "batching/batch.hpp"
#include "cloudtasks/taskworkers/deployer.hpp"
#include "deployment/deviceinfoprovider/handler.hpp"
#include "deployment/devicesoftwaredeployer/firmware_deploy.hpp"
#include "deployment/devicesoftwaredeployer/firmware_signature.hpp"
#include "deployment/devicesoftwarestorage/cache.hpp"
#include "deployment/dsdcommon/communicator.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/factorydefault.hpp"
#include "deviceapi/quira/firmwaredeploy.hpp"
#include "deviceapi/quira/uvro.hpp"
#include "host/track/track.hpp"
#include "httpclient/http.hpp"
#include "policies/policy/settings_handler.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::policy {
class Handler;
}
namespace nw::devices {
class Handler;
}

namespace nw::devicesoftwaredeployer {

using deviceinfoprovider::DeviceWithPolicies;

// The fixed app policies, by ID.
inline constexpr std::string_view kSystemManagedUVROPolicyID = "ac33d472-afa9-4597-a11e-7d575235b6e8";
inline constexpr std::string_view kUserManagedUVROPolicyID = "6a9a1665-b8e0-491d-b945-839cf6f13926";
inline constexpr std::string_view kOrloRecommendedPolicyName = "Orlo Recommended";

// The fourteen channel rules, in the order they are made.
const std::vector<types::FirmwarePolicyType>& TuzoPolicyRules();

// The deployer's view of the policy engine.
class PolicyHandler {
 public:
  virtual ~PolicyHandler() = default;
  // The policy's whole connection list after the addition.
  virtual Result<std::vector<types::DevicePolicyConnection>> AddDeviceConnections(
      eventsource::Transaction& tx, const std::string& policyID, const std::vector<std::string>& deviceIDs,
      bool ignoreIsSupported) = 0;
  // Hands a check request to the engine and waits until it is taken.
  virtual void CheckPolicies(const std::vector<std::string>& policyIDs, const std::vector<std::string>& deviceIDs) = 0;
  virtual void RegisterHandler(std::shared_ptr<policy::SettingsHandler> handler, const types::VexoSettings& tmpl) = 0;
  // Commits on its own.
  virtual Result<void> RemoveDeviceConnection(const std::string& policyID,
                                              const std::vector<std::string>& deviceIDs) = 0;
  // The same in the caller's write transaction.
  virtual Result<void> RemoveDeviceConnectionWithTx(eventsource::Transaction& tx, const std::string& policyID,
                                                    const std::vector<std::string>& deviceIDs) = 0;
  virtual Result<void> Update(const types::Policy& policy) = 0;
  // The same merging update in the caller's write transaction.
  virtual Result<void> UpdateWithTx(eventsource::Transaction& tx, const types::Policy& policy) = 0;
};
// The policy engine as that view.
std::shared_ptr<PolicyHandler> PolicyHandlerOf(std::shared_ptr<policy::Handler> engine);

// The deployer's view of the device registry.
class DevicesHandler {
 public:
  virtual ~DevicesHandler() = default;
  virtual std::pair<types::Device, bool> GetDevice(const std::string& deviceID) = 0;
  virtual Result<bool> CheckDeviceCredentials(const Context& ctx, const std::string& user,
                                              const std::string& password, const types::Device& device) = 0;
  // Selects a firmware version on a device and makes its deploy record
  // pending.
  virtual Result<bool> SetSelectedFirmwares(const std::string& deviceID, const std::string& version,
                                            const types::Policy& policy) = 0;
};
std::shared_ptr<DevicesHandler> DevicesHandlerOf(std::shared_ptr<devices::Handler> registry);

// What the deployer asks of the configuration.
class NodewardConfig {
 public:
  virtual ~NodewardConfig() = default;
  virtual bool IsNodewardSerialNumber(const std::string& serial) const = 0;
};

// Every wait and period of the deployer.
struct Timings {
  // How long a desired-firmware computation waits for a device model with
  // firmware information, and the pause between reads of a model without.
  Nanos ModelWait = std::chrono::seconds(30);
  Nanos ModelPoll = std::chrono::seconds(2);
  // The upgrader app's host check: attempts, the pause before each but the
  // first, and the wait for a running firmware deployment to end.
  int UpgraderAttempts = 30;
  Nanos UpgraderPause = std::chrono::seconds(2);
  Nanos UpgraderFirmwareWait = std::chrono::seconds(300);
  // How long the first device of a batch of the device observer's
  // reactions (joining or leaving the site, a firmware version change)
  // waits for the others of its burst; zero: the batch starts at once,
  // taking what is waiting then.
  Nanos ReactionBatchWindow = std::chrono::milliseconds(100);
  // The desired-apps batch.
  Nanos DesiredAppBatchInterval = std::chrono::seconds(10);
  size_t DesiredAppBatchSize = 100;
  // The site-wide gate of the desired firmware recomputed by checks.
  Nanos DesiredFirmwareGate = std::chrono::hours(1);
  // Between app start and app refresh attempts.
  Nanos UvroRetryDelay = std::chrono::seconds(4);
  // The firmware upgrade task's progress poll, and the checks in a row
  // without progress after which it gives up.
  Nanos CheckProgressInterval = std::chrono::seconds(60);
  // On-device apps: attempts per app and the pause after a failed one,
  // the pause between two apps, the pause between removals of an old
  // upgrader, the age of a stale deployment and the hold after a failure.
  int AppDeployAttempts = 10;
  Nanos AppDeployRetryDelay = std::chrono::seconds(5);
  Nanos AppBetweenDelay = std::chrono::seconds(4);
  Nanos UpgraderRemovePause = std::chrono::seconds(3);
  Nanos StaleAppDeployment = std::chrono::minutes(20);
  Nanos FailedAppDeploymentHold = std::chrono::hours(24);
  int AppStartAttempts = 20;
  int ProgressChecks = 10;
  // Firmware deployment: the wait for the new version (and for the end of
  // the factory default after a downgrade), the start-up completion
  // check's wait, the pause between the steps of a selected deployment,
  // the factory default's attempts and pause, and the firmware management
  // status's attempts and pause.
  Nanos FirmwareVersionWait = std::chrono::seconds(1200);
  Nanos CompletionCheckWait = std::chrono::seconds(300);
  Nanos IntermediatePause = std::chrono::seconds(120);
  int FactoryDefaultAttempts = 10;
  Nanos FactoryDefaultPause = std::chrono::seconds(10);
  int FirmwareStatusAttempts = 10;
  Nanos FirmwareStatusPause = std::chrono::seconds(5);
  // Between the commit attempts of the firmware upload client.
  Nanos CommitRetryPause = std::chrono::seconds(20);
  // The periodic jobs (the app-start period is read from the environment
  // at start, this value when it is unset).
  Nanos CachePurgePeriod = std::chrono::hours(24 * 7);
  Nanos InstalledAppsPeriod = std::chrono::minutes(10);
  Nanos StartAppsPeriod = std::chrono::minutes(10);
  Nanos DesiredAppsPeriod = std::chrono::hours(1);
  // The software-update task's wait for the app deployments it asked for.
  Nanos SoftwareUpdateWait = std::chrono::seconds(900);
  // Optimistic-lock attempts when a device's desired firmware is cleared.
  int ClearAttempts = 5;
};

struct DeployerParams {
  types::Site Site;
  // The device API client of the firmware upload client.
  std::shared_ptr<const quira::cgi::CgiHandler> DeviceAPIClient;
  std::string CacheSuffix;
  std::shared_ptr<const NodewardConfig> NwConfig;
  bool TuzoPoliciesEnabled = false;
  std::optional<Nanos> DesiredAppBatchInterval;
  track::Track Track;
  // The cloud client (overall time-out 1200 s).
  std::shared_ptr<const httpclient::Client> CloudHTTPClient;
  // The client of the software downloads, which must not follow redirects
  // itself (devicesoftwarestorage::NewDownloadClient); null: the cloud client.
  std::shared_ptr<const httpclient::Client> DownloadHTTPClient;
  // The hosts a download may be redirected to; empty: any https host.
  std::vector<std::string> DownloadHosts;
  bool UvroRunningAsRoot = false;
  Nanos FirmwareClientTimeout = std::chrono::seconds(1200);
};

// What the wiring and the tests set beyond the parameters.
struct Options {
  TimeSourcePtr Time = SystemTime();
  devicesoftwaredeployer::Timings Timings{};
  // The access key of the device-software-info call.
  std::string DSDAccessKey{};
  // Where the binary cache folder lives ("": the working directory).
  std::string CacheBase{};
  // The program's version, sent to the software-delivery service.
  std::string SiteVersion{};
  // The devices' firmware operations; null: the device API's.
  std::shared_ptr<FirmwareDeviceClient> FirmwareDevice{};
  // The workers and queue of the reactions to stored changes and of the
  // start-up's per-device tasks.
  size_t ReactionWorkers = 8;
  size_t ReactionQueue = 4096;
};

// The environment variable of the app-start job's period.
inline constexpr const char* kStartApplicationsTimeEnv = "VEXO_NW_START_APPLICATIONS_TIME";

// The device's view as the upgrade-available and desired computations
// pair it with one of its firmware policies.
struct deviceWithModelAndFirmwarePolicy {
  types::DeviceWithModel DeviceWithModel;
  types::Policy Policy;
};

// One app that users may install.
struct InstallableUVRO {
  int AppID = 0;
  std::string NiceName;
};

// The device IDs tried once since the process started.
class desiredTries {
 public:
  bool neverTriedToSetDesired(const std::string& deviceID) const;
  void setHasTriedToSetDesired(const std::string& deviceID);

 private:
  mutable Mutex lock_;
  std::unordered_set<std::string> tries_ NW_GUARDED_BY(lock_);
};

// The newest desired-firmware computation per device.
class latestRequestTracker {
 public:
  std::map<std::string, uint32_t> incrementMultipleDevicesLatestRequestID(const std::vector<DeviceWithPolicies>& list);
  uint32_t getLatestDeviceRequestID(const std::string& deviceID) const;

 private:
  mutable Mutex lock_;
  std::unordered_map<std::string, uint32_t> requests_ NW_GUARDED_BY(lock_);
};

// Device IDs waiting for one kind of reaction, handled together: a burst
// of changes (a thousand devices joining the site one commit each) costs
// one pass per batch over the records every device shares (the fixed
// policies hold a connection per site device), not one per device. One
// drain at a time takes what has been collected; IDs added meanwhile wait
// for its next turn, so none is lost and none is handled twice at once.
class DeviceBatch {
 public:
  struct Item {
    std::string id;
    std::string tag;  // what the first addition while it waits said
  };
  // Adds `id` (once while it waits, keeping the first tag); true when no
  // drain is on its way, so the caller must start one.
  bool Add(const std::string& id, const std::string& tag = {});
  // The waiting IDs in the order they came, now no longer waiting; empty
  // when there are none, which ends the drain (the next Add starts one)
  // and hands the drain what was deferred to its end, in `whenIdle`.
  std::vector<Item> Take(std::vector<std::function<void()>>& whenIdle);
  // While a drain is on its way: `f` is kept (once per key) for its end,
  // and true. Otherwise false: the caller runs it now.
  bool DeferUntilIdle(const std::string& key, std::function<void()> f);
  // After a turn of the drain: true when IDs wait (the drain goes on);
  // otherwise the drain ends and what was deferred to its end is handed
  // over in `whenIdle`.
  bool More(std::vector<std::function<void()>>& whenIdle);
  // Forgets the waiting IDs, what was deferred and the drain (it will not
  // run); how many IDs.
  size_t Drop();
  size_t Waiting() const;

 private:
  // The drain ends: what was deferred goes to `whenIdle`.
  void endLocked(std::vector<std::function<void()>>& whenIdle) NW_REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<Item> items_ NW_GUARDED_BY(mu_);
  std::unordered_set<std::string> waiting_ NW_GUARDED_BY(mu_);
  std::map<std::string, std::function<void()>> deferred_ NW_GUARDED_BY(mu_);
  bool draining_ NW_GUARDED_BY(mu_) = false;
};

// The two device tests of the firmware deployment waits.
bool changedFirmwareVersion(const types::Device& before, const types::Device& after);
bool factoryDefaultFalse(const types::Device& before, const types::Device& after);
// The re-check condition of both settings handlers: the device has just
// become known well enough to deploy to.
bool firmwareVersionAndHardwareIDSet(const types::Device& before, const types::Device& after);

// The devices `after` connects and `before` did not, and those `before`
// connected and `after` does not, each in connection order.
std::pair<std::vector<std::string>, std::vector<std::string>> ConnectionChanges(const types::Policy& before,
                                                                                const types::Policy& after);

// Runs `attempt(n)` for n = 1, 2, ... until it succeeds, fails otherwise
// than with the store's optimistic-lock error, or has run `attempts` times;
// the last result. Retries inside a write transaction hold the store's
// writer lock, so they are bounded.
Result<void> RetryOptimistic(int attempts, const std::function<Result<void>(int n)>& attempt);

// The software-update summary `d` is to carry for its `desired` apps under
// `policy`: the policy's apps not installed at their desired version. None
// (the summary is cleared) when nothing is desired and no firmware waits.
std::optional<types::DeviceSoftwareUpdate> SoftwareUpdateFor(const types::Device& d,
                                                             const std::vector<types::DesiredApplication>& desired,
                                                             const types::Policy& policy);

// Whether a device on `current` firmware has its `recommended` version to
// upgrade to: only a manual policy's device that is not on it.
bool UpgradeAvailable(const std::optional<types::SelectableFirmware>& recommended, const types::Policy& policy,
                      const std::optional<std::string>& current);

// The app IDs of the default tables, ascending.
std::vector<int> defaultUserManagedUVROsToSlice();
std::vector<int> defaultSystemManagedUVROsToSlice();

// --- on-device apps ---------------------------------------------------------------

// One device of a deployment request and the apps chosen for it.
struct DeviceApplications {
  std::string DeviceID;
  std::vector<int> AppIDs;
};
struct DeployApplicationsInput {
  std::vector<std::shared_ptr<DeviceApplications>> DeviceApps;
};
// A device of the request whose read or write failed.
struct DeployApplicationsError {
  std::string DeviceID;
};
struct DeployApplicationsResult {
  int Pending = 0;
  std::vector<DeployApplicationsError> Errors;
};

// Hooks other components register for one app ID before Start.
class appStartedObserver {
 public:
  virtual ~appStartedObserver() = default;
  virtual void AppStarted(const dsdcommon::AppConfigParams& params) = 0;
};
class appInstalled {
 public:
  virtual ~appInstalled() = default;
  virtual Result<void> AppInstalled(const dsdcommon::AppConfigParams& params) = 0;
};

// The deployment list with the requested apps the device should get set to
// "PENDING", and how many were set. Stores nothing.
std::pair<std::vector<types::ApplicationDeployment>, int> setApplicationDeployStatesToPending(
    const std::string& deviceID, const std::vector<int>& appIDs, const types::Device& device, TimePoint now);

class Handler;
// The settings handler of app policies over the deployer.
std::shared_ptr<policy::SettingsHandler> newApplicationSettingsHandler(std::shared_ptr<eventsource::Handler> events,
                                                                      std::weak_ptr<Handler> dsd);

using devicesoftwarestorage::PackageFileName;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::string dsdCloudBaseURL,
                                      std::shared_ptr<eventsource::Handler> eventSource,
                                      std::shared_ptr<PolicyHandler> policyHandler,
                                      std::shared_ptr<DevicesHandler> devicesHandler,
                                      std::shared_ptr<const quira::factorydefault::Handler> factoryDefaultHandler,
                                      bool useFileCache, std::shared_ptr<const quira::uvro::Handler> applicationDeployer,
                                      DeployerParams params, Options options = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  // Registers the firmware and application settings handlers; before the
  // engine starts.
  void RegisterHandlers(PolicyHandler& engine);
  // Runs the synchronous half, starts the asynchronous one and returns.
  // The deployer's threads end when `ctx` ends or at Stop.
  Result<void> Start(const Context& ctx);
  // Ends and joins the deployer's threads and closes the desired-apps
  // batch; the event store stays open (the wiring owns it).
  Result<void> Stop(Nanos bound = Nanos::max());
  // Stop, raising when the threads do not end.
  void MustStop();
  // Waits until the asynchronous half has run (tests, and the wiring's
  // stop path).
  bool WaitStarted(const Context& ctx);

  void SetOnboardingRunning(bool running) { isOnboardingRunning_.store(running); }
  bool IsOnboardingRunning() const { return isOnboardingRunning_.load(); }
  void ApplyDeviceManagement(const std::vector<std::string>& deviceManagement);
  bool IsDeviceSoftwareUpdateMandatory() const { return isDeviceSoftwareUpdateMandatory_.load(); }
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule();
  int GetMaxParallelFirmwareDeployments() const;
  void SetMaxParallelFirmwareDeployments(int n);
  std::pair<types::Device, bool> GetDevice(const std::string& deviceID);
  bool ShouldAddNWUpgraderToPolicy(const std::vector<std::string>& deviceIDs, const types::Policy& policy);
  std::vector<types::Device> allSiteDevices();

  // The cloud track text ("experimental-x" on an experimental track).
  const std::string& CloudTrack() const { return cloudTrack_; }
  deviceinfoprovider::Handler& DeviceInfoProvider() { return *deviceInfoProvider_; }
  devicesoftwarestorage::Handler& DeployStorage() { return *deployStorage_; }
  SignatureChecker& Signatures() { return *signatures_; }
  const Timings& GetTimings() const { return timings_; }

  // --- firmware policies ---------------------------------------------------
  std::string addOrUpdateOrloRecommendedPolicy();
  std::string ensurePolicyExists(const types::FirmwarePolicyType& rule);
  void ensureTuzoPoliciesExists();
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules();
  bool IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& rule);
  Result<void> SetFirmwarePolicyRule(const types::FirmwarePolicyType& rule, const std::vector<std::string>& deviceIDs);
  std::optional<types::Policy> policyExists(const types::FirmwarePolicyType& rule);
  std::optional<types::Policy> OrloRecommendedPolicyExists();
  Result<std::vector<std::string>> getDevicesNotHavingFirmwareDeployPolicy();
  types::Policy addMissingDeviceIDsToOrloRecommendedPolicy(types::Policy policy);
  types::Policy removeDuplicateDeviceConnections(types::Policy policy);
  Result<void> SetFirmwarePolicyForCellbox(const types::FirmwarePolicyType& rule);
  std::string OrloRecommendedPolicyID() const { return orloRecommendedPolicyID_; }
  std::map<std::string, std::string> FirmwarePoliciesMap() const;

  // --- device queries and the software summary -------------------------------
  types::DeviceWithModel getDeviceWithModel(const std::string& deviceID);
  types::DeviceWithModel getDeviceWithModelTx(eventsource::Transaction& tx, const std::string& deviceID);
  std::vector<types::DeviceWithModel> getDeviceWithModelsByHardwareID(const std::string& hardwareID);
  std::vector<types::DeviceWithModel> allSiteDevicesWithModels();
  std::vector<types::DeviceWithModel> devicesWithModels(const std::vector<std::string>& deviceIDs);
  std::vector<types::DeviceWithModel> devicesWithModelsTx(eventsource::Transaction& tx,
                                                          const std::vector<std::string>& deviceIDs);
  Result<std::vector<deviceWithModelAndFirmwarePolicy>> getDeviceWithModelFirmwarePoliciesTx(
      eventsource::Transaction& tx, const std::vector<types::DeviceWithModel>& devices);
  std::optional<types::DeviceModel> ensureDeviceModelFirmwareIsSet(const std::string& hardwareID, Nanos timeout);
  std::optional<types::Policy> SystemManagedUVROPolicyExists();
  std::optional<types::Policy> UserManagedUVROPolicyExists();
  std::vector<InstallableUVRO> InstallableUVROs();
  Result<std::vector<std::string>> InstallableUVROForDevices(const std::vector<std::string>& deviceIDs, int appID);
  void updateHasAvailableRecommendedUpgradeForDevicesWithModel(const std::vector<types::DeviceWithModel>& devices);
  void updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(const types::Policy& policy);
  void updateHasAvailableRecommendedUpgrade(const deviceWithModelAndFirmwarePolicy& d);
  void updateHasAvailableRecommendedUpgradeTx(eventsource::Transaction& tx, const types::RecommendedFirmwareRule& rule,
                                              const deviceWithModelAndFirmwarePolicy& d);
  // The same for `d` as read in `tx`.
  void putUpgradeFlagTx(eventsource::Transaction& tx, const types::RecommendedFirmwareRule& rule,
                        const types::DeviceWithModel& d, const types::Policy& policy);
  void updateFirmwareInDeviceSoftwareUpdate(const std::vector<types::DeviceWithModel>& devices);
  void updateApplicationsInDeviceSoftwareUpdate(const std::string& deviceID,
                                                const std::vector<types::DesiredApplication>& desired,
                                                const types::Policy& policy);
  void updateApplicationsInDeviceSoftwareUpdateTx(eventsource::Transaction& tx, const std::string& deviceID,
                                                  const std::vector<types::DesiredApplication>& desired,
                                                  const types::Policy& policy);

  // --- policy look-ups --------------------------------------------------------
  std::optional<types::Policy> getDeviceFirmwareDeployPolicy(const std::string& deviceID);
  std::pair<std::vector<types::Policy>, std::vector<types::Policy>> allFirmwareAndApplicationPolicies();
  std::vector<types::Policy> getDeviceApplicationDeployPolicies(eventsource::Transaction& tx,
                                                                const std::string& deviceID);
  // The devices that some app policy is connected to, read in `tx`.
  std::unordered_set<std::string> devicesWithApplicationDeployPoliciesTx(eventsource::Transaction& tx);
  std::vector<types::Device> policyDevicesWithTx(eventsource::Transaction& tx,
                                                 const std::vector<types::DevicePolicyConnection>& connections);

  // --- desired firmware and desired apps --------------------------------------
  std::vector<DeviceWithPolicies> DevicesWithPolicies(const std::vector<types::DeviceWithModel>& devices);
  void updateDesiredDeploymentsForFirmware(const std::string& reason, std::vector<DeviceWithPolicies> list);
  std::optional<types::DesiredFirmware> getDesiredFirmware(const std::string& reason, const DeviceWithPolicies& entry);
  types::FirmwareInformation getFirmwareInfo(const types::RecommendedFirmwareRule& rule,
                                             const types::DeviceWithModel& device);
  types::Device updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(const types::Device& device);
  types::Device maybeUpdateDesiredDeploymentsUVRO(const std::vector<int>& appIDs, const types::Device& device);
  void updateDesiredUVROs(std::vector<batching::KeyWithData> items);
  // `withAppPolicy`: the devices some app policy is connected to, read in
  // `tx` once for the whole batch. With the system-managed policy given,
  // the device's software-update summary is written with its list.
  void setDesiredDeploymentsUVRO(eventsource::Transaction& tx, const DeviceWithPolicies& pair,
                                 const std::unordered_set<std::string>& withAppPolicy, const types::Policy* system);
  batching::Batch& DesiredAppBatch() { return *batch_; }
  // The device read again after a gated update; the given record when the
  // read fails.
  types::Device readDeviceAfterGate(const types::Device& given);

  // --- cache and waits ----------------------------------------------------------
  void initializeCache();
  void purgeCache();
  // Waits for an update of the device for which `changed` holds; "timed
  // out waiting for firmware version to change" after `timeout`.
  Result<types::Device> waitForDeviceChange(const std::string& deviceID,
                                            const std::function<bool(const types::Device&, const types::Device&)>& changed,
                                            Nanos timeout);

  // --- on-device apps: deployment ---------------------------------------------
  bool shouldDeployApplication(const types::Device& device, const types::Policy& policy,
                               const types::DesiredApplication& app);
  std::optional<types::DesiredApplication> applicationToInstall(const types::Device& device,
                                                                const types::Policy& policy);
  std::vector<types::DesiredApplication> allApplicationsToInstall(const types::Device& device,
                                                                  const types::Policy& policy);
  Result<void> deployAllApplications(const std::string& deviceID, const types::Policy& policy);
  Result<void> deployApplication(types::Device& device, const types::Policy& policy,
                                 const types::DesiredApplication& app);
  Result<void> installApplication(types::Device& device, size_t index, const std::string& packageName,
                                  devicesoftwarestorage::Binary& binary, bool start);
  Result<void> sendUvroToDevice(const types::Device& device, devicesoftwarestorage::Binary& binary,
                                const std::string& packageName);
  Result<std::vector<types::InstalledApplication>> ensureAppIsDeployed(const Result<void>& sent,
                                                                       const types::Device& device,
                                                                       const types::ApplicationDeployment& deployment);
  void setApplicationDeployState(size_t index, const types::ApplicationDeploymentState& state, types::Device& device);
  void setApplicationDeployFailed(size_t index, const std::string& text, types::Device& device);
  Result<bool> removeUVROUpgraderAppsIfOldOneIsInstalled(const types::Device& device);
  void removeUVROUpgraderAppsIfOldOneIsInstalledMultipleDevices(const std::vector<types::Device>& devices);
  bool IsPrebundledApplication(int appID);
  Result<void> maybeManageUpgraderApp(const std::vector<types::Device>& devices);

  // --- on-device apps: hooks (registered before Start) ----------------------------
  void RegisterAppStartedObserver(int appID, std::shared_ptr<appStartedObserver> observer);
  void RegisterAppInstalledConfiguration(int appID, std::shared_ptr<appInstalled> handler);
  void RegisterVerifyAppConfigCallback(int appID, dsdcommon::CheckAppConfigurationIsCorrectCallback callback);
  Result<void> runAppInstalledFunction(int appID);

  // --- on-device apps: upkeep and operations -----------------------------------------
  Result<void> startApplication(const types::Device& device, const types::InstalledApplication* app);
  Result<void> startApplicationWithRetries(const types::Device& device, const types::InstalledApplication* app);
  Result<void> startInstalledApplicationsInPolicy(const types::Device& device, const types::Policy& policy);
  bool hasPolicyApplicationsThatShouldBeStarted(const types::Device& device, const types::Policy& policy);
  void startPolicyApplications(const types::Device& device);
  void startDevicesPolicyApplications(const std::vector<types::Device>& devices);
  void startAllDevicesPolicyApplications();
  Result<std::vector<types::InstalledApplication>> updateInstalledApplicationsWithRetries(const types::Device& device);
  // A policy check's read of the list, spared when another read stored it
  // moments ago.
  void refreshInstalledApplicationsForCheck(const types::Device& device);
  std::vector<types::Device> updateDevicesInstalledApplications(const std::vector<types::Device>& devices,
                                                                bool checkConfiguration);
  void updateAllDevicesInstalledApplications();
  void updateAllDevicesDesiredApplications();
  void removeLegacyManagementAppIfPresent(const std::vector<types::Device>& devices);
  void finishOngoingApplicationDeployments(const std::vector<types::Device>& devices);
  Result<types::Device> failOldOngoingAndPendingApplicationDeployments(types::Device& device);
  Result<dsdcommon::InstalledApplicationOfDevice> getInstalledApplication(const std::string& deviceID, int appID);
  Result<void> RemoveApplication(const std::string& deviceID, int appID, bool force);
  Result<void> SetApplicationState(const std::string& deviceID, int appID, const std::string& state);
  Result<void> RestartApplication(const std::string& deviceID, int appID);
  void clearApplicationRelatedFields(const std::string& deviceID, bool clearManaged);

  // --- on-device apps: the fixed app policies and managed apps --------------------------
  void verifyDefaultUVROPolicies(const std::vector<types::Device>& devices);
  bool isUpdateNeededForUserManagedUVROPolicy(const std::vector<std::string>& deviceIDs);
  bool isUpdateNeededForSystemManagedUVROPolicy(const std::vector<std::string>& deviceIDs);
  std::vector<int> updateOrCreateUserManagedUVROPolicy(eventsource::Transaction& tx,
                                                       const std::vector<std::string>& deviceIDs);
  Result<types::Policy> createUserManagedUVROPolicy(eventsource::Transaction& tx,
                                                    const std::vector<std::string>& deviceIDs);
  void updateOrCreateSystemManagedUVROPolicy(eventsource::Transaction& tx, const std::vector<std::string>& deviceIDs,
                                             const std::vector<int>& extraApps);
  Result<types::Policy> createSystemManagedUVROPolicy(eventsource::Transaction& tx,
                                                      const std::vector<std::string>& deviceIDs,
                                                      const std::vector<int>& apps);
  Result<void> setManagedApplications(const std::vector<types::Device>& devices, const std::vector<int>& apps,
                                      bool force);
  Result<void> setManagedApplicationsTx(eventsource::Transaction& tx, const std::vector<types::Device>& devices,
                                        const std::vector<int>& apps, bool force);
  // The joined devices' lists, for those of `ids` still in the site.
  Result<void> setMembersManagedApplications(const std::vector<std::string>& ids, const std::vector<int>& apps);
  Result<void> addManagedApplicationsDeviceIDsTx(eventsource::Transaction& tx, const std::vector<std::string>& ids,
                                                 const std::vector<int>& apps);
  Result<void> addManagedApplicationsTx(eventsource::Transaction& tx, const std::vector<types::Device>& devices,
                                        const std::vector<int>& apps);
  Result<void> AddManagedApplication(const std::string& deviceID, int appID);
  Result<void> RemoveManagedApplication(const std::string& deviceID, int appID);
  void handleApplicationDeployUpdated(const types::Policy& before, const types::Policy& after);
  void handleApplicationDeployRemoved(const types::Policy& policy);
  void updateSupportedApplications();
  Result<DeployApplicationsResult> DeployApplications(const std::vector<DeviceApplications>& deviceApps,
                                                     bool alwaysManage);
  // --- firmware deployment ---------------------------------------------------
  // The record to store for a transition (only the device ID and the new
  // deploy record), or the given device when it has none.
  types::Device updateFirmwareDeployState(const types::FirmwareDeployState& state,
                                          const std::optional<std::string>& status,
                                          const std::optional<types::FirmwareDeployStatusCategory>& category,
                                          const types::Device& device,
                                          std::source_location caller = std::source_location::current());
  // Stores the transition in its own write transaction and returns the
  // stored record. Within `run`, a cancel stored after the run began stays:
  // nothing is written, the stored record is returned and the run is marked
  // cancelled.
  std::optional<types::FirmwareDeploy> setFirmwareDeployState(
      const types::FirmwareDeployState& state, const std::optional<std::string>& status,
      const std::optional<types::FirmwareDeployStatusCategory>& category, const types::Device& device,
      deployRun* run = nullptr, std::source_location caller = std::source_location::current());
  // Why a deployment may no longer touch the device (nullptr while it may):
  // removed, off the site, or without working credentials.
  static const char* Gone(bool found, const types::Device& stored);
  // Seals the secrets that device and policy records hold in the clear.
  void sealClearDownloadKeys();
  bool deviceHasBeenInDeployStartedState(const std::string& deviceID) const;
  void setDeviceHasBeenInDeployStartedState(const std::string& deviceID);

  Result<void> shouldDeployFirmware(bool windowTrigger, const types::Device& device, const types::Policy& policy);
  Result<void> deployFirmware(const Context& ctx, bool windowTrigger, const types::Device& device,
                              const types::Policy& policy);
  Result<void> deploySelectedFirmware(deployRun& run, types::Device device);
  Result<void> deployDesiredFirmwareWithRetries(deployRun& run, int attempts, types::Device device);
  // One step: the category of a failure ("SUCCESS" or absent on success)
  // and the failure.
  std::pair<std::optional<types::FirmwareDeployStatusCategory>, Result<void>> deployFirmwareVersion(
      deployRun& run, const types::SelectableFirmware& firmware, const std::optional<types::SelectableFirmware>& selected,
      bool isIntermediate, types::Device& device, const std::string& targetVersion);
  // Installs one image: whether the device's firmware management took it,
  // and how it ended.
  std::pair<bool, Result<void>> installFirmware(deployRun& run, const quira::Device& identity,
                                                devicesoftwarestorage::Binary binary, bool downgrade,
                                                const types::SelectableFirmware& firmware, types::Device& device);
  Result<void> sanityCheckNWAsUVRO(const types::SelectableFirmware& firmware, const types::Device& device);
  std::pair<std::optional<types::FirmwareDeployStatusCategory>, Result<void>> downgradeFirmware(
      deployRun& run, eventsource::EventStream& events, const quira::Device& identity, bool isIntermediate,
      bool factoryDefault, types::Device& device);
  // The device runs the nodeward (as an on-device app with root rights).
  bool isHostDevice(const types::Device& device) const;
  bool isHostAndRoot(const types::Device& device) const { return isUvroRunningAsRoot_ && isHostDevice(device); }
  // The wait of waitForDeviceChange on a stream opened before the change
  // was asked for, ending early with `ctx`.
  Result<types::Device> waitForDeviceChange(eventsource::EventStream& events, const Context& ctx,
                                            const std::string& deviceID,
                                            const std::function<bool(const types::Device&, const types::Device&)>& changed,
                                            Nanos timeout);
  Result<void> checkFirmwareDeploymentComplete(const types::Device& device);
  void updateFirmwareManagementStatus(const types::Device& device);
  void SetDeviceSoftwareUpdateDelay(Nanos delay);
  std::pair<Nanos, TimePoint> getDeviceSoftwareUpdateDelayAndStartTime();
  // A software-update delay is set and has not passed.
  bool deviceSoftwareUpdateDelayInForce();

  // The firmware upgrade task.
  taskworkers::DeployOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                             types::UpgradeFirmwareTaskPayloadTrack track);
  Result<types::Policy> getPolicy(const std::string& deviceID);
  Result<std::string> getVersionFromTrack(const std::string& deviceID, types::UpgradeFirmwareTaskPayloadTrack track);
  taskworkers::DeployOutcome upgradeFirmware(const std::string& deviceID, const std::string& version,
                                             const types::Policy& policy);
  // `before`: the device's deploy record before the selection.
  taskworkers::DeployOutcome pollProgress(const std::string& deviceID, const std::string& version,
                                          std::optional<types::FirmwareDeploy> before = std::nullopt);
  std::optional<taskworkers::DeployOutcome> checkProgress(const std::string& deviceID, const std::string& version,
                                                          std::optional<types::FirmwareDeploy>* seen = nullptr);
  FirmwareDeviceClient& FirmwareDevice() { return *firmwareDevice_; }

  // --- change observers and their reactions ---------------------------------------
  // Subscribes to the four entity types and starts one thread each; the
  // reactions run on the bounded reaction pool.
  void startObservers();
  void handleDeviceEvent(const eventsource::Event& ev);
  void handleDeviceModelEvent(const eventsource::Event& ev);
  void handlePolicyEvent(const eventsource::Event& ev);
  void handleSiteEvent(const eventsource::Event& ev);
  void handleIsPartOfSiteChanged(const types::Device& device);
  // The devices' joining and leaving as stored now, in one pass: the joined
  // ones are connected to the fixed policies in one write of each policy.
  void handleIsPartOfSiteChanged(const std::vector<std::string>& deviceIDs);
  void handleSiteJoins(const std::vector<std::string>& deviceIDs);
  void handleFirmwareVersionChanged(const types::Device& device);
  // The desired firmware of these devices as stored now (those still part
  // of the site), computed with one read of the policies.
  void updateDesiredFirmwareOf(const std::string& reason, const std::vector<std::string>& deviceIDs);
  // The upgrade-available flag of these devices, with one read of the
  // policies.
  void updateUpgradeFlagsOf(const std::vector<std::string>& deviceIDs);
  void notifyAppObservers(const std::optional<std::vector<types::InstalledApplication>>& before,
                          const std::optional<std::vector<types::InstalledApplication>>& after);
  void handleFirmwareDeployUpdated(const types::Policy& before, const types::Policy& after);
  void handleFirmwareDeployRemoved(const types::Policy& policy);
  void clearDesiredVersion(const std::string& deviceID);
  Result<void> setEarlyFirmwareOptIn(bool optIn);
  static bool missingFirmwareManagementStatus(const types::Device& device);
  // Keyed reactions clearing the desired apps of these devices.
  void clearAppsOf(const std::vector<types::DevicePolicyConnection>& connections);
  void clearAppsOf(const std::vector<std::string>& deviceIDs);
  std::optional<types::Policy> currentPolicy(const std::string& policyID);
  // The status asked of the device as stored now, when it can be reached.
  void refreshFirmwareManagementStatus(const std::string& deviceID);
  // The desired firmware of the device computed soon, for `reason` (a
  // computation still waiting keeps its own reason).
  void updateDesiredFirmwareSoon(const std::string& reason, const std::string& deviceID);
  // Runs `f` on the reaction pool; a waiting task of the same non-empty
  // key takes its place (keyed tasks read what they need when they run).
  // With the queue full it runs on the caller's thread; after the stop it
  // is dropped.
  // False when it was dropped.
  bool runReaction(const std::string& key, std::function<void()> f);
  // Adds `id` to `batch`; the batch's drain (started on the reaction pool
  // under `key` when none is on its way) hands `f` what has been collected,
  // batch after batch, until nothing waits. After the stop what waits is
  // dropped, like a queued reaction.
  // `windowed`: the batch waits `ReactionBatchWindow` for the rest of its
  // burst; reactions that a batch starts come in bulk and do not wait.
  void runBatched(DeviceBatch& batch, const std::string& key, const std::string& id, bool windowed,
                  std::function<void(const std::vector<std::string>&)> f);
  // The same, each ID with the tag of its first addition.
  void runBatched(DeviceBatch& batch, const std::string& key, const std::string& id, const std::string& tag,
                  bool windowed, std::function<void(const std::vector<DeviceBatch::Item>&)> f);
  // One turn of a batch's drain, `window` from now (at once without one).
  void drainLater(DeviceBatch& batch, const std::string& key, Nanos window,
                  std::function<void(const std::vector<DeviceBatch::Item>&)> f);
  // The batches of the device observer's reactions (tests).
  DeviceBatch& MembershipBatch() { return membershipBatch_; }
  // The ID of the last policy whose change the policy observer has
  // handled (tests: every earlier change has been handled too).
  std::string LastObservedPolicy() const {
    MutexLock l(observedMu_);
    return lastObservedPolicy_;
  }
  // Waits until no reaction is queued or running (tests).
  Result<void> WaitReactionsIdle(const Context& ctx) { return reactions_->Wait(ctx); }
  WorkerPool& Reactions() { return *reactions_; }

  // --- periodic jobs, start-up repairs, software updates ----------------------------
  void startPeriodicFunctionCalls(Nanos startApplicationsPeriod);
  void checkFirmwareDeploymentCompleteForDevices(const std::vector<types::Device>& devices);
  void executePendingFirmwareDeployments(const std::vector<types::Device>& devices);
  void updateMissingFirmwareManagementStatusFields(const std::vector<types::Device>& devices);
  taskworkers::DeployOutcome UpdateDeviceSoftware(const std::string& deviceID);
  std::pair<types::Policy, bool> orloRecommendedPolicyTx(eventsource::Transaction& tx);
  Result<void> SetAutomatedFirmwareUpgrades(bool on);

  // --- update and maintenance windows ----------------------------------------------
  Result<void> SetSchedule(unsigned startHour, unsigned stopHour, const std::vector<int>& weekdays, int weekInterval);
  Result<void> ClearSchedule(bool uvro, bool firmware);
  Result<void> SetMaintenanceWindow(const std::string& deviceID, types::MaintenanceWindow window);
  Result<void> RemoveMaintenanceWindow(const std::string& deviceID);
  void ensureMaintenanceWindowsHaveIndividualSeeds();

  // The names of the start-up steps, in order (the log lines name them).
  static const std::vector<std::string>& SynchronousStepNames();
  static const std::vector<std::string>& AsynchronousStepNames();

 private:
  Handler() = default;
  struct Step {
    std::string name;
    std::function<void()> run;  // empty: not in this build
  };
  std::vector<Step> synchronousSteps();
  std::vector<Step> asynchronousSteps(const std::vector<types::Device>& devices,
                                      const std::vector<types::DeviceWithModel>& withModels);
  static void runSteps(const std::vector<Step>& steps);
  // The three one-shot app threads of the start-up: the upgrader app on
  // the host, the legacy management app and old upgrader apps removed.
  void startAppUpkeep(const std::vector<types::Device>& devices);
  std::optional<std::vector<deviceWithModelAndFirmwarePolicy>> pairedOrRolledBack(
      eventsource::Transaction& tx, const std::vector<types::DeviceWithModel>& devices);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<deviceinfoprovider::Handler> deviceInfoProvider_;
  std::shared_ptr<eventsource::Handler> eventSource_;
  std::shared_ptr<PolicyHandler> policyHandler_;
  std::shared_ptr<devicesoftwarestorage::Handler> deployStorage_;
  std::shared_ptr<const quira::factorydefault::Handler> factoryDefaultHandler_;
  std::shared_ptr<quira::firmwaredeploy::Handler> firmwareDeployer_;
  std::shared_ptr<DevicesHandler> devicesHandler_;
  std::shared_ptr<dsdcommon::DeviceCommunicator> deviceCommunicator_;
  std::shared_ptr<const quira::uvro::Handler> applicationDeployer_;
  std::shared_ptr<const NodewardConfig> nwConfig_;
  // The signature check of cached images, with its keys from the
  // software-delivery client and its copies in the cache's firmware folder.
  std::unique_ptr<FirmwareKeys> firmwareKeys_;
  std::unique_ptr<FolderCopies> uncompressedCopies_;
  std::unique_ptr<SignatureChecker> signatures_;

  mutable Mutex maxParallelFirmwareDeploymentsLock_;
  int maxParallelFirmwareDeployments_ NW_GUARDED_BY(maxParallelFirmwareDeploymentsLock_) = 1;

  // Ends the deployer's waits and threads (the stop channel).
  Context stop_ = Context::Background();
  CancelFunc cancelStop_;
  DoneRegistration rootDone_;
  Group group_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  Mutex startedLock_;
  CondVar startedCv_;
  bool asyncDone_ NW_GUARDED_BY(startedLock_) = false;

  std::string orloRecommendedPolicyID_;
  // Held for the whole of each firmware-policy operation; taken before a
  // write transaction begins, never while one is open.
  mutable Mutex firmwarePoliciesMapLock_;
  std::map<std::string, std::string> firmwarePoliciesMap_ NW_GUARDED_BY(firmwarePoliciesMapLock_);
  bool tuzoPoliciesEnabled_ = false;

  desiredTries devicesTriedDesiredUVRO_;
  desiredTries devicesTriedDesiredFW_;
  latestRequestTracker latestDeviceRequestIDFW_;
  // Touched by the app check only, which runs one job at a time; guarded
  // all the same, since nothing else enforces that.
  Mutex lastDeviceAppsRequestLock_;
  std::unordered_map<std::string, std::vector<int>> lastDeviceAppsRequest_ NW_GUARDED_BY(lastDeviceAppsRequestLock_);
  std::shared_ptr<batching::Batch> batch_;

  // The site-wide time of the last gated desired-firmware update (start
  // time minus 10 days, so the first check passes); the lock is held over
  // the whole gated update.
  Mutex lastDesiredFirmwareCheckLock_;
  TimePoint lastDesiredFirmwareCheck_ NW_GUARDED_BY(lastDesiredFirmwareCheckLock_){};

  // On-device apps: one app deployment at a time in the whole process,
  // and the hooks (registered before Start, read after; no lock).
  Mutex applicationDeployLock_;
  std::vector<std::pair<int, std::shared_ptr<appStartedObserver>>> appStartedObservers_;
  std::vector<std::pair<int, std::shared_ptr<appInstalled>>> appInstalledList_;
  dsdcommon::AppConfigurationCheckerCallbacks appConfigurationCheckerCallbacks_;

  track::Track track_;
  std::string cloudTrack_;
  Timings timings_;
  TimeSourcePtr time_ = SystemTime();
  bool isUvroRunningAsRoot_ = false;
  std::atomic<bool> isDeviceSoftwareUpdateMandatory_{false};
  std::atomic<bool> isOnboardingRunning_{false};

  // Firmware deployment: the devices' firmware operations and the devices
  // whose deployment this process started.
  std::shared_ptr<FirmwareDeviceClient> firmwareDevice_;
  mutable Mutex startedDeploysLock_;
  std::unordered_set<std::string> startedDeploys_ NW_GUARDED_BY(startedDeploysLock_);

  // The reactions to stored changes and the start-up's per-device tasks.
  std::unique_ptr<WorkerPool> reactions_;
  // Devices waiting for their joining or leaving, their firmware version
  // change, their desired firmware (tagged with the reason) and their
  // upgrade-available flag.
  mutable Mutex observedMu_;
  std::string lastObservedPolicy_ NW_GUARDED_BY(observedMu_);
  DeviceBatch membershipBatch_;
  DeviceBatch versionBatch_;
  DeviceBatch desiredBatch_;
  DeviceBatch upgradeFlagBatch_;
  // The connections that site joins wrote, per policy: the versions the
  // join's writes gave the policy and the devices it connected. A join
  // computes its devices' desired firmware and hands them to the
  // desired-apps batch itself once they are stored, so the policy observer
  // leaves them out of the changes that carry those versions (a second
  // computation would ask the cloud and write each of them again). A mark
  // goes once the observer has seen its last version or a later one.
  struct JoinMark {
    uint64_t from = 0, to = 0;
    std::unordered_set<std::string> ids;
  };
  Mutex joiningMu_;
  std::map<std::string, std::vector<JoinMark>> joinMarks_ NW_GUARDED_BY(joiningMu_);
  // Removes from `added` the devices that a join's mark covers for version
  // `version` of the policy, and forgets the marks that version has passed.
  void dropJoined(const std::string& policyID, uint64_t version, std::vector<std::string>& added)
      NW_EXCLUDES(joiningMu_);
  // The app-start job's period, read from the environment at Start.
  Nanos startApplicationsPeriod_{};

  Mutex deviceSoftwareUpdateDelayMutex_;
  Nanos deviceSoftwareUpdateDelay_ NW_GUARDED_BY(deviceSoftwareUpdateDelayMutex_){};
  TimePoint deviceSoftwareUpdateDelayStartTime_ NW_GUARDED_BY(deviceSoftwareUpdateDelayMutex_){};
};

}  // namespace nw::devicesoftwaredeployer
