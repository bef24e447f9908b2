#pragma once
// The device record as it was stored at schema version 35, with the records
// nested in it as they were then, for the upgrade step from 35 to 36. These
// are frozen copies, used only as data: they must keep the fields, types,
// storage roles and stored names of their time whatever the current device
// record becomes. The form is stored under the entity type name "Device"
// and has the same mandatory and indexed fields as the current one, so
// registering either leaves the device table with the same columns.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "record/fields.hpp"
#include "util/timeutil.hpp"

namespace nw::database::types35 {

using nw::record::F;

struct SelectableFirmware {
  std::string Version;
  std::string URLToBin;
  std::string APIKeyToBin;
  std::string Hash;
  std::string Track;
  std::string Category;
  int64_t FirmwareID = 0;
  std::string ReleaseNotesPath;
  std::string BuildStage;

  static constexpr std::string_view kTypeName = "SelectableFirmware";
  static auto FieldTable() {
    using S = SelectableFirmware;
    return std::tuple{F("Version", &S::Version),       F("URLToBin", &S::URLToBin),
                      F("APIKeyToBin", &S::APIKeyToBin).Mask(), F("Hash", &S::Hash),
                      F("Track", &S::Track),           F("Category", &S::Category),
                      F("FirmwareID", &S::FirmwareID), F("ReleaseNotesPath", &S::ReleaseNotesPath),
                      F("BuildStage", &S::BuildStage)};
  }
};

// Without the track of later versions.
struct DesiredFirmware {
  std::optional<std::string> Version;
  std::optional<std::string> URLToBin;
  std::optional<std::string> APIKeyToBin;
  std::optional<std::string> Hash;
  std::optional<std::string> BuildStage;

  static constexpr std::string_view kTypeName = "DesiredFirmware";
  static auto FieldTable() {
    using D = DesiredFirmware;
    return std::tuple{F("Version", &D::Version), F("URLToBin", &D::URLToBin), F("APIKeyToBin", &D::APIKeyToBin).Mask(),
                      F("Hash", &D::Hash), F("BuildStage", &D::BuildStage)};
  }
};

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
  bool IsUnknown = false;

  static constexpr std::string_view kTypeName = "FirmwareInformation";
  static auto FieldTable() {
    using I = FirmwareInformation;
    return std::tuple{F("Track", &I::Track), F("IsLatest", &I::IsLatest), F("LatestVersion", &I::LatestVersion),
                      F("IsUnknown", &I::IsUnknown)};
  }
};

struct Firmware {
  std::optional<SelectableFirmware> Selected;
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

// Without the target version of later versions.
struct FirmwareDeploy {
  std::optional<std::string> FromVersion;
  std::optional<std::string> ToVersion;
  std::string Type;
  std::string FirmwareCategory;
  std::optional<std::string> StatusCategory;
  std::optional<std::string> State;
  std::optional<TimePoint> StateChanged;
  std::optional<TimePoint> StartTime;
  int64_t Duration = 0;
  std::optional<std::string> Status;
  int64_t TryCount = 0;
  std::optional<std::string> BuildStage;

  static constexpr std::string_view kTypeName = "FirmwareDeploy";
  static auto FieldTable() {
    using D = FirmwareDeploy;
    return std::tuple{F("FromVersion", &D::FromVersion),       F("ToVersion", &D::ToVersion),
                      F("Type", &D::Type),                     F("FirmwareCategory", &D::FirmwareCategory),
                      F("StatusCategory", &D::StatusCategory), F("State", &D::State),
                      F("StateChanged", &D::StateChanged),     F("StartTime", &D::StartTime),
                      F("Duration", &D::Duration),             F("Status", &D::Status),
                      F("TryCount", &D::TryCount),             F("BuildStage", &D::BuildStage)};
  }
};

// Without the per-device seed of later versions.
struct MaintenanceWindow {
  TimePoint StartDate;
  std::vector<int64_t> Weekdays;  // 0 Sunday ... 6 Saturday
  int64_t StartHour = 0;
  int64_t Duration = 0;
  int64_t WeekInterval = 0;
  bool ASAP = false;

  static constexpr std::string_view kTypeName = "MaintenanceWindow";
  static auto FieldTable() {
    using M = MaintenanceWindow;
    return std::tuple{F("StartDate", &M::StartDate).Json("start_date"),
                      F("Weekdays", &M::Weekdays).Json("weekdays").OmitEmpty(),
                      F("StartHour", &M::StartHour).Json("start_hour"), F("Duration", &M::Duration).Json("duration"),
                      F("WeekInterval", &M::WeekInterval).Json("week_interval"), F("ASAP", &M::ASAP).Json("asap")};
  }
};

// Without the pre-bundled flag of later versions.
struct InstalledApplication {
  std::string Name;
  std::string NiceName;
  std::string Version;
  int64_t ID = 0;
  std::string Status;
  std::string ConfigurationPage;
  bool OperationsBlocked = false;

  static constexpr std::string_view kTypeName = "InstalledApplication";
  static auto FieldTable() {
    using A = InstalledApplication;
    return std::tuple{F("Name", &A::Name),     F("NiceName", &A::NiceName),
                      F("Version", &A::Version), F("ID", &A::ID),
                      F("Status", &A::Status), F("ConfigurationPage", &A::ConfigurationPage),
                      F("OperationsBlocked", &A::OperationsBlocked)};
  }
};

struct SelectedApplication {
  int64_t ID = 0;

  static constexpr std::string_view kTypeName = "SelectedApplication";
  static auto FieldTable() { return std::tuple{F("ID", &SelectedApplication::ID)}; }
};

struct DesiredApplication {
  int64_t ID = 0;
  std::string Name;
  std::string Version;
  std::string URLToBin;
  std::string APIKeyToBin;
  std::string Hash;

  static constexpr std::string_view kTypeName = "DesiredApplication";
  static auto FieldTable() {
    using A = DesiredApplication;
    return std::tuple{F("ID", &A::ID),           F("Name", &A::Name),
                      F("Version", &A::Version), F("URLToBin", &A::URLToBin),
                      F("APIKeyToBin", &A::APIKeyToBin).Mask(), F("Hash", &A::Hash)};
  }
};

struct ApplicationDeployment {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> FromVersion;
  std::string ToVersion;
  std::string State;
  TimePoint StateChanged;
  std::optional<TimePoint> StartTime;
  int64_t Duration = 0;
  std::optional<std::string> Status;

  static constexpr std::string_view kTypeName = "ApplicationDeployment";
  static auto FieldTable() {
    using A = ApplicationDeployment;
    return std::tuple{F("ID", &A::ID),
                      F("Name", &A::Name),
                      F("FromVersion", &A::FromVersion),
                      F("ToVersion", &A::ToVersion),
                      F("State", &A::State),
                      F("StateChanged", &A::StateChanged),
                      F("StartTime", &A::StartTime),
                      F("Duration", &A::Duration),
                      F("Status", &A::Status)};
  }
};

struct Warranty {
  std::string WarrantyStartDate;
  std::string WarrantyDate;
  int64_t WarrantyYears = 0;
  int64_t State = 0;
  bool Registered = false;
  bool InfoMissing = false;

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
  int64_t Status = 0;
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

struct User {
  std::string Username;
  std::string Role;

  static constexpr std::string_view kTypeName = "User";
  static auto FieldTable() { return std::tuple{F("Username", &User::Username), F("Role", &User::Role)}; }
};

// A time-limited account on the device (this version only).
struct LeaseAccount {
  std::string Username;
  std::string Password;  // printed as "***"
  std::string AccessRights;
  bool PTZAccess = false;
  TimePoint StartTime;
  TimePoint EndTime;

  static constexpr std::string_view kTypeName = "LeaseAccount";
  static auto FieldTable() {
    using L = LeaseAccount;
    return std::tuple{F("Username", &L::Username),   F("Password", &L::Password).Mask(),
                      F("AccessRights", &L::AccessRights), F("PTZAccess", &L::PTZAccess),
                      F("StartTime", &L::StartTime), F("EndTime", &L::EndTime)};
  }
};

enum class NetworkStatus : int { Reachable = 0, NotReachable = 1 };
enum class HTTPSStatus : int { Unknown = 0, NotSupported = 1, Supported = 2 };

struct Device {
  std::string DeviceID;
  uint64_t Version = 0;
  std::optional<std::string> IP;
  std::optional<std::string> PresentationURL;
  std::optional<int64_t> HTTPPort;
  std::optional<int64_t> HTTPSPort;
  std::optional<std::string> DeviceType;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ModelName;
  std::optional<std::string> ModelNumber;
  std::optional<std::string> HardwareID;
  std::optional<std::string> FirmwareVersion;
  std::optional<types35::FirmwareInformation> FirmwareInformation;
  std::optional<bool> FirmwareLatestOnTrack;
  std::optional<std::string> InactiveFirmwareVersion;
  std::optional<std::string> ModelDescription;
  std::optional<std::string> SSDPFriendlyName;
  std::optional<std::string> BonjourFriendlyName;
  std::optional<std::string> Name;
  std::optional<std::string> Comment;
  std::optional<std::string> Hostname;
  std::optional<types35::NetworkStatus> NetworkStatus;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<bool> IsRootPasswordNotSet;
  std::optional<bool> CredentialsStatus;
  std::optional<bool> HasNwSpecificCredentials;
  std::optional<bool> FactoryDefaulted;
  std::optional<bool> HasDefaultPassword;
  std::optional<std::vector<uint8_t>> Snapshot;
  std::optional<TimePoint> LastSnapshotTime;
  std::optional<int64_t> DailyNetworkLoss;
  std::optional<bool> IsPartOfSite;
  std::optional<bool> IPViaDHCP;
  std::optional<types35::Firmware> Firmware;
  std::optional<types35::DesiredFirmware> DesiredFirmware;
  std::optional<types35::FirmwareDeploy> FirmwareDeploy;
  std::optional<types35::MaintenanceWindow> MaintenanceWindow;
  std::optional<std::vector<types35::InstalledApplication>> InstalledApplications;
  std::optional<std::vector<SelectedApplication>> SelectedApplications;
  std::optional<std::vector<DesiredApplication>> DesiredApplications;
  std::optional<std::vector<ApplicationDeployment>> ApplicationDeploys;
  std::optional<types35::Warranty> Warranty;
  std::optional<int64_t> SalesUnitID;
  std::optional<types35::HTTPSStatus> HTTPSStatus;
  std::optional<bool> IsSupported;
  std::optional<std::vector<LeaseAccount>> LeasedAccounts;
  std::optional<DeviceRemoteAccessStatusAndConfig> RemoteAccessStatus;
  std::optional<std::vector<User>> Users;

  static constexpr std::string_view kTypeName = "Device";
  static auto FieldTable() {
    using D = Device;
    return std::tuple{F("DeviceID", &D::DeviceID, "key"),
                      F("Version", &D::Version, "version"),
                      F("IP", &D::IP, "mandatory,ifield"),
                      F("PresentationURL", &D::PresentationURL, "mandatory"),
                      F("HTTPPort", &D::HTTPPort),
                      F("HTTPSPort", &D::HTTPSPort),
                      F("DeviceType", &D::DeviceType),
                      F("Manufacturer", &D::Manufacturer, "ifield"),
                      F("ModelName", &D::ModelName, "ifield"),
                      F("ModelNumber", &D::ModelNumber),
                      F("HardwareID", &D::HardwareID, "ifield"),
                      F("FirmwareVersion", &D::FirmwareVersion, "ifield"),
                      F("FirmwareInformation", &D::FirmwareInformation),
                      F("FirmwareLatestOnTrack", &D::FirmwareLatestOnTrack),
                      F("InactiveFirmwareVersion", &D::InactiveFirmwareVersion),
                      F("ModelDescription", &D::ModelDescription),
                      F("SSDPFriendlyName", &D::SSDPFriendlyName),
                      F("BonjourFriendlyName", &D::BonjourFriendlyName),
                      F("Name", &D::Name, "ifield"),
                      F("Comment", &D::Comment),
                      F("Hostname", &D::Hostname, "ifield"),
                      F("NetworkStatus", &D::NetworkStatus, "ifield"),
                      F("Username", &D::Username),
                      F("Password", &D::Password, "GDPR").Secret(),
                      F("IsRootPasswordNotSet", &D::IsRootPasswordNotSet, "ifield"),
                      F("CredentialsStatus", &D::CredentialsStatus, "ifield"),
                      F("HasNwSpecificCredentials", &D::HasNwSpecificCredentials),
                      F("FactoryDefaulted", &D::FactoryDefaulted),
                      F("HasDefaultPassword", &D::HasDefaultPassword),
                      F("Snapshot", &D::Snapshot, "GDPR"),
                      F("LastSnapshotTime", &D::LastSnapshotTime, "local"),
                      F("DailyNetworkLoss", &D::DailyNetworkLoss),
                      F("IsPartOfSite", &D::IsPartOfSite, "ifield"),
                      F("IPViaDHCP", &D::IPViaDHCP),
                      F("Firmware", &D::Firmware),
                      F("DesiredFirmware", &D::DesiredFirmware),
                      F("FirmwareDeploy", &D::FirmwareDeploy),
                      F("MaintenanceWindow", &D::MaintenanceWindow),
                      F("InstalledApplications", &D::InstalledApplications, "ifield_count"),
                      F("SelectedApplications", &D::SelectedApplications),
                      F("DesiredApplications", &D::DesiredApplications),
                      F("ApplicationDeploys", &D::ApplicationDeploys),
                      F("Warranty", &D::Warranty, "follow"),
                      F("SalesUnitID", &D::SalesUnitID, "ifield"),
                      F("HTTPSStatus", &D::HTTPSStatus),
                      F("IsSupported", &D::IsSupported),
                      F("LeasedAccounts", &D::LeasedAccounts, "GDPR"),
                      F("RemoteAccessStatus", &D::RemoteAccessStatus),
                      F("Users", &D::Users)};
  }
};

}  // namespace nw::database::types35
