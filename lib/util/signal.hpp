#pragma once
// Waking one waiter that watches several sources at once, and a signal that
// is kept until it is taken.
//
// A source (an event stream, a hand-off, a signal) keeps a Watchers list. A
// waiter that watches several sources registers one Waker with each and
// sleeps on the waker, never on one source: a source that changed wakes its
// watchers, after the change and outside its own lock. The waiter reads the
// waker's count before it tests its sources, so a change that comes between
// the test and the wait is never missed:
//
//   auto waker = std::make_shared<nw::Waker>();
//   auto r1 = a.Watch(waker), r2 = b.Watch(waker);
//   for (;;) {
//     uint64_t seen = waker->Count();
//     if (a.Ready() || b.Ready()) break;
//     if (!waker->WaitPast(ctx, seen)) break;   // the context ended
//   }
//
// observable::Select (lib/observable/select.hpp) is this loop.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/context.hpp"

namespace nw {

class Waker {
 public:
  // Counts one change and wakes the waiter.
  void Wake();
  // The changes counted so far.
  uint64_t Count() const;
  // Waits until the count differs from `seen` or `ctx` is done; true when it
  // differs.
  bool WaitPast(const Context& ctx, uint64_t seen);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
  };
  // Shared with the context's done-callback, which may run after the wait.
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Takes a waker off its source when destroyed (or at Reset).
class WatchRegistration {
 public:
  WatchRegistration() = default;
  WatchRegistration(WatchRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  WatchRegistration& operator=(WatchRegistration&& o) noexcept;
  WatchRegistration(const WatchRegistration&) = delete;
  WatchRegistration& operator=(const WatchRegistration&) = delete;
  ~WatchRegistration() { Reset(); }
  void Reset();

 private:
  friend class Watchers;
  struct List;
  WatchRegistration(std::weak_ptr<List> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<List> state_;
  uint64_t id_ = 0;
};

// The wakers that watch one source.
class Watchers {
 public:
  Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  [[nodiscard]] WatchRegistration Add(std::shared_ptr<Waker> w);
  // Wakes every registered waker. The owner calls it after its change, with
  // its own lock released.
  void WakeAll();

 private:
  std::shared_ptr<WatchRegistration::List> s_;
};

// A wake-up that is kept until it is taken: Raise sets it (raising a raised
// signal changes nothing); Take and Wait clear it. Wake requests that come
// while the waiter is busy fold into one.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Raise();
  bool Ready() const;
  // Clears the signal; true when it was raised.
  bool Take();
  // Waits until the signal is raised and takes it; false when `ctx` ended
  // first.
  bool Wait(const Context& ctx);
  [[nodiscard]] WatchRegistration Watch(std::shared_ptr<Waker> w) { return watchers_.Add(std::move(w)); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  Watchers watchers_;
};

}  // namespace nw
