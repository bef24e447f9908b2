#include "storage/types/device.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "record/json.hpp"
#include "storage/types/loopback.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::types {

namespace {

template <class List, class Pred>
auto FindIn(List& list, Pred pred) -> decltype(&*list->begin()) {
  if (!list) return nullptr;
  auto it = std::find_if(list->begin(), list->end(), pred);
  return it == list->end() ? nullptr : &*it;
}

}  // namespace

bool Device::Localhost() const { return IP && LoopbackDeviceAddresses().Contains(*IP); }

DeviceStatus Device::Status() const {
  if (!NetworkStatus) return DeviceStatus::Unknown;
  if (*NetworkStatus == nw::types::NetworkStatus::Reachable) {
    if (IsTrue(IsRootPasswordNotSet)) return DeviceStatus::NoRootCredentials;
    if (IsTrue(CredentialsStatus))
      return IsTrue(HasNwSpecificCredentials) ? DeviceStatus::OK : DeviceStatus::CredentialsNotOwn;
    return DeviceStatus::NoCredentials;
  }
  if (*NetworkStatus == nw::types::NetworkStatus::NotReachable) return DeviceStatus::Disconnected;
  return DeviceStatus::Unknown;
}

std::string Device::String() const { return Sprintf("%s %s", DeviceID, types::String(PresentationURL)); }

std::optional<std::string> Device::SnapshotString() const {
  if (!Snapshot) return std::nullopt;
  return record::Base64Encode(*Snapshot);
}

std::string Device::MajorHardwareID() const {
  std::string h = types::String(HardwareID);
  return h.substr(0, h.find('.'));
}

std::string Device::GetCurrentFirmwareTrack() const {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTracks{{
      {"8.40.", "VEXO OS LTS 2018"},
      {"9.80.", "VEXO OS LTS 2020"},
      {"10.12", "VEXO OS LTS 2022"},  // no dot: 10.120.x counts too
  }};
  std::string v = types::String(FirmwareVersion);
  if (!GetSemanticVersion(v)) return "";
  for (const auto& [prefix, track] : kTracks)
    if (v.starts_with(prefix)) return std::string(track);
  return "";
}

nw::types::InstalledApplication* Device::InstalledApplication(int id) {
  return FindIn(InstalledApplications, [&](const nw::types::InstalledApplication& a) { return a.ID == id; });
}

const nw::types::InstalledApplication* Device::InstalledApplication(int id) const {
  return FindIn(InstalledApplications, [&](const nw::types::InstalledApplication& a) { return a.ID == id; });
}

bool Device::IsUvroInstalled(int id) const { return InstalledApplication(id) != nullptr; }

bool Device::IsUvroInstallable(int id) const {
  return FindIn(DesiredApplications, [&](const DesiredApplication& a) { return a.ID == id; }) != nullptr;
}

bool Device::AppIsSelected(int id) const {
  return FindIn(SelectedApplications, [&](const SelectedApplication& a) { return a.ID == id; }) != nullptr;
}

int Device::GetApplicationDeployIndex(int id) const {
  if (!ApplicationDeploys) return -1;
  for (size_t i = 0; i < ApplicationDeploys->size(); ++i)
    if ((*ApplicationDeploys)[i].ID == id) return static_cast<int>(i);
  return -1;
}

std::optional<nw::types::ApplicationDeployment> Device::ApplicationDeployment(int id) const {
  int i = GetApplicationDeployIndex(id);
  if (i < 0) return std::nullopt;
  return (*ApplicationDeploys)[static_cast<size_t>(i)];
}

std::vector<int> Device::ManagedApps(const Policy& policy) const {
  if (!policy.Settings || !policy.Settings->ApplicationDeploy) return {};
  const auto& a = *policy.Settings->ApplicationDeploy;
  if (!a.UseDeviceManagedApplications) return a.Applications;
  return ManagedApplications.value_or(std::vector<int>{});
}

bool Device::HasDesiredFirmware() const {
  return DesiredFirmware && DesiredFirmware->Version && !DesiredFirmware->Version->empty();
}

bool Device::HasSelectedFirmware() const { return Firmware && Firmware->Selected && !Firmware->Selected->Version.empty(); }

nw::types::DesiredFirmware Device::ActiveDesiredFirmware(bool ignoreManual, const Policy& policy) const {
  if (!policy.Settings || !policy.Settings->FirmwareDeploy) return {};
  if (!ignoreManual && IsTrue(policy.Manual)) {
    // A manual policy deploys what the user selected, and nothing else.
    if (!HasSelectedFirmware()) return {};
    return Firmware->Selected->DesiredFirmware();
  }
  if (!HasDesiredFirmware()) return {};
  return *DesiredFirmware;
}

std::string Device::FirmwareVersionToBeDeployed(bool ignoreManual, const Policy& policy) const {
  return types::String(ActiveDesiredFirmware(ignoreManual, policy).Version);
}

bool Device::ShouldDeployFirmware(bool ignoreManual, const Policy& policy) const {
  std::string want = FirmwareVersionToBeDeployed(ignoreManual, policy);
  return !want.empty() && want != types::String(FirmwareVersion);
}

bool Device::HasOngoingFirmwareDeploy() const { return FirmwareDeploy && FirmwareDeploy->State && FirmwareDeploy->State->Ongoing(); }

}  // namespace nw::types
