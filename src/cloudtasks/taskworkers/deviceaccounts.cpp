#include "cloudtasks/taskworkers/deviceaccounts.hpp"

#include "cloudlink/sitekey/sitekey.hpp"
#include "deviceapi/quira/form.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::taskworkers {

namespace {

// deviceClient / deviceConnection: the device's client, from its record.
// `colon`: the remove worker's form of the client failure ("...: %w").
Result<std::unique_ptr<AccountClient>> deviceClient(AccountDevicesHandler& devices, const AccountClientFactory& clients,
                                                    const Context& ctx, const std::string& id, bool colon) {
  auto connect = [&]() -> Result<std::unique_ptr<AccountClient>> {
    auto [dm, found] = devices.GetDeviceWithModel(id);
    if (!found) return Err("device %q not found", id);
    const auto& d = dm.Device;
    if (!d.PresentationURL) return Err("presentationURL was nil for device %q", id);
    // A sealed credential that no longer opens reads as empty.
    auto c = clients(ctx, d.Username.value_or(""), d.Password.value_or(""), *d.PresentationURL);
    if (!c) {
      if (colon) return Err("could not instantiate device client: %w", c.error());
      return Err("could not instantiate device client, %v", c.error());
    }
    return c;
  };
  auto c = connect();
  if (!c) return Err("failed to retrieve/create deviceops client for %q: %v", id, c.error());
  return c;
}

// The library's texts may quote what it sent: the password goes from them.
Error WithoutPassword(const Error& err, const std::string& password) {
  std::string text = err.Message();
  for (const std::string& s : {quira::FormEscape(password), password})
    if (!s.empty()) text = ReplaceAll(text, s, "xxxxx");
  return Error(text);
}

}  // namespace

deviceops::ops::Role LibraryRole(types::SetDeviceAccountTaskPayloadRole role) {
  using P = types::SetDeviceAccountTaskPayloadRole;
  using L = deviceops::ops::Role;
  switch (role) {
    case P::Administrator: return L::Admin;
    case P::Operator: return L::ViewerOperator;
    case P::Viewer: return L::Viewer;
    case P::OperatorPTZ: return L::ViewerOperatorPTZ;
    case P::ViewerPTZ: return L::ViewerPTZ;
    default: return L::None;
  }
}

SetDeviceAccount::SetDeviceAccount(std::shared_ptr<AccountDevicesHandler> devices,
                                   std::shared_ptr<const crypto::PrivateKey> privateKey, AccountClientFactory clients,
                                   DeviceAccountOptions options)
    : DevicesHandler(std::move(devices)), PrivateKey(std::move(privateKey)), clients_(std::move(clients)), o_(std::move(options)) {
  if (!o_.Time) o_.Time = SystemTime();
}

types::TaskEndStatus SetDeviceAccount::Perform(const types::DispatchedTask<types::SetDeviceAccountTaskPayload>& task) {
  const std::string id = task.ID.String();
  const auto& p = task.Payload;
  if (auto r = p.Validate(); !r) {
    nw::log::Errorf("[Perform] set device account task %q failed: %v", id, r.error());
    return types::TaskEndStatus::Failed;
  }
  if (!PrivateKey || !*PrivateKey) {
    nw::log::Errorf("[Perform] set device account task %q failed: invalid private key", id);
    return types::TaskEndStatus::Failed;
  }
  auto password = sitekey::Decrypt(p.Password, *PrivateKey);
  if (!password) {
    nw::log::Errorf("[Perform] set device account task %q failed to decrypt password: %v", id, password.error());
    return types::TaskEndStatus::Failed;
  }
  const auto role = LibraryRole(p.Role);
  auto [ctx, cancel] = WithTimeoutOn(o_.Root, o_.Deadline, *o_.Time);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto client = deviceClient(*DevicesHandler, clients_, ctx, task.TargetID, false);
  if (!client) {
    nw::log::Errorf("[Perform] set device accout task %q failed: %v", id, client.error());
    return types::TaskEndStatus::Failed;
  }
  if (auto r = (*client)->SetUser(ctx, p.Username, *password, role, ""); !r) {
    nw::log::Errorf("[Perform] set device account task %q failed to set user: %v", id, WithoutPassword(r.error(), *password));
    return types::TaskEndStatus::Failed;
  }
  return types::TaskEndStatus::Done;
}

RemoveDeviceAccount::RemoveDeviceAccount(std::shared_ptr<AccountDevicesHandler> devices, AccountClientFactory clients,
                                         DeviceAccountOptions options)
    : DevicesHandler(std::move(devices)), clients_(std::move(clients)), o_(std::move(options)) {
  if (!o_.Time) o_.Time = SystemTime();
}

types::TaskEndStatus RemoveDeviceAccount::Perform(const types::DispatchedTask<types::RemoveDeviceAccountTaskPayload>& task) {
  const std::string id = task.ID.String();
  if (auto r = types::ValidateDeviceAccount(task.Payload.Username); !r) {
    nw::log::Errorf("[Perform] remove device account task %q failed: %v", id, r.error());
    return types::TaskEndStatus::Failed;
  }
  auto [ctx, cancel] = WithTimeoutOn(o_.Root, o_.Deadline, *o_.Time);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto client = deviceClient(*DevicesHandler, clients_, ctx, task.TargetID, true);
  if (!client) {
    nw::log::Errorf("[Perform] remove device account task %q failed: %v", id, client.error());
    return types::TaskEndStatus::Failed;
  }
  if (auto r = (*client)->RemoveUser(ctx, task.Payload.Username); !r) {
    nw::log::Errorf("[Perform] remove device account task %q failed to remove user: %v", id, r.error());
    return types::TaskEndStatus::Failed;
  }
  return types::TaskEndStatus::Done;
}

}  // namespace nw::taskworkers
