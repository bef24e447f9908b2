/*
 * Implements cancellable contexts as a tree of shared states. A context derived from a parent that
 * can end registers a callback there, so the parent's end reaches it, while a child that ends or
 * is destroyed first takes its callback back out. The first Cancel fixes the reason, wakes the
 * waiters and runs the callbacks; later ones do nothing. A state's mutex guards its fields and is
 * released before callbacks run, because they may lock that same state.
 */
#include "util/context.hpp"

#include "util/timer_thread.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace nw {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  bool never = false;  // the background context
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Registration with the parent, dropped when this context ends first.
  std::shared_ptr<State> parent;
  uint64_t parent_id = 0;

  // The child holds its parent strongly, but the parent's callback holds the child weakly, so
  // there is no cycle. Without this removal a long-lived parent would collect one dead callback
  // per finished child.
  ~State() {
    if (parent) parent->Remove(parent_id);
  }
  void Cancel(const Error& why);
  uint64_t Add(std::function<void()> f, bool* ran_now);
  void Remove(uint64_t id) {
    std::lock_guard l(mu);
    callbacks.erase(id);
  }
};

// Takes what it needs under the lock and acts after releasing it: the callback made by WithCancel
// locks this state again to read err.
void Context::State::Cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::shared_ptr<State> p;
  uint64_t pid;
  {
    std::lock_guard l(mu);
    if (done) return;
    done = true;
    err = why;
    // Emptying the map means a callback runs at most once; a Remove that comes later finds nothing
    // and cannot hold it back.
    cbs.swap(callbacks);
    p = std::move(parent);
    pid = parent_id;
  }
  cv.notify_all();
  if (p) p->Remove(pid);
  for (auto& [id, f] : cbs) f();
}

uint64_t Context::State::Add(std::function<void()> f, bool* ran_now) {
  {
    std::lock_guard l(mu);
    if (!done) {
      uint64_t id = next_id++;
      callbacks.emplace(id, std::move(f));
      *ran_now = false;
      return id;
    }
  }
  *ran_now = true;
  // Called without the lock, as in Cancel. The returned 0 is never a real id, since next_id starts
  // at 1.
  f();
  return 0;
}

namespace {

std::shared_ptr<Context::State> Background() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->never = true;
    return st;
  }();
  return s;
}

}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// Does not wait for a callback: one that Cancel has already taken may still run after this
// returns.
void DoneRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) static_cast<Context::State*>(s.get())->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nw::Background()); }

bool Context::Done() const {
  std::lock_guard l(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard l(s_->mu);
  if (!s_->done) return std::nullopt;
  return s_->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  std::lock_guard l(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_until(l, t, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> f) const {
  DoneRegistration r;
  // The background state lives as long as the process and never ends, so storing `f` there would
  // only pile up callbacks.
  if (s_->never) return r;
  bool ran;
  uint64_t id = s_->Add(std::move(f), &ran);
  if (!ran) {
    r.state_ = std::static_pointer_cast<void>(s_);
    r.id_ = id;
  }
  return r;
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(ErrCanceled);
}

void CancelFunc::CancelWith(const Error& why) const {
  if (s_) s_->Cancel(why);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard l(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  if (!parent.s_->never) {
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> weak_parent = parent.s_;
    auto p = parent.s_;
    bool ran;
    uint64_t id = p->Add(
        [weak, weak_parent] {
          auto c = weak.lock();
          auto par = weak_parent.lock();
          if (!c) return;
          // The child reports the parent's reason, so a parent that timed out gives its children
          // the deadline error too.
          Error why = ErrCanceled;
          if (par) {
            std::lock_guard l(par->mu);
            why = par->err;
          }
          c->Cancel(why);
        },
        &ran);
    if (!ran) {
      std::lock_guard l(s->mu);
      s->parent = p;
      s->parent_id = id;
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t) {
  auto [ctx, cancel] = WithCancel(parent);
  bool earlier;
  {
    std::lock_guard l(ctx.s_->mu);
    earlier = !ctx.s_->deadline || t < *ctx.s_->deadline;
    if (earlier) ctx.s_->deadline = t;
  }
  // With a parent due in 5s and `t` in 10s the child keeps 5s and needs no timer, as the parent's
  // end reaches it. A `t` already past ends the context before it is returned.
  if (earlier) {
    if (std::chrono::steady_clock::now() >= t)
      ctx.s_->Cancel(ErrDeadlineExceeded);
    else
      detail::ScheduleAt(t, [weak = std::weak_ptr<Context::State>(ctx.s_)] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace nw
