#include "api/schema/scalars.hpp"

#include <cstdint>
#include <string_view>

#include "util/format.hpp"

namespace nw::apischema {

namespace {

// An optional sign and at least one decimal digit, nothing else; leading zeros
// are fine. Values too large to matter saturate, so that they fail the range
// check instead of wrapping around.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v < 1000000) v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

Result<DayTime> DayTime::UnmarshalGQL(const nlohmann::json& v) {
  if (!v.is_string()) return Err("DayTime must be a string");
  std::string_view s = v.get_ref<const std::string&>();
  auto bad = [] { return Err("DayTime must be on the form HH:MM"); };
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return bad();
  auto hour = ParseDecimal(s.substr(0, colon));
  auto minute = ParseDecimal(s.substr(colon + 1));
  if (!hour || !minute) return bad();
  if (*hour < 0 || *hour > 24 || *minute < 0 || *minute > 59) return bad();
  if (*hour == 24 && *minute != 0) return bad();
  return DayTime{static_cast<unsigned>(*hour), static_cast<unsigned>(*minute)};
}

std::string DayTime::String() const { return Sprintf("%02d:%02d", Hour, Minute); }

nlohmann::json DayTime::MarshalGQL() const { return String(); }

Result<Time> Time::UnmarshalGQL(const nlohmann::json& v) {
  if (!v.is_string()) return Err("Time must be a string");
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Unexpected(std::move(t).error());
  return Time{*t, true};
}

nlohmann::json Time::MarshalGQL() const {
  if (!At) return nullptr;
  return FormatRFC3339Nano(*At, UTC);
}

}  // namespace nw::apischema
