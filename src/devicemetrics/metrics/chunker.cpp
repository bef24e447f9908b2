#include "devicemetrics/metrics/chunker.hpp"

namespace nw::metrics {

// The tick runs under the state's lock so that Stop waits for one in
// progress: the owner's tick only sets a flag under its own short lock.
struct ResettableTicker::State : std::enable_shared_from_this<State> {
  TimeSourcePtr time;
  Nanos period{};
  std::function<void()> onTick;
  Mutex mu;
  TimerHandle timer NW_GUARDED_BY(mu);
  uint64_t generation NW_GUARDED_BY(mu) = 0;
  bool stopped NW_GUARDED_BY(mu) = false;

  void Arm() NW_REQUIRES(mu) { Arm(period); }
  void Arm(Nanos first) NW_REQUIRES(mu) {
    timer.Stop();
    uint64_t gen = ++generation;
    std::weak_ptr<State> weak = weak_from_this();
    timer = time->AfterFunc(first, [weak, gen] {
      auto s = weak.lock();
      if (!s) return;
      MutexLock l(s->mu);
      if (s->stopped || gen != s->generation) return;
      s->onTick();
      s->Arm();
    });
  }
};

ResettableTicker::ResettableTicker(TimeSourcePtr time, Nanos period, std::function<void()> onTick)
    : s_(std::make_shared<State>()) {
  s_->time = std::move(time);
  s_->period = period;
  s_->onTick = std::move(onTick);
}

void ResettableTicker::Reset() {
  MutexLock l(s_->mu);
  if (s_->stopped) return;
  s_->Arm();
}

void ResettableTicker::ResetAfter(Nanos first) {
  MutexLock l(s_->mu);
  if (s_->stopped) return;
  s_->Arm(first);
}

void ResettableTicker::Stop() {
  MutexLock l(s_->mu);
  s_->stopped = true;
  s_->timer.Stop();
}

Nanos ResettableTicker::Period() const { return s_->period; }

}  // namespace nw::metrics
