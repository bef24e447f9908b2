#pragma once
// Process signals (SIGINT, SIGTERM, SIGHUP) delivered to subscribers on one
// thread of their own, so that no handler runs in signal context.

#include <functional>
#include <map>
#include <mutex>

#include "util/context.hpp"
#include "util/group.hpp"

namespace nw::platform {

// Blocks the signals in the calling thread, and so in every thread it
// starts later: call it first in main, before any thread starts, so that
// the signals reach the watcher only.
void BlockSignals();
// Undoes BlockSignals in the calling thread: the signals' default actions
// apply again (when no watcher can run).
void UnblockSignals();

// Reads the blocked signals (signalfd) on a thread of its own and calls
// every subscriber for each one, outside its lock. One watcher per process:
// two would take each other's signals.
class SignalWatcher {
 public:
  SignalWatcher() = default;
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  // Starts the delivery thread; it ends when `ctx` ends or at Stop.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  // Adds a subscriber; it runs on the delivery thread for every signal that
  // arrives. Returns an id for Remove.
  int Add(std::function<void(int signo)> f);
  void Remove(int id);

 private:
  void Run(const Context& ctx, int sigfd, int wakefd);

  std::mutex mu_;
  std::map<int, std::function<void(int)>> handlers_;
  int next_ = 1;
  Group group_;
};

}  // namespace nw::platform
