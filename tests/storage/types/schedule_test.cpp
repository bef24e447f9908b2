// Maintenance windows and interval schedules: the opening minute of each
// device, the time-of-day, week and weekday rules, the search for the next
// opening, the limits, and the JSON form inside a device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "record/json.hpp"
#include "storage/types/schedule.hpp"
#include "support/support.hpp"

using nw::TimePoint;
using nw::types::DayTime;
using nw::types::IntervalSchedule;
using nw::types::MaintenanceWindow;
using nw::types::ZonedTime;

namespace {

TimePoint T(const char* rfc3339) { return nw::Must(nw::ParseRFC3339(rfc3339)); }

MaintenanceWindow Window(int startHour, int duration, uint64_t seed, int weekInterval = 1) {
  MaintenanceWindow w;
  w.StartDate = T("2024-01-01T00:00:00Z");  // a Monday
  w.StartHour = startHour;
  w.Duration = duration;
  w.IndividualSeed = seed;
  w.WeekInterval = weekInterval;
  return w;
}

TEST(MaintenanceWindowTest, OpeningMinuteSpreadsDevicesOverTheWindow) {
  EXPECT_EQ(Window(22, 2, 0x1000).GetStartMinutes(), 68u);  // 4096 mod 106
  EXPECT_EQ(Window(22, 0, 0x1000).GetStartMinutes(), 0u);
  EXPECT_EQ(Window(1, 24, 1433).GetStartMinutes(), 7u);  // mod 1426
  // The window stays open for at least its last 15 minutes.
  for (int d = 1; d <= 24; ++d) EXPECT_LE(Window(0, d, ~uint64_t{0}).GetStartMinutes(), uint64_t(d * 60 - 15)) << d;
}

TEST(MaintenanceWindowTest, TimeOfDay) {
  struct Case {
    MaintenanceWindow w;
    const char* at;
    bool open;
  } cases[] = {
      // Seed 4096, 22:00 for 2 h: opens 23:08, closes at midnight.
      {Window(22, 2, 0x1000), "2024-01-08T23:07:59Z", false},
      {Window(22, 2, 0x1000), "2024-01-08T23:08:00Z", true},
      {Window(22, 2, 0x1000), "2024-01-08T23:59:59Z", true},
      {Window(22, 2, 0x1000), "2024-01-09T00:00:00Z", false},
      // 01:00 for 3 h with no offset.
      {Window(1, 3, 0), "2024-01-08T00:59:00Z", false},
      {Window(1, 3, 0), "2024-01-08T01:00:00Z", true},
      {Window(1, 3, 0), "2024-01-08T03:59:00Z", true},
      {Window(1, 3, 0), "2024-01-08T04:00:00Z", false},
      // Over midnight without offset: 23:00 to 02:00.
      {Window(23, 3, 0), "2024-01-08T23:00:00Z", true},
      {Window(23, 3, 0), "2024-01-09T01:59:00Z", true},
      {Window(23, 3, 0), "2024-01-09T02:00:00Z", false},
      {Window(23, 3, 0), "2024-01-08T22:59:00Z", false},
      // Start hour 24 never reaches its start minute: open 00:00 to endHour.
      {Window(24, 2, 0), "2024-01-08T00:00:00Z", true},
      {Window(24, 2, 0), "2024-01-08T01:59:00Z", true},
      {Window(24, 2, 0), "2024-01-08T02:00:00Z", false},
      {Window(24, 2, 0), "2024-01-08T23:59:00Z", false},
      // A whole day: the time of day does not matter.
      {Window(5, 24, 77), "2024-01-08T04:00:00Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.IsActive(T(c.at)), c.open) << c.w.StartHour << "+" << c.w.Duration << " " << c.at;
}

TEST(MaintenanceWindowTest, WeeksAndWeekdays) {
  MaintenanceWindow every2 = Window(0, 24, 0, 2);
  for (int week = 0; week < 5; ++week) {
    TimePoint t = T("2024-01-01T12:00:00Z") + std::chrono::hours(168 * week);
    EXPECT_EQ(every2.IsActive(t), week % 2 == 0) << week;
  }
  // Before the start date: only the first 168 hours and multiples match.
  EXPECT_TRUE(every2.IsActive(T("2023-12-26T12:00:00Z")));
  EXPECT_FALSE(every2.IsActive(T("2023-12-20T12:00:00Z")));

  MaintenanceWindow monWed = Window(0, 24, 0, 1);
  monWed.Weekdays = {1, 3};
  EXPECT_TRUE(monWed.IsActive(T("2024-01-08T10:00:00Z")));   // Monday
  EXPECT_FALSE(monWed.IsActive(T("2024-01-09T10:00:00Z")));  // Tuesday
  EXPECT_TRUE(monWed.IsActive(T("2024-01-10T10:00:00Z")));   // Wednesday

  MaintenanceWindow asap;
  asap.ASAP = true;
  EXPECT_TRUE(asap.IsActive(T("2024-01-09T10:00:00Z")));
}

TEST(MaintenanceWindowTest, ZeroStartDateOpensEveryWeekWhateverTheInterval) {
  for (int interval = 1; interval <= 4; ++interval) {
    MaintenanceWindow w = Window(0, 24, 0, interval);
    w.StartDate = TimePoint{};
    for (int week = 0; week < 4; ++week)
      EXPECT_TRUE(w.IsActive(T("2024-05-06T10:00:00Z") + std::chrono::hours(168 * week))) << interval << " " << week;
  }
}

TEST(MaintenanceWindowTest, ReadInTheTimesOwnZone) {
  // 01:00-04:00 in a zone two hours east of UTC: 23:30 UTC is 01:30 there,
  // on the next weekday.
  MaintenanceWindow w = Window(1, 3, 0);
  w.Weekdays = {2};  // Tuesday
  auto plus2 = [](TimePoint) { return std::chrono::seconds(7200); };
  EXPECT_TRUE(w.IsActive(ZonedTime(T("2024-01-08T23:30:00Z"), plus2)));  // Monday in UTC
  EXPECT_FALSE(w.IsActive(T("2024-01-08T23:30:00Z")));
}

TEST(MaintenanceWindowTest, NextOccurrence) {
  struct Case {
    MaintenanceWindow w;
    const char* from;
    const char* next;  // nullptr: none
  } cases[] = {
      {Window(22, 2, 0x1000), "2024-01-08T10:17:42.5Z", "2024-01-08T23:08:00Z"},
      // Open now: the next opening after this one closes.
      {Window(22, 2, 0x1000), "2024-01-08T23:30:00Z", "2024-01-09T23:08:00Z"},
      {Window(1, 3, 0, 2), "2024-01-08T05:00:00Z", "2024-01-15T01:00:00Z"},
  };
  for (const auto& c : cases) {
    auto next = c.w.GetNextOccurrence(T(c.from));
    ASSERT_TRUE(next) << c.from;
    EXPECT_EQ(nw::FormatRFC3339Nano(*next), c.next) << c.from;
  }

  MaintenanceWindow asap;
  asap.ASAP = true;
  EXPECT_FALSE(asap.GetNextOccurrence(T("2024-01-08T05:00:00Z")));
  // Always open and never open: the search ends with no occurrence.
  EXPECT_FALSE(Window(0, 24, 0).GetNextOccurrence(T("2024-01-08T05:00:00Z")));
  MaintenanceWindow never = Window(1, 3, 0);
  never.Weekdays = {9};
  EXPECT_FALSE(never.GetNextOccurrence(T("2024-01-08T05:00:00Z")));
  // In a zone: the opening minute there, written in UTC.
  auto plus530 = [](TimePoint) { return std::chrono::seconds(5 * 3600 + 1800); };
  auto next = Window(1, 3, 0).GetNextOccurrence(ZonedTime(T("2024-01-08T05:00:10Z"), plus530));
  ASSERT_TRUE(next);
  EXPECT_EQ(nw::FormatRFC3339Nano(*next), "2024-01-08T19:30:00Z");
}

TEST(MaintenanceWindowTest, Validate) {
  struct Case {
    bool asap;
    int weekInterval, startHour, duration;
    const char* err;  // nullptr: valid
  } cases[] = {
      {true, 0, 0, 0, nullptr},
      {false, 5, 0, 1, "invalid weekly interval (5) must be 1-4"},
      {false, 0, 30, 0, "invalid weekly interval (0) must be 1-4"},
      {false, 1, 25, 1, "start hour must be between 0 and 24"},
      {false, 1, -1, 1, "start hour must be between 0 and 24"},
      {false, 4, 24, 0, "duration must be between 1 and 24"},
      {false, 4, 24, 25, "duration must be between 1 and 24"},
      {false, 1, 0, 24, nullptr},
  };
  for (const auto& c : cases) {
    MaintenanceWindow w;
    w.ASAP = c.asap;
    w.WeekInterval = c.weekInterval;
    w.StartHour = c.startHour;
    w.Duration = c.duration;
    auto r = w.Validate();
    if (c.err)
      EXPECT_EQ(r.error().Message(), c.err);
    else
      EXPECT_TRUE(r) << r.error().Message();
  }
}

TEST(MaintenanceWindowTest, SeedFromTheDeviceID) {
  nwtest::LogCapture logs(nw::log::LogLevel::Info);
  MaintenanceWindow w;
  w.SetIndividualSeed("ACCC8E01F2A4");
  EXPECT_EQ(w.IndividualSeed, 0xACCC8E01F2A4u);
  for (const char* bad : {"B8A44F-00", "", "0x12", "1FFFFFFFFFFFFFFFF"}) {
    w.SetIndividualSeed(bad);
    EXPECT_EQ(w.IndividualSeed, 1u) << bad;
  }
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "SetIndividualSeed of \"B8A44F-00\" to 1").size(), 1u);
}

IntervalSchedule Schedule(DayTime start, DayTime end, int weekInterval = 0) {
  IntervalSchedule s;
  s.Start = start;
  s.End = end;
  s.WeekInterval = weekInterval;
  s.StartDate = T("2024-01-01T00:00:00Z");
  return s;
}

TEST(IntervalScheduleTest, DailySpan) {
  struct Case {
    IntervalSchedule s;
    const char* at;
    bool active;
  } cases[] = {
      {Schedule({22, 0}, {2, 0}), "2024-01-08T23:30:00Z", true},
      {Schedule({22, 0}, {2, 0}), "2024-01-09T02:00:00Z", true},
      {Schedule({22, 0}, {2, 0}), "2024-01-09T02:00:30Z", false},
      {Schedule({22, 0}, {2, 0}), "2024-01-08T21:59:59.9Z", false},
      {Schedule({8, 0}, {17, 30}), "2024-01-08T17:30:00.7Z", true},  // truncated to the second
      {Schedule({8, 0}, {17, 30}), "2024-01-08T17:30:01Z", false},
      // The whole day includes its last minute.
      {Schedule({0, 0}, {23, 59}), "2024-01-08T23:59:30Z", true},
      {Schedule({0, 0}, {23, 59}), "2024-01-08T23:59:59.999Z", true},
      {Schedule({0, 0}, {23, 59}), "2024-01-09T00:00:00Z", true},
      // Start equal to end: that one second.
      {Schedule({12, 0}, {12, 0}), "2024-01-08T12:00:00.5Z", true},
      {Schedule({12, 0}, {12, 0}), "2024-01-08T12:00:01Z", false},
      // Every second week from the start date.
      {Schedule({0, 0}, {23, 59}, 2), "2024-01-10T10:00:00Z", false},
      {Schedule({0, 0}, {23, 59}, 2), "2024-01-17T10:00:00Z", true},
      {Schedule({0, 0}, {23, 59}, 0), "2024-01-10T10:00:00Z", true},
      {Schedule({0, 0}, {23, 59}, 1), "2024-01-10T10:00:00Z", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.s.ActiveAtTime(T(c.at)), c.active)
        << nw::types::DayTimeText(c.s.Start) << "-" << nw::types::DayTimeText(c.s.End) << " at " << c.at;

  IntervalSchedule zeroStart = Schedule({0, 0}, {23, 59}, 3);
  zeroStart.StartDate = TimePoint{};
  EXPECT_TRUE(zeroStart.ActiveAtTime(T("2024-01-10T10:00:00Z")));
  IntervalSchedule weekdays = Schedule({0, 0}, {23, 59});
  weekdays.Weekdays = {0, 6};
  EXPECT_TRUE(weekdays.ActiveAtTime(T("2024-01-13T10:00:00Z")));
  EXPECT_FALSE(weekdays.ActiveAtTime(T("2024-01-12T10:00:00Z")));
  EXPECT_TRUE(nw::types::ActiveAtTime(std::nullopt, T("2024-01-12T10:00:00Z")));
}

TEST(IntervalScheduleTest, SpanIsInUTCOnTheDateOfTheTimesZone) {
  // 01:30 in a zone two hours east is 23:30 UTC of the day before; the span
  // 23:00-23:59 is taken on the local date, so it is not open then.
  auto plus2 = [](TimePoint) { return std::chrono::seconds(7200); };
  IntervalSchedule s = Schedule({23, 0}, {23, 59});
  EXPECT_TRUE(s.ActiveAtTime(T("2024-01-08T23:30:00Z")));
  EXPECT_FALSE(s.ActiveAtTime(ZonedTime(T("2024-01-08T23:30:00Z"), plus2)));
}

TEST(DayTimeTest, Text) {
  EXPECT_EQ(nw::types::DayTimeText({7, 5}), "07:05");
  EXPECT_EQ(nw::Must(nw::types::ParseDayTime("23:59")), (DayTime{23, 59}));
  for (const char* bad : {"24:00", "7:05", "07:60", "07-05", "0705 ", ""})
    EXPECT_FALSE(nw::types::ParseDayTime(bad)) << bad;
}

TEST(MaintenanceWindowTest, JSONForm) {
  MaintenanceWindow w = Window(22, 2, 0x1000, 2);
  EXPECT_EQ(nw::record::ToJSONText(w),
            R"({"start_date":"2024-01-01T00:00:00Z","start_hour":22,"duration":2,"week_interval":2,"asap":false,)"
            R"("individual_seed":4096})");
  w.Weekdays = {1, 3};
  w.StartDate = TimePoint{};
  auto text = nw::record::ToJSONText(w);
  EXPECT_THAT(text, ::testing::StartsWith(R"({"start_date":"0001-01-01T00:00:00Z","weekdays":[1,3],)"));
  auto back = nw::Must(nw::record::FromJSONText<MaintenanceWindow>(text));
  EXPECT_TRUE(nw::record::Equal(back, w));
}

}  // namespace
