#pragma once
// Time and duration texts of the system.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::system_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// "1h2m3.5s", "5m0s", "24h0m0s", "1.5ms", "100µs", "10ns", "0s".
std::string FormatDuration(Nanos d);

// Go duration syntax: "300ms", "-1.5h", "2h45m", "0"; units ns us µs ms s m h.
Result<Nanos> ParseDuration(std::string_view s);

// The standard time text: "2006-01-02 15:04:05.999999999 -0700 MST", trailing
// fraction zeros dropped. The local zone unless `utc`.
std::string FormatStdTime(TimePoint t, bool utc = false);

// RFC 3339: "2006-01-02T15:04:05Z07:00"; the Nano form adds up to nine
// fraction digits with trailing zeros dropped. UTC writes "Z".
std::string FormatRFC3339(TimePoint t, bool utc = true);
std::string FormatRFC3339Nano(TimePoint t, bool utc = true);

// Parses RFC 3339 with or without a fraction; "Z" or a numeric offset.
Result<TimePoint> ParseRFC3339(std::string_view s);

// Nanoseconds since 1970.
inline int64_t UnixNano(TimePoint t) {
  return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
}
inline TimePoint FromUnixNano(int64_t ns) { return TimePoint(std::chrono::duration_cast<Clock::duration>(Nanos(ns))); }

// Broken-down calendar fields of a time in UTC or the local zone.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;       // fraction of the second
  int offset_seconds;  // east of UTC
  std::string zone;    // abbreviation, "UTC" for UTC
  int weekday;         // 0 = Sunday
  int yearday;         // 0-based
};
CivilTime ToCivil(TimePoint t, bool utc);

}  // namespace nw
