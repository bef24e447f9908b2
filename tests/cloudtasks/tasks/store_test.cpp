// The task store: what each service writes and reads, the paging and
// filters of the task list, group summaries, the unreported tasks of each
// source, end statuses, sealed passwords, and rows that other programs wrote
// badly.

#include <map>
#include <regex>
#include <set>

#include <gmock/gmock.h>

#include "fixture.hpp"
#include "util/strings.hpp"

namespace nw::tasks::testing {
namespace {

using types::TaskEndStatus;
using types::TaskSource;
using types::TaskStatus;
using types::TaskType;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using Store = StoreFixture;

// Used with regex_match, which must cover the whole text, so a fraction of a second or a numeric
// offset instead of Z fails the check.
const std::regex kRFC3339("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");

// Builds a payload of type TEST_TYPE whose end status is the argument. Tests that need two rows
// with different payload text pass another status; the other fields keep their defaults.
std::shared_ptr<types::SetTaskStatusTaskPayload> TestPayload(types::SetTaskStatusTaskPayloadTaskStatus s =
                                                                  types::SetTaskStatusTaskPayloadTaskStatus::Done) {
  auto p = std::make_shared<types::SetTaskStatusTaskPayload>();
  p->Status = s;
  return p;
}

TEST_F(Store, AddLocalTasksStoresOneGroup) {
  // The third device has only a factory password, so the call mixes both forms of credentials in
  // one group.
  auto added = tasks->AddLocalTasks({{"ACCC8E000001", AddDevice("root", "pass1")},
                                     {"ACCC8E000002", AddDevice("root", "pass2")},
                                     {"ACCC8E000003", AddDevice("", "", "factory3")}});
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_EQ(added->size(), 3u);
  const auto& first = added->front();
  EXPECT_FALSE(first.GroupID.IsNil());
  for (size_t i = 0; i < 3; ++i) {
    const auto& t = (*added)[i];
    // Targets come back in the order they were passed: index 0 must be ACCC8E000001 and index 2
    // must be ACCC8E000003.
    EXPECT_EQ(t.TargetID, "ACCC8E00000" + std::to_string(i + 1));
    EXPECT_EQ(t.GroupID, first.GroupID);
    EXPECT_EQ(t.Type, TaskType::ADD_DEVICE_TO_SITE_V2);
    EXPECT_EQ(t.Source, TaskSource::LOCAL);
    EXPECT_EQ(t.Status, TaskStatus::DISPATCHED);
    // The tasks of one call share a single creation time; a clock read per task could put members
    // of the same group in different seconds.
    EXPECT_EQ(t.CreatedAt, first.CreatedAt);
    EXPECT_EQ(t.UpdatedAt, t.CreatedAt);
    // The stored text has no fraction, so the returned time must be cut to the whole second too.
    // Otherwise the task handed back would differ from the same task read later.
    EXPECT_EQ(t.CreatedAt, std::chrono::floor<std::chrono::seconds>(t.CreatedAt));
    EXPECT_FALSE(t.ID.IsNil());
  }
  // A set drops duplicates, so a size of 3 shows that the three IDs differ from each other.
  EXPECT_EQ((std::set<types::UUID>{(*added)[0].ID, (*added)[1].ID, (*added)[2].ID}).size(), 3u);
  // Sorting by target lines row i up with element i of the result, because the targets rise in the
  // order they were passed.
  auto rows = Query("SELECT id, task_type_id, task_source_id, task_group, target, task_status_id, created_at, "
                    "updated_at FROM task ORDER BY target");
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r[0], (*added)[i].ID.String());
    // Column 4, the target, is left out because the sort already depends on it. The numbers are
    // the stored forms of the values checked above: type 10 is ADD_DEVICE_TO_SITE_V2, source 2 is
    // LOCAL and status 1 is DISPATCHED.
    EXPECT_THAT((std::vector<std::string>{r[1], r[2], r[3], r[5]}),
                ElementsAre("10", "2", first.GroupID.String(), "1"));
    EXPECT_TRUE(std::regex_match(r[6], kRFC3339)) << r[6];
    EXPECT_EQ(r[6], rows[0][6]);
    EXPECT_EQ(r[7], r[6]);
    EXPECT_EQ(r[6], FormatRFC3339(first.CreatedAt, true));
  }
  // The join counts a marker only if its task row exists too, so 3 shows that each new task got a
  // marker with its own ID.
  EXPECT_EQ(One("SELECT COUNT(*) FROM task_unsynchronized JOIN task USING (id)"), "3");
}

TEST_F(Store, AddLocalTasksOfNothingCommitsNothing) {
  // An empty list is a success with an empty result, not an error, so callers need no check of
  // their own before the call.
  auto added = tasks->AddLocalTasks({});
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->empty());
  EXPECT_EQ(One("SELECT COUNT(*) FROM task"), "0");
}

TEST_F(Store, FailedAdditionsStoreNothing) {
  // A cloud task ID already stored: the constraint error, row and marker
  // untouched.
  ASSERT_TRUE(cloud->AddTask({Id(1), Id(100), "ACCC8E000001", TestPayload()}));
  // Payload, creation time and status are joined into one text, so a single comparison after the
  // refused call covers all three.
  std::string before = One("SELECT payload || created_at || task_status_id FROM task");
  // The second call reuses the ID but changes the group, the target and the payload. An insert
  // that replaced the old row would therefore show up in one of the checks that follow.
  auto again = cloud->AddTask({Id(1), Id(200), "OTHER", TestPayload(types::SetTaskStatusTaskPayloadTaskStatus::Failed)});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), ::testing::HasSubstr("UNIQUE constraint failed: task.id"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM task"), "1");
  EXPECT_EQ(One("SELECT task_group || target FROM task"), Id(100).String() + "ACCC8E000001");
  EXPECT_EQ(One("SELECT payload || created_at || task_status_id FROM task"), before);
  EXPECT_EQ(One("SELECT COUNT(*) FROM task_unsynchronized"), "1");
  // A local task without a payload fails the whole call.
  auto bad = tasks->AddLocalTasks({{"A", TestPayload()}, {"B", nullptr}});
  ASSERT_FALSE(bad);
  // Item A was valid and came before the bad one, yet the count is still the 1 from the cloud
  // task: the call stores all of its items or none.
  EXPECT_EQ(One("SELECT COUNT(*) FROM task"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM task_unsynchronized"), "1");
}

// What the API stored reaches the dispatchers of its types, once per type
// and call; a call that stored nothing reaches none.
TEST_F(Store, StoredTasksWakeTheDispatchersOfTheirTypes) {
  // The test passes its own Wakeups to its own service below, so the counts come from the calls
  // made here and not from the fixture's services.
  auto wakeups = std::make_shared<Wakeups>();
  // The callbacks hold a reference to this map. It is declared before the subscriptions and so
  // destroyed after them; keep that order.
  std::map<TaskType, int> heard;
  // Each handle keeps one subscription alive and has no other use, hence the void type. Letting go
  // of the handle ends the subscription.
  std::vector<std::shared_ptr<void>> subs;
  for (auto type : {TaskType::ADD_DEVICE_TO_SITE_V2, TaskType::TEST_TYPE, TaskType::UPGRADE_FIRMWARE})
    subs.push_back(wakeups->On(type, [&heard, type] { ++heard[type]; }));
  TaskService local(db, sealer, wakeups);
  ASSERT_TRUE(local.AddLocalTasks({{"ACCC8E000001", AddDevice("root", "pass1")},
                                   {"ACCC8E000002", AddDevice("root", "pass2")},
                                   {"ACCC8E000003", TestPayload()}}));
  // Three tasks of two types give one call per type, not one per task. Comparing the whole map
  // also shows that UPGRADE_FIRMWARE was not called, since a call would have added an entry for
  // it.
  EXPECT_EQ(heard, (std::map<TaskType, int>{{TaskType::ADD_DEVICE_TO_SITE_V2, 1}, {TaskType::TEST_TYPE, 1}}));
  // The first item is valid and of a type with a listener, so a wakeup sent while the items are
  // still being handled would raise the count to 2.
  ASSERT_FALSE(local.AddLocalTasks({{"A", TestPayload()}, {"B", nullptr}}));
  EXPECT_EQ(heard[TaskType::TEST_TYPE], 1);
  // A dropped subscription hears nothing more.
  subs.clear();
  // The call must still succeed when nobody listens for the type: storing does not depend on a
  // subscriber.
  ASSERT_TRUE(local.AddLocalTasks({{"ACCC8E000004", TestPayload()}}));
  EXPECT_EQ(heard[TaskType::TEST_TYPE], 1);
}

TEST_F(Store, CloudTasksKeepTheirIDs) {
  auto p = std::make_shared<types::UpgradeFirmwareTaskPayload>();
  p->Version = "11.9.60";
  // Unlike local tasks, which get new IDs, a cloud task brings its task ID and group ID with it,
  // and both must be stored unchanged.
  ASSERT_TRUE(cloud->AddTask({Id(7), Id(8), "ACCC8E000007", p}));
  auto found = tasks->FindTasks({});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Items.size(), 1u);
  const auto& t = found->Items[0];
  EXPECT_EQ(t.ID, Id(7));
  EXPECT_EQ(t.GroupID, Id(8));
  EXPECT_EQ(t.Source, TaskSource::CLOUD);
  EXPECT_EQ(t.Type, TaskType::UPGRADE_FIRMWARE);
  EXPECT_EQ(t.Payload->JSONText(), p->JSONText());
  // The test sets the version alone, yet the track is written with its default of 0. The
  // comparison is on the exact text, so it also fixes the order of the keys.
  EXPECT_EQ(One("SELECT payload FROM task"), R"({"track":0,"version":"11.9.60"})");
  // SQLite's TEXT affinity does not turn a blob into text, so this fails if the payload is bound
  // as bytes.
  EXPECT_EQ(One("SELECT typeof(payload) FROM task"), "text");
}

// How the rows differ: odd IDs are type 2 (TEST_TYPE) and even ones type 3 (UPGRADE_FIRMWARE); IDs
// 1 to 3 come from the cloud and 4 and 5 are local; only 5 is done; only 4 is in the second group.
// Each expected list below follows from this.
TEST_F(Store, FindTasksFiltersAndPages) {
  // Five tasks a second apart, written out of order.
  for (int i : {3, 1, 5, 2, 4})
    InsertRow(Id(i).String(), i % 2 ? 2 : 3, i <= 3 ? 1 : 2, i == 5 ? 2 : 1,
              i % 2 ? R"({"async":false,"status":2})" : R"({"track":1,"version":""})",
              Sprintf("2024-05-01T08:30:0%dZ", i), i == 4 ? "22222222-2222-4222-8222-222222222222" : kGroup);
  // A UUID text has 36 characters, so cutting at 34 leaves the last two digits: the task with ID 3
  // becomes "03".
  auto ids = [](const types::Found<types::Task>& f) {
    std::vector<std::string> out;
    for (const auto& t : f.Items) out.push_back(t.ID.String().substr(34));
    return out;
  };
  // The total counts the matches before paging, so a page of two out of five still reports 5. A
  // page past the end has no rows and reports 0, which a pager must not read as an empty store.
  struct Case {
    const char* name;
    types::TaskFilter filter;
    std::vector<std::string> ids;
    int64_t total;
  } cases[] = {
      {"all, oldest first", {}, {"01", "02", "03", "04", "05"}, 5},
      {"first page", {.Limit = 2}, {"01", "02"}, 5},
      {"second page", {.Limit = 2, .Offset = 2}, {"03", "04"}, 5},
      {"offset alone", {.Offset = 3}, {"04", "05"}, 5},
      {"past the end", {.Limit = 2, .Offset = 5}, {}, 0},
      {"by ID", {.TaskID = Id(4)}, {"04"}, 1},
      {"by group", {.GroupID = Must(types::UUID::Parse(kGroup))}, {"01", "02", "03", "05"}, 4},
      {"by type", {.TaskType = TaskType::TEST_TYPE}, {"01", "03", "05"}, 3},
      {"by status", {.Status = TaskStatus::DONE}, {"05"}, 1},
      {"all fields", {.TaskID = Id(3), .GroupID = Must(types::UUID::Parse(kGroup)), .TaskType = TaskType::TEST_TYPE,
                      .Status = TaskStatus::DISPATCHED}, {"03"}, 1},
      {"no match", {.TaskType = TaskType::RESTORE_DEVICE}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = tasks->FindTasks(c.filter);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(ids(*f), c.ids);
    EXPECT_EQ(f->Total, c.total);
  }
  auto all = *tasks->FindTasks({});
  // Tasks are listed oldest first, so item 0 is the task with ID 1 although the one with ID 3 was
  // inserted first.
  const auto& t = all.Items[0];
  EXPECT_EQ(t.Source, TaskSource::CLOUD);
  EXPECT_EQ(FormatRFC3339(t.CreatedAt, true), "2024-05-01T08:30:01Z");
  EXPECT_EQ(t.UpdatedAt, t.CreatedAt);
  ASSERT_TRUE(t.Payload);
  EXPECT_EQ(t.Payload->TaskType(), TaskType::TEST_TYPE);
  // The payload class is chosen by the type column: row 2 has type 3 and so decodes as a firmware
  // payload, while row 1 beside it decodes as a test payload.
  EXPECT_EQ(all.Items[1].Payload->TaskType(), TaskType::UPGRADE_FIRMWARE);
}

// A row whose payload can't be decoded stays in the list with a null payload and one ERROR. Users
// of the list must therefore check the payload pointer before they read it.
TEST_F(Store, TaskListDecodesByTypeAndSurvivesBadPayloads) {
  nwtest::LogCapture cap;
  InsertRow(Id(1).String(), 12, 1, 1, R"({"start_hour":3,"duration":2,"week_interval":1})");
  InsertRow(Id(2).String(), 13, 1, 1, "not JSON at all");  // no fields: the text is not read
  InsertRow(Id(3).String(), 9, 1, 1, R"({"applicationID": "s3cr3t"})");
  // Types 1 and 42 are the two numbers without a payload class here. Their text is valid JSON, so
  // the type alone causes the error.
  InsertRow(Id(4).String(), 1, 1, 1, "{}");
  InsertRow(Id(5).String(), 42, 1, 1, "{}");
  // JSON does not allow a raw control byte inside a string, so this text fails in the parser,
  // before its fields are looked at.
  InsertRow(Id(6).String(), 14, 1, 1, "{\"file_data\":\"s3cr3t\x01\"}");
  auto f = tasks->FindTasks({});
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Items.size(), 6u);
  auto mw = std::dynamic_pointer_cast<const types::SetMaintenanceWindowTaskPayload>(f->Items[0].Payload);
  ASSERT_TRUE(mw);
  EXPECT_EQ(mw->StartHour, 3);
  EXPECT_EQ(mw->Duration, 2);
  EXPECT_TRUE(std::dynamic_pointer_cast<const types::RemoveDeviceFromSiteTaskPayload>(f->Items[1].Payload));
  for (size_t i = 2; i < 6; ++i) EXPECT_FALSE(f->Items[i].Payload) << i;
  // The unknown number is kept in the task as it was stored, so a caller can still see which type
  // the row had.
  EXPECT_EQ(f->Items[3].Type, static_cast<TaskType>(1));
  auto errors = cap.Find(log::LogLevel::Error, "");
  // One line for each of the four rows without a payload. The second row, whose text is no JSON
  // either, adds none because its type has no fields to read.
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "unknown task type"), 2);
  // Payloads can hold secrets, so the error lines must not quote them. Both rows that carry the
  // marker text failed to decode, which is where a parser message could repeat its input.
  for (const auto& e : errors) EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
}

TEST_F(Store, GroupSummary) {
  const std::string g = kGroup;
  InsertRow(Id(1).String(), 10, 2, 2, "{}", "2024-05-01T08:30:00Z", g, "ACCC8E000001");
  // A comma inside a target tells a real list from a joined text: targets glued together with
  // commas and split again would come back as three here instead of two.
  InsertRow(Id(2).String(), 10, 2, 2, "{}", "2024-05-01T08:30:00Z", g, "a,b");
  InsertRow(Id(3).String(), 10, 2, 3, "{}", "2024-05-01T08:30:00Z", g, "ACCC8E000003");
  // This row has the same type and status as the third but another group, so a query that forgot
  // the group would count 4 tasks and 2 failures.
  InsertRow(Id(4).String(), 10, 2, 3, "{}", "2024-05-01T08:30:00Z", "22222222-2222-4222-8222-222222222222", "X");
  auto s = tasks->GetGroupSummary(Must(types::UUID::Parse(g)));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->GroupID.String(), g);
  EXPECT_EQ(s->NbrOfTasks, 3);
  ASSERT_EQ(s->GroupStatuses.size(), 2u);
  // The order of the statuses is not part of the contract, so they are looked up by status rather
  // than by position.
  std::map<TaskStatus, types::TaskGroupStatus> by;
  for (const auto& st : s->GroupStatuses) by[st.Status] = st;
  EXPECT_EQ(by[TaskStatus::DONE].NbrOfTasks, 2);
  EXPECT_THAT(by[TaskStatus::DONE].TargetIDs, UnorderedElementsAre("ACCC8E000001", "a,b"));
  EXPECT_EQ(by[TaskStatus::FAILED].NbrOfTasks, 1);
  EXPECT_THAT(by[TaskStatus::FAILED].TargetIDs, ElementsAre("ACCC8E000003"));
  // A group without rows is an error of its own kind, not a summary with a count of 0, so callers
  // can tell the two apart with Is().
  auto none = tasks->GetGroupSummary(Id(99));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrGroupNotFound));
  EXPECT_EQ(none.error().Message(), "group ID could not be found");
}

TEST_F(Store, UnreportedTasksBySource) {
  nwtest::LogCapture cap;
  // Cloud: waiting, done, failed (a second later), canceled, unsupported,
  // and a status another program wrote. Local: waiting and done.
  InsertRow(Id(1).String(), 3, 1, 1, "{}", "2024-05-01T08:30:00Z");
  // Inserted second but with the latest time of the cloud rows that are reported, so it has to
  // come last. Insertion order or ID order would put it first.
  InsertRow(Id(2).String(), 3, 1, 3, "{}", "2024-05-01T08:30:05Z");
  InsertRow(Id(3).String(), 3, 1, 2, "{}", "2024-05-01T08:30:01Z");
  InsertRow(Id(4).String(), 3, 1, 4, "{}", "2024-05-01T08:30:02Z");
  InsertRow(Id(5).String(), 3, 1, 5, "{}", "2024-05-01T08:30:03Z");
  // Status 7 has no end status to map to. The row is left out with an ERROR, and the rows around
  // it are still returned.
  InsertRow(Id(6).String(), 3, 1, 7, "{}", "2024-05-01T08:30:04Z");
  InsertRow(Id(7).String(), 10, 2, 1, "{}", "2024-05-01T08:30:00Z");
  InsertRow(Id(8).String(), 10, 2, 2, "{}", "2024-05-01T08:30:09Z", kGroup, "ACCC8E000008");
  auto c = unsynced->FindCloudTasks();
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::pair<std::string, TaskEndStatus>> got;
  // The last of the 36 characters is enough to tell these IDs apart.
  for (const auto& t : *c) got.emplace_back(t.ID.String().substr(35), t.Status);
  EXPECT_THAT(got, ElementsAre(std::pair{std::string("3"), TaskEndStatus::Done},
                               std::pair{std::string("4"), TaskEndStatus::Canceled},
                               std::pair{std::string("5"), TaskEndStatus::Unsupported},
                               std::pair{std::string("2"), TaskEndStatus::Failed}));
  // The first search shows that there is just one such line, the second that it names row 6. The
  // waiting row is skipped without a log line, since it has simply not ended yet.
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "invalid task status").size(), 1u);
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "invalid task status 7 of task \"" + Id(6).String() + "\"").size(), 1u);
  auto l = unsynced->FindLocalTasks();
  ASSERT_TRUE(l);
  // Row 7 is local too but still waiting, so row 8 is the only one to report.
  ASSERT_EQ(l->size(), 1u);
  const auto& lt = l->front();
  EXPECT_EQ(lt.ID, Id(8));
  EXPECT_EQ(lt.GroupID.String(), kGroup);
  EXPECT_EQ(lt.TargetID, "ACCC8E000008");
  EXPECT_EQ(lt.Type, TaskType::ADD_DEVICE_TO_SITE_V2);
  EXPECT_EQ(lt.Status, TaskEndStatus::Done);
  EXPECT_EQ(FormatRFC3339(lt.CreatedAt, true), "2024-05-01T08:30:09Z");
  // Reported tasks are not found again; a marker that is not there is no error.
  ASSERT_TRUE(unsynced->SetSynchronized(Id(3)));
  ASSERT_TRUE(unsynced->SetSynchronized(Id(8)));
  ASSERT_TRUE(unsynced->SetSynchronized(Id(8)));
  // Four tasks were found before and one of them has been reported since, which leaves three.
  EXPECT_EQ(unsynced->FindCloudTasks()->size(), 3u);
  EXPECT_TRUE(unsynced->FindLocalTasks()->empty());
  // Reporting a task removes it from the reports, not from the store: the eight rows inserted
  // above are still there.
  EXPECT_EQ(One("SELECT COUNT(*) FROM task"), "8");
}

TEST_F(Store, EndStatuses) {
  DispatchTaskService<types::SetTaskStatusTaskPayload> svc(db, sealer);
  InsertRow(Id(1).String(), 2, 1, 1, R"({"async":false,"status":2})", "2000-01-01T00:00:00Z");
  // End statuses and stored statuses are numbered differently: end 1 is stored as 4 and end 4 as
  // 5, while 2 and 3 happen to match. A plain cast would store a wrong status for the first and
  // the last.
  struct Case {
    int end;
    const char* stored;  // "" when refused
  } cases[] = {{0, ""}, {5, ""}, {-1, ""}, {1, "4"}, {2, "2"}, {3, "3"}, {4, "5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    // The row is put back to waiting with an old time before each case, so a status left by the
    // previous case can't make the next one pass.
    Exec("UPDATE task SET task_status_id = 1, updated_at = '2000-01-01T00:00:00Z'");
    // The cast lets numbers through that the enum does not name, such as 0, 5 and -1. They must be
    // refused before anything is written.
    auto r = svc.SetEndStatus(Id(1), static_cast<TaskEndStatus>(c.end));
    if (!*c.stored) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrInvalidTaskEndStatus));
      EXPECT_EQ(r.error().Message(), "invalid task end status");
      // A refused status must leave the time alone as well, or the row would look as if it had
      // just been changed.
      EXPECT_EQ(One("SELECT task_status_id || ' ' || updated_at FROM task"), "1 2000-01-01T00:00:00Z");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    auto row = Query("SELECT task_status_id, updated_at, created_at FROM task")[0];
    EXPECT_EQ(row[0], c.stored);
    EXPECT_TRUE(std::regex_match(row[1], kRFC3339));
    // The row started with a time in 2000, so any other well-formed time shows that the update
    // wrote a new one. The creation time must stay as it was.
    EXPECT_NE(row[1], "2000-01-01T00:00:00Z");
    EXPECT_EQ(row[2], "2000-01-01T00:00:00Z");
  }
  // An ID without a row changes nothing and is no error.
  EXPECT_TRUE(svc.SetEndStatus(Id(2), TaskEndStatus::Done));
  EXPECT_EQ(One("SELECT COUNT(*) FROM task"), "1");
}

TEST_F(Store, DispatchFetchesTheOldestWaitingTasksOfItsType) {
  DispatchTaskService<types::SetTaskStatusTaskPayload> svc(db, sealer);
  // Later IDs get earlier times: ID 5 gets 08:30:04 and ID 1 gets 08:30:08, so oldest first means
  // 5, 4, 3, 2, 1. The source alternates to show that tasks from the cloud and local ones are
  // fetched alike.
  for (int i = 1; i <= 5; ++i)
    InsertRow(Id(i).String(), 2, i % 2 + 1, 1, Sprintf(R"({"async":true,"status":%d})", i % 4 + 1),
              Sprintf("2024-05-01T08:30:0%dZ", 9 - i), kGroup, Sprintf("T%d", i));
  InsertRow(Id(6).String(), 2, 1, 2, R"({"status":2})", "2024-05-01T08:00:00Z");  // ended
  InsertRow(Id(7).String(), 3, 1, 1, R"({"version":"1"})", "2024-05-01T08:00:00Z");  // another type
  auto f = svc.FindTasks(2, 0);
  ASSERT_TRUE(f) << f.error().Message();
  // The total counts waiting tasks of this type alone. Rows 6 and 7 are older than the rest, so
  // they would head the list if the status or the type were not checked.
  EXPECT_EQ(f->Total, 5);
  ASSERT_EQ(f->Items.size(), 2u);
  EXPECT_EQ(f->Items[0].ID, Id(5));
  EXPECT_EQ(f->Items[0].TargetID, "T5");
  EXPECT_TRUE(f->Items[0].Payload.Async);
  // For ID 5 the payload status is 5 % 4 + 1 = 2, which reads back as Done. It is a field of the
  // payload and has nothing to do with the row's own status, which is waiting.
  EXPECT_EQ(f->Items[0].Payload.Status, types::SetTaskStatusTaskPayloadTaskStatus::Done);
  EXPECT_EQ(f->Items[1].ID, Id(4));
  // The offset skips tasks 5 and 4, which leaves 3, 2 and 1. The limit of 100 may be larger than
  // what is left.
  auto rest = svc.FindTasks(100, 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Items.size(), 3u);
  EXPECT_EQ(rest->Items.back().ID, Id(1));
  ASSERT_TRUE(svc.SetEndStatus(Id(5), TaskEndStatus::Done));
  // An ended task drops out of the fetch, so the next one moves up to offset 0 and the total falls
  // from 5 to 4. A caller that ends tasks while paging must allow for this shift.
  EXPECT_EQ(svc.FindTasks(1, 0)->Items[0].ID, Id(4));
  EXPECT_EQ(svc.FindTasks(1, 0)->Total, 4);
  DispatchTaskService<types::RestoreDeviceTaskPayload> none(db, sealer);
  auto empty = none.FindTasks(100, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_EQ(empty->Total, 0);
}

TEST_F(Store, AnUnreadableWaitingRowIsMarkedFailedAndTheRestRun) {
  nwtest::LogCapture cap;
  DispatchTaskService<types::AddDeviceV2TaskPayload> svc(db, sealer);
  InsertRow(Id(1).String(), 10, 2, 1, R"({"username":"root","password":"pl41n"})", "2024-05-01T08:30:00Z");
  // The text stops inside the password after 37 bytes, so the parser reports byte 38, one past the
  // end.
  InsertRow(Id(2).String(), 10, 2, 1, R"({"username":"root","password":"s3cr3t)", "2024-05-01T08:30:01Z");
  // This is valid JSON, but the user name is a number: the row fails when its fields are read, not
  // in the parser. It is also the cloud row with a usable ID, which matters for the reports below.
  InsertRow(Id(3).String(), 10, 1, 1, R"({"username":7,"password":"s3cr3t"})", "2024-05-01T08:30:02Z");
  // The payload is fine and the ID is not. Marking this row failed has to go by the stored text of
  // the ID, as it can't be turned into a UUID.
  InsertRow("not-a-uuid", 10, 1, 1, R"({"username":"root"})", "2024-05-01T08:30:03Z");
  InsertRow(Id(5).String(), 10, 2, 1, R"({"username":"admin","password":"x"})", "2024-05-01T08:30:04Z");
  auto f = svc.FindTasks(100, 0);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Items.size(), 2u);
  EXPECT_EQ(f->Items[0].ID, Id(1));
  EXPECT_EQ(f->Items[0].Payload.Password, "pl41n");  // an older plain row reads as it is
  EXPECT_EQ(f->Items[1].ID, Id(5));
  // The three rows marked failed during this fetch are no longer waiting, so the total is 2 and
  // not 5.
  EXPECT_EQ(f->Total, 2);
  auto errors = cap.Find(log::LogLevel::Error, "[FindTasks] task ");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "[FindTasks] task \"" + Id(2).String() +
                           "\" has an unreadable payload, marked failed: invalid JSON at byte 38");
  EXPECT_THAT(errors[1], ::testing::StartsWith("[FindTasks] task \"" + Id(3).String() + "\" has an unreadable"));
  EXPECT_THAT(errors[2], ::testing::StartsWith("[FindTasks] task \"not-a-uuid\" has an unreadable"));
  for (const auto& e : cap.Messages()) EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
  // Stored as failed the way SetEndStatus stores it, so the push loop
  // reports them; the next fetch does not see them again.
  auto rows = Query("SELECT id, task_status_id, updated_at != created_at FROM task ORDER BY created_at");
  // Row 0 is task 1, which is still waiting. The last column is SQLite's result of a comparison:
  // "1" means that updated_at has moved away from created_at, as both were inserted with the same
  // time.
  EXPECT_EQ(rows[1], (std::vector<std::string>{Id(2).String(), "3", "1"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{Id(3).String(), "3", "1"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"not-a-uuid", "3", "1"}));
  // Tasks 1 and 5 are local as well but still waiting, so the failed task 2 is the one local
  // report.
  EXPECT_EQ(unsynced->FindLocalTasks()->size(), 1u);
  // The row without a usable ID does not hold up the other reports.
  auto reported = unsynced->FindCloudTasks();
  ASSERT_TRUE(reported);
  ASSERT_EQ(reported->size(), 1u);
  EXPECT_EQ(reported->front().ID, Id(3));
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "task \"not-a-uuid\" has an unreadable ID, left out: ").size(), 1u);
  EXPECT_EQ(svc.FindTasks(100, 0)->Items.size(), 2u);
  // The second fetch added no line, because the bad rows were no longer among those it read.
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "[FindTasks] task ").size(), 3u);
}

TEST_F(Store, TimesWrittenByOtherPrograms) {
  // The status is done, so the row can also be used to check the reports at the end of the test.
  InsertRow(Id(1).String(), 2, 1, 2, "{}", "yesterday");
  auto f = tasks->FindTasks({});
  ASSERT_TRUE(f) << f.error().Message();
  // A text that is no time reads as the zero time instead of failing the list, so one bad row does
  // not hide the others.
  EXPECT_EQ(f->Items[0].CreatedAt, TimePoint{});
  EXPECT_EQ(f->Items[0].UpdatedAt, TimePoint{});
  // The columns are declared TEXT: SQLite keeps a number written there as
  // its text, which reads as no time. (A value of another type would fail
  // the read with "[NullTime/Scan]: ", tested with the database layer.)
  Exec("UPDATE task SET created_at = 1714552200, updated_at = 2.5");
  EXPECT_EQ(One("SELECT typeof(created_at) || typeof(updated_at) FROM task"), "texttext");
  f = tasks->FindTasks({});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Items[0].CreatedAt, TimePoint{});
  EXPECT_EQ(f->Items[0].UpdatedAt, TimePoint{});
  auto cloudTasks = unsynced->FindCloudTasks();
  ASSERT_TRUE(cloudTasks);
  // The unreadable time does not keep the task out of the cloud reports, since it reads as the
  // zero time there too.
  EXPECT_EQ(cloudTasks->size(), 1u);
}

// Rows that cannot be read (a creation time another program wrote as an
// integer, an ID that is no UUID) are left out of the local reports with
// one ERROR each, however often the reports run; the rows around them are
// reported.
TEST_F(Store, UnreadableRowsHoldUpNoLocalReportAndAreLoggedOnce) {
  // The capture spans the three cycles below. One line in total therefore means once overall, not
  // once per cycle.
  nwtest::LogCapture cap;
  InsertRow(Id(1).String(), 2, 2, 2, "{}", "2024-05-01T08:30:00Z");
  InsertRow(Id(2).String(), 2, 2, 4, "{}", "2024-05-01T08:30:01Z");
  InsertRow(Id(3).String(), 2, 2, 5, "{}", "2024-05-01T08:30:02Z");
  InsertRow("not-a-uuid", 2, 2, 2, "{}", "2024-05-01T08:30:03Z");
  // The other program's table declares no type for the column: an integer
  // written there stays one.
  Exec("CREATE TABLE task_loose (id TEXT NOT NULL PRIMARY KEY, task_type_id INTEGER NOT NULL, "
       "task_source_id INTEGER NOT NULL, task_group TEXT NOT NULL, target TEXT NOT NULL, payload TEXT NOT NULL, "
       "task_status_id INTEGER NOT NULL, created_at NOT NULL, updated_at TEXT NOT NULL)");
  // SELECT * copies by position, so the new table must declare its columns in the same order as
  // the task table.
  Exec("INSERT INTO task_loose SELECT * FROM task");
  Exec("DROP TABLE task");
  Exec("ALTER TABLE task_loose RENAME TO task");
  Exec("UPDATE task SET created_at = 1714552201 WHERE id = ?", {Id(2).String()});
  // Checks the setup itself: if SQLite had turned the number into text, the row would read as
  // having the zero time and the test would not reach the case it is for.
  ASSERT_EQ(One("SELECT typeof(created_at) FROM task WHERE id = '" + Id(2).String() + "'"), "integer");
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto l = unsynced->FindLocalTasks();
    ASSERT_TRUE(l) << l.error().Message();
    // Of the four rows, task 2 has the integer time and the last one the bad ID, which leaves
    // tasks 1 and 3.
    ASSERT_EQ(l->size(), 2u) << cycle;
    EXPECT_EQ((*l)[0].ID, Id(1));
    EXPECT_EQ((*l)[1].ID, Id(3));
  }
  auto created = cap.Find(log::LogLevel::Error, "has an unreadable creation time, left out: ");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0], ::testing::StartsWith("task \"" + Id(2).String() + "\""));
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "task \"not-a-uuid\" has an unreadable ID, left out: ").size(), 1u);
}

// --- device passwords sealed at rest ---------------------------------------------

TEST_F(Store, PasswordsAreSealedAtRest) {
  auto added = tasks->AddLocalTasks({{"ACCC8E000001", AddDevice("root", "Pa55-word", "F4ct0ry")}});
  ASSERT_TRUE(added);
  auto imp = std::make_shared<types::DiscoverAddDeviceTaskPayload>();
  imp->SerialNumber = "ACCC8E000002";
  imp->Username = "admin";
  imp->Password = "1mp0rt-pw";
  ASSERT_TRUE(tasks->AddLocalTasks({{"ACCC8E000002", imp}}));
  auto acct = std::make_shared<types::SetDeviceAccountTaskPayload>();
  acct->Username = "op";
  acct->Password = "Q2lwaGVy";  // encrypted by the cloud: stored as received
  acct->Role = types::SetDeviceAccountTaskPayloadRole::Operator;
  ASSERT_TRUE(cloud->AddTask({Id(3), Id(4), "ACCC8E000003", acct}));

  // Sorting by type fixes the positions used below: row 0 is the import, row 1 the added device
  // (type 10) and row 2 the account.
  auto stored = Query("SELECT task_type_id, payload FROM task ORDER BY task_type_id");
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& r : stored) {
    // The search covers the whole payload text, so a password that also ended up under some other
    // key would be found.
    for (const char* plain : {"Pa55-word", "F4ct0ry", "1mp0rt-pw"}) EXPECT_EQ(r[1].find(plain), std::string::npos);
  }
  auto add = *record::ParseJSON(stored[1][1]);
  EXPECT_EQ(stored[1][0], "10");
  // Only the passwords are sealed; the user name stays readable in the database.
  EXPECT_EQ(add["username"], "root");
  EXPECT_THAT(add["password"].get<std::string>(), ::testing::StartsWith("sealed:1:"));
  EXPECT_THAT(add["factoryDefaultPassword"].get<std::string>(), ::testing::StartsWith("sealed:1:"));
  // The prefix "sealed:1:" is 9 characters long, so what is decoded here is the part after it,
  // which must be valid Base64.
  EXPECT_TRUE(Base64Decode(add["password"].get<std::string>().substr(9)));
  EXPECT_THAT((*record::ParseJSON(stored[0][1]))["password"].get<std::string>(), ::testing::StartsWith("sealed:1:"));
  EXPECT_EQ((*record::ParseJSON(stored[2][1]))["password"], "Q2lwaGVy");
  // The returned tasks carry the plain payload, and so does every read.
  EXPECT_EQ(added->front().Payload->JSONText(), AddDevice("root", "Pa55-word", "F4ct0ry")->JSONText());
  auto listed = tasks->FindTasks({.TaskType = TaskType::ADD_DEVICE_TO_SITE_V2});
  ASSERT_EQ(listed->Items.size(), 1u);
  auto p = std::dynamic_pointer_cast<const types::AddDeviceV2TaskPayload>(listed->Items[0].Payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Password, "Pa55-word");
  EXPECT_EQ(p->FactoryDefaultPassword, "F4ct0ry");
  // The dispatch service opens sealed passwords by itself, so it must be given the same sealer
  // that the writing service used.
  DispatchTaskService<types::DiscoverAddDeviceTaskPayload> imports(db, sealer);
  EXPECT_EQ(imports.FindTasks(10, 0)->Items.at(0).Payload.Password, "1mp0rt-pw");
  DispatchTaskService<types::SetDeviceAccountTaskPayload> accounts(db, sealer);
  EXPECT_EQ(accounts.FindTasks(10, 0)->Items.at(0).Payload.Password, "Q2lwaGVy");
  // Empty passwords stay empty.
  ASSERT_TRUE(tasks->AddLocalTasks({{"ACCC8E000005", AddDevice("", "", "only-factory")}}));
  EXPECT_EQ(One("SELECT json_extract(payload, '$.password') FROM task WHERE target = 'ACCC8E000005'"), "");
}

TEST_F(Store, ASealedPasswordThatDoesNotOpenReadsAsEmpty) {
  ASSERT_TRUE(tasks->AddLocalTasks({{"ACCC8E000001", AddDevice("root", "Pa55-word", "F4ct0ry")}}));
  // The same field copied under another key does not open: the key is bound.
  Exec("UPDATE task SET payload = json_set(payload, '$.factoryDefaultPassword', json_extract(payload, '$.password'))");
  DispatchTaskService<types::AddDeviceV2TaskPayload> svc(db, sealer);
  {
    // This capture ends with the block, so its one ERROR does not mix with those counted for the
    // wrong key further down.
    nwtest::LogCapture cap;
    auto f = svc.FindTasks(10, 0);
    ASSERT_TRUE(f);
    // The original field still opens: its sealed text is unchanged and stands under the key it was
    // sealed for.
    EXPECT_EQ(f->Items.at(0).Payload.Password, "Pa55-word");
    EXPECT_EQ(f->Items.at(0).Payload.FactoryDefaultPassword, "");
    auto e = cap.Find(log::LogLevel::Error, "");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_THAT(e[0], ::testing::HasSubstr("\"factoryDefaultPassword\" does not open and reads as empty"));
  }
  // Another sealing key: both read as empty, one ERROR each, no value shown.
  auto other = std::make_shared<eventsource::KeyFileSealer>(dir.File("other.key"));
  // Sealing once shows that the second sealer works, so the failures below come from the different
  // key and not from a sealer that can't seal.
  ASSERT_TRUE(other->Seal("x", "y"));
  DispatchTaskService<types::AddDeviceV2TaskPayload> wrong(db, other);
  nwtest::LogCapture cap;
  auto f = wrong.FindTasks(10, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Items.at(0).Payload.Password, "");
  // Fields that are not sealed are still read, and the task is still returned. The worker then
  // runs with empty passwords rather than the row being marked failed.
  EXPECT_EQ(f->Items.at(0).Payload.Username, "root");
  auto e = cap.Find(log::LogLevel::Error, "");
  // One line for each sealed field, the password and the factory password.
  EXPECT_EQ(e.size(), 2u);
  std::string sealed = (*record::ParseJSON(One("SELECT payload FROM task")))["password"].get<std::string>();
  for (const auto& m : e) {
    EXPECT_EQ(m.find("Pa55"), std::string::npos) << m;
    // Skips the 9 characters of the prefix, which a log line may well contain, and looks for the
    // first 12 of the sealed text itself. The factory password was copied from this field, so the
    // check covers both.
    EXPECT_EQ(m.find(sealed.substr(9, 12)), std::string::npos) << m;
  }
  // A broken sealed text reads as empty too.
  Exec("UPDATE task SET payload = json_set(payload, '$.password', 'sealed:1:!!')");
  // Exclamation marks are not in the Base64 alphabet, so this fails at decoding, before any key is
  // used.
  EXPECT_EQ(svc.FindTasks(10, 0)->Items.at(0).Payload.Password, "");
}

}  // namespace
}  // namespace nw::tasks::testing
