#pragma once
// The enumerations of the device-management API. A value travels as its name,
// spelled and cased exactly as declared: several enumerations mix forms
// (`Pending` beside `UNSATISFIED`, `name_ASC`, `orl_admin`), and cancellation
// is `CANCELED`, `Canceled` or `Cancelled` depending on the enumeration. The
// list below must match schema.graphql value by value; the tests compare them.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/format.hpp"

namespace nw::apischema {

// Every enumeration of the schema with its values, in declaration order.
#define NW_APISCHEMA_ENUMS(X) \
  X(Operation, orl_admin, orl_viewer) \
  X(TaskType, FIRMWARE_UPGRADE, FIRMWARE_DOWNGRADE, FIRMWARE_ROLLBACK, APPLICATION_INSTALL, APPLICATION_UPGRADE) \
  X(TaskStatus, ONGOING, PENDING) \
  X(TaskStatusV2, DISPATCHED, DONE, STARTED, FAILED, REFUSED, UNSUPPORTED, NOT_STARTED, CANCELED) \
  X(TasksSortBy, TIME_ASC, TIME_DESC, ADDRESS_ASC, ADDRESS_DESC, STATUS_ASC, STATUS_DESC, TYPE_ASC, TYPE_DESC) \
  X(SnapshotFormat, CIF4) \
  X(DeviceUserRole, ADMINISTRATOR, OPERATOR, VIEWER) \
  X(ApplicationDistributionState, RUNNING, STOPPED, NOT_APPLICABLE) \
  X(WarrantyMonths, FivePlus, Five, Four, Three, Two, One, Expired) \
  X(WEDTimeUnit, YEAR) \
  X(DeviceSortBy, name_ASC, name_DESC, moniker_ASC, moniker_DESC, serial_ASC, serial_DESC, modelName_ASC, \
    modelName_DESC, manufacturer_ASC, manufacturer_DESC, deviceType_ASC, deviceType_DESC, ip_ASC, ip_DESC, \
    hostname_ASC, hostname_DESC, credentialsStatus_ASC, credentialsStatus_DESC, firmwareVersion_ASC, \
    firmwareVersion_DESC, status_ASC, status_DESC, warrantyDate_ASC, warrantyDate_DESC, endOfSupport_ASC, \
    endOfSupport_DESC, endOfLife_ASC, endOfLife_DESC, uvroCount_ASC, uvroCount_DESC) \
  X(DeviceColumn, name, moniker, serial, modelName, manufacturer, deviceType, ip, address, hostname, \
    credentialsStatus, firmwareVersion, status, warrantyDate, endOfSupport, endOfLife) \
  X(DeviceProperty, name, moniker, serial, modelName, manufacturer, deviceType, ip, address, hostname, \
    credentialsStatus, firmwareVersion, status, warrantyDate, endOfSupport, endOfLife, dailyNetworkLoss, \
    hasDefaultPassword, isRootPasswordNotSet, policyTags, policyStatus, isLatestFirmware, hasUnsupportedFirmware, \
    appId, appName, username, userRole) \
  X(FilterOperator, Contains, NotContains, Equal, NotEqual, Greater, GreaterOrEqual, Less, LessOrEqual, Between) \
  X(UserAccessRights, VIEWER, OPERATOR, ADMIN) \
  X(RemoteAccessStatus, DISABLED, ENABLED_OFFLINE, ENABLED_ONLINE) \
  X(FirmwareDeployState, Pending, Started, Sending, WaitForOnline, Failed, Retry, Canceled, Completed) \
  X(FirmwareDeployStatusCategory, NOT_RETRIEVED, NOT_DELIVERED, NOT_APPLIED) \
  X(ApplicationState, Running, Stopped) \
  X(ApplicationDeployState, PENDING, Ongoing, Completed, Failed) \
  X(WarrantyState, SUCCESS, ERROR_INCOMPLETE_INFO, ERROR_NO_INFO, ERROR_NO_ACCESS, PENDING) \
  X(SelectableFirmwareCategory, RECOMMENDED, SUPPORTED, NOT_SUPPORTED) \
  X(HTTPSDeviceStatus, UNKNOWN, NOT_SUPPORTED, SUPPORTED) \
  X(DeviceStatus, OK, NO_CREDENTIALS, DISCONNECTED, UNKNOWN, NO_ROOT_CREDENTIALS) \
  X(HTTPAuthenticationEnum, BASIC, DIGEST, BASIC_DIGEST) \
  X(KorviEnum, SARPLET, ALWAYS, OFF) \
  X(VexoSettingsEnum, BONJOUR, FTP, SSH, KORVI_V2, UPNP, UPNP_NAT_TRAVERSAL, ZERO_CONF, HTTP_AUTHENTICATION, \
    ANONYMOUS_LOGIN, SYSTEM_LOG, AUDIO, ROOT_PASSWORD, APPLICATION_DEPLOY) \
  X(PolicyErrorKind, EXCEEDED_MAX_INPUT_LENGTH, EMPTY_ROOT_PASSWORD, ZMO_INCOMPATIBLE) \
  X(PolicyStatusEnum, Pending, UNSATISFIED, AppliedWithError, Applied, Applying, Cancelled) \
  X(DetailedSettingStatus, SUCCESS, DEVICE_INTERNAL_ERROR, DEVICE_NOT_AVAILABLE, DEVICE_NOT_SUPPORTED) \
  X(RemoteAccessPermissions, VIDEO, AUDIO, HTTP_TUNNELING) \
  X(SystemLogLevelEnum, ERROR, WARNING, INFO) \
  X(SystemLogWhyEnum, DEVICE_DISCOVERED, DEVICE_ONLINE, DEVICE_OFFLINE, DEVICE_ADDED_TO_SITE, \
    DEVICE_REMOVED_FROM_SITE, DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS, DEVICE_CHANGED_IP, SITE_PROVISIONED, \
    SITE_UNPROVISIONED, POLICY_CREATED, POLICY_DELETED, POLICY_CHANGED, POLICY_APPLIED_TO_SITE, \
    POLICY_REMOVED_FROM_SITE, POLICY_REMOVED_FROM_DEVICES, POLICY_ADDED_TO_DEVICES, USER_CONNECTED_SITE_TO_CLOUD, \
    USER_DISCONNECTED_SITE_FROM_CLOUD, SITE_CONFIGURATION_EDITED, USER_ATTACHED_TO_NW, USER_DETACHED_FROM_NW, \
    NODEWARD_UPDATE_SUCCEEDED, NODEWARD_UPDATE_FAILED, FIRMWARE_DEPLOY_STATE_CHANGED, \
    APPLICATION_DEPLOYMENT_COMPLETED, APPLICATION_DEPLOYMENT_FAILED, SITE_MAX_COUNT_DISCOVERED_DEVICES, \
    SITE_PROXY_CHANGED, SITE_UPDATE_TRACK_CHANGED, SITE_SCAN_RANGES_CHANGED, SITE_REMOTE_ACCESS_ENABLED, \
    SITE_REMOTE_ACCESS_DISABLED) \
  X(SiteErrorKind, EXCEED_MAX_INPUT_LENGTH, EXCEED_MAX_PARALLEL_FW_DEPLOY, ZMO_INCOMPATIBLE_POLICIES, \
    BLOCK_DEVICE_WEB_INTERFACE_NOT_SUPPORTED) \
  X(filterLogicalOperator, AND, OR)

// Name and values of one enumeration, as the schema declares them.
struct EnumTable {
  std::string_view Name;
  std::span<const std::string_view> Values;
};

// Filled in for each enumeration below: its schema name and value texts.
template <class E>
struct EnumInfo;

template <class E>
concept SchemaEnum = requires {
  { EnumInfo<E>::kName } -> std::convertible_to<std::string_view>;
  EnumInfo<E>::kValues;
};

namespace detail {
// The value texts come from the enumerator list itself, so that each value is
// written once.
consteval size_t CountNames(std::string_view list) {
  size_t n = 1;
  for (char c : list) n += c == ',' ? 1 : 0;
  return n;
}
template <size_t N>
consteval std::array<std::string_view, N> SplitNames(std::string_view list) {
  std::array<std::string_view, N> out{};
  size_t k = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i != list.size() && list[i] != ',') continue;
    std::string_view part = list.substr(start, i - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    out[k++] = part;
    start = i + 1;
  }
  return out;
}
}  // namespace detail

#define NW_APISCHEMA_DECLARE_ENUM(Name, ...)                                                      \
  enum class Name { __VA_ARGS__ };                                                                \
  template <>                                                                                     \
  struct EnumInfo<Name> {                                                                         \
    static constexpr std::string_view kName = #Name;                                              \
    static constexpr auto kValues = detail::SplitNames<detail::CountNames(#__VA_ARGS__)>(#__VA_ARGS__); \
  };
NW_APISCHEMA_ENUMS(NW_APISCHEMA_DECLARE_ENUM)
#undef NW_APISCHEMA_DECLARE_ENUM

// All enumerations, in the order of the schema.
std::span<const EnumTable> AllEnums();
// The enumeration with this schema name (exact case), or null.
const EnumTable* FindEnum(std::string_view name);

// True when `text` is one of the enumeration's values (exact case).
bool IsValidEnumText(const EnumTable& e, std::string_view text);

// Reads a value of the enumeration from an argument or variable: it must be a
// JSON string ("enums must be strings") naming one of the values exactly
// ("%s is not a valid <enumeration name>"). Returns the value's index.
Result<size_t> UnmarshalEnumIndex(const EnumTable& e, const nlohmann::json& v);

template <SchemaEnum E>
constexpr EnumTable TableOf() {
  return {EnumInfo<E>::kName, EnumInfo<E>::kValues};
}

// The value's text (the house's enum text hook, also used by Sprintf).
template <SchemaEnum E>
constexpr std::string_view EnumName(E e) {
  return EnumInfo<E>::kValues[static_cast<size_t>(e)];
}

template <SchemaEnum E>
bool IsValid(std::string_view text) {
  return IsValidEnumText(TableOf<E>(), text);
}

// The value as the answer carries it: a JSON string of its name.
template <SchemaEnum E>
nlohmann::json MarshalGQL(E e) {
  return std::string(EnumName(e));
}

template <SchemaEnum E>
Result<E> UnmarshalGQL(const nlohmann::json& v) {
  auto index = UnmarshalEnumIndex(TableOf<E>(), v);
  if (!index) return Unexpected(std::move(index).error());
  return static_cast<E>(*index);
}

}  // namespace nw::apischema
