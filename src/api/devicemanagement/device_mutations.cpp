#include "api/devicemanagement/device_mutations.hpp"

#include <arpa/inet.h>

#include "api/devicemanagement/convert.hpp"
#include "api/devicemanagement/device_queries.hpp"
#include "inventory/devices/handler.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"

namespace nw::devicemanagement {

using graphql::Value;

namespace {

std::string TextOf(const Value* v) { return v != nullptr && v->IsString() ? v->AsString() : std::string(); }
bool TooLong(const Value* v) { return v != nullptr && v->IsString() && v->AsString().size() > kMaxInputBytes; }

Outcome Empty(std::vector<std::string> deviceIDs = {}) {
  Value v = Value::MakeObject();
  v.Set("empty", Value());
  return Outcome{std::move(v), std::move(deviceIDs)};
}

// The IDs of a `restrict` list; one over the limit fails with `tooLong`.
Result<std::vector<std::string>> RestrictIDs(const Value& restrict, const char* tooLong) {
  std::vector<std::string> ids;
  ids.reserve(restrict.AsList().size());
  for (const Value& id : restrict.AsList()) {
    if (id.AsString().size() > kMaxInputBytes) return Err("%s", tooLong);
    ids.push_back(id.AsString());
  }
  return ids;
}

// The devices a selection names among discovered devices outside the site:
// the IDs of `restrict` as given (the filter ignored), else the online ones
// the filter matches.
Result<std::vector<std::string>> selectDevicesToAdd(const Resolver& r, const Value* selection) {
  if (const Value* restrict = Member(selection, "restrict")) return RestrictIDs(*restrict, "non valid device IDs to add to site");
  if (const Value* filter = Member(selection, "filter")) {
    auto f = buildFilter(*filter);
    if (!f) return Unexpected(f.error());
    return r.devicesHandler->GetDeviceIDByFilter(false, *f);
  }
  return Err("no device ids or filter supplied");
}

// Stores the tasks in one new group and answers {groupId}.
Result<Outcome> storeLocalTasks(const Resolver& r, const std::vector<types::LocalTask>& tasks,
                                std::vector<std::string> deviceIDs) {
  auto created = r.taskRepo->AddLocalTasks(tasks);
  if (!created) return Err("failed to create local tasks, %w", created.error());
  if (created->empty()) return Err("failed to create at least one local tasks");
  Value v = Value::MakeObject();
  v.Set("groupId", Value(created->front().GroupID.String()));
  return Outcome{std::move(v), std::move(deviceIDs)};
}

bool ValidPort(const Value* port) { return port == nullptr || (port->AsInt() >= 1 && port->AsInt() <= 65535); }

}  // namespace

bool ValidSerialNumber(std::string_view serial) {
  if (serial.size() != 12) return false;
  for (char ch : serial)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

bool ValidIPAddress(std::string_view ip) {
  const std::string text(ip);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Result<Outcome> resolveAddDevicesToSiteV2(const Call& c) {
  const std::string username = TextOf(c.Input("username"));
  const std::string password = TextOf(c.Input("password"));
  const std::string factoryDefault = TextOf(c.Input("factoryDefaultPassword"));
  if ((username.empty() || password.empty()) && factoryDefault.empty())
    return Err("at least one of username together with password OR factoryDefaultPassword need to be specified");
  if (!c.r.devicesHandler || !c.r.taskRepo) return Err("%w", ErrNotAvailable);
  auto ids = selectDevicesToAdd(c.r, c.Input("selection"));
  if (!ids) return Unexpected(ids.error());
  auto payload = std::make_shared<types::AddDeviceV2TaskPayload>();
  payload->UserID = c.userID;
  payload->Username = username;
  payload->Password = password;
  payload->FactoryDefaultPassword = factoryDefault;
  std::vector<types::LocalTask> tasks;
  tasks.reserve(ids->size());
  // The payload is immutable once stored: every task shares the one copy.
  for (const auto& id : *ids) tasks.push_back({id, payload});
  return storeLocalTasks(c.r, tasks, std::move(*ids));
}

Result<Outcome> resolveAddDevicesToSite(const Call& c) {
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  auto ids = selectDevicesToAdd(c.r, c.Input("selection"));
  if (!ids) return Unexpected(ids.error());
  // Devices added before a stop at the limit or at an unknown ID stay
  // added; the registry does not say which, so no event is registered.
  if (auto r = c.r.devicesHandler->AddDevicesToSiteByDeviceIDs(*ids); !r)
    return Err("failed to add devices to site, %w", r.error());
  return Empty(std::move(*ids));
}

Result<Outcome> resolveDiscoverAndAddDevices(const Call& c) {
  const Value* list = c.Input("listOfDevices");
  std::vector<types::LocalTask> tasks;
  if (list != nullptr) {
    tasks.reserve(list->AsList().size());
    for (const Value& e : list->AsList()) {
      const std::string serial = TextOf(Member(&e, "serialNumber"));
      const std::string ip = TextOf(Member(&e, "ip"));
      const Value* http = Member(&e, "httpPort");
      const Value* https = Member(&e, "httpsPort");
      if (!ValidSerialNumber(serial)) return Err("the serial number '%v' is invalid", serial);
      if (!ValidIPAddress(ip)) return Err("the IP number '%v' is invalid", ip);
      if (!ValidPort(http)) return Err("the HTTP port number '%v' is invalid", http->AsInt());
      if (!ValidPort(https)) return Err("the HTTPS port number '%v' is invalid", https->AsInt());
      auto p = std::make_shared<types::DiscoverAddDeviceTaskPayload>();
      p->SerialNumber = serial;
      p->IP = ip;
      p->UserID = c.userID;
      p->Username = TextOf(Member(&e, "username"));
      p->Password = TextOf(Member(&e, "password"));
      if (http) p->HTTPPort = http->AsInt();
      if (https) p->HTTPSPort = https->AsInt();
      if (const Value* nice = Member(&e, "niceName")) p->NiceName = nice->AsString();
      tasks.push_back({serial, std::move(p)});
    }
  }
  if (!c.r.taskRepo) return Err("%w", ErrNotAvailable);
  return storeLocalTasks(c.r, tasks, {});
}

Result<Outcome> resolveRemoveDevicesFromSite(const Call& c) {
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  const Value* selection = c.Input("selection");
  if (const Value* restrict = Member(selection, "restrict")) {
    auto ids = RestrictIDs(*restrict, "non valid remove device IDs");
    if (!ids) return Unexpected(ids.error());
    if (auto r = c.r.devicesHandler->RemoveDevicesFromSiteByDeviceIDs(*ids); !r) return Unexpected(r.error());
    return Empty(std::move(*ids));
  }
  if (const Value* filter = Member(selection, "filter")) {
    auto f = buildFilter(*filter);
    if (!f) return Unexpected(f.error());
    auto removed = c.r.devicesHandler->RemoveDevicesFromSiteByFilter(*f);
    if (!removed) return Unexpected(removed.error());
    return Empty(std::move(*removed));
  }
  return Err("no device ids or filter supplied");
}

Result<Outcome> resolveUpdateDevice(const Call& c) {
  const Value* id = c.Input("id");
  const Value* name = c.Input("name");
  const Value* comment = c.Input("comment");
  if (TooLong(id) || TooLong(name) || TooLong(comment)) return Err("non valid device update input");
  if (hasDeviceConnectionFields(c.rc)) return Unexpected(ErrDeviceConnectionsInQuery);
  if (!c.r.devicesHandler || !c.r.policyHandler) return Err("%w", ErrNotAvailable);
  types::Device change;
  change.DeviceID = TextOf(id);
  if (name) change.Name = name->AsString();
  if (comment) change.Comment = comment->AsString();
  auto updated = c.r.devicesHandler->UpdateDevice(change);
  if (!updated) return Unexpected(updated.error());
  auto policies = c.r.policyHandler->All(std::nullopt, {});
  auto applied = policiesForDevice(policies, {change.DeviceID});
  return Outcome{Value::Native(newGQLDeviceInterface(SourcesOf(c.r), true, applied[change.DeviceID], *updated)), {}};
}

Result<Outcome> resolveRestartDevice(const Call& c) {
  const Value* id = c.Input("id");
  if (TooLong(id)) return Err("non valid ID for restart device");
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  const std::string serial = TextOf(id);
  if (auto [device, found] = c.r.devicesHandler->GetDevice(serial); !found) return Err("device %s not found", serial);
  if (auto r = c.r.devicesHandler->RestartDevice(serial); !r) return Unexpected(r.error());
  return Empty();
}

Result<Outcome> resolveAddDevicesPassword(const Call& c) {
  const Value* name = c.Input("name");
  const Value* password = c.Input("password");
  if (TooLong(name) || TooLong(password)) return Err("non valid device password input");
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.devicesHandler->TrySetCredentialsOnAllDevices(TextOf(name), TextOf(password)); !r)
    return Unexpected(r.error());
  return Empty();
}

Result<Outcome> resolveSetDevicePassword(const Call& c) {
  const Value* id = c.Input("id");
  const Value* name = c.Input("name");
  const Value* password = c.Input("password");
  if (TooLong(id) || TooLong(name) || TooLong(password)) return Err("non set device password inputs");
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.devicesHandler->TrySetCredentialsOnDevice(c.ctx(), TextOf(id), TextOf(name), TextOf(password)); !r)
    return Unexpected(r.error());
  Value v = Value::MakeObject();
  v.Set("changed", Value(true));
  return Outcome{std::move(v), {}};
}

Result<Outcome> resolveSetDeviceRootPassword(const Call& c) {
  const Value* id = c.Input("id");
  const Value* password = c.Input("password");
  if (TooLong(id) || TooLong(password)) return Err("non valid device root password input");
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.devicesHandler->SetDeviceRootPassword(c.ctx(), TextOf(id), TextOf(password)); !r)
    return Unexpected(r.error());
  return Empty();
}

Result<Outcome> resolveSetDeviceRootPasswordOnAll(const Call& c) {
  const Value* password = c.Input("password");
  if (TooLong(password)) return Err("non valid root password for all devices");
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.devicesHandler->SetDeviceRootPasswordOnAll(c.ctx(), TextOf(password)); !r)
    return Unexpected(r.error());
  return Empty();
}

Result<Outcome> resolveAddExstingUserToBeSiteDeviceUser(const Call& c) {
  if (!c.r.deviceAccountHandler) return Err("%w", ErrNotAvailable);
  if (auto r = c.r.deviceAccountHandler->SetAccountInPasswordPolicy(c.ctx(), TextOf(c.Input("username")),
                                                                     TextOf(c.Input("password")));
      !r)
    return Unexpected(r.error());
  return Empty();
}

void AddDeviceMutationSteps(ResolveSteps& steps) {
  steps.Set("addDevicesToSiteV2", resolveAddDevicesToSiteV2);
  steps.Set("addDevicesToSite", resolveAddDevicesToSite);
  steps.Set("discoverAndAddDevices", resolveDiscoverAndAddDevices);
  steps.Set("removeDevicesFromSite", resolveRemoveDevicesFromSite);
  steps.Set("updateDevice", resolveUpdateDevice);
  steps.Set("restartDevice", resolveRestartDevice);
  steps.Set("addDevicesPassword", resolveAddDevicesPassword);
  steps.Set("setDevicePassword", resolveSetDevicePassword);
  steps.Set("setDeviceRootPassword", resolveSetDeviceRootPassword);
  steps.Set("setDeviceRootPasswordOnAll", resolveSetDeviceRootPasswordOnAll);
  steps.Set("addExistingDeviceUserToBeMaintainedByTheSystem", resolveAddExstingUserToBeSiteDeviceUser);
}

}  // namespace nw::devicemanagement
