#pragma once
// The injectable clock. Every component that waits, schedules or measures a
// period takes a TimeSource in its options instead of reading the system
// clock itself, so that tests replace it with a fake that advances time and
// runs due timers (tests/support/fake_time.hpp) and never wait for real.
//
// Timers run on one process-wide timer thread (the same one that ends the
// contexts whose deadline passes). A timer callback must be short: work that
// can take long is handed to a worker pool from it.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "util/context.hpp"
#include "util/timeutil.hpp"

namespace nw {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct TimerState;
}

// One pending run of a timer callback. Stop() prevents a run that has not
// begun; it never waits for a run in progress.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  // True when the call prevented the run (false: it ran, began, or was stopped).
  bool Stop() const;
  bool Pending() const;

 private:
  std::shared_ptr<detail::TimerState> s_;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Wall time.
  virtual TimePoint Now() = 0;
  // Monotonic time, for periods and time-outs.
  virtual SteadyTime Steady() = 0;
  // Waits for `d` or until `ctx` is done. True when the full duration passed.
  virtual bool Sleep(const Context& ctx, Nanos d) = 0;
  // Runs `f` once, `d` from now, on the timer thread.
  virtual TimerHandle AfterFunc(Nanos d, std::function<void()> f) = 0;

  Nanos Since(SteadyTime t) { return Steady() - t; }
};

using TimeSourcePtr = std::shared_ptr<TimeSource>;

// The system's clocks; the one instance of the process.
TimeSourcePtr SystemTime();

// A context that ends `d` after now on `time` ("context deadline exceeded"),
// or when `parent` ends. Context::Deadline() stays that of the parent.
std::pair<Context, CancelFunc> WithTimeoutOn(const Context& parent, Nanos d, TimeSource& time);

// Calls `f` on the timer thread every `period` (counted from the end of the
// previous run, so runs never overlap) until Stop() or destruction. `time`
// must outlive the ticker.
class Ticker {
 public:
  Ticker() = default;
  Ticker(TimeSource& time, Nanos period, std::function<void()> f);
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& o) noexcept;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }
  // Ends the runs; one already running is not waited for (Stop may be
  // called from inside `f`).
  void Stop();
  // Ends the runs when `ctx` ends too (at once when it has already).
  void StopWhenDone(const Context& ctx);
  // False once stopped, by Stop or by the end of the context.
  bool Running() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Runs `f` now and then every `period` until `ctx` ends, on the calling
// thread: the body of a periodic background loop.
void RunEvery(const Context& ctx, TimeSource& time, Nanos period, const std::function<void()>& f);

}  // namespace nw
