#include "policies/coresettings/registry.hpp"

#include "inventory/devices/handler.hpp"
#include "inventory/devices/quira_device.hpp"

namespace nw::coresettings {

namespace {

class registryView final : public DeviceRegistry {
 public:
  explicit registryView(std::shared_ptr<devices::Handler> r) : r_(std::move(r)) {}
  std::pair<types::Device, bool> GetDevice(const std::string& deviceID) override { return r_->GetDevice(deviceID); }
  Result<bool> CheckDeviceCredentials(const Context& ctx, const std::string& username, const std::string& password,
                                      const types::Device& device) override {
    return r_->CheckDeviceCredentials(ctx, username, password, device);
  }
  quira::Device ToQuiraDevice(const types::Device& device) override { return devices::ToQuiraDevice(device); }

 private:
  std::shared_ptr<devices::Handler> r_;
};

}  // namespace

std::shared_ptr<DeviceRegistry> RegistryOf(std::shared_ptr<devices::Handler> registry) {
  return std::make_shared<registryView>(std::move(registry));
}

}  // namespace nw::coresettings
