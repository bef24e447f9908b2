#pragma once
// Task 13 REMOVE_DEVICE_FROM_SITE: takes the target device out of the site.

#include <memory>
#include <optional>
#include <string>

#include "cloudtasks/taskworkers/registry.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"

namespace nw::taskworkers {

class RemoveDeviceFromSite : public types::TaskWorker<types::RemoveDeviceFromSiteTaskPayload> {
 public:
  // `deploymentMode`: the site's, as read when the dispatchers start.
  RemoveDeviceFromSite(std::shared_ptr<DeviceHandler> devices, std::optional<std::string> deploymentMode)
      : deviceHandler(std::move(devices)), deploymentMode_(std::move(deploymentMode)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::RemoveDeviceFromSiteTaskPayload>& task) override;

 private:
  std::shared_ptr<DeviceHandler> deviceHandler;
  std::optional<std::string> deploymentMode_;
};

}  // namespace nw::taskworkers
