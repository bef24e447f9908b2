#pragma once
// Cancellation. One root context is made by the main routine and cancelled on
// SIGINT/SIGTERM; every long call and background loop takes a context, and
// every blocking wait ends when it is done.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "util/error.hpp"

namespace nw {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;

// Unregisters a done-callback when destroyed (or on Reset).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;
  // Why the context ended; empty while it runs.
  std::optional<Error> Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Waits until the context is done or `d` has passed. True when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;
  void Wait() const;

  // Runs `f` once when the context ends (at once, on this thread, when it
  // already has). `f` must not block for long: it runs on the cancelling
  // thread.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> f) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels its context (idempotent). Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with `why` as its Err() (the first end wins).
  void CancelWith(const Error& why) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// Waits for `d` or until `ctx` is done. True when the full duration passed.
inline bool Sleep(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

}  // namespace nw
