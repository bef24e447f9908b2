#pragma once
// The two scalars of the device-management API that are not built into
// GraphQL, as plain codecs between the JSON value of an argument or answer and
// the program's value. The GraphQL engine calls them from its scalar hooks.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::apischema {

// A time of day, "HH:MM", in the nodeward's local time. Hour 24 is only valid
// with minute 0 (the end of the day).
struct DayTime {
  unsigned Hour = 0;
  unsigned Minute = 0;

  // Reads a value: a JSON string ("DayTime must be a string") of two decimal
  // integers joined by one colon, each with an optional sign, the hour 0 to 24
  // and the minute 0 to 59 ("DayTime must be on the form HH:MM"). "7:5" and
  // "+7:05" are read as 07:05.
  static Result<DayTime> UnmarshalGQL(const nlohmann::json& v);
  // Writes the JSON string "HH:MM", each part at least two digits.
  nlohmann::json MarshalGQL() const;
  std::string String() const;

  friend bool operator==(const DayTime&, const DayTime&) = default;
};

// A point in time as the API writes it: RFC 3339 with up to nine fraction
// digits (trailing zeros dropped, no point for a whole second) and the zone of
// the value, "Z" for UTC. An absent `At` is the zero time, written as null.
struct Time {
  std::optional<TimePoint> At;
  bool UTC = true;  // written in UTC; otherwise in the local zone

  // Reads an RFC 3339 text ("Time must be a string" for anything else). No
  // argument of the schema has this type; this serves completeness of the
  // scalar's hooks.
  static Result<Time> UnmarshalGQL(const nlohmann::json& v);
  nlohmann::json MarshalGQL() const;
  bool IsZero() const { return !At.has_value(); }
};

}  // namespace nw::apischema
