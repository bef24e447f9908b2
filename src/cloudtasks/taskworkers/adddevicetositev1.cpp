#include "cloudtasks/taskworkers/adddevicetositev1.hpp"

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {

types::TaskEndStatus FailTask(const types::UUID& id, const Error& err) {
  nw::log::Errorf("[Perform] task %q failed with err: %v", id.String(), err);
  return types::TaskEndStatus::Failed;
}

Result<void> AddDeviceToSiteV1::perform(const types::DispatchedTask<types::AddDeviceV1TaskPayload>& task) {
  auto [device, found] = devicesHandler->GetDevice(task.TargetID);
  if (!found) return Err("[addDeviceToSite] unable to locate device with ID %q", task.TargetID);
  if (device.IsPartOfSite.value_or(false)) {
    nw::log::Debugf("[addDeviceToSite] device with id %q is already part of site", task.TargetID);
    return {};
  }
  if (auto r = devicesHandler->AddDevicesToSiteByDeviceIDs({task.TargetID}); !r)
    return Err("[addDeviceToSite] unable to add devices using V1 deviceAdd: %v", r.error());
  return {};
}

types::TaskEndStatus AddDeviceToSiteV1::Perform(const types::DispatchedTask<types::AddDeviceV1TaskPayload>& task) {
  if (auto r = perform(task); !r) return FailTask(task.ID, r.error());
  return types::TaskEndStatus::Done;
}

}  // namespace nw::taskworkers
