#pragma once
// The stored record of one network device the nodeward has found, whether or
// not it has been added to the site. Every field but the key and the version
// is optional (absent: not known or not set); a merging write keeps the
// stored value of an absent field. An absent boolean counts as false in
// every operation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "record/fields.hpp"
#include "storage/types/common.hpp"
#include "storage/types/device_nested.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/schedule.hpp"

namespace nw::types {

enum class NetworkStatus : int { Reachable = 0, NotReachable = 1 };
template <>
struct EnumNames<NetworkStatus> {
  static constexpr std::array<std::pair<NetworkStatus, std::string_view>, 2> kNames{
      {{NetworkStatus::Reachable, "REACHABLE"}, {NetworkStatus::NotReachable, "NOT_REACHABLE"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

enum class HTTPSStatus : int { Unknown = 0, NotSupported = 1, Supported = 2 };
template <>
struct EnumNames<HTTPSStatus> {
  static constexpr std::array<std::pair<HTTPSStatus, std::string_view>, 3> kNames{
      {{HTTPSStatus::Unknown, "UNKNOWN"},
       {HTTPSStatus::NotSupported, "NOT_SUPPORTED"},
       {HTTPSStatus::Supported, "SUPPORTED"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

// Derived from the record, never stored. 5 (working credentials that are
// not the nodeward's own) has no name of its own and shows as "UNKNOWN".
enum class DeviceStatus : int {
  Disconnected = 0,
  Unknown = 1,
  NoRootCredentials = 2,
  NoCredentials = 3,
  OK = 4,
  CredentialsNotOwn = 5,
};
template <>
struct EnumNames<DeviceStatus> {
  static constexpr std::array<std::pair<DeviceStatus, std::string_view>, 6> kNames{
      {{DeviceStatus::Disconnected, "DISCONNECTED"},
       {DeviceStatus::Unknown, "UNKNOWN"},
       {DeviceStatus::NoRootCredentials, "NO_ROOT_CREDENTIALS"},
       {DeviceStatus::NoCredentials, "NO_CREDENTIALS"},
       {DeviceStatus::OK, "OK"},
       {DeviceStatus::CredentialsNotOwn, "UNKNOWN"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

struct Device {
  std::string DeviceID;  // the serial number
  uint64_t Version = 0;
  std::optional<std::string> IP;
  std::optional<std::string> PresentationURL;  // base URL of the device API
  std::optional<std::string> ExternalIP;
  std::optional<int> HTTPPort;
  std::optional<int> HTTPSPort;
  std::optional<std::string> DeviceType;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ModelName;
  std::optional<std::string> ModelNumber;
  std::optional<std::string> HardwareID;
  std::optional<std::string> FirmwareVersion;
  std::optional<nw::types::FirmwareInformation> FirmwareInformation;
  std::optional<bool> FirmwareLatestOnTrack;
  std::optional<std::string> InactiveFirmwareVersion;
  std::optional<std::string> ModelDescription;
  std::optional<std::string> SSDPFriendlyName;
  std::optional<std::string> BonjourFriendlyName;
  std::optional<std::string> Name;
  std::optional<std::string> Comment;
  std::optional<std::string> Hostname;
  std::optional<nw::types::NetworkStatus> NetworkStatus;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<bool> IsRootPasswordNotSet;
  std::optional<bool> CredentialsStatus;
  std::optional<bool> HasNwSpecificCredentials;
  std::optional<bool> FactoryDefaulted;
  std::optional<bool> HasDefaultPassword;
  std::optional<std::vector<uint8_t>> Snapshot;
  std::optional<TimePoint> LastSnapshotTime;
  std::optional<int> DailyNetworkLoss;
  std::optional<bool> IsPartOfSite;
  std::optional<bool> IPViaDHCP;
  std::optional<std::string> SystemOnChip;
  std::optional<nw::types::Firmware> Firmware;
  std::optional<nw::types::DesiredFirmware> DesiredFirmware;
  std::optional<nw::types::FirmwareDeploy> FirmwareDeploy;
  std::optional<nw::types::MaintenanceWindow> MaintenanceWindow;
  std::optional<nw::types::DeviceSoftwareUpdate> DeviceSoftwareUpdate;
  std::optional<std::vector<nw::types::InstalledApplication>> InstalledApplications;
  std::optional<std::vector<int>> ManagedApplications;
  std::optional<std::vector<nw::types::SelectedApplication>> SelectedApplications;
  std::optional<std::vector<nw::types::DesiredApplication>> DesiredApplications;
  std::optional<std::vector<nw::types::ApplicationDeployment>> ApplicationDeploys;
  std::optional<nw::types::Warranty> Warranty;
  std::optional<int64_t> SalesUnitID;
  std::optional<nw::types::HTTPSStatus> HTTPSStatus;
  std::optional<bool> IsSupported;
  std::optional<nw::types::DeviceRemoteAccessStatusAndConfig> RemoteAccessStatus;
  std::optional<std::vector<nw::types::User>> Users;
  std::optional<std::vector<nw::types::SDCard>> SDCards;

  // --- reachability and access ---
  bool IsReachable() const { return NetworkStatus == nw::types::NetworkStatus::Reachable; }
  bool IsAccessOk() const { return PartOfSite() && IsReachable() && CredentialsStatusOK(); }
  bool CredentialsStatusOK() const { return IsTrue(CredentialsStatus); }
  bool PartOfSite() const { return IsTrue(IsPartOfSite); }
  bool HTTPSSupported() const { return HTTPSStatus == nw::types::HTTPSStatus::Supported; }
  bool HTTPSNotSupported() const { return HTTPSStatus == nw::types::HTTPSStatus::NotSupported; }
  bool HTTPSUnknown() const { return !HTTPSStatus || *HTTPSStatus == nw::types::HTTPSStatus::Unknown; }
  // IP is an address (not a host name) of the machine the nodeward runs on
  // (storage/types/loopback.hpp: every loopback address unless the setting says
  // otherwise).
  bool Localhost() const;
  DeviceStatus Status() const;

  // --- identity and text forms ---
  // "<DeviceID> <PresentationURL>".
  std::string String() const;
  std::string BaseURI() const { return types::String(PresentationURL); }
  // Standard base64 of the snapshot; absent without one.
  std::optional<std::string> SnapshotString() const;
  // HardwareID up to its first ".".
  std::string MajorHardwareID() const;
  // The long-term-support track of the installed firmware, or "".
  std::string GetCurrentFirmwareTrack() const;

  // --- applications ---
  // The first installed app with this ID, inside the record; null when none.
  nw::types::InstalledApplication* InstalledApplication(int id);
  const nw::types::InstalledApplication* InstalledApplication(int id) const;
  bool IsUvroInstalled(int id) const;
  bool IsUvroInstallable(int id) const;
  bool AppIsSelected(int id) const;
  // Position of the first deployment of the app; -1 when none.
  int GetApplicationDeployIndex(int id) const;
  std::optional<nw::types::ApplicationDeployment> ApplicationDeployment(int id) const;
  // The app IDs the policy keeps on this device.
  std::vector<int> ManagedApps(const Policy& policy) const;

  // --- firmware ---
  bool HasDesiredFirmware() const;
  bool HasSelectedFirmware() const;
  // What the device's firmware policy wants now; every part absent when
  // nothing.
  nw::types::DesiredFirmware ActiveDesiredFirmware(bool ignoreManual, const Policy& policy) const;
  std::string FirmwareVersionToBeDeployed(bool ignoreManual, const Policy& policy) const;
  bool ShouldDeployFirmware(bool ignoreManual, const Policy& policy) const;
  bool HasOngoingFirmwareDeploy() const;

  static constexpr std::string_view kTypeName = "Device";
  static auto FieldTable() {
    using D = Device;
    return std::tuple{F("DeviceID", &D::DeviceID, "key"),
                      F("Version", &D::Version, "version"),
                      F("IP", &D::IP, "mandatory, ifield"),
                      F("PresentationURL", &D::PresentationURL, "mandatory"),
                      F("ExternalIP", &D::ExternalIP),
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
                      F("SystemOnChip", &D::SystemOnChip),
                      F("Firmware", &D::Firmware),
                      F("DesiredFirmware", &D::DesiredFirmware),
                      F("FirmwareDeploy", &D::FirmwareDeploy),
                      F("MaintenanceWindow", &D::MaintenanceWindow),
                      F("DeviceSoftwareUpdate", &D::DeviceSoftwareUpdate),
                      F("InstalledApplications", &D::InstalledApplications, "ifield_count"),
                      F("ManagedApplications", &D::ManagedApplications, "local"),
                      F("SelectedApplications", &D::SelectedApplications),
                      F("DesiredApplications", &D::DesiredApplications),
                      F("ApplicationDeploys", &D::ApplicationDeploys),
                      F("Warranty", &D::Warranty, "follow"),
                      F("SalesUnitID", &D::SalesUnitID, "ifield"),
                      F("HTTPSStatus", &D::HTTPSStatus),
                      F("IsSupported", &D::IsSupported),
                      F("RemoteAccessStatus", &D::RemoteAccessStatus),
                      F("Users", &D::Users),
                      F("SDCards", &D::SDCards, "follow")};
  }
};

}  // namespace nw::types
