#pragma once
// Task 14 RESTORE_DEVICE: a saved device configuration written back onto a
// site device through the device operations library.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "cloudtasks/taskworkers/registry.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::taskworkers {

// Restores `fileData` onto the device at `baseURL`; the client's error and
// the library's restore error are returned as they are.
using RestoreFunc = std::function<Result<void>(const Context& ctx, std::string_view username,
                                               std::string_view password, std::string_view baseURL,
                                               std::string_view fileData)>;

struct RestoreDeviceOptions {
  Context Root = Context::Background();
  TimeSourcePtr Time = SystemTime();
  Nanos Deadline = std::chrono::seconds(300);  // bounds the whole restore
};

class RestoreDevice : public types::TaskWorker<types::RestoreDeviceTaskPayload> {
 public:
  RestoreDevice(std::shared_ptr<AccountDevicesHandler> devices, RestoreFunc restore, RestoreDeviceOptions options = {});
  types::TaskEndStatus Perform(const types::DispatchedTask<types::RestoreDeviceTaskPayload>& task) override;

 private:
  std::shared_ptr<AccountDevicesHandler> deviceHandler;
  RestoreFunc restore_;
  RestoreDeviceOptions o_;
};

// The real restore: the library's own client (its default transport and
// headers, no time-out of its own), then the library's restore.
RestoreFunc DeviceRestore();

}  // namespace nw::taskworkers
