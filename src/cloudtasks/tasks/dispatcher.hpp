#pragma once
// The task dispatcher: one per payload record type. It wakes up one
// retrieve interval after it started and one interval after each batch has
// ended, fetches the oldest waiting tasks of its type (at most the retrieve
// limit), performs them on its worker with at most the concurrency limit
// running at once, stores each end status, and waits for the whole batch
// before it sleeps again. After a full batch it fetches again at once, and
// a wake (tasks the API just stored) ends its wait. Where a task came from
// (cloud or API) does not change its order: tasks run in the order they
// were stored.
//
//   tasks::Dispatch<types::AddDeviceV2TaskPayload> d(worker, service,
//       {.RetrieveLimit = 100, .RetrieveInterval = 10s, .ConcurrencyLimit = 5});
//   d.Start(ctx);
//   ...
//   d.Stop();   // ends at the next wait; running tasks finish first
//
// Each round (the fetch and its batch) runs on a thread made for it, with
// the batch's other threads (never more than the concurrency limit in all),
// started by a timer on the clock: an idle dispatcher holds no thread. A
// site has a dispatcher for each of its many task types, nearly all idle.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudtasks/tasks/wakeups.hpp"
#include "storage/types/task.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::tasks {

struct DispatchOptions {
  // Most tasks fetched per batch.
  int64_t RetrieveLimit = 100;
  // The pause before the first fetch and between the end of a batch and the
  // next fetch.
  Nanos RetrieveInterval = std::chrono::seconds(10);
  // Most tasks performed at once; values below 1 count as 1.
  int64_t ConcurrencyLimit = 1;
  TimeSourcePtr Time = SystemTime();
  // Ends the process when an end status cannot be stored even after the
  // retries; by default log::Panicf with the message. Tests replace it.
  std::function<void(const std::string& message)> Fatal;
};

// A failing end-status write is retried after 1 s, doubling up to 60 s, for
// up to 15 minutes before the process stops: a restart would perform the
// task again, and tasks such as root passwords, firmware and restores must
// not run twice.
inline constexpr Nanos kEndStatusFirstRetry = std::chrono::seconds(1);
inline constexpr Nanos kEndStatusLongestRetry = std::chrono::seconds(60);
inline constexpr Nanos kEndStatusRetryFor = std::chrono::minutes(15);

// The loop, the batch and the end-status handling, apart from the payload
// record type.
class Dispatcher {
 public:
  struct Job {
    types::UUID ID;
    std::function<types::TaskEndStatus()> Perform;
  };
  using FetchFunc = std::function<Result<std::vector<Job>>()>;
  using EndFunc = std::function<Result<void>(const types::UUID&, types::TaskEndStatus)>;

  Dispatcher(types::TaskType type, DispatchOptions options, FetchFunc fetch, EndFunc end);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher() { Stop(); }

  // Starts the first wait and returns at once; the rounds end when `ctx`
  // ends or at Stop.
  Result<void> Start(const Context& ctx);
  // Raises the stop signal and joins the loop: a waiting loop ends at once;
  // during a batch, the tasks already running finish (and their end status
  // is stored), and the batch's tasks not yet begun stay waiting for the
  // next start. May be called any number of times.
  void Stop();
  // Tasks were just stored: an idle dispatcher starts its round now, a
  // running round fetches once more after its batch. What Wakeups calls;
  // nothing after Stop.
  Wakeups::Func WakeFunc();

  const DispatchOptions& Options() const { return options_; }

 private:
  // Under mu_: the wait for the next round.
  void armLocked();
  // The wait ran out: the round's thread starts. Through the link.
  void fire();
  // Through the link.
  void wake();
  void round(const Context& ctx);
  void RunBatch(const Context& ctx, std::vector<Job>& jobs);
  void RunOne(const Context& ctx, Job& job);
  void StoreEnd(const Context& ctx, const types::UUID& id, types::TaskEndStatus status);

  const types::TaskType type_;
  const std::string typeName_;
  DispatchOptions options_;
  FetchFunc fetch_;
  EndFunc end_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  bool running_ = false;  // a round's thread runs
  bool again_ = false;    // tasks were stored during the round
  Context ctx_ = Context::Background();  // the rounds' parent, set at Start
  TimerHandle timer_;
  // What the timer reaches the dispatcher through: cleared at Stop, under
  // its own lock, so that a timer running then finds none.
  struct Link {
    std::mutex mu;
    Dispatcher* d = nullptr;
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  Group group_;
};

// The dispatcher of payload record P: its worker and its view of the store.
template <class P>
class Dispatch {
 public:
  Dispatch(std::shared_ptr<types::TaskWorker<P>> worker, std::shared_ptr<types::DispatchTaskService<P>> service,
           DispatchOptions options)
      : worker_(std::move(worker)),
        service_(std::move(service)),
        core_(P::kTaskType, std::move(options), [this] { return Fetch(); },
              [this](const types::UUID& id, types::TaskEndStatus s) { return service_->SetEndStatus(id, s); }) {}
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  Result<void> Start(const Context& ctx) { return core_.Start(ctx); }
  void Stop() { core_.Stop(); }
  Wakeups::Func WakeFunc() { return core_.WakeFunc(); }
  const DispatchOptions& Options() const { return core_.Options(); }

 private:
  Result<std::vector<Dispatcher::Job>> Fetch() {
    auto found = service_->FindTasks(core_.Options().RetrieveLimit, 0);
    if (!found) return Unexpected(found.error());
    std::vector<Dispatcher::Job> jobs;
    jobs.reserve(found->Items.size());
    for (auto& t : found->Items) {
      auto task = std::make_shared<types::DispatchedTask<P>>(std::move(t));
      jobs.push_back({task->ID, [w = worker_, task] { return w->Perform(*task); }});
    }
    return jobs;
  }

  std::shared_ptr<types::TaskWorker<P>> worker_;
  std::shared_ptr<types::DispatchTaskService<P>> service_;
  Dispatcher core_;  // last: its loop stops before the worker and the store go
};

}  // namespace nw::tasks
