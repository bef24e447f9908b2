#pragma once
// Task 6 ADD_DEVICE_TO_SITE: adds a known device to the site without
// touching its credentials.

#include <memory>

#include "cloudtasks/taskworkers/registry.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"

namespace nw::taskworkers {

class AddDeviceToSiteV1 : public types::TaskWorker<types::AddDeviceV1TaskPayload> {
 public:
  explicit AddDeviceToSiteV1(std::shared_ptr<DevicesHandler> devices) : devicesHandler(std::move(devices)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::AddDeviceV1TaskPayload>& task) override;

 private:
  Result<void> perform(const types::DispatchedTask<types::AddDeviceV1TaskPayload>& task);
  std::shared_ptr<DevicesHandler> devicesHandler;
};

// "[Perform] task %q failed with err: %v" at ERROR, and failed (3): the
// end of every add-device task that did not succeed.
types::TaskEndStatus FailTask(const types::UUID& id, const Error& err);

}  // namespace nw::taskworkers
