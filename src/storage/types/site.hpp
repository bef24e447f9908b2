#pragma once
// The site record: the one stored record of the site the nodeward serves,
// keyed by the site ID. Every field but ID and Version is optional; absent
// fields of an update keep their stored value. Its JSON and stored keys are
// the field names, except inside the address-range lists and the supported
// applications, which have keys of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record/fields.hpp"
#include "storage/types/device_nested.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::types {

// A site's address lists may cover this many addresses together.
inline constexpr int64_t kMaxIPRangeCount = 25600;

// "ip range not valid"
extern const Error ErrIPRangeNotValid;
// "ip range count is larger than allowed (25600)"
extern const Error ErrIPRangeCountTooLarge;

// One named list of scan ranges.
struct IPRanges {
  std::string ID;  // random version 4 UUID, 36 characters
  std::string Name;
  std::vector<std::string> Ranges;  // in the forms of the address-range parser

  // The addresses the ranges cover; 0 (and a WARN line) when they do not
  // parse.
  int64_t IPCount() const;

  static constexpr std::string_view kTypeName = "IPRanges";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("ID", &IPRanges::ID).Json("id"), F("Name", &IPRanges::Name).Json("name"),
                      F("Ranges", &IPRanges::Ranges).Json("ranges")};
  }
};

// One entry of the cloud's list of supported on-device apps.
struct SupportedApplication {
  int64_t ID = 0;
  std::string Name;
  bool Hidden = false;
  bool AllowDowngrade = false;
  bool IsPrebundled = false;

  static constexpr std::string_view kTypeName = "SupportedApplication";
  static auto FieldTable() {
    using nw::record::F;
    using S = SupportedApplication;
    return std::tuple{F("ID", &S::ID).Json("id"), F("Name", &S::Name).Json("name"),
                      F("Hidden", &S::Hidden).Json("hidden"), F("AllowDowngrade", &S::AllowDowngrade).Json("allowDowngrade"),
                      F("IsPrebundled", &S::IsPrebundled).Json("isPrebundled")};
  }
};

// The onboarding state: one of the values below, kept as text so that
// other stored values survive.
struct OnboardingStatus : NamedText<OnboardingStatus> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "OnboardingStatus";
};
inline constexpr std::string_view kOnboardingInProgress = "IN_PROGRESS";
inline constexpr std::string_view kOnboardingCompleted = "COMPLETED";
inline constexpr std::string_view kOnboardingFailed = "FAILED";

struct Onboarding {
  std::string DeviceProfileID;  // the device profile the onboarding applies
  OnboardingStatus State;

  static constexpr std::string_view kTypeName = "Onboarding";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("DeviceProfileID", &Onboarding::DeviceProfileID), F("State", &Onboarding::State)};
  }
};

inline constexpr std::string_view kDeviceManagementUnmanaged = "Unmanaged";
inline constexpr std::string_view kDeviceManagementMandatoryUpdate = "MandatoryDeviceSoftwareUpdate";

// What AddIPRange gives: the new list's ID and address count, or the
// failure. When the lists together would cover too many addresses, the ID
// is empty, Count is their sum and Err is ErrIPRangeCountTooLarge.
struct IPRangeAddition {
  std::string ID;
  int64_t Count = 0;
  std::optional<nw::Error> Err;
  explicit operator bool() const { return !Err; }
};

struct Site {
  std::string ID;
  uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Comment;
  std::optional<bool> Connected;
  std::optional<bool> HasInternetConnection;
  std::optional<bool> IsDisabledUpdates;
  std::optional<std::string> OrganizationID;
  std::optional<std::string> OrganizationName;
  std::optional<std::string> SiteVersion;
  std::optional<std::string> GQLVersion;
  std::optional<std::string> MachineID;
  std::optional<std::string> Hostname;
  // "%s:%d," per local address of the machine, concatenated, the last
  // comma removed.
  std::optional<std::string> ConnectionURLs;
  std::optional<int64_t> APIPort;
  std::optional<int64_t> LocalAPIPort;
  std::optional<TimePoint> ProvisionTime;
  std::optional<TimePoint> StartTime;
  std::optional<int64_t> StartCount;
  std::optional<TimePoint> PreviousLastAliveTime;
  std::optional<std::string> OS;
  std::optional<std::string> OSVersion;
  std::optional<std::string> Architecture;
  std::optional<std::string> ARMLEVEL;
  std::optional<int64_t> NbrOfConnectedClients;
  std::optional<std::vector<nw::types::IPRanges>> IPRanges;
  std::optional<std::vector<SupportedApplication>> SupportedApplications;
  std::optional<bool> MaxTotalDevicesReached;
  std::optional<int64_t> MaxNbrOfSiteDevices;
  std::optional<int64_t> MaxParallelFirmwareDeployments;
  std::optional<bool> DisableSupportedDevicesFilter;
  std::optional<bool> AllowBasicAuth;
  std::optional<nw::types::RemoteAccessStatus> RemoteAccessStatus;
  std::optional<bool> AutomaticDeviceDiscovery;
  std::optional<bool> UvroRuntime;
  std::optional<std::string> PublicIP;
  std::optional<std::string> VexoOSFWVersion;
  std::optional<bool> ZmoCompat;
  std::optional<bool> EarlyFirmwareOptIn;
  std::optional<std::string> DeploymentMode;  // "quaybox" or "cellbox"
  std::optional<nw::types::Onboarding> Onboarding;
  std::optional<bool> CommunicationAgentEnabled;
  std::optional<std::vector<uint8_t>> PrivatePem;  // PEM text; sealed at rest, never printed
  std::optional<std::vector<uint8_t>> PublicPem;
  std::optional<std::vector<std::string>> DeviceManagement;

  // Adds a named list of ranges (the caller stores the changed site):
  // refused with ErrIPRangeNotValid when the ranges do not parse, and with
  // ErrIPRangeCountTooLarge when all lists together would cover more than
  // 25600 addresses; the site is unchanged then.
  IPRangeAddition AddIPRange(std::string_view name, const std::vector<std::string>& ranges);
  // Removes the first list with that ID; nothing happens when there is none.
  void DeleteIPRange(std::string_view id);
  // VexoOSFWVersion begins with "12." (and has at least three characters).
  bool IsVexoOS12() const;
  bool IsComHostEnabled() const { return CommunicationAgentEnabled.value_or(false); }
  // DeviceManagement when it is set and not empty, else ["Unmanaged"], or
  // ["MandatoryDeviceSoftwareUpdate"] in the "cellbox" mode.
  std::vector<std::string> GetDeviceManagement() const;

  static constexpr std::string_view kTypeName = "Site";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("ID", &Site::ID, "key"),
                      F("Version", &Site::Version, "version"),
                      F("Name", &Site::Name),
                      F("Comment", &Site::Comment),
                      F("Connected", &Site::Connected),
                      F("HasInternetConnection", &Site::HasInternetConnection),
                      F("IsDisabledUpdates", &Site::IsDisabledUpdates),
                      F("OrganizationID", &Site::OrganizationID),
                      F("OrganizationName", &Site::OrganizationName),
                      F("SiteVersion", &Site::SiteVersion),
                      F("GQLVersion", &Site::GQLVersion),
                      F("MachineID", &Site::MachineID),
                      F("Hostname", &Site::Hostname),
                      F("ConnectionURLs", &Site::ConnectionURLs),
                      F("APIPort", &Site::APIPort),
                      F("LocalAPIPort", &Site::LocalAPIPort),
                      F("ProvisionTime", &Site::ProvisionTime),
                      F("StartTime", &Site::StartTime),
                      F("StartCount", &Site::StartCount),
                      F("PreviousLastAliveTime", &Site::PreviousLastAliveTime),
                      F("OS", &Site::OS),
                      F("OSVersion", &Site::OSVersion),
                      F("Architecture", &Site::Architecture),
                      F("ARMLEVEL", &Site::ARMLEVEL),
                      F("NbrOfConnectedClients", &Site::NbrOfConnectedClients),
                      F("IPRanges", &Site::IPRanges),
                      F("SupportedApplications", &Site::SupportedApplications),
                      F("MaxTotalDevicesReached", &Site::MaxTotalDevicesReached),
                      F("MaxNbrOfSiteDevices", &Site::MaxNbrOfSiteDevices),
                      F("MaxParallelFirmwareDeployments", &Site::MaxParallelFirmwareDeployments),
                      F("DisableSupportedDevicesFilter", &Site::DisableSupportedDevicesFilter),
                      F("AllowBasicAuth", &Site::AllowBasicAuth),
                      F("RemoteAccessStatus", &Site::RemoteAccessStatus),
                      F("AutomaticDeviceDiscovery", &Site::AutomaticDeviceDiscovery),
                      F("UvroRuntime", &Site::UvroRuntime),
                      F("PublicIP", &Site::PublicIP),
                      F("VexoOSFWVersion", &Site::VexoOSFWVersion),
                      F("ZmoCompat", &Site::ZmoCompat),
                      F("EarlyFirmwareOptIn", &Site::EarlyFirmwareOptIn),
                      F("DeploymentMode", &Site::DeploymentMode),
                      F("Onboarding", &Site::Onboarding),
                      F("CommunicationAgentEnabled", &Site::CommunicationAgentEnabled),
                      F("PrivatePem", &Site::PrivatePem, "GDPR").Secret(),
                      F("PublicPem", &Site::PublicPem),
                      F("DeviceManagement", &Site::DeviceManagement)};
  }
};

}  // namespace nw::types
