#pragma once
// What the core settings need of the device registry: a stored device, the
// credential check against a device, and a device's API identity. The
// registry implements it through RegistryOf; tests may hand in their own.

#include <memory>
#include <string>
#include <utility>

#include "deviceapi/quira/device.hpp"
#include "storage/types/device.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::devices {
class Handler;
}

namespace nw::coresettings {

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;
  // The stored device and whether it was found (a failed read counts as
  // not found).
  virtual std::pair<types::Device, bool> GetDevice(const std::string& deviceID) = 0;
  // Whether the user name and password work on the device; an error only
  // when the device could not be asked.
  virtual Result<bool> CheckDeviceCredentials(const Context& ctx, const std::string& username,
                                              const std::string& password, const types::Device& device) = 0;
  // The base URL and the credentials the nodeward uses on the device.
  virtual quira::Device ToQuiraDevice(const types::Device& device) = 0;
};

// The device registry of the process as the core settings see it.
std::shared_ptr<DeviceRegistry> RegistryOf(std::shared_ptr<devices::Handler> registry);

}  // namespace nw::coresettings
