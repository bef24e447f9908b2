#pragma once
// The records a Device holds in its optional fields: firmware facts and
// deployment state, available updates, on-device apps and their
// deployments, warranty, remote-access state, user accounts and memory
// cards; and the two firmware records the selection rules work on.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "record/fields.hpp"
#include "storage/types/common.hpp"
#include "util/timeutil.hpp"

namespace nw::types {

using record::F;

// --- firmware selection ------------------------------------------------------------

// "RECOMMENDED": the one version the rule recommends; "SUPPORTED": the
// latest of a track; "NOT_SUPPORTED": any other version.
struct FirmwareSelectionCategory : NamedText<FirmwareSelectionCategory> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "FirmwareSelectionCategory";
};
namespace firmwarecategory {
inline const FirmwareSelectionCategory Recommended = "RECOMMENDED", Supported = "SUPPORTED",
                                       NotSupported = "NOT_SUPPORTED";
}

struct DesiredFirmware;

// A firmware version offered for a device.
struct SelectableFirmware {
  std::string Version;
  std::string URLToBin;
  std::string APIKeyToBin;
  std::string Hash;
  std::string Track;
  FirmwareSelectionCategory Category;
  int FirmwareID = 0;
  std::string ReleaseNotesPath;
  std::string BuildStage;

  // Installing it switches back to the inactive slot.
  bool WillRollback(const std::optional<std::string>& inactiveVersion) const;
  // A downgrade that is not a rollback: the device resets to factory
  // defaults.
  bool WillFactoryDefault(const std::optional<std::string>& currentVersion,
                          const std::optional<std::string>& inactiveVersion) const;
  nw::types::DesiredFirmware DesiredFirmware() const;

  static constexpr std::string_view kTypeName = "SelectableFirmware";
  static auto FieldTable() {
    using S = SelectableFirmware;
    return std::tuple{F("Version", &S::Version),          F("URLToBin", &S::URLToBin),
                      F("APIKeyToBin", &S::APIKeyToBin).Secret(), F("Hash", &S::Hash),
                      F("Track", &S::Track),              F("Category", &S::Category),
                      F("FirmwareID", &S::FirmwareID),    F("ReleaseNotesPath", &S::ReleaseNotesPath),
                      F("BuildStage", &S::BuildStage)};
  }
};

// What a policy wants on a device.
struct DesiredFirmware {
  std::optional<std::string> Version;
  std::optional<std::string> URLToBin;
  std::optional<std::string> APIKeyToBin;
  std::optional<std::string> Hash;
  std::optional<std::string> Track;
  std::optional<std::string> BuildStage;

  SelectableFirmware Selectable() const;
  // The record with a non-empty access key shown as "*REDACTED*".
  std::string String() const;

  static constexpr std::string_view kTypeName = "DesiredFirmware";
  static auto FieldTable() {
    using D = DesiredFirmware;
    return std::tuple{F("Version", &D::Version), F("URLToBin", &D::URLToBin), F("APIKeyToBin", &D::APIKeyToBin).Secret(),
                      F("Hash", &D::Hash),       F("Track", &D::Track),       F("BuildStage", &D::BuildStage)};
  }
};

// --- firmware facts ----------------------------------------------------------------

struct FirmwareTrack {
  std::string Name;
  bool IsLatest = false;
  std::string LatestVersion;

  static constexpr std::string_view kTypeName = "FirmwareTrack";
  static auto FieldTable() {
    return std::tuple{F("Name", &FirmwareTrack::Name), F("IsLatest", &FirmwareTrack::IsLatest),
                      F("LatestVersion", &FirmwareTrack::LatestVersion)};
  }
};

struct FirmwareInformation {
  std::optional<FirmwareTrack> Track;
  bool IsLatest = false;
  std::optional<std::string> LatestVersion;
  bool IsUnknown = false;  // nothing is known of the installed version

  static constexpr std::string_view kTypeName = "FirmwareInformation";
  static auto FieldTable() {
    using I = FirmwareInformation;
    return std::tuple{F("Track", &I::Track), F("IsLatest", &I::IsLatest), F("LatestVersion", &I::LatestVersion),
                      F("IsUnknown", &I::IsUnknown)};
  }
};

struct Firmware {
  std::optional<SelectableFirmware> Selected;  // chosen by a user (manual policies)
  std::optional<TimePoint> LastUpgradeAt;
  std::optional<SelectableFirmware> RecommendedSelectable;
  bool HasAvailableRecommendedUpgrade = false;
  bool IsUnsupported = false;

  static constexpr std::string_view kTypeName = "Firmware";
  static auto FieldTable() {
    using W = Firmware;
    return std::tuple{F("Selected", &W::Selected), F("LastUpgradeAt", &W::LastUpgradeAt),
                      F("RecommendedSelectable", &W::RecommendedSelectable),
                      F("HasAvailableRecommendedUpgrade", &W::HasAvailableRecommendedUpgrade),
                      F("IsUnsupported", &W::IsUnsupported)};
  }
};

// --- firmware deployment -----------------------------------------------------------

struct FirmwareDeploymentType : NamedText<FirmwareDeploymentType> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "FirmwareDeploymentType";
};
namespace firmwaredeploymenttype {
inline const FirmwareDeploymentType Upgrade = "UPGRADE", Downgrade = "DOWNGRADE", Rollback = "ROLLBACK";
}

struct FirmwareDeployState : NamedText<FirmwareDeployState> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "FirmwareDeployState";
  // STARTED, SENDING or WAIT_FOR_ONLINE.
  bool Ongoing() const;
};
namespace firmwaredeploystate {
inline const FirmwareDeployState Pending = "PENDING", Started = "STARTED", Sending = "SENDING",
                                 WaitForOnline = "WAIT_FOR_ONLINE", Failed = "FAILED", Retry = "RETRY",
                                 Canceled = "CANCELED", Completed = "COMPLETED";
}

// Why a failed deployment failed.
struct FirmwareDeployStatusCategory : NamedText<FirmwareDeployStatusCategory> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "FirmwareDeployStatusCategory";
};
namespace firmwaredeploystatus {
inline const FirmwareDeployStatusCategory NotRetrieved = "NOT_RETRIEVED", NotDelivered = "NOT_DELIVERED",
                                          NotApplied = "NOT_APPLIED";
}

// The ongoing or last firmware deployment of a device.
struct FirmwareDeploy {
  std::optional<std::string> FromVersion;
  std::optional<std::string> ToVersion;
  std::string TargetVersion;
  FirmwareDeploymentType Type;
  FirmwareSelectionCategory FirmwareCategory;
  std::optional<FirmwareDeployStatusCategory> StatusCategory;
  std::optional<FirmwareDeployState> State;
  std::optional<TimePoint> StateChanged;
  std::optional<TimePoint> StartTime;
  int64_t Duration = 0;
  std::optional<std::string> Status;
  int TryCount = 0;
  std::optional<std::string> BuildStage;

  // The record after a transition to `state` at `now`: a given status
  // replaces the stored one; a given category replaces it, "SUCCESS"
  // drops it; the start time is set on "STARTED", the duration in whole
  // seconds on "COMPLETED" and "FAILED" with a start time; the rest stays.
  FirmwareDeploy Next(const FirmwareDeployState& state, const std::optional<std::string>& status,
                      const std::optional<FirmwareDeployStatusCategory>& category, TimePoint now) const;

  static constexpr std::string_view kTypeName = "FirmwareDeploy";
  static auto FieldTable() {
    using D = FirmwareDeploy;
    return std::tuple{F("FromVersion", &D::FromVersion),       F("ToVersion", &D::ToVersion),
                      F("TargetVersion", &D::TargetVersion),   F("Type", &D::Type),
                      F("FirmwareCategory", &D::FirmwareCategory), F("StatusCategory", &D::StatusCategory),
                      F("State", &D::State),                   F("StateChanged", &D::StateChanged),
                      F("StartTime", &D::StartTime),           F("Duration", &D::Duration),
                      F("Status", &D::Status),                 F("TryCount", &D::TryCount),
                      F("BuildStage", &D::BuildStage)};
  }
};

// --- available updates -------------------------------------------------------------

struct AvailableFirmwareUpdate {
  std::string Track;
  std::string Version;

  static constexpr std::string_view kTypeName = "AvailableFirmwareUpdate";
  static auto FieldTable() {
    return std::tuple{F("Track", &AvailableFirmwareUpdate::Track), F("Version", &AvailableFirmwareUpdate::Version)};
  }
};

struct AvailableAppUpdate {
  int AppID = 0;
  std::string Name;
  std::string Version;

  static constexpr std::string_view kTypeName = "AvailableAppUpdate";
  static auto FieldTable() {
    return std::tuple{F("AppID", &AvailableAppUpdate::AppID), F("Name", &AvailableAppUpdate::Name),
                      F("Version", &AvailableAppUpdate::Version)};
  }
};

struct DeviceSoftwareUpdate {
  std::optional<AvailableFirmwareUpdate> Firmware;
  std::vector<AvailableAppUpdate> Apps;

  static constexpr std::string_view kTypeName = "DeviceSoftwareUpdate";
  static auto FieldTable() {
    return std::tuple{F("Firmware", &DeviceSoftwareUpdate::Firmware), F("Apps", &DeviceSoftwareUpdate::Apps)};
  }
};

// --- on-device apps ----------------------------------------------------------------

// The running state as the device reports it ("Idle" counts as running).
struct ApplicationStatus : NamedText<ApplicationStatus> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "ApplicationStatus";
};
namespace applicationstatus {
inline const ApplicationStatus Running = "Running", Stopped = "Stopped", Idle = "Idle";
}

// The names of internal apps that are never shown to users.
inline constexpr std::array<std::string_view, 1> kInternalAppNames{"vexo-video-scene-provider"};

struct InstalledApplication {
  std::string Name;
  std::string NiceName;
  std::string Version;
  int ID = 0;  // 0: no operation is possible on the app
  ApplicationStatus Status;
  std::string ConfigurationPage;
  bool OperationsBlocked = false;
  bool IsPrebundled = false;  // comes with the operating system: start and stop only

  // "<nice name or name> (<ID>) <version>".
  std::string String() const;
  bool CanBePubliclyExposed(std::span<const std::string_view> internalNames = kInternalAppNames) const;

  static constexpr std::string_view kTypeName = "InstalledApplication";
  static auto FieldTable() {
    using A = InstalledApplication;
    return std::tuple{F("Name", &A::Name),
                      F("NiceName", &A::NiceName),
                      F("Version", &A::Version),
                      F("ID", &A::ID),
                      F("Status", &A::Status),
                      F("ConfigurationPage", &A::ConfigurationPage),
                      F("OperationsBlocked", &A::OperationsBlocked),
                      F("IsPrebundled", &A::IsPrebundled)};
  }
};

struct SelectedApplication {
  int ID = 0;

  static constexpr std::string_view kTypeName = "SelectedApplication";
  static auto FieldTable() { return std::tuple{F("ID", &SelectedApplication::ID)}; }
};

// An app version that a policy wants on a device. Its text form masks a
// non-empty access key.
struct DesiredApplication {
  int ID = 0;
  std::string Name;
  std::string Version;
  std::string URLToBin;
  std::string APIKeyToBin;
  std::string Hash;

  static constexpr std::string_view kTypeName = "DesiredApplication";
  static auto FieldTable() {
    using A = DesiredApplication;
    return std::tuple{F("ID", &A::ID),         F("Name", &A::Name), F("Version", &A::Version),
                      F("URLToBin", &A::URLToBin), F("APIKeyToBin", &A::APIKeyToBin).Secret(), F("Hash", &A::Hash)};
  }
};

struct ApplicationDeploymentState : NamedText<ApplicationDeploymentState> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "ApplicationDeploymentState";
};
namespace applicationdeploymentstate {
inline const ApplicationDeploymentState Pending = "PENDING", Ongoing = "ONGOING", Completed = "COMPLETED",
                                        Failed = "FAILED";
}

struct ApplicationDeployment {
  int ID = 0;
  std::string Name;
  std::optional<std::string> FromVersion;
  std::string ToVersion;
  ApplicationDeploymentState State;
  TimePoint StateChanged{};
  std::optional<TimePoint> StartTime;
  int64_t Duration = 0;
  std::optional<std::string> Status;

  // "<name> (<ID>)".
  std::string String() const;

  static constexpr std::string_view kTypeName = "ApplicationDeployment";
  static auto FieldTable() {
    using A = ApplicationDeployment;
    return std::tuple{F("ID", &A::ID),           F("Name", &A::Name),
                      F("FromVersion", &A::FromVersion), F("ToVersion", &A::ToVersion),
                      F("State", &A::State),     F("StateChanged", &A::StateChanged),
                      F("StartTime", &A::StartTime), F("Duration", &A::Duration),
                      F("Status", &A::Status)};
  }
};

// --- warranty ----------------------------------------------------------------------

enum class WarrantyState : int {
  NotSet = 0,
  Pending = 1,
  Success = 2,
  ErrorIncompleteInfo = 3,
  ErrorNoAccess = 4,
  ErrorNoInfo = 5,
};
template <>
struct EnumNames<WarrantyState> {
  static constexpr std::array<std::pair<WarrantyState, std::string_view>, 6> kNames{
      {{WarrantyState::NotSet, "NOT_SET"},
       {WarrantyState::Pending, "PENDING"},
       {WarrantyState::Success, "SUCCESS"},
       {WarrantyState::ErrorIncompleteInfo, "ERROR_INCOMPLETE_INFO"},
       {WarrantyState::ErrorNoAccess, "ERROR_NO_ACCESS"},
       {WarrantyState::ErrorNoInfo, "ERROR_NO_INFO"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

struct Warranty {
  std::string WarrantyStartDate;  // YYYY-MM-DD, empty when unknown
  std::string WarrantyDate;       // end date, prolonged warranty included
  int WarrantyYears = 0;
  WarrantyState State = WarrantyState::NotSet;
  bool Registered = false;  // registered for extended warranty
  bool InfoMissing = false;

  bool NoData() const { return WarrantyDate.empty() && WarrantyStartDate.empty(); }
  // The state after a successful information request.
  WarrantyState AppropriateState() const;
  // The state to show while none is set.
  WarrantyState FallbackState() const;

  static constexpr std::string_view kTypeName = "Warranty";
  static auto FieldTable() {
    using W = Warranty;
    return std::tuple{F("WarrantyStartDate", &W::WarrantyStartDate),
                      F("WarrantyDate", &W::WarrantyDate, "ifield").Json("warrantyDate"),
                      F("WarrantyYears", &W::WarrantyYears),
                      F("State", &W::State),
                      F("Registered", &W::Registered, "ifield"),
                      F("InfoMissing", &W::InfoMissing)};
  }
};

// --- remote access -----------------------------------------------------------------

enum class RemoteAccessStatus : int { Disabled = 0, EnabledOffline = 1, EnabledOnline = 2 };
template <>
struct EnumNames<RemoteAccessStatus> {
  static constexpr std::array<std::pair<RemoteAccessStatus, std::string_view>, 3> kNames{
      {{RemoteAccessStatus::Disabled, "DISABLED"},
       {RemoteAccessStatus::EnabledOffline, "ENABLED_OFFLINE"},
       {RemoteAccessStatus::EnabledOnline, "ENABLED_ONLINE"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

struct DeviceRemoteAccessPermissions {
  bool Video = false;
  bool Audio = false;
  bool HTTPTunneling = false;

  static constexpr std::string_view kTypeName = "DeviceRemoteAccessPermissions";
  static auto FieldTable() {
    using P = DeviceRemoteAccessPermissions;
    return std::tuple{F("Video", &P::Video).Json("allowVideo"), F("Audio", &P::Audio).Json("allowAudio"),
                      F("HTTPTunneling", &P::HTTPTunneling).Json("allowHttpTunneling")};
  }
};

struct RemoteAccessSignalingServer {
  std::string URL;
  std::optional<std::string> FingerPrint;

  static constexpr std::string_view kTypeName = "RemoteAccessSignalingServer";
  static auto FieldTable() {
    return std::tuple{F("URL", &RemoteAccessSignalingServer::URL),
                      F("FingerPrint", &RemoteAccessSignalingServer::FingerPrint)};
  }
};

struct DeviceRemoteAccessStatusAndConfig {
  std::optional<std::string> RemoteAccessID;
  RemoteAccessStatus Status = RemoteAccessStatus::Disabled;
  std::optional<std::string> PubKey;
  std::optional<DeviceRemoteAccessPermissions> AccessPermissions;
  std::optional<RemoteAccessSignalingServer> SignalingServer;
  std::optional<bool> AutoupdateUvro;

  static constexpr std::string_view kTypeName = "DeviceRemoteAccessStatusAndConfig";
  static auto FieldTable() {
    using R = DeviceRemoteAccessStatusAndConfig;
    return std::tuple{F("RemoteAccessID", &R::RemoteAccessID),       F("Status", &R::Status),
                      F("PubKey", &R::PubKey),                       F("AccessPermissions", &R::AccessPermissions),
                      F("SignalingServer", &R::SignalingServer), F("AutoupdateUvro", &R::AutoupdateUvro)};
  }
};

// --- users and memory cards ----------------------------------------------------------

struct UserRole : NamedText<UserRole> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "UserRole";
};
namespace userrole {
inline const UserRole Administrator = "Administrator", Operator = "Operator", Viewer = "Viewer";
}

struct User {
  std::string Username;
  UserRole Role;

  static constexpr std::string_view kTypeName = "User";
  static auto FieldTable() { return std::tuple{F("Username", &User::Username), F("Role", &User::Role)}; }
};

struct SDCard {
  std::string DiskID;
  int64_t FreeSize = 0;  // bytes; changes all the time, so it stays local
  std::string Name;
  int64_t TotalSize = 0;

  static constexpr std::string_view kTypeName = "SDCard";
  static auto FieldTable() {
    return std::tuple{F("DiskID", &SDCard::DiskID), F("FreeSize", &SDCard::FreeSize, "local"),
                      F("Name", &SDCard::Name), F("TotalSize", &SDCard::TotalSize)};
  }
};

}  // namespace nw::types
