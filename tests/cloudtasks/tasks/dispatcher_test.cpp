// The dispatcher with a worker that records when each task starts and ends
// and holds it until the test lets it go; time is the fake clock, so every
// fetch happens exactly when the test advances it past an interval.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "cloudtasks/tasks/dispatcher.hpp"
#include "fixture.hpp"
#include "support/fake_time.hpp"

namespace nw::tasks::testing {
namespace {

using types::TaskEndStatus;
using Payload = types::SetTaskStatusTaskPayload;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(10);

// Performs a task when the test releases it (or at once with `autoRelease`)
// and ends it with the status its payload names.
class FakeWorker : public types::TaskWorker<Payload> {
 public:
  explicit FakeWorker(std::shared_ptr<nwtest::FakeTime> time) : time_(std::move(time)) {}

  TaskEndStatus Perform(const types::DispatchedTask<Payload>& t) override {
    std::string id = t.TargetID;
    std::unique_lock l(mu_);
    started.push_back(id);
    startAt[id] = time_->Now();
    maxRunning = std::max(maxRunning, ++running);
    cv_.notify_all();
    cv_.wait(l, [&] { return autoRelease || released.count(id); });
    --running;
    ended.push_back(id);
    endAt[id] = time_->Now();
    cv_.notify_all();
    if (throwFor == id) throw std::runtime_error("worker broke");
    return static_cast<TaskEndStatus>(t.Payload.Status);
  }

  void Release(const std::string& id) {
    std::lock_guard l(mu_);
    released.insert(id);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard l(mu_);
    autoRelease = true;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return started.size() >= n; });
  }
  bool WaitEnded(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return ended.size() >= n; });
  }
  template <class F>
  auto Locked(F f) {
    std::lock_guard l(mu_);
    return f();
  }

  std::vector<std::string> started, ended;
  std::map<std::string, TimePoint> startAt, endAt;
  std::set<std::string> released;
  bool autoRelease = false;
  int running = 0, maxRunning = 0;
  std::string throwFor;

 private:
  std::shared_ptr<nwtest::FakeTime> time_;
  std::mutex mu_;
  std::condition_variable cv_;
};

class DispatchTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    time = std::make_shared<nwtest::FakeTime>();
    worker = std::make_shared<FakeWorker>(time);
    service = std::make_shared<DispatchTaskService<Payload>>(db, sealer);
  }
  void TearDown() override {
    if (worker) worker->ReleaseAll();
    dispatch.reset();
    StoreFixture::TearDown();
  }

  // Tasks "T1".."Tn" (the target names them), a second apart, oldest first.
  void AddWaiting(int n, int first = 1, int status = 2) {
    for (int i = first; i < first + n; ++i)
      InsertRow(Id(i).String(), 2, 1, 1, Sprintf(R"({"async":false,"status":%d})", status),
                Sprintf("2024-05-01T%02d:00:00Z", i), kGroup, Sprintf("T%d", i));
  }

  Dispatch<Payload>& Make(int64_t limit, int64_t concurrency, Nanos interval = 60s) {
    DispatchOptions o{.RetrieveLimit = limit, .RetrieveInterval = interval, .ConcurrencyLimit = concurrency,
                      .Time = time, .Fatal = [this](const std::string& m) {
                        std::lock_guard l(fatalMu);
                        fatal.push_back(m);
                      }};
    dispatch = std::make_unique<Dispatch<Payload>>(worker, service, o);
    return *dispatch;
  }
  // Waits until the loop sleeps, then moves time on by `d`.
  void Tick(Nanos d) { ASSERT_TRUE(time->AdvanceWhenWaiting(d)); }
  std::string Status(const std::string& target) {
    return One("SELECT task_status_id FROM task WHERE target = ?", {target});
  }

  std::shared_ptr<nwtest::FakeTime> time;
  std::shared_ptr<FakeWorker> worker;
  std::shared_ptr<DispatchTaskService<Payload>> service;
  std::unique_ptr<Dispatch<Payload>> dispatch;
  std::mutex fatalMu;
  std::vector<std::string> fatal;
};

TEST_F(DispatchTest, LimitTwoConcurrencyTwoTakesTwoAtATimeAndAFullBatchIsFollowedAtOnce) {
  AddWaiting(5);
  auto& d = Make(2, 2);
  const TimePoint t0 = time->Now();
  ASSERT_TRUE(d.Start(Context::Background()));
  Tick(60s);
  ASSERT_TRUE(worker->WaitStarted(2));
  // The two oldest run together; the rest wait for the next batch.
  time->Advance(5s);  // the batch takes a while
  EXPECT_EQ(worker->Locked([&] { return worker->running; }), 2);
  worker->Release("T1");
  ASSERT_TRUE(worker->WaitEnded(1));
  EXPECT_EQ(worker->Locked([&] { return worker->started.size(); }), 2u);
  EXPECT_EQ(Status("T3"), "1");
  worker->Release("T2");
  // The batch was full, so more may wait: the next fetch comes at once,
  // and again after that full one.
  ASSERT_TRUE(worker->WaitStarted(4));
  EXPECT_EQ(Status("T1"), "2");
  EXPECT_EQ(Status("T2"), "2");
  worker->Release("T3");
  worker->Release("T4");
  ASSERT_TRUE(worker->WaitStarted(5));
  worker->Release("T5");
  ASSERT_TRUE(worker->WaitEnded(5));
  // A batch below the limit: the next fetch one interval after it ended.
  ASSERT_TRUE(time->WaitForTimerDueIn(60s));
  d.Stop();
  // Batch by batch, oldest first; the two of a batch start in either order.
  const auto& started = worker->started;
  ASSERT_EQ(started.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(started.begin(), started.begin() + 2), UnorderedElementsAre("T1", "T2"));
  EXPECT_THAT(std::vector<std::string>(started.begin() + 2, started.begin() + 4), UnorderedElementsAre("T3", "T4"));
  EXPECT_EQ(started[4], "T5");
  EXPECT_EQ(worker->startAt["T1"], t0 + 60s);
  EXPECT_EQ(worker->startAt["T2"], t0 + 60s);
  EXPECT_EQ(worker->startAt["T3"], t0 + 65s);
  EXPECT_EQ(worker->startAt["T4"], t0 + 65s);
  EXPECT_EQ(worker->startAt["T5"], t0 + 65s);
  EXPECT_EQ(worker->maxRunning, 2);
  EXPECT_EQ(One("SELECT COUNT(*) FROM task WHERE task_status_id = 2"), "5");
}

TEST_F(DispatchTest, ConcurrencyFiveOverTwelveStartsTheNextWhenAnyEnds) {
  nwtest::LogCapture cap;
  AddWaiting(12);
  auto& d = Make(100, 5, 15s);
  const TimePoint t0 = time->Now();
  ASSERT_TRUE(d.Start(Context::Background()));
  Tick(15s);
  ASSERT_TRUE(worker->WaitStarted(5));
  EXPECT_EQ(worker->Locked([&] { return worker->started.size(); }), 5u);
  time->Advance(3s);
  worker->Release("T3");  // any of the five
  ASSERT_TRUE(worker->WaitStarted(6));
  EXPECT_EQ(worker->Locked([&] { return worker->started.back(); }), "T6");
  EXPECT_EQ(worker->Locked([&] { return worker->startAt["T6"]; }), t0 + 18s);
  for (int i = 1; i <= 12; ++i) {
    time->Advance(1s);
    worker->Release(Sprintf("T%d", i));
  }
  ASSERT_TRUE(worker->WaitEnded(12));
  const TimePoint lastEnd = worker->Locked([&] {
    TimePoint m{};
    for (const auto& [id, t] : worker->endAt) m = std::max(m, t);
    return m;
  });
  // The next fetch comes one interval after the last of the twelve ended.
  ASSERT_TRUE(time->WaitForTimers(1));
  auto fetches = [&] { return cap.Find(log::LogLevel::Debug, "[FindTasks] fetching tasks of type 2 - \"TEST_TYPE\"").size(); };
  EXPECT_EQ(fetches(), 1u);
  time->Advance(lastEnd + 15s - time->Now() - 1ns);
  EXPECT_EQ(fetches(), 1u);
  time->Advance(1ns);
  ASSERT_TRUE(time->WaitForTimers(1));
  d.Stop();
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(worker->maxRunning, 5);
  EXPECT_EQ(worker->started.size(), 12u);
  EXPECT_EQ(One("SELECT COUNT(*) FROM task WHERE task_status_id = 2"), "12");
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "[dispatch] starting work on task ").size(), 12u);
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "of type \"TEST_TYPE\"").size(), 12u);
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "[dispatch] finished work on task \"" + Id(1).String() + "\"").size(), 1u);
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "[FindTasks] fetched 12 tasks of type 2 - \"TEST_TYPE\"").size(), 1u);
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "[FindTasks] fetched 0 tasks of type 2 - \"TEST_TYPE\"").size(), 1u);
}

TEST_F(DispatchTest, ConcurrencyOneIsStrictlySerial) {
  AddWaiting(3);
  auto& d = Make(10, 1);
  ASSERT_TRUE(d.Start(Context::Background()));
  Tick(60s);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(worker->WaitStarted(i));
    time->Advance(1s);
    EXPECT_EQ(worker->Locked([&] { return worker->started.size(); }), static_cast<size_t>(i));
    worker->Release(Sprintf("T%d", i));
    ASSERT_TRUE(worker->WaitEnded(i));
  }
  d.Stop();
  EXPECT_THAT(worker->started, ElementsAre("T1", "T2", "T3"));
  EXPECT_EQ(worker->maxRunning, 1);
  EXPECT_LE(worker->endAt["T1"], worker->startAt["T2"]);
  EXPECT_LE(worker->endAt["T2"], worker->startAt["T3"]);
}

TEST_F(DispatchTest, ATaskAddedDuringABatchWaitsForTheNextFetch) {
  AddWaiting(1);
  auto& d = Make(100, 5);
  ASSERT_TRUE(d.Start(Context::Background()));
  Tick(60s);
  ASSERT_TRUE(worker->WaitStarted(1));
  AddWaiting(1, 2);
  worker->Release("T1");
  worker->Release("T2");
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(worker->Locked([&] { return worker->started.size(); }), 1u);
  EXPECT_EQ(Status("T2"), "1");
  time->Advance(60s);
  ASSERT_TRUE(worker->WaitEnded(2));
  d.Stop();
  EXPECT_EQ(Status("T2"), "2");
}

TEST_F(DispatchTest, EmptyFetchesAndEndStatuses) {
  nwtest::LogCapture cap;
  auto& d = Make(100, 2, 10s);
  worker->ReleaseAll();
  ASSERT_TRUE(d.Start(Context::Background()));
  Tick(10s);
  Tick(10s);
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_TRUE(worker->started.empty());
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "[FindTasks] fetched 0 tasks").size(), 2u);
  // Every end status a worker can give, one it cannot, and a worker that
  // throws: each task is stored once with its status and never run again.
  AddWaiting(1, 1, 1);  // canceled -> 4
  AddWaiting(1, 2, 3);  // failed -> 3
  AddWaiting(1, 3, 4);  // unsupported -> 5
  AddWaiting(1, 4, 9);  // no end status -> stored failed
  AddWaiting(1, 5, 2);  // done, but the worker throws -> failed
  AddWaiting(1, 6, 2);  // done -> 2
  worker->throwFor = "T5";
  Exec("UPDATE task SET updated_at = '2000-01-01T00:00:00Z'");
  Tick(10s);
  ASSERT_TRUE(worker->WaitEnded(6));
  ASSERT_TRUE(time->WaitForTimers(1));
  Tick(10s);
  ASSERT_TRUE(time->WaitForTimers(1));
  d.Stop();
  EXPECT_EQ(worker->started.size(), 6u);
  auto rows = Query("SELECT target, task_status_id, updated_at != '2000-01-01T00:00:00Z' FROM task ORDER BY target");
  EXPECT_THAT(rows, ElementsAre(ElementsAre("T1", "4", "1"), ElementsAre("T2", "3", "1"), ElementsAre("T3", "5", "1"),
                                ElementsAre("T4", "3", "1"), ElementsAre("T5", "3", "1"), ElementsAre("T6", "2", "1")));
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "[dispatch] task \"" + Id(4).String() +
                                                "\" of type \"TEST_TYPE\" ended with the unknown status 9, stored as failed")
                .size(),
            1u);
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "failed with an exception, stored as failed: worker broke").size(), 1u);
  EXPECT_TRUE(fatal.empty());
}

// A store whose end-status writes fail a given number of times.
class FlakyStore : public types::DispatchTaskService<Payload> {
 public:
  Result<types::Found<types::DispatchedTask<Payload>>> FindTasks(int64_t, int64_t) override {
    std::lock_guard l(mu);
    types::Found<types::DispatchedTask<Payload>> f;
    if (!handed) {
      f.Items.push_back({types::UUID{}, "T1", Payload{}});
      f.Total = 1;
      handed = true;
    }
    return f;
  }
  Result<void> SetEndStatus(const types::UUID&, TaskEndStatus) override {
    std::lock_guard l(mu);
    ++calls;
    cv.notify_all();
    if (failures > 0) {
      --failures;
      return Err("database is locked");
    }
    return {};
  }
  int Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  bool WaitCalls(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool handed = false;
  int failures = 0;
  int calls = 0;
};

TEST_F(DispatchTest, AFailedEndStatusIsRetriedWithBackOff) {
  nwtest::LogCapture cap;
  auto flaky = std::make_shared<FlakyStore>();
  flaky->failures = 3;
  worker->ReleaseAll();
  DispatchOptions o{.RetrieveLimit = 10, .RetrieveInterval = 60s, .ConcurrencyLimit = 1, .Time = time,
                    .Fatal = [this](const std::string& m) { fatal.push_back(m); }};
  Dispatch<Payload> d(worker, flaky, o);
  ASSERT_TRUE(d.Start(Context::Background()));
  Tick(60s);
  ASSERT_TRUE(worker->WaitEnded(1));
  const TimePoint performed = time->Now();
  for (Nanos wait : {1s, 2s, 4s}) Tick(wait);
  ASSERT_TRUE(time->WaitForTimers(1));  // the loop sleeps again
  EXPECT_EQ(flaky->Calls(), 4);
  EXPECT_EQ(time->Now(), performed + 7s);
  auto lines = cap.Find(log::LogLevel::Error, "[dispatch] failed to update status for task \"" +
                                                  types::UUID{}.String() + "\", database is locked");
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(fatal.empty());
  d.Stop();
}

TEST_F(DispatchTest, AnEndStatusThatCannotBeStoredEndsTheProcessAfterFifteenMinutes) {
  nwtest::LogCapture cap;
  auto flaky = std::make_shared<FlakyStore>();
  flaky->failures = 1 << 30;
  worker->ReleaseAll();
  DispatchOptions o{.RetrieveLimit = 10, .RetrieveInterval = 60s, .ConcurrencyLimit = 1, .Time = time,
                    .Fatal = [this](const std::string& m) {
                      std::lock_guard l(fatalMu);
                      fatal.push_back(m);
                    }};
  Dispatch<Payload> d(worker, flaky, o);
  ASSERT_TRUE(d.Start(Context::Background()));
  Tick(60s);
  ASSERT_TRUE(flaky->WaitCalls(1));
  // 1 s doubling up to 60 s: 63 s for the first six waits, then 60 s each
  // until 15 minutes have passed since the first failure.
  std::vector<Nanos> waits{1s, 2s, 4s, 8s, 16s, 32s};
  waits.insert(waits.end(), 14, 60s);
  int calls = 1;
  for (Nanos w : waits) {
    ASSERT_TRUE(time->WaitForTimers(1));
    time->Advance(w - 1ns);
    EXPECT_EQ(flaky->Calls(), calls) << "retried early";
    time->Advance(1ns);
    ASSERT_TRUE(flaky->WaitCalls(++calls));
  }
  ASSERT_TRUE(time->WaitForTimers(1));  // the loop sleeps again
  d.Stop();
  EXPECT_EQ(flaky->Calls(), 21);
  ASSERT_EQ(fatal.size(), 1u);
  const std::string line = "[dispatch] failed to update status for task \"" + types::UUID{}.String() +
                           "\", database is locked";
  EXPECT_EQ(fatal[0], line);
  EXPECT_EQ(cap.Find(log::LogLevel::Error, line).size(), 20u);
}

TEST_F(DispatchTest, StopLetsRunningTasksFinishAndLeavesTheRestWaiting) {
  AddWaiting(3);
  auto& d = Make(10, 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(d.Start(ctx));
  EXPECT_FALSE(d.Start(ctx));
  Tick(60s);
  ASSERT_TRUE(worker->WaitStarted(1));
  cancel();
  worker->Release("T1");
  d.Stop();
  d.Stop();
  EXPECT_THAT(worker->started, ElementsAre("T1"));
  EXPECT_EQ(Status("T1"), "2");
  EXPECT_EQ(Status("T2"), "1");
  EXPECT_EQ(Status("T3"), "1");
  EXPECT_EQ(time->PendingTimers(), 0u);
}

// The process's threads whose name starts with "dispatch-".
int DispatchThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("dispatch-")) n++;
  }
  return n;
}

// Waits (at most 10 s) until the count is `n`: a round's thread ends on its
// own once it has armed the next wait.
bool DispatchThreadsBecome(int n) {
  for (int i = 0; i < 1000 && DispatchThreads() != n; i++) std::this_thread::sleep_for(10ms);
  return DispatchThreads() == n;
}

TEST_F(DispatchTest, AWaitingDispatcherHoldsNoThread) {
  // A site has a dispatcher per task type: between rounds none holds a
  // thread, and a round's threads end with it.
  AddWaiting(3);
  auto& d = Make(10, 2);
  ASSERT_TRUE(d.Start(Context::Background()));
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(DispatchThreads(), 0);
  Tick(60s);
  ASSERT_TRUE(worker->WaitStarted(2));
  EXPECT_EQ(DispatchThreads(), 2);
  worker->ReleaseAll();
  ASSERT_TRUE(worker->WaitEnded(3));
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_TRUE(DispatchThreadsBecome(0));
  // The next round still runs, from a thread of its own.
  AddWaiting(1, 4);
  Tick(60s);
  ASSERT_TRUE(worker->WaitEnded(4));
  ASSERT_TRUE(time->WaitForTimers(1));  // the round has ended
  EXPECT_EQ(Status("T4"), "2");
  d.Stop();
  EXPECT_EQ(DispatchThreads(), 0);
}

TEST_F(DispatchTest, AWakeStartsAnIdleRoundNowAndARunningOneFetchesOnceMore) {
  Wakeups wakeups;
  AddWaiting(1);
  auto& d = Make(100, 5);
  const TimePoint t0 = time->Now();
  ASSERT_TRUE(d.Start(Context::Background()));
  auto woken = wakeups.On(Payload::kTaskType, d.WakeFunc());
  ASSERT_TRUE(time->WaitForTimers(1));
  // Another type's tasks leave it waiting; its own start the round now.
  wakeups.Added(types::TaskType::ADD_DEVICE_TO_SITE_V2);
  EXPECT_EQ(time->PendingTimers(), 1u);
  wakeups.Added(Payload::kTaskType);
  ASSERT_TRUE(worker->WaitStarted(1));
  EXPECT_EQ(worker->startAt["T1"], t0);
  // A task stored during the batch is fetched right after it.
  AddWaiting(1, 2);
  wakeups.Added(Payload::kTaskType);
  worker->Release("T1");
  ASSERT_TRUE(worker->WaitStarted(2));
  EXPECT_EQ(worker->startAt["T2"], t0);
  worker->Release("T2");
  ASSERT_TRUE(worker->WaitEnded(2));
  // Then the interval's wait again; after the stop a wake reaches nothing.
  ASSERT_TRUE(time->WaitForTimerDueIn(60s));
  d.Stop();
  AddWaiting(1, 3);
  wakeups.Added(Payload::kTaskType);
  EXPECT_EQ(time->PendingTimers(), 0u);
  EXPECT_EQ(Status("T3"), "1");
}

TEST_F(DispatchTest, StopWhileWaiting) {
  auto& d = Make(10, 3);
  ASSERT_TRUE(d.Start(Context::Background()));
  ASSERT_TRUE(time->WaitForTimers(1));
  d.Stop();
  EXPECT_EQ(time->PendingTimers(), 0u);
}

}  // namespace
}  // namespace nw::tasks::testing
