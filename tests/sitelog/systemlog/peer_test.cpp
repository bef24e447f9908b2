// The stored system log as independent tools see it: the LogEntry rows read
// with the sqlite3 tool and decoded by Python's msgpack, pages against the
// tool's own ORDER BY ... LIMIT ... OFFSET, and the retention bound at its
// real size with the file's page count after VACUUM.

#include <nlohmann/json.hpp>

#include <sstream>

#include "storage/database/testutil.hpp"
#include "storage/eventsource/tables.hpp"
#include "support/peer.hpp"
#include "systemlog_fixture.hpp"

namespace {

using namespace nwtest;
using namespace std::chrono_literals;

const nw::TimePoint kBase = nw::Must(nw::ParseRFC3339("2024-05-01T12:00:00.25Z"));

class SystemLogPeer : public SystemLogTest {
 protected:
  void SetUp() override {
    SystemLogTest::SetUp();
    if (!HaveTool("sqlite3") || !HaveTool("/usr/bin/python3")) NW_PEER_MISSING("sqlite3 or /usr/bin/python3 missing");
  }
  std::string File() const { return dir.File("nodeward.sqlite3"); }
  std::string Cli(const std::string& sql) { return Sqlite(File(), sql); }
  // Every LogEntry row: key -> record, decoded by Python.
  std::map<std::string, nlohmann::json> Rows() {
    std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM LogEntry ORDER BY id";
    int status = 0;
    std::string out = nwtest::Run("sqlite3 " + ShellQuote(File()) + " " + ShellQuote(sql) +
                              " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, nlohmann::json> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto a = line.find(' '), b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      rows[line.substr(0, a)] = nlohmann::json::parse(line.substr(b + 1));
    }
    return rows;
  }
  void Append(int i) {
    handler->Repository().Append(nw::systemlog::MakeEntry(LogEntryWhy::DEVICE_DISCOVERED, LogLevel::INFO, "Device",
                                                          nw::systemlog::WhoSystem(), {{"n", std::to_string(i)}},
                                                          kBase + std::chrono::seconds(i)));
  }
};

TEST_F(SystemLogPeer, StoredEntriesAsTheToolsReadThem) {
  Start();
  for (int i = 1; i <= 9; ++i) Append(i);
  handler->UserAttached("u1", 3);
  handler->NWUpdateFailed("E \"quoted\" \xC3\xA9");
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.1";
  d.PresentationURL = "http://10.0.0.1/";
  Commit(d);
  (void)Fence();  // b13 is the fence's entry

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 13u);
  // Keys in the sortable form; text order is number order.
  EXPECT_EQ(Cli("SELECT group_concat(id, ' ') FROM (SELECT id FROM LogEntry ORDER BY id)"),
            "a1 a2 a3 a4 a5 a6 a7 a8 a9 b10 b11 b12 b13\n");
  const auto& attached = rows.at("b10");
  EXPECT_EQ(attached["ID"], "b10");
  EXPECT_EQ(attached["Why"], 19);
  EXPECT_EQ(attached["Level"], 2);
  EXPECT_EQ(attached["EntityTypeName"], "User");
  EXPECT_EQ(attached["What"], (nlohmann::json{{"connectedUsersCount", "3"}}));
  EXPECT_EQ(attached["Who"], (nlohmann::json{{"UserID", "u1"}, {"System", false}, {"Device", ""}}));
  const auto& failed = rows.at("b11");
  EXPECT_EQ(failed["Why"], 21);
  EXPECT_EQ(failed["Level"], 1);
  EXPECT_EQ(failed["What"]["errorText"], "E \"quoted\" \xC3\xA9");
  EXPECT_EQ(failed["Who"]["System"], true);
  const auto& found = rows.at("b12");
  EXPECT_EQ(found["Why"], 0);
  EXPECT_EQ(found["What"], (nlohmann::json{{"deviceId", "ACCC8E000001"}, {"ip", "10.0.0.1"}}));
  EXPECT_EQ(rows.at("a1")["When"], "2024-05-01T12:00:01.25Z");

  // The When column is the index form of the record's time, and our page
  // hands out the keys as decimal numbers.
  auto page = handler->GetLogs(0, 50);
  ASSERT_EQ(page.Entries.size(), 13u);
  for (const auto& e : page.Entries) {
    std::string key = nw::eventsource::EncNumSort(std::stoull(e.ID));
    EXPECT_EQ(Cli("SELECT \"When\" FROM LogEntry WHERE id = '" + key + "'"),
              nw::eventsource::TimeIndexText(*e.When) + "\n")
        << key;
    EXPECT_EQ(rows.at(key)["When"], nw::FormatRFC3339Nano(*e.When)) << key;
  }
}

TEST_F(SystemLogPeer, PagesAreTheToolsOrderByLimitOffset) {
  Start();
  for (int i = 1; i <= 120; ++i) Append(i);
  struct Case {
    int64_t skip, take;
  } cases[] = {{100, 50}, {0, 50}, {37, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skip << " " << c.take);
    std::string want = Cli("SELECT id FROM LogEntry ORDER BY \"When\" DESC LIMIT " + std::to_string(c.take) +
                           " OFFSET " + std::to_string(c.skip));
    std::string got;
    for (const auto& e : handler->GetLogs(c.skip, c.take).Entries)
      got += nw::eventsource::EncNumSort(std::stoull(e.ID)) + "\n";
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(handler->GetLogs(100, 50).Entries.size(), 20u);
}

// Appends `n` entries after the `from`th, 1000 per transaction.
void Fill(nw::eventsource::Handler& store, int from, int n) {
  for (int i = 0; i < n;) {
    auto tx = store.MustBegin(true);
    for (int k = 0; k < 1000 && i < n; ++k, ++i) {
      const int at = from + i + 1;
      tx.MustPut(nw::systemlog::MakeEntry(LogEntryWhy::DEVICE_ONLINE, LogLevel::INFO, "Device",
                                          nw::systemlog::WhoSystem(), {{"deviceId", "ACCC8E000001"}, {"ip", "10.0.0.1"}},
                                          kBase + std::chrono::seconds(at)));
    }
    tx.MustCommit();
  }
}

TEST_F(SystemLogPeer, RetentionHoldsAtItsRealSize) {
  Fill(*store, 0, 100050);
  Start();
  ASSERT_EQ(handler->MaxEntries(), 100000);
  ASSERT_TRUE(time->WaitForTimers(1, 60s));
  EXPECT_EQ(Cli("SELECT count(*) FROM LogEntry"), "100000\n");
  // The oldest went first.
  EXPECT_EQ(Cli("SELECT count(*) FROM LogEntry WHERE id IN ('a1', 'b50', 'f100050')"), "1\n");
  EXPECT_EQ(Cli("SELECT id FROM LogEntry ORDER BY \"When\" ASC LIMIT 1"), "b51\n");
  const std::string pagesAfterVacuum = "VACUUM; PRAGMA page_count;";
  const long first = std::stol(Cli(pagesAfterVacuum));

  Fill(*store, 100050, 10000);
  EXPECT_EQ(Cli("SELECT count(*) FROM LogEntry"), "110000\n");
  time->Advance(1h);
  ASSERT_TRUE(time->WaitForTimers(1, 60s));
  EXPECT_EQ(Cli("SELECT count(*) FROM LogEntry"), "100000\n");
  EXPECT_EQ(Cli("SELECT id FROM LogEntry ORDER BY \"When\" ASC LIMIT 1"), "e10051\n");
  const long second = std::stol(Cli(pagesAfterVacuum));
  // The same number of entries of the same size: the file does not grow
  // with the number ever written.
  EXPECT_LE(second, first + first / 100) << first;
  EXPECT_GE(second, first - first / 100) << first;
}

}  // namespace
