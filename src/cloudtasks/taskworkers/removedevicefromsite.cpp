#include "cloudtasks/taskworkers/removedevicefromsite.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace nw::taskworkers {

types::TaskEndStatus RemoveDeviceFromSite::Perform(const types::DispatchedTask<types::RemoveDeviceFromSiteTaskPayload>& task) {
  if (deploymentMode_ && *deploymentMode_ == "cellbox") return types::TaskEndStatus::Unsupported;
  auto ids = deviceHandler->GetAllSiteDeviceIDs();
  if (std::find(ids.begin(), ids.end(), task.TargetID) == ids.end()) return types::TaskEndStatus::Done;
  if (auto r = deviceHandler->RemoveDevicesFromSiteByDeviceIDs({task.TargetID}); !r) {
    nw::log::Errorf("Task %q failed to remove device %s from site: %v", task.ID.String(), task.TargetID, r.error());
    return types::TaskEndStatus::Failed;
  }
  return types::TaskEndStatus::Done;
}

}  // namespace nw::taskworkers
