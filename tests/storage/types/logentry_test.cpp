// System-log entries: names, the system flag, the two input checks, and the
// entry as the event store keeps it (automatic keys, the time column).

#include <gtest/gtest.h>

#include "storage/database/testutil.hpp"
#include "storage/types/logentry.hpp"
#include "storage/types/store_fixture.hpp"
#include "util/format.hpp"

using namespace nw::types;

namespace {

TEST(LogEntry, NamesAndSystemFlag) {
  EXPECT_EQ(nw::Sprintf("%v %v %v", LogLevel::ERROR, LogLevel::WARNING, LogLevel::INFO), "ERROR WARNING INFO");
  EXPECT_EQ(EnumName(LogEntryWhy::DEVICE_DISCOVERED), "DEVICE_DISCOVERED");
  EXPECT_EQ(EnumName(LogEntryWhy::SITE_SCAN_RANGES_CHANGED), "SITE_SCAN_RANGES_CHANGED");
  EXPECT_EQ(EnumName(LogEntryWhy::DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS), "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS");
  // A number without a name gives a placeholder text instead of an error.
  EXPECT_EQ(EnumName(static_cast<LogEntryWhy>(32)), "UNKNOWN");
  // Goes through the numbers from 0 up to the count, so the reasons must be numbered without gaps
  // and each needs a name of its own that reads back to the same value.
  for (int i = 0; i < kLogEntryWhyCount; ++i) {
    auto w = static_cast<LogEntryWhy>(i);
    EXPECT_EQ(ParseEnum<LogEntryWhy>(EnumName(w)), w) << i;
  }
  EXPECT_EQ(ParseEnum<LogLevel>("WARNING"), LogLevel::WARNING);
  // Names are matched with their case.
  EXPECT_FALSE(ParseEnum<LogLevel>("warning"));

  // An entry without Who is not a system entry, and neither is one whose Who has the flag off.
  // Only the flag decides, not the user ID.
  LogEntry e;
  EXPECT_FALSE(e.SystemEntry());
  e.Who = LogEntryWho{"user-1", false, ""};
  EXPECT_FALSE(e.SystemEntry());
  e.Who->System = true;
  EXPECT_TRUE(e.SystemEntry());
}

// A serial number is exactly 12 hexadecimal digits with capital letters. The case with a trailing
// newline matters because some pattern matchers let an end anchor match before it.
TEST(Validators, SerialNumbersAndAddresses) {
  for (auto [s, ok] : std::vector<std::pair<std::string, bool>>{{"0A1B2C3D4E5F", true},
                                                                {"ACCC8E000001", true},
                                                                {"0a1b2c3d4e5f", false},
                                                                {"0A1B2C3D4E5", false},
                                                                {"0A1B2C3D4E5F0", false},
                                                                {"0A1B2C3D4E5G", false},
                                                                {"0A1B2C3D4E5F\n", false},
                                                                {"", false}})
    EXPECT_EQ(IsValidSerialNumber(s), ok) << s;
  // The whole text must be an address, without leading zeros, zone or blanks. The explicit length
  // of 10 keeps the zero byte and the x after it in the string; a check that stops at the zero
  // byte would see the valid 10.0.0.1.
  for (auto [s, ok] : std::vector<std::pair<std::string, bool>>{{"192.168.0.1", true},
                                                                {"fe80::1", true},
                                                                {"::ffff:10.0.0.1", true},
                                                                {"2001:db8::8a2e:370:7334", true},
                                                                {"192.168.0.256", false},
                                                                {"192.168.0.01", false},
                                                                {"192.168.0", false},
                                                                {"fe80::1%eth0", false},
                                                                {"camera.local", false},
                                                                {" 10.0.0.1", false},
                                                                {std::string("10.0.0.1\0x", 10), false},
                                                                {"", false}})
    EXPECT_EQ(IsValidIP(s), ok) << s;
}

using LogEntryStore = nwtest::TypesStore;

TEST_F(LogEntryStore, StoredWithAutomaticKeysAndTimeColumn) {
  // The type is registered before the first transaction uses it.
  store->MustAddEntityType<LogEntry>();

  auto when = nw::Must(nw::ParseRFC3339("2024-03-01T13:05:09.25Z"));
  LogEntry a;
  a.Level = LogLevel::WARNING;
  a.Why = LogEntryWhy::DEVICE_OFFLINE;
  a.What = LogEntryWhat{{"DeviceID", "ACCC8E000001"}};
  a.Who = LogEntryWho{"", true, "ACCC8E000001"};
  a.When = when;
  // Neither entry is given an ID, so the store has to number two otherwise equal records, which
  // become a1 and a2.
  LogEntry b = a;
  auto tx = store->MustBegin(true);
  tx.MustPut(a, b);
  tx.MustCommit();

  // The database file is read from outside with the sqlite tool, so this comes after the commit.
  std::string file = dir.File(nw::database::kDBFileName);
  EXPECT_EQ(nwtest::Sqlite(file, "SELECT id || ' ' || \"When\" FROM LogEntry ORDER BY id"),
            "a1 2024-03-01 13:05:09.25+00:00\na2 2024-03-01 13:05:09.25+00:00\n");
  // Indexes that SQLite creates itself for key constraints have no SQL text, so the condition
  // leaves only the declared ones.
  EXPECT_EQ(nwtest::Sqlite(file, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='LogEntry' AND sql "
                                 "IS NOT NULL ORDER BY name"),
            "LogEntry_When_idx\nLogEntry_lastUpdated_idx\n");
  LogEntry back;
  auto rtx = store->MustBegin(false);
  rtx.MustGet("a2", &back);
  rtx.MustRollback();
  EXPECT_EQ(back.Why, LogEntryWhy::DEVICE_OFFLINE);
  EXPECT_EQ(back.What, a.What);
  EXPECT_TRUE(back.SystemEntry());
  // The time has a fraction of a second, 09.25, which must survive storing and reading.
  EXPECT_EQ(back.When, when);
}

}  // namespace
