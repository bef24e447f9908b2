#pragma once
// Fixed identifiers of the maker's products that the system's rules name:
// hardware-ID prefixes, app IDs, version keys. One table per kind, each a
// constant array with its lookup beside it, so every subsystem reads the
// same values from one place; a new kind joins as a new table with its own
// comment saying what the rule that reads it does.

#include <array>
#include <cstddef>
#include <string_view>

namespace nw::types::makers {

// Whether the first `N`-character part of `text` is one of `table`'s
// entries (all entries of a prefix table have one length).
template <size_t N>
constexpr bool HasTablePrefix(std::string_view text, const std::array<std::string_view, N>& table) {
  for (std::string_view p : table)
    if (text.size() >= p.size() && text.substr(0, p.size()) == p) return true;
  return false;
}

// --- hardware-ID prefixes ------------------------------------------------------

// Devices with a built-in network switch (recorders with powered ports for
// the cameras behind them), by the first three characters of the hardware
// ID. A settings handler that keeps execution categories apart never runs a
// job on such a device beside a job on a device without one, so a recorder
// that restarts does not take down cameras being changed at the same time.
// "4F7" is the simulated recorder of tools/devicesim.
inline constexpr std::array<std::string_view, 8> kSwitchHardwareIDPrefixes{
    "4F7", "4F8", "4FA", "52C", "52D", "6E3", "6E4", "7B0",
};

// The hardware ID has at least three characters and begins with one of
// kSwitchHardwareIDPrefixes.
constexpr bool HasSwitch(std::string_view hardwareID) {
  return hardwareID.size() >= 3 && HasTablePrefix(hardwareID, kSwitchHardwareIDPrefixes);
}

// --- app identities --------------------------------------------------------------

// The nodeward's own two on-device apps.
inline constexpr int kNodewardAppID = 413926;
inline constexpr int kNodewardAppID2 = 413923;
inline constexpr std::array<int, 2> kNodewardAppIDs{kNodewardAppID, kNodewardAppID2};
// The maker's apps that the software deployment names.
inline constexpr int kNodewardUpgraderAppID = 413929;
inline constexpr int kDeviceManagementAppID = 413800;
inline constexpr int kRemoteAccessAppID = 413887;  // the WebRTC remote-access app
inline constexpr int kMediaPushAppID = 414001;
inline constexpr int kDiagnosticsAppID = 414120;
inline constexpr int kKelAppID = 414230;  // the Kel device-access app

// The maker's legacy management app, removed from every device at start.
inline constexpr int kLegacyManagementAppID = 413500;
// The two video-analytics apps that come with the device operating system.
inline constexpr int kVideoMotionDetection4AppID = 411001;
inline constexpr int kObjectAnalyticsAppID = 411002;
inline constexpr std::array<int, 2> kPrebundledAnalyticsAppIDs{kVideoMotionDetection4AppID, kObjectAnalyticsAppID};

// An app ID with its display name.
struct NamedApp {
  int id;
  std::string_view name;
};

// The apps of the default user-managed app policy: the 13 video-analytics
// apps, ascending by ID.
inline constexpr std::array<NamedApp, 13> kDefaultUserManagedApps{{
    {411001, "Vexo Video Motion Detection 4"},
    {411002, "Vexo Object Analytics"},
    {411003, "Vexo Fence Guard"},
    {411004, "Vexo Loitering Guard"},
    {411005, "Vexo Motion Guard"},
    {411006, "Vexo Crossline Detection"},
    {411007, "Vexo People Counter"},
    {411008, "Vexo Occupancy Estimator"},
    {411009, "Vexo License Plate Verifier"},
    {411010, "Vexo Audio Analytics"},
    {411011, "Vexo Perimeter Defender"},
    {411012, "Vexo Queue Monitor"},
    {411013, "Vexo Tampering Detection"},
}};
// The apps of the default system-managed app policy: device diagnostics
// and the Kel device-access app.
inline constexpr std::array<NamedApp, 2> kDefaultSystemManagedApps{{
    {414120, "Vexo Device Diagnostics"},
    {414230, "Kel Device Access"},
}};
constexpr bool IsDefaultUserManagedApp(int id) {
  for (const auto& a : kDefaultUserManagedApps)
    if (a.id == id) return true;
  return false;
}

// Apps the nodeward never starts, stops or restarts (nor removes without
// force): its own, its upgrader and the maker's system apps beside them.
inline constexpr std::array<int, 8> kBlockedAppIDs{
    kNodewardAppID,     kNodewardAppID2,  kNodewardUpgraderAppID, kDiagnosticsAppID,
    kRemoteAccessAppID, kMediaPushAppID,  kDeviceManagementAppID, kKelAppID,
};
constexpr bool IsBlockedAppID(int id) {
  for (int b : kBlockedAppIDs)
    if (b == id) return true;
  return false;
}
constexpr bool IsNodewardAppID(int id) { return id == kNodewardAppID || id == kNodewardAppID2; }

// The package of the maker's video scene-provider app, which no user
// operates on.
inline constexpr std::string_view kSceneProviderPackage = "vexo-video-scene-provider";
// The display name of the maker's video-motion-detection app (27
// characters); devices list its generations 2 to 4 under this one name.
inline constexpr std::string_view kVideoMotionDetectionName = "Vexo Video Motion Detection";
static_assert(kVideoMotionDetectionName.size() == 27);

// One entry of the built-in supported-apps list.
struct BuiltInApp {
  int id;
  std::string_view name;
  bool hidden, allowDowngrade, isPrebundled;
};

// The supported apps as far as the build knows them: the answer while the
// cloud's list was never fetched. The 13 video-analytics apps first (the
// default user-managed ones), then the maker's system apps, then further
// maker and partner apps.
inline constexpr std::array<BuiltInApp, 28> kBuiltInSupportedApps{{
    {411001, "Vexo Video Motion Detection 4", false, false, true},
    {411002, "Vexo Object Analytics", true, false, true},
    {411003, "Vexo Fence Guard", false, false, false},
    {411004, "Vexo Loitering Guard", false, false, false},
    {411005, "Vexo Motion Guard", false, false, false},
    {411006, "Vexo Crossline Detection", false, false, false},
    {411007, "Vexo People Counter", false, false, false},
    {411008, "Vexo Occupancy Estimator", false, false, false},
    {411009, "Vexo License Plate Verifier", false, false, false},
    {411010, "Vexo Audio Analytics", false, false, false},
    {411011, "Vexo Perimeter Defender", false, false, false},
    {411012, "Vexo Queue Monitor", false, false, false},
    {411013, "Vexo Tampering Detection", false, false, false},
    {kDeviceManagementAppID, "Vexo Device Management Service", true, true, false},
    {kRemoteAccessAppID, "Vexo Remote Access", true, true, false},
    {kMediaPushAppID, "Vexo Media Push", true, true, false},
    {kDiagnosticsAppID, "Vexo Device Diagnostics", true, false, false},
    {kKelAppID, "Kel Device Access", true, false, false},
    {kNodewardUpgraderAppID, "Vexo Nodeward Upgrader", true, false, false},
    {415001, "Vexo Container Runtime", true, false, false},
    {415002, "Vexo Container Runtime Lite", true, false, false},
    {415003, "Vexo Cloud Agent", true, false, false},
    {415004, "Vexo Cloud Storage Agent", true, false, false},
    {415005, "Vexo Metadata Broker", true, false, false},
    {415006, "Partner Access Integration", true, false, false},
    {415007, "Partner Cloud Connector", true, false, false},
    {415008, "Partner Analytics Bridge", true, false, false},
    {415009, "Partner Alarm Integration", true, false, false},
}};

// --- mandatory intermediate firmware versions ------------------------------------

// Versions a device must run on its way past them, by major hardware ID
// (the hardware ID up to its first "."): a firmware plan from below such a
// version to above it installs it first, when the device's selectable list
// offers it. Written once, read-only. "7A1", "6B2", "8C4", "5D5" and "9E6"
// are the simulated cameras of tools/devicesim.
struct IntermediateVersions {
  std::string_view majorHardwareID;
  std::array<std::string_view, 2> versions;  // the second may be empty
};
inline constexpr std::array<IntermediateVersions, 31> kMandatoryIntermediateVersions{{
    {"32A", {"1.85.060", ""}},  {"32B", {"1.85.060", ""}},
    {"41C", {"9.70.1.5", ""}},
    {"7A1", {"10.10.69", ""}},  {"6B2", {"10.10.69", ""}},  {"8C4", {"10.10.69", ""}},
    {"5D5", {"10.10.69", ""}},  {"9E6", {"10.10.69", ""}},  {"701", {"10.10.69", ""}},
    {"702", {"10.10.69", ""}},  {"703", {"10.10.69", ""}},  {"704", {"10.10.69", ""}},
    {"705", {"10.10.69", ""}},  {"706", {"10.10.69", ""}},  {"707", {"10.10.69", ""}},
    {"708", {"10.10.69", ""}},  {"709", {"10.10.69", ""}},  {"70A", {"10.10.69", ""}},
    {"70B", {"10.10.69", ""}},  {"70C", {"10.10.69", ""}},  {"70D", {"10.10.69", ""}},
    {"70E", {"10.10.69", ""}},
    {"71A", {"10.10.71", ""}},  {"71B", {"10.10.71", ""}},
    {"72A", {"10.10.72", ""}},  {"72B", {"10.10.72", ""}},  {"72C", {"10.10.72", ""}},
    {"73A", {"10.10.73", ""}},
    {"73B", {"10.10.73", "10.11.76"}},  {"73C", {"10.10.73", "10.11.76"}},  {"73D", {"10.10.73", "10.11.76"}},
}};

// The intermediate versions of a major hardware ID; null when it has none.
constexpr const std::array<std::string_view, 2>* MandatoryIntermediateVersions(std::string_view majorHardwareID) {
  for (const auto& e : kMandatoryIntermediateVersions)
    if (e.majorHardwareID == majorHardwareID) return &e.versions;
  return nullptr;
}

// --- major hardware IDs the managed deployment never upgrades ---------------------

// Hosts of the "cellbox" mode whose operating system the managed deployment
// never upgrades, by major hardware ID (the hardware ID up to its first
// "."), compared exactly. Written once, read-only.
inline constexpr std::array<std::string_view, 77> kNeverUpgradeMajorHardwareIDs{
    "1A0", "1A1", "1A2", "1A3", "1A4", "1A5", "1A6", "1A7", "1A8", "1A9", "1AA",
    "1AB", "1AC", "1AD", "1AE", "1AF", "1B0", "1B1", "1B2", "1B3", "1B4", "1B5",
    "1B6", "1B7", "1B8", "1B9", "1BA", "1BB", "1BC", "1BD", "1BE", "1BF", "2C0",
    "2C1", "2C2", "2C3", "2C4", "2C5", "2C6", "2C7", "2C8", "2C9", "2CA", "2CB",
    "2CC", "2CD", "2CE", "2CF", "2D0", "2D1", "2D2", "2D3", "2D4", "2D5", "2D6",
    "2D7", "2D8", "2D9", "2DA", "2DB", "2DC", "2DD", "2DE", "2DF", "3E0", "3E1",
    "3E2", "3E3", "3E4", "3E5", "3E6", "3E7", "3E8", "3E9", "3EA", "3EB", "3EC",
};

constexpr bool IsNeverUpgraded(std::string_view majorHardwareID) {
  for (std::string_view id : kNeverUpgradeMajorHardwareIDs)
    if (id == majorHardwareID) return true;
  return false;
}

}  // namespace nw::types::makers
