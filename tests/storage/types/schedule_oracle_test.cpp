// Windows and schedules against an independent reading of the same rules on
// Python's datetime and zoneinfo: every minute of four weeks of March 2024
// (both daylight-saving changes of New York and Berlin), in four zones, for
// a table of windows and schedules; and the next opening from samples.
// Zone offsets on this side come from the C library's time zone database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "record/json.hpp"
#include "storage/types/schedule.hpp"
#include "support/support.hpp"

using nw::TimePoint;
using nw::types::IntervalSchedule;
using nw::types::MaintenanceWindow;
using nw::types::ZonedTime;

namespace {

TimePoint T(const char* s) { return nw::Must(nw::ParseRFC3339(s)); }

constexpr int kSamples = 4 * 7 * 1440;
constexpr int kNextEvery = 7919;
const char* const kStart = "2024-03-04T00:00:00Z";
const std::vector<std::string> kZones = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"};

MaintenanceWindow W(int startHour, int duration, uint64_t seed, int interval, const char* startDate,
                    std::vector<int> weekdays = {}) {
  MaintenanceWindow w;
  w.StartHour = startHour;
  w.Duration = duration;
  w.IndividualSeed = seed;
  w.WeekInterval = interval;
  w.StartDate = startDate ? T(startDate) : TimePoint{};
  w.Weekdays = std::move(weekdays);
  return w;
}

IntervalSchedule S(unsigned sh, unsigned sm, unsigned eh, unsigned em, int interval, const char* startDate,
                   std::vector<int> weekdays = {}) {
  IntervalSchedule s;
  s.Start = {sh, sm};
  s.End = {eh, em};
  s.WeekInterval = interval;
  s.StartDate = startDate ? T(startDate) : TimePoint{};
  s.Weekdays = std::move(weekdays);
  return s;
}

std::vector<MaintenanceWindow> Windows() {
  MaintenanceWindow asap;
  asap.ASAP = true;
  return {
      W(22, 2, 0x1000, 1, "2024-01-01T00:00:00Z"),                 // opens 23:08, wraps to midnight
      W(1, 3, 0, 1, "2024-01-01T00:00:00Z"),                       //
      W(23, 5, 0xACCC8E01F2A4, 2, "2024-02-26T00:00:00Z", {0, 6}),  // over midnight, weekends, every 2nd week
      W(24, 2, 0, 1, "2024-01-01T00:00:00Z"),                      // start hour 24
      W(2, 1, 7, 3, "2024-03-10T06:00:00Z"),                       // inside the daylight-saving gaps
      W(0, 24, 0, 4, nullptr),                                     // zero start date
      W(12, 23, 99999, 1, "2023-07-01T12:34:56.789Z", {1, 2, 3, 4, 5}),
      W(3, 2, 123456789, 2, "2024-03-20T00:00:00Z"),               // starts inside the sweep
      W(5, 4, 3, 1, "2024-01-01T00:00:00Z", {9}),                  // never opens
      asap,
  };
}

std::vector<IntervalSchedule> Schedules() {
  return {
      S(22, 0, 2, 0, 0, "2024-01-01T00:00:00Z"),
      S(0, 0, 23, 59, 1, "2024-01-01T00:00:00Z"),
      S(8, 0, 17, 30, 2, "2024-02-26T00:00:00Z", {1, 2, 3, 4, 5}),
      S(12, 0, 12, 0, 0, "2024-01-01T00:00:00Z"),
      S(23, 30, 0, 15, 3, nullptr),
      S(2, 0, 2, 59, 4, "2024-03-11T00:00:00Z", {0}),
      S(0, 0, 0, 0, 0, "2024-01-01T00:00:00Z"),
      S(23, 0, 23, 59, 2, "2024-03-18T03:00:00Z"),
  };
}

// The zone's offset at an instant, from the C library (TZ set per zone).
std::chrono::seconds LibcOffset(TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

TEST(ScheduleOracleTest, EveryMinuteOfFourWeeksInFourZones) {
  nlohmann::ordered_json req;
  req["zones"] = kZones;
  req["start"] = kStart;
  req["samples"] = kSamples;
  req["next_every"] = kNextEvery;
  req["windows"] = nlohmann::ordered_json::array();
  for (const auto& w : Windows()) req["windows"].push_back(nw::record::ToJSON(w));
  req["schedules"] = nlohmann::ordered_json::array();
  for (const auto& s : Schedules()) req["schedules"].push_back(nw::record::ToJSON(s));

  nwtest::TempDir dir;
  {
    std::ofstream(dir.File("req.json")) << req.dump();
  }
  int status = 0;
  std::string out = nwtest::Run("/usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/schedule_oracle.py < " +
                                    dir.File("req.json") + " 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << out;

  std::map<std::string, std::string> expect;
  std::istringstream lines(out);
  std::string kind, zone, rest;
  int index = 0;
  while (lines >> kind >> zone >> index) {
    std::getline(lines, rest);
    rest = rest.substr(1);
    if (kind == "N") {
      auto sp = rest.find(' ');
      expect["N " + zone + " " + std::to_string(index) + " " + rest.substr(0, sp)] = rest.substr(sp + 1);
    } else {
      expect[kind + " " + zone + " " + std::to_string(index)] = rest;
    }
  }

  const TimePoint start = T(kStart);
  std::vector<TimePoint> times;
  for (int i = 0; i < kSamples; ++i)
    times.push_back(start + std::chrono::minutes(i) + std::chrono::seconds(30 * ((i / 1440) % 2)));

  const char* savedTZ = std::getenv("TZ");
  std::string saved = savedTZ ? savedTZ : "";
  auto windows = Windows();
  auto schedules = Schedules();
  int compared = 0;
  for (const auto& z : kZones) {
    ::setenv("TZ", z.c_str(), 1);
    ::tzset();
    auto zoned = [&](TimePoint t) { return ZonedTime(t, LibcOffset); };
    auto check = [&](const std::string& key, auto&& open) {
      const std::string& want = expect[key];
      ASSERT_EQ(want.size(), times.size()) << key;
      for (size_t i = 0; i < times.size(); ++i) {
        bool got = open(zoned(times[i]));
        ASSERT_EQ(got, want[i] == '1') << key << " at " << nw::FormatRFC3339Nano(times[i]);
        ++compared;
      }
    };
    for (size_t k = 0; k < windows.size(); ++k) {
      check("W " + z + " " + std::to_string(k), [&](const ZonedTime& t) { return windows[k].IsActive(t); });
      for (int s = 0; s < kSamples; s += kNextEvery) {
        auto key = "N " + z + " " + std::to_string(k) + " " + std::to_string(s);
        auto next = windows[k].GetNextOccurrence(zoned(times[s]));
        EXPECT_EQ(next ? nw::FormatRFC3339(*next) : "none", expect[key]) << key;
      }
    }
    for (size_t k = 0; k < schedules.size(); ++k)
      check("S " + z + " " + std::to_string(k), [&](const ZonedTime& t) { return schedules[k].ActiveAtTime(t); });
  }
  if (savedTZ)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(compared, kSamples * int(kZones.size()) * int(windows.size() + schedules.size()));
}

}  // namespace
