#include "util/clock.hpp"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/timer_thread.hpp"

namespace nw {

bool TimerHandle::Stop() const {
  if (!s_) return false;
  int p = detail::TimerState::kPending;
  if (!s_->phase.compare_exchange_strong(p, detail::TimerState::kStopped)) return false;
  if (s_->erase) s_->erase();
  return true;
}

bool TimerHandle::Pending() const { return s_ && s_->phase.load() == detail::TimerState::kPending; }

namespace detail {
namespace {

// One thread runs every due timer of the process in time order.
class TimerThread {
 public:
  static TimerThread& Get() {
    // Lives until the process ends, with its thread: contexts and timers
    // are used from static destructors and other threads up to the end.
    static TimerThread* t = new TimerThread();
    return *t;
  }

  TimerHandle Add(SteadyTime t, std::function<void()> f) {
    auto st = std::make_shared<TimerState>();
    Key key;
    {
      std::lock_guard l(mu_);
      key = {t, next_++};
      entries_.emplace(key, Entry{st, std::move(f)});
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    st->erase = [this, key] { Erase(key); };
    cv_.notify_one();
    return TimerHandle(st);
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;
  struct Entry {
    std::shared_ptr<TimerState> state;
    std::function<void()> f;
  };

  void Erase(const Key& key) {
    Entry gone;  // destroyed after the lock is released
    std::lock_guard l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "nw-timers");
    std::unique_lock l(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = entries_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        // A copy: the entry may be stopped and erased while this waits.
        const SteadyTime due = it->first.first;
        cv_.wait_until(l, due);
        continue;
      }
      Entry e = std::move(it->second);
      entries_.erase(it);
      l.unlock();
      if (e.state->ClaimRun()) e.f();
      e = Entry{};  // the callback's captures go before the lock is taken again
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  uint64_t next_ = 1;
  std::thread thread_;  // never joined: the object lives to the process end
};

}  // namespace

TimerHandle ScheduleAt(SteadyTime t, std::function<void()> f) { return TimerThread::Get().Add(t, std::move(f)); }

}  // namespace detail

namespace {

class SystemTimeSource final : public TimeSource {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Nanos d) override { return nw::Sleep(ctx, d); }
  TimerHandle AfterFunc(Nanos d, std::function<void()> f) override {
    return detail::ScheduleAt(Steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                              std::move(f));
  }
};

}  // namespace

TimeSourcePtr SystemTime() {
  static TimeSourcePtr s = std::make_shared<SystemTimeSource>();
  return s;
}

std::pair<Context, CancelFunc> WithTimeoutOn(const Context& parent, Nanos d, TimeSource& time) {
  auto [ctx, cancel] = WithCancel(parent);
  if (d <= Nanos::zero()) {
    cancel.CancelWith(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  // An early end takes the timer out of the queue instead of leaving it
  // there until its time; the timer's callback keeps that registration.
  auto reg = std::make_shared<DoneRegistration>();
  auto timer = time.AfterFunc(d, [cancel = cancel, reg] { cancel.CancelWith(ErrDeadlineExceeded); });
  *reg = ctx.OnDone([timer] { timer.Stop(); });
  return {ctx, cancel};
}

struct Ticker::State {
  std::mutex mu;
  TimeSource* time = nullptr;
  Nanos period{};
  std::function<void()> f;
  TimerHandle next;
  bool stopped = false;
  DoneRegistration done;  // the context whose end stops the runs
};

namespace {

void Halt(const std::shared_ptr<Ticker::State>& s) {
  TimerHandle next;
  {
    std::lock_guard l(s->mu);
    s->stopped = true;
    next = s->next;
  }
  next.Stop();
}

void Arm(const std::shared_ptr<Ticker::State>& s) {
  std::weak_ptr<Ticker::State> weak = s;
  s->next = s->time->AfterFunc(s->period, [weak] {
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard l(st->mu);
      if (st->stopped) return;
    }
    st->f();
    std::lock_guard l(st->mu);
    if (!st->stopped) Arm(st);
  });
}

}  // namespace

Ticker::Ticker(TimeSource& time, Nanos period, std::function<void()> f) : s_(std::make_shared<State>()) {
  s_->time = &time;
  s_->period = period;
  s_->f = std::move(f);
  std::lock_guard l(s_->mu);
  Arm(s_);
}

Ticker& Ticker::operator=(Ticker&& o) noexcept {
  if (this != &o) {
    Stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Ticker::Stop() {
  if (!s_) return;
  Halt(s_);
  DoneRegistration done;  // unregistered after the state's lock is released
  {
    std::lock_guard l(s_->mu);
    done = std::move(s_->done);
  }
  s_.reset();
}

void Ticker::StopWhenDone(const Context& ctx) {
  if (!s_) return;
  std::weak_ptr<State> weak = s_;
  auto reg = ctx.OnDone([weak] {
    if (auto s = weak.lock()) Halt(s);
  });
  std::lock_guard l(s_->mu);
  s_->done = std::move(reg);
}

bool Ticker::Running() const {
  if (!s_) return false;
  std::lock_guard l(s_->mu);
  return !s_->stopped;
}

void RunEvery(const Context& ctx, TimeSource& time, Nanos period, const std::function<void()>& f) {
  if (ctx.Done()) return;
  do {
    f();
  } while (time.Sleep(ctx, period));
}

}  // namespace nw
