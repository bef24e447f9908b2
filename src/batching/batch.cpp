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

bool Signal::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return fired_; });
}

bool Signal::Fired() const {
  std::lock_guard l(mu_);
  return fired_;
}

std::shared_ptr<Batch> Batch::NewBatch(std::chrono::nanoseconds interval, size_t maxSize, std::any defaultValue,
                                       TriggerFunc triggerFunc) {
  std::shared_ptr<Batch> b(new Batch());
  b->interval_ = interval;
  b->maxSize_ = maxSize;
  b->defaultValue_ = std::move(defaultValue);
  b->triggerFunc_ = std::move(triggerFunc);
  b->timer_thread_ = std::thread([raw = b.get()] { raw->TimerLoop(); });
  return b;
}

Batch::~Batch() {
  {
    std::lock_guard l(mutex_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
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
  timers_.emplace(id, std::chrono::steady_clock::now() + interval_);
  timer_ = id;
  timer_cv_.notify_all();
}

void Batch::TimerLoop() {
  std::unique_lock l(mutex_);
  for (;;) {
    if (stopping_) return;
    if (timers_.empty()) {
      timer_cv_.wait(l);
      continue;
    }
    auto next = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second < next->second) next = it;
    if (const auto deadline = next->second; std::chrono::steady_clock::now() < deadline) {
      // A copy: the timer's entry may be erased while the lock is released,
      // and the wait reads the deadline again when it wakes.
      timer_cv_.wait_until(l, deadline);
      continue;
    }
    timers_.erase(next);
    HandOverLocked();
  }
}

void Batch::Add(const std::string& key) { AddWithData(key, defaultValue_); }

void Batch::AddWithData(const std::string& key, std::any data) {
  std::lock_guard l(mutex_);
  batchItems_[key] = std::move(data);
  if (maxSize_ != 0 && batchItems_.size() >= maxSize_) {
    if (timer_) timers_.erase(*timer_);
    HandOverLocked();
    return;
  }
  if (!timer_) StartTimerLocked();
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
  if (timer_) timers_.erase(*timer_);
  timer_.reset();
  triggerFunc_ = [](std::vector<KeyWithData>) {};
}

}  // namespace nw::batching
