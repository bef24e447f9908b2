// The row reads, each compared with the same SQL run by the sqlite3 tool on
// the same file; the SQL fragment checks; the cursor and the ordered map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record/test_records.hpp"
#include "storage/database/testutil.hpp"
#include "storage/eventsource/iterator.hpp"
#include "storage/eventsource/tables.hpp"

using nw::database::Fragment;
using nw::database::Value;

namespace {

const std::set<std::string> kLogColumns = {"id", "serializedObj", "deleted", "lastUpdated", "When"};

Fragment Frag(const std::string& text, const std::set<std::string>& allowed = kLogColumns) {
  return nw::Must(Fragment::Check(text, allowed));
}

// A LogEntry table with keys a1..a9, b10, b11 (b11 and a3 marked deleted),
// change times 1000 * number, and When 2024-01-<number>.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = nw::Must(nw::database::DB::Open(dir.File("nodeward.sqlite3")));
    table = nw::Must(nw::eventsource::MakeTableType(nw::Must(nw::eventsource::GetTypeInfo<nwtest::LogEntry>())));
    ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, table, pool));
    auto tx = db->MustBegin(true);
    auto codec = pool.Get();
    for (int i = 1; i <= 11; ++i) {
      nwtest::LogEntry e;
      e.ID = nw::eventsource::EncNumSort(i);
      e.Version = 1;
      e.When = nw::Must(nw::ParseRFC3339(nw::Sprintf("2024-01-%02dT00:00:00Z", i)));
      e.Message = "m" + std::to_string(i);
      auto idx = nw::Must(nw::eventsource::IndexValues(table, &e));
      ASSERT_TRUE(tx.SaveSnapshot(e.ID, "LogEntry", nw::Must(codec->EncodeRow(e)), idx, i == 3 || i == 11, false));
      ASSERT_TRUE(tx.Exec("UPDATE LogEntry SET lastUpdated = ? WHERE id = ?", {i * 1000, e.ID}));
    }
    tx.MustCommit();
  }
  std::string Cli(const std::string& sql) { return nwtest::Sqlite(dir.File("nodeward.sqlite3"), sql); }
  std::string Lines(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + "\n";
    return out;
  }
  nwtest::TempDir dir;
  std::shared_ptr<nw::database::DB> db;
  nw::eventsource::CodecPool pool;
  nw::eventsource::TableType table;
};

TEST_F(RowsTest, KeysAndCountsAsTheCliSeesThem) {
  auto tx = db->MustBegin(false);
  EXPECT_EQ(Lines(nw::Must(tx.GetKeysByType("LogEntry"))), Cli("SELECT id FROM LogEntry WHERE (deleted = 0)"));
  struct Case {
    int64_t limit, offset;
    std::string order, where, cli;
    std::vector<Value> args;
  } cases[] = {
      {-1, -1, "id DESC", "", "ORDER BY id DESC", {}},
      {3, 2, "id", "", "ORDER BY id LIMIT 3 OFFSET 2", {}},
      {0, 0, "", "", "LIMIT 0", {}},
      {2, -5, "\"When\" DESC", "", "ORDER BY \"When\" DESC LIMIT 2", {}},
      // OR stays inside its parentheses: deleted rows stay out.
      {-1, -1, "id", "id = ? OR id = ?", "AND (id = 'a3' OR id = 'a4') ORDER BY id", {Value("a3"), Value("a4")}},
      {-1, -1, "lower(id)", "lastUpdated >= ? AND \"When\" IS NOT NULL", "AND (lastUpdated >= 5000) ORDER BY id", {Value(5000)}},
  };
  for (const auto& c : cases) {
    std::string cli = c.cli.starts_with("AND") ? "SELECT id FROM LogEntry WHERE (deleted = 0) " + c.cli
                                                : "SELECT id FROM LogEntry WHERE (deleted = 0) " + c.cli;
    auto keys = nw::Must(tx.GetKeysByTypeWhere("LogEntry", c.limit, c.offset, Frag(c.order), Frag(c.where), c.args));
    EXPECT_EQ(Lines(keys), Cli(cli)) << cli;
  }
  EXPECT_EQ(nw::Must(tx.CountWhere("LogEntry", Frag("id > ?"), std::vector<Value>{Value("a5")})), 5);
  EXPECT_EQ(std::to_string(nw::Must(tx.CountSnapshot("LogEntry"))) + "\n", Cli("SELECT count(*) FROM LogEntry"));
  EXPECT_EQ(nw::Must(tx.PruneCount("LogEntry", nw::FromUnixNano(3000))), 2);
  EXPECT_EQ(nw::Must(tx.LatestID("LogEntry")), "b11");
  auto bad = tx.GetKeysByTypeWhere("LogEntry", -1, 10, Fragment(), Fragment(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "you cannot specify an offset without a limit");
  EXPECT_EQ(tx.CountWhere("LogEntry", Frag("id = ?"), {}).error().Message(),
            "the SQL fragments take 1 arguments, 0 given");
}

TEST_F(RowsTest, RecordsReads) {
  auto tx = db->MustBegin(false);
  auto del = nw::Must(tx.GetSnapshot("a3", "LogEntry"));
  EXPECT_TRUE(del.Deleted);
  EXPECT_FALSE(del.Data.empty());
  EXPECT_TRUE(tx.GetSnapshot("zz", "LogEntry").error().Is(nw::database::ErrValueNotFound));

  auto after = nw::Must(tx.GetAllByTypeAndAfterTime("LogEntry", nw::FromUnixNano(10000)));
  ASSERT_EQ(after.size(), 2u);  // b10 exactly at the time, b11 deleted
  EXPECT_TRUE(after.at("b11").Deleted);
  EXPECT_FALSE(after.at("b10").Deleted);
  EXPECT_EQ(nw::Must(tx.GetAllByTypeAndAfterTime("LogEntry", std::nullopt)).size(), 11u);

  auto all = nw::Must(tx.GetAllByType("LogEntry", 4, 0, Frag("lastUpdated * -1 AS neg"), Frag("neg", {"neg"}), Fragment(), {}));
  EXPECT_EQ(all.Order, (std::vector<std::string>{"b10", "a9", "a8", "a7"}));
  EXPECT_EQ(all.Rows.size(), 4u);

  // Newest by "When", deleted rows included, "LIMIT skip, take".
  auto page = nw::Must(tx.SkipTakeSnapshot(1, 3, "LogEntry", "When"));
  ASSERT_EQ(page.size(), 3u);
  auto codec = pool.Get();
  EXPECT_EQ(nw::Must(codec->DecodeRow<nwtest::LogEntry>(page[0])).ID, "b10");
  EXPECT_EQ(nw::Must(codec->DecodeRow<nwtest::LogEntry>(page[2])).ID, "a8");
  EXPECT_TRUE(nw::Must(tx.SkipTakeSnapshot(11, 5, "LogEntry", "When")).empty());
  EXPECT_EQ(Cli("SELECT count(*) FROM (SELECT serializedObj FROM LogEntry ORDER BY \"When\" DESC LIMIT 1, 3)"), "3\n");
  EXPECT_THROW((void)tx.SkipTakeSnapshot(0, 1, "LogEntry", "When\" --"), nw::MustError);
}

TEST_F(RowsTest, PruningRemovesOldRowsWhateverTheirMark) {
  auto tx = db->MustBegin(true);
  ASSERT_TRUE(tx.PruneByAge("LogEntry", nw::FromUnixNano(4000)));
  EXPECT_EQ(nw::Must(tx.LatestID("LogEntry")), "b11");
  tx.MustCommit();
  EXPECT_EQ(Cli("SELECT group_concat(id, ' ') FROM LogEntry WHERE lastUpdated < 5000"), "a4\n");
  auto r = db->MustBegin(false);
  EXPECT_EQ(r.PruneByAge("LogEntry", nw::FromUnixNano(4000)).error().Message(), "can't do write in read tx");
}

TEST(Fragment, OnlyKnownNamesAndBoundValues) {
  std::set<std::string> cols = {"IP", "Name", "IsPartOfSite", "Warranty_WarrantyDate"};
  for (const char* ok : {"IsPartOfSite = ? AND (Name LIKE ? OR Name IS NULL)", "ip2int(IP) as ipnum", "Name COLLATE NOCASE DESC",
                         "\"Warranty_WarrantyDate\" >= ?", "name = ?", "IsPartOfSite = 1", "IP IN (?, ?, ?)"}) {
    auto f = Fragment::Check(ok, cols);
    EXPECT_TRUE(f) << ok << ": " << f.error().Message();
  }
  EXPECT_EQ(nw::Must(Fragment::Check("ip2int(IP) AS ipnum", cols)).Aliases(), std::vector<std::string>{"ipnum"});
  EXPECT_EQ(nw::Must(Fragment::Check("IP IN (?, ?, ?)", cols)).Placeholders(), 3);
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"Name = 'x'", "text literals are not allowed, bind values as arguments"},
      {"Name = ?; DROP TABLE Device", "statement separators are not allowed"},
      {"Name = ? -- x", "comments are not allowed"},
      {"Password = ?", "unknown column Password"},
      {"Name IN (SELECT id FROM bucket)", "unknown column SELECT"},
      {"load_extension(?)", "function load_extension is not allowed"},
      {"\"Na me\" = ?", "unknown column Na me"},
      {"Name = ?1", "numbered placeholders are not allowed"},
      {"Name = :n", "character \":\" is not allowed"},
      {"Name = 1x", "malformed number"},
  };
  for (const auto& b : bad) {
    auto f = Fragment::Check(b.text, cols);
    ASSERT_FALSE(f) << b.text;
    EXPECT_EQ(f.error().Message(), nw::Sprintf("SQL fragment %q: %s", b.text, b.why));
  }
}

TEST_F(RowsTest, IteratorKeepsGoingPastABadRowAndEnds) {
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("UPDATE LogEntry SET serializedObj = x'81a2494401' WHERE id = 'a5'"));
    tx.MustCommit();
  }
  auto tx = db->MustBegin(false);
  auto rows = nw::Must(tx.GetCursorByType("LogEntry", {}, -1, -1, Fragment(), Frag("id"), Frag("id >= ?"),
                                          std::vector<Value>{Value("a4")}));
  nw::eventsource::Iterator<nwtest::LogEntry> it(std::move(rows), false, &pool);
  std::vector<std::string> seen, errors;
  int steps = 0;
  for (auto s = it.NextValue(); s.more && steps < 100; s = it.NextValue(), ++steps) {
    if (s.err)
      errors.push_back(s.err->Message());
    else
      seen.push_back(s.value->ID);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a4", "a6", "a7", "a8", "a9", "b10"}));
  EXPECT_EQ(errors, std::vector<std::string>{"LogEntry.ID: msgpack: cannot decode uint into string"});
  EXPECT_FALSE(it.Err());
  auto past = it.NextValue();
  EXPECT_FALSE(past.more);
  EXPECT_FALSE(past.err);
  EXPECT_FALSE(it.Next());
}

TEST(OrderedMap, IterateInQueryOrder) {
  nw::eventsource::OrderedMap<int> m;
  auto empty = m.Iterate();
  EXPECT_FALSE(empty());
  m.Add("b", 2);
  m.Add("a", 1);
  m.Add("b", 3);  // a key appears once
  EXPECT_EQ(m.Len(), 2u);
  auto step = m.Iterate();
  auto first = step();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.key, "b");
  EXPECT_EQ(*first.record, 2);
  EXPECT_EQ(step().key, "a");
  auto end = step();
  EXPECT_FALSE(end);
  EXPECT_EQ(end.key, "");
  EXPECT_EQ(m.Iterate()().key, "b");  // a new position each time
}

}  // namespace
