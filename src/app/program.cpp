#include "app/program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "api/schema/graphql_schema.hpp"
#include "app/startup.hpp"
#include "config/config.hpp"
#include "database/open.hpp"
#include "database/upgrade.hpp"
#include "eventsource/store.hpp"
#include "httpclient/curl_transport.hpp"
#include "httpproxy/handler.hpp"
#include "installation/installation.hpp"
#include "telemetry/poster.hpp"
#include "telemetry/telemetry.hpp"
#include "track/track.hpp"
#include "types/policy_connections.hpp"
#include "log/log.hpp"
#include "mode/mode.hpp"
#include "network/network.hpp"
#include "watchdog/watchdog.hpp"
#include "platform/signals.hpp"
#include "platform/sysinfo.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::app {

platform::ServiceConfig ServiceConfiguration() { return {kServiceName, kServiceDisplayName, kServiceDescription}; }

std::string DataFolder(const std::string& exe_dir) {
  auto content = ReadFile(exe_dir + "/" + kDataFolderFile);
  if (!content || content->empty()) return exe_dir;
  return std::string(TrimSpace(*content));
}

ProgramQuaybox::ProgramQuaybox(Flags flags, platform::ServiceHost* host) : flags_(std::move(flags)), host_(host) {}

Result<void> ProgramQuaybox::Start() {
  if (serviceLogger_) (void)serviceLogger_->Info(Sprintf("Service %s is starting ...", kServiceDisplayName));
  auto exe = ExecutablePath();
  if (!exe) return Err("failed to get local bin path, %v", exe.error());
  std::string exe_dir = exe->substr(0, exe->rfind('/'));
  std::string data = DataFolder(exe_dir);
  if (::chdir(data.c_str()) != 0)
    return Err("failed to set working folder, %v", Sprintf("chdir %s: %s", data, ErrnoText(errno)));
  runner_ = std::thread([this] {
    Run();
    // Without its main routine the service has nothing left to do: end it
    // rather than stay up empty.
    host_->Finish();
  });
  return {};
}

Result<void> ProgramQuaybox::Stop() {
  std::string msg = Sprintf("Service %s is stopping", kServiceDisplayName);
  if (serviceLogger_) (void)serviceLogger_->Info(msg);
  nw::log::Infof("%s", msg);
  // Give the log writer a bounded moment so the last lines reach the file.
  if (auto h = nw::log::Default()) h->Drain(std::chrono::seconds(2));
  if (runner_.joinable()) runner_.detach();  // the process ends now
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

namespace {

std::string Lower(const char* v) { return v ? ToLower(v) : ""; }

}  // namespace

void ProgramQuaybox::Run() {
  // Step 1: the root context ends at the first interrupt or kill signal.
  auto [root, cancel] = WithCancel(Context::Background());
  int sig_id = platform::AddSignalHandler([cancel = cancel](int) { cancel(); });

  // Steps 2 to 4: configuration, logging, a proxy handed over by the installer.
  auto cfg = config::Handler::New();
  auto mem = InitLogging(host_->Interactive());
  telemetry::ApplyTestLogSwitch();
  (void)mem;
  if (auto exe = ExecutablePath()) {
    if (auto proxy = Proxy(exe->substr(0, exe->rfind('/')))) {
      nw::log::Debugf("Set proxy from the outside: %s", RedactURL(*proxy));
      if (auto r = cfg->UpdateProxy(*proxy); !r)
        nw::log::Warnf("could not set proxy %s from %s file", RedactURL(*proxy), kProxyFileName);
    }
  }

  // Step 5: the proxy handler and the shared cloud client.
  auto proxies = httpproxy::Handler::New(cfg);
  auto cloudClient = httpclient::NewCloudClient(proxies->ProxyFunc());

  // Step 6: tracing, with its exit step, and the heartbeat span.
  telemetry::SetVersion(std::string(mode::kVersion));
  std::optional<telemetry::ShutdownFunc> shutdownTracing;
  if (auto sd = telemetry::InitTelemetry(root, "quaybox", telemetry::NewClientPoster(cloudClient)); !sd)
    nw::log::Errorf("telemetry initialization failed: %v", sd.error());
  else
    shutdownTracing = *sd;
  telemetry::SetOnDevice(false);
  std::thread([ctx = root] { telemetry::TraceHeartbeat(ctx); }).detach();

  // Step 8: the update client.
  auto updateClient = httpclient::NewUpdateClient(proxies->ProxyFunc());
  (void)updateClient;

  // Steps 9 to 13: the database once, for the update track.
  track::Track initialTrack;
  {
    auto db = database::MustOpenCreateDB(".");
    if (!flags_.track.empty())
      if (auto r = track::SetTrack(*db, flags_.track); !r) nw::log::Errorf("Failed to set user-supplied track: %s", r.error());
    initialTrack = track::GetTrack(*db);
    nw::log::Infof("Initial update track is %q", initialTrack.String());
    nw::log::Debugf("could not create update function: %v", "the local upgrader app is not available in this build");
    (void)db->Close();
  }

  // Steps 14 and 15: self-update.
  if (flags_.autoupdate && serviceMode_)
    nw::log::Infof("Autoupdate is enabled, but self-update is not available in this build yet");
  else
    nw::log::Infof("Autoupdate is not enabled");

  // Step 16: in service mode, record this program's version.
  if (serviceMode_) {
    if (auto r = installation::SetVersion(installation::DefaultEnv(), kServiceName, std::string(mode::kVersion)); !r) {
      // An older program than the recorded one still runs: refusing here
      // would loop the service through crashes and block any roll-back.
      nw::log::Warnf("failed to update NW version, %v", r.error());
    }
    std::thread([] {
      watchdog::RestartOnWakeupFromSleepRoutine(Context::Background(), platform::BootClock,
                                                [] { installation::MustRestartService(); });
    }).detach();
  }

  // Steps 17 and 18: the listening ports must be free.
  auto ports = cfg->GetFileConfig().Ports;
  if (auto r = watchdog::PortsFree({ports.API, ports.HTTPDiscovery}, network::IsTCPPortFree); !r) {
    nw::log::Errorf("Configured NW ports are not free, Another instance is using required configured ports: %+v, sleep (%s) and restarting, %v",
                    ports, Nanos(std::chrono::seconds(300)), r.error());
    installation::MustRestartServiceWithTimeout(std::chrono::seconds(300));
  }
  constexpr int kKelPort = 4144;
  if (!network::IsTCPPortFree(kKelPort))
    nw::log::Errorf("Port for Kel component, %d, is not free. Cloud quira commands unavailable.", kKelPort);

  // Steps 19 to 22.
  mode::PreventSleep(Context::Background());
  HandleReset();
  nw::log::Infof("StartNW: %s, %s, %s, %s", mode::kVersion, cfg->HostName(), cfg->MachineID(), initialTrack.String());
  proxies->ReadConfiguration();

  // Steps 23 and 24: the database for the life of the process and the event
  // store on it.
  nw::log::Debugf("Initializing database...");
  auto db = database::New(".");
  nw::log::Debugf("Database was initialized");
  nw::log::Debugf("Starting eventSourceHandler...");
  auto store = eventsource::Handler::New(db);
  types::MustAddEntityTypes(*store);
  if (auto r = store->EnsureSnapshotTableIsRemoved(); !r)
    throw MustError(Errorf("snapshot table could not be removed:%s", r.error().Message()));
  nw::log::Debugf("EventSourceHandler was initialized");

  // The API's schema is built once, here: a document that does not parse or
  // build stops the process before anything would serve it.
  [[maybe_unused]] const auto apiSchema = apischema::MustBuildSchema();
  nw::log::Debugf("GraphQL schema was built");

  nw::log::Warnf(
      "this build stops after the database and the event store: provisioning and every site component are not "
      "available yet");

  // Step 71: run until told to stop.
  root.Wait();
  nw::log::Infof("Stopping nodeward");
  nw::log::Close();
  if (shutdownTracing) (void)(*shutdownTracing)(root);
  platform::RemoveSignalHandler(sig_id);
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

  auto host = platform::NewServiceHost(ServiceConfiguration());
  ProgramQuaybox program(flags, host.get());
  if (!host->Interactive() && Lower(std::getenv("NW_COVERAGE")) != "true") {
    program.RunAsService();
    return 0;
  }
  program.Run();
  return 0;
}

}  // namespace nw::app
