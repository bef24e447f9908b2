#pragma once
// Task 7 DISCOVER_AND_ADD_DEVICE: imports a device that discovery has not
// found, from its serial number, address and ports.

#include <memory>
#include <string>

#include "cloudtasks/taskworkers/registry.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"

namespace nw::taskworkers {

class DiscoverAndAddDevice : public types::TaskWorker<types::DiscoverAddDeviceTaskPayload> {
 public:
  explicit DiscoverAndAddDevice(std::shared_ptr<DevicesHandler> devices) : devicesHandler(std::move(devices)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::DiscoverAddDeviceTaskPayload>& task) override;

 private:
  std::shared_ptr<DevicesHandler> devicesHandler;
};

// The payload's address, serial and ports, checked before they become a
// stored URL that later receives credentials.
Result<void> CheckDiscoverAddPayload(const types::DiscoverAddDeviceTaskPayload& p);
// "https://host:port", "http://host:port" or "http://host"; an IPv6 host in
// brackets; no final "/".
std::string getPresentationURL(const types::DiscoverAddDeviceTaskPayload& p);

}  // namespace nw::taskworkers
