#pragma once
// An unbuffered hand-off between threads: Send waits until a receiver has
// taken its value, so a sender knows that its request was taken. A send ends
// early when the sender's context ends or the hand-off is closed, and a
// closed hand-off refuses at once, so no sender waits for a receiver that
// is not there. Receivers take values in the order the senders came.
//
//   nw::Handoff<Request> requests(/*open=*/false);
//   requests.Open();                             // the receiver runs
//   ... sender:   auto r = requests.Send(ctx, req);
//   ... receiver: if (auto req = requests.TryReceive()) ...
//   requests.Close();                            // waiting senders return
//
// It is watchable (Ready, Watch), so a receiver can wait on it beside other
// sources with observable::Select.
//
// With a capacity, the first `capacity` waiting values are buffered: their
// senders return at once, and a further sender waits until a receiver has
// taken a value and its own has moved into the buffer.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/signal.hpp"

namespace nw {

// "hand-off is closed": no receiver takes values.
extern const Error ErrHandoffClosed;

template <class T>
class Handoff {
 public:
  explicit Handoff(bool open = true, size_t capacity = 0) : s_(std::make_shared<State>()) {
    s_->open = open;
    s_->capacity = capacity;
  }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() { Close(); }

  // Waits until a receiver takes `v`. ErrHandoffClosed when the hand-off is
  // or becomes closed first, the context's error when it ends first; the
  // value is then not delivered.
  Result<void> Send(const Context& ctx, T v) {
    auto slot = std::make_shared<Slot>(std::move(v));
    {
      std::lock_guard l(s_->mu);
      if (!s_->open) return Err("%w", ErrHandoffClosed);
      if (auto e = ctx.Err()) return Unexpected(*e);
      if (s_->waiting.size() < s_->capacity) slot->state = Slot::kBuffered;
      s_->waiting.push_back(slot);
    }
    s_->arrived.notify_one();
    watchers_.WakeAll();
    auto reg = ctx.OnDone([s = s_] {
      { std::lock_guard l(s->mu); }
      s->settled.notify_all();
    });
    std::unique_lock l(s_->mu);
    s_->settled.wait(l, [&] { return slot->state != Slot::kWaiting || ctx.Done(); });
    if (slot->state == Slot::kTaken || slot->state == Slot::kBuffered) return {};
    if (slot->state == Slot::kWaiting) {
      std::erase(s_->waiting, slot);
      if (auto e = ctx.Err()) return Unexpected(*e);
    }
    return Err("%w", ErrHandoffClosed);
  }

  // The value of the sender that came first, if one waits.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard l(s_->mu);
      if (s_->waiting.empty()) return std::nullopt;
      auto slot = std::move(s_->waiting.front());
      s_->waiting.pop_front();
      out.emplace(std::move(slot->value));
      slot->state = Slot::kTaken;
      // The first sender beyond the buffer moves into it.
      if (s_->capacity > 0 && s_->waiting.size() >= s_->capacity) s_->waiting[s_->capacity - 1]->state = Slot::kBuffered;
    }
    s_->settled.notify_all();
    return out;
  }

  // Waits for a sender and takes its value; absent when `ctx` ended first.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([s = s_] {
      { std::lock_guard l(s->mu); }
      s->arrived.notify_all();
    });
    for (;;) {
      {
        std::unique_lock l(s_->mu);
        s_->arrived.wait(l, [&] { return !s_->waiting.empty() || ctx.Done(); });
        if (s_->waiting.empty()) return std::nullopt;
      }
      if (auto v = TryReceive()) return v;
    }
  }

  // Values buffered or offered by waiting senders.
  size_t Len() const {
    std::lock_guard l(s_->mu);
    return s_->waiting.size();
  }
  // A sender waits (or a value is buffered).
  bool Ready() const {
    std::lock_guard l(s_->mu);
    return !s_->waiting.empty();
  }
  bool IsOpen() const {
    std::lock_guard l(s_->mu);
    return s_->open;
  }

  void Open() {
    std::lock_guard l(s_->mu);
    s_->open = true;
  }
  // Refuses the waiting senders and every later one; buffered values are
  // dropped.
  void Close() {
    {
      std::lock_guard l(s_->mu);
      s_->open = false;
      for (auto& slot : s_->waiting) slot->state = Slot::kRefused;
      s_->waiting.clear();
    }
    s_->settled.notify_all();
  }

  [[nodiscard]] WatchRegistration Watch(std::shared_ptr<Waker> w) { return watchers_.Add(std::move(w)); }

 private:
  struct Slot {
    explicit Slot(T v) : value(std::move(v)) {}
    enum Phase { kWaiting, kBuffered, kTaken, kRefused };
    T value;
    Phase state = kWaiting;
  };
  struct State {
    std::mutex mu;
    std::condition_variable arrived;  // a sender came
    std::condition_variable settled;  // a value was taken or refused
    std::deque<std::shared_ptr<Slot>> waiting;
    bool open = true;
    size_t capacity = 0;
  };
  std::shared_ptr<State> s_;
  Watchers watchers_;
};

}  // namespace nw
