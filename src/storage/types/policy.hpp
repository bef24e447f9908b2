#pragma once
// Policies: a named set of device settings connected to devices or to the
// whole site, with the outcome of checking each connected device against it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "record/fields.hpp"
#include "storage/types/common.hpp"
#include "storage/types/schedule.hpp"
#include "util/error.hpp"

namespace nw::types {

using record::F;

// --- settings ------------------------------------------------------------------

// Connection to the Korvi video hosting service.
enum class KorviSetting : int { Off = 0, Sarplet = 1, Always = 2 };
template <>
struct EnumNames<KorviSetting> {
  static constexpr std::array<std::pair<KorviSetting, std::string_view>, 3> kNames{
      {{KorviSetting::Off, "OFF"}, {KorviSetting::Sarplet, "SARPLET"}, {KorviSetting::Always, "ALWAYS"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

// The HTTP authentication schemes a device accepts.
enum class HTTPAuthentication : int { Basic = 0, Digest = 1, BasicDigest = 2 };
template <>
struct EnumNames<HTTPAuthentication> {
  static constexpr std::array<std::pair<HTTPAuthentication, std::string_view>, 3> kNames{
      {{HTTPAuthentication::Basic, "BASIC"},
       {HTTPAuthentication::Digest, "DIGEST"},
       {HTTPAuthentication::BasicDigest, "BASIC_DIGEST"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

// One setting of the block, by its field name.
struct VexoSettingsEnum : NamedText<VexoSettingsEnum> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "VexoSettingsEnum";
};
namespace vexosettings {
inline const VexoSettingsEnum Bonjour = "Bonjour", Ftp = "Ftp", SSH = "SSH", KorviV2 = "KorviV2", Upnp = "Upnp",
                              UpnpNatTraversal = "UpnpNatTraversal", ZeroConf = "ZeroConf",
                              HTTPAuthentication = "HTTPAuthentication", AnonymousLogin = "AnonymousLogin",
                              SystemLog = "SystemLog", Audio = "Audio", RootPassword = "RootPassword",
                              FirmwareDeploy = "FirmwareDeploy", ApplicationDeploy = "ApplicationDeploy",
                              DeviceAccounts = "DeviceAccounts";
}

// The rule that fixes what firmware to deploy and when.
struct FirmwarePolicyType : NamedText<FirmwarePolicyType> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "FirmwarePolicyType";
  // The name users see; "Unknown" for a rule this program does not know.
  std::string_view DisplayName() const;
};
namespace firmwarepolicy {
inline const FirmwarePolicyType TuzoMaster = "TUZO_MASTER", TuzoWeekly = "TUZO_WEEKLY",
                                TuzoWeeklyNightly = "TUZO_WEEKLY_NIGHTLY",
                                TuzoWeeklyCandidate = "TUZO_WEEKLY_CANDIDATE", VexoOSBeta = "VEXOOS_BETA",
                                BetaChannel = "Beta Channel", BetaChannelNightly = "Beta Channel Nightly",
                                VexoOSAlphaDaily = "VEXOOS_ALPHA_DAILY", VexoOSAlphaWeekly = "VEXOOS_ALPHA_WEEKLY",
                                VexoOSAlphaWeeklyCandidate = "VEXOOS_ALPHA_WEEKLY_CANDIDATE",
                                VexoOSLTSAlphaWeeklyCandidate = "VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE",
                                LTS2020WeeklyCandidate = "LTS_2020_WEEKLY_CANDIDATE",
                                LTS2022WeeklyCandidate = "LTS_2022_WEEKLY_CANDIDATE",
                                LTS2024WeeklyCandidate = "LTS_2024_WEEKLY_CANDIDATE",
                                OrloRecommended = "ORLO_RECOMMENDED";
}

struct FirmwareDeploySetting {
  FirmwarePolicyType FirmwarePolicyRule;

  static constexpr std::string_view kTypeName = "FirmwareDeploySetting";
  static auto FieldTable() { return std::tuple{F("FirmwarePolicyRule", &FirmwareDeploySetting::FirmwarePolicyRule)}; }
};

struct ApplicationDeploySetting {
  std::vector<int> Applications;
  bool UseDeviceManagedApplications = false;  // the device's own ManagedApplications instead
  bool DisableAutoStart = false;

  static constexpr std::string_view kTypeName = "ApplicationDeploySetting";
  static auto FieldTable() {
    using S = ApplicationDeploySetting;
    return std::tuple{F("Applications", &S::Applications),
                      F("UseDeviceManagedApplications", &S::UseDeviceManagedApplications),
                      F("DisableAutoStart", &S::DisableAutoStart)};
  }
};

struct DeviceAccountSetting {
  std::map<std::string, std::string> AccountPasswords;  // user name -> password

  static constexpr std::string_view kTypeName = "DeviceAccountSetting";
  static auto FieldTable() {
    return std::tuple{F("AccountPasswords", &DeviceAccountSetting::AccountPasswords).Secret()};
  }
};

// The settings block: an absent field is a setting the policy leaves alone.
struct VexoSettings {
  std::optional<bool> Bonjour;
  std::optional<bool> Ftp;
  std::optional<bool> SSH;
  std::optional<KorviSetting> KorviV2;
  std::optional<bool> Upnp;
  std::optional<bool> UpnpNatTraversal;
  std::optional<bool> ZeroConf;
  std::optional<nw::types::HTTPAuthentication> HTTPAuthentication;
  std::optional<bool> AnonymousLogin;
  std::optional<bool> SystemLog;
  std::optional<bool> Audio;
  std::optional<std::string> RootPassword;
  std::optional<FirmwareDeploySetting> FirmwareDeploy;
  std::optional<ApplicationDeploySetting> ApplicationDeploy;
  std::optional<DeviceAccountSetting> DeviceAccounts;

  // The settings that are present (whatever their value), in field order.
  std::vector<VexoSettingsEnum> ActiveSettings() const;

  static constexpr std::string_view kTypeName = "VexoSettings";
  static auto FieldTable() {
    using S = VexoSettings;
    return std::tuple{F("Bonjour", &S::Bonjour),
                      F("Ftp", &S::Ftp),
                      F("SSH", &S::SSH),
                      F("KorviV2", &S::KorviV2),
                      F("Upnp", &S::Upnp),
                      F("UpnpNatTraversal", &S::UpnpNatTraversal),
                      F("ZeroConf", &S::ZeroConf),
                      F("HTTPAuthentication", &S::HTTPAuthentication),
                      F("AnonymousLogin", &S::AnonymousLogin),
                      F("SystemLog", &S::SystemLog),
                      F("Audio", &S::Audio),
                      F("RootPassword", &S::RootPassword, "GDPR").Secret(),
                      F("FirmwareDeploy", &S::FirmwareDeploy),
                      F("ApplicationDeploy", &S::ApplicationDeploy),
                      F("DeviceAccounts", &S::DeviceAccounts, "GDPR")};
  }
};

// --- connections and statuses ----------------------------------------------------

enum class PolicyStatus : int {
  Pending = 0,
  Unsatisfied = 1,
  AppliedWithError = 2,
  Applied = 3,
  Applying = 4,
  Canceled = 5,
};
template <>
struct EnumNames<PolicyStatus> {
  static constexpr std::array<std::pair<PolicyStatus, std::string_view>, 6> kNames{
      {{PolicyStatus::Pending, "PolicyStatusPending"},
       {PolicyStatus::Unsatisfied, "PolicyStatusUnsatisfied"},
       {PolicyStatus::AppliedWithError, "PolicyStatusAppliedWithError"},
       {PolicyStatus::Applied, "PolicyStatusApplied"},
       {PolicyStatus::Applying, "PolicyStatusApplying"},
       {PolicyStatus::Canceled, "PolicyStatusCanceled"}}};
  static constexpr std::string_view kOther = "PolicyStatusInvalid";
};

enum class DetailedSettingStatus : int {
  Success = 0,
  DeviceInternalError = 1,
  DeviceNotAvailable = 2,
  DeviceNotSupported = 3,
};
template <>
struct EnumNames<DetailedSettingStatus> {
  static constexpr std::array<std::pair<DetailedSettingStatus, std::string_view>, 4> kNames{
      {{DetailedSettingStatus::Success, "SUCCESS"},
       {DetailedSettingStatus::DeviceInternalError, "DEVICE_INTERNAL_ERROR"},
       {DetailedSettingStatus::DeviceNotAvailable, "DEVICE_NOT_AVAILABLE"},
       {DetailedSettingStatus::DeviceNotSupported, "DEVICE_NOT_SUPPORTED"}}};
  static constexpr std::string_view kOther = "UNKNOWN";
};

struct DetailedPolicyStatus {
  VexoSettingsEnum Setting;
  DetailedSettingStatus Status = DetailedSettingStatus::Success;
  std::string StatusText;

  static constexpr std::string_view kTypeName = "DetailedPolicyStatus";
  static auto FieldTable() {
    using S = DetailedPolicyStatus;
    return std::tuple{F("Setting", &S::Setting), F("Status", &S::Status), F("StatusText", &S::StatusText)};
  }
};

struct DevicePolicyConnectionSending;

// One connected device and the outcome of the policy on it.
struct DevicePolicyConnection {
  std::string DeviceID;
  PolicyStatus Status = PolicyStatus::Pending;
  std::vector<DetailedPolicyStatus> DetailedStatus;
  std::string StatusText;
  std::optional<TimePoint> StatusChanged;

  // Status back to canceled now; the detailed statuses stay.
  void SetStatusCanceled();
  // The row that mirrors this connection for the cloud.
  DevicePolicyConnectionSending ToSendingEntity(const std::string& policyID, bool removedFromPolicy) const;

  static constexpr std::string_view kTypeName = "DevicePolicyConnection";
  static auto FieldTable() {
    using C = DevicePolicyConnection;
    return std::tuple{F("DeviceID", &C::DeviceID), F("Status", &C::Status),
                      F("DetailedStatus", &C::DetailedStatus, "GDPR"), F("StatusText", &C::StatusText),
                      F("StatusChanged", &C::StatusChanged)};
  }
};

// A pending connection of a device, changed now.
DevicePolicyConnection NewDevicePolicyConnection(std::string deviceID);

// The policy applies to the whole site; its presence is the information.
struct SitePolicyConnection {
  static constexpr std::string_view kTypeName = "SitePolicyConnection";
  static auto FieldTable() { return std::tuple{}; }
};

// The stored row that mirrors one device connection of a policy for the
// cloud, keyed "<policy ID>_<device ID>".
struct DevicePolicyConnectionSending {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> DeviceID;
  std::optional<PolicyStatus> Status;
  std::optional<std::vector<DetailedPolicyStatus>> DetailedStatus;
  std::optional<std::string> StatusText;
  std::optional<TimePoint> StatusChanged;
  std::optional<bool> RemovedFromPolicy;

  static constexpr std::string_view kTypeName = "DevicePolicyConnectionSending";
  // The entity name under which the cloud receives these rows.
  static constexpr std::string_view kCloudEntityName = "DevicePolicyConnection";
  static auto FieldTable() {
    using S = DevicePolicyConnectionSending;
    return std::tuple{F("ID", &S::ID, "key, deletable"),
                      F("Version", &S::Version, "version"),
                      F("DeviceID", &S::DeviceID),
                      F("Status", &S::Status),
                      F("DetailedStatus", &S::DetailedStatus),
                      F("StatusText", &S::StatusText),
                      F("StatusChanged", &S::StatusChanged),
                      F("RemovedFromPolicy", &S::RemovedFromPolicy)};
  }
};

// --- the policy ------------------------------------------------------------------

struct Policy {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Notes;
  std::optional<std::vector<std::string>> Tags;
  std::optional<bool> Manual;  // firmware chosen by hand per device
  std::optional<bool> MaintenanceWindowEnabled;
  std::optional<bool> Hidden;  // a system policy
  std::optional<nw::types::IntervalSchedule> IntervalSchedule;
  std::optional<VexoSettings> Settings;
  std::optional<std::vector<DevicePolicyConnection>> DeviceConnections;
  std::optional<SitePolicyConnection> SiteConnection;
  std::optional<bool> SendToCloudDespiteHidden;

  // "<name> (<ID>)".
  std::string String() const;
  std::string PolicyName() const { return types::String(Name); }
  // Every given tag is among Tags (exact letter case); true for no tags.
  bool HasAllTags(const std::vector<std::string>& tags) const;
  size_t NbrConnectedDevices() const { return DeviceConnections ? DeviceConnections->size() : 0; }
  bool HasDeviceConnection(std::string_view deviceID) const;
  // Not manual, with a schedule of the whole day (00:00 to 23:59).
  bool IsAsapScheduled() const;
  // Sets no root password (which conflicts with the maker's video
  // management product).
  bool HasZmoCompatibleSettings() const;

  static constexpr std::string_view kTypeName = "Policy";
  static auto FieldTable() {
    using P = Policy;
    return std::tuple{F("ID", &P::ID, "key, deletable"),
                      F("Version", &P::Version, "version"),
                      F("Name", &P::Name, "mandatory"),
                      F("Notes", &P::Notes),
                      F("Tags", &P::Tags),
                      F("Manual", &P::Manual),
                      F("MaintenanceWindowEnabled", &P::MaintenanceWindowEnabled),
                      F("Hidden", &P::Hidden),
                      F("IntervalSchedule", &P::IntervalSchedule),
                      F("Settings", &P::Settings, "mandatory, follow"),
                      F("DeviceConnections", &P::DeviceConnections, "mandatory, follow"),
                      F("SiteConnection", &P::SiteConnection),
                      F("SendToCloudDespiteHidden", &P::SendToCloudDespiteHidden)};
  }
};

// A policy joined with one of its device connections; both point into the
// records, so changes through the view change them.
struct AppliedDevicePolicy {
  nw::types::Policy* Policy = nullptr;
  DevicePolicyConnection* Connection = nullptr;
};

// A policy joined with its site connection.
struct AppliedSitePolicy {
  nw::types::Policy* Policy = nullptr;
  SitePolicyConnection* Connection = nullptr;
};

// Which site policies an update-window task addresses.
struct PolicyTarget {
  bool UVRO = false;  // the app policy
  bool Firmware = false;

  Result<void> Validate() const;

  static constexpr std::string_view kTypeName = "PolicyTarget";
  static auto FieldTable() {
    return std::tuple{F("UVRO", &PolicyTarget::UVRO).Json("uvro"), F("Firmware", &PolicyTarget::Firmware).Json("firmware")};
  }
};

}  // namespace nw::types
