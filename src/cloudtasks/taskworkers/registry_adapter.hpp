#pragma once
// The task workers' views over the device registry, for the start-up
// wiring (the workers themselves do not link the registry).

#include <memory>

#include "cloudtasks/taskworkers/deviceaccounts.hpp"
#include "cloudtasks/taskworkers/registry.hpp"
#include "deviceapi/dvcops/dvcops.hpp"
#include "inventory/devices/handler.hpp"

namespace nw::taskworkers {

class RegistryAdapter : public Registry {
 public:
  explicit RegistryAdapter(std::shared_ptr<devices::Handler> h) : h_(std::move(h)) {}
  std::pair<types::Device, bool> GetDevice(const std::string& serial) override { return h_->GetDevice(serial); }
  Result<void> TrySetCredentialsOnDevice(const Context& ctx, const std::string& serial, const std::string& username,
                                         const std::string& password) override {
    return h_->TrySetCredentialsOnDevice(ctx, serial, username, password);
  }
  Result<void> AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& serials) override {
    return h_->AddDevicesToSiteByDeviceIDs(serials);
  }
  void AddImportedDevice(const std::string& userID, const types::Device& device) override {
    h_->AddImportedDevice(userID, device);
  }
  std::vector<std::string> GetAllSiteDeviceIDs() override { return h_->GetAllSiteDeviceIDs(); }
  Result<void> RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& serials) override {
    return h_->RemoveDevicesFromSiteByDeviceIDs(serials);
  }
  std::pair<types::DeviceWithModel, bool> GetDeviceWithModel(const std::string& serial) override {
    return h_->GetDeviceWithModel(serial);
  }

 private:
  std::shared_ptr<devices::Handler> h_;
};

// The account workers' device clients: the operations library's client of
// the process's device transport.
inline AccountClientFactory DeviceOperationsClients() {
  struct Ops : AccountClient {
    explicit Ops(deviceops::ops::Client c) : c_(std::move(c)) {}
    Result<void> SetUser(const Context& ctx, std::string_view user, std::string_view pw, deviceops::ops::Role role,
                         std::string_view comment) override {
      return c_.SetUser(ctx, user, pw, role, comment);
    }
    Result<void> RemoveUser(const Context& ctx, std::string_view user) override { return c_.RemoveUser(ctx, user); }
    deviceops::ops::Client c_;
  };
  return [](const Context& ctx, std::string_view user, std::string_view pw,
            std::string_view url) -> Result<std::unique_ptr<AccountClient>> {
    auto c = dvcops::NewClient(ctx, user, pw, url);
    if (!c) return Unexpected(c.error());
    return std::unique_ptr<AccountClient>(std::make_unique<Ops>(std::move(*c)));
  };
}

}  // namespace nw::taskworkers
