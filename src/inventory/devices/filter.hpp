#pragma once
// The device filter of the device-management API: a free-text search over a
// chosen set of device fields, or a list of property conditions joined by
// AND or OR. The match is a pure function of one device joined with its
// catalogue records, the map from serial to the device's policies, and the
// filter; it reads nothing else and changes nothing.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/types/devicemodel.hpp"
#include "storage/types/policy.hpp"
#include "util/error.hpp"

namespace nw::devices {

// A device property by name, compared exactly ("name", "serial",
// "dailyNetworkLoss", "devicePropertyPolicyTags", ...).
using DeviceProperty = std::string;

// "" (contains), "!c" (does not contain), "<", "=", ">", "!=", "<=", ">=",
// and "[,]" (between two bounds given as "low,high", both included).
using Operator = std::string;

// "AND" or "OR".
using LogicalOperator = std::string;

namespace op {
inline constexpr std::string_view Contains = "";
inline constexpr std::string_view NotContains = "!c";
inline constexpr std::string_view Less = "<";
inline constexpr std::string_view Equal = "=";
inline constexpr std::string_view Greater = ">";
inline constexpr std::string_view NotEqual = "!=";
inline constexpr std::string_view LessOrEqual = "<=";
inline constexpr std::string_view GreaterOrEqual = ">=";
inline constexpr std::string_view Between = "[,]";
}  // namespace op

inline constexpr std::string_view kAnd = "AND";
inline constexpr std::string_view kOr = "OR";

struct PropertyFilter {
  DeviceProperty Property;
  devices::Operator Operator;
  std::string Comparand;

  // "<property> <operator> <comparand>".
  std::string String() const;
};

struct Filter {
  std::vector<std::string> ExcludeDeviceIDs;  // dropped after matching, exact serials
  std::optional<std::string> FreeTextSearch;  // trimmed by the repository before matching
  std::vector<DeviceProperty> Properties;     // where the free text is searched; empty: everywhere
  std::vector<PropertyFilter> PropertyFilters;
  std::string SortBy;  // carried along; the matching does not use it
  devices::LogicalOperator LogicalOperator;
};

// Serial to the policies connected to that device. Every stored device has
// an entry, possibly empty; a serial may have one without a stored device.
using PolicyMap = std::map<std::string, std::vector<std::shared_ptr<const types::Policy>>>;

// Whether the device matches. With property filters, they alone decide (the
// free text and the property list are ignored); otherwise the free text
// does. `policyMap` may be null (no policy map: the policy conditions do
// not hold). An error ends the filtering of the whole list.
Result<bool> matchFilter(std::string_view freeText, const std::vector<DeviceProperty>& properties,
                         const std::vector<PropertyFilter>& propertyFilters, const PolicyMap* policyMap,
                         const types::DeviceWithModel& device, std::string_view logicalOperator);

// The free-text search: any searchable field (limited to `properties` when
// given) or any policy name of the device contains the text, ignoring case.
bool matchPropertyContains(std::string_view freeText, const std::vector<DeviceProperty>& properties,
                           const PolicyMap* policyMap, const types::DeviceWithModel& device);

// One property condition against one device.
Result<bool> matchWithPropertyFilter(const types::DeviceWithModel& device, std::string_view property,
                                     std::string_view op, std::string_view comparand, const PolicyMap* policyMap);

// "contains", ignoring case: both texts lower-cased code point by code point.
bool matchContainsString(std::string_view value, std::string_view part);

// A calendar date "YYYY-MM-DD" as the number YYYYMMDD, which orders as the
// dates do. The failures read as the system's date parser words them
// ("parsing time \"2025\" as \"2006-01-02\": cannot parse \"\" as \"-\"").
Result<int64_t> ParseDate(std::string_view text);

}  // namespace nw::devices
