// The task tables as other programs see them: the sqlite3 tool reads what
// the store wrote (groups, times, markers, no plain passwords, the index the
// dispatch query uses), and Python's sqlite3 module writes rows the store
// must survive (times that are no times, a broken payload, an unknown
// status, a NULL time).

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>

#include "fixture.hpp"

namespace nw::tasks::testing {
namespace {

using ::testing::HasSubstr;
using types::TaskEndStatus;

class Peers : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
    int st = 0;
    nwtest::Run("/usr/bin/python3 -c 'import sqlite3' 2>&1", &st);
    if (st != 0) NW_PEER_MISSING("/usr/bin/python3 with its sqlite3 module is not installed");
  }
  // The sqlite3 tool's output of one statement, trailing newline cut.
  std::string SQL(const std::string& sql) {
    std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(File()) + " " + nwtest::ShellQuote(sql) + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Runs a Python script on the database file; its output.
  std::string Python(const std::string& script, int* status) {
    std::string path = dir.File("peer.py");
    std::ofstream(path) << "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n" << script;
    return nwtest::Run("/usr/bin/python3 " + nwtest::ShellQuote(path) + " " + nwtest::ShellQuote(File()) + " 2>&1",
                       status);
  }
};

TEST_F(Peers, TheSqliteToolReadsWhatTheStoreWrote) {
  auto added = tasks->AddLocalTasks({{"ACCC8E000001", AddDevice("root", "Pa55-one", "F4ct-one")},
                                     {"ACCC8E000002", AddDevice("root", "Pa55-two")},
                                     {"ACCC8E000003", AddDevice("", "", "F4ct-three")}});
  ASSERT_TRUE(added);
  EXPECT_EQ(SQL("SELECT COUNT(DISTINCT task_group), COUNT(*) FROM task"), "1|3");
  EXPECT_EQ(SQL("SELECT DISTINCT task_group FROM task"), added->front().GroupID.String());
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM task WHERE created_at = updated_at AND task_source_id = 2 AND "
                "task_status_id = 1 AND task_type_id = 10"),
            "3");
  std::string created = SQL("SELECT DISTINCT created_at FROM task");
  EXPECT_TRUE(std::regex_match(created, std::regex("20\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << created;
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM task JOIN task_unsynchronized USING (id)"), "3");
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM task_unsynchronized"), "3");
  // No plain password anywhere in the payloads.
  std::string payloads = SQL("SELECT payload FROM task");
  for (const char* pw : {"Pa55-one", "Pa55-two", "F4ct-one", "F4ct-three"}) EXPECT_EQ(payloads.find(pw), std::string::npos);
  EXPECT_THAT(payloads, HasSubstr("\"password\":\"sealed:1:"));
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM task WHERE json_extract(payload, '$.factoryDefaultPassword') LIKE 'sealed:1:%'"),
            "2");
  // Ended and reported: the markers go.
  DispatchTaskService<types::AddDeviceV2TaskPayload> svc(db, sealer);
  for (const auto& t : *added) {
    ASSERT_TRUE(svc.SetEndStatus(t.ID, TaskEndStatus::Done));
    ASSERT_TRUE(unsynced->SetSynchronized(t.ID));
  }
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM task_unsynchronized"), "0");
  EXPECT_EQ(SQL("SELECT group_concat(task_status_id) FROM task"), "2,2,2");
}

TEST_F(Peers, TheDispatchQueryUsesTheTypeAndStatusIndex) {
  std::string plan = SQL("EXPLAIN QUERY PLAN " + DispatchStore::Statement(100, 0));
  EXPECT_THAT(plan, HasSubstr("USING INDEX task_task_type_id_task_status_id_idx (task_type_id=? AND task_status_id=?)"))
      << plan;
}

TEST_F(Peers, RowsThatPythonWroteBadly) {
  nwtest::LogCapture cap;
  int st = 0;
  std::string out = Python(R"py(
rows = [
  ("00000000-0000-4000-8000-000000000001", 10, 2, 1, '{"username":"root","password":"plain-old"}', "not a time"),
  ("00000000-0000-4000-8000-000000000002", 10, 2, 1, '{"username":"root",', "2024-05-01T08:30:01Z"),
  ("00000000-0000-4000-8000-000000000003", 10, 1, 7, '{}', 1714552202),
  ("00000000-0000-4000-8000-000000000004", 10, 1, 2, '{}', "2024-05-01T08:30:03Z"),
]
for r in rows:
    db.execute("INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, task_status_id, "
               "created_at, updated_at) VALUES (?, ?, ?, '11111111-1111-4111-8111-111111111111', 'ACCC8E000001', ?, ?, ?, ?)",
               (r[0], r[1], r[2], r[4], r[3], r[5], r[5]))
    db.execute("INSERT INTO task_unsynchronized (id) VALUES (?)", (r[0],))
db.commit()
try:
    db.execute("UPDATE task SET created_at = NULL")
    print("NULL accepted")
except sqlite3.IntegrityError as e:
    print(e)
print(db.execute("SELECT typeof(created_at) FROM task WHERE id LIKE '%3'").fetchone()[0])
)py", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "NOT NULL constraint failed: task.created_at\ntext\n");
  // The list reads every row; times that are no times are the zero time.
  auto all = tasks->FindTasks({});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->Items.size(), 4u);
  EXPECT_EQ(all->Total, 4);
  for (const auto& t : all->Items) {
    if (t.ID == Id(1) || t.ID == Id(3)) {
      EXPECT_EQ(t.CreatedAt, TimePoint{}) << t.ID.String();
    }
  }
  // The dispatcher's view: the broken payload is marked failed, the plain
  // one is performed as it is.
  DispatchTaskService<types::AddDeviceV2TaskPayload> svc(db, sealer);
  auto waiting = svc.FindTasks(100, 0);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->Items.size(), 1u);
  EXPECT_EQ(waiting->Items[0].Payload.Password, "plain-old");
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "[FindTasks] task \"" + Id(2).String() +
                                                "\" has an unreadable payload, marked failed: invalid JSON at byte ")
                .size(),
            1u);
  // The push loop's view: status 7 is left out, the rest reported.
  auto cloudTasks = unsynced->FindCloudTasks();
  ASSERT_TRUE(cloudTasks);
  ASSERT_EQ(cloudTasks->size(), 1u);
  EXPECT_EQ(cloudTasks->front().ID, Id(4));
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "invalid task status 7").size(), 1u);
  auto local = unsynced->FindLocalTasks();
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ(local->front().Status, TaskEndStatus::Failed);
  // Python reads what the store wrote back: the failed status, and an
  // RFC 3339 UTC time.
  out = Python(R"py(
import datetime
s, u = db.execute("SELECT task_status_id, updated_at FROM task WHERE id LIKE '%2'").fetchone()
t = datetime.datetime.fromisoformat(u.replace("Z", "+00:00"))
print(s, t.utcoffset(), t.microsecond, u.endswith("Z"))
)py", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "3 0:00:00 0 True\n");
}

}  // namespace
}  // namespace nw::tasks::testing
