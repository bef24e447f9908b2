#pragma once
// A bounded pool of worker threads with a bounded queue: per-device,
// per-connection and per-message work runs here, never on a thread of its
// own. The workers are the pool's Group; a full queue refuses (TrySubmit)
// or makes the submitter wait (Submit), which is the back-pressure. A task
// submitted with a key folds into a waiting task of the same key: work that
// reads its input when it runs (a device's refresh, say) is queued once
// however often it is asked for before it starts.
//
// Workers are made as the work needs them: one at Start, another whenever a
// task is queued and no worker is free, up to Workers. A pool sized for a
// busy spell (many devices waiting on the network at once) costs a quiet
// process one thread: the workers that had nothing to do for IdleEnd end,
// all but one.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"

namespace nw {

// The queue is full (TrySubmit) or the pool has stopped.
extern const Error ErrPoolFull;
extern const Error ErrPoolStopped;

struct WorkerPoolOptions {
  std::string Name = "pool";
  size_t Workers = 8;
  size_t QueueCapacity = 1024;
  // How long a worker may have nothing to do before it ends (the last one
  // stays); zero keeps every worker until the pool stops.
  Nanos IdleEnd = std::chrono::seconds(10);
  // The clock of IdleEnd; the system's when not set.
  TimeSource* Time = nullptr;
};

class WorkerPool {
 public:
  using Task = std::function<void(const Context&)>;

  explicit WorkerPool(WorkerPoolOptions options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Starts the workers; they end when `ctx` ends or at Stop. Tasks get the
  // workers' context.
  Result<void> Start(const Context& ctx);

  // Queues `task`; ErrPoolFull when the queue is full.
  Result<void> TrySubmit(Task task);
  // Queues `task`, waiting for room until `ctx` ends (its error then).
  Result<void> Submit(const Context& ctx, Task task);
  // As above, but nothing is queued (and no error given) while a task of
  // the same non-empty `key` waits to start; a running one does not fold.
  Result<void> TrySubmit(const std::string& key, Task task);
  Result<void> Submit(const Context& ctx, const std::string& key, Task task);

  // Waits until no task is queued or running (the pool stays started), or
  // until `ctx` ends (its error then) or the pool stops.
  Result<void> Wait(const Context& ctx);

  // Ends the workers (running tasks see their context done) and drops the
  // tasks still queued, within `bound`.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Tasks queued and not started; tasks running now; submissions folded
  // into a waiting task since the start; workers the pool keeps (made, or
  // being made, and not told to end for having nothing to do).
  size_t Pending() const;
  size_t Running() const;
  size_t Folded() const;
  size_t Threads() const;
  const WorkerPoolOptions& Options() const { return options_; }

 private:
  void Work(const Context& ctx);

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // a task was queued, or the pool stops
  std::condition_variable room_cv_;   // a place in the queue came free
  std::condition_variable idle_cv_;   // the last running task ended with nothing queued
  struct Queued {
    std::string key;
    Task task;
  };
  // Under mu_: whether `key` folds into a waiting task (counted), else
  // whether the queue has room.
  bool foldLocked(const std::string& key);
  void pushLocked(const std::string& key, Task task);
  // Under mu_: whether the queue needs one more worker; if so its place is
  // taken (threads_) and its number returned, to be made by spawn() after
  // the lock.
  std::optional<size_t> reserveWorkerLocked();
  void spawn(size_t index);
  TimeSource& time() const;
  // Under mu_: when the idle timer is to be armed, in how long (then it
  // counts as armed); armIdleTimer() arms it after the lock.
  std::optional<Nanos> idleTimerDueLocked();
  void armIdleTimer(Nanos in);
  // The idle timer ran out: the workers idle for IdleEnd end, but one.
  void idleTimerFired();

  std::deque<Queued> queue_;
  std::unordered_set<std::string> waitingKeys_;
  size_t folded_ = 0;
  size_t running_ = 0;
  size_t idle_ = 0;     // workers waiting for a task
  size_t threads_ = 0;  // workers made, or being made, less those told to end
  // The idle workers are idleSince_.size() + ending_: when each of those
  // not told to end came to rest, oldest first. Workers are alike, so the
  // one that takes a task is counted as the last to have come to rest and
  // those to end as the first.
  std::deque<SteadyTime> idleSince_;
  size_t ending_ = 0;  // idle workers told to end, not yet gone
  bool idleTimerArmed_ = false;
  TimerHandle idleTimer_;
  // What the idle timer reaches the pool through: cleared at Stop, under its
  // own lock, so that a timer running then finds no pool.
  struct Link {
    std::mutex mu;
    WorkerPool* pool = nullptr;
  };
  std::shared_ptr<Link> link_;
  bool started_ = false;
  bool stopped_ = false;
  Context ctx_ = Context::Background();  // the workers' parent, set at Start
  // Held while a worker is made, so that Stop's join sees every one of them.
  std::mutex spawn_mu_;
  DoneRegistration wake_;
  Group workers_;
};

}  // namespace nw
