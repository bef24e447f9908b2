#include "storage/types/schedule.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::types {

namespace {

using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerHour = 3600 * kNanosPerSecond;
// How far GetNextOccurrence looks: longer than the longest cycle of a valid
// window (four weeks).
constexpr auto kSearchLimit = std::chrono::hours(5 * 168);

// The calendar reading of a time in its zone.
struct Reading {
  int64_t days;  // days since 1970-01-01 of the local date
  int hour, minute;
  int weekday;  // 0 Sunday
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Reading Read(const ZonedTime& t) {
  int64_t ns = UnixNano(t.Time);
  int64_t secs = FloorDiv(ns, kNanosPerSecond) + t.Offset().count();
  Reading r;
  r.days = FloorDiv(secs, 86400);
  int64_t sod = secs - r.days * 86400;
  r.hour = static_cast<int>(sod / 3600);
  r.minute = static_cast<int>(sod / 60 % 60);
  r.weekday = static_cast<int>(((r.days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return r;
}

// b - a in nanoseconds, saturated at the limits of a signed 64-bit count.
int64_t SaturatedSub(TimePoint b, TimePoint a) {
  int64_t out;
  if (__builtin_sub_overflow(UnixNano(b), UnixNano(a), &out))
    return UnixNano(b) > UnixNano(a) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// Whole 168-hour periods from `start` to `t`, truncated toward zero, from
// the difference in hours as a real number.
int64_t WeeksSince(TimePoint start, TimePoint t) {
  int64_t d = SaturatedSub(t, start);
  double hours = static_cast<double>(d / kNanosPerHour) + static_cast<double>(d % kNanosPerHour) / 3.6e12;
  return static_cast<int64_t>(hours / 168);
}

// The week rule of both records. A zero start date counts every week: the
// saturated distance to it would otherwise fix the week count, and windows
// of three or four weeks would never open.
bool WeekMatches(TimePoint startDate, int interval, TimePoint t) {
  if (interval == 0 || startDate == TimePoint{}) return true;
  return WeeksSince(startDate, t) % interval == 0;
}

bool WeekdayListed(const std::vector<int>& weekdays, int weekday) {
  return weekdays.empty() || std::find(weekdays.begin(), weekdays.end(), weekday) != weekdays.end();
}

}  // namespace

std::string DayTimeText(const DayTime& d) { return Sprintf("%02d:%02d", d.Hour, d.Minute); }

Result<DayTime> ParseDayTime(std::string_view text) {
  auto two = [&](size_t pos, unsigned* out) {
    if (text[pos] < '0' || text[pos] > '9' || text[pos + 1] < '0' || text[pos + 1] > '9') return false;
    *out = static_cast<unsigned>((text[pos] - '0') * 10 + (text[pos + 1] - '0'));
    return true;
  };
  DayTime d;
  if (text.size() != 5 || text[2] != ':' || !two(0, &d.Hour) || !two(3, &d.Minute) || d.Hour > 23 || d.Minute > 59)
    return Err("invalid time of day %q: want HH:MM", text);
  return d;
}

void MaintenanceWindow::SetIndividualSeed(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    nw::log::Infof("SetIndividualSeed of %q to 1", text);
    v = 1;
  }
  IndividualSeed = v;
}

uint64_t MaintenanceWindow::GetStartMinutes() const {
  if (Duration == 0) return 0;
  return IndividualSeed % static_cast<uint64_t>(static_cast<int64_t>(Duration) * 60 - 14);
}

bool MaintenanceWindow::IsActive(std::optional<ZonedTime> at) const {
  if (ASAP) return true;
  ZonedTime t = at ? *at : ZonedTime(Clock::now());
  Reading r = Read(t);
  if (Duration < 24) {
    int64_t minuteOfDay = r.hour * 60 + r.minute;
    int64_t startMinute = static_cast<int64_t>(StartHour) * 60 + static_cast<int64_t>(GetStartMinutes());
    int endHour = (StartHour + Duration) % 24;
    bool open = StartHour <= endHour ? (startMinute <= minuteOfDay && r.hour < endHour)
                                     : (startMinute <= minuteOfDay || r.hour < endHour);
    if (!open) return false;
  }
  if (!WeekMatches(StartDate, WeekInterval, t.Time)) return false;
  return WeekdayListed(Weekdays, r.weekday);
}

std::optional<TimePoint> MaintenanceWindow::GetNextOccurrence(std::optional<ZonedTime> at) const {
  if (ASAP) return std::nullopt;
  ZonedTime c = at ? *at : ZonedTime(Clock::now());
  const TimePoint limit = c.Time + kSearchLimit;
  while (IsActive(c)) {
    c = c.Add(std::chrono::hours(1));
    if (c.Time > limit) return std::nullopt;  // always open
  }
  while (!IsActive(c)) {
    c = c.Add(std::chrono::minutes(1));
    if (c.Time > limit) return std::nullopt;  // never opens
  }
  // The opening minute, as read in the time's zone, with no seconds.
  int64_t off = c.Offset().count() * kNanosPerSecond;
  int64_t local = UnixNano(c.Time) + off;
  int64_t minute = FloorDiv(local, 60 * kNanosPerSecond) * 60 * kNanosPerSecond;
  return FromUnixNano(minute - off);
}

Result<void> MaintenanceWindow::Validate() const {
  if (ASAP) return {};
  if (WeekInterval < 1 || WeekInterval > 4) return Err("invalid weekly interval (%v) must be 1-4", WeekInterval);
  if (StartHour < 0 || StartHour > 24) return Err("start hour must be between 0 and 24");
  if (Duration < 1 || Duration > 24) return Err("duration must be between 1 and 24");
  return {};
}

bool IntervalSchedule::ActiveAtTime(const ZonedTime& t) const {
  Reading r = Read(t);
  const int64_t ns = UnixNano(t.Time);
  const int64_t tt = FloorDiv(ns, kNanosPerSecond);  // whole seconds
  // The span is taken in UTC on the date the time has in its own zone.
  const int64_t day = r.days * 86400;
  const int64_t start = day + int64_t{Start.Hour} * 3600 + int64_t{Start.Minute} * 60;
  int64_t end = day + int64_t{End.Hour} * 3600 + int64_t{End.Minute} * 60;
  // A span that ends at 23:59 includes that whole minute, so a schedule of
  // the whole day has no gap before midnight.
  if (End.Hour == 23 && End.Minute == 59) end += 59;

  if (WeekInterval > 1 && !WeekMatches(StartDate, WeekInterval, FromUnixNano(tt * kNanosPerSecond))) return false;
  if (!WeekdayListed(Weekdays, r.weekday)) return false;
  if (end < start) return tt >= start || tt <= end;
  return tt >= start && tt <= end;
}

bool ActiveAtTime(const std::optional<IntervalSchedule>& s, const ZonedTime& t) {
  return !s || s->ActiveAtTime(t);
}

}  // namespace nw::types
