#include "app/diagnostics.hpp"

#include "cloud/profilingpublisher.hpp"
#include "installation/installation.hpp"
#include "log/log.hpp"
#include "mode/mode.hpp"
#include "profiling/server.hpp"
#include "types/device.hpp"
#include "watchdog/watchdog.hpp"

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

}  // namespace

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
