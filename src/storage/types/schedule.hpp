#pragma once
// When work on devices may start: the per-device maintenance window, and
// the daily span of a policy's interval schedule. Plain value records with
// pure operations; callers pass the current time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record/fields.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::types {

// The offset east of UTC of a time zone at an instant.
using ZoneOffset = std::function<std::chrono::seconds(TimePoint)>;

// A time as read in a time zone: the rules take the hour, minute, weekday
// and date of a time in its own zone. A plain TimePoint is read in UTC,
// which is what the callers of the system pass.
struct ZonedTime {
  ZonedTime(TimePoint t) : Time(t) {}  // NOLINT: UTC is the usual case
  ZonedTime(TimePoint t, ZoneOffset zone) : Time(t), Zone(std::move(zone)) {}

  TimePoint Time;
  ZoneOffset Zone;  // empty: UTC

  std::chrono::seconds Offset() const { return Zone ? Zone(Time) : std::chrono::seconds(0); }
  // The same zone, `d` later.
  ZonedTime Add(std::chrono::nanoseconds d) const {
    return ZonedTime(Time + std::chrono::duration_cast<Clock::duration>(d), Zone);
  }
};

// A time of day; the API writes it as "HH:MM".
struct DayTime {
  unsigned Hour = 0;
  unsigned Minute = 0;

  bool operator==(const DayTime&) const = default;

  static constexpr std::string_view kTypeName = "DayTime";
  static auto FieldTable() {
    using record::F;
    return std::tuple{F("Hour", &DayTime::Hour), F("Minute", &DayTime::Minute)};
  }
};
std::string DayTimeText(const DayTime& d);  // "07:05"
// "HH:MM" with hours 0-23 and minutes 0-59.
Result<DayTime> ParseDayTime(std::string_view text);

// The update window of one device.
struct MaintenanceWindow {
  TimePoint StartDate{};      // week counting starts here; TimePoint{} is the zero time
  std::vector<int> Weekdays;  // 0 Sunday ... 6 Saturday; empty: every day
  int StartHour = 0;
  int Duration = 0;  // hours
  int WeekInterval = 0;
  bool ASAP = false;
  uint64_t IndividualSeed = 0;

  // Reads the text (the device ID) as a hexadecimal number; 1 when it is
  // not one.
  void SetIndividualSeed(std::string_view text);
  // How many minutes after StartHour the window opens for this device.
  uint64_t GetStartMinutes() const;
  // Whether the window is open at `t` (now in UTC when absent).
  bool IsActive(std::optional<ZonedTime> t = std::nullopt) const;
  // The next minute at which the window opens after `t`, in UTC; absent for
  // an ASAP window and for a window that is always open or never opens
  // within five weeks.
  std::optional<TimePoint> GetNextOccurrence(std::optional<ZonedTime> t = std::nullopt) const;
  // The limits of a window that is not ASAP.
  Result<void> Validate() const;

  static constexpr std::string_view kTypeName = "MaintenanceWindow";
  static auto FieldTable() {
    using record::F;
    using W = MaintenanceWindow;
    return std::tuple{F("StartDate", &W::StartDate).Json("start_date"),
                      F("Weekdays", &W::Weekdays).Json("weekdays").OmitEmpty(),
                      F("StartHour", &W::StartHour).Json("start_hour"),
                      F("Duration", &W::Duration).Json("duration"),
                      F("WeekInterval", &W::WeekInterval).Json("week_interval"),
                      F("ASAP", &W::ASAP).Json("asap"),
                      F("IndividualSeed", &W::IndividualSeed).Json("individual_seed")};
  }
};

// The daily span during which a policy's jobs may run.
struct IntervalSchedule {
  DayTime Start;
  DayTime End;  // inclusive; "23:59" runs to the end of the day
  std::vector<int> Weekdays;
  TimePoint StartDate{};
  int WeekInterval = 0;  // 0 or 1: every week

  bool ActiveAtTime(const ZonedTime& t) const;

  static constexpr std::string_view kTypeName = "IntervalSchedule";
  static auto FieldTable() {
    using record::F;
    using S = IntervalSchedule;
    return std::tuple{F("Start", &S::Start), F("End", &S::End), F("Weekdays", &S::Weekdays),
                      F("StartDate", &S::StartDate), F("WeekInterval", &S::WeekInterval)};
  }
};

// An absent schedule allows work at any time.
bool ActiveAtTime(const std::optional<IntervalSchedule>& s, const ZonedTime& t);

}  // namespace nw::types
