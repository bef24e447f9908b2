#include "deployment/devicesoftwaredeployer/handler.hpp"

#include <algorithm>

#include "deployment/devicesoftwaredeployer/firmware_settings.hpp"
#include "inventory/devices/handler.hpp"
#include "log/log.hpp"
#include "policies/policy/handler.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/makers.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::Policy;

namespace {

struct EngineView final : PolicyHandler {
  explicit EngineView(std::shared_ptr<policy::Handler> e) : e(std::move(e)) {}
  Result<std::vector<types::DevicePolicyConnection>> AddDeviceConnections(eventsource::Transaction& tx,
                                                                          const std::string& policyID,
                                                                          const std::vector<std::string>& deviceIDs,
                                                                          bool ignoreIsSupported) override {
    return e->AddDeviceConnections(tx, policyID, deviceIDs, ignoreIsSupported);
  }
  void CheckPolicies(const std::vector<std::string>& policyIDs, const std::vector<std::string>& deviceIDs) override {
    e->CheckPolicies(policyIDs, deviceIDs);
  }
  void RegisterHandler(std::shared_ptr<policy::SettingsHandler> h, const types::VexoSettings& tmpl) override {
    e->RegisterHandler(std::move(h), tmpl);
  }
  Result<void> RemoveDeviceConnection(const std::string& policyID, const std::vector<std::string>& ids) override {
    return e->RemoveDeviceConnection(policyID, ids);
  }
  Result<void> RemoveDeviceConnectionWithTx(eventsource::Transaction& tx, const std::string& policyID,
                                            const std::vector<std::string>& ids) override {
    return e->RemoveDeviceConnectionWithTx(tx, policyID, ids);
  }
  Result<void> Update(const Policy& p) override { return e->Update(p); }
  Result<void> UpdateWithTx(eventsource::Transaction& tx, const Policy& p) override { return e->UpdateWithTx(tx, p); }
  std::shared_ptr<policy::Handler> e;
};

struct RegistryView final : DevicesHandler {
  explicit RegistryView(std::shared_ptr<devices::Handler> r) : r(std::move(r)) {}
  std::pair<Device, bool> GetDevice(const std::string& id) override { return r->GetDevice(id); }
  Result<bool> CheckDeviceCredentials(const Context& ctx, const std::string& user, const std::string& password,
                                      const Device& device) override {
    return r->CheckDeviceCredentials(ctx, user, password, device);
  }
  Result<bool> SetSelectedFirmwares(const std::string& id, const std::string& version, const Policy& policy) override {
    return r->SetSelectedFirmwares(id, version, policy);
  }
  std::shared_ptr<devices::Handler> r;
};

// The firmware signing keys come from the software-delivery client.
struct ProviderKeys final : FirmwareKeys {
  explicit ProviderKeys(deviceinfoprovider::Handler& p) : p(p) {}
  Result<crypto::PublicKey> FirmwarePublicKey(const Context& ctx, std::string_view group) override {
    return p.FirmwarePublicKey(ctx, group);
  }
  deviceinfoprovider::Handler& p;
};

const std::vector<std::string> kSyncSteps = {
    "initialize the binary cache",
    "add or update the recommended firmware policy",
    "verify the default app policies",
    "set the system-managed apps as managed apps",
    "give maintenance windows their individual seeds",
    "ensure the channel policies or apply the early-firmware opt-in",
    "start the change observers",
};
const std::vector<std::string> kAsyncSteps = {
    "update the supported applications",
    "update the desired firmware of the site devices",
    "finish ongoing application deployments",
    "check firmware deployments completed while stopped",
    "execute pending firmware deployments",
    "update missing firmware management status fields",
    "update the installed applications of the devices",
    "start the upgrader, legacy-app and old-upgrader upkeep",
    "update the upgrade-available flags",
    "start the stopped policy applications",
    "start the periodic jobs",
};

}  // namespace

std::shared_ptr<PolicyHandler> PolicyHandlerOf(std::shared_ptr<policy::Handler> engine) {
  return std::make_shared<EngineView>(std::move(engine));
}
std::shared_ptr<DevicesHandler> DevicesHandlerOf(std::shared_ptr<devices::Handler> registry) {
  return std::make_shared<RegistryView>(std::move(registry));
}

const std::vector<types::FirmwarePolicyType>& TuzoPolicyRules() {
  using namespace types::firmwarepolicy;
  static const std::vector<types::FirmwarePolicyType> rules = {
      TuzoWeeklyCandidate, LTS2024WeeklyCandidate,     LTS2022WeeklyCandidate,       LTS2020WeeklyCandidate,
      TuzoWeekly,          TuzoWeeklyNightly,          TuzoMaster,                   BetaChannel,
      BetaChannelNightly,  VexoOSAlphaDaily,           VexoOSAlphaWeeklyCandidate,   VexoOSAlphaWeekly,
      VexoOSLTSAlphaWeeklyCandidate, VexoOSBeta,
  };
  return rules;
}

const std::vector<std::string>& Handler::SynchronousStepNames() { return kSyncSteps; }
const std::vector<std::string>& Handler::AsynchronousStepNames() { return kAsyncSteps; }

std::vector<int> defaultUserManagedUVROsToSlice() {
  std::vector<int> out;
  for (const auto& a : types::makers::kDefaultUserManagedApps) out.push_back(a.id);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<int> defaultSystemManagedUVROsToSlice() {
  std::vector<int> out;
  for (const auto& a : types::makers::kDefaultSystemManagedApps) out.push_back(a.id);
  std::sort(out.begin(), out.end());
  return out;
}

bool desiredTries::neverTriedToSetDesired(const std::string& deviceID) const {
  MutexLock l(lock_);
  return !tries_.contains(deviceID);
}
void desiredTries::setHasTriedToSetDesired(const std::string& deviceID) {
  MutexLock l(lock_);
  tries_.insert(deviceID);
}

std::map<std::string, uint32_t> latestRequestTracker::incrementMultipleDevicesLatestRequestID(
    const std::vector<DeviceWithPolicies>& list) {
  std::map<std::string, uint32_t> out;
  MutexLock l(lock_);
  for (const auto& e : list) {
    uint32_t& n = requests_[e.Info.Device.DeviceID];
    ++n;  // wraps at 2^32
    out[e.Info.Device.DeviceID] = n;
  }
  return out;
}
uint32_t latestRequestTracker::getLatestDeviceRequestID(const std::string& deviceID) const {
  MutexLock l(lock_);
  auto it = requests_.find(deviceID);
  return it == requests_.end() ? 0 : it->second;
}

bool changedFirmwareVersion(const Device& before, const Device& after) {
  return types::String(before.FirmwareVersion) != types::String(after.FirmwareVersion);
}
bool factoryDefaultFalse(const Device&, const Device& after) { return !types::IsTrue(after.FactoryDefaulted); }

bool firmwareVersionAndHardwareIDSet(const Device& before, const Device& after) {
  auto both = [](const Device& d) {
    return !types::String(d.FirmwareVersion).empty() && !types::String(d.HardwareID).empty();
  };
  if (both(before)) return false;
  return both(after);
}

// --- construction --------------------------------------------------------------

std::shared_ptr<Handler> Handler::New(std::shared_ptr<database::DB> db, std::string dsdCloudBaseURL,
                                      std::shared_ptr<eventsource::Handler> eventSource,
                                      std::shared_ptr<PolicyHandler> policyHandler,
                                      std::shared_ptr<DevicesHandler> devicesHandler,
                                      std::shared_ptr<const quira::factorydefault::Handler> factoryDefaultHandler,
                                      bool useFileCache, std::shared_ptr<const quira::uvro::Handler> applicationDeployer,
                                      DeployerParams params, Options options) {
  std::shared_ptr<Handler> h(new Handler());
  h->time_ = options.Time ? options.Time : SystemTime();
  h->timings_ = options.Timings;
  h->reactions_ = std::make_unique<WorkerPool>(WorkerPoolOptions{
      .Name = "dsd-reactions", .Workers = std::max<size_t>(1, options.ReactionWorkers), .QueueCapacity = options.ReactionQueue});
  if (params.DesiredAppBatchInterval) h->timings_.DesiredAppBatchInterval = *params.DesiredAppBatchInterval;

  // 1. The tracked-firmware setting; 2. the track text for the cloud.
  const bool useTracked = dsddbsettings::GetUseTrackedVexoOs(*db);
  h->cloudTrack_ = params.Track.Name() == "experimental"
                       ? Sprintf("%s-%s", params.Track.Name(), params.Track.ExperimentalName())
                       : params.Track.Name();

  // 3. The software-delivery client.
  h->deviceInfoProvider_ = std::make_shared<deviceinfoprovider::Handler>(deviceinfoprovider::Options{
      .Client = params.CloudHTTPClient,
      .DSDCloudBaseURL = std::move(dsdCloudBaseURL),
      .SiteID = params.Site.ID,
      .OrgID = params.Site.OrganizationID.value_or(""),
      .SiteVersion = options.SiteVersion,
      .NodewardTrack = h->cloudTrack_,
      .AccessKey = options.DSDAccessKey,
      .UseTrackedVexoOS = useTracked,
      .Time = h->time_,
  });
  // 4. The binary cache.
  h->deployStorage_ = std::make_shared<devicesoftwarestorage::Handler>(devicesoftwarestorage::Options{
      .Client = params.DownloadHTTPClient ? params.DownloadHTTPClient : params.CloudHTTPClient,
      .Suffix = params.CacheSuffix,
      .Base = options.CacheBase,
      .RedirectHosts = params.DownloadHosts});
  if (!useFileCache) h->deployStorage_->DisableCache();
  // 5. The installed-app access.
  h->deviceCommunicator_ = std::make_shared<dsdcommon::DeviceCommunicator>(
      dsdcommon::Options{.EventSource = eventSource,
                         .UvroHandler = applicationDeployer,
                         .Time = h->time_,
                         .RefreshRetryDelay = h->timings_.UvroRetryDelay});
  // 6. The firmware upload client; its commit pauses end with the
  // deployer's stop and run on its clock.
  std::tie(h->stop_, h->cancelStop_) = WithCancel(Context::Background());
  h->firmwareDeployer_ = std::make_shared<quira::firmwaredeploy::Handler>(
      params.DeviceAPIClient,
      quira::firmwaredeploy::Options{.maxCommitAttempts = 10,
                                     .commitRetryDuration = h->timings_.CommitRetryPause,
                                     .clientTimeout = params.FirmwareClientTimeout,
                                     .ctx = h->stop_,
                                     .time = h->time_});
  h->firmwareDevice_ = options.FirmwareDevice
                           ? options.FirmwareDevice
                           : DeviceFirmwareClient(h->firmwareDeployer_, factoryDefaultHandler);
  h->firmwareKeys_ = std::make_unique<ProviderKeys>(*h->deviceInfoProvider_);
  h->uncompressedCopies_ = std::make_unique<FolderCopies>(h->deployStorage_->RootPath() + "/firmware");
  h->signatures_ = std::make_unique<SignatureChecker>(*h->firmwareKeys_, *h->uncompressedCopies_);

  // 7. The handler's own fields.
  h->db_ = std::move(db);
  h->eventSource_ = std::move(eventSource);
  h->policyHandler_ = std::move(policyHandler);
  h->devicesHandler_ = std::move(devicesHandler);
  h->factoryDefaultHandler_ = std::move(factoryDefaultHandler);
  h->applicationDeployer_ = std::move(applicationDeployer);
  h->nwConfig_ = std::move(params.NwConfig);
  h->tuzoPoliciesEnabled_ = params.TuzoPoliciesEnabled;
  h->track_ = params.Track;
  h->isUvroRunningAsRoot_ = params.UvroRunningAsRoot;
  h->SetMaxParallelFirmwareDeployments(static_cast<int>(params.Site.MaxParallelFirmwareDeployments.value_or(1)));
  {
    MutexLock l(h->lastDesiredFirmwareCheckLock_);
    h->lastDesiredFirmwareCheck_ = h->time_->Now() - std::chrono::hours(24 * 10);
  }

  // 8. Mandatory software updates.
  h->ApplyDeviceManagement(params.Site.GetDeviceManagement());

  // 9. The desired-apps batch. Its trigger holds a weak reference: the
  // batch lives inside the handler.
  std::weak_ptr<Handler> weak = h;
  h->batch_ = batching::Batch::NewBatch(
      h->timings_.DesiredAppBatchInterval, h->timings_.DesiredAppBatchSize, std::any{},
      [weak](std::vector<batching::KeyWithData> items) {
        if (auto self = weak.lock()) self->updateDesiredUVROs(std::move(items));
      },
      h->time_);
  return h;
}

Handler::~Handler() { (void)Stop(); }

void Handler::ApplyDeviceManagement(const std::vector<std::string>& deviceManagement) {
  const bool mandatory = std::find(deviceManagement.begin(), deviceManagement.end(),
                                   types::kDeviceManagementMandatoryUpdate) != deviceManagement.end();
  isDeviceSoftwareUpdateMandatory_.store(mandatory);
}

types::RecommendedFirmwareRule Handler::GetRecommendedFirmwareRule() {
  return types::RecommendedFirmwareRule(dsddbsettings::GetRecommendedFirmwareRule(*db_));
}

int Handler::GetMaxParallelFirmwareDeployments() const {
  MutexLock l(maxParallelFirmwareDeploymentsLock_);
  return maxParallelFirmwareDeployments_;
}
void Handler::SetMaxParallelFirmwareDeployments(int n) {
  MutexLock l(maxParallelFirmwareDeploymentsLock_);
  maxParallelFirmwareDeployments_ = n;
}

std::pair<Device, bool> Handler::GetDevice(const std::string& deviceID) {
  auto tx = eventSource_->MustBegin(false);
  Device d;
  auto r = tx.Get(deviceID, &d);
  tx.MustRollback();
  if (!r) return {Device{}, false};
  return {std::move(d), true};
}

std::vector<Device> Handler::allSiteDevices() {
  auto tx = eventSource_->MustBegin(false);
  auto rows = tx.MustValueMapWhere<Device>(-1, -1, "", "", "IsPartOfSite");
  tx.MustRollback();
  std::vector<Device> out;
  out.reserve(rows.Len());
  for (const auto& [id, d] : rows.Map()) out.push_back(d);
  return out;
}

// --- settings handlers ----------------------------------------------------------

void Handler::RegisterHandlers(PolicyHandler& engine) {
  types::VexoSettings fw;
  fw.FirmwareDeploy = types::FirmwareDeploySetting{};
  engine.RegisterHandler(NewFirmwareSettingsHandler(weak_from_this()), fw);
  types::VexoSettings app;
  app.ApplicationDeploy = types::ApplicationDeploySetting{};
  engine.RegisterHandler(newApplicationSettingsHandler(eventSource_, weak_from_this()), app);
}

// --- start-up ---------------------------------------------------------------------

void Handler::runSteps(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    if (!s.run) {
      nw::log::Debugf("not in this build yet: %s", s.name);
      continue;
    }
    s.run();
  }
}

std::vector<Handler::Step> Handler::synchronousSteps() {
  return {
      {kSyncSteps[0], [this] { initializeCache(); }},
      {kSyncSteps[1],
       [this] {
         orloRecommendedPolicyID_ = addOrUpdateOrloRecommendedPolicy();
         MutexLock l(firmwarePoliciesMapLock_);
         firmwarePoliciesMap_[std::string(types::firmwarepolicy::OrloRecommended)] = orloRecommendedPolicyID_;
       }},
      {kSyncSteps[2], [this] { verifyDefaultUVROPolicies(allSiteDevices()); }},
      {kSyncSteps[3],
       [this] {
         auto system = SystemManagedUVROPolicyExists();
         if (!system) {
           nw::log::Errorf("System managed Uvro policy does not exist after call to verifyDefaultUVROPolicies");
           return;
         }
         std::vector<int> list;
         if (system->Settings && system->Settings->ApplicationDeploy) list = system->Settings->ApplicationDeploy->Applications;
         if (auto r = setManagedApplications(allSiteDevices(), list, false); !r)
           nw::log::Errorf("Failed to set managed applications: %v", r.error());
       }},
      {kSyncSteps[4], [this] { ensureMaintenanceWindowsHaveIndividualSeeds(); }},
      {kSyncSteps[5],
       [this] {
         if (tuzoPoliciesEnabled_) {
           ensureTuzoPoliciesExists();
           return;
         }
         const bool optIn = track_.Name() == "beta";
         if (auto r = setEarlyFirmwareOptIn(optIn); !r)
           nw::log::Warnf("Failed to opt in or out (%t) of early firmware: %v", optIn, r.error());
       }},
      {kSyncSteps[6], [this] { startObservers(); }},
  };
}

std::vector<Handler::Step> Handler::asynchronousSteps(const std::vector<Device>& devices,
                                                      const std::vector<types::DeviceWithModel>& withModels) {
  // The app steps share the device list: the refresh of the installed
  // apps replaces it for the steps after it.
  auto apps = std::make_shared<std::vector<Device>>(devices);
  return {
      {kAsyncSteps[0], [this] { updateSupportedApplications(); }},
      {kAsyncSteps[1],
       [this, withModels] {
         nw::log::Infof("Running update of desired firmware for devices at startup");
         updateDesiredDeploymentsForFirmware("Updating desired firmware at startup", DevicesWithPolicies(withModels));
         nw::log::Infof("Done running update of desired firmware for devices at startup");
       }},
      {kAsyncSteps[2], [this, apps] { finishOngoingApplicationDeployments(*apps); }},
      {kAsyncSteps[3], [this, devices] { checkFirmwareDeploymentCompleteForDevices(devices); }},
      {kAsyncSteps[4], [this, devices] { executePendingFirmwareDeployments(devices); }},
      {kAsyncSteps[5], [this, devices] { updateMissingFirmwareManagementStatusFields(devices); }},
      {kAsyncSteps[6], [this, apps] { *apps = updateDevicesInstalledApplications(*apps, true); }},
      {kAsyncSteps[7], [this, apps] { startAppUpkeep(*apps); }},
      {kAsyncSteps[8], [this, withModels] { updateHasAvailableRecommendedUpgradeForDevicesWithModel(withModels); }},
      {kAsyncSteps[9], [this, apps] { startDevicesPolicyApplications(*apps); }},
      {kAsyncSteps[10], [this] { startPeriodicFunctionCalls(startApplicationsPeriod_); }},
  };
}

Result<void> Handler::Start(const Context& ctx) {
  if (started_.exchange(true)) return {};
  // A malformed period stops the start before anything changed.
  auto period = EnvVarTime(kStartApplicationsTimeEnv, timings_.StartAppsPeriod);
  if (!period)
    return Err("Couldn't parse string '%s' as a duration: %v", std::getenv(kStartApplicationsTimeEnv), period.error());
  startApplicationsPeriod_ = *period;
  rootDone_ = ctx.OnDone([c = cancelStop_] { c(); });
  if (auto r = batch_->Start(stop_); !r) return r;
  if (auto r = reactions_->Start(stop_); !r) return r;
  sealClearDownloadKeys();

  auto withModels = allSiteDevicesWithModels();
  std::vector<Device> devices;
  devices.reserve(withModels.size());
  for (const auto& d : withModels) devices.push_back(d.Device);

  runSteps(synchronousSteps());

  auto steps = asynchronousSteps(devices, withModels);
  return group_.Go(stop_, "dsd-start", [this, steps = std::move(steps)](const Context&) {
    runSteps(steps);
    MutexLock l(startedLock_);
    asyncDone_ = true;
    startedCv_.NotifyAll();
  });
}

void Handler::sealClearDownloadKeys() {
  // Older builds stored the download keys of device and policy records in
  // the clear; they are sealed as the catalogue's are, once.
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to seal download keys stored in the clear: %v", tx.error());
    return;
  }
  auto devices = tx->SealClearSecrets<Device>();
  auto policies = devices ? tx->SealClearSecrets<Policy>() : Result<size_t>(0);
  if (!devices || !policies) {
    nw::log::Warnf("Failed to seal download keys stored in the clear: %v", !devices ? devices.error() : policies.error());
    tx->MustRollback();
    return;
  }
  if (auto r = tx->Commit(); !r) {
    nw::log::Warnf("Failed to seal download keys stored in the clear: %v", r.error());
    return;
  }
  if (*devices + *policies > 0)
    nw::log::Infof("Sealed the secrets stored in the clear of %d devices and %d policies", *devices, *policies);
}

bool Handler::WaitStarted(const Context& ctx) {
  MutexLock l(startedLock_);
  while (!asyncDone_) {
    if (ctx.Done() || stop_.Done()) return false;
    startedCv_.WaitFor(startedLock_, std::chrono::milliseconds(50), [&]() NW_REQUIRES(startedLock_) {
      return asyncDone_;
    });
  }
  return true;
}

Result<void> Handler::Stop(Nanos bound) {
  if (stopped_.exchange(true)) return {};
  cancelStop_();
  batch_->Close();
  auto r = group_.Stop(bound);
  auto pool = reactions_->Stop(bound);
  (void)batch_->Stop(bound);
  if (r && !pool) r = pool;
  rootDone_.Reset();
  return r;
}

void Handler::MustStop() {
  if (auto r = Stop(); !r) throw MustError(Errorf("could not stop the deployer: %w", r.error()));
}

// --- the upgrader app ---------------------------------------------------------------

bool Handler::ShouldAddNWUpgraderToPolicy(const std::vector<std::string>& deviceIDs, const Policy& policy) {
  std::optional<std::string> host;
  for (const auto& id : deviceIDs)
    if (nwConfig_ && nwConfig_->IsNodewardSerialNumber(id)) host = id;
  if (!host) {
    nw::log::Warnf("No host found");
    return false;
  }
  if (policy.Settings && policy.Settings->ApplicationDeploy) {
    const auto& apps = policy.Settings->ApplicationDeploy->Applications;
    if (std::find(apps.begin(), apps.end(), types::makers::kNodewardUpgraderAppID) != apps.end()) return false;
  }
  for (int attempt = 0; attempt < timings_.UpgraderAttempts; ++attempt) {
    if (attempt > 0 && !time_->Sleep(stop_, timings_.UpgraderPause)) break;
    auto [d, found] = GetDevice(*host);
    if (!found) {
      nw::log::Warnf("Can't find host device");
      return false;
    }
    if (!d.InstalledApplications) {
      nw::log::Warnf("InstalledApplications was nil");
      return false;
    }
    if (types::String(d.FirmwareVersion).empty()) continue;
    if (d.FirmwareDeploy && d.FirmwareDeploy->State && d.FirmwareDeploy->State->Ongoing()) {
      if (!waitForDeviceChange(*host, changedFirmwareVersion, timings_.UpgraderFirmwareWait)) {
        nw::log::Warnf("Waited for firmware to change but never did");
        break;
      }
      continue;
    }
    if (CompareVersion(*d.FirmwareVersion, "11.11.57.1") == -1) {
      nw::log::Infof("Will not install NW Upgrader, firmware %s lower than 11.11.57.1", *d.FirmwareVersion);
      return false;
    }
    for (const auto& a : *d.InstalledApplications) {
      if (a.Name == "Vexo Nodeward Service") {
        nw::log::Warnf("Quaybox has old name, should not install NW Upgrader");
        return false;
      }
    }
    nw::log::Infof("Adding Upgrader UVRO to policy");
    return true;
  }
  nw::log::Debugf("Did not add Upgrader UVRO to policy");
  return false;
}

// --- waits ------------------------------------------------------------------------------

Result<Device> Handler::waitForDeviceChange(
    const std::string& deviceID, const std::function<bool(const Device&, const Device&)>& changed, Nanos timeout) {
  auto events = eventSource_->ObserveRealtime<Device>();
  return waitForDeviceChange(events, stop_, deviceID, changed, timeout);
}

Result<Device> Handler::waitForDeviceChange(eventsource::EventStream& events, const Context& parent,
                                            const std::string& deviceID,
                                            const std::function<bool(const Device&, const Device&)>& changed,
                                            Nanos timeout) {
  auto [ctx, cancel] = WithTimeoutOn(parent, timeout, *time_);
  while (events.WaitChange(ctx)) {
    const auto& ev = events.Next();
    if (ev.EventOperation != eventsource::eventOperation::Updated) continue;
    const Device* before = ev.Before.As<Device>();
    const Device* after = ev.After.As<Device>();
    if (!before || !after || before->DeviceID != deviceID) continue;
    if (changed(*before, *after)) {
      cancel();
      return *after;
    }
  }
  cancel();
  return Err("timed out waiting for firmware version to change");
}

// --- the binary cache ---------------------------------------------------------------------

void Handler::initializeCache() {
  if (!deployStorage_->CacheIsEnabled()) return;
  if (auto r = deployStorage_->CreateCacheFolders(); !r) {
    nw::log::Warnf("Failed to create cache folders : %v", r.error());
    deployStorage_->DisableCache();
    return;
  }
  // Uncompressed copies left by a check that a crash cut short.
  if (auto removed = RemoveUncompressedLeftovers(deployStorage_->RootPath() + "/firmware"); !removed)
    nw::log::Warnf("Failed to remove uncompressed firmware leftovers: %v", removed.error());
  else if (*removed > 0)
    nw::log::Debugf("Removed %d uncompressed firmware leftovers", *removed);
  purgeCache();
}

void Handler::purgeCache() {
  auto devices = allSiteDevices();
  std::set<std::string, std::less<>> firmware, apps;
  for (const auto& d : devices) {
    if (d.DesiredFirmware && !types::String(d.DesiredFirmware->Version).empty() && d.DesiredFirmware->Hash)
      firmware.insert(*d.DesiredFirmware->Hash);
    if (d.Firmware && d.Firmware->Selected && !d.Firmware->Selected->Version.empty())
      firmware.insert(d.Firmware->Selected->Hash);
    if (d.DesiredApplications)
      for (const auto& a : *d.DesiredApplications) apps.insert(a.Hash);
  }
  nw::log::Debugf("Firmware cache purge. %v files removed.", deployStorage_->PurgeFirmwareCache(firmware));
  nw::log::Debugf("Application cache purge. %v files removed.", deployStorage_->PurgeApplicationCache(apps));
}

}  // namespace nw::devicesoftwaredeployer
