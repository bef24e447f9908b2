#include "app/diagnostics.hpp"

#include <arpa/inet.h>

#include <filesystem>

#include "cloudlink/cloud/profilingpublisher.hpp"
#include "host/installation/installation.hpp"
#include "host/mode/mode.hpp"
#include "host/platform/netif.hpp"
#include "host/statuslog/statuslog.hpp"
#include "host/watchdog/watchdog.hpp"
#include "log/log.hpp"
#include "profiling/server.hpp"
#include "storage/types/device.hpp"
#include "util/files.hpp"

namespace nw::app {

namespace {

// The server is reachable from this machine only: it has no
// authentication and shows the process's internals.
constexpr const char* kProfilingHost = "127.0.0.1";
constexpr auto kProfilingRestartDelay = std::chrono::seconds(300);

struct ProfilingState {
  Group group;
  // Made and shut down by the step on the main routine; its thread only
  // waits on it.
  std::unique_ptr<profiling::Server> server;
};

void RestartLater(const Context& ctx, const Error& e) {
  nw::log::Errorf("Could not bind pprof port %d, sleep and restart, err: %v", profiling::kProfilingPort, e);
  if (SystemTime()->Sleep(ctx, kProfilingRestartDelay)) installation::MustRestartService();
}

statuslog::SiteFacts SiteFactsOf(const types::Site& s) {
  statuslog::SiteFacts f;
  f.ID = s.ID;
  f.Name = s.Name.value_or("");
  f.Comment = s.Comment.value_or("");
  f.OrgID = s.OrganizationID.value_or("");
  f.OrgName = s.OrganizationName.value_or("");
  f.GQLVersion = s.GQLVersion.value_or("");
  f.Hostname = s.Hostname.value_or("");
  f.MachineID = s.MachineID.value_or("");
  f.OS = s.OS.value_or("");
  f.Architecture = s.Architecture.value_or("");
  f.OSVersion = s.OSVersion.value_or("");
  f.ARMLEVEL = s.ARMLEVEL.value_or("");
  f.ProvisionTime = s.ProvisionTime;
  f.StartTime = s.StartTime;
  f.PreviousLastAliveTime = s.PreviousLastAliveTime;
  f.StartCount = s.StartCount.value_or(0);
  return f;
}

// "<name> <address>/<prefix> ..." for each interface that is up.
std::vector<std::string> AdapterTexts() {
  std::vector<std::string> out;
  auto all = platform::ListInterfaces();
  if (!all) return out;
  for (const auto& i : *all) {
    if (!(i.Flags & 1u)) continue;  // IFF_UP
    std::string line = i.Name;
    for (const auto& [addr, mask] : i.IPv4) {
      char text[INET_ADDRSTRLEN] = {};
      uint32_t n = htonl(addr);
      ::inet_ntop(AF_INET, &n, text, sizeof text);
      line += " " + std::string(text) + "/" + std::to_string(__builtin_popcount(mask));
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string ProgramDir() {
  auto exe = ExecutablePath();
  return exe ? std::filesystem::path(*exe).parent_path().string() : std::string(".");
}

// One GET through the cloud client, the body left unread.
statuslog::HTTPGet CloudGet(const std::shared_ptr<httpclient::Client>& client) {
  return [client](const std::string& url) -> Result<int> {
    auto r = client->Get(url);
    if (!r) return Unexpected(r.error());
    r->Body->Close();
    return r->StatusCode;
  };
}

// The value of a pragma, absent when it cannot be read.
std::optional<int64_t> Pragma(database::DB& db, std::string_view name) {
  auto v = db.QueryIntPragma(name);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace

Step BannerStep(ProvisionedFrame& f) {
  auto group = std::make_shared<Group>();
  return Step{"log the start-up banner and check the cloud storage reachability",
              [&f, group](const Context& root) -> Result<void> {
                statuslog::LogNwInfo(*f.cfg, f.track.String(), SiteFactsOf(f.siteHandler->GetSite()), AdapterTexts(),
                                     ProgramDir());
                auto url = f.cloud->Fixed(cloudenv::fixed::TLSTestObject);
                return statuslog::LogAWSPKIInfo(*group, root, CloudGet(f.cloudClient),
                                                url ? *url : statuslog::DefaultTLSTestObject());
              },
              [group](Nanos bound) { (void)group->Stop(bound); }};
}

Step StatusReportStep(ProvisionedFrame& f) {
  auto report = std::make_shared<std::unique_ptr<statuslog::StatusReport>>();
  return Step{
      "start the periodic status report",
      [&f, report](const Context& root) -> Result<void> {
        statuslog::Sources s;
        auto store = f.store;
        s.devices = [store]() -> std::optional<statuslog::DeviceCounts> {
          auto tx = store->Begin(false);
          if (!tx) return std::nullopt;
          auto count = [&](const char* where) -> std::optional<int64_t> {
            auto n = tx->CountWhere<types::Device>(where);
            return n ? std::optional<int64_t>(*n) : std::nullopt;
          };
          auto discovered = count("IsPartOfSite = 0 AND NetworkStatus = 0");
          auto site = count("IsPartOfSite = 1");
          auto reachable = count("IsPartOfSite = 1 AND NetworkStatus = 0");
          auto access = count("IsPartOfSite = 1 AND NetworkStatus = 0 AND CredentialsStatus = 1");
          (void)tx->Rollback();
          if (!discovered || !site || !reachable || !access) return std::nullopt;
          return statuslog::DeviceCounts{*discovered, *site, *reachable, *access};
        };
        auto policies = f.policies;
        s.policies = [policies] {
          std::vector<statuslog::PolicySummary> out;
          for (const auto& p : policies->AllPolicies())
            out.push_back({p.Name.value_or(""), static_cast<int64_t>(p.NbrConnectedDevices())});
          return out;
        };
        auto db = f.db;
        s.dbAllocatedBytes = [db]() -> std::optional<int64_t> {
          auto size = Pragma(*db, "page_size");
          auto count = db->PageCount();
          if (!size || !count) return std::nullopt;
          return *size * static_cast<int64_t>(*count);
        };
        s.journalSizeLimit = [db] { return Pragma(*db, "journal_size_limit"); };
        s.walAutocheckpoint = [db] { return Pragma(*db, "wal_autocheckpoint"); };
        s.eventCounts = [store] { return store->LoadString(); };
        s.get = CloudGet(f.cloudClient);
        s.dataDir = DataFolderOf(*db);
        s.programDir = ProgramDir();
        s.system = f.systemReaders;
        if (auto c = f.cloud->Fixed(cloudenv::fixed::ConnectivityProbe)) s.consolidatedEndpoint = *c;
        *report = std::make_unique<statuslog::StatusReport>(std::move(s), f.track.Name(),
                                                            SiteFactsOf(f.siteHandler->GetSite()));
        return (*report)->Start(root);
      },
      [report](Nanos bound) {
        if (*report) (void)(*report)->Stop(bound);
      }};
}

Step ProfilingServerStep() {
  auto state = std::make_shared<ProfilingState>();
  return Step{
      "start the profiling server",
      [state](const Context& root) -> Result<void> {
        if (!profiling::Enabled()) return {};
        nw::log::Infof("%s=true, exposing pprof interface on port %d", profiling::kProfilingEnv,
                       profiling::kProfilingPort);
        auto srv = profiling::Server::Listen(kProfilingHost, profiling::kProfilingPort);
        Result<void> served = srv ? (*srv)->Serve() : Result<void>(Unexpected(srv.error()));
        if (!served) {
          Error e = served.error();
          return state->group.Go(root, "pprof-restart", [e](const Context& ctx) { RestartLater(ctx, e); });
        }
        state->server = std::move(*srv);
        profiling::Server* s = state->server.get();
        return state->group.Go(root, "pprof-server", [s](const Context& ctx) {
          auto done = s->Wait();
          if (!done && !done.error().Is(http::ErrServerClosed)) RestartLater(ctx, done.error());
        });
      },
      [state](Nanos bound) {
        if (state->server)
          (void)state->server->Shutdown(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Nanos>(bound, std::chrono::seconds(5))));
        (void)state->group.Stop(bound);  // an overrun ends with the process
        state->server.reset();
      }};
}

Step ResourceWatchdogStep(ProvisionedFrame& f) {
  struct State {
    Group group;
    std::shared_ptr<cloud::ProfilingPublisher> profiles;
    std::unique_ptr<watchdog::SystemResourceSource> source;
  };
  auto state = std::make_shared<State>();
  return Step{"start the resource watchdog",
              [&f, state](const Context& root) -> Result<void> {
                if (!f.serviceMode) return {};
                state->profiles = cloud::ProfilingPublisher::New(
                    f.publisher->TLSPublisher(), f.db, std::string(mode::kVersion) + "-" + f.track.String());
                auto store = f.store;
                state->source = std::make_unique<watchdog::SystemResourceSource>(f.db, [store]() -> int64_t {
                  auto tx = store->Begin(false);
                  if (!tx) return 0;
                  auto n = tx->CountWhere<types::Device>("IsPartOfSite = 1");
                  return n ? *n : 0;
                });
                return state->group.Go(root, "resource-watchdog", [state](const Context& ctx) {
                  watchdog::RestartOnExcessiveResourceUsageRoutine(ctx, *state->source, state->profiles.get(),
                                                                   [] { installation::MustRestartService(); });
                });
              },
              [state](Nanos bound) { (void)state->group.Stop(bound); }};
}

}  // namespace nw::app
