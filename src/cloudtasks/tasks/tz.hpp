#pragma once
// The time zones a cloud device-configuration task can name: the values of
// the protocol's time-zone enumeration and their IANA zone names.

#include <optional>
#include <string_view>

namespace nw::tasks::tz {

// The IANA name of a time-zone enumeration value (1 to 96); none for 0 and
// every number outside the table.
std::optional<std::string_view> Lookup(int value);

// How many values have a name.
inline constexpr int kZones = 96;

}  // namespace nw::tasks::tz
