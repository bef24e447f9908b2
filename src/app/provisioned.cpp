#include "app/provisioned.hpp"

#include <cstdint>

#include "app/apihost.hpp"
#include "app/device_access.hpp"
#include "app/device_proxy.hpp"
#include "app/device_wiring.hpp"
#include "app/diagnostics.hpp"
#include "app/remote_access.hpp"
#include "app/startup.hpp"
#include "cloudlink/cloud/panicpublisher.hpp"
#include "cloudtasks/tasks/client.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "cloudtasks/taskworkers/adddevicetositev1.hpp"
#include "cloudtasks/taskworkers/adddevicetositev2.hpp"
#include "cloudtasks/taskworkers/configuredevice.hpp"
#include "cloudtasks/taskworkers/deviceaccounts.hpp"
#include "cloudtasks/taskworkers/discoverandadddevice.hpp"
#include "cloudtasks/taskworkers/registry_adapter.hpp"
#include "cloudtasks/taskworkers/removedevicefromsite.hpp"
#include "cloudtasks/taskworkers/restoredevice.hpp"
#include "cloudtasks/taskworkers/settaskstatus.hpp"
#include "host/cloudenv/table.hpp"
#include "host/mode/mode.hpp"
#include "host/telemetry/telemetry.hpp"
#include "host/watchdog/watchdog.hpp"
#include "inventory/fwfeatures/handler.hpp"
#include "log/log.hpp"
#include "deployment/devicesoftwarestorage/cache.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/uuid.hpp"

namespace nw::app {

namespace {

struct QuiraSwitch : site::BasicAuthSwitch {
  explicit QuiraSwitch(std::shared_ptr<quiranew::Quira> q) : devices(std::move(q)) {}
  void AllowBasicAuth(bool allowed) override { devices->AllowBasicAuth(allowed); }
  std::shared_ptr<quiranew::Quira> devices;
};

// Step 35: the site handler reads and refreshes the site record; without a
// record the provisioned start cannot go on.
Result<void> StartSiteHandler(ProvisionedFrame& f, const Context& root) {
  auto file = f.cfg->GetFileConfig();
  auto opts = f.siteOptions;
  if (!opts.Cloud) opts.Cloud = f.cloud;
  auto h = site::Handler::New(f.db, f.store, f.proxies, f.cfg, mode::Current().String(), file.Ports.API, kKelPort,
                              file.MaxNbrOfSiteDevices, f.prov, BasicAuthSwitchOf(f.ownDevices), std::move(opts));
  if (auto r = h->Init(); !r) nw::log::Panicf("%v", r.error());
  if (auto r = h->Start(root); !r) {
    (void)h->Stop();
    return r;
  }
  f.siteHandler = std::move(h);
  f.site = f.siteHandler->GetSite();
  return {};
}

// What is left of `bound` since `begun`.
Nanos Left(Nanos bound, std::chrono::steady_clock::time_point begun) {
  if (bound == Nanos::max()) return bound;
  return std::max(Nanos::zero(), bound - std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - begun));
}

// The senders first, then the heartbeat: their sends go through the
// publisher, which stops last. An overrun ends with the process.
void StopCloudSide(ProvisionedFrame& f, Nanos bound) {
  const auto begun = std::chrono::steady_clock::now();
  if (f.metrics) (void)f.metrics->Stop(Left(bound, begun));
  if (f.logs) (void)f.logs->Stop(Left(bound, begun));
  if (f.userEvents) (void)f.userEvents->Stop(Left(bound, begun));
  if (f.warranty) (void)f.warranty->Stop(Left(bound, begun));
  if (f.entities) (void)f.entities->Stop(Left(bound, begun));
  if (f.heartbeat) (void)f.heartbeat->Stop(Left(bound, begun));
  if (f.publisher) (void)f.publisher->Stop(Left(bound, begun));
}

// The metrics service, on a thread of its own: it waits 5 minutes, then
// runs until the root context ends.
Result<void> StartMetricsService(ProvisionedFrame& f, const Context& root) {
  auto opts = f.metricsOptions ? *f.metricsOptions : vexometricservice::Options{};
  const std::string settings = cloudenv::SettingsPath(".");
  auto batch = ReadCountSetting(settings, kDeviceMetricsBatchBytesSetting, 64 << 10, int64_t{1} << 32);
  if (!batch) return Unexpected(batch.error());
  if (*batch) opts.Run.RelayBatchBytes = **batch;
  auto delay = ReadCountSetting(settings, kMetricsStartDelaySetting, 0, 86400);
  if (!delay) return Unexpected(delay.error());
  if (*delay) opts.StartWait = std::chrono::seconds(**delay);
  auto slots = ReadCountSetting(settings, kMetricsSlotSecondsSetting, 1, 3600);
  if (!slots) return Unexpected(slots.error());
  if (*slots) opts.Run.SlotPeriodSeconds = static_cast<uint32_t>(**slots);
  if (opts.Cloud.Gateway.empty())
    if (auto u = f.cloud->ServiceURL(cloudenv::service::MetricsGateway, f.state.CloudEnv)) opts.Cloud.Gateway = *u;
  if (opts.Cloud.IPEcho.empty())
    if (auto u = f.cloud->ServiceURL(cloudenv::service::IPEcho, f.state.CloudEnv)) opts.Cloud.IPEcho = *u;
  auto registry = f.registry;
  auto siteHandler = f.siteHandler;
  vexometricservice::StartConfig config{
      .SiteID = f.siteHandler->SiteID(),
      .Track = f.track,
      .Version = std::string(mode::kVersion),
      .HTTPClient = f.cloudClient,
      .AppName = "",
      .SiteHandler = [siteHandler] { return siteHandler->GetSite(); }};
  auto devices = [registry] { return registry->DevicesPartOfSite("serial_ASC", 0, 0).Devices; };
  f.metrics = std::make_unique<Group>();
  return f.metrics->Go(root, "qmx-start", [env = f.state.CloudEnv, orgID = f.siteHandler->OrgID(), signer = f.signer,
                                           config, devices, opts](const Context& ctx) {
    if (auto r = vexometricservice::New(ctx, env, devices, false, orgID, signer, config, opts); !r)
      nw::log::Errorf("Qmx could not be started: %v", r.error());
  });
}

// Step 61: the publisher of the site's own cloud traffic and the heartbeat
// that tells the site handler whether the cloud can be reached.
Result<void> StartCloudSide(ProvisionedFrame& f, const Context& root) {
  // A failed start stops what it started here: the frame stops only the
  // steps that started in full.
  auto fail = [&f](Error e) -> Result<void> {
    StopCloudSide(f, Nanos::max());
    return Unexpected(std::move(e));
  };
  f.publisher = cloud::Publisher::New(f.track.Name(), f.track.ExperimentalName(), f.state.CloudEnv, f.signer,
                                      f.siteHandler->OrgID(), f.siteHandler->SiteID(), mode::Current().String(),
                                      std::string(mode::kVersion), f.proxies, f.prov, *f.cloudClient,
                                      {.Cloud = f.cloud});
  if (auto r = f.publisher->Start(root); !r) return fail(r.error());
  auto tls = f.publisher->TLSPublisher();
  if (auto r = RemoveBundlesDir(); !r) nw::log::Debugf("failed to remove bundles dir: %v", r.error());
  if (auto r = StartMetricsService(f, root); !r) return fail(r.error());
  f.heartbeat = cloud::HeartbeatConnection::New(tls, f.proxies);
  if (auto r = f.heartbeat->StartV3(root); !r) return fail(r.error());
  if (auto r = f.heartbeat->Start(root); !r) return fail(r.error());
  if (auto r = f.siteHandler->RegisterSiteConnection(root, f.heartbeat->StatusStream()); !r) return fail(r.error());
  auto connection = cloud::ConnectionOf(f.heartbeat);
  f.entities = cloud::EntityPublisher::New(f.db, f.store, tls, connection);
  if (auto r = f.entities->Start(root, std::chrono::seconds(f.flags.deltapublishtimeoute)); !r) return fail(r.error());
  f.warranty->SetTLSPublisher(tls);
  if (auto r = f.warranty->Start(root); !r) return fail(r.error());
  nw::log::Debugf("Started warrantyHandler");
  f.userEvents->SetMTLSPublisher(f.publisher->MTLSPublisher());
  if (auto r = f.userEvents->Start(root); !r) return fail(r.error());
  nw::log::Debugf("Started userEventHandler");
  // Started after the test publications, which end the start-up before it.
  f.logs = cloud::LogPublisher::New(f.memLogger, connection, tls, f.logOptions);
  return {};
}

// Step 62: a test publication of the command line is sent once and ends the
// start-up; a failed send fails it.
Result<void> PublishTestEntries(ProvisionedFrame& f) {
  if (f.flags.publish_log != kNoValue) {
    f.testPublication = true;
    return f.logs->PublishSingleTestLog(f.flags.publish_log);
  }
  if (f.flags.publish_panic != kNoValue) {
    f.testPublication = true;
    return cloud::PanicPublisher(f.publisher->TLSPublisher(), f.track, std::string(mode::kVersion))
        .PublishPanic(f.flags.publish_panic);
  }
  return {};
}

// Step 67: the loops that take the cloud's tasks for the site and report
// the site's own; both need the site's IDs as UUIDs.
Result<void> StartCloudTasks(ProvisionedFrame& f, const Context& root) {
  f.tasks = std::make_shared<cloud::Client>(f.publisher->TLSPublisher(),
                                            f.publisher->ServiceURL(cloudenv::service::TaskManager));
  auto client = std::make_shared<tasks::Client>(f.tasks);
  auto orgID = types::UUID::Parse(f.siteHandler->OrgID());
  if (!orgID) throw MustError(Errorf("organization ID %q: %w", f.siteHandler->OrgID(), orgID.error()));
  auto siteID = types::UUID::Parse(f.siteHandler->SiteID());
  if (!siteID) throw MustError(Errorf("site ID %q: %w", f.siteHandler->SiteID(), siteID.error()));
  f.cloudPush = std::make_unique<tasks::CloudPush>(client, std::make_shared<tasks::UnSynchronizedTaskService>(f.db),
                                                   *orgID, *siteID, f.taskPushOptions);
  f.cloudPull = std::make_unique<tasks::CloudPull>(
      client, std::make_shared<tasks::CloudTaskService>(f.db, f.store->Sealer()), *orgID, *siteID, f.taskPullOptions);
  if (auto r = f.cloudPush->Start(root); !r) return r;
  if (auto r = f.cloudPull->Start(root); !r) {
    f.cloudPush->Stop();
    return r;
  }
  return {};
}

// Step 47: the device registry over the store, the site, the warranty
// registration and the policy engine's connections, with the discovery
// handler that scans its ranges. Its Start makes the inspection scheduler
// on the device pool and the daily network-loss counter, then runs the
// discovery loop, the site-device pacer and the site monitor.
Result<void> StartDeviceRegistry(ProvisionedFrame& f, const Context& root) {
  nw::log::Debugf("Starting devicesHandler...");
  auto factory = ReadFactoryCredentials(cloudenv::SettingsPath("."));
  if (!factory) return Unexpected(factory.error());
  devices::InspectionOptions inspection;
  inspection.FactoryUsername = factory->Username;
  inspection.FactoryPassword = factory->Password;
  auto repo = std::make_shared<devices::repositoryHandler>(f.store, RegistryPoliciesOf(f.policies));
  f.registry = devices::Handler::New({.database = f.db,
                                      .eventSource = f.store,
                                      .deviceRepository = repo,
                                      .siteHandler = RegistrySiteOf(f.siteHandler),
                                      .warrantyHandler = RegistryWarrantyOf(f.warranty),
                                      .usersHandler = f.users,
                                      .snapshotHandler = f.snapshots,
                                      .restartHandler = f.restart,
                                      .authenticationObserver = f.authObserver,
                                      .deploymentMode = mode::Current().String(),
                                      .devicePool = f.devicePool,
                                      .inspection = std::move(inspection),
                                      .networkLoss = {},
                                      .routines = f.registryOptions});
  f.discovery = discovery::Handler::New({.scanRanger = f.registry, .methods = f.discoveryMethods});
  f.registry->SetDiscovery(f.discovery);
  if (auto r = f.registry->Start(root); !r) {
    (void)f.registry->Stop();
    return r;
  }
  f.deviceJobs = f.registry->DeviceJobs();
  f.networkLoss = f.registry->NetworkLoss();
  nw::log::Debugf("devicesHandler was started");
  return {};
}

// Before the pool stops: the inspection jobs run on it.
void StopDeviceRegistry(ProvisionedFrame& f, Nanos bound) {
  if (f.registry) (void)f.registry->Stop(bound);  // an overrun ends with the process
}

// Step 52: the device-account policy, the engine's handler of the device
// accounts setting; registered before the engine starts.
Result<void> StartDeviceAccounts(ProvisionedFrame& f, const Context& root) {
  auto h = deviceaccount::Handler::New(f.store, f.policies, f.registry, f.users);
  h->RegisterHandlers(*f.policies);
  nw::log::Debugf("Registered device account password policy handler");
  if (auto r = h->Start(root); !r) {
    (void)h->Stop();
    return r;
  }
  nw::log::Debugf("Device account handler was started");
  f.deviceAccounts = std::move(h);
  return {};
}

// Step 54: the device model catalogue, with the software-delivery service's
// access keys of the environment.
Result<void> StartCatalogue(ProvisionedFrame& f, const Context& root) {
  auto opts = f.catalogueOptions;
  if (opts.SerialNumbersKey.empty())
    if (auto k = f.cloud->APIKey(cloudenv::key::DSDSerialNumbers, f.state.CloudEnv)) opts.SerialNumbersKey = *k;
  if (opts.DeviceSoftwareKey.empty())
    if (auto k = f.cloud->APIKey(cloudenv::key::DSDDeviceSoftware, f.state.CloudEnv)) opts.DeviceSoftwareKey = *k;
  // Firmware from the download hosts the table names is taken, as the
  // deployer downloads from them.
  if (!opts.VexoHostVerifier)
    opts.VexoHostVerifier = devicemodel::DownloadHostVerifier(cloudenv::DownloadHosts(*f.cloud, f.state.CloudEnv));
  auto h = devicemodel::Handler::NewHandler(f.db, f.dsdBaseURL, f.cloudClient, f.track.String(), f.store, f.site,
                                            std::move(opts));
  // The start-up check runs here; an interrupt ends its requests.
  if (auto r = h->Start(root); !r) {
    (void)h->Stop();
    return r;
  }
  f.catalogue = std::move(h);
  nw::log::Debugf("Started devicemodels handler");
  return {};
}

// The workers that act on devices through the registry; the frame's own
// where a test gave them.
taskworkers::DeviceWorkers DeviceWorkersOf(ProvisionedFrame& f, const types::Site& site, const Context& root) {
  if (f.deviceWorkers.addDeviceV1 || !f.registry) return f.deviceWorkers;
  auto registry = std::make_shared<taskworkers::RegistryAdapter>(f.registry);
  taskworkers::DeviceWorkers w;
  w.addDeviceV1 = std::make_shared<taskworkers::AddDeviceToSiteV1>(registry);
  taskworkers::AddDeviceV2Options addV2;
  addV2.Root = root;
  w.addDeviceV2 = std::make_shared<taskworkers::AddDeviceToSiteV2>(registry, std::move(addV2));
  w.discoverAndAdd = std::make_shared<taskworkers::DiscoverAndAddDevice>(registry);
  w.setTaskStatus = std::make_shared<taskworkers::SetTaskStatus>(root);
  w.removeFromSite = std::make_shared<taskworkers::RemoveDeviceFromSite>(registry, site.DeploymentMode);
  w.setAccount = [registry, root](std::optional<crypto::PrivateKey> key) {
    std::shared_ptr<const crypto::PrivateKey> k;
    if (key) k = std::make_shared<const crypto::PrivateKey>(std::move(*key));
    return std::make_shared<taskworkers::SetDeviceAccount>(registry, std::move(k),
                                                           taskworkers::DeviceOperationsClients(),
                                                           taskworkers::DeviceAccountOptions{.Root = root});
  };
  w.removeAccount = std::make_shared<taskworkers::RemoveDeviceAccount>(
      registry, taskworkers::DeviceOperationsClients(), taskworkers::DeviceAccountOptions{.Root = root});
  w.configure = std::make_shared<taskworkers::ConfigureDevice>(registry, taskworkers::DeviceConfigurationClients(),
                                                               taskworkers::ConfigureDeviceOptions{.Root = root});
  w.restore = std::make_shared<taskworkers::RestoreDevice>(registry, taskworkers::DeviceRestore(),
                                                           taskworkers::RestoreDeviceOptions{.Root = root, .Time = f.dispatchTime});
  return w;
}

// Step 68: the dispatchers take the tasks of the store, cloud and local
// alike, with or without an organisation CA. Their launch makes the site's
// key pair first, which may take a while: it runs on a thread of its own.
Step LaunchDispatchersStep(ProvisionedFrame& f) {
  auto group = std::make_shared<Group>();
  return {"launch the task dispatchers",
          [&f, group](const Context& root) {
            auto site = f.siteHandler->GetSite();
            f.dispatchers = std::make_unique<taskworkers::Launcher>(taskworkers::LaunchDeps{
                .store = f.store,
                .db = f.db,
                .site = site,
                .deployer = f.deployerViews,
                .devices = DeviceWorkersOf(f, site, root),
                .time = f.dispatchTime,
                .wakeups = f.taskWakeups,
                .fatal = {}});
            auto* launcher = f.dispatchers.get();
            return group->Go(root, "task-dispatchers", [launcher](const Context& c) { launcher->Launch(c); });
          },
          // The launch first, then every dispatcher; each finishes the tasks
          // it runs (their waits end with the root context).
          [&f, group](Nanos bound) {
            if (auto r = group->Stop(bound); !r) return;  // an overrun ends with the process
            if (f.dispatchers) f.dispatchers->Stop();
          }};
}

struct RegistrySiteDevices final : fwfeatures::SiteDevices {
  explicit RegistrySiteDevices(std::shared_ptr<devices::Handler> r) : registry(std::move(r)) {}
  std::vector<types::DeviceWithModel> AllDevicesPartOfSite() override { return registry->AllDevicesPartOfSite(); }
  std::shared_ptr<devices::Handler> registry;
};

// Step 69: on the "alpha" track only, the site devices' firmware flags
// follow the feature-flag service of the environment.
Result<void> StartFeatureFlags(ProvisionedFrame& f, const Context& root) {
  if (f.track.Name() != "alpha") return {};
  auto site = f.siteHandler->GetSite();
  fwfeatures::Options opts;
  if (auto url = f.cloud->ServiceURL(cloudenv::service::FeatureFlags, f.state.CloudEnv)) opts.ServiceURL = *url;
  if (auto key = f.cloud->APIKey(cloudenv::service::FeatureFlags, f.state.CloudEnv)) opts.EnvironmentKey = *key;
  if (opts.ServiceURL.empty()) {
    nw::log::Warnf("no feature-flag service for the environment %q: the firmware feature flags do not run",
                   f.state.CloudEnv);
    return {};
  }
  f.featureFlags = std::make_shared<fwfeatures::Handler>(std::make_shared<RegistrySiteDevices>(f.registry),
                                                         site.MachineID.value_or(""), mode::Current(), f.track,
                                                         f.cloudClient, std::move(opts));
  f.featureFlags->Start(root);
  return {};
}

// Step 51: the deployer, with a cloud client of its own overall time-out
// (downloads of images run long), and its two settings handlers, which are
// registered before the engine starts.
Result<void> MakeDeployer(ProvisionedFrame& f) {
  struct Config final : devicesoftwaredeployer::NodewardConfig {
    explicit Config(std::shared_ptr<config::Handler> c) : c(std::move(c)) {}
    bool IsNodewardSerialNumber(const std::string& serial) const override {
      return c && c->IsNodewardSerialNumber(serial);
    }
    std::shared_ptr<config::Handler> c;
  };
  nw::log::Debugf("Starting deviceSoftwareDeployer...");
  devicesoftwaredeployer::DeployerParams params;
  params.Site = f.siteHandler->GetSite();
  params.DeviceAPIClient = f.cgi;
  params.NwConfig = std::make_shared<Config>(f.cfg);
  params.TuzoPoliciesEnabled = f.track.Alpha() || f.track.Nightly() || f.track.Experimental();
  params.Track = f.track;
  params.CloudHTTPClient =
      std::make_shared<httpclient::Client>(f.cloudClient->Transport(), std::chrono::seconds(1200));
  params.FirmwareClientTimeout = std::chrono::seconds(1200);
  // Downloads follow redirects in the cache, to https on the table's
  // download hosts only; the cloud client would follow any.
  params.DownloadHTTPClient = devicesoftwarestorage::NewDownloadClient(
      f.proxies ? f.proxies->ProxyFunc() : httpclient::ProxyFunc{}, {.ExtraRootCAsPEM = f.cloud->TrustAnchorsPEM()},
      std::chrono::seconds(1200));
  params.DownloadHosts = cloudenv::DownloadHosts(*f.cloud, f.state.CloudEnv);
  auto opts = f.deployerOptions;
  auto workers = ReadCountSetting(cloudenv::SettingsPath("."), kDeployerReactionWorkersSetting, 1, 256);
  if (!workers) throw MustError(workers.error());
  if (*workers) opts.ReactionWorkers = static_cast<size_t>(**workers);
  if (opts.DSDAccessKey.empty())
    if (auto k = f.cloud->APIKey(cloudenv::key::DSDDeviceSoftware, f.state.CloudEnv)) opts.DSDAccessKey = *k;
  if (opts.SiteVersion.empty()) opts.SiteVersion = std::string(mode::kVersion);
  auto engine = devicesoftwaredeployer::PolicyHandlerOf(f.policies);
  f.deployer = devicesoftwaredeployer::Handler::New(f.db, f.dsdBaseURL, f.store, engine,
                                                    devicesoftwaredeployer::DevicesHandlerOf(f.registry),
                                                    f.factoryDefault, true, f.uvro, std::move(params), std::move(opts));
  f.deployer->RegisterHandlers(*engine);
  nw::log::Debugf("deviceSoftwareDeployer was started");
  // The task rows the deployer serves: managed apps and app restarts.
  struct AppTasks final : taskworkers::ManagedApplicationAdder,
                          taskworkers::ApplicationRemover,
                          taskworkers::ApplicationRestarter {
    explicit AppTasks(std::shared_ptr<devicesoftwaredeployer::Handler> d) : d(std::move(d)) {}
    static Result<int> ID(int64_t appID) {
      if (appID < 0 || appID > INT32_MAX) return Err("app ID %d is out of range", appID);
      return static_cast<int>(appID);
    }
    Result<void> AddManagedApplication(const std::string& deviceID, int64_t appID) override {
      auto id = ID(appID);
      return id ? d->AddManagedApplication(deviceID, *id) : Unexpected(id.error());
    }
    Result<void> RemoveManagedApplication(const std::string& deviceID, int64_t appID) override {
      auto id = ID(appID);
      return id ? d->RemoveManagedApplication(deviceID, *id) : Unexpected(id.error());
    }
    Result<void> RestartApplication(const std::string& deviceID, int64_t appID) override {
      auto id = ID(appID);
      return id ? d->RestartApplication(deviceID, *id) : Unexpected(id.error());
    }
    std::shared_ptr<devicesoftwaredeployer::Handler> d;
  };
  auto apps = std::make_shared<AppTasks>(f.deployer);
  f.deployerViews.appAdder = apps;
  f.deployerViews.appRemover = apps;
  f.deployerViews.appRestarter = apps;
  // The firmware upgrade task's row.
  struct FirmwareUpgrades final : taskworkers::FirmwareUpgrader {
    explicit FirmwareUpgrades(std::shared_ptr<devicesoftwaredeployer::Handler> d) : d(std::move(d)) {}
    taskworkers::DeployOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                               types::UpgradeFirmwareTaskPayloadTrack track) override {
      return d->UpgradeFirmware(deviceID, version, track);
    }
    std::shared_ptr<devicesoftwaredeployer::Handler> d;
  };
  f.deployerViews.firmware = std::make_shared<FirmwareUpgrades>(f.deployer);
  // The software update and the update and maintenance windows.
  struct SoftwareAndWindows final : taskworkers::SoftwareUpgrader,
                                    taskworkers::ScheduleSetter,
                                    taskworkers::ScheduleClearer,
                                    taskworkers::MaintenanceWindowSetter,
                                    taskworkers::MaintenanceWindowRemover {
    explicit SoftwareAndWindows(std::shared_ptr<devicesoftwaredeployer::Handler> d) : d(std::move(d)) {}
    taskworkers::DeployOutcome UpdateDeviceSoftware(const std::string& deviceID) override {
      return d->UpdateDeviceSoftware(deviceID);
    }
    Result<void> SetSchedule(int startHour, int stopHour, const std::vector<int>& weekdays, int weekInterval) override {
      // The worker checks the hours (0 to 23).
      if (startHour < 0 || stopHour < 0) return Err("hours out of range: %d, %d", startHour, stopHour);
      return d->SetSchedule(static_cast<unsigned>(startHour), static_cast<unsigned>(stopHour), weekdays, weekInterval);
    }
    Result<void> ClearSchedule(bool uvro, bool firmware) override { return d->ClearSchedule(uvro, firmware); }
    Result<void> SetMaintenanceWindow(const std::string& deviceID, const types::MaintenanceWindow& window) override {
      return d->SetMaintenanceWindow(deviceID, window);
    }
    Result<void> RemoveMaintenanceWindow(const std::string& deviceID) override {
      return d->RemoveMaintenanceWindow(deviceID);
    }
    std::shared_ptr<devicesoftwaredeployer::Handler> d;
  };
  auto windows = std::make_shared<SoftwareAndWindows>(f.deployer);
  f.deployerViews.software = windows;
  f.deployerViews.scheduleSetter = windows;
  f.deployerViews.scheduleClearer = windows;
  f.deployerViews.windowSetter = windows;
  f.deployerViews.windowRemover = windows;
  return {};
}

// Step 64: the metadata events, over a mutual-TLS view of the publisher;
// the handler (or a Nop) is the schedules updater of remote access.
namespace {
class MTLSDoer final : public metadataevents::Doer {
 public:
  explicit MTLSDoer(cloud::MTLSPublisher p) : p_(std::move(p)) {}
  Result<httpclient::Response> Do(httpclient::Request req) override { return p_.Do(std::move(req)); }

 private:
  cloud::MTLSPublisher p_;
};
}  // namespace

Step MetadataEventsStep(ProvisionedFrame& f) {
  return {"start the metadata events",
          [&f](const Context& root) -> Result<void> {
            const std::string settings = cloudenv::SettingsPath(".");
            auto all = ReadCountSetting(settings, kDeviceEventQueueBytesSetting, 64 << 10, int64_t{1} << 34);
            if (!all) throw MustError(all.error());
            auto one = ReadCountSetting(settings, kDeviceEventQueueDeviceBytesSetting, 4 << 10, int64_t{1} << 34);
            if (!one) throw MustError(one.error());
            auto registry = metadataevents::RegistryDeviceGetter(f.registry);
            auto mec = metadataevents::NewMetadataCollector(
                registry, metadataevents::ParamHandlerGetter(f.params),
                std::make_shared<MTLSDoer>(f.publisher->MTLSPublisher()), *f.cloud, f.state.CloudEnv,
                f.siteHandler->OrgID(), f.siteHandler->SiteID(),
                {metadataevents::WithSenderOptions([all = *all, one = *one](metadataevents::EventSenderOptions& o) {
                  if (all) o.QueueBytes = static_cast<size_t>(*all);
                  if (one) o.QueueBytesPerDevice = static_cast<size_t>(*one);
                })});
            if (!mec) {
              nw::log::Warnf("Failed to create metadata collector: %s", mec.error());
              f.schedulesUpdater = std::make_shared<metadataevents::Nop>();
              return {};
            }
            f.metadataEvents = metadataevents::Handler::New(*mec, registry);
            if (auto r = f.metadataEvents->Start(root); !r) return r;
            f.schedulesUpdater = f.metadataEvents;
            return {};
          },
          [&f](Nanos) {
            if (f.metadataEvents) f.metadataEvents->Stop();
          }};
}

}  // namespace

std::shared_ptr<site::BasicAuthSwitch> BasicAuthSwitchOf(std::shared_ptr<quiranew::Quira> devices) {
  if (!devices) return nullptr;
  return std::make_shared<QuiraSwitch>(std::move(devices));
}

std::vector<Step> ProvisionedSteps(ProvisionedFrame& f) {
  // A step of the cloud side: runs only where the site has an organisation
  // CA certificate, and is silent on a test site (step "read the
  // organisation CA certificate" said so once).
  auto cloudSide = [&f](Step s) {
    auto start = std::move(s.start);
    s.start = [&f, start](const Context& root) { return f.orgCA ? start(root) : Result<void>{}; };
    return s;
  };
  // Steps after a test publication start nothing.
  auto unlessPublished = [&f](Step s) {
    auto start = std::move(s.start);
    s.start = [&f, start](const Context& root) { return f.testPublication ? Result<void>{} : start(root); };
    return s;
  };

  std::vector<Step> steps = {
      // Phase D, the provisioned core.
      {"read the update track again",
       [&f](const Context&) {
         f.track = track::GetTrack(*f.db);
         nw::log::Infof("Controller is provisioned in %q and on track %q", f.state.CloudEnv, f.track.String());
         return Result<void>{};
       },
       nullptr},
      {"make, initialise and start the site handler",
       [&f](const Context& root) { return StartSiteHandler(f, root); },
       [&f](Nanos bound) {
         if (f.siteHandler) (void)f.siteHandler->Stop(bound);  // an overrun ends with the process
       }},
      {"give tracing the site and announce the provisioned site",
       [&f](const Context&) {
         telemetry::SetSiteValues({f.state.CloudEnv,
                                   telemetry::DeploymentRing(f.track.Name(), f.track.ExperimentalName()),
                                   f.siteHandler->OrgID(), f.siteHandler->SiteID()});
         nw::log::Debugf("Set announce message to the provisioned information");
         if (f.announcer) {
           f.announcer->SetAnnounceInfoProvider([site = f.siteHandler] { return site->GetAnnounceInfo(); });
           f.announceBurst = f.announceTime->AfterFunc(
               std::chrono::seconds(3),
               [announcer = std::weak_ptr<nwdiscovery::ServerHandler>(f.announcer)] {
                 if (auto a = announcer.lock()) a->StartBurstAnnouncing();
               });
         }
         return Result<void>{};
       },
       [&f](Nanos) { f.announceBurst.Stop(); }},
      SystemLogStep([&f] { return SystemLogInputs{f.store, f.site.ID, f.proxies, f.updateError}; }, &f.systemLog),
      {"store the version in the site record and follow the connection URLs",
       [&f](const Context& root) {
         f.site = f.siteHandler->UpdateSiteVersion(f.site, f.track);
         // Joined when the site handler stops.
         return f.siteHandler->StartConnectionURLs(root);
       },
       nullptr},
      BannerStep(f),
      {"hand the track to self-update and start it",
       [&f](const Context& root) -> Result<void> {
         if (!f.selfUpdate) return {};
         f.selfUpdate->UpdateTrack(f.track.Name(), f.track.ExperimentalName());
         return f.selfUpdate->Start(root);
       },
       [&f](Nanos bound) {
         if (f.selfUpdate) (void)f.selfUpdate->Stop(bound);  // an overrun ends with the process
       }},
      {"make the device authentication observer",
       [&f](const Context& root) {
         // Events first, then the value they change: nothing is missed.
         auto events = SiteEventsOf(f.store);
         auto site = f.siteHandler->GetSite();
         f.authObserver = deviceauth::AuthenticationObserver::NewAuthenticationObserver(
             std::move(events), site.AllowBasicAuth.value_or(false));
         return f.authObserver->Start(root);
       },
       [&f](Nanos bound) {
         if (f.authObserver) (void)f.authObserver->Stop(bound);
       }},
      {"make the device API handlers",
       [&f](const Context&) {
         nw::log::Debugf("Starting cgiHandlers...");
         f.cgi = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), f.authObserver);
         f.params = std::make_shared<const quira::param::Handler>(f.cgi);
         f.uvro = std::make_shared<const quira::uvro::Handler>(f.cgi);
         f.users = std::make_shared<const quira::users::Handler>(f.cgi);
         f.snapshots = std::make_shared<const quira::snapshot::Handler>(f.cgi);
         f.factoryDefault = std::make_shared<const quira::factorydefault::Handler>(f.cgi);
         f.restart = std::make_shared<const quira::restart::Handler>(f.cgi);
         nw::log::Debugf("cgiHandlers was started");
         return Result<void>{};
       },
       nullptr},
      {"read the organisation CA certificate",
       [&f](const Context&) {
         auto ca = f.prov->X509Certificate(provisioning::CertID::OrgCA);
         if (ca) {
           f.orgCA = std::make_shared<const crypto::Certificate>(std::move(*ca));
         } else if (ca.error().Is(database::ErrValueNotFound)) {
           nw::log::Warnf("Test site with empty organization CA certificate, %v", ca.error());
         } else {
           nw::log::Panicf("Could not obtain organization CA certificate, %v", ca.error());
         }
         return Result<void>{};
       },
       nullptr},
      {"make the policy engine",
       [&f](const Context&) {
         auto jobs = ReadCountSetting(cloudenv::SettingsPath("."), kPolicyJobsSetting, kMinPolicyJobs, 4096);
         if (!jobs) throw MustError(jobs.error());
         auto options = f.policyOptions;
         if (*jobs) options.MaxRunningJobs = static_cast<size_t>(**jobs);
         f.policies = policy::Handler::New(f.store, nullptr, nullptr, policy::NodewardConfigOf(f.cfg),
                                           mode::Current().String(), options);
         return Result<void>{};
       },
       // After its callers, before the event store closes: running jobs are
       // cancelled and waited for.
       [&f](Nanos bound) {
         if (f.policies) (void)f.policies->Stop(bound);  // an overrun ends with the process
       }},
      {"get the software-delivery base URL",
       [&f](const Context&) {
         auto url = watchdog::GetDSDCloudBaseURL(f.state.CloudEnv, *f.cloud);
         if (!url) throw MustError(url.error());
         f.dsdBaseURL = *url;
         return Result<void>{};
       },
       nullptr},
      {"make the warranty handler",
       [&f](const Context&) {
         // It registers devices once the cloud side has given it the
         // publisher; until then what it is handed waits.
         f.warranty = warranty::Handler::New(f.store, f.site.ID, f.site.OrganizationID.value_or(""),
                                             f.site.SiteVersion.value_or(""), f.warrantyOptions);
         return Result<void>{};
       },
       [&f](Nanos bound) {
         if (f.warranty) (void)f.warranty->Stop(bound);
       }},
      {"make and start the device registry", [&f](const Context& root) { return StartDeviceRegistry(f, root); },
       [&f](Nanos bound) { StopDeviceRegistry(f, bound); }},
      {"make the core settings and register their handlers",
       [&f](const Context& root) {
         auto devices = coresettings::RegistryOf(f.registry);
         // The root context bounds the parameter requests.
         auto params = std::make_shared<coresettings::cgiHandler>(f.params, devices, root);
         // The engine holds the registered handlers and they hold the core
         // settings: the core settings do not hold the engine back.
         auto factory = ReadFactoryCredentials(cloudenv::SettingsPath("."));
         if (!factory) return Result<void>(Unexpected(factory.error()));
         coresettings::HandlerOptions options;
         options.Settings.FactoryDefaultRootPassword = factory->Password;
         f.coreSettings = coresettings::Handler::New(
             {.events = f.store,
              .cgiParamHandler = params,
              .policies = nullptr,
              .users = f.users,
              .devices = devices,
              .options = std::move(options)});
         f.coreSettings->RegisterHandlers(*f.policies);
         return Result<void>{};
       },
       nullptr},
      StatusReportStep(f),
      {"apply the recommended-firmware and tracked-OS options",
       [&f](const Context&) {
         dsddbsettings::HandleCommandLineParameters(*f.db, f.flags.recommended_fw_rule, f.flags.use_tracked_vexoos,
                                                    kNoValue);
         return Result<void>{};
       },
       nullptr},
      {"make the device software deployer", [&f](const Context&) { return MakeDeployer(f); }, nullptr},
      {"make the device-account handler", [&f](const Context& root) { return StartDeviceAccounts(f, root); },
       [&f](Nanos bound) {
         if (f.deviceAccounts) (void)f.deviceAccounts->Stop(bound);
       }},
      {"start the policy engine and the deployer",
       [&f](const Context& root) {
         // Every settings handler of this build is registered by now.
         if (auto r = f.policies->Start(root); !r) return r;
         nw::log::Debugf("Policy handler was started");
         // The synchronous half runs here; the rest on the deployer's thread.
         if (auto r = f.deployer->Start(root); !r) return r;
         nw::log::Debugf("Started deviceSoftwareDeployer");
         return Result<void>{};
       },
       // Before the engine and the registry stop: the deployer calls both.
       [&f](Nanos bound) {
         if (f.deployer) (void)f.deployer->Stop(bound);  // an overrun ends with the process
       }},
      {"make and start the device model catalogue", [&f](const Context& root) { return StartCatalogue(f, root); },
       [&f](Nanos bound) {
         if (f.catalogue) (void)f.catalogue->Stop(bound);
       }},
      {"make the remote-access handlers", [&f](const Context& root) { return MakeRemoteAccess(f, root); },
       nullptr},
      {"make the task service, the user-event handler and the user-connection handler",
       [&f](const Context& root) {
         // Events are stored from here on; they go to the cloud once the
         // cloud side has given the handler its publisher.
         f.userEvents = userevents::Handler::New(f.db, f.site.ID, f.site.OrganizationID.value_or(""),
                                                 f.userEventOptions);
         return MakeAPIServices(f, root);
       },
       [&f](Nanos bound) {
         if (f.apiUsers) f.apiUsers->Stop(bound);
         if (f.userEvents) (void)f.userEvents->Stop(bound);
       }},
      {"make the device-management API and the device proxy",
       [&f](const Context& root) { return MakeDeviceManagementAPI(f, root); }, nullptr},
      {"make and start the device-access proxy", [&f](const Context& root) { return StartDeviceAccess(f, root); },
       [&f](Nanos bound) { StopDeviceAccess(f, bound); }},
      {"read the server certificates",
       [&f](const Context&) {
         f.serverTLS = ReadServerTLS(*f.prov);
         if (!f.serverTLS) nw::log::Errorf("Unable to obtain cloud TLS certificates");
         return Result<void>{};
       },
       nullptr},
      // Phase E, only with an organisation CA certificate.
      cloudSide({"serve the local API", [&f](const Context& root) { return ServeLocalAPI(f, root); },
                 [&f](Nanos bound) { StopLocalAPI(f, bound); }}),
      cloudSide({"take the site's digital-signature handler",
                 [&f](const Context&) {
                   auto signer = f.siteHandler->Signer();
                   if (!signer) throw MustError(signer.error());
                   f.signer = *signer;
                   return Result<void>{};
                 },
                 nullptr}),
      cloudSide({"start the cloud side", [&f](const Context& root) { return StartCloudSide(f, root); },
                 [&f](Nanos bound) { StopCloudSide(f, bound); }}),
      cloudSide({"publish the test entries", [&f](const Context&) { return PublishTestEntries(f); }, nullptr}),
      cloudSide({"start the log publisher", [&f](const Context& root) { return f.logs->Start(root); },
                 [&f](Nanos bound) {
                   if (f.logs) (void)f.logs->Stop(bound);
                 }}),
      cloudSide(MetadataEventsStep(f)),
      cloudSide({"start remote access",
                 [&f](const Context& root) {
                   if (auto r = StartRemoteAccess(f, root); !r)
                     nw::log::Errorf("Failed to start remote access: %v", r.error());
                   return Result<void>{};
                 },
                 [&f](Nanos bound) { StopRemoteAccess(f, bound); }}),
      cloudSide(ResourceWatchdogStep(f)),
      cloudSide({"start the cloud task loops", [&f](const Context& root) { return StartCloudTasks(f, root); },
                 // Before the publisher stops: they send through it.
                 [&f](Nanos) {
                   if (f.cloudPull) f.cloudPull->Stop();
                   if (f.cloudPush) f.cloudPush->Stop();
                 }}),
      // Phase F, always once provisioned.
      LaunchDispatchersStep(f),
      {"start the firmware feature flags", [&f](const Context& root) { return StartFeatureFlags(f, root); },
       [&f](Nanos bound) {
         if (f.featureFlags) (void)f.featureFlags->Stop(bound);
       }},
      {"log the end of the start-up",
       [&f](const Context&) {
         nw::log::Infof("StartedNW: %s, %s, %s, track: %q", mode::kVersion, f.cfg->HostName(), f.cfg->MachineID(),
                        f.track.String());
         return Result<void>{};
       },
       nullptr},
  };
  // A test publication returns at once: nothing after it starts.
  bool after = false;
  for (auto& s : steps) {
    if (after) s = unlessPublished(std::move(s));
    if (s.name == "publish the test entries") after = true;
  }
  return steps;
}

}  // namespace nw::app
