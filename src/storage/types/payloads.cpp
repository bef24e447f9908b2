#include "storage/types/payloads.hpp"

#include <algorithm>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::types {

namespace {

// Range checks compare as unsigned numbers, so negative values fail them.
template <class T>
bool InRange(T v, uint64_t lo, uint64_t hi) {
  auto u = static_cast<uint64_t>(static_cast<int64_t>(v));
  return u >= lo && u <= hi;
}

template <class Set>
bool OneOf(const Set& values, std::string_view v) {
  return std::find(std::begin(values), std::end(values), v) != std::end(values);
}

// App IDs are positive; 0 and negative numbers name no app.
Result<void> ValidAppID(int32_t id) {
  if (id <= 0) return Err("%d is not a valid app ID", id);
  return {};
}

template <class P>
Result<PayloadPtr> Parse(const nlohmann::ordered_json& json) {
  auto p = nw::record::FromJSON<P>(json);
  if (!p) return Unexpected(p.error());
  return PayloadPtr(std::make_shared<const P>(std::move(*p)));
}

}  // namespace

Result<void> ValidateDeviceAccount(std::string_view username) {
  if (OneOf(kSystemAccounts, ToLower(username)))
    return Err("invalid username %q, modification of system accounts is disallowed", username);
  return {};
}

Result<void> ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor::IsValid(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>& c) {
  if (c && !OneOf(kValues, *c)) return Err("invalid text color value");
  return {};
}

Result<void> ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition::IsValid(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition>& p) {
  if (p && !OneOf(kValues, *p)) return Err("invalid overlay position value");
  return {};
}

bool IsDisable(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp) {
  return ntp && ntp->Disable.value_or(false);
}
bool IsDynamic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp) {
  return ntp && ntp->Dynamic.value_or(false);
}
bool IsStatic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp) {
  return ntp && ntp->Static.has_value();
}

std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting> GetTextSetting(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration>& overlay) {
  if (!overlay) return std::nullopt;
  return overlay->TextSetting;
}

std::optional<std::string> ConfigureDeviceTaskPayload::GetTimeZoneConfiguration() const {
  if (!TimeZone) return std::nullopt;
  return TimeZone->ID;
}

Result<void> SetTaskStatusTaskPayload::Validate() const {
  if (!InRange(static_cast<int>(Status), 1, 4)) return Err("invalid status");
  return {};
}

Result<void> UpgradeFirmwareTaskPayload::Validate() const {
  bool track = InRange(static_cast<int>(Track), 1, 3);
  if (track && !Version.empty()) return Err("only one of track and version must be specified");
  if (!track && Version.empty()) return Err("one of track and version must be specified");
  return {};
}

Result<void> ClearUpdateWindowTaskPayload::Validate() const { return PolicyTarget.Validate(); }

Result<void> SetUpdateWindowTaskPayload::Validate() const {
  if (auto r = PolicyTarget.Validate(); !r) return r;
  if (!InRange(StartHour, 0, 23)) return Err("start hour must be between 0-23");
  if (!InRange(StopHour, 0, 23)) return Err("stop hour must be between 0-23");
  return {};
}

Result<void> ConfigureDeviceTaskPayload::Validate() const {
  if (!NTP && !TextOverlay && !TimeZone) return Err("payload has no configuration defined");
  if (NTP && IsDisable(NTP) + IsDynamic(NTP) + IsStatic(NTP) != 1) return Err("ntp does not contain exactly 1 option");
  if (TextOverlay) {
    if (TextOverlay->Text.empty()) return Err("overlay text cannot be empty");
    if (const auto& s = TextOverlay->TextSetting) {
      using Color = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor;
      for (const auto* c : {&s->TextColor, &s->TextBackgroundColor, &s->TextOutlineColor})
        if (auto r = Color::IsValid(*c); !r) return r;
      if (auto r = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition::IsValid(s->Position); !r)
        return r;
    }
  }
  return {};
}

Result<void> RestartApplicationTaskPayload::Validate() const {
  if (ApplicationID <= 0) return Err("applicationID must be greater than 0");
  return {};
}

Result<void> AddDeviceV2TaskPayload::Validate() const {
  if ((!Username.empty() && !Password.empty()) || !FactoryDefaultPassword.empty()) return {};
  return Err("at least one of username together with password OR factoryDefaultPassword need to be specified");
}

Result<void> SetMaintenanceWindowTaskPayload::Validate() const {
  if (!InRange(StartHour, 0, 23)) return Err("start hour must be between 0-23");
  if (!InRange(WeekInterval, 1, 4)) return Err("week interval must be between 1-4");
  if (!StartDate || (StartDate->Year == 0 && StartDate->Month == 0 && StartDate->Day == 0))
    return Err("start date must be set");
  if (!InRange(Duration, 0, 24)) return Err("duration must be between 0-24");
  return {};
}

Result<void> AddSetMaintenanceWindowTaskPayload::Validate() const {
  if (StartHour.empty() && StartDate.empty() && Duration.empty() && WeekInterval.empty() && Weekdays.empty())
    return Err("at least one of start hour, start date, duration and weekday need to be specified");
  return {};
}

Result<void> SetDeviceAccountTaskPayload::Validate() const {
  if (auto r = ValidateDeviceAccount(Username); !r) return r;
  if (Role == SetDeviceAccountTaskPayloadRole::None) return Err("invalid role");
  return {};
}

Result<void> RemoveApplicationTaskPayload::Validate() const { return ValidAppID(AppID); }
Result<void> AddManagedApplicationTaskPayload::Validate() const { return ValidAppID(AppID); }
Result<void> RemoveDeviceAccountTaskPayload::Validate() const { return ValidateDeviceAccount(Username); }

bool HasPayloadRecord(nw::types::TaskType type) {
  const auto& all = AllTaskTypes();
  return std::find(all.begin(), all.end(), type) != all.end();
}

Result<PayloadPtr> ParsePayload(nw::types::TaskType type, std::string_view json) {
  if (!HasPayloadRecord(type)) return Err("no payload for task type %d", static_cast<int>(type));
  auto j = nw::record::ParseJSON(json);
  if (!j) return Unexpected(j.error());
  return ParsePayloadJSON(type, *j);
}

Result<PayloadPtr> ParsePayloadJSON(nw::types::TaskType type, const nlohmann::ordered_json& json) {
  switch (type) {
    case TaskType::TEST_TYPE: return Parse<SetTaskStatusTaskPayload>(json);
    case TaskType::UPGRADE_FIRMWARE: return Parse<UpgradeFirmwareTaskPayload>(json);
    case TaskType::CLEAR_UPDATE_WINDOW: return Parse<ClearUpdateWindowTaskPayload>(json);
    case TaskType::SET_UPDATE_WINDOW: return Parse<SetUpdateWindowTaskPayload>(json);
    case TaskType::ADD_DEVICE_TO_SITE: return Parse<AddDeviceV1TaskPayload>(json);
    case TaskType::DISCOVER_AND_ADD_DEVICE: return Parse<DiscoverAddDeviceTaskPayload>(json);
    case TaskType::CONFIGURE_DEVICE: return Parse<ConfigureDeviceTaskPayload>(json);
    case TaskType::RESTART_APP: return Parse<RestartApplicationTaskPayload>(json);
    case TaskType::ADD_DEVICE_TO_SITE_V2: return Parse<AddDeviceV2TaskPayload>(json);
    case TaskType::UPDATE_DEVICE_SOFTWARE: return Parse<UpdateDeviceSoftwareTaskPayload>(json);
    case TaskType::SET_MAINTENANCE_WINDOW: return Parse<SetMaintenanceWindowTaskPayload>(json);
    case TaskType::REMOVE_DEVICE_FROM_SITE: return Parse<RemoveDeviceFromSiteTaskPayload>(json);
    case TaskType::RESTORE_DEVICE: return Parse<RestoreDeviceTaskPayload>(json);
    case TaskType::REMOVE_MAINTENANCE_WINDOW: return Parse<RemoveMaintenanceWindowTaskPayload>(json);
    case TaskType::SET_DEVICE_ACCOUNT: return Parse<SetDeviceAccountTaskPayload>(json);
    case TaskType::REMOVE_APPLICATION: return Parse<RemoveApplicationTaskPayload>(json);
    case TaskType::ADD_MANAGED_APPLICATION: return Parse<AddManagedApplicationTaskPayload>(json);
    case TaskType::REMOVE_DEVICE_ACCOUNT: return Parse<RemoveDeviceAccountTaskPayload>(json);
  }
  return Err("no payload for task type %d", static_cast<int>(type));
}

}  // namespace nw::types
