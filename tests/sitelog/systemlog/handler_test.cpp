// The system log handler: paging, the calls from outside, the reaction to
// its own entries, the debug lines, and retention on the fake clock.

#include "storage/types/devicemodel.hpp"
#include "systemlog_fixture.hpp"

namespace {

using namespace nwtest;
using namespace std::chrono_literals;
using What = std::map<std::string, std::string>;

const nw::TimePoint kBase = nw::Must(nw::ParseRFC3339("2024-05-01T12:00:00Z"));

LogEntry Numbered(int i) {
  return nw::systemlog::MakeEntry(LogEntryWhy::DEVICE_DISCOVERED, LogLevel::INFO, "Device",
                                  nw::systemlog::WhoSystem(), {{"n", std::to_string(i)}}, kBase + std::chrono::minutes(i));
}

std::vector<std::string> IDs(const nw::systemlog::LogPage& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Entries) out.push_back(e.ID);
  return out;
}
std::vector<std::string> Range(int from, int to) {  // from down to `to`
  std::vector<std::string> out;
  for (int i = from; i >= to; --i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(SystemLogTest, Paging) {
  Start();
  auto& repo = handler->Repository();
  auto empty = handler->GetLogs(0, 50);
  EXPECT_TRUE(empty.Entries.empty());
  EXPECT_EQ(empty.Total, 0);
  // Appended out of time order: paging follows When, not the ID.
  for (int i = 1; i <= 120; ++i) repo.Append(Numbered(i == 60 ? 130 : i));
  struct Case {
    int64_t skip, take;
    std::vector<std::string> ids;
  } cases[] = {
      {100, 50, Range(20, 1)},
      {0, 0, [] {
         auto v = Range(120, 72);
         v.insert(v.begin(), "60");
         return v;
       }()},
      {0, -5, [] {
         auto v = Range(120, 72);
         v.insert(v.begin(), "60");
         return v;
       }()},
      {1, 3, Range(120, 118)},
      {119, 50, {"1"}},
      {120, 50, {}},
      {121, 50, {}},
      {-1, 50, {}},
      {std::numeric_limits<int64_t>::min(), 50, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " take " << c.take);
    auto page = handler->GetLogs(c.skip, c.take);
    EXPECT_EQ(page.Total, 120);
    EXPECT_EQ(IDs(page), c.ids);
  }
  // The stored key b12 is handed out as 12, the record otherwise as stored.
  auto page = handler->GetLogs(108, 1);
  ASSERT_EQ(page.Entries.size(), 1u);
  EXPECT_EQ(page.Entries[0].ID, "12");
  EXPECT_EQ(page.Entries[0].Version, 1u);
  EXPECT_EQ(page.Entries[0].When, kBase + 12min);
  EXPECT_EQ(ToRow(page.Entries[0]),
            (Row{static_cast<int>(LogEntryWhy::DEVICE_DISCOVERED), INFO, "Device", "system", {{"n", "12"}}}));
  EXPECT_EQ(repo.All().size(), 120u);
}

TEST_F(SystemLogTest, BadStoredRowsCutOrEmptyThePage) {
  LogCapture logs(nw::log::LogLevel::Info);
  Start();
  for (int i = 1; i <= 10; ++i) handler->Repository().Append(Numbered(i));
  auto exec = [this](const std::string& sql) {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec(sql));
    tx.MustCommit();
  };
  // A key that does not decode ends the page before it.
  {
    // The record as the store encodes it, with a key of the wrong form.
    auto bad = Numbered(5);
    bad.ID = "zz";
    bad.Version = 1;
    auto bytes = nw::Must(store->Codecs().Get()->EncodeRow(bad));
    std::string hex;
    for (unsigned char ch : bytes) hex += nw::Sprintf("%02x", static_cast<int>(ch));
    exec("UPDATE LogEntry SET serializedObj = x'" + hex + "' WHERE id = 'a5'");
  }
  auto page = handler->GetLogs(0, 50);
  EXPECT_EQ(page.Total, 10);
  EXPECT_EQ(IDs(page), Range(10, 6));
  // A record that does not decode: an empty page with the total, and a
  // warning.
  exec("UPDATE LogEntry SET serializedObj = x'c1' WHERE id = 'a7'");
  page = handler->GetLogs(0, 50);
  EXPECT_EQ(page.Total, 10);
  EXPECT_TRUE(page.Entries.empty());
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn,
                      "could not get snapshots could not unmarshal snapshot value while getting by skip and take for "
                      "value *LogEntry. Error was: ")
                .size(),
            1u);
  EXPECT_EQ(handler->Repository().All().size(), 0u);  // a failed read gives none
}

TEST_F(SystemLogTest, UsersAttachedKeepTheConnectedCount) {
  LogCapture logs;
  Start();
  handler->UserAttached("u1", 3);
  const auto rows = FenceRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            (Row{static_cast<int>(LogEntryWhy::USER_ATTACHED_TO_NW), INFO, "User", "user:u1", {{"connectedUsersCount", "3"}}}));
  EXPECT_EQ(ReadSite().NbrOfConnectedClients, 3);
  EXPECT_EQ(ReadSite().Name, "Main office");  // the other fields stay
  // The site update the count made records nothing.
  EXPECT_EQ(FenceRows(), std::vector<Row>{});

  handler->UserDetached("u2", kBase + 30min, 2);
  EXPECT_EQ(FenceRows(), (std::vector<Row>{{static_cast<int>(LogEntryWhy::USER_DETACHED_FROM_NW), INFO, "User", "user:u2",
                                            {{"connectedUsersCount", "2"}, {"lastSeen", "2024-05-01T12:30:00Z"}}}}));
  EXPECT_EQ(ReadSite().NbrOfConnectedClients, 2);

  // Counts that are no decimal integer change nothing.
  for (const char* bad : {"x", "", "3x", " 3", "99999999999999999999"}) {
    auto e = nw::systemlog::MakeEntry(LogEntryWhy::USER_ATTACHED_TO_NW, LogLevel::INFO, "User",
                                      nw::systemlog::WhoUser("u3"), {{"connectedUsersCount", bad}}, kBase);
    handler->Repository().Append(e);
    (void)Fence();
    EXPECT_EQ(ReadSite().NbrOfConnectedClients, 2) << bad;
  }
  auto noCount = nw::systemlog::MakeEntry(LogEntryWhy::USER_ATTACHED_TO_NW, LogLevel::INFO, "User",
                                          nw::systemlog::WhoUser("u3"), {}, kBase);
  handler->Repository().Append(noCount);
  (void)Fence();
  EXPECT_EQ(ReadSite().NbrOfConnectedClients, 2);

  // The entries' time is the clock's.
  auto page = handler->GetLogs(0, 50);
  ASSERT_FALSE(page.Entries.empty());
  for (const auto& e : page.Entries) {
    if (e.Why == LogEntryWhy::USER_ATTACHED_TO_NW && e.Who->UserID == "u1") {
      EXPECT_EQ(e.When, time->Now());
    }
  }
  EXPECT_TRUE(logs.Has("User Attached u1"));
  EXPECT_TRUE(logs.Has("User Detached u2, last seen 2024-05-01 12:30:00 +0000 UTC"));
}

TEST_F(SystemLogTest, UpdateFailureRecorded) {
  LogCapture logs;
  Start();
  handler->NWUpdateFailed("failed to download: 503 Service Unavailable");
  EXPECT_EQ(FenceRows(), (std::vector<Row>{{static_cast<int>(LogEntryWhy::NODEWARD_UPDATE_FAILED), WARNING, "Site",
                                            "system", {{"errorText", "failed to download: 503 Service Unavailable"}}}}));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "NW update failed: failed to download: 503 Service Unavailable!").size(),
            1u);
}

// The debug lines of stored entries carry the difference only when DEBUG
// is on.
TEST_F(SystemLogTest, DebugLinesOfStoredEntries) {
  struct Case {
    nw::log::LogLevel level;
    size_t lines;
  } cases[] = {{nw::log::LogLevel::Debug, 1}, {nw::log::LogLevel::Info, 0}};
  for (const auto& c : cases) {
    LogCapture logs(c.level);
    if (!handler) Start();
    handler->NWUpdateFailed("E");
    (void)Fence();
    auto lines = logs.Find(nw::log::LogLevel::Debug, "New log entry: Site, ");
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines) {
      EXPECT_THAT(lines[0], testing::HasSubstr("errorText"));
      EXPECT_TRUE(logs.Has("Start building system log routine"));
    }
  }
}

// --- retention -------------------------------------------------------------------

// Appends `n` entries after the `from`th, 1000 per transaction.
void Fill(nw::eventsource::Handler& store, int from, int n) {
  for (int i = 0; i < n;) {
    auto tx = store.MustBegin(true);
    for (int k = 0; k < 1000 && i < n; ++k, ++i) tx.MustPut(Numbered(from + i + 1));
    tx.MustCommit();
  }
}

TEST_F(SystemLogTest, RetentionAtStartAndEveryHour) {
  LogCapture logs(nw::log::LogLevel::Info);
  Fill(*store, 0, 130);
  nw::systemlog::HandlerOptions o;
  o.MaxEntries = 100;
  o.PruneBatch = 7;
  Start(o);
  // The first run is at start; then the loop waits for an hour.
  ASSERT_TRUE(time->WaitForTimers(1));
  auto page = handler->GetLogs(0, 200);
  EXPECT_EQ(page.Total, 100);
  EXPECT_EQ(IDs(page), Range(130, 31));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "Removed the 30 oldest system log entries, keeping the newest 100").size(),
            1u);

  Fill(*store, 130, 25);
  time->Advance(59min);
  EXPECT_EQ(handler->GetLogs(0, 1).Total, 125);
  time->Advance(1min);
  ASSERT_TRUE(time->WaitForTimers(1));
  page = handler->GetLogs(0, 200);
  EXPECT_EQ(page.Total, 100);
  EXPECT_EQ(IDs(page), Range(155, 56));
  // Nothing beyond the bound: nothing removed, nothing said.
  time->Advance(1h);
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(handler->GetLogs(0, 1).Total, 100);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "Removed the").size(), 2u);
}

TEST_F(SystemLogTest, RetentionBoundFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int64_t want;       // 0: raises
  } cases[] = {{nullptr, 100000}, {"25", 25}, {"1", 1}, {"0", 0}, {"-3", 0}, {"many", 0}, {"", 0}, {"10 ", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      ::setenv(nw::systemlog::kMaxEntriesVariable, c.value, 1);
    else
      ::unsetenv(nw::systemlog::kMaxEntriesVariable);
    if (c.want) {
      EXPECT_EQ(nw::systemlog::Handler::New(store, kSiteID, proxy)->MaxEntries(), c.want);
    } else {
      EXPECT_THROW((void)nw::systemlog::Handler::New(store, kSiteID, proxy), nw::MustError);
    }
  }
  ::unsetenv(nw::systemlog::kMaxEntriesVariable);
  nw::systemlog::HandlerOptions o;
  o.MaxEntries = 7;
  EXPECT_EQ(nw::systemlog::Handler::New(store, kSiteID, proxy, o)->MaxEntries(), 7);
}

// Changes made before the start leave no entry; a second start does
// nothing; stopping joins both threads.
TEST_F(SystemLogTest, OnlyChangesAfterTheStart) {
  Device d;
  d.DeviceID = "D01";
  d.IP = "10.0.0.1";
  d.PresentationURL = "http://10.0.0.1/";
  Commit(d);
  Start();
  ASSERT_TRUE(handler->Start(nw::Context::Background()));
  EXPECT_EQ(FenceRows(), std::vector<Row>{});
  ASSERT_TRUE(handler->Stop(5s));
  handler->NWUpdateFailed("after the stop");
  // Appends still work; nothing follows the streams any more.
  EXPECT_EQ(handler->GetLogs(0, 10).Total, 2);
}

}  // namespace
