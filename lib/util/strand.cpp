#include "util/strand.hpp"

#include "util/format.hpp"

namespace nw {

const Error ErrStrandFull = Error::Sentinel("strand queue is full");
const Error ErrStrandClosed = Error::Sentinel("strand is closed");

std::shared_ptr<Strand> Strand::New(WorkerPool& pool, StrandOptions options) {
  if (options.Batch == 0) options.Batch = 1;
  return std::shared_ptr<Strand>(new Strand(pool, options));
}

Strand::~Strand() = default;

Result<void> Strand::TryPost(Task task) { return Enqueue(std::move(task), true); }
Result<void> Strand::Post(Task task) { return Enqueue(std::move(task), false); }

Result<void> Strand::Enqueue(Task task, bool bounded) {
  {
    MutexLock l(mu_);
    if (closed_) return Err("%w", ErrStrandClosed);
    if (bounded && queue_.size() >= options_.QueueCapacity) return Err("%w", ErrStrandFull);
    queue_.push_back(std::move(task));
    if (scheduled_) return {};
    scheduled_ = true;
  }
  // The pool has stopped (or is smaller than the strands it serves): what
  // waits here would never run.
  if (auto r = Schedule(); !r) return Err("strand cannot run: %w", r.error());
  return {};
}

// A drain in the pool's hands. Dropped unrun (the pool stopped before it
// came), it abandons the strand.
struct Strand::DrainTicket {
  explicit DrainTicket(std::shared_ptr<Strand> s) : strand(std::move(s)) {}
  ~DrainTicket() {
    if (!ran.load()) strand->Abandon();
  }
  std::shared_ptr<Strand> strand;
  std::atomic<bool> ran{false};
};

Result<void> Strand::Schedule() {
  auto ticket = std::make_shared<DrainTicket>(shared_from_this());
  auto r = pool_.TrySubmit([ticket](const Context& ctx) {
    ticket->ran = true;
    ticket->strand->Drain(ctx);
  });
  if (!r) {
    ticket->ran = true;  // abandoned here, once
    Abandon();
  }
  return r;
}

void Strand::Abandon() {
  std::deque<Task> dropped;
  {
    MutexLock l(mu_);
    scheduled_ = false;
    closed_ = true;
    dropped.swap(queue_);
  }
  idle_.NotifyAll();
}

void Strand::Drain(const Context& ctx) {
  for (size_t n = 0;; n++) {
    Task task;
    {
      MutexLock l(mu_);
      if (closed_ || queue_.empty()) {
        scheduled_ = false;
        idle_.NotifyAll();
        return;
      }
      if (n == options_.Batch) break;  // give the worker to the others
      task = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
    }
    runner_.store(std::this_thread::get_id());
    task(ctx);
    task = nullptr;  // the task's captures end outside the lock, in the strand
    runner_.store(std::thread::id{});
    MutexLock l(mu_);
    running_ = false;
    idle_.NotifyAll();
  }
  (void)Schedule();
}

void Strand::Close() {
  std::deque<Task> dropped;
  {
    MutexLock l(mu_);
    closed_ = true;
    dropped.swap(queue_);
    if (!InStrand()) idle_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return !running_; });
  }
  idle_.NotifyAll();
}

size_t Strand::Pending() const {
  MutexLock l(mu_);
  return queue_.size();
}

bool Strand::Closed() const {
  MutexLock l(mu_);
  return closed_;
}

}  // namespace nw
