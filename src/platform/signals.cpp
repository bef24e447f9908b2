#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <thread>

namespace nw::platform {

namespace {
std::mutex g_mu;
std::map<int, std::function<void(int)>> g_handlers;
int g_next = 1;
std::once_flag g_once;

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void InstallSignalDelivery() {
  std::call_once(g_once, [] {
    sigset_t set = Watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::map<int, std::function<void(int)>> copy;
        {
          std::lock_guard l(g_mu);
          copy = g_handlers;
        }
        for (auto& [id, f] : copy) f(sig);
      }
    }).detach();
  });
}

int AddSignalHandler(std::function<void(int)> f) {
  std::lock_guard l(g_mu);
  int id = g_next++;
  g_handlers.emplace(id, std::move(f));
  return id;
}

void RemoveSignalHandler(int id) {
  std::lock_guard l(g_mu);
  g_handlers.erase(id);
}

}  // namespace nw::platform
