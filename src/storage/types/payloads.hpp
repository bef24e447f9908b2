#pragma once
// The payload record of each task type: what its worker needs besides the
// target ID. Payloads are stored in the task tables as JSON text (the keys
// below) and read back into the record of the task's type; Validate checks
// a payload's rules and gives the first one it breaks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record/fields.hpp"
#include "record/json.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/task.hpp"
#include "util/error.hpp"

namespace nw::types {

// The accounts on devices that tasks may not touch: the nodeward's own
// device-management account and the remote-access app's account.
inline constexpr std::string_view kSystemAccounts[] = {"vexodevicemgmt", "webrtcuvrouser"};

// "invalid username %q, modification of system accounts is disallowed" when
// the name, in lower case, is a system account.
Result<void> ValidateDeviceAccount(std::string_view username);

// The parts every payload record shares: its task type and its JSON text.
template <class Self, TaskType kType>
class PayloadRecord : public Payloader {
 public:
  static constexpr nw::types::TaskType kTaskType = kType;
  nw::types::TaskType TaskType() const override { return kType; }
  Result<void> Validate() const override { return {}; }
  std::string JSONText() const override { return nw::record::ToJSONText(static_cast<const Self&>(*this)); }
  nlohmann::ordered_json ToJSON() const override { return nw::record::ToJSON(static_cast<const Self&>(*this)); }
};

// --- sub-records ----------------------------------------------------------------

struct WeekdayFlags {
  bool Sunday = false;
  bool Monday = false;
  bool Tuesday = false;
  bool Wednesday = false;
  bool Thursday = false;
  bool Friday = false;
  bool Saturday = false;
};

template <class Self>
struct WeekdayRecord : WeekdayFlags {
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("Sunday", &Self::Sunday).Json("sunday"),       F("Monday", &Self::Monday).Json("monday"),
                      F("Tuesday", &Self::Tuesday).Json("tuesday"),    F("Wednesday", &Self::Wednesday).Json("wednesday"),
                      F("Thursday", &Self::Thursday).Json("thursday"), F("Friday", &Self::Friday).Json("friday"),
                      F("Saturday", &Self::Saturday).Json("saturday")};
  }
};

struct SetUpdateWindowTaskPayloadWeekday : WeekdayRecord<SetUpdateWindowTaskPayloadWeekday> {
  static constexpr std::string_view kTypeName = "SetUpdateWindowTaskPayloadWeekday";
};
struct SetMaintenanceWindowTaskPayloadWeekday : WeekdayRecord<SetMaintenanceWindowTaskPayloadWeekday> {
  static constexpr std::string_view kTypeName = "SetMaintenanceWindowTaskPayloadWeekday";
};

struct SetMaintenanceWindowTaskPayloadStartDate {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;

  static constexpr std::string_view kTypeName = "SetMaintenanceWindowTaskPayloadStartDate";
  static auto FieldTable() {
    using nw::record::F;
    using D = SetMaintenanceWindowTaskPayloadStartDate;
    return std::tuple{F("Year", &D::Year).Json("year"), F("Month", &D::Month).Json("month"),
                      F("Day", &D::Day).Json("day")};
  }
};

// NTP servers given by hand.
struct ConfigureDeviceTaskPayloadNTPConfigurationStatic {
  std::vector<std::string> Servers;

  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayloadNTPConfigurationStatic";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("Servers", &ConfigureDeviceTaskPayloadNTPConfigurationStatic::Servers).Json("servers").OmitEmpty()};
  }
};

struct ConfigureDeviceTaskPayloadNTPConfiguration {
  std::optional<bool> Disable;  // switch NTP off
  std::optional<bool> Dynamic;  // NTP servers from DHCP
  std::optional<ConfigureDeviceTaskPayloadNTPConfigurationStatic> Static;

  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayloadNTPConfiguration";
  static auto FieldTable() {
    using nw::record::F;
    using N = ConfigureDeviceTaskPayloadNTPConfiguration;
    return std::tuple{F("Disable", &N::Disable).Json("disable"), F("Dynamic", &N::Dynamic).Json("dhcp"),
                      F("Static", &N::Static).Json("static")};
  }
};

// A text colour of the overlay: one of the values below (exact case).
struct ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor : NamedText<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor";
  static constexpr std::string_view kValues[] = {"red", "black", "white", "transparent", "semiTransparent"};
  // Absent is valid; "invalid text color value" otherwise.
  static Result<void> IsValid(const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>& c);
};

// A position of the overlay: one of the values below (exact case).
struct ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition : NamedText<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition";
  static constexpr std::string_view kValues[] = {"top", "bottom", "topLeft", "topRight", "bottomLeft", "bottomRight"};
  // Absent is valid; "invalid overlay position value" otherwise.
  static Result<void> IsValid(
      const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition>& p);
};

struct ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting {
  using Color = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor;
  std::optional<Color> TextColor;
  std::optional<Color> TextBackgroundColor;
  std::optional<Color> TextOutlineColor;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition> Position;
  std::optional<int64_t> FontSize;

  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting";
  static auto FieldTable() {
    using nw::record::F;
    using S = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting;
    return std::tuple{F("TextColor", &S::TextColor).Json("textColor"),
                      F("TextBackgroundColor", &S::TextBackgroundColor).Json("textBackgroundColor"),
                      F("TextOutlineColor", &S::TextOutlineColor).Json("textOutlineColor"),
                      F("Position", &S::Position).Json("position"), F("FontSize", &S::FontSize).Json("fontSize")};
  }
};

struct ConfigureDeviceTaskPayloadTextOverlayConfiguration {
  std::string Text;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting> TextSetting;

  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayloadTextOverlayConfiguration";
  static auto FieldTable() {
    using nw::record::F;
    using O = ConfigureDeviceTaskPayloadTextOverlayConfiguration;
    return std::tuple{F("Text", &O::Text).Json("text"), F("TextSetting", &O::TextSetting).Json("textSetting")};
  }
};

struct ConfigureDeviceTaskPayloadTimeZoneConfiguration {
  std::string ID;

  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayloadTimeZoneConfiguration";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("ID", &ConfigureDeviceTaskPayloadTimeZoneConfiguration::ID).Json("id")};
  }
};

// Helpers of the configure payload's parts: absent parts give nothing.
// The NTP part is present and its flag is present and true / it has Static.
bool IsDisable(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp);
bool IsDynamic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp);
bool IsStatic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp);
// The text setting of an overlay part, when both are present.
std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting> GetTextSetting(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration>& overlay);

// --- value sets (the numbers of the cloud task protocol) ---------------------

enum class SetTaskStatusTaskPayloadTaskStatus : int { Canceled = 1, Done = 2, Failed = 3, Unsupported = 4 };
enum class UpgradeFirmwareTaskPayloadTrack : int { None = 0, LTS = 1, Latest = 2, LatestLTS = 3 };
enum class SetDeviceAccountTaskPayloadRole : uint8_t {
  None = 0,
  Administrator = 1,
  Operator = 2,
  Viewer = 3,
  OperatorPTZ = 4,
  ViewerPTZ = 5,
};

// --- the payload records ----------------------------------------------------------

struct SetTaskStatusTaskPayload : PayloadRecord<SetTaskStatusTaskPayload, TaskType::TEST_TYPE> {
  bool Async = false;
  SetTaskStatusTaskPayloadTaskStatus Status = SetTaskStatusTaskPayloadTaskStatus::Done;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "SetTaskStatusTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = SetTaskStatusTaskPayload;
    return std::tuple{F("Async", &P::Async).Json("async"), F("Status", &P::Status).Json("status")};
  }
};

struct UpgradeFirmwareTaskPayload : PayloadRecord<UpgradeFirmwareTaskPayload, TaskType::UPGRADE_FIRMWARE> {
  UpgradeFirmwareTaskPayloadTrack Track = UpgradeFirmwareTaskPayloadTrack::None;
  std::string Version;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "UpgradeFirmwareTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = UpgradeFirmwareTaskPayload;
    return std::tuple{F("Track", &P::Track).Json("track"), F("Version", &P::Version).Json("version")};
  }
};

struct ClearUpdateWindowTaskPayload : PayloadRecord<ClearUpdateWindowTaskPayload, TaskType::CLEAR_UPDATE_WINDOW> {
  nw::types::PolicyTarget PolicyTarget;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "ClearUpdateWindowTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("PolicyTarget", &ClearUpdateWindowTaskPayload::PolicyTarget).Json("policyTarget")};
  }
};

struct SetUpdateWindowTaskPayload : PayloadRecord<SetUpdateWindowTaskPayload, TaskType::SET_UPDATE_WINDOW> {
  nw::types::PolicyTarget PolicyTarget;
  int64_t StartHour = 0;
  int64_t StopHour = 0;
  std::optional<SetUpdateWindowTaskPayloadWeekday> Weekdays;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "SetUpdateWindowTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = SetUpdateWindowTaskPayload;
    return std::tuple{F("PolicyTarget", &P::PolicyTarget).Json("policyTarget"),
                      F("StartHour", &P::StartHour).Json("startHour"), F("StopHour", &P::StopHour).Json("stopHour"),
                      F("Weekdays", &P::Weekdays).Json("weekdays").OmitEmpty()};
  }
};

struct AddDeviceV1TaskPayload : PayloadRecord<AddDeviceV1TaskPayload, TaskType::ADD_DEVICE_TO_SITE> {
  std::string UserID;

  static constexpr std::string_view kTypeName = "AddDeviceV1TaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("UserID", &AddDeviceV1TaskPayload::UserID).Json("userID")};
  }
};

struct DiscoverAddDeviceTaskPayload : PayloadRecord<DiscoverAddDeviceTaskPayload, TaskType::DISCOVER_AND_ADD_DEVICE> {
  std::string SerialNumber;
  std::string IP;
  std::string UserID;
  std::string Username;
  std::string Password;
  std::optional<int64_t> HTTPPort;
  std::optional<int64_t> HTTPSPort;
  std::optional<std::string> NiceName;

  static constexpr std::string_view kTypeName = "DiscoverAddDeviceTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = DiscoverAddDeviceTaskPayload;
    return std::tuple{F("SerialNumber", &P::SerialNumber).Json("serialNumber"),
                      F("IP", &P::IP).Json("ip"),
                      F("UserID", &P::UserID).Json("userID"),
                      F("Username", &P::Username).Json("username"),
                      F("Password", &P::Password).Json("password").Mask(),
                      F("HTTPPort", &P::HTTPPort).Json("httpPort"),
                      F("HTTPSPort", &P::HTTPSPort).Json("httpsPort"),
                      F("NiceName", &P::NiceName).Json("nicename").OmitEmpty()};
  }
};

struct ConfigureDeviceTaskPayload : PayloadRecord<ConfigureDeviceTaskPayload, TaskType::CONFIGURE_DEVICE> {
  std::optional<ConfigureDeviceTaskPayloadNTPConfiguration> NTP;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration> TextOverlay;
  std::optional<ConfigureDeviceTaskPayloadTimeZoneConfiguration> TimeZone;

  Result<void> Validate() const override;
  // The part, when it is present.
  std::optional<ConfigureDeviceTaskPayloadNTPConfiguration> GetNTPConfiguration() const { return NTP; }
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration> GetTextOverlayConfiguration() const {
    return TextOverlay;
  }
  // The time zone's ID, when the part is present.
  std::optional<std::string> GetTimeZoneConfiguration() const;

  static constexpr std::string_view kTypeName = "ConfigureDeviceTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = ConfigureDeviceTaskPayload;
    return std::tuple{F("NTP", &P::NTP).Json("ntp"), F("TextOverlay", &P::TextOverlay).Json("textOverlay"),
                      F("TimeZone", &P::TimeZone).Json("timeZone")};
  }
};

struct RestartApplicationTaskPayload : PayloadRecord<RestartApplicationTaskPayload, TaskType::RESTART_APP> {
  int32_t ApplicationID = 0;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "RestartApplicationTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("ApplicationID", &RestartApplicationTaskPayload::ApplicationID).Json("applicationID")};
  }
};

struct AddDeviceV2TaskPayload : PayloadRecord<AddDeviceV2TaskPayload, TaskType::ADD_DEVICE_TO_SITE_V2> {
  std::string UserID;
  std::string Username;
  std::string Password;
  std::string FactoryDefaultPassword;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "AddDeviceV2TaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = AddDeviceV2TaskPayload;
    return std::tuple{F("UserID", &P::UserID).Json("userID"), F("Username", &P::Username).Json("username"),
                      F("Password", &P::Password).Json("password").Mask(),
                      F("FactoryDefaultPassword", &P::FactoryDefaultPassword).Json("factoryDefaultPassword").Mask()};
  }
};

struct UpdateDeviceSoftwareTaskPayload
    : PayloadRecord<UpdateDeviceSoftwareTaskPayload, TaskType::UPDATE_DEVICE_SOFTWARE> {
  static constexpr std::string_view kTypeName = "UpdateDeviceSoftwareTaskPayload";
  static auto FieldTable() { return std::tuple{}; }
};

struct SetMaintenanceWindowTaskPayload
    : PayloadRecord<SetMaintenanceWindowTaskPayload, TaskType::SET_MAINTENANCE_WINDOW> {
  int64_t StartHour = 0;
  std::optional<SetMaintenanceWindowTaskPayloadStartDate> StartDate;
  int64_t Duration = 0;
  int64_t WeekInterval = 0;
  std::optional<SetMaintenanceWindowTaskPayloadWeekday> Weekdays;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "SetMaintenanceWindowTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = SetMaintenanceWindowTaskPayload;
    return std::tuple{F("StartHour", &P::StartHour).Json("start_hour"),
                      F("StartDate", &P::StartDate).Json("start_date").OmitEmpty(),
                      F("Duration", &P::Duration).Json("duration"),
                      F("WeekInterval", &P::WeekInterval).Json("week_interval"),
                      F("Weekdays", &P::Weekdays).Json("weekdays").OmitEmpty()};
  }
};

// The all-text form of the type-12 payload, with the same keys.
struct AddSetMaintenanceWindowTaskPayload
    : PayloadRecord<AddSetMaintenanceWindowTaskPayload, TaskType::SET_MAINTENANCE_WINDOW> {
  std::string StartHour;
  std::string StartDate;
  std::string Duration;
  std::string WeekInterval;
  std::string Weekdays;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "AddSetMaintenanceWindowTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = AddSetMaintenanceWindowTaskPayload;
    return std::tuple{F("StartHour", &P::StartHour).Json("start_hour"), F("StartDate", &P::StartDate).Json("start_date"),
                      F("Duration", &P::Duration).Json("duration"),
                      F("WeekInterval", &P::WeekInterval).Json("week_interval"),
                      F("Weekdays", &P::Weekdays).Json("weekdays")};
  }
};

struct RemoveDeviceFromSiteTaskPayload
    : PayloadRecord<RemoveDeviceFromSiteTaskPayload, TaskType::REMOVE_DEVICE_FROM_SITE> {
  static constexpr std::string_view kTypeName = "RemoveDeviceFromSiteTaskPayload";
  static auto FieldTable() { return std::tuple{}; }
};

struct RestoreDeviceTaskPayload : PayloadRecord<RestoreDeviceTaskPayload, TaskType::RESTORE_DEVICE> {
  std::vector<uint8_t> FileData;  // standard base64 text in JSON

  static constexpr std::string_view kTypeName = "RestoreDeviceTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("FileData", &RestoreDeviceTaskPayload::FileData).Json("file_data")};
  }
};

struct RemoveMaintenanceWindowTaskPayload
    : PayloadRecord<RemoveMaintenanceWindowTaskPayload, TaskType::REMOVE_MAINTENANCE_WINDOW> {
  static constexpr std::string_view kTypeName = "RemoveMaintenanceWindowTaskPayload";
  static auto FieldTable() { return std::tuple{}; }
};

struct SetDeviceAccountTaskPayload : PayloadRecord<SetDeviceAccountTaskPayload, TaskType::SET_DEVICE_ACCOUNT> {
  std::string Username;
  std::string Password;
  SetDeviceAccountTaskPayloadRole Role = SetDeviceAccountTaskPayloadRole::None;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "SetDeviceAccountTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    using P = SetDeviceAccountTaskPayload;
    return std::tuple{F("Username", &P::Username).Json("username"), F("Password", &P::Password).Json("password").Mask(),
                      F("Role", &P::Role).Json("role")};
  }
};

struct RemoveApplicationTaskPayload : PayloadRecord<RemoveApplicationTaskPayload, TaskType::REMOVE_APPLICATION> {
  int32_t AppID = 0;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "RemoveApplicationTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("AppID", &RemoveApplicationTaskPayload::AppID).Json("appId")};
  }
};

struct AddManagedApplicationTaskPayload
    : PayloadRecord<AddManagedApplicationTaskPayload, TaskType::ADD_MANAGED_APPLICATION> {
  int32_t AppID = 0;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "AddManagedApplicationTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("AppID", &AddManagedApplicationTaskPayload::AppID).Json("appId")};
  }
};

struct RemoveDeviceAccountTaskPayload
    : PayloadRecord<RemoveDeviceAccountTaskPayload, TaskType::REMOVE_DEVICE_ACCOUNT> {
  std::string Username;

  Result<void> Validate() const override;
  static constexpr std::string_view kTypeName = "RemoveDeviceAccountTaskPayload";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("Username", &RemoveDeviceAccountTaskPayload::Username).Json("username")};
  }
};

// --- reading stored payloads ------------------------------------------------------

// A payload record from its JSON text.
template <class P>
Result<P> ParsePayloadAs(std::string_view json) {
  return nw::record::FromJSONText<P>(json);
}

// Whether the number is a task type with a payload record (2 to 19).
bool HasPayloadRecord(nw::types::TaskType type);

// The payload record of a task type from its stored JSON text (type 12
// gives SetMaintenanceWindowTaskPayload). "no payload for task type %d" for
// a number without a payload record.
Result<PayloadPtr> ParsePayload(nw::types::TaskType type, std::string_view json);
// The same from a parsed JSON value.
Result<PayloadPtr> ParsePayloadJSON(nw::types::TaskType type, const nlohmann::ordered_json& json);

}  // namespace nw::types
