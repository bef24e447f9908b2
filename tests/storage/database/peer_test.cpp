// The database file as the sqlite3 command-line tool sees it, and the busy
// time-out against a second process that holds the write lock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "storage/database/db.hpp"
#include "storage/database/open.hpp"
#include "storage/database/testutil.hpp"

using nw::database::DB;
using nw::database::Value;

namespace {

// Checks the database from outside, through the sqlite3 tool running as a separate process on the
// file that db holds open, so its answers come from the file and not from the handle. One test
// compares the schema and the fixed rows with expected text, one lets a child process hold the
// write lock while the handle tries to write, and one compares dumps around a vacuum.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the opens, as they store the version that is set by then.
    nw::database::SetCurrentProgramDBVersion(40);
    db = nw::database::MustOpenCreateDB(dir.path);
    // The first open lays down the tables and the second stores version 40, which the tests read
    // back. The old handle is let go only after the new one is open.
    db = nw::database::MustOpenCreateDB(dir.path);
  }
  std::string Cli(const std::string& sql) { return nwtest::Sqlite(dir.File("nodeward.sqlite3"), sql); }
  nwtest::TempDir dir;
  std::shared_ptr<DB> db;
};

TEST_F(PeerTest, TablesAsTheCliSeesThem) {
  // Columns: name|type|notnull|default|pk, as the schema lays them down.
  struct Table {
    const char* name;
    // One line for each column in table order. For example, lastUpdated|INTEGER|0|0|0 is a column
    // that may be null, has the default 0 and is not in the primary key.
    const char* columns;
  } tables[] = {
      {"snapshots", "id|VARCHAR|1||0\ntype|VARCHAR|1||0\ndata|BLOB|1||0\nlastUpdated|INTEGER|0|0|0\n"},
      {"bucket", "key|VARCHAR|1||0\nvalue|BLOB|0||0\n"},
      {"projection_deviceDailyNetworkLoss", "device_id|VARCHAR|1||0\ntime|TEXT|0||0\ncounter|INTEGER|0||0\n"},
      {"task_source", "id|INTEGER|1||1\nsource_text|TEXT|0||0\n"},
      {"task_type", "id|INTEGER|1||1\ntype_text|TEXT|0||0\n"},
      {"task_status", "id|INTEGER|1||1\nstatus_text|TEXT|0||0\n"},
      {"task",
       "id|TEXT|1||1\ntask_type_id|INTEGER|1||0\ntask_source_id|INTEGER|1||0\ntask_group|TEXT|1||0\ntarget|TEXT|1||0\n"
       "payload|TEXT|1||0\ntask_status_id|INTEGER|1||0\ncreated_at|TEXT|1||0\nupdated_at|TEXT|1||0\n"},
      {"task_unsynchronized", "id|TEXT|1||1\n"},
      {"user_events",
       "event_id|INTEGER|0||1\nuser_id|TEXT|1||0\nuser_operation|TEXT|1||0\ntimestamp|INTEGER|1||0\ndata|BLOB|0||0\n"},
  };
  // ifnull prints a missing default as an empty field, hence the two bars in a row. notnull is
  // quoted because it is an SQLite keyword.
  for (const auto& t : tables)
    EXPECT_EQ(Cli(std::string("SELECT name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info('") +
                  t.name + "')"),
              t.columns)
        << t.name;
  // Indexes that SQLite makes by itself for keys have no SQL text, so the filter leaves those
  // created by a statement.
  EXPECT_EQ(Cli("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
            "bucket_key bucket\n"
            "projection_deviceDailyNetworkLoss_deviceId_counter projection_deviceDailyNetworkLoss\n"
            "snapshots_type_id snapshots\n"
            "task_task_group_idx task\n"
            "task_task_source_id_task_status_id_idx task\n"
            "task_task_type_id_task_status_id_idx task\n");
  // The 1 marks the index as unique. No column of bucket is a primary key, so this index is what
  // keeps a key to one row.
  EXPECT_EQ(Cli("SELECT name, \"unique\" FROM pragma_index_list('bucket')"), "bucket_key|1\n");
  // The index covers device_id and time; counter appears in its name only.
  EXPECT_EQ(Cli("SELECT group_concat(name) FROM pragma_index_info('projection_deviceDailyNetworkLoss_deviceId_counter')"),
            "device_id,time\n");
  // SQLite keeps the text of CREATE TABLE with its comments, so rewording a comment in the schema
  // changes this output too.
  auto schema = Cli(".schema user_events");
  EXPECT_THAT(schema, testing::HasSubstr("timestamp INTEGER NOT NULL, -- Unix Time with microsecond precision."));
  EXPECT_THAT(schema, testing::HasSubstr("data BLOB -- Extra info associated with the event."));
  EXPECT_THAT(Cli(".schema task"), testing::HasSubstr("task_type_id INTEGER NOT NULL REFERENCES task_type (id) ON DELETE CASCADE"));
  EXPECT_EQ(Cli("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Cli("SELECT value FROM bucket WHERE key='version'"), "40\n");
  EXPECT_EQ(Cli("SELECT group_concat(id || ':' || status_text, ' ') FROM task_status"),
            "1:DISPATCHED 2:DONE 3:FAILED 4:CANCELED 5:UNSUPPORTED\n");
  EXPECT_EQ(nwtest::Run("stat -c %a " + nwtest::ShellQuote(dir.File("nodeward.sqlite3"))), "600\n");
}

TEST_F(PeerTest, WriterWaitsForTheBusyTimeOutOfASecondProcess) {
  nwtest::Child cli({"sqlite3", dir.File("nodeward.sqlite3")});
  // BEGIN IMMEDIATE takes the write lock at once, without a write. The SELECT prints its marker
  // only after that, so seeing it means the lock is held.
  cli.Write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
  ASSERT_TRUE(cli.WaitFor("held")) << cli.Output();

  // Readers go on.
  {
    // In WAL mode a writer does not block readers, so this begin succeeds while the child holds
    // the lock.
    auto tx = db->MustBegin(false);
    EXPECT_EQ(nw::Must(tx.Query("SELECT count(*) FROM task_type")), std::vector<Value>{Value(19)});
  }
  auto t0 = std::chrono::steady_clock::now();
  // Begin hands back the error that MustBegin would raise, so the test can look at it.
  auto tx = db->Begin(true);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().Message(), "database is locked");
  // Only a lower bound: a shorter wait would mean that the begin gave up before its time-out.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // The failed begin released the writer lock and left no registry entry.
  EXPECT_TRUE(db->TxMapCopy().empty());

  cli.Write("COMMIT;\nSELECT 'released';\n");
  ASSERT_TRUE(cli.WaitFor("released"));
  // Raises if the child's lock or the writer lock of the failed begin were still held.
  auto again = db->MustBegin(true);
  ASSERT_TRUE(again.SetValue("k", "v"));
  again.MustCommit();
  cli.Finish();
  EXPECT_EQ(Cli("SELECT value FROM bucket WHERE key='k'"), "v\n");
}

TEST_F(PeerTest, DumpIsEqualAfterAVacuum) {
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, b BLOB)"));
    ASSERT_TRUE(tx.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1000) "
                        "INSERT INTO blobs SELECT i, randomblob(3000) FROM n"));
    // Keeps the 333 ids divisible by 3, so the free pages lie scattered through the file and the
    // vacuum has to move rows.
    ASSERT_TRUE(tx.Exec("DELETE FROM blobs WHERE id % 3 <> 0"));
    // i * 1000 nanoseconds is i microseconds, the stored precision, so the five events get the
    // distinct times 0 to 4.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.InsertUserEvent("u", "op", nw::FromUnixNano(i * 1000), "d"));
    tx.MustCommit();
  }
  auto before = Cli(".dump");
  ASSERT_TRUE(db->Vacuum());
  EXPECT_EQ(Cli(".dump"), before);
  EXPECT_EQ(Cli("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(Cli("PRAGMA freelist_count"), "0\n");
}

}  // namespace
