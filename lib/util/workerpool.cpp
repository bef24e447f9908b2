#include "util/workerpool.hpp"

#include <algorithm>

#include "util/format.hpp"

namespace nw {

const Error ErrPoolFull = Error::Sentinel("worker pool queue is full");
const Error ErrPoolStopped = Error::Sentinel("worker pool is stopped");

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)), link_(std::make_shared<Link>()) {
  link_->pool = this;
}

WorkerPool::~WorkerPool() { (void)Stop(); }  // without a bound Stop cannot time out

Result<void> WorkerPool::Start(const Context& ctx) {
  wake_ = ctx.OnDone([this] {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    idle_cv_.notify_all();
  });
  size_t want;
  {
    std::lock_guard l(mu_);
    ctx_ = ctx;
    started_ = true;
    // One worker now (so that a pool that cannot make threads says so
    // here), more for tasks queued before the start.
    want = std::min(std::max<size_t>(queue_.size(), 1), options_.Workers);
    threads_ += want;
  }
  std::lock_guard s(spawn_mu_);
  for (size_t i = 0; i < want; i++) {
    auto r = workers_.Go(ctx, Sprintf("%s-%d", options_.Name, i), [this](const Context& c) { Work(c); });
    if (!r) {
      {
        std::lock_guard l(mu_);
        threads_ -= want - i;
      }
      if (i == 0) return Err("failed to start worker pool %s: %w", options_.Name, r.error());
      break;  // fewer workers than asked still serve
    }
  }
  return {};
}

std::optional<size_t> WorkerPool::reserveWorkerLocked() {
  // Workers told to end are threads still, until they have left.
  if (!started_ || stopped_ || threads_ + ending_ >= options_.Workers || queue_.size() <= idle_) return std::nullopt;
  return threads_++;
}

void WorkerPool::spawn(size_t index) {
  std::lock_guard s(spawn_mu_);
  Context ctx = Context::Background();
  {
    std::lock_guard l(mu_);
    if (stopped_) {
      threads_--;
      return;
    }
    ctx = ctx_;
  }
  // Workers that ended for having nothing to do are joined here, so that
  // a pool that grows and shrinks keeps no ended threads.
  workers_.Reap();
  auto r = workers_.Go(ctx, Sprintf("%s-%d", options_.Name, index), [this](const Context& c) { Work(c); });
  if (!r) {
    // The workers there are serve the queue; the next task asks again.
    std::lock_guard l(mu_);
    threads_--;
  }
}

bool WorkerPool::foldLocked(const std::string& key) {
  if (key.empty() || !waitingKeys_.contains(key)) return false;
  folded_++;
  return true;
}

void WorkerPool::pushLocked(const std::string& key, Task task) {
  if (!key.empty()) waitingKeys_.insert(key);
  queue_.push_back({key, std::move(task)});
}

Result<void> WorkerPool::TrySubmit(Task task) { return TrySubmit(std::string(), std::move(task)); }

Result<void> WorkerPool::TrySubmit(const std::string& key, Task task) {
  std::optional<size_t> worker;
  {
    std::lock_guard l(mu_);
    if (stopped_) return Err("%w", ErrPoolStopped);
    if (foldLocked(key)) return {};
    if (queue_.size() >= options_.QueueCapacity) return Err("%w", ErrPoolFull);
    pushLocked(key, std::move(task));
    worker = reserveWorkerLocked();
  }
  work_cv_.notify_one();
  if (worker) spawn(*worker);
  return {};
}

Result<void> WorkerPool::Submit(const Context& ctx, Task task) { return Submit(ctx, std::string(), std::move(task)); }

Result<void> WorkerPool::Submit(const Context& ctx, const std::string& key, Task task) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    room_cv_.notify_all();
  });
  std::optional<size_t> worker;
  {
    std::unique_lock l(mu_);
    bool folded = false;
    room_cv_.wait(l, [&] {
      if (stopped_ || ctx.Done()) return true;
      folded = foldLocked(key);
      return folded || queue_.size() < options_.QueueCapacity;
    });
    if (stopped_) return Err("%w", ErrPoolStopped);
    if (folded) return {};
    if (auto e = ctx.Err()) return Unexpected(*e);
    pushLocked(key, std::move(task));
    worker = reserveWorkerLocked();
  }
  work_cv_.notify_one();
  if (worker) spawn(*worker);
  return {};
}

void WorkerPool::Work(const Context& ctx) {
  std::unique_lock l(mu_);
  for (;;) {
    idle_++;
    if (options_.IdleEnd > Nanos::zero()) idleSince_.push_back(time().Steady());
    if (auto in = idleTimerDueLocked()) {
      l.unlock();
      armIdleTimer(*in);
      l.lock();
    }
    work_cv_.wait(l, [&] { return stopped_ || !queue_.empty() || ending_ > 0; });
    idle_--;
    if (stopped_) return;
    if (queue_.empty()) {
      // Told to end (and no longer counted): made again when work needs it.
      ending_--;
      return;
    }
    // Work for a worker told to end lets it stay instead.
    if (ending_ > 0) {
      ending_--;
      threads_++;
    } else if (!idleSince_.empty()) {
      idleSince_.pop_back();
    }
    Task task = std::move(queue_.front().task);
    if (!queue_.front().key.empty()) waitingKeys_.erase(queue_.front().key);
    queue_.pop_front();
    running_++;
    l.unlock();
    room_cv_.notify_one();
    task(ctx);
    task = nullptr;  // its captures go before the lock is taken
    l.lock();
    running_--;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

TimeSource& WorkerPool::time() const { return options_.Time ? *options_.Time : *SystemTime(); }

std::optional<Nanos> WorkerPool::idleTimerDueLocked() {
  if (idleTimerArmed_ || stopped_ || idleSince_.empty() || threads_ <= 1) return std::nullopt;
  idleTimerArmed_ = true;
  return std::max(Nanos::zero(), idleSince_.front() + options_.IdleEnd - time().Steady());
}

void WorkerPool::armIdleTimer(Nanos in) {
  auto t = time().AfterFunc(in, [link = link_] {
    std::lock_guard g(link->mu);
    if (link->pool) link->pool->idleTimerFired();
  });
  std::lock_guard l(mu_);
  idleTimer_ = std::move(t);
}

void WorkerPool::idleTimerFired() {
  std::optional<Nanos> again;
  {
    std::lock_guard l(mu_);
    idleTimerArmed_ = false;
    if (stopped_) return;
    const SteadyTime now = time().Steady();
    // One worker stays whatever the count. Those told to end stop counting
    // now, so that Threads() says what the pool keeps once this returns.
    while (!idleSince_.empty() && idleSince_.front() + options_.IdleEnd <= now && threads_ > 1) {
      idleSince_.pop_front();
      ending_++;
      threads_--;
    }
    again = idleTimerDueLocked();
  }
  work_cv_.notify_all();
  if (again) armIdleTimer(*again);
}

Result<void> WorkerPool::Wait(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    idle_cv_.notify_all();
  });
  std::unique_lock l(mu_);
  idle_cv_.wait(l, [&] { return stopped_ || ctx.Done() || (running_ == 0 && queue_.empty()); });
  if (running_ == 0 && queue_.empty()) return {};
  if (auto e = ctx.Err()) return Unexpected(*e);
  return Err("%w", ErrPoolStopped);
}

Result<void> WorkerPool::Stop(Nanos bound) {
  {
    // From here no idle timer reaches the pool; one running now has ended.
    std::lock_guard g(link_->mu);
    link_->pool = nullptr;
  }
  std::deque<Queued> dropped;
  TimerHandle timer;
  {
    std::lock_guard l(mu_);
    timer = std::move(idleTimer_);
    stopped_ = true;
    dropped.swap(queue_);
    waitingKeys_.clear();
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  idle_cv_.notify_all();
  dropped.clear();
  timer.Stop();
  {
    // A worker being made now is in the group once this lock is ours; any
    // later one sees the stop and is not made.
    std::lock_guard s(spawn_mu_);
  }
  auto r = workers_.Stop(bound);
  wake_.Reset();
  return r;
}

size_t WorkerPool::Pending() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

size_t WorkerPool::Folded() const {
  std::lock_guard l(mu_);
  return folded_;
}

size_t WorkerPool::Threads() const {
  std::lock_guard l(mu_);
  return threads_;
}

size_t WorkerPool::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

}  // namespace nw
