#pragma once
// The API's device sort keys ("serial_ASC", "status_DESC", ...): the
// in-memory comparisons of device lists, and the orderings the database
// computes for the paged lists.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storage/types/devicemodel.hpp"

namespace nw::devices {

// Whether device a goes before device b.
using SortFunc = std::function<bool(const types::DeviceWithModel& a, const types::DeviceWithModel& b)>;

// The comparison of an API sort key (exact letter case). Any other key, the
// empty one included, gives the comparison that never puts one device
// before another, so a list keeps its order.
SortFunc SortFuncByName(std::string_view key);

// Sorts the list in place and returns it. The sort is stable, and safe with
// comparisons that are not consistent orderings (some of the keys' rules
// are not).
std::vector<types::DeviceWithModel>& SortDevices(std::vector<types::DeviceWithModel>& list, const SortFunc& by);

// How the database orders the rows of one sort key: the text after ORDER BY
// and an extra result column (empty: none). The keys whose values are not
// columns of the device table (end of support, end of life) are sorted in
// memory after the rows are read.
struct sortOperation {
  std::string orderBy;
  std::string virtualField;
  bool inMemory = false;
};

// The fixed table of database orderings, by API sort key.
const std::map<std::string, sortOperation, std::less<>>& SortTable();

// The extra column of the "status_*" keys: the device status as an SQL
// expression, named "status". A condition on a NULL column does not match,
// so an online device whose credentials flag is unset ranks 1 here.
inline constexpr std::string_view kStatusExpression =
    "CASE WHEN NetworkStatus IS NULL THEN 1 "
    "WHEN NetworkStatus = 0 AND IsRootPasswordNotSet THEN 2 "
    "WHEN NetworkStatus = 0 AND CredentialsStatus THEN 4 "
    "WHEN NetworkStatus = 0 AND NOT CredentialsStatus THEN 3 "
    "WHEN NetworkStatus = 1 THEN 0 "
    "ELSE 1 END AS status";

}  // namespace nw::devices
