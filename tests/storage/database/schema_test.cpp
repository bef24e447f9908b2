// The fixed tables, the key/value table and the user events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "storage/database/db.hpp"
#include "storage/database/fixtures.hpp"
#include "storage/database/open.hpp"

using nw::database::DB;
using nw::database::Value;

namespace {

// Checks which tables and version a file gets over successive opens, and how values and user
// events behave inside transactions. The schema tests rely on an order: the open that creates the
// tables leaves the version reading as -1, and a later open or Initialize settles it. They read
// the version through the handle or, by Version, as raw text through the sqlite3 tool. The bucket
// tests write through a transaction and read back through it or a later one on the same handle.
class SchemaTest : public nwtest::ProgramVersionTest {
 protected:
  std::string Version() { return nwtest::Sqlite(File(), "SELECT value FROM bucket WHERE key='version'"); }
};

TEST_F(SchemaTest, NewFileGetsTablesThenVersion) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  auto tables = nw::Must(db->Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
  std::vector<std::string> names;
  for (auto& v : tables) names.push_back(v.Text());
  // SQLite adds sqlite_sequence by itself when a table uses AUTOINCREMENT; the other names are the
  // program's own.
  EXPECT_EQ(names, (std::vector<std::string>{"bucket", "projection_deviceDailyNetworkLoss", "snapshots", "sqlite_sequence",
                                             "task", "task_source", "task_status", "task_type", "task_unsynchronized",
                                             "user_events"}));
  EXPECT_EQ(nw::Must(db->Query("SELECT count(*) FROM task_type")), std::vector<Value>{Value(19)});
  EXPECT_EQ(nw::Must(db->Query("SELECT type_text FROM task_type WHERE id=10")),
            std::vector<Value>{Value("ADD_DEVICE_TO_SITE_V2")});
  EXPECT_EQ(nw::Must(db->Query("SELECT source_text FROM task_source ORDER BY id")),
            (std::vector<Value>{Value("CLOUD"), Value("LOCAL")}));
  EXPECT_EQ(nw::Must(db->Query("SELECT status_text FROM task_status WHERE id=5")), std::vector<Value>{Value("UNSUPPORTED")});
  // Right after the tables are made the version still reads as -1; 40 arrives with the second open
  // below.
  EXPECT_EQ(nw::Must(nw::database::GetCurrentDBVersion(*db)), -1);
  db.reset();
  db = nw::database::MustOpenCreateDB(dir.path);
  EXPECT_EQ(nw::Must(nw::database::GetCurrentDBVersion(*db)), 40);
}

TEST_F(SchemaTest, StoredVersionOneIsKept) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(nw::database::SetCurrentDBVersion(tx, 1));
    tx.MustCommit();
  }
  // Runs the start-up step again on the open handle. The stored 1 differs from the program's 40
  // and is still kept, as only an unset version is filled in.
  ASSERT_TRUE(db->Initialize());
  EXPECT_EQ(nw::Must(nw::database::GetCurrentDBVersion(*db)), 1);
}

TEST_F(SchemaTest, UnsetProgramVersionStoresMinusOneUntilTheNextOpen) {
  // Takes back the 40 that the fixture's SetUp has set.
  nw::database::detail::ResetProgramDBVersion();
  auto db = nw::database::MustOpenCreateDB(dir.path);  // tables
  db = nw::database::MustOpenCreateDB(dir.path);       // version of an unset program version
  EXPECT_EQ(Version(), "-1\n");
  EXPECT_EQ(nw::Must(nw::database::GetCurrentDBVersion(*db)), -1);
  nw::database::SetCurrentProgramDBVersion(40);
  // A stored -1 counts as unset, so this open replaces it with 40, unlike the 1 in the test
  // before.
  db = nw::database::MustOpenCreateDB(dir.path);
  EXPECT_EQ(Version(), "40\n");
}

TEST_F(SchemaTest, FailedCreationRollsBackEverything) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  {
    auto tx = db->MustBegin(true);
    // The row marks the old snapshots table, so that a recreated one would show. Dropping bucket
    // takes away the table that the version is read from.
    ASSERT_TRUE(tx.Exec("INSERT INTO snapshots (id, type, data) VALUES ('a', 'Device', x'80'); DROP TABLE bucket"));
    tx.MustCommit();
  }
  // The version query fails, so creation runs and fails at the first table.
  auto r = db->Initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "table snapshots already exists");
  // The marked row is still there and bucket is still missing, so the failed creation left no part
  // of a new schema behind.
  EXPECT_EQ(nw::Must(db->Query("SELECT count(*) FROM snapshots")), std::vector<Value>{Value(1)});
  EXPECT_EQ(nw::Must(db->Query("SELECT count(*) FROM sqlite_master WHERE name='bucket'")), std::vector<Value>{Value(0)});
}

TEST_F(SchemaTest, FixedTableConstraints) {
  auto db = nw::database::MustOpenCreateDB(dir.path);
  auto tx = db->MustBegin(true);
  ASSERT_TRUE(tx.Exec("INSERT INTO projection_deviceDailyNetworkLoss VALUES ('ACCC8E000001', '2024030112', 1)"));
  // Differs from the first row in the counter only, so device and time alone decide what counts as
  // a duplicate.
  auto dup = tx.Exec("INSERT INTO projection_deviceDailyNetworkLoss VALUES ('ACCC8E000001', '2024030112', 2)");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Message(), testing::HasSubstr("UNIQUE constraint failed"));
  // The failed insert undid just its own statement; the transaction stays usable, and another time
  // for the same device is accepted.
  ASSERT_TRUE(tx.Exec("INSERT INTO projection_deviceDailyNetworkLoss VALUES ('ACCC8E000001', '2024030113', 1)"));

  // Event numbers grow and are never reused after deletions.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.InsertUserEvent("u", "op", nw::FromUnixNano(1000), "x"));
  // Removes the two highest numbers. Without AUTOINCREMENT SQLite would hand out 2 again; here the
  // next event gets 4.
  ASSERT_TRUE(tx.DeleteUserEventsByID({2, 3}));
  ASSERT_TRUE(tx.InsertUserEvent("u", "op", nw::FromUnixNano(1000), "x"));
  EXPECT_EQ(nw::Must(tx.Query("SELECT event_id FROM user_events ORDER BY event_id")),
            (std::vector<Value>{Value(1), Value(4)}));
  tx.MustCommit();
}

class BucketTest : public ::testing::Test {
 protected:
  // Sets no program version: these tests use keys of their own and need just the tables, which a
  // single open creates.
  void SetUp() override { db = nw::database::MustOpenCreateDB(dir.path); }
  nwtest::TempDir dir;
  std::shared_ptr<DB> db;
};

TEST_F(BucketTest, Values) {
  auto tx = db->MustBegin(true);
  EXPECT_TRUE(tx.GetValue("track").error().Is(nw::database::ErrValueNotFound));
  ASSERT_TRUE(tx.SetValue("track", "beta"));
  // Setting a key again replaces its value, and the count below shows that no second row appears.
  ASSERT_TRUE(tx.SetValue("track", "alpha"));
  EXPECT_EQ(nw::Must(tx.GetValue("track")), "alpha");
  EXPECT_EQ(nw::Must(tx.Query("SELECT count(*) FROM bucket WHERE key='track'")), std::vector<Value>{Value(1)});
  // Values are stored as blobs even when they are plain text, so SQL that compares or prints them
  // may need a cast.
  EXPECT_EQ(nw::Must(tx.Query("SELECT typeof(value) FROM bucket WHERE key='track'")), std::vector<Value>{Value("blob")});
  ASSERT_TRUE(tx.SetValue("empty", ""));
  // An empty value is a stored value, distinct from a missing key, which gives ErrValueNotFound.
  EXPECT_EQ(nw::Must(tx.GetValue("empty")), "");
  // The length is given because the first byte is zero; without it the string would end up empty.
  ASSERT_TRUE(tx.SetValue("bin", std::string("\0\xff", 2)));
  EXPECT_EQ(nw::Must(tx.GetValue("bin")), std::string("\0\xff", 2));
  ASSERT_TRUE(tx.DeleteValue("track"));
  // Deleting a key that was never set succeeds.
  ASSERT_TRUE(tx.DeleteValue("never-set"));
  EXPECT_TRUE(tx.GetValue("track").error().Is(nw::database::ErrValueNotFound));
  tx.MustCommit();
}

TEST_F(BucketTest, JSONValues) {
  auto tx = db->MustBegin(true);
  std::map<std::string, int> m{{"a", 1}, {"<b>", 2}};
  ASSERT_TRUE(tx.SetJSONValue("m", m));
  // The keys come out in byte order, with "<" (0x3C) before "a" (0x61), and the angle brackets are
  // written as escapes, so the stored text differs from the key while the decoded map is equal.
  EXPECT_EQ(nw::Must(tx.GetValue("m")), R"({"\u003cb\u003e":2,"a":1})");
  std::map<std::string, int> back;
  ASSERT_TRUE(tx.GetJSONValue("m", &back));
  EXPECT_EQ(back, m);
  EXPECT_TRUE(tx.GetJSONValue("missing", &back).error().Is(nw::database::ErrValueNotFound));
  ASSERT_TRUE(tx.SetValue("broken", "{not json"));
  auto bad = tx.GetJSONValue("broken", &back);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), testing::StartsWith("failed to decode value to json, "));
  std::string s;
  ASSERT_TRUE(tx.SetValue("num", "5"));
  // 5 is valid JSON but not a string, so a mismatch of types gives the same error prefix as broken
  // syntax.
  EXPECT_THAT(tx.GetJSONValue("num", &s).error().Message(), testing::StartsWith("failed to decode value to json, "));
  tx.MustCommit();
}

TEST_F(BucketTest, UserEventCycle) {
  {
    auto tx = db->MustBegin(true);
    // Sub-microsecond parts are dropped.
    ASSERT_TRUE(tx.InsertUserEvent("alice", "AddDevice", nw::FromUnixNano(1'700'000'000'123'456'789), "\x81\xa1k\x01"));
    // Alice's time ends in 456'789 nanoseconds and this one in 456'000; both are stored as
    // 1700000000123456 microseconds, which makes them a tie.
    ASSERT_TRUE(tx.InsertUserEvent("bob", "RemoveDevice", nw::FromUnixNano(1'700'000'000'123'456'000), "d"));
    ASSERT_TRUE(tx.InsertUserEvent("carol", "Old", nw::FromUnixNano(1'600'000'000'000'000'000), ""));
    // An empty list deletes nothing: all three events are read back below.
    ASSERT_TRUE(tx.DeleteUserEventsByID({}));
    tx.MustCommit();
  }
  std::vector<int64_t> sent;
  {
    auto tx = db->MustBegin(false);
    // Both writes are refused in a read transaction, and the transaction can still be read from
    // afterwards.
    EXPECT_THAT(tx.InsertUserEvent("x", "y", nw::Clock::now(), "").error().Message(),
                "failed to execute statement: can't do write in read tx");
    EXPECT_TRUE(tx.DeleteUserEventsByID({1}).error().Is(nw::database::ErrWriteInReadTx));
    auto rows = nw::Must(tx.AllUserEvents());
    std::vector<std::pair<std::string, int64_t>> seen;
    while (rows.Next()) {
      // Gathers the numbers of the events that were read, so that the later delete names exactly
      // these.
      sent.push_back(rows.Int(0));
      seen.emplace_back(rows.Text(1), rows.Int(3));
      if (rows.Text(1) == "alice") {
        EXPECT_EQ(rows.Text(2), "AddDevice");
        EXPECT_EQ(rows.Text(4), "\x81\xa1k\x01");
      }
    }
    // Asked after the loop, so that a read that broke off is not taken for the end of the rows.
    ASSERT_TRUE(rows.Err());
    ASSERT_EQ(seen.size(), 3u);
    // The two events of the same microsecond come first, in either order.
    EXPECT_EQ(seen[0].second, 1'700'000'000'123'456);
    EXPECT_EQ(seen[1].second, 1'700'000'000'123'456);
    // The newest events come first, so the oldest one is last although it was inserted last.
    EXPECT_EQ(seen[2].first, "carol");
    // Event data is stored as text although the column is declared BLOB, unlike the values in
    // bucket.
    EXPECT_EQ(nw::Must(tx.Query("SELECT typeof(data) FROM user_events WHERE user_id='bob'")),
              std::vector<Value>{Value("text")});
  }
  auto tx = db->MustBegin(true);
  // Arrives after the read, so its number is not in sent and it must outlive the delete.
  ASSERT_TRUE(tx.InsertUserEvent("dave", "Later", nw::Clock::now(), ""));
  ASSERT_TRUE(tx.DeleteUserEventsByID(sent));
  EXPECT_EQ(nw::Must(tx.Query("SELECT user_id FROM user_events")), std::vector<Value>{Value("dave")});
  tx.MustCommit();
}

}  // namespace
