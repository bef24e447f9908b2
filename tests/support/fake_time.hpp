#pragma once
// A clock for tests: time stands still until the test advances it, and
// Advance runs every timer that falls due on the way, in time order, on the
// test's thread. Code under test waits through its TimeSource (Sleep,
// AfterFunc, WithTimeoutOn, Ticker), so schedules, windows, retries and
// time-outs are tested without real waits.
//
// A loop under test runs on its own thread; before advancing, the test
// waits until the loop has reached its wait: WaitForTimers(n), or, where the
// code keeps other timers too (request time-outs, retries, tickers), the
// wait for the one timer meant: WaitForTimerDueIn(d) when its length is
// known, WaitForTimerDueWithin(lo, hi) when it is drawn at random.
//
// Advance(d) past a timer wakes its thread while the test's thread moves
// the clock on: that thread's next timer counts from the timer's time or
// from the end, whichever it reaches first, and may even fall due within
// the same advance. A test that then looks at the next timer advances by
// exactly what is due (NextDueIn, WaitForTimerDueWithin).

#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <memory>
#include <mutex>

#include "util/clock.hpp"
#include "util/timer_thread.hpp"

namespace nwtest {

class FakeTime final : public nw::TimeSource {
 public:
  // 2026-01-05 09:00:00 UTC, a Monday, unless told otherwise.
  explicit FakeTime(nw::TimePoint wall = nw::FromUnixNano(1767603600LL * 1000000000LL))
      : wall_(wall), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(24))) {}

  nw::TimePoint Now() override {
    std::lock_guard l(mu_);
    return wall_;
  }
  nw::SteadyTime Steady() override {
    std::lock_guard l(mu_);
    return steady_;
  }

  bool Sleep(const nw::Context& ctx, nw::Nanos d) override {
    if (ctx.Done()) return false;
    if (d <= nw::Nanos::zero()) return true;
    struct Wake {
      std::mutex mu;
      std::condition_variable cv;
      bool fired = false;
    };
    auto w = std::make_shared<Wake>();
    auto timer = AfterFunc(d, [w] {
      std::lock_guard l(w->mu);
      w->fired = true;
      w->cv.notify_all();
    });
    auto reg = ctx.OnDone([w] {
      std::lock_guard l(w->mu);
      w->cv.notify_all();
    });
    std::unique_lock l(w->mu);
    w->cv.wait(l, [&] { return w->fired || ctx.Done(); });
    bool fired = w->fired;
    l.unlock();
    if (!fired) timer.Stop();
    return fired;
  }

  nw::TimerHandle AfterFunc(nw::Nanos d, std::function<void()> f) override {
    auto st = std::make_shared<nw::detail::TimerState>();
    Key key;
    {
      std::lock_guard l(mu_);
      key = {steady_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d), next_++};
      timers_.emplace(key, Entry{st, std::move(f)});
    }
    st->erase = [this, key] {
      Entry gone;
      std::lock_guard l(mu_);
      auto it = timers_.find(key);
      if (it == timers_.end()) return;
      gone = std::move(it->second);
      timers_.erase(it);
      changed_.notify_all();
    };
    changed_.notify_all();
    return nw::TimerHandle(st);
  }

  // Moves both clocks forward by `d`, running each timer due on the way at
  // its own time (timers that those set up run too when they fall due).
  void Advance(nw::Nanos d) {
    auto target = Steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    for (;;) {
      Entry e;
      {
        std::lock_guard l(mu_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > target) break;
        if (it->first.first > steady_) {
          wall_ += std::chrono::duration_cast<nw::Clock::duration>(it->first.first - steady_);
          steady_ = it->first.first;
        }
        e = std::move(it->second);
        timers_.erase(it);
        changed_.notify_all();
      }
      if (e.state->ClaimRun()) e.f();
    }
    std::lock_guard l(mu_);
    if (target > steady_) {
      wall_ += std::chrono::duration_cast<nw::Clock::duration>(target - steady_);
      steady_ = target;
    }
  }

  // Moves the wall clock only (a clock set by hand, a wake from sleep).
  void JumpWall(nw::Nanos d) {
    std::lock_guard l(mu_);
    wall_ += std::chrono::duration_cast<nw::Clock::duration>(d);
  }

  size_t PendingTimers() {
    std::lock_guard l(mu_);
    return timers_.size();
  }

  // Waits in real time (at most `limit`) until at least `n` timers are
  // pending: the code under test has reached its wait.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, limit, [&] { return timers_.size() >= n; });
  }

  // Waits in real time (at most `limit`) until no more than `n` timers are
  // pending: the code under test has stopped or let go of its waits.
  bool WaitForTimersAtMost(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, limit, [&] { return timers_.size() <= n; });
  }

  // Waits in real time (at most `limit`) until a timer falls due exactly `d`
  // from now: a timer the code under test restarts has been set again.
  bool WaitForTimerDueIn(nw::Nanos d, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    auto due = steady_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return changed_.wait_for(l, limit, [&] {
      for (const auto& [key, entry] : timers_)
        if (key.first == due) return true;
      return false;
    });
  }

  // How long until the first pending timer falls due (none pending: nothing).
  std::optional<nw::Nanos> NextDueIn() {
    std::lock_guard l(mu_);
    if (timers_.empty()) return std::nullopt;
    return std::chrono::duration_cast<nw::Nanos>(timers_.begin()->first.first - steady_);
  }

  // Waits in real time (at most `limit`) until a pending timer falls due
  // between `lo` and `hi` from now (both included), and returns how long
  // until it does: the first such timer.
  std::optional<nw::Nanos> WaitForTimerDueWithin(nw::Nanos lo, nw::Nanos hi,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    std::optional<nw::Nanos> found;
    changed_.wait_for(l, limit, [&] {
      for (const auto& [key, entry] : timers_) {
        auto in = std::chrono::duration_cast<nw::Nanos>(key.first - steady_);
        if (in >= lo && in <= hi) {
          found = in;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The pending timers for a failure message: "2 timers, due in 1500 ms, 10000 ms".
  std::string DescribeTimers() {
    std::lock_guard l(mu_);
    std::string out = std::to_string(timers_.size()) + " timers";
    const char* sep = ", due in ";
    for (const auto& [key, entry] : timers_) {
      out += sep + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(key.first - steady_).count());
      out += " ms";
      sep = ", ";
    }
    return out;
  }

  // Waits until `n` timers are pending, then advances by `d`.
  bool AdvanceWhenWaiting(nw::Nanos d, size_t n = 1) {
    if (!WaitForTimers(n)) return false;
    Advance(d);
    return true;
  }

 private:
  using Key = std::pair<nw::SteadyTime, uint64_t>;
  struct Entry {
    std::shared_ptr<nw::detail::TimerState> state;
    std::function<void()> f;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  nw::TimePoint wall_;
  nw::SteadyTime steady_;
  std::map<Key, Entry> timers_;
  uint64_t next_ = 1;
};

}  // namespace nwtest
