// The database handle: transactions, the writer lock, the registry, the SQL
// function ip2int and the small value helpers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/database/db.hpp"
#include "storage/database/testutil.hpp"

using namespace std::chrono_literals;
using nw::database::DB;
using nw::database::Tx;
using nw::database::Value;

namespace {

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = nw::Must(DB::Open(dir.File("test.sqlite3")));
    ASSERT_TRUE(db->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"));
  }
  std::vector<Value> Column(const std::string& sql) {
    auto tx = db->MustBegin(false);
    return nw::Must(tx.Query(sql));
  }
  nwtest::TempDir dir;
  std::shared_ptr<DB> db;
};

TEST_F(DBTest, EndingTwiceIsANoOp) {
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES ('a', 1)"));
    ASSERT_TRUE(tx.Commit());
    EXPECT_TRUE(tx.Commit());
    EXPECT_TRUE(tx.Rollback());
    EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES ('b', 2)").error().Is(nw::database::ErrTxDone));
  }
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES ('c', 3)"));
    ASSERT_TRUE(tx.Rollback());
    EXPECT_TRUE(tx.Commit());
  }
  EXPECT_EQ(Column("SELECT k FROM t ORDER BY k"), std::vector<Value>{Value("a")});
  EXPECT_TRUE(db->TxMapCopy().empty());
}

TEST_F(DBTest, FailedCommitStillEndsTheTransaction) {
  // A deferred foreign key makes COMMIT itself fail. The connection that
  // carries the transaction is the idle one on which enforcement was set.
  ASSERT_TRUE(db->Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE child (pid INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto raw = nw::Must(db->RawConn());
    ASSERT_TRUE(raw->Exec("PRAGMA foreign_keys=ON"));
  }
  ASSERT_EQ(db->IdleConnections(), 1u);
  nwtest::LogCapture logs;
  auto tx = db->MustBegin(true);
  ASSERT_TRUE(tx.Exec("INSERT INTO child VALUES (7)"));
  auto r = tx.Commit();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), testing::HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_TRUE(tx.Finished());
  EXPECT_TRUE(tx.Rollback());
  EXPECT_TRUE(db->TxMapCopy().empty());
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "Could not commit Tx: FOREIGN KEY constraint failed").size(), 1u);
  // The writer lock is free and nothing of the transaction remains.
  auto next = db->MustBegin(true);
  EXPECT_EQ(nw::Must(next.Query("SELECT count(*) FROM child")), std::vector<Value>{Value(0)});
  EXPECT_TRUE(next.Commit());
}

TEST_F(DBTest, WritesInAReadTransactionAreRefused) {
  auto tx = db->MustBegin(false);
  auto r = tx.Exec("INSERT INTO t VALUES ('x', 1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(nw::database::ErrWriteInReadTx));
  EXPECT_EQ(r.error().Message(), "can't do write in read tx");
  EXPECT_TRUE(tx.SetValue("k", "v").error().Is(nw::database::ErrWriteInReadTx));
  EXPECT_TRUE(tx.DeleteValue("k").error().Is(nw::database::ErrWriteInReadTx));
  ASSERT_TRUE(tx.Commit());
  EXPECT_TRUE(Column("SELECT k FROM t").empty());
}

TEST_F(DBTest, OneWriterAtATimeReadersNeverWait) {
  auto first = db->MustBegin(true);
  ASSERT_TRUE(first.Exec("INSERT INTO t VALUES ('first', 1)"));
  std::atomic<bool> secondBegun{false};
  auto second = std::async(std::launch::async, [&] {
    auto tx = db->MustBegin(true);
    secondBegun = true;
    // The second writer starts from the first one's commit.
    auto v = nw::Must(tx.Query("SELECT count(*) FROM t"));
    tx.MustCommit();
    return v;
  });
  // A reader begun meanwhile returns at once and does not see the
  // uncommitted row.
  {
    auto reader = db->MustBegin(false);
    EXPECT_EQ(nw::Must(reader.Query("SELECT count(*) FROM t")), std::vector<Value>{Value(0)});
  }
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(secondBegun);
  ASSERT_TRUE(first.Commit());
  EXPECT_EQ(second.get(), std::vector<Value>{Value(1)});
}

TEST_F(DBTest, ReaderKeepsItsSnapshot) {
  auto reader = db->MustBegin(false);
  EXPECT_EQ(nw::Must(reader.Query("SELECT count(*) FROM t")), std::vector<Value>{Value(0)});
  {
    auto w = db->MustBegin(true);
    ASSERT_TRUE(w.Exec("INSERT INTO t VALUES ('a', 1)"));
    w.MustCommit();
  }
  EXPECT_EQ(nw::Must(reader.Query("SELECT count(*) FROM t")), std::vector<Value>{Value(0)});
  reader.MustRollback();
  EXPECT_EQ(Column("SELECT count(*) FROM t"), std::vector<Value>{Value(1)});
}

TEST_F(DBTest, DroppedTransactionRollsBackAndFreesTheLock) {
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES ('gone', 1)"));
  }
  auto tx = db->MustBegin(true);
  EXPECT_EQ(nw::Must(tx.Query("SELECT count(*) FROM t")), std::vector<Value>{Value(0)});
  EXPECT_EQ(db->TxMapCopy().size(), 1u);
}

TEST_F(DBTest, QueryShapes) {
  auto tx = db->MustBegin(true);
  ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES ($1, $2), ($3, $4)", {"a", 1, "b", 2}));
  EXPECT_EQ(nw::Must(tx.Query("SELECT v FROM t ORDER BY k")), (std::vector<Value>{Value(1), Value(2)}));
  auto two = tx.Query("SELECT k, v FROM t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_EQ(nw::Must(tx.QueryRow("SELECT v FROM t WHERE k=?", {"b"})), Value(2));
  EXPECT_TRUE(tx.QueryRow("SELECT v FROM t WHERE k=?", {"zz"}).error().Is(nw::database::ErrNoRows));
  EXPECT_FALSE(tx.QueryRow("SELECT v FROM t WHERE k=?", {"zz"}).error().Is(nw::database::ErrValueNotFound));
  EXPECT_FALSE(tx.Query("SELECT nope FROM t"));
  tx.MustCommit();
}

TEST_F(DBTest, RegistryNamesTheCallerAndDumpsAsJSON) {
  EXPECT_EQ(nw::Must(db->TxMapDump()), "{}");
  std::vector<Tx> open;
  for (int i = 0; i < 10; ++i) open.push_back(db->MustBegin(false));
  open.push_back(db->MustBegin(true));
  auto dump = nlohmann::ordered_json::parse(nw::Must(db->TxMapDump()));
  ASSERT_EQ(dump.size(), 11u);
  // Members are in text order of their numbers: "1", "10", "11", "2", ...
  EXPECT_EQ(dump.begin().key(), "1");
  EXPECT_EQ(std::next(dump.begin()).key(), "10");
  const auto& e = dump["11"];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"WriteLock", "CallerSkip3", "CallerSkip2", "Time"}));
  EXPECT_TRUE(e["WriteLock"].get<bool>());
  EXPECT_FALSE(dump["1"]["WriteLock"].get<bool>());
  EXPECT_THAT(e["CallerSkip2"].get<std::string>(), testing::MatchesRegex("tests/storage/database/db_test\\([0-9]+\\)"));
  EXPECT_EQ(e["CallerSkip3"], "");
  EXPECT_TRUE(nw::ParseRFC3339(e["Time"].get<std::string>()));
  EXPECT_FALSE(db->TxRunningLong().second);
  open.clear();
  EXPECT_EQ(nw::Must(db->TxMapDump()), "{}");
}

TEST(TxRegistry, LongestAgeOverTheLimit) {
  nw::TimePoint now = nw::FromUnixNano(2'000'000'000'000'000'000);
  auto at = [&](nw::Nanos age) { return nw::database::TxEntry{false, "", "", now - age}; };
  using M = nw::database::TxMap;
  struct Case {
    M m;
    nw::Nanos want;
  } cases[] = {
      {{}, 0ns},
      {{{1, at(900s)}}, 0ns},
      {{{1, at(900s + 1ns)}}, 900s + 1ns},
      {{{1, at(10s)}, {2, at(1000s)}, {3, at(950s)}}, 1000s},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::database::LongestTxDurationOverLimit(c.m, now), c.want);
}

TEST(IP2Int, AgreesWithPythonOnAddressesAndGivesNullOtherwise) {
  // Canonical addresses: Python's ipaddress is the oracle. The other texts
  // are odd forms the address rule accepts (sign, leading zeros) and texts
  // that are not addresses, which give NULL.
  std::vector<std::string> canonical = {"0.0.0.0", "10.0.0.1", "1.2.3.4", "127.0.0.1", "192.168.1.254",
                                        "255.255.255.255", "172.16.0.10"};
  std::string list;
  for (const auto& a : canonical) list += "'" + a + "',";
  std::string py = nwtest::Run("/usr/bin/python3 -c " +
                               nwtest::ShellQuote("import ipaddress\nfor a in [" + list +
                                                  "]: print(int(ipaddress.IPv4Address(a)))"));
  std::vector<std::string> want = nw::Split(nw::TrimSpace(py), "\n");
  ASSERT_EQ(want.size(), canonical.size()) << py;

  nwtest::TempDir dir;
  auto db = nw::Must(DB::Open(dir.File("ip.sqlite3")));
  auto tx = db->MustBegin(false);
  auto ip2int = [&](const Value& arg) { return nw::Must(tx.QueryRow("SELECT ip2int(?)", {arg})); };
  for (size_t i = 0; i < canonical.size(); ++i)
    EXPECT_EQ(ip2int(canonical[i]).Text(), want[i]) << canonical[i];

  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } odd[] = {
      {"01.2.3.4", 16909060}, {"+1.2.3.4", 16909060}, {"1.2.3.-0", 16909056},
      {"1.2.3", {}},          {"1.2.3.256", {}},      {"1.2.3.-1", {}},
      {"a.b.c.d", {}},        {"1.2.3.4.5", {}},      {"", {}},
      {"camera.local", {}},   {"1..2.3", {}},         {" 1.2.3.4", {}},
  };
  for (const auto& c : odd) {
    EXPECT_EQ(nw::database::IP2Int(c.in), c.want) << c.in;
    Value got = ip2int(c.in);
    if (c.want)
      EXPECT_EQ(got, Value(*c.want)) << c.in;
    else
      EXPECT_TRUE(got.IsNull()) << c.in;
  }
  EXPECT_TRUE(ip2int(Value()).IsNull());
  // One host name among addresses does not break a query sorted by address.
  auto w = db->MustBegin(true);
  ASSERT_TRUE(w.Exec("CREATE TABLE d (IP TEXT); INSERT INTO d VALUES ('10.0.0.2'), ('cam.local'), ('10.0.0.1')"));
  EXPECT_EQ(nw::Must(w.Query("SELECT IP FROM d ORDER BY ip2int(IP)")),
            (std::vector<Value>{Value("cam.local"), Value("10.0.0.1"), Value("10.0.0.2")}));
}

TEST(NullTime, Conversions) {
  using nw::database::NullTime;
  EXPECT_TRUE(NullTime{}.ToValue().IsNull());
  auto plus2 = nw::Must(nw::ParseRFC3339("2024-03-05T10:09:10.75+02:00"));
  EXPECT_EQ(NullTime{plus2}.ToValue(), Value("2024-03-05T08:09:10Z"));

  struct Case {
    Value in;
    std::string want;  // RFC 3339 of the result, "" for the zero time
  } cases[] = {
      {Value(), ""},
      {Value("2024-03-05T08:09:10Z"), "2024-03-05T08:09:10Z"},
      {Value("2024-03-05T10:09:10.5+02:00"), "2024-03-05T08:09:10.5Z"},
      {Value("not a time"), ""},
  };
  for (const auto& c : cases) {
    NullTime t{nw::FromUnixNano(1)};
    ASSERT_TRUE(t.Scan(c.in));
    EXPECT_EQ(t.Time == nw::TimePoint{} ? "" : nw::FormatRFC3339Nano(t.Time), c.want);
  }
  NullTime t{plus2};
  auto r = t.Scan(Value(42));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "[NullTime/Scan]: cannot scan to time.Time: int64");
  EXPECT_EQ(t.Time, plus2);
}

TEST_F(DBTest, FormatLimitOffsetClausesRun) {
  struct Case {
    int64_t limit, offset;
    std::string want;
  } cases[] = {{2, 1, "LIMIT 2 OFFSET 1"}, {2, 0, "LIMIT 2"}, {2, -1, "LIMIT 2"},
               {0, 1, "LIMIT -1 OFFSET 1"}, {-1, 1, "LIMIT -1 OFFSET 1"}, {0, 0, ""}};
  auto w = db->MustBegin(true);
  ASSERT_TRUE(w.Exec("INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3)"));
  w.MustCommit();
  for (const auto& c : cases) {
    EXPECT_EQ(nw::database::FormatLimitOffset(c.limit, c.offset), c.want);
    auto rows = Column("SELECT k FROM t ORDER BY k " + c.want);
    EXPECT_FALSE(rows.empty()) << c.want;
  }
  EXPECT_EQ(Column("SELECT k FROM t ORDER BY k " + nw::database::FormatLimitOffset(0, 2)),
            std::vector<Value>{Value("c")});
}

TEST_F(DBTest, PoolKeepsTwoIdleConnections) {
  {
    std::vector<Tx> open;
    for (int i = 0; i < 5; ++i) open.push_back(db->MustBegin(false));
    EXPECT_EQ(db->OpenConnections(), 5u);
  }
  EXPECT_EQ(db->IdleConnections(), DB::kMaxIdle);
  EXPECT_EQ(db->OpenConnections(), DB::kMaxIdle);
  // Connections that carried a transaction have its settings.
  EXPECT_EQ(nw::Must(db->JournalSizeLimit()), 4194304);
  EXPECT_EQ(nw::Must(db->WALAutoCheckpoint()), 1000);
  EXPECT_EQ(nw::Must(db->Query("PRAGMA journal_mode")), std::vector<Value>{Value("wal")});
  EXPECT_EQ(nw::Must(db->Query("PRAGMA synchronous")), std::vector<Value>{Value(1)});
  EXPECT_EQ(nw::Must(db->Query("PRAGMA busy_timeout")), std::vector<Value>{Value(5000)});
}

TEST(DBOpen, Failures) {
  auto bad = DB::Open("/nonexistent-folder/x.sqlite3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not ping database unable to open database file");
  auto empty = DB::Open("");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), testing::StartsWith("could not open sqlite3 database "));
}

}  // namespace
