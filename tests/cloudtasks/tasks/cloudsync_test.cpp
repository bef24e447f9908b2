// The cloud pull and push loops over the real task store, with a scripted
// task manager client: what is stored and reported in which order, the
// already-stored task, the failures of each step, and the waits on the
// fake clock.

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>

#include "cloudtasks/tasks/client.hpp"
#include "cloudtasks/tasks/cloudsync.hpp"
#include "fixture.hpp"
#include "support/fake_time.hpp"

namespace nw::tasks::testing {
namespace {

using namespace std::chrono_literals;
using nw::log::LogLevel;
using types::TaskEndStatus;
using types::UpdateTaskStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Context bg = Context::Background();

// One call the loops made.
struct Call {
  std::string what;  // "update", "external"
  std::string id;
  int status = 0;
  int type = 0;
  TimePoint created{};
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Call& c) { return o << c.what << " " << c.id << " " << c.status; }

class FakeClient : public types::TaskClient {
 public:
  Result<types::WaitingTasks> GetWaitingTasks(const Context&, const types::UUID&, const types::UUID&) override {
    std::lock_guard l(mu);
    ++gets;
    return waiting;
  }
  Result<void> UpdateTaskStatus(const Context&, const types::UpdateTask& t) override {
    std::lock_guard l(mu);
    calls.push_back({"update", t.TaskID.String(), static_cast<int>(t.TaskStatus)});
    if (failing.count(t.TaskID.String())) return Err("[UpdateTaskStatus] received bad status code (500)");
    return {};
  }
  Result<void> PostExternalTask(const Context&, const types::ExternalTask& t) override {
    std::lock_guard l(mu);
    calls.push_back({"external", t.TaskID.String(), static_cast<int>(t.TaskStatus), static_cast<int>(t.TaskType),
                     t.CreatedAt});
    if (conflicts.count(t.TaskID.String())) {
      Error c = Error::WithPayload(kTaskAlreadyExists, ConflictError{kTaskAlreadyExists});
      return Err("[PostExternalTask] received status code 409 for request with correlationID \"x\": %w", c);
    }
    if (failing.count(t.TaskID.String())) return Err("[PostExternalTask] received bad status code (500)");
    return {};
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  std::mutex mu;
  Result<types::WaitingTasks> waiting = types::WaitingTasks{};
  std::set<std::string> failing, conflicts;
  std::vector<Call> calls;
  std::atomic<int> gets{0};
};

// The store's push view, failing its cloud listing when told.
class FailingUnsynced : public types::UnSynchronizedTaskService {
 public:
  explicit FailingUnsynced(std::shared_ptr<types::UnSynchronizedTaskService> s) : s_(std::move(s)) {}
  Result<std::vector<types::UnSynchronizedCloudTask>> FindCloudTasks() override {
    if (failCloud) return Err("database is locked");
    return s_->FindCloudTasks();
  }
  Result<std::vector<types::UnSynchronizedLocalTask>> FindLocalTasks() override { return s_->FindLocalTasks(); }
  Result<void> SetSynchronized(const types::UUID& id) override { return s_->SetSynchronized(id); }
  bool failCloud = false;

 private:
  std::shared_ptr<types::UnSynchronizedTaskService> s_;
};

const types::UUID kOrg = Must(types::UUID::Parse("3f1c2b4a-5d6e-4f70-8a9b-0c1d2e3f4a5b"));
const types::UUID kSite = Must(types::UUID::Parse("5b0c6f1e-2f7e-4d55-9d0a-6f0b1e2c3d4e"));

class Sync : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    client = std::make_shared<FakeClient>();
    time = std::make_shared<nwtest::FakeTime>();
    unsyncedView = std::make_shared<FailingUnsynced>(unsynced);
    pull = std::make_unique<CloudPull>(client, cloud, kOrg, kSite, CloudPullOptions{.Time = time});
    // Cycles called directly do not pause; the loop's own test does.
    push = std::make_unique<CloudPush>(client, unsyncedView, kOrg, kSite,
                                       CloudPushOptions{.Time = time, .RateLimit = Nanos::zero()});
  }
  void TearDown() override {
    pull.reset();
    push.reset();
    StoreFixture::TearDown();
  }
  static types::CloudTask Task(int n, std::string target = "ACCC8E000001") {
    auto p = std::make_shared<types::UpgradeFirmwareTaskPayload>();
    p->Version = "11.9.60";
    return {Id(n), Id(100), std::move(target), p};
  }
  void End(int n, int stored) { Exec("UPDATE task SET task_status_id = ? WHERE id = ?", {stored, Id(n).String()}); }
  std::string Marker(int n) { return One("SELECT COUNT(*) FROM task_unsynchronized WHERE id = ?", {Id(n).String()}); }

  std::shared_ptr<FakeClient> client;
  std::shared_ptr<nwtest::FakeTime> time;
  std::shared_ptr<FailingUnsynced> unsyncedView;
  std::unique_ptr<CloudPull> pull;
  std::unique_ptr<CloudPush> push;
};

TEST_F(Sync, APullStoresAndReportsTheTasksAndReportsTheUnmappableOnes) {
  nwtest::LogCapture logs;
  // Id(3) is stored as a task of another type: refused, not reported.
  ASSERT_TRUE(cloud->AddTask({Id(3), Id(100), "ACCC8E000001", std::make_shared<types::UpdateDeviceSoftwareTaskPayload>()}));
  client->waiting = types::WaitingTasks{{Task(1), Task(2), Task(3)}, {Id(9).String(), "not-a-uuid"}};
  pull->Cycle(bg);
  EXPECT_THAT(client->Calls(), ElementsAre(Call{"update", Id(1).String(), 2}, Call{"update", Id(2).String(), 2},
                                           Call{"update", Id(9).String(), 5}));
  EXPECT_EQ(One("SELECT COUNT(*) FROM task WHERE task_source_id = 1 AND task_status_id = 1"), "3");
  EXPECT_EQ(One("SELECT COUNT(*) FROM task WHERE id = ?", {Id(9).String()}), "0");
  auto refused = logs.Find(LogLevel::Error, "[Start] failed to create cloud task \"" + Id(3).String() + "\", ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0], HasSubstr("UNIQUE constraint failed: task.id: another task is stored under this ID (type 11"));
  EXPECT_EQ(logs.Find(LogLevel::Error, "[Start] failed to parse unsupported task ID \"not-a-uuid\" to uuid, ").size(),
            1u);
}

TEST_F(Sync, FailuresOfAPullAreLoggedAndChangeNothing) {
  nwtest::LogCapture logs;
  client->waiting = Err("[GetWaitingTasks] received bad status code for request with correlationID \"c\", 404");
  pull->Cycle(bg);
  EXPECT_THAT(client->Calls(), IsEmpty());
  EXPECT_THAT(logs.Find(LogLevel::Warn, "[Start] error occurred while fetching waiting tasks in the cloud, "
                                        "[GetWaitingTasks] received bad status code"),
              ::testing::SizeIs(1));
  // A failed dispatched report leaves the task stored; a failed unsupported
  // report has its own line.
  client->waiting = types::WaitingTasks{{Task(1)}, {Id(9).String()}};
  client->failing = {Id(1).String(), Id(9).String()};
  pull->Cycle(bg);
  EXPECT_EQ(One("SELECT COUNT(*) FROM task"), "1");
  EXPECT_EQ(logs.Find(LogLevel::Error, "[Start] failed to update task status in the cloud for task \"" +
                                           Id(1).String() + "\", ").size(),
            1u);
  EXPECT_EQ(logs.Find(LogLevel::Error, "[Start] failed to update task status in the cloud for unsupported task \"" +
                                           Id(9).String() + "\", ").size(),
            1u);
}

TEST_F(Sync, ATaskListedAgainIsReportedWithItsStoredState) {
  nwtest::LogCapture logs;
  client->waiting = types::WaitingTasks{{Task(1), Task(2)}, {}};
  pull->Cycle(bg);
  End(2, 3);  // FAILED
  ASSERT_TRUE(unsynced->SetSynchronized(Id(2)));
  // Listed again: 1 still waits (2), 2 has ended failed (4), also reported
  // already.
  pull->Cycle(bg);
  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], (Call{"update", Id(1).String(), 2}));
  EXPECT_EQ(calls[3], (Call{"update", Id(2).String(), 4}));
  EXPECT_EQ(logs.Find(LogLevel::Info, "is already stored, reported its status again").size(), 2u);
  EXPECT_THAT(logs.Find(LogLevel::Error, "[Start]"), IsEmpty());
  // The same ID with another target is another task.
  client->waiting = types::WaitingTasks{{Task(1, "OTHER")}, {}};
  pull->Cycle(bg);
  EXPECT_EQ(client->Calls().size(), 4u);
  EXPECT_EQ(logs.Find(LogLevel::Error, "[Start] failed to create cloud task").size(), 1u);
}

TEST_F(Sync, APushReportsEndedCloudTasksAndRegistersEndedLocalTasks) {
  nwtest::LogCapture logs;
  // Cloud: 1 failed, 2 still waiting, 3 canceled but its report fails.
  for (int n : {1, 2, 3}) ASSERT_TRUE(cloud->AddTask(Task(n)));
  End(1, 3);
  End(3, 4);
  client->failing = {Id(3).String()};
  // Local: 10 done (type 10), 11 failed and already known to the cloud, 12
  // of a type the cloud cannot take.
  InsertRow(Id(10).String(), 10, 2, 2, "{}", "2024-05-01T08:30:00Z");
  InsertRow(Id(11).String(), 7, 2, 3, "{}", "2024-05-01T08:31:00Z");
  InsertRow(Id(12).String(), 3, 2, 5, "{}", "2024-05-01T08:32:00Z");
  client->conflicts = {Id(11).String()};
  ASSERT_TRUE(push->Cycle(bg));
  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Call{"update", Id(1).String(), 4}));
  EXPECT_EQ(calls[1], (Call{"update", Id(3).String(), 1}));
  EXPECT_EQ(calls[2].what, "external");
  EXPECT_EQ(calls[2].id, Id(10).String());
  EXPECT_EQ(calls[2].status, 3);
  EXPECT_EQ(calls[2].type, 2);
  EXPECT_EQ(calls[2].created, Must(ParseRFC3339("2024-05-01T08:30:00Z")));
  EXPECT_EQ(calls[3].type, 3);
  EXPECT_EQ(calls[3].status, 4);
  EXPECT_EQ(Marker(1), "0");
  EXPECT_EQ(Marker(2), "1");
  EXPECT_EQ(Marker(3), "1");
  EXPECT_EQ(Marker(10), "0");
  EXPECT_EQ(Marker(11), "0");  // the conflict counts as accepted
  EXPECT_EQ(Marker(12), "1");
  EXPECT_EQ(logs.Find(LogLevel::Info, "[syncLocalTask] failed to post external task \"" + Id(11).String() +
                                          "\" to cloud because it already exists: ").size(),
            1u);
  EXPECT_THAT(logs.Find(LogLevel::Error, "[Start] cloudpush routine failed to sync task"),
              ElementsAre("[Start] cloudpush routine failed to sync task \"" + Id(3).String() +
                              "\", [syncCloudTask] failed to update task \"" + Id(3).String() +
                              "\" in the cloud, [UpdateTaskStatus] received bad status code (500)",
                          "[Start] cloudpush routine failed to sync task \"" + Id(12).String() +
                              "\", [syncLocalTask] failed to map task, [mapToExternalTaskType] invalid task type"));
  EXPECT_EQ(logs.Find(LogLevel::Debug, "[Start] cloudpush routine found 2 unsynced cloud tasks").size(), 1u);
}

TEST_F(Sync, WhenTheCloudTasksCannotBeListedNoLocalTaskIsPushed) {
  nwtest::LogCapture logs;
  InsertRow(Id(10).String(), 10, 2, 2, "{}");
  unsyncedView->failCloud = true;
  ASSERT_TRUE(push->Cycle(bg));
  EXPECT_THAT(client->Calls(), IsEmpty());
  EXPECT_EQ(logs.Find(LogLevel::Error, "[Start] cloudpush routine failed to fetch unsynced cloud tasks, database is "
                                       "locked").size(),
            1u);
}

TEST_F(Sync, ThePushLoopPausesTwoSecondsAfterEveryTaskAndStopEndsAPause) {
  for (int n : {1, 2, 3}) {
    ASSERT_TRUE(cloud->AddTask(Task(n)));
    End(n, 2);
  }
  InsertRow(Id(10).String(), 10, 2, 2, "{}", "2024-05-01T08:30:00Z");
  InsertRow(Id(11).String(), 10, 2, 3, "{}", "2024-05-01T08:31:00Z");
  push = std::make_unique<CloudPush>(client, unsynced, kOrg, kSite, CloudPushOptions{.Time = time});
  ASSERT_TRUE(push->Start(bg));
  EXPECT_FALSE(push->Start(bg));
  ASSERT_TRUE(time->AdvanceWhenWaiting(59s));
  EXPECT_THAT(client->Calls(), IsEmpty());
  time->Advance(1s);  // the first cycle, one interval after Start
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(time->WaitForTimers(1));
    EXPECT_EQ(client->Calls().size(), i);  // one task, then its pause
    time->Advance(2s);
  }
  // The sixth wait is the interval.
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(client->Calls().size(), 5u);
  time->Advance(59s);
  EXPECT_EQ(client->Calls().size(), 5u);
  // Next cycle: a task ended meanwhile, then Stop during its pause.
  End(10, 2);
  Exec("INSERT INTO task_unsynchronized (id) VALUES (?)", {Id(10).String()});
  time->Advance(1s);
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(client->Calls().size(), 6u);
  push->Stop();
  push->Stop();
}

TEST_F(Sync, ThePullLoopPullsOneIntervalAfterEachCycle) {
  ASSERT_TRUE(pull->Start(bg));
  ASSERT_TRUE(time->AdvanceWhenWaiting(119s));
  EXPECT_EQ(client->gets, 0);
  time->Advance(1s);
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(client->gets, 1);
  time->Advance(120s);
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(client->gets, 2);
  pull->Stop();
}

TEST(SyncStatuses, TheReportedStatusOfEachEndStatus) {
  EXPECT_EQ(ReportedStatus(TaskEndStatus::Canceled), UpdateTaskStatus::Canceled);
  EXPECT_EQ(ReportedStatus(TaskEndStatus::Done), UpdateTaskStatus::Done);
  EXPECT_EQ(ReportedStatus(TaskEndStatus::Failed), UpdateTaskStatus::Failed);
  EXPECT_EQ(ReportedStatus(TaskEndStatus::Unsupported), UpdateTaskStatus::Unsupported);
  EXPECT_FALSE(ReportedStatus(static_cast<TaskEndStatus>(0)));
  EXPECT_FALSE(ReportedStatus(static_cast<TaskEndStatus>(5)));
}

}  // namespace
}  // namespace nw::tasks::testing
