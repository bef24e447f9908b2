#include "cloudtasks/tasks/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::tasks {

namespace {

bool IsEndStatus(types::TaskEndStatus s) {
  int n = static_cast<int>(s);
  return n >= 1 && n <= 4;
}

}  // namespace

Dispatcher::Dispatcher(types::TaskType type, DispatchOptions options, FetchFunc fetch, EndFunc end)
    : type_(type),
      typeName_(EnumName(type)),
      options_(std::move(options)),
      fetch_(std::move(fetch)),
      end_(std::move(end)) {
  options_.ConcurrencyLimit = std::max<int64_t>(options_.ConcurrencyLimit, 1);
  if (!options_.Time) options_.Time = SystemTime();
  if (!options_.Fatal) options_.Fatal = [](const std::string& m) { nw::log::Panicf("%s", m); };
}

Result<void> Dispatcher::Start(const Context& ctx) {
  std::lock_guard l(mu_);
  if (started_) return Err("the dispatcher of %s has already been started", typeName_);
  started_ = true;
  ctx_ = ctx;
  link_->d = this;
  armLocked();
  return {};
}

void Dispatcher::Stop() {
  {
    // From here no timer reaches this dispatcher; one running now has ended.
    std::lock_guard g(link_->mu);
    link_->d = nullptr;
  }
  TimerHandle timer;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    timer = std::move(timer_);
  }
  timer.Stop();
  (void)group_.Stop();
}

void Dispatcher::armLocked() {
  if (stopped_ || ctx_.Done()) return;
  timer_ = options_.Time->AfterFunc(options_.RetrieveInterval, [link = link_] {
    std::lock_guard g(link->mu);
    if (link->d) link->d->fire();
  });
}

Wakeups::Func Dispatcher::WakeFunc() {
  return [link = link_] {
    std::lock_guard g(link->mu);
    if (link->d) link->d->wake();
  };
}

void Dispatcher::fire() {
  std::lock_guard l(mu_);
  if (stopped_ || ctx_.Done() || running_) return;
  // The previous round's thread has ended: it armed this wait last.
  group_.Reap();
  if (auto r = group_.Go(ctx_, Sprintf("dispatch-%d", static_cast<int>(type_)), [this](const Context& c) { round(c); });
      !r) {
    nw::log::Errorf("[Start] dispatch of %q could not start its round, tried again later: %v", typeName_, r.error());
    armLocked();
    return;
  }
  running_ = true;
}

void Dispatcher::wake() {
  TimerHandle armed;
  {
    std::lock_guard l(mu_);
    if (!started_ || stopped_ || ctx_.Done()) return;
    if (running_) {
      again_ = true;
      return;
    }
    armed = std::move(timer_);
  }
  // A wait that has run out already starts the round itself.
  if (armed.Stop()) fire();
}

void Dispatcher::round(const Context& ctx) {
  for (;;) {
    bool full = false;
    if (auto jobs = fetch_(); !jobs) {
      nw::log::Errorf("[Start] dispatch failed to fetch tasks, %v", jobs.error());
    } else {
      RunBatch(ctx, *jobs);
      // A full batch leaves more waiting, as a thousand devices added at
      // once do: they follow at once instead of an interval per batch.
      full = static_cast<int64_t>(jobs->size()) >= options_.RetrieveLimit;
    }
    std::lock_guard l(mu_);
    if (ctx.Done()) {
      running_ = false;
      return;
    }
    if (full || again_) {
      again_ = false;
      continue;
    }
    running_ = false;
    armLocked();
    return;
  }
}

void Dispatcher::RunBatch(const Context& ctx, std::vector<Job>& jobs) {
  if (jobs.empty()) return;
  // Each runner takes the next task not yet begun, in order, so a task starts
  // as soon as any running one has ended; the loop thread is one runner.
  std::atomic<size_t> next{0};
  auto runner = [&](const Context& c) {
    for (;;) {
      if (c.Done()) return;  // stopping: the rest stay waiting
      size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      RunOne(c, jobs[i]);
    }
  };
  size_t extra = std::min<size_t>(static_cast<size_t>(options_.ConcurrencyLimit), jobs.size()) - 1;
  Group runners;
  for (size_t i = 0; i < extra; ++i) {
    if (auto r = runners.Go(ctx, Sprintf("dispatch-%d-%d", static_cast<int>(type_), i + 1), runner); !r) {
      nw::log::Errorf("[dispatch] running the batch of type %q with fewer tasks at once: %v", typeName_, r.error());
      break;
    }
  }
  runner(ctx);
  runners.Wait();
}

void Dispatcher::RunOne(const Context& ctx, Job& job) {
  const std::string id = job.ID.String();
  nw::log::Debugf("[dispatch] starting work on task %q of type %q", id, typeName_);
  types::TaskEndStatus status = types::TaskEndStatus::Failed;
  try {
    status = job.Perform();
  } catch (const nw::log::PanicError&) {
    throw;
  } catch (const std::exception& e) {
    // Left waiting, the task would end the process again at every start.
    nw::log::Errorf("[dispatch] task %q of type %q failed with an exception, stored as failed: %s", id, typeName_,
                    std::string(e.what()));
    status = types::TaskEndStatus::Failed;
  }
  if (!IsEndStatus(status)) {
    nw::log::Errorf("[dispatch] task %q of type %q ended with the unknown status %d, stored as failed", id, typeName_,
                    static_cast<int>(status));
    status = types::TaskEndStatus::Failed;
  }
  StoreEnd(ctx, job.ID, status);
  nw::log::Debugf("[dispatch] finished work on task %q", id);
}

void Dispatcher::StoreEnd(const Context& ctx, const types::UUID& id, types::TaskEndStatus status) {
  TimeSource& time = *options_.Time;
  const SteadyTime first = time.Steady();
  Nanos wait = kEndStatusFirstRetry;
  for (;;) {
    auto r = end_(id, status);
    if (r) return;
    std::string message = Sprintf("[dispatch] failed to update status for task %q, %v", id.String(), r.error());
    if (time.Since(first) >= kEndStatusRetryFor) {
      options_.Fatal(message);
      return;
    }
    nw::log::Errorf("%s", message);
    if (!time.Sleep(ctx, wait)) {
      nw::log::Errorf("[dispatch] stopped before the end status of task %q was stored; it runs again at the next start",
                      id.String());
      return;
    }
    wait = std::min(wait * 2, kEndStatusLongestRetry);
  }
}

}  // namespace nw::tasks
