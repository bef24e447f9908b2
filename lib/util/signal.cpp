#include "util/signal.hpp"

#include <algorithm>

namespace nw {

void Waker::Wake() {
  {
    std::lock_guard l(s_->mu);
    ++s_->count;
  }
  s_->cv.notify_all();
}

uint64_t Waker::Count() const {
  std::lock_guard l(s_->mu);
  return s_->count;
}

bool Waker::WaitPast(const Context& ctx, uint64_t seen) {
  auto reg = ctx.OnDone([s = s_] {
    { std::lock_guard l(s->mu); }
    s->cv.notify_all();
  });
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->count != seen || ctx.Done(); });
  return s_->count != seen;
}

struct WatchRegistration::List {
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::shared_ptr<Waker>>> wakers;
  uint64_t next = 1;
};

WatchRegistration& WatchRegistration::operator=(WatchRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void WatchRegistration::Reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::shared_ptr<Waker> gone;  // dropped after the list's lock
  {
    std::lock_guard l(s->mu);
    auto it = std::find_if(s->wakers.begin(), s->wakers.end(), [&](const auto& e) { return e.first == id_; });
    if (it != s->wakers.end()) {
      gone = std::move(it->second);
      s->wakers.erase(it);
    }
  }
  id_ = 0;
}

Watchers::Watchers() : s_(std::make_shared<WatchRegistration::List>()) {}

WatchRegistration Watchers::Add(std::shared_ptr<Waker> w) {
  std::lock_guard l(s_->mu);
  uint64_t id = s_->next++;
  s_->wakers.emplace_back(id, std::move(w));
  return WatchRegistration(s_, id);
}

void Watchers::WakeAll() {
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard l(s_->mu);
    if (s_->wakers.empty()) return;
    wake.reserve(s_->wakers.size());
    for (const auto& [id, w] : s_->wakers) wake.push_back(w);
  }
  for (const auto& w : wake) w->Wake();
}

void Signal::Raise() {
  {
    std::lock_guard l(s_->mu);
    s_->raised = true;
  }
  s_->cv.notify_all();
  watchers_.WakeAll();
}

bool Signal::Ready() const {
  std::lock_guard l(s_->mu);
  return s_->raised;
}

bool Signal::Take() {
  std::lock_guard l(s_->mu);
  return std::exchange(s_->raised, false);
}

bool Signal::Wait(const Context& ctx) {
  auto reg = ctx.OnDone([s = s_] {
    { std::lock_guard l(s->mu); }
    s->cv.notify_all();
  });
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->raised || ctx.Done(); });
  return std::exchange(s_->raised, false);
}

}  // namespace nw
