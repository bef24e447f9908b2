#pragma once
// The process-wide timer thread behind SystemTime's timers and context
// deadlines. Internal to util.

#include <atomic>
#include <functional>

#include "util/clock.hpp"

namespace nw::detail {

// Runs `f` on the timer thread at `t` (at once when `t` has passed).
TimerHandle ScheduleAt(SteadyTime t, std::function<void()> f);

// What a timer queue keeps of one handle: the phase that Stop and the run
// race for, and how Stop takes a pending entry out of its queue.
struct TimerState {
  enum Phase { kPending, kRan, kStopped };
  std::atomic<int> phase{kPending};
  std::function<void()> erase;  // set once at scheduling; takes the entry out
  // Claims the run; false when stopped first.
  bool ClaimRun() {
    int p = kPending;
    return phase.compare_exchange_strong(p, kRan);
  }
};

}  // namespace nw::detail
