#include "api/devicemanagement/resolver.hpp"

#include <array>

#include "api/schema/schema.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "log/log.hpp"

namespace nw::devicemanagement {

const Error ErrNotAvailable = Error::Sentinel("not available in this build yet");

using graphql::Value;

std::string UserID(const graphql::RequestContext& request) {
  const std::string* sub = request.Get<std::string>(userauthorization::kSubKey);
  return sub ? *sub : std::string();
}

std::string getUserIDFromContext(const graphql::RequestContext& request) {
  std::string id = UserID(request);
  if (id.empty()) nw::log::Warnf("getUserIDFromContext: no user id in context");
  return id;
}

const Value* Call::input() const {
  const Value* v = rc.Arg("input");
  return v == nullptr || v->IsNull() ? nullptr : v;
}

const Value* Call::Input(std::string_view name) const {
  const Value* in = input();
  if (in == nullptr) return nullptr;
  const Value* v = in->Find(name);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

ResolveSteps& ResolveSteps::Set(std::string field, ResolveStep step) {
  steps_.insert_or_assign(std::move(field), std::move(step));
  return *this;
}

const ResolveStep* ResolveSteps::Find(std::string_view field) const {
  auto it = steps_.find(field);
  return it == steps_.end() ? nullptr : &it->second;
}

void ResolveSteps::FillFrom(const ResolveSteps& other) {
  for (const auto& [field, step] : other.steps_) steps_.emplace(field, step);
}

void AddOwnSteps(ResolveSteps& steps) {
  steps.Set("about", [](const Call&) -> Result<Outcome> {
    Value v = Value::MakeObject();
    v.Set("schemaVersion", Value(apischema::kSchemaVersion));
    return Outcome{std::move(v), {}};
  });
  steps.Set("triggerDeviceDiscovery", [](const Call& c) -> Result<Outcome> {
    if (!c.r.discovery) return Err("%w", ErrNotAvailable);
    // Waits while a discovery runs: the loop takes the request at its end.
    if (auto r = c.r.discovery->DiscoverNow(c.ctx()); !r) return Unexpected(r.error());
    Value v = Value::MakeObject();
    v.Set("empty", Value());
    return Outcome{std::move(v), {}};
  });
}

const Value* Given(const Value* v) { return v == nullptr || v->IsNull() ? nullptr : v; }

const Value* Member(const Value* obj, std::string_view name) {
  return obj != nullptr && obj->IsObject() ? Given(obj->Find(name)) : nullptr;
}

std::optional<std::string> OptText(const Value* v) {
  return v != nullptr && v->IsString() ? std::optional<std::string>(v->AsString()) : std::nullopt;
}

namespace {

std::string Text(const Value* v, std::string_view name) {
  const Value* m = Member(v, name);
  return m != nullptr && (m->IsString() || m->IsEnum()) ? m->Text() : std::string();
}

std::string Decimal(const Value* v) { return v != nullptr && v->IsInt() ? std::to_string(v->AsInt()) : std::string(); }

const Value::List& Items(const Value* v, std::string_view name) {
  static const Value::List kNone;
  const Value* m = Member(v, name);
  return m != nullptr && m->IsList() ? m->AsList() : kNone;
}

using Events = std::vector<UserEventData>;
using Builder = std::function<Events(const Value*, const Outcome&)>;

// One event without data.
Builder Once() {
  return [](const Value*, const Outcome&) { return Events{UserEventData{}}; };
}
// One event whose data part is an input member.
Builder OnceWith(std::optional<std::string> UserEventData::*part, std::string_view member) {
  return [part, member](const Value* in, const Outcome&) {
    UserEventData d;
    d.*part = Text(in, member);
    return Events{std::move(d)};
  };
}
// setDevicePassword: the device and the user name given for it.
Builder DeviceAndUser() {
  return [](const Value* in, const Outcome&) {
    return Events{UserEventData{.DeviceID = Text(in, "id"), .DeviceUserName = Text(in, "name")}};
  };
}
// One event per device the step acted on, in its order.
Builder PerDevice() {
  return [](const Value*, const Outcome& o) {
    Events out;
    for (const auto& id : o.deviceIDs) out.push_back({.DeviceID = id});
    return out;
  };
}
// One event per input device: input.listOfDevices[*].serialNumber.
Builder PerInputSerial() {
  return [](const Value* in, const Outcome&) {
    Events out;
    for (const Value& d : Items(in, "listOfDevices")) out.push_back({.DeviceID = Text(&d, "serialNumber")});
    return out;
  };
}
// deployApplications: for each entry, for each of its application IDs.
Builder PerDeviceApps() {
  return [](const Value* in, const Outcome&) {
    Events out;
    for (const Value& e : Items(in, "deviceApps"))
      for (const Value& app : Items(&e, "appIds")) out.push_back({.DeviceID = Text(&e, "deviceId"), .AppID = Decimal(&app)});
    return out;
  };
}
// removeApplication and setApplicationState: for each entry, for each of
// its device IDs; the requested state when `withState`.
Builder PerAppDevices(std::string_view list, bool withState) {
  return [list, withState](const Value* in, const Outcome&) {
    Events out;
    for (const Value& e : Items(in, list)) {
      const std::string app = Decimal(Member(&e, "appId"));
      for (const Value& dev : Items(&e, "deviceIds")) {
        UserEventData d{.DeviceID = dev.IsString() ? dev.AsString() : std::string(), .AppID = app};
        if (withState) d.AppState = Text(&e, "state");
        out.push_back(std::move(d));
      }
    }
    return out;
  };
}

std::vector<RootField> MakeRootFields() {
  using D = UserEventData;
  auto q = [](std::string_view field, std::string_view entry) { return RootField{"Query", field, entry, {}, nullptr}; };
  auto m = [](std::string_view field, std::string_view entry, std::string_view op = {}, Builder b = nullptr) {
    return RootField{"Mutation", field, entry, op, std::move(b)};
  };
  return {
      q("devices", "Devices"),
      q("policies", "Policies"),
      q("site", "Site"),
      q("systemLogs", "SystemLogs"),
      q("systemSummary", "SystemSummary"),
      q("about", "About"),
      q("fetchSnapshot", "FetchSnapshot"),
      q("tasks", "Tasks"),
      q("taskGroup", "TaskGroup"),
      q("firmwarePolicies", "FirmwarePolicies"),
      q("installableApplications", "InstallableApplications"),
      q("appToInstallCount", "AppToInstallCount"),
      m("createPolicyV2", "CreatePolicyV2", "policy-created", OnceWith(&D::PolicyName, "name")),
      m("updatePolicyV2", "UpdatePolicyV2", "policy-updated", OnceWith(&D::PolicyName, "name")),
      m("cancelFirmwareDeployments", "CancelFirmwareDeployments", "firmware-deployments-canceled", PerDevice()),
      m("removePolicy", "RemovePolicy", "policy-removed", OnceWith(&D::PolicyID, "id")),
      m("applySitePolicy", "ApplySitePolicy", "site-policy-applied", OnceWith(&D::PolicyID, "id")),
      m("removeSitePolicy", "RemoveSitePolicy", "site-policy-removed", OnceWith(&D::PolicyID, "id")),
      m("setDevicePolicyConnections", "SetDevicePolicyConnections"),
      m("updateSiteV2", "UpdateSiteV2", "site-updated", Once()),
      m("setSiteProxy", "SetSiteProxy", "site-proxy-set", Once()),
      m("addIpRange", "AddIPRange", "ip-range-added", Once()),
      m("deleteIpRange", "DeleteIPRange", "ip-range-deleted", Once()),
      m("setBasicAuthAllowed", "SetBasicAuthAllowed", "basic-auth-allowed-set", Once()),
      m("resetNodeward", "ResetNodeward", "nodeward-reset", Once()),
      m("restartNodeward", "RestartNodeward", "nodeward-restarted", Once()),
      m("addDevicesPassword", "AddDevicesPassword", "devices-password-added", OnceWith(&D::DeviceUserName, "name")),
      m("addDevicesToSite", "AddDevicesToSite", "devices-added-to-site", PerDevice()),
      m("addDevicesToSiteV2", "AddDevicesToSiteV2", "devices-added-to-site", PerDevice()),
      m("discoverAndAddDevices", "DiscoverAndAddDevices", "devices-discovered-and-added", PerInputSerial()),
      m("removeDevicesFromSite", "RemoveDevicesFromSite", "device-removed-from-site", PerDevice()),
      m("updateDevice", "UpdateDevice", "device-updated", OnceWith(&D::DeviceID, "id")),
      m("setDevicePassword", "SetDevicePassword", "device-password-set", DeviceAndUser()),
      m("setDeviceRootPassword", "SetDeviceRootPassword", "device-root-password-set", OnceWith(&D::DeviceID, "id")),
      m("setDeviceRootPasswordOnAll", "SetDeviceRootPasswordOnAll", "device-root-password-set-on-all", Once()),
      m("generateSystemReport", "GenerateSystemReport", "system-report-generated", Once()),
      m("restartDevice", "RestartDevice", "device-restarted", OnceWith(&D::DeviceID, "id")),
      m("selectFirmwares", "SelectFirmwares", "firmware-deployments-started", PerDevice()),
      m("deployApplications", "DeployApplications", "application-deployments-started", PerDeviceApps()),
      // Registers its events itself ("application-install").
      m("installApplication", "InstallApplication"),
      m("removeApplication", "RemoveApplication", "application-removed", PerAppDevices("removeApps", false)),
      m("setApplicationState", "SetApplicationState", "application-state-set", PerAppDevices("appStates", true)),
      // Registers its events itself ("firmware-policy-set").
      m("setFirmwarePolicy", "SetFirmwarePolicy"),
      m("enableSiteRemoteAccess", "EnableSiteRemoteAccess", "site-remote-access-enabled", Once()),
      m("disableSiteRemoteAccess", "DisableSiteRemoteAccess", "site-remote-access-disabled", Once()),
      m("triggerDeviceDiscovery", "TriggerDeviceDiscovery", "device-discovery-triggered", Once()),
      m("addExistingDeviceUserToBeMaintainedByTheSystem", "AddExistingDeviceUserToBeMaintainedByTheSystem"),
  };
}

// The mutations whose entry takes the user ID before the step, with the
// warning when there is none: they write it into the tasks they create.
bool TakesUserFirst(std::string_view field) {
  return field == "addDevicesToSite" || field == "addDevicesToSiteV2" || field == "discoverAndAddDevices";
}

Result<Value> RunEntry(const RootField& f, graphql::ResolveContext& rc, const Resolver& r, const ResolveSteps& steps) {
  const std::string first = TakesUserFirst(f.field) ? getUserIDFromContext(rc.request()) : UserID(rc.request());
  const ResolveStep* step = steps.Find(f.field);
  if (step == nullptr) return Err("%w", ErrNotAvailable);
  Call c{rc, r, first};
  auto out = (*step)(c);
  // A failed step registers nothing; a payload it built beside the error
  // is dropped.
  if (!out) return Unexpected(out.error());
  if (f.events && !f.operation.empty()) {
    std::vector<UserEventData> data = f.events(c.input(), *out);
    if (!data.empty()) {
      const std::string user = TakesUserFirst(f.field) ? first : UserID(rc.request());
      const TimePoint now = r.time->Now();
      std::vector<UserEvent> events;
      events.reserve(data.size());
      for (auto& d : data) events.push_back(UserEvent{user, now, std::string(f.operation), std::move(d)});
      if (r.userEventHandler) r.userEventHandler->RegisterUserEventsLogError(events);
    }
  }
  return std::move(out->payload);
}

}  // namespace

const std::vector<RootField>& RootFields() {
  static const std::vector<RootField> fields = MakeRootFields();
  return fields;
}

void BindRoots(graphql::Resolvers& resolvers, std::shared_ptr<const Resolver> r,
               std::shared_ptr<const ResolveSteps> steps) {
  for (const RootField& f : RootFields()) {
    resolvers.Field(std::string(f.type), std::string(f.field), [&f, r, steps](graphql::ResolveContext& rc) {
      return RunEntry(f, rc, *r, *steps);
    });
  }
  resolvers.Subscription("deviceDiscoveryResult",
                         [r](graphql::ResolveContext&) -> Result<std::unique_ptr<graphql::SourceStream>> {
                           if (!r->deviceDiscoveredSubsciberHandler) return Err("%w", ErrNotAvailable);
                           return r->deviceDiscoveredSubsciberHandler->resolveDeviceDiscovery();
                         });
}

}  // namespace nw::devicemanagement
