#include "batching/batch.hpp"

namespace nw::batching {

void Signal::Fire() {
  {
    std::lock_guard l(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void Signal::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return fired_; });
}

bool Signal::Wait(const Context& ctx) {
  // The wake-up may still run on the cancelling thread after the waiter
  // has gone: it keeps the signal.
  auto wake = ctx.OnDone([self = shared_from_this()] {
    { std::lock_guard l(self->mu_); }
    self->cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return fired_ || ctx.Done(); });
  return fired_;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return fired_; });
}

bool Signal::Fired() const {
  std::lock_guard l(mu_);
  return fired_;
}

std::shared_ptr<Batch> Batch::NewBatch(std::chrono::nanoseconds interval, size_t maxSize, std::any defaultValue,
                                       TriggerFunc triggerFunc, TimeSourcePtr time) {
  std::shared_ptr<Batch> b(new Batch());
  b->interval_ = interval;
  b->maxSize_ = maxSize;
  b->defaultValue_ = std::move(defaultValue);
  b->triggerFunc_ = std::move(triggerFunc);
  b->time_ = time ? std::move(time) : SystemTime();
  return b;
}

Batch::~Batch() {
  (void)group_.Stop();  // unbounded: cannot time out
  std::map<uint64_t, TimerHandle> timers;
  {
    std::lock_guard l(mutex_);
    timers.swap(timers_);
  }
  for (auto& [id, t] : timers) t.Stop();
}

Result<void> Batch::Start(const Context& ctx) {
  return group_.Go(ctx, "batch", [this](const Context& c) { HandOverLoop(c); });
}

Result<void> Batch::Stop(Nanos bound) { return group_.Stop(bound); }

void Batch::HandOverLoop(const Context& ctx) {
  auto wake = ctx.OnDone([due = due_] {
    { std::lock_guard l(due->mu); }
    due->cv.notify_all();
  });
  for (;;) {
    std::vector<uint64_t> fired;
    {
      std::unique_lock l(due_->mu);
      due_->cv.wait(l, [&] { return !due_->ids.empty() || ctx.Done(); });
      if (ctx.Done()) return;
      fired.swap(due_->ids);
    }
    std::lock_guard l(mutex_);
    for (uint64_t id : fired) {
      // A timer stopped after it fired (size hand-over, Close) no longer
      // counts.
      if (timers_.erase(id) == 0) continue;
      if (timer_ == id) timer_.reset();
      HandOverLocked();
    }
  }
}

void Batch::HandOverLocked() {
  if (!batchItems_.empty()) {
    std::vector<KeyWithData> list;
    list.reserve(batchItems_.size());
    for (auto& [k, v] : batchItems_) list.push_back({k, std::move(v)});
    triggerFunc_(std::move(list));
    for (auto& s : listeners_) s->Fire();
    listeners_.clear();
  }
  timer_.reset();
  batchItems_.clear();
}

void Batch::StartTimerLocked() {
  uint64_t id = nextTimer_++;
  std::weak_ptr<Batch> weak = weak_from_this();
  timers_.emplace(id, time_->AfterFunc(interval_, [weak, id] {
    auto b = weak.lock();
    if (!b) return;
    {
      std::lock_guard l(b->due_->mu);
      b->due_->ids.push_back(id);
    }
    b->due_->cv.notify_all();
  }));
  timer_ = id;
}

void Batch::StopTimerLocked(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second.Stop();
  timers_.erase(it);
}

void Batch::Add(const std::string& key) { AddWithData(key, defaultValue_); }

void Batch::AddWithData(const std::string& key, std::any data) {
  std::lock_guard l(mutex_);
  batchItems_[key] = std::move(data);
  if (maxSize_ != 0 && batchItems_.size() >= maxSize_) {
    if (timer_) StopTimerLocked(*timer_);
    HandOverLocked();
    return;
  }
  if (!timer_) StartTimerLocked();
}

size_t Batch::Size() {
  std::lock_guard l(mutex_);
  return batchItems_.size();
}

void Batch::AddMultiple(const std::vector<std::string>& keys) {
  std::vector<KeyWithData> items;
  items.reserve(keys.size());
  for (const auto& k : keys) items.push_back({k, defaultValue_});
  AddMultipleWithData(items);
}

void Batch::AddMultipleWithData(const std::vector<KeyWithData>& items) {
  std::lock_guard l(mutex_);
  size_t i = 0;
  while (maxSize_ != 0 && batchItems_.size() + (items.size() - i) > maxSize_) {
    size_t room = maxSize_ > batchItems_.size() ? maxSize_ - batchItems_.size() : 0;
    for (size_t k = 0; k < room && i < items.size(); ++k, ++i) batchItems_[items[i].Key] = items[i].AssociatedData;
    HandOverLocked();  // the pending timer keeps running
  }
  for (; i < items.size(); ++i) batchItems_[items[i].Key] = items[i].AssociatedData;
  if (!timer_) StartTimerLocked();
}

std::shared_ptr<Signal> Batch::WaitUntilTrigger() {
  auto s = std::make_shared<Signal>();
  std::lock_guard l(mutex_);
  listeners_.push_back(s);
  return s;
}

void Batch::Close() {
  std::lock_guard l(mutex_);
  if (timer_) StopTimerLocked(*timer_);
  timer_.reset();
  triggerFunc_ = [](std::vector<KeyWithData>) {};
}

}  // namespace nw::batching
