#pragma once
// The site record as it was stored at schema versions 33 and 34, for the
// upgrade step between them. These are frozen copies: they must keep the
// fields, types and stored names of their time whatever the current site
// record becomes. Both are stored under the entity type name "Site".

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "record/fields.hpp"
#include "util/timeutil.hpp"

namespace nw::database {

namespace type33 {

struct IPRanges {
  std::string ID;
  std::string Name;
  std::vector<std::string> Ranges;

  static constexpr std::string_view kTypeName = "IPRanges";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("ID", &IPRanges::ID).Json("id"), F("Name", &IPRanges::Name).Json("name"),
                      F("Ranges", &IPRanges::Ranges).Json("ranges")};
  }
};

struct SupportedApplication {
  int64_t ID = 0;
  std::string Name;
  bool Hidden = false;
  bool AllowDowngrade = false;

  static constexpr std::string_view kTypeName = "SupportedApplication";
  static auto FieldTable() {
    using nw::record::F;
    using S = SupportedApplication;
    return std::tuple{F("ID", &S::ID).Json("id"), F("Name", &S::Name).Json("name"),
                      F("Hidden", &S::Hidden).Json("hidden"),
                      F("AllowDowngrade", &S::AllowDowngrade).Json("allowDowngrade")};
  }
};

struct PluginInfo {
  std::string PluginID;
  std::string Name;
  std::string Version;
  std::string Track;
  int64_t Status = 0;
  std::string DetailedStatus;

  static constexpr std::string_view kTypeName = "PluginInfo";
  static auto FieldTable() {
    using nw::record::F;
    using P = PluginInfo;
    return std::tuple{F("PluginID", &P::PluginID), F("Name", &P::Name),     F("Version", &P::Version),
                      F("Track", &P::Track),       F("Status", &P::Status), F("DetailedStatus", &P::DetailedStatus)};
  }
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
  std::optional<std::vector<type33::IPRanges>> IPRanges;
  std::optional<std::vector<SupportedApplication>> SupportedApplications;
  std::optional<bool> MaxTotalDevicesReached;
  std::optional<int64_t> MaxNbrOfSiteDevices;
  std::optional<int64_t> MaxParallelFirmwareDeployments;
  std::optional<bool> DisableSupportedDevicesFilter;
  std::optional<bool> AllowBasicAuth;
  std::optional<int64_t> RemoteAccessStatus;
  std::optional<bool> AutomaticDeviceDiscovery;
  std::optional<bool> UvroRuntime;
  std::optional<std::string> PublicIP;
  std::optional<std::string> VexoOSFWVersion;
  std::optional<bool> ZmoCompat;
  std::optional<bool> EarlyFirmwareOptIn;
  std::optional<std::string> DeploymentMode;
  std::optional<bool> AutoAddFoundDevices;
  std::optional<TimePoint> BuildTime;
  std::optional<std::vector<PluginInfo>> PluginsInfo;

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
                      F("AutoAddFoundDevices", &Site::AutoAddFoundDevices),
                      F("BuildTime", &Site::BuildTime),
                      F("PluginsInfo", &Site::PluginsInfo)};
  }
};

}  // namespace type33

namespace type34 {

struct Onboarding {
  std::string DeviceProfileID;
  std::string State;  // onboarding-state text

  static constexpr std::string_view kTypeName = "Onboarding";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("DeviceProfileID", &Onboarding::DeviceProfileID), F("State", &Onboarding::State)};
  }
};

// The schema-33 form with the onboarding state last.
struct Site : type33::Site {
  std::optional<type34::Onboarding> Onboarding;

  static constexpr std::string_view kTypeName = "Site";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple_cat(type33::Site::FieldTable(), std::tuple{F("Onboarding", &Site::Onboarding)});
  }
};

}  // namespace type34

}  // namespace nw::database
