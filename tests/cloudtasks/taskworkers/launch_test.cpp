// The launch of the eighteen dispatchers: the table in launch order, the
// site key pair made first (and a failure that starts them all the same),
// rows without a worker reported, and tasks written with the sqlite3 tool
// picked up by their dispatcher one interval after the launch, on the fake
// clock.

#include <condition_variable>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudtasks/taskworkers/launch.hpp"
#include "fakes.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/sealing.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::taskworkers::testing {
namespace {

using namespace std::chrono_literals;
using types::TaskEndStatus;
using types::TaskType;
using ::testing::HasSubstr;

// Type, limit, interval in seconds and concurrency of every row, in launch
// order: the dispatcher table as the task engine and the start-up both
// give it.
struct Row {
  TaskType type;
  int64_t limit;
  int64_t interval;
  int64_t concurrency;
  bool operator==(const Row&) const = default;
};
const std::vector<Row> kTable = {
    {TaskType::ADD_DEVICE_TO_SITE, 100, 15, 5},
    {TaskType::ADD_DEVICE_TO_SITE_V2, 100, 10, 5},
    {TaskType::DISCOVER_AND_ADD_DEVICE, 100, 60, 5},
    {TaskType::SET_UPDATE_WINDOW, 2, 75, 2},
    {TaskType::SET_MAINTENANCE_WINDOW, 2, 75, 2},
    {TaskType::REMOVE_MAINTENANCE_WINDOW, 200, 60, 1},
    {TaskType::CLEAR_UPDATE_WINDOW, 2, 80, 2},
    {TaskType::UPGRADE_FIRMWARE, 5, 85, 5},
    {TaskType::RESTART_APP, 5, 90, 5},
    {TaskType::TEST_TYPE, 10, 120, 1},
    {TaskType::CONFIGURE_DEVICE, 30, 25, 5},
    {TaskType::UPDATE_DEVICE_SOFTWARE, 50, 85, 10},
    {TaskType::REMOVE_DEVICE_FROM_SITE, 100, 60, 1},
    {TaskType::RESTORE_DEVICE, 100, 90, 1},
    {TaskType::REMOVE_APPLICATION, 100, 60, 10},
    {TaskType::ADD_MANAGED_APPLICATION, 100, 60, 10},
    {TaskType::SET_DEVICE_ACCOUNT, 100, 50, 3},
    {TaskType::REMOVE_DEVICE_ACCOUNT, 15, 65, 3},
};

// A worker of any payload that records the tasks it performed.
struct Performed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<TaskType, std::string>> tasks;  // type, task ID

  void Add(TaskType t, std::string id) {
    std::lock_guard l(mu);
    tasks.emplace_back(t, std::move(id));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return tasks.size() >= n; });
  }
  size_t Count() {
    std::lock_guard l(mu);
    return tasks.size();
  }
};
template <class P>
struct Recording final : types::TaskWorker<P> {
  explicit Recording(std::shared_ptr<Performed> p) : performed(std::move(p)) {}
  TaskEndStatus Perform(const types::DispatchedTask<P>& t) override {
    performed->Add(P::kTaskType, t.ID.String());
    return TaskEndStatus::Done;
  }
  std::shared_ptr<Performed> performed;
};

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    db = database::MustOpenCreateDB(dir.path);
    store = eventsource::Handler::New(
        db, {.sealer = std::make_shared<eventsource::KeyFileSealer>(dir.File(eventsource::kSealingKeyFileName))});
    types::MustAddEntityTypes(*store);
    site.ID = "site1";
    site.Name = "Head office";
    site.OrganizationID = "6f1d2c3b-4a5e-4f70-8a9b-0c1d2e3f4a5b";
  }
  void TearDown() override {
    store.reset();
    (void)db->Close();
  }
  void StoreSite() {
    auto tx = store->MustBegin(true);
    tx.MustPut(site);
    tx.MustCommit();
  }
  types::Site StoredSite() {
    types::Site s;
    auto tx = store->MustBegin(false);
    tx.MustGet(site.ID, &s);
    tx.MustRollback();
    return s;
  }
  DeviceWorkers AllDeviceWorkers() {
    DeviceWorkers w;
    w.addDeviceV1 = std::make_shared<Recording<types::AddDeviceV1TaskPayload>>(performed);
    w.addDeviceV2 = std::make_shared<Recording<types::AddDeviceV2TaskPayload>>(performed);
    w.discoverAndAdd = std::make_shared<Recording<types::DiscoverAddDeviceTaskPayload>>(performed);
    w.setTaskStatus = std::make_shared<Recording<types::SetTaskStatusTaskPayload>>(performed);
    w.configure = std::make_shared<Recording<types::ConfigureDeviceTaskPayload>>(performed);
    w.removeFromSite = std::make_shared<Recording<types::RemoveDeviceFromSiteTaskPayload>>(performed);
    w.restore = std::make_shared<Recording<types::RestoreDeviceTaskPayload>>(performed);
    w.setAccount = [this](std::optional<crypto::PrivateKey> key) {
      accountKey = key.has_value();
      return std::make_shared<Recording<types::SetDeviceAccountTaskPayload>>(performed);
    };
    w.removeAccount = std::make_shared<Recording<types::RemoveDeviceAccountTaskPayload>>(performed);
    return w;
  }
  LaunchDeps Deps(bool withWorkers) {
    return {.store = store,
            .db = db,
            .site = site,
            .deployer = withWorkers ? DeployerViews::Of(deployer) : DeployerViews{},
            .devices = withWorkers ? AllDeviceWorkers() : DeviceWorkers{},
            .time = time,
            .fatal = [](const std::string& m) { ADD_FAILURE() << m; }};
  }
  static std::vector<Row> Table(const Launcher& l, bool* allStarted = nullptr) {
    std::vector<Row> out;
    if (allStarted) *allStarted = true;
    for (const auto& r : l.Rows()) {
      out.push_back({r.type, r.retrieveLimit, std::chrono::duration_cast<std::chrono::seconds>(r.retrieveInterval).count(),
                     r.concurrencyLimit});
      if (allStarted) *allStarted = *allStarted && r.started;
    }
    return out;
  }
  // A waiting task written as another program would.
  void InsertWithTool(const std::string& id, TaskType type, const std::string& payload) {
    auto sql = Sprintf(
        "INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, task_status_id, created_at, "
        "updated_at) VALUES ('%s', %d, 2, '11111111-1111-4111-8111-111111111111', 'ACCC8E000001', '%s', 1, "
        "'2024-05-01T08:30:00Z', '2024-05-01T08:30:00Z');",
        id, static_cast<int>(type), payload);
    int status = 0;
    auto out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File(database::kDBFileName)) + " " +
                               nwtest::ShellQuote(sql) + " 2>&1",
                           &status);
    ASSERT_EQ(status, 0) << out;
  }

  nwtest::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::Handler> store;
  types::Site site;
  std::shared_ptr<RecordingDeployer> deployer = std::make_shared<RecordingDeployer>();
  std::shared_ptr<Performed> performed = std::make_shared<Performed>();
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::optional<bool> accountKey;
  Context root = Context::Background();
};

TEST_F(Launch, EveryRowInTheTablesOrderWithTheSiteKeyFirst) {
  StoreSite();
  Launcher l(Deps(true));
  l.Launch(root);
  bool all = false;
  EXPECT_EQ(Table(l, &all), kTable);
  EXPECT_TRUE(all);
  // The pair was made and stored, and the account worker got its key.
  auto stored = StoredSite();
  EXPECT_TRUE(stored.PrivatePem && !stored.PrivatePem->empty());
  EXPECT_TRUE(stored.PublicPem && !stored.PublicPem->empty());
  EXPECT_EQ(accountKey, true);
  l.Stop();
}

// A pair that cannot be stored (a store that knows no site records): the
// error is logged, the account worker runs without a key, every row starts.
TEST_F(Launch, AKeyPairFailureStartsEveryDispatcherAllTheSame) {
  StoreSite();
  nwtest::LogCapture logs;
  auto deps = Deps(true);
  deps.store = eventsource::Handler::New(db, {.sealer = store->Sealer()});
  Launcher l(std::move(deps));
  l.Launch(root);
  bool all = false;
  EXPECT_EQ(Table(l, &all), kTable);
  EXPECT_TRUE(all);
  EXPECT_EQ(accountKey, false);
  EXPECT_THAT(logs.Find(nw::log::LogLevel::Error, "failed to store key pair"), ::testing::SizeIs(1));
  EXPECT_THAT(logs.Find(nw::log::LogLevel::Warn, "failed to parse private key"), ::testing::SizeIs(1));
  l.Stop();
}

TEST_F(Launch, RowsWithoutTheirWorkerSaySoAndStartNothing) {
  StoreSite();
  nwtest::LogCapture logs;
  Launcher l(Deps(false));
  l.Launch(root);
  bool all = true;
  EXPECT_EQ(Table(l, &all), kTable);
  for (const auto& r : l.Rows()) EXPECT_FALSE(r.started);
  EXPECT_THAT(logs.Find(nw::log::LogLevel::Info, "not in this build: the worker of"), ::testing::SizeIs(18));
  EXPECT_EQ(time->PendingTimers(), 0u);
  l.Stop();
}

// Tasks written by the sqlite3 tool after the launch: the second add-device
// form is fetched one interval (10 s) after the launch, the update window
// at 75 s; the deployer gets the window.
TEST_F(Launch, TasksArePickedUpOneIntervalAfterTheLaunch) {
  StoreSite();
  Launcher l(Deps(true));
  l.Launch(root);
  ASSERT_TRUE(time->WaitForTimers(18));
  InsertWithTool("00000000-0000-4000-8000-000000000010", TaskType::ADD_DEVICE_TO_SITE_V2,
                 R"({"userID":"u","username":"root","password":"pass"})");
  InsertWithTool("00000000-0000-4000-8000-000000000005", TaskType::SET_UPDATE_WINDOW,
                 R"({"policyTarget":{"firmware":true},"startHour":1,"stopHour":3})");
  time->Advance(9s);
  EXPECT_EQ(performed->Count(), 0u);
  time->Advance(1s);
  ASSERT_TRUE(performed->WaitFor(1));
  EXPECT_EQ(performed->tasks[0].first, TaskType::ADD_DEVICE_TO_SITE_V2);
  time->Advance(64s);
  EXPECT_TRUE(deployer->Calls().empty());
  time->Advance(1s);
  ASSERT_TRUE(deployer->WaitForCalls(1));
  EXPECT_THAT(deployer->Calls(), ::testing::ElementsAre("SetSchedule 1 3 [] 4"));
  l.Stop();
  // Both ended done in the store.
  auto out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File(database::kDBFileName)) +
                         " 'SELECT task_type_id, task_status_id FROM task ORDER BY task_type_id'");
  EXPECT_EQ(out, "5|2\n10|2\n");
}

}  // namespace
}  // namespace nw::taskworkers::testing
