#pragma once
// A serial executor on a WorkerPool: the tasks posted to one strand run one
// at a time and in the order they were posted, on whichever worker of the
// pool is free, never on a thread of the strand's own. Work per connection
// (a protocol's state machine, its events to the caller) goes to the
// connection's strand: a slow connection holds back only itself, and many
// connections share a bounded number of threads.
//
//   auto strand = nw::Strand::New(pool, {.QueueCapacity = 256});
//   strand->TryPost([](const nw::Context&) { ... });   // bounded: data
//   strand->Post([](const nw::Context&) { ... });      // always: control
//   strand->Close();                                   // drops what waits
//
// A strand takes at most one place in the pool's queue at a time, so the
// pool's queue must hold at least as many places as there are strands.

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw {

// TryPost found the strand's queue full; the strand is closed.
extern const Error ErrStrandFull;
extern const Error ErrStrandClosed;

struct StrandOptions {
  // Tasks TryPost may queue; Post queues beyond it.
  size_t QueueCapacity = 256;
  // Tasks run in one turn on a worker before the strand gives it up, so
  // that a busy strand does not keep a worker from the others.
  size_t Batch = 32;
};

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  using Task = WorkerPool::Task;

  static std::shared_ptr<Strand> New(WorkerPool& pool, StrandOptions options = {});
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;
  ~Strand();

  // Queues `task`; ErrStrandFull when QueueCapacity tasks wait already.
  // Never waits.
  Result<void> TryPost(Task task) NW_EXCLUDES(mu_);
  // Queues `task` whatever the queue holds: for the few events that must
  // not be lost. Never waits.
  Result<void> Post(Task task) NW_EXCLUDES(mu_);

  // Drops the tasks still queued and refuses later ones; waits for the task
  // that runs now to end, unless it is called from that task.
  void Close() NW_EXCLUDES(mu_);

  // True on the thread that runs a task of this strand now.
  bool InStrand() const { return runner_.load() == std::this_thread::get_id(); }
  size_t Pending() const NW_EXCLUDES(mu_);
  bool Closed() const NW_EXCLUDES(mu_);

 private:
  Strand(WorkerPool& pool, StrandOptions options) : pool_(pool), options_(options) {}
  Result<void> Enqueue(Task task, bool bounded) NW_EXCLUDES(mu_);
  void Drain(const Context& ctx) NW_EXCLUDES(mu_);
  // Hands a drain to the pool; the pool's error when it refuses, and the
  // strand is then abandoned.
  Result<void> Schedule() NW_EXCLUDES(mu_);
  // The pool will never run a drain (it refused one, or dropped one at its
  // stop): the strand closes and lets go of what waits in it, outside the
  // lock. A waiting task may hold what holds the strand, and nothing would
  // ever run or free it.
  void Abandon() NW_EXCLUDES(mu_);
  struct DrainTicket;

  WorkerPool& pool_;
  const StrandOptions options_;
  mutable Mutex mu_;
  CondVar idle_;
  std::deque<Task> queue_ NW_GUARDED_BY(mu_);
  bool scheduled_ NW_GUARDED_BY(mu_) = false;  // a drain is queued or running
  bool running_ NW_GUARDED_BY(mu_) = false;    // a task runs now
  bool closed_ NW_GUARDED_BY(mu_) = false;
  std::atomic<std::thread::id> runner_{};
};

}  // namespace nw
