#pragma once
// User events: the audit trail of what users do through the
// device-management API. A resolver builds one event per operation (or per
// device, or per device and app) after its mutation succeeded and registers
// them with the handler (handler.hpp).
//
//   auto ev = userevents::NewDeviceRestartedUserEvent(userID, deviceID);
//   handler->RegisterUserEventsLogError({ev});

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "record/fields.hpp"
#include "util/timeutil.hpp"

namespace nw::userevents {

struct Device {
  std::string ID;
  static constexpr std::string_view kTypeName = "Device";
  static auto FieldTable() {
    using record::F;
    return std::tuple{F("ID", &Device::ID).Json("id").OmitEmpty()};
  }
};
struct Policy {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kTypeName = "Policy";
  static auto FieldTable() {
    using record::F;
    return std::tuple{F("ID", &Policy::ID).Json("id").OmitEmpty(), F("Name", &Policy::Name).Json("name").OmitEmpty()};
  }
};
struct App {
  std::string ID;  // the app ID in decimal
  std::string Name;
  static constexpr std::string_view kTypeName = "App";
  static auto FieldTable() {
    using record::F;
    return std::tuple{F("ID", &App::ID).Json("id").OmitEmpty(), F("Name", &App::Name).Json("name").OmitEmpty()};
  }
};
struct DeviceUser {
  std::string Name;
  static constexpr std::string_view kTypeName = "DeviceUser";
  static auto FieldTable() {
    using record::F;
    return std::tuple{F("Name", &DeviceUser::Name).Json("name").OmitEmpty()};
  }
};

// What an operation concerned; every member is left out when absent or
// empty, a present object with nothing set is {}.
struct Data {
  std::optional<userevents::Device> Device;
  std::optional<userevents::Policy> Policy;
  std::optional<userevents::App> App;
  std::optional<userevents::DeviceUser> DeviceUser;
  std::string AppState;
  std::string FirmwarePolicyRule;
  std::string UpgradeAutomation;

  static constexpr std::string_view kTypeName = "Data";
  static auto FieldTable() {
    using record::F;
    return std::tuple{F("Device", &Data::Device).Json("device").OmitEmpty(),
                      F("Policy", &Data::Policy).Json("policy").OmitEmpty(),
                      F("App", &Data::App).Json("app").OmitEmpty(),
                      F("DeviceUser", &Data::DeviceUser).Json("deviceUser").OmitEmpty(),
                      F("AppState", &Data::AppState).Json("appState").OmitEmpty(),
                      F("FirmwarePolicyRule", &Data::FirmwarePolicyRule).Json("firmwarePolicyRule").OmitEmpty(),
                      F("UpgradeAutomation", &Data::UpgradeAutomation).Json("upgradeAutomation").OmitEmpty()};
  }
};

struct Event {
  userevents::Data Data;
  std::string UserID;
  std::string Operation;
  // Kept to the microsecond.
  TimePoint Timestamp;
};

// {"data", "userId", "operation", "timestamp"}: the time in the local zone,
// up to six fraction digits.
nlohmann::ordered_json EventJSON(const Event& e);
// RFC 3339 in the local zone with its offset, microseconds, trailing zeros
// of the fraction dropped.
std::string LocalTimestamp(TimePoint t);
// The data part's JSON form.
nlohmann::ordered_json DataJSON(const Data& d);

// The event with the user, the operation and the current time (truncated to
// the microsecond).
Event New(std::string userID, std::string operation, Data data = {});

// One constructor per operation; the texts after the user ID are the row's
// data, in the order the operation lists them.
Event NewApplicationDeploymentsStartedUserEvent(std::string userID, std::string deviceID, std::string appID);
Event NewApplicationInstallUserEvent(std::string userID, std::string deviceID, std::string appID);
Event NewApplicationRemovedUserEvent(std::string userID, std::string deviceID, std::string appID);
Event NewApplicationStateSetUserEvent(std::string userID, std::string deviceID, std::string appID,
                                      std::string appState);
Event NewBasicAuthAllowedSetUserEvent(std::string userID);
Event NewDeviceDiscoveryTriggeredUserEvent(std::string userID);
Event NewDevicePasswordSetUserEvent(std::string userID, std::string deviceUserName);
Event NewDeviceRemovedFromSiteUserEvent(std::string userID, std::string deviceID);
Event NewDeviceRestartedUserEvent(std::string userID, std::string deviceID);
Event NewDeviceRootPasswordSetUserEvent(std::string userID, std::string deviceID);
Event NewDeviceRootPasswordSetOnAllUserEvent(std::string userID);
Event NewDeviceUpdatedUserEvent(std::string userID, std::string deviceID);
Event NewDevicesAddedToSiteUserEvent(std::string userID, std::string deviceID);
Event NewDevicesDiscoveredAndAddedUserEvent(std::string userID, std::string deviceID);
Event NewDevicesPasswordAddedUserEvent(std::string userID, std::string deviceUserName);
Event NewFirmwareDeploymentsCanceledUserEvent(std::string userID, std::string deviceID);
Event NewFirmwareDeploymentsStartedUserEvent(std::string userID, std::string deviceID);
Event NewFirmwarePolicySetUserEvent(std::string userID, std::string deviceID, std::string firmwarePolicyRule);
Event NewIpRangeAddedUserEvent(std::string userID);
Event NewIpRangeDeletedUserEvent(std::string userID);
Event NewNodewardResetUserEvent(std::string userID);
Event NewNodewardRestartedUserEvent(std::string userID);
Event NewPolicyCreatedUserEvent(std::string userID, std::string policyName);
Event NewPolicyRemovedUserEvent(std::string userID, std::string policyID);
Event NewPolicyUpdatedUserEvent(std::string userID, std::string policyName);
Event NewSitePolicyAppliedUserEvent(std::string userID, std::string policyID);
Event NewSitePolicyRemovedUserEvent(std::string userID, std::string policyID);
Event NewSiteProxySetUserEvent(std::string userID);
Event NewSiteRemoteAccessDisabledUserEvent(std::string userID);
Event NewSiteRemoteAccessEnabledUserEvent(std::string userID);
Event NewSiteUpdatedUserEvent(std::string userID);
Event NewSystemReportGeneratedUserEvent(std::string userID);

}  // namespace nw::userevents
