#include "http/detail/pools.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "util/cores.hpp"
#include "util/format.hpp"

namespace nw::http {

namespace {

thread_local detail::ThreadSlot* tls_slot = nullptr;
thread_local IoPool::Impl* tls_pool = nullptr;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kExtraIdle = std::chrono::seconds(5);

}  // namespace

namespace detail {

BusyScope::BusyScope() : slot_(tls_slot), saved_(0) {
  if (!slot_) return;
  saved_ = slot_->busy_since.load(std::memory_order_relaxed);
  if (saved_ == 0) {
    // Store, then look: the watchdog sets its flag, then looks at the slots,
    // so one of the two always sees the other.
    slot_->busy_since.store(NowNanos(), std::memory_order_seq_cst);
    if (tls_pool->watchdog_sleeping.load(std::memory_order_seq_cst)) tls_pool->Wake();
  }
}

BusyScope::~BusyScope() {
  if (slot_ && saved_ == 0) slot_->busy_since.store(0, std::memory_order_relaxed);
}

}  // namespace detail

size_t IoPool::DefaultLoops() {
  size_t hw = static_cast<size_t>(UsableCores());
  return std::clamp<size_t>(hw / 2, 1, 4);
}

std::shared_ptr<IoPool> IoPool::New(IoPoolOptions opts) {
  if (opts.Loops == 0) opts.Loops = DefaultLoops();
  if (opts.MaxThreads == 0) opts.MaxThreads = 1024;
  opts.MaxThreads = std::max(opts.MaxThreads, opts.Loops);
  std::shared_ptr<IoPool> p(new IoPool());
  p->impl_ = std::make_unique<Impl>();
  auto& impl = *p->impl_;
  impl.opts = opts;
  for (size_t i = 0; i < opts.Loops; ++i) {
    impl.loops.push_back(std::make_unique<detail::Loop>());
    impl.loops.back()->index = i;
    impl.loops.back()->guard.emplace(boost::asio::make_work_guard(impl.loops.back()->io));
  }
  // A loop without a thread of its own still runs on the threads the
  // watchdog adds once work waits on it.
  for (auto& l : impl.loops)
    if (auto r = impl.AddThread(*l, false); !r) nw::log::Errorf("%s", r.error().Message());
  if (auto r = impl.watchdog.Go(Context::Background(), "nw-io-watch", [&impl](const Context& ctx) { impl.Watch(ctx); }); !r)
    nw::log::Errorf("http: event loops without a watchdog: %s", r.error().Message());
  return p;
}

IoPool::~IoPool() {
  if (!impl_) return;
  {
    MutexLock g(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.NotifyAll();
  (void)impl_->watchdog.Stop();
  for (auto& l : impl_->loops) {
    l->guard.reset();
    l->io.stop();
  }
  (void)impl_->threads.Stop();
}

size_t IoPool::Loops() const { return impl_->loops.size(); }
size_t IoPool::Threads() const { return impl_->live_threads.load(); }

Result<void> IoPool::Impl::AddThread(detail::Loop& l, bool extra) {
  ++live_threads;
  {
    MutexLock g(l.mu);
    ++l.starting;
  }
  auto r = threads.Go(Context::Background(), Sprintf("nw-io-%d", l.index),
                      [this, &l, extra](const Context&) { RunLoopThread(l, extra); });
  if (r) return {};
  {
    MutexLock g(l.mu);
    --l.starting;
  }
  --live_threads;
  return Err("http: event loop %d: %w", l.index, r.error());
}

void IoPool::Impl::RunLoopThread(detail::Loop& l, bool extra) {
  detail::ThreadSlot slot;
  tls_slot = &slot;
  tls_pool = this;
  {
    MutexLock g(l.mu);
    l.slots.push_back(&slot);
    --l.starting;
  }
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    try {
      if (!extra) {
        l.io.run();
        break;
      }
      size_t n = l.io.run_one_for(std::chrono::seconds(1));
      if (l.io.stopped()) break;
      auto now = std::chrono::steady_clock::now();
      if (n) {
        idle_since = now;
      } else if (now - idle_since > kExtraIdle) {
        break;  // not needed any more
      }
    } catch (const std::exception& e) {
      // A completion handler must never throw; keep the loop alive if one does.
      nw::log::Errorf("http: event loop: %s", e.what());
    }
  }
  {
    MutexLock g(l.mu);
    l.slots.erase(std::find(l.slots.begin(), l.slots.end(), &slot));
  }
  tls_slot = nullptr;
  tls_pool = nullptr;
  --live_threads;
  if (extra) ++ended_threads;
}

void IoPool::Impl::Wake() {
  MutexLock g(mu);
  watchdog_sleeping = false;
  cv.NotifyAll();
}

bool IoPool::Impl::AnyBusy() {
  for (auto& l : loops) {
    MutexLock lg(l->mu);
    for (auto* s : l->slots)
      if (s->busy_since.load(std::memory_order_seq_cst)) return true;
  }
  return false;
}

void IoPool::Impl::Watch(const Context&) {
  auto quiet_since = std::chrono::steady_clock::now();
  // Per loop: when the system refused a thread, when to ask again, so that
  // a shortage costs one log line and a retry now and then.
  std::vector<std::chrono::steady_clock::time_point> retry_at(loops.size());
  MutexLock g(mu);
  while (!stop) {
    cv.WaitFor(mu, kTick, [&]() NW_REQUIRES(mu) { return stop; });
    if (stop) break;
    g.Unlock();
    // Threads that ended after a busy spell are joined here, off the loops.
    if (ended_threads.load() > 0) ended_threads -= threads.Reap();
    int64_t now = NowNanos();
    auto steady = std::chrono::steady_clock::now();
    int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.StallThreshold).count();
    bool any_busy = false;
    for (auto& l : loops) {
      size_t stuck = 0, total = 0;
      {
        MutexLock lg(l->mu);
        total = l->slots.size() + l->starting;
        for (auto* s : l->slots) {
          int64_t since = s->busy_since.load(std::memory_order_seq_cst);
          if (since) any_busy = true;
          if (since && now - since > limit) ++stuck;
        }
      }
      if (total == 0) any_busy = true;  // a loop without a thread: keep trying to give it one
      if (stuck != total || live_threads.load() >= opts.MaxThreads || steady < retry_at[l->index]) continue;
      auto r = AddThread(*l, total > 0);
      if (r) {
        retry_at[l->index] = {};
      } else {
        if (retry_at[l->index] == std::chrono::steady_clock::time_point{}) nw::log::Errorf("%s", r.error().Message());
        retry_at[l->index] = steady + std::chrono::milliseconds(100);
      }
    }
    g.Lock();
    auto t = std::chrono::steady_clock::now();
    if (any_busy) quiet_since = t;
    if (t - quiet_since > std::chrono::milliseconds(100)) {
      // Nothing runs: sleep until a handler starts.
      watchdog_sleeping.store(true, std::memory_order_seq_cst);
      g.Unlock();
      bool busy = AnyBusy();
      g.Lock();
      if (busy) {
        watchdog_sleeping = false;
        continue;
      }
      cv.Wait(mu, [&]() NW_REQUIRES(mu) { return stop || !watchdog_sleeping; });
      quiet_since = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace nw::http
