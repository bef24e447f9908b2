#pragma once
// Task 10 ADD_DEVICE_TO_SITE_V2: gives a factory-defaulted device its root
// password, or checks and stores the credentials the user gave, then adds
// the device to the site. What runs after a user adds devices.

#include <functional>
#include <memory>

#include "cloudtasks/taskworkers/registry.hpp"
#include "httpclient/http.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::taskworkers {

struct AddDeviceV2Options {
  // The process's root context: every wait and request ends with it, so
  // the exit never waits for a device.
  Context Root = Context::Background();
  TimeSourcePtr Time = SystemTime();
  // A new transport for each task's root-password requests; default: no
  // keep-alive, no proxy, the device's certificate not checked.
  std::function<Result<std::shared_ptr<httpclient::RoundTripper>>()> NewTransport;
  Nanos RequestTimeout = std::chrono::seconds(10);
  int Retries = 10;  // after the first attempt
  Nanos Pause = std::chrono::seconds(1);
};

class AddDeviceToSiteV2 : public types::TaskWorker<types::AddDeviceV2TaskPayload> {
 public:
  AddDeviceToSiteV2(std::shared_ptr<DevicesHandler> devices, AddDeviceV2Options options = {});
  types::TaskEndStatus Perform(const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task) override;

 private:
  Result<void> addDeviceToSite(const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task);
  Result<void> executeDeviceAdd(const types::Device& device, const types::AddDeviceV2TaskPayload& payload);
  Result<void> addDeviceRootPassword(httpclient::RoundTripper& transport, const types::Device& device,
                                     const std::string& password);
  Result<void> retryer(const types::Device& device, const std::string& password);

  std::shared_ptr<DevicesHandler> devicesHandler;
  AddDeviceV2Options o_;
};

}  // namespace nw::taskworkers
