#pragma once
// What the task workers need of the device registry: the operations they
// call, so that the workers can be tested against a fake and the registry
// stays unaware of them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/types/device.hpp"
#include "storage/types/devicemodel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {

// The add-device workers' view (`devicesHandler`).
class DevicesHandler {
 public:
  virtual ~DevicesHandler() = default;
  // The device and whether it was found.
  virtual std::pair<types::Device, bool> GetDevice(const std::string& serial) = 0;
  // Checks the pair against the device and stores it when the device
  // accepts it.
  virtual Result<void> TrySetCredentialsOnDevice(const Context& ctx, const std::string& serial, const std::string& username,
                                                 const std::string& password) = 0;
  virtual Result<void> AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& serials) = 0;
  virtual void AddImportedDevice(const std::string& userID, const types::Device& device) = 0;
};

// The site-removal worker's view (`DeviceHandler`).
class DeviceHandler {
 public:
  virtual ~DeviceHandler() = default;
  virtual std::vector<std::string> GetAllSiteDeviceIDs() = 0;
  virtual Result<void> RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& serials) = 0;
};

// The account workers' view (their `devicesHandler`).
class AccountDevicesHandler {
 public:
  virtual ~AccountDevicesHandler() = default;
  virtual std::pair<types::DeviceWithModel, bool> GetDeviceWithModel(const std::string& serial) = 0;
};

// Where a device is and how to log in, from its record; a sealed credential
// that no longer opens reads as empty.
struct DeviceDetails {
  std::string url;
  std::string username;
  std::string password;
};
inline Result<DeviceDetails> DeviceDetailsOf(AccountDevicesHandler& devices, const std::string& id) {
  auto [dm, found] = devices.GetDeviceWithModel(id);
  if (!found) return Err("device not found (id=%q)", id);
  const auto& d = dm.Device;
  if (!d.PresentationURL) return Err("presentationURL was nil for device %q", id);
  return DeviceDetails{*d.PresentationURL, d.Username.value_or(""), d.Password.value_or("")};
}

// Every view at once (registry_adapter.hpp makes one over the registry).
class Registry : public DevicesHandler, public DeviceHandler, public AccountDevicesHandler {};

}  // namespace nw::taskworkers
