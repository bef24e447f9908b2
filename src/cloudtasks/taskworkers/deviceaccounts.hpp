#pragma once
// Tasks 16 SET_DEVICE_ACCOUNT and 19 REMOVE_DEVICE_ACCOUNT: an account on
// one site device, with a password the cloud encrypted for the site.

#include <functional>
#include <memory>
#include <string_view>

#include "cloudtasks/taskworkers/registry.hpp"
#include "crypto/key.hpp"
#include "deviceapi/deviceops/ops.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::taskworkers {

// The two account operations of the device operations library.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  virtual Result<void> SetUser(const Context& ctx, std::string_view username, std::string_view password,
                               deviceops::ops::Role role, std::string_view comment) = 0;
  // Removing an absent account succeeds.
  virtual Result<void> RemoveUser(const Context& ctx, std::string_view username) = 0;
};

// A client for one device and task: credentials and base URL (a URL that
// does not parse fails with the parser's error).
using AccountClientFactory = std::function<Result<std::unique_ptr<AccountClient>>(
    const Context& ctx, std::string_view username, std::string_view password, std::string_view baseURL)>;

struct DeviceAccountOptions {
  Context Root = Context::Background();  // the device calls end with it
  TimeSourcePtr Time = SystemTime();
  Nanos Deadline = std::chrono::seconds(15);
};

// The library's role for a payload role; None for any other value.
deviceops::ops::Role LibraryRole(types::SetDeviceAccountTaskPayloadRole role);

class SetDeviceAccount : public types::TaskWorker<types::SetDeviceAccountTaskPayload> {
 public:
  // `privateKey`: the site's, or null when it could not be parsed at start.
  SetDeviceAccount(std::shared_ptr<AccountDevicesHandler> devices, std::shared_ptr<const crypto::PrivateKey> privateKey,
                   AccountClientFactory clients, DeviceAccountOptions options = {});
  types::TaskEndStatus Perform(const types::DispatchedTask<types::SetDeviceAccountTaskPayload>& task) override;

 private:
  std::shared_ptr<AccountDevicesHandler> DevicesHandler;
  std::shared_ptr<const crypto::PrivateKey> PrivateKey;
  AccountClientFactory clients_;
  DeviceAccountOptions o_;
};

class RemoveDeviceAccount : public types::TaskWorker<types::RemoveDeviceAccountTaskPayload> {
 public:
  RemoveDeviceAccount(std::shared_ptr<AccountDevicesHandler> devices, AccountClientFactory clients,
                      DeviceAccountOptions options = {});
  types::TaskEndStatus Perform(const types::DispatchedTask<types::RemoveDeviceAccountTaskPayload>& task) override;

 private:
  std::shared_ptr<AccountDevicesHandler> DevicesHandler;
  AccountClientFactory clients_;
  DeviceAccountOptions o_;
};

}  // namespace nw::taskworkers
