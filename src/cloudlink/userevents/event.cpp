#include "cloudlink/userevents/event.hpp"

#include "record/json.hpp"

namespace nw::userevents {

std::string LocalTimestamp(TimePoint t) {
  return FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::microseconds>(t), false);
}

nlohmann::ordered_json DataJSON(const Data& d) { return record::ToJSON(d); }

nlohmann::ordered_json EventJSON(const Event& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["data"] = DataJSON(e.Data);
  j["userId"] = e.UserID;
  j["operation"] = e.Operation;
  j["timestamp"] = LocalTimestamp(e.Timestamp);
  return j;
}

Event New(std::string userID, std::string operation, Data data) {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return Event{std::move(data), std::move(userID), std::move(operation), TimePoint(now)};
}

namespace {

Data OfDevice(std::string id) {
  Data d;
  d.Device = userevents::Device{std::move(id)};
  return d;
}
Data OfDeviceApp(std::string device, std::string app) {
  Data d = OfDevice(std::move(device));
  d.App = userevents::App{std::move(app), ""};
  return d;
}
Data OfUser(std::string name) {
  Data d;
  d.DeviceUser = userevents::DeviceUser{std::move(name)};
  return d;
}
Data OfPolicyID(std::string id) {
  Data d;
  d.Policy = userevents::Policy{std::move(id), ""};
  return d;
}
Data OfPolicyName(std::string name) {
  Data d;
  d.Policy = userevents::Policy{"", std::move(name)};
  return d;
}

}  // namespace

Event NewApplicationDeploymentsStartedUserEvent(std::string u, std::string device, std::string app) {
  return New(std::move(u), "application-deployments-started", OfDeviceApp(std::move(device), std::move(app)));
}
Event NewApplicationInstallUserEvent(std::string u, std::string device, std::string app) {
  return New(std::move(u), "application-install", OfDeviceApp(std::move(device), std::move(app)));
}
Event NewApplicationRemovedUserEvent(std::string u, std::string device, std::string app) {
  return New(std::move(u), "application-removed", OfDeviceApp(std::move(device), std::move(app)));
}
Event NewApplicationStateSetUserEvent(std::string u, std::string device, std::string app, std::string appState) {
  Data d = OfDeviceApp(std::move(device), std::move(app));
  d.AppState = std::move(appState);
  return New(std::move(u), "application-state-set", std::move(d));
}
Event NewBasicAuthAllowedSetUserEvent(std::string u) { return New(std::move(u), "basic-auth-allowed-set"); }
Event NewDeviceDiscoveryTriggeredUserEvent(std::string u) { return New(std::move(u), "device-discovery-triggered"); }
Event NewDevicePasswordSetUserEvent(std::string u, std::string name) {
  return New(std::move(u), "device-password-set", OfUser(std::move(name)));
}
Event NewDeviceRemovedFromSiteUserEvent(std::string u, std::string device) {
  return New(std::move(u), "device-removed-from-site", OfDevice(std::move(device)));
}
Event NewDeviceRestartedUserEvent(std::string u, std::string device) {
  return New(std::move(u), "device-restarted", OfDevice(std::move(device)));
}
Event NewDeviceRootPasswordSetUserEvent(std::string u, std::string device) {
  return New(std::move(u), "device-root-password-set", OfDevice(std::move(device)));
}
Event NewDeviceRootPasswordSetOnAllUserEvent(std::string u) {
  return New(std::move(u), "device-root-password-set-on-all");
}
Event NewDeviceUpdatedUserEvent(std::string u, std::string device) {
  return New(std::move(u), "device-updated", OfDevice(std::move(device)));
}
Event NewDevicesAddedToSiteUserEvent(std::string u, std::string device) {
  return New(std::move(u), "devices-added-to-site", OfDevice(std::move(device)));
}
Event NewDevicesDiscoveredAndAddedUserEvent(std::string u, std::string device) {
  return New(std::move(u), "devices-discovered-and-added", OfDevice(std::move(device)));
}
Event NewDevicesPasswordAddedUserEvent(std::string u, std::string name) {
  return New(std::move(u), "devices-password-added", OfUser(std::move(name)));
}
Event NewFirmwareDeploymentsCanceledUserEvent(std::string u, std::string device) {
  return New(std::move(u), "firmware-deployments-canceled", OfDevice(std::move(device)));
}
Event NewFirmwareDeploymentsStartedUserEvent(std::string u, std::string device) {
  return New(std::move(u), "firmware-deployments-started", OfDevice(std::move(device)));
}
Event NewFirmwarePolicySetUserEvent(std::string u, std::string device, std::string rule) {
  Data d = OfDevice(std::move(device));
  d.FirmwarePolicyRule = std::move(rule);
  return New(std::move(u), "firmware-policy-set", std::move(d));
}
Event NewIpRangeAddedUserEvent(std::string u) { return New(std::move(u), "ip-range-added"); }
Event NewIpRangeDeletedUserEvent(std::string u) { return New(std::move(u), "ip-range-deleted"); }
Event NewNodewardResetUserEvent(std::string u) { return New(std::move(u), "nodeward-reset"); }
Event NewNodewardRestartedUserEvent(std::string u) { return New(std::move(u), "nodeward-restarted"); }
Event NewPolicyCreatedUserEvent(std::string u, std::string name) {
  return New(std::move(u), "policy-created", OfPolicyName(std::move(name)));
}
Event NewPolicyRemovedUserEvent(std::string u, std::string id) {
  return New(std::move(u), "policy-removed", OfPolicyID(std::move(id)));
}
Event NewPolicyUpdatedUserEvent(std::string u, std::string name) {
  return New(std::move(u), "policy-updated", OfPolicyName(std::move(name)));
}
Event NewSitePolicyAppliedUserEvent(std::string u, std::string id) {
  return New(std::move(u), "site-policy-applied", OfPolicyID(std::move(id)));
}
Event NewSitePolicyRemovedUserEvent(std::string u, std::string id) {
  return New(std::move(u), "site-policy-removed", OfPolicyID(std::move(id)));
}
Event NewSiteProxySetUserEvent(std::string u) { return New(std::move(u), "site-proxy-set"); }
Event NewSiteRemoteAccessDisabledUserEvent(std::string u) { return New(std::move(u), "site-remote-access-disabled"); }
Event NewSiteRemoteAccessEnabledUserEvent(std::string u) { return New(std::move(u), "site-remote-access-enabled"); }
Event NewSiteUpdatedUserEvent(std::string u) { return New(std::move(u), "site-updated"); }
Event NewSystemReportGeneratedUserEvent(std::string u) { return New(std::move(u), "system-report-generated"); }

}  // namespace nw::userevents
