#include "storage/types/site.hpp"

#include <algorithm>

#include "iprange/iprange.hpp"
#include "log/log.hpp"
#include "storage/types/uuid.hpp"
#include "util/format.hpp"

namespace nw::types {

const Error ErrIPRangeNotValid = Error::Sentinel("ip range not valid");
const Error ErrIPRangeCountTooLarge =
    Error::Sentinel(Sprintf("ip range count is larger than allowed (%v)", kMaxIPRangeCount));

int64_t IPRanges::IPCount() const {
  auto r = iprange::ParseRanges(Ranges);
  if (!r) {
    nw::log::Warnf("could not parse ip range %v", Ranges);
    return 0;
  }
  return static_cast<int64_t>(r->Count);
}

IPRangeAddition Site::AddIPRange(std::string_view name, const std::vector<std::string>& ranges) {
  if (!iprange::ParseRanges(ranges)) {
    nw::log::Warnf("could not parse ip range %v", ranges);
    return {"", 0, ErrIPRangeNotValid};
  }
  auto id = NewRandomUUID();
  if (!id) return {"", 0, id.error()};
  auto lists = IPRanges.value_or(std::vector<nw::types::IPRanges>{});
  lists.push_back({id->String(), std::string(name), ranges});
  // Counts stay well inside 64 bits: no text covers more than 2^32.
  int64_t count = lists.back().IPCount();
  int64_t sum = count;
  for (size_t i = 0; i + 1 < lists.size(); ++i) sum += lists[i].IPCount();
  if (sum > kMaxIPRangeCount) return {"", sum, ErrIPRangeCountTooLarge};
  IPRanges = std::move(lists);
  return {id->String(), count, std::nullopt};
}

void Site::DeleteIPRange(std::string_view id) {
  if (!IPRanges) return;
  auto it = std::find_if(IPRanges->begin(), IPRanges->end(), [&](const auto& l) { return l.ID == id; });
  if (it != IPRanges->end()) IPRanges->erase(it);
}

bool Site::IsVexoOS12() const {
  return VexoOSFWVersion && VexoOSFWVersion->size() >= 3 && VexoOSFWVersion->starts_with("12.");
}

std::vector<std::string> Site::GetDeviceManagement() const {
  if (DeviceManagement && !DeviceManagement->empty()) return *DeviceManagement;
  if (DeploymentMode && *DeploymentMode == "cellbox") return {std::string(kDeviceManagementMandatoryUpdate)};
  return {std::string(kDeviceManagementUnmanaged)};
}

}  // namespace nw::types
