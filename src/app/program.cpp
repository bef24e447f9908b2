#include "app/program.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "api/schema/graphql_schema.hpp"
#include "api/server/server.hpp"
#include "app/apihost.hpp"
#include "app/diagnostics.hpp"
#include "app/provisioned.hpp"
#include "app/startup.hpp"
#include "app/steps.hpp"
#include "cloudlink/autoupdate/autoupdate.hpp"
#include "cloudlink/cloud/crashreporter.hpp"
#include "cloudlink/nwdiscovery/announcer.hpp"
#include "cloudlink/nwupgraderuvro/nwupgraderuvro.hpp"
#include "cloudlink/provisioning/handler.hpp"
#include "deviceapi/quiranew/quiranew.hpp"
#include "host/cloudenv/table.hpp"
#include "host/config/config.hpp"
#include "host/httpproxy/handler.hpp"
#include "host/installation/installation.hpp"
#include "host/mode/mode.hpp"
#include "host/network/network.hpp"
#include "host/platform/allocator.hpp"
#include "host/platform/sysinfo.hpp"
#include "host/statuslog/statuslog.hpp"
#include "host/telemetry/poster.hpp"
#include "host/telemetry/telemetry.hpp"
#include "host/track/track.hpp"
#include "host/watchdog/watchdog.hpp"
#include "httpclient/curl_transport.hpp"
#include "log/log.hpp"
#include "storage/database/open.hpp"
#include "storage/database/upgrade.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/policy_connections.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/workerpool.hpp"

namespace nw::app {

platform::ServiceConfig ServiceConfiguration() { return {kServiceName, kServiceDisplayName, kServiceDescription}; }

std::string DataFolder(const std::string& exe_dir) {
  auto content = ReadFile(exe_dir + "/" + kDataFolderFile);
  if (!content || content->empty()) return exe_dir;
  return std::string(TrimSpace(*content));
}

namespace {

std::string Lower(const char* v) { return v ? ToLower(v) : ""; }

// How often freed memory goes back to the system: a return takes a few
// milliseconds of each arena's lock, so this costs nothing under load.
constexpr std::chrono::seconds kMemoryReturnPeriod{10};

// The composition root: every long-lived component of the nodeward, made
// and started in the order of Sequence() and stopped in reverse. What a
// later step needs of an earlier one is a member here; nothing else finds
// another component by itself.
class Nodeward {
 public:
  Nodeward(const Flags& flags, bool serviceMode, bool interactive)
      : flags_(flags),
        serviceMode_(serviceMode),
        interactive_(interactive),
        provisioned_{flags_, serviceMode_, cfg_, db_, store_, prov_, cloud_, cloudClient_, proxies_, ownDevices_,
                     mem_},
        steps_(Sequence()) {
    provisioned_.devicePool = deviceWork_;
  }

  // Starts every step under `root`, waits until it ends, then stops them in
  // reverse within kStopBound, each within kStepStopBound.
  void Run(const Context& root) {
    auto started = steps_.Start(root);
    // A stop signal that came before the start was through ended it; a
    // start that failed by itself and then waited for the signal did not.
    const bool stoppedDuringStart = root.Done();
    if (!started) nw::log::Errorf("%v", started.error());
    if (stoppedDuringStart) ReturnStoppedFirstStart();
    // A test publication of the command line is all this run does.
    if (!provisioned_.testPublication) root.Wait();
    nw::log::Infof("Stopping nodeward");
    steps_.Stop(kStopBound, kStepStopBound);
  }

 private:
  std::vector<Step> Sequence() {
    std::vector<Step> steps = {
        {"load the configuration", [this](const Context&) { return LoadConfiguration(); }, nullptr},
        {"set up logging", [this](const Context&) { return SetUpLogging(); },
         // The last lines reach their sinks; a blocked sink holds the stop no
         // longer than what is left of its bound.
         [](Nanos bound) { (void)nw::log::Close(bound); }},
        // As early as the log can record it: a new program that fails a
        // later step must not get past this one twice.
        {"return to the previous program after a failed first start",
         [this](const Context&) { return CheckFirstStart(); }, nullptr},
        {"load the cloud endpoints", [this](const Context&) { return LoadCloudEndpoints(); }, nullptr},
        {"take the proxy the installer handed over", [this](const Context&) { return TakeInstallerProxy(); }, nullptr},
        {"take the first processor-load reading",
         [this](const Context&) {
           // The status report's first figure then covers the program's
           // run, not the time since boot.
           systemReaders_ = statuslog::NewSystemReaders();
           provisioned_.systemReaders = systemReaders_;
           return Result<void>{};
         },
         nullptr},
        {"make the proxy handler and the cloud client", [this](const Context&) { return MakeCloudClient(); }, nullptr},
        SetUpTracingStep([this] { return telemetry::NewClientPoster(*cloudClient_); },
                         [this] {
                           // The collector of the endpoint table in use, not
                           // the built-in one.
                           telemetry::TelemetryOptions o;
                           o.CollectorHost = telemetry::CollectorHost(*cloud_);
                           return o;
                         }),
        LoopStep("send the tracing heartbeat", "trace-heartbeat",
                 [](const Context& ctx) { telemetry::TraceHeartbeat(ctx); }),
        // What a busy spell freed (a discovery, the API under load) goes
        // back to the system instead of staying in the allocator's arenas.
        LoopStep("return freed memory to the system", "memory-return",
                 [](const Context& ctx) {
                   RunEvery(ctx, *SystemTime(), kMemoryReturnPeriod, [] { platform::ReturnFreedMemory(); });
                 }),
        ProfilingServerStep(),
        CrashInjectionStep(),
        {"make the update client",
         [this](const Context&) {
           updateClient_ = std::make_shared<httpclient::Client>(
               httpclient::NewUpdateClient(proxies_->ProxyFunc(), {.ExtraRootCAsPEM = cloud_->TrustAnchorsPEM()}));
           return Result<void>{};
         },
         nullptr},
        {"read the update track", [this](const Context&) { return ReadUpdateTrack(); }, nullptr},
        {"decide on self-update", [this](const Context&) { return DecideOnSelfUpdate(); }, nullptr},
        {"check for an update", [this](const Context& root) { return CheckForUpdate(root); }, nullptr},
        {"record the installed version", [this](const Context&) { return RecordInstalledVersion(); }, nullptr},
        WakeWatchdogStep(),
        {"check the listening ports", [this](const Context& root) { return CheckListeningPorts(root); }, nullptr},
        {"start the device work pool",
         // Work per device (inspections, settings, deployments) runs here,
         // never on a thread per device; the registry and the deployer
         // submit to it.
         [this](const Context& root) { return deviceWork_->Start(root); },
         [this](Nanos bound) { (void)deviceWork_->Stop(bound); }},  // an overrun ends with the process
        {"keep the system awake",
         [this](const Context& root) {
           sleepPrevention_.Start(root);
           return Result<void>{};
         },
         [this](Nanos) { sleepPrevention_.Stop(); }},
        {"apply a pending reset",
         [](const Context&) {
           HandleReset();
           return Result<void>{};
         },
         nullptr},
        {"log the start",
         [this](const Context&) {
           nw::log::Infof("StartNW: %s, %s, %s, %s", mode::kVersion, cfg_->HostName(), cfg_->MachineID(),
                          initialTrack_.String());
           return Result<void>{};
         },
         nullptr},
        {"read the proxy configuration",
         [this](const Context&) {
           proxies_->ReadConfiguration();
           return Result<void>{};
         },
         nullptr},
        {"open the database",
         [this](const Context&) {
           nw::log::Debugf("Initializing database...");
           db_ = database::New(".");
           nw::log::Debugf("Database was initialized");
           return Result<void>{};
         },
         [this](Nanos) { (void)db_->Close(); }},  // gives back idle connections; cannot fail
        {"open the event store", [this](const Context& root) { return OpenEventStore(root); },
         [this](Nanos) { store_->Stop(); }},
        {"build the API schema",
         [this](const Context&) {
           // A document that does not parse or build stops the process before
           // anything would serve it.
           apiSchema_ = apischema::MustBuildSchema();
           nw::log::Debugf("GraphQL schema was built");
           return Result<void>{};
         },
         nullptr},
        {"make the own-device client",
         [this](const Context&) {
           // Devices present self-signed certificates; requests to them have
           // no overall time-out of the client's own.
           ownDeviceClient_ = std::make_shared<httpclient::Client>(
               httpclient::MustNewCurlTransport({.TLS = {.InsecureSkipVerify = true}}));
           // Its Basic-authentication switch follows the site's setting
           // once the site handler has read it.
           ownDevices_ = std::make_shared<quiranew::Quira>(std::make_shared<const quiranew::Client>(*ownDeviceClient_));
           return Result<void>{};
         },
         nullptr},
        {"make the LAN announcer",
         [this](const Context&) {
           nw::log::Debugf("Init NW discovery ...");
           provisioned_.announcer = nwdiscovery::ServerHandler::NewServerHandler(
               cfg_->GetFileConfig().Ports.HTTPDiscovery, kKelPort, store_->ObserveRealtime<types::Site>());
           return Result<void>{};
         },
         [this](Nanos bound) { (void)provisioned_.announcer->Stop(bound); }},
        {"make the provisioning handler",
         [this](const Context&) {
           nw::log::Debugf("Starting nwProvisioningHandler...");
           prov_ = provisioning::Handler::New(db_, store_, cfg_, proxies_, {.Cloud = cloud_});
           return Result<void>{};
         },
         nullptr},
        {"report the previous run's crash", [this](const Context&) { return ReportPreviousCrash(); }, nullptr},
        {"read the provisioning state",
         [this](const Context&) {
           auto st = prov_->GetState();
           if (!st) nw::log::Panicf("Failed to get provisioned state: %v", st.error());
           provisioned_.state = *st;
           return Result<void>{};
         },
         nullptr},
        {"provision or serve the provisioning API", [this](const Context& root) { return ProvisionOrServe(root); },
         [this](Nanos) { ShutDownProvisioningAPI(); }},
        {"announce on the LAN",
         [this](const Context& root) { return provisioned_.announcer->StartAnnouncing(root); }, nullptr},
        {"confirm the first start while waiting for provisioning",
         [this](const Context&) {
           // Serving the provisioning API, the program may wait here for
           // good; it got here through the database, the event store and
           // a listener of its own.
           if (provisioningAPI_) ConfirmFirstStart();
           return Result<void>{};
         },
         nullptr},
        {"wait for provisioning",
         [this](const Context& root) {
           // Returns when a flow has succeeded, or at once when already
           // provisioned; an interrupt ends the wait and the start-up.
           if (auto r = prov_->EnsureProvisioned(root); !r && !root.Done()) return r;
           return Result<void>{};
         },
         nullptr},
        {"shut the provisioning API down",
         [this](const Context&) {
           ShutDownProvisioningAPI();
           return Result<void>{};
         },
         nullptr},
        {"read the provisioned state",
         [this](const Context&) {
           auto st = prov_->GetState();
           if (!st) nw::log::Panicf("Inconsistent provisioned state: %s", st.error());
           if (!st->IsProvisioned()) nw::log::Panicf("Need to be in a provisioned state at this stage");
           provisioned_.state = *st;
           return Result<void>{};
         },
         nullptr},
    };
    for (auto& s : ProvisionedSteps(provisioned_)) steps.push_back(std::move(s));
    steps.push_back({"confirm the first start",
                     [this](const Context&) {
                       ConfirmFirstStart();
                       return Result<void>{};
                     },
                     nullptr});
    return steps;
  }

  // The first start of a new program counts as good at the earliest point
  // where it could stay for good: serving the provisioning API while it
  // waits to be provisioned, or the end of the provisioned start-up, with
  // every component made and started. An earlier point (the update check,
  // the opened database) would pass a program that fails at migrating the
  // database, at building a component or at binding its listeners, and
  // leave the site on a program that restarts for ever.
  Result<void> CheckFirstStart() {
    auto exe = ExecutablePath();
    if (!exe) return {};
    auto r = installation::CheckFirstStart({.Exe = *exe,
                                            .RunningVersion = std::string(mode::kVersion),
                                            .Restart = [] { installation::MustRestartService(); }});
    if (!r) nw::log::Errorf("failed to check the first start after an update: %v", r.error());
    return {};
  }

  // The start's try of a new program is given back when a stop signal
  // ended the start before it counted (nothing happens once it counted).
  void ReturnStoppedFirstStart() {
    auto exe = ExecutablePath();
    if (!exe) return;
    if (auto r = installation::ReturnStoppedFirstStart(*exe); !r)
      nw::log::Errorf("failed to give the stopped first start's try back: %v", r.error());
  }

  void ConfirmFirstStart() {
    auto exe = ExecutablePath();
    if (!exe) return;
    if (auto r = installation::ConfirmFirstStart(*exe); !r)
      nw::log::Errorf("failed to confirm the first start after an update: %v", r.error());
  }

  // What the previous run left on its standard error (a service's crash
  // file) goes to the cloud once, through a publisher of its own: the
  // site's cloud side does not exist yet, and may never start if the crash
  // repeats.
  Result<void> ReportPreviousCrash() {
    if (!mem_ || !mem_->PanicExists()) return {};
    std::string text = mem_->Panic();
    mem_->ResetPanic();
    cloud::CrashReporter services(prov_, *cloudClient_, proxies_, initialTrack_, cloud_);
    watchdog::ReportPanicToCloud(text, services, std::string(mode::kVersion));
    return {};
  }

  Result<void> LoadCloudEndpoints() {
    auto table = cloudenv::Load(".");
    if (!table) nw::log::Panicf("%v", table.error());
    cloud_ = std::make_shared<const cloudenv::Table>(std::move(*table));
    nw::log::Infof("%s", cloud_->Describe());
    auto pin = ReadProvisioningPin(cloudenv::SettingsPath("."));
    if (!pin) nw::log::Panicf("%v", pin.error());
    pin_ = *pin;
    auto origins = ReadProvisioningOrigins(cloudenv::SettingsPath("."));
    if (!origins) nw::log::Panicf("%v", origins.error());
    provisioningOrigins_ = std::move(*origins);
    return {};
  }

  // Unprovisioned: provision now with the one-time token of the command
  // line, or serve the provisioning API behind the PIN until a flow has
  // provisioned the nodeward.
  Result<void> ProvisionOrServe(const Context& root) {
    if (provisioned_.state.IsProvisioned()) return {};
    if (!flags_.otp.empty()) {
      if (auto r = prov_->ProvisionWithOTP(root, flags_.otp, flags_.cloudenv, flags_.cloudproxy, flags_.name); !r) {
        // Stopped by an interrupt: the start-up ends without a raise.
        if (root.Done()) return {};
        nw::log::Panicf("Failed to provision with OTP: %v", r.error());
      }
      return {};
    }
    int port = cfg_->GetFileConfig().Ports.API;
    auto [pattern, router] = prov_->Routes();
    auto host = apiserver::ServeTLS(port, prov_->GetServerTLSConfig(), {{pattern, router.AsHandler()}},
                                    ProvisioningHostLayers(pin_, provisioningOrigins_));
    if (!host) {
      nw::log::Errorf("failed to bind tcp listener on :%d, %v", port, host.error());
      nw::log::Debugf("restart will commence in 1 minute...");
      // A stop signal during the wait ends it, and nothing more starts.
      (void)installation::MustRestartServiceWithTimeout(root, std::chrono::seconds(60), *SystemTime());
      return {};
    }
    nw::log::Debugf("serving provisioning api TLS on port: %d", port);
    provisioningAPI_ = std::move(*host);
    // What this nodeward was at start-up, announced afresh each time.
    nwdiscovery::AnnounceInfo info;
    auto pre = prov_->GetAnnounceInfo();
    info.ID = pre.ID;
    info.Name = pre.Name;
    info.Version = pre.Version;
    info.APIPort = port;
    info.KelPort = kKelPort;
    provisioned_.announcer->SetAnnounceInfoProvider([info] { return info; });
    return {};
  }

  void ShutDownProvisioningAPI() {
    if (!provisioningAPI_) return;
    if (auto r = provisioningAPI_->Shutdown(); !r) nw::log::Warnf("HTTPS shutdown error: %v", r.error());
    provisioningAPI_.reset();
  }

  // Crashes the process after a random time when NW_CRASH_RANDOMLY gives
  // an upper bound in seconds (a test of the crash report).
  Step CrashInjectionStep() {
    auto group = std::make_shared<Group>();
    return Step{"start the crash injection",
                [group](const Context& root) -> Result<void> {
                  const char* v = std::getenv(kCrashRandomlyEnv);
                  if (!v || !*v) return {};
                  Nanos d = CrashDelay(v);
                  return group->Go(root, "crash-injection", [d](const Context& ctx) {
                    nw::log::Infof("%s was given. Will crash in %v.", kCrashRandomlyEnv, d);
                    if (!SystemTime()->Sleep(ctx, d)) return;
                    std::string msg = Sprintf("NW_CRASH_RANDOMLY induced crash after %v", d);
                    nw::log::Errorf("%s", msg);
                    (void)nw::log::Close(std::chrono::seconds(2));
                    // As an unrecovered raise: the text to standard error (the
                    // crash file of a service), exit code 2.
                    std::fprintf(stderr, "%s\n", msg.c_str());
                    std::fflush(nullptr);
                    _exit(2);
                  });
                },
                [group](Nanos bound) { (void)group->Stop(bound); }};
  }

  Result<void> LoadConfiguration() {
    cfg_ = config::Handler::New();
    return {};
  }

  Result<void> SetUpLogging() {
    mem_ = InitLogging(interactive_);
    telemetry::ApplyTestLogSwitch();
    return {};
  }

  Result<void> TakeInstallerProxy() {
    auto exe = ExecutablePath();
    if (!exe) return {};
    if (auto proxy = Proxy(exe->substr(0, exe->rfind('/')))) {
      nw::log::Debugf("Set proxy from the outside: %s", RedactURL(*proxy));
      if (auto r = cfg_->UpdateProxy(*proxy); !r)
        nw::log::Warnf("could not set proxy %s from %s file", RedactURL(*proxy), kProxyFileName);
    }
    return {};
  }

  Result<void> MakeCloudClient() {
    proxies_ = httpproxy::Handler::New(cfg_, httpproxy::Options::FromCloud(*cloud_));
    cloudClient_ = std::make_shared<httpclient::Client>(
        httpclient::NewCloudClient(proxies_->ProxyFunc(), {.ExtraRootCAsPEM = cloud_->TrustAnchorsPEM()}));
    return {};
  }

  Result<void> ReadUpdateTrack() {
    auto db = database::MustOpenCreateDB(".");
    if (!flags_.track.empty())
      if (auto r = track::SetTrack(*db, flags_.track); !r)
        nw::log::Errorf("Failed to set user-supplied track: %s", r.error());
    initialTrack_ = track::GetTrack(*db);
    nw::log::Infof("Initial update track is %q", initialTrack_.String());
    // The upgrader app needs the configured proxy, password included, to
    // fetch the package; it is handed over, never logged.
    auto upgrader = nwupgraderuvro::MakeUpdateFunc(*db, cfg_->GetFileConfig().Proxy(),
                                                   {.URL = cloud_->MustFixed(cloudenv::fixed::UpgraderApp)});
    if (upgrader)
      upgrader_ = std::move(*upgrader);
    else
      nw::log::Debugf("could not create update function: %v", upgrader.error());
    // Closing only gives the idle connections back; it cannot fail.
    (void)db->Close();
    return {};
  }

  Result<void> DecideOnSelfUpdate() {
    if (!flags_.autoupdate || !serviceMode_) {
      nw::log::Infof("Autoupdate is not enabled");
      return {};
    }
    nw::log::Infof("Autoupdate is enabled");
    provisioned_.selfUpdate = std::make_shared<autoupdate::Handler>(
        updateClient_, initialTrack_, upgrader_,
        autoupdate::Options{.BaseURL = cloud_->MustFixed(cloudenv::fixed::UpdateServer),
                            .PublicKeyPEM = Must(cloud_->PublicKey(cloudenv::publickey::UpdateBundle)),
                            .Version = std::string(mode::kVersion)},
        /*isRunningAsRoot=*/false);
    provisioned_.selfUpdate->Cleanup();
    return {};
  }

  // An update found restarts the service on the new executable and this
  // start-up goes no further; a failure is kept for the system log.
  Result<void> CheckForUpdate(const Context& root) {
    if (!provisioned_.selfUpdate) return {};
    if (auto r = provisioned_.selfUpdate->UpdateIfAvailable(root); !r) provisioned_.updateError = r.error().Message();
    return {};
  }

  Result<void> RecordInstalledVersion() {
    if (!serviceMode_) return {};
    if (auto r = installation::SetVersion(installation::DefaultEnv(), kServiceName, std::string(mode::kVersion)); !r) {
      // An older program than the recorded one still runs: refusing here
      // would loop the service through crashes and block any roll-back.
      nw::log::Warnf("failed to update NW version, %v", r.error());
    }
    return {};
  }

  Step WakeWatchdogStep() {
    Step s = LoopStep("watch for a wake-up from sleep", "wake-watchdog", [](const Context& ctx) {
      watchdog::RestartOnWakeupFromSleepRoutine(ctx, platform::BootClock, [] { installation::MustRestartService(); });
    });
    // A service runs it; a foreground run is watched by its operator.
    auto start = std::move(s.start);
    s.start = [this, start](const Context& root) { return serviceMode_ ? start(root) : Result<void>{}; };
    return s;
  }

  Result<void> CheckListeningPorts(const Context& root) {
    auto ports = cfg_->GetFileConfig().Ports;
    if (auto r = watchdog::PortsFree({ports.API, ports.HTTPDiscovery}, network::IsTCPPortFree); !r) {
      nw::log::Errorf(
          "Configured NW ports are not free, Another instance is using required configured ports: %+v, sleep (%s) and "
          "restarting, %v",
          ports, Nanos(std::chrono::seconds(300)), r.error());
      // A stop signal during the wait ends it, and nothing more starts.
      (void)installation::MustRestartServiceWithTimeout(root, std::chrono::seconds(300), *SystemTime());
      return {};
    }
    if (!network::IsTCPPortFree(kKelPort))
      nw::log::Errorf("Port for Kel component, %d, is not free. Cloud quira commands unavailable.", kKelPort);
    return {};
  }

  Result<void> OpenEventStore(const Context& root) {
    nw::log::Debugf("Starting eventSourceHandler...");
    store_ = eventsource::Handler::New(db_);
    types::MustAddEntityTypes(*store_);
    if (auto r = store_->EnsureSnapshotTableIsRemoved(); !r)
      throw MustError(Errorf("snapshot table could not be removed:%s", r.error().Message()));
    store_->Start(root);
    nw::log::Debugf("EventSourceHandler was initialized");
    return {};
  }

  const Flags& flags_;
  const bool serviceMode_;
  const bool interactive_;

  std::shared_ptr<config::Handler> cfg_;
  std::shared_ptr<log::MemLogger> mem_;
  std::shared_ptr<statuslog::SystemReaders> systemReaders_;
  std::shared_ptr<httpproxy::Handler> proxies_;
  std::shared_ptr<httpclient::Client> cloudClient_;
  std::shared_ptr<httpclient::Client> updateClient_;
  track::Track initialTrack_;
  nwupgraderuvro::UpdateFunc upgrader_;
  std::shared_ptr<WorkerPool> deviceWork_ =
      std::make_shared<WorkerPool>(WorkerPoolOptions{.Name = "device", .Workers = 8, .QueueCapacity = 1024});
  mode::SleepPrevention sleepPrevention_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<eventsource::Handler> store_;
  std::shared_ptr<const graphql::Schema> apiSchema_;
  std::shared_ptr<const cloudenv::Table> cloud_;
  std::string pin_;
  std::vector<std::string> provisioningOrigins_;
  std::shared_ptr<httpclient::Client> ownDeviceClient_;
  std::shared_ptr<quiranew::Quira> ownDevices_;
  std::shared_ptr<provisioning::Handler> prov_;
  std::unique_ptr<apiserver::Host> provisioningAPI_;
  ProvisionedFrame provisioned_;

  // Last: its destructor stops what is still started while the members
  // above still exist.
  Steps steps_;
};

}  // namespace

ProgramQuaybox::ProgramQuaybox(Flags flags, platform::ServiceHost* host, platform::SignalWatcher* signals)
    : flags_(std::move(flags)), host_(host), signals_(signals), root_(Context::Background()) {
  std::tie(root_, cancelRoot_) = WithCancel(Context::Background());
}

Result<void> ProgramQuaybox::Start() {
  // The system log's own failures have nowhere else to go.
  if (serviceLogger_) (void)serviceLogger_->Info(Sprintf("Service %s is starting ...", kServiceDisplayName));
  auto exe = ExecutablePath();
  if (!exe) return Err("failed to get local bin path, %v", exe.error());
  std::string exe_dir = exe->substr(0, exe->rfind('/'));
  // -datadir has made the working folder the data folder already.
  if (!flags_.datadir.empty()) return startMainRoutine();
  std::string data = DataFolder(exe_dir);
  if (::chdir(data.c_str()) != 0)
    return Err("failed to set working folder, %v", Sprintf("chdir %s: %s", data, ErrnoText(errno)));
  return startMainRoutine();
}

Result<void> ProgramQuaybox::startMainRoutine() {
  return runner_.Go(Context::Background(), "main-routine", [this](const Context&) {
    try {
      Run();
    } catch (const std::exception& e) {
      // An unrecovered raise of the start-up ends the process as on the main
      // thread: the message to standard error (the crash file), exit code 2.
      std::fprintf(stderr, "%s\n", e.what());
      std::fflush(nullptr);
      _exit(2);
    }
    // Without its main routine the service has nothing left to do: end it
    // rather than stay up empty.
    host_->Finish();
  });
}

Result<void> ProgramQuaybox::Stop() {
  std::string msg = Sprintf("Service %s is stopping", kServiceDisplayName);
  if (serviceLogger_) (void)serviceLogger_->Info(msg);
  nw::log::Infof("%s", msg);
  // The main routine stops its components in reverse, flushes the traces
  // and closes the log, all within its bound; what is not done by then is
  // abandoned with the process, as a stop that hangs would be killed.
  cancelRoot_();
  if (auto r = runner_.Stop(kStopBound + std::chrono::seconds(1)); !r) {
    if (serviceLogger_) (void)serviceLogger_->Error(Sprintf("service %s did not stop in time: %v", kServiceName, r.error()));
    std::fflush(nullptr);
    _exit(0);
  }
  return {};
}

void ProgramQuaybox::RunAsService() {
  auto logger = host_->Logger();
  if (!logger) nw::log::Panicf("Failed to get service logger, %v", logger.error());
  serviceLogger_ = *logger;
  serviceMode_ = true;
  int status = host_->Run(*this);
  if (status != 0) (void)serviceLogger_->Error(Sprintf("service %s ended with status %d", kServiceName, status));
}

void ProgramQuaybox::Run() {
  // The root context ends at the first interrupt or kill signal.
  int sig = signals_ ? signals_->Add([cancel = cancelRoot_](int) { cancel(); }) : 0;
  {
    Nodeward nodeward(flags_, serviceMode_, host_->Interactive());
    nodeward.Run(root_);
  }
  if (signals_) signals_->Remove(sig);
}

int StartQuaybox(const std::vector<std::string>& args, const CommandSet& commands) {
  Flags flags;
  auto parsed = ParseFlags(args, &flags);
  if (parsed.kind != ParseOutcome::Ok) {
    std::string text;
    if (parsed.kind == ParseOutcome::Bad) text = parsed.message + "\n";
    text += Usage("nodeward");
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return parsed.kind == ParseOutcome::Help ? 0 : 2;
  }
  if (auto r = RunDiscoveryCommands(flags, commands); r.ran) return r.exitCode;
  if (auto r = ExecuteFlagCommands(flags, commands); r.ran) return r.exitCode;
  if (!flags.datadir.empty()) MustChdir(flags.datadir);

  // The one reader of the process's signals, for the service host and the
  // main routine alike.
  platform::SignalWatcher signals;
  if (auto r = signals.Start(Context::Background()); !r) {
    // Blocked and unread, the signals would never stop the process.
    platform::UnblockSignals();
    std::fprintf(stderr, "%s: interrupt and termination signals end the process at once\n", r.error().Message().c_str());
  }
  auto host = platform::NewServiceHost(ServiceConfiguration(), signals);
  ProgramQuaybox program(flags, host.get(), &signals);
  if (!host->Interactive() && Lower(std::getenv("NW_COVERAGE")) != "true") {
    program.RunAsService();
    return 0;
  }
  program.Run();
  return 0;
}

}  // namespace nw::app
