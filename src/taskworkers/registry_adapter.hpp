#pragma once
// The task workers' views over the device registry, for the start-up
// wiring (the workers themselves do not link the registry).

#include <memory>

#include "devices/handler.hpp"
#include "taskworkers/registry.hpp"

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

 private:
  std::shared_ptr<devices::Handler> h_;
};

}  // namespace nw::taskworkers
