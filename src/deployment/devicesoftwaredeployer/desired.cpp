// What software each site device's policies want on it: the desired
// firmware (from the firmware policy's rule and the model's firmware
// lists) and the desired apps (from the software-delivery service, for the
// apps of the device's app policies), with the request numbers that let
// the newest computation of a device win.

#include <algorithm>
#include <unordered_set>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::DeviceWithModel;
using types::Policy;

std::vector<DeviceWithPolicies> Handler::DevicesWithPolicies(const std::vector<DeviceWithModel>& devices) {
  auto [firmwarePolicies, appPolicies] = allFirmwareAndApplicationPolicies();
  // A policy carries a connection per site device: each device's pairing
  // looks its connections up instead of walking them, and takes the
  // firmware policy without its connections (its rule and mode are what
  // the computation reads), never a copy of every connection per device.
  struct Indexed {
    const Policy* policy;
    std::unordered_set<std::string_view> devices;
  };
  auto index = [](const std::vector<Policy>& policies) {
    std::vector<Indexed> out;
    out.reserve(policies.size());
    for (const auto& p : policies) {
      Indexed i{&p, {}};
      if (p.DeviceConnections)
        for (const auto& c : *p.DeviceConnections) i.devices.insert(c.DeviceID);
      out.push_back(std::move(i));
    }
    return out;
  };
  const auto firmware = index(firmwarePolicies), apps = index(appPolicies);
  std::vector<std::optional<Policy>> slim(firmware.size());
  std::vector<DeviceWithPolicies> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    if (types::String(d.Device.HardwareID).empty() || types::String(d.Device.FirmwareVersion).empty()) continue;
    DeviceWithPolicies e;
    e.Info = d;
    for (size_t i = 0; i < firmware.size(); ++i)
      if (firmware[i].devices.contains(d.Device.DeviceID)) {
        if (!slim[i]) {
          slim[i].emplace();
          Policy& s = *slim[i];
          s = *firmware[i].policy;  // then without its connections
          s.DeviceConnections.reset();
        }
        e.FirmwarePolicy = slim[i];
        break;
      }
    types::ApplicationDeploySetting wanted;
    std::unordered_set<int> seen;
    for (const auto& p : apps) {
      if (!p.devices.contains(d.Device.DeviceID)) continue;
      for (int id : p.policy->Settings->ApplicationDeploy->Applications)
        if (seen.insert(id).second) wanted.Applications.push_back(id);
    }
    e.ApplicationPolicySettings = std::move(wanted);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<types::DesiredFirmware> Handler::getDesiredFirmware(const std::string& reason,
                                                                  const DeviceWithPolicies& entry) {
  if (!entry.FirmwarePolicy) return std::nullopt;
  const Device& d = entry.Info.Device;
  if (!d.HardwareID) {
    nw::log::Warnf("Device: %q has no HardwareID when updating desired firmware, aborting", d.DeviceID);
    return std::nullopt;
  }
  types::FirmwarePolicyType rule;
  if (entry.FirmwarePolicy->Settings && entry.FirmwarePolicy->Settings->FirmwareDeploy)
    rule = entry.FirmwarePolicy->Settings->FirmwareDeploy->FirmwarePolicyRule;
  auto desired = entry.Info.DesiredFirmwareForDevice(rule, GetRecommendedFirmwareRule());
  auto suffix = [&](const std::string& first) {
    return Sprintf("%s. DeviceID: %q HardwareID: %q CurrentFirmware: %q PolicyType: %q Reason: %q", first, d.DeviceID,
                   *d.HardwareID, types::String(d.FirmwareVersion), std::string(rule.DisplayName()), reason);
  };
  if (desired) {
    nw::log::Debugf("%s", suffix(Sprintf("Setting desired firmware version to: %s", types::String(desired->Version))));
    return *desired;
  }
  if (desired.error().Is(types::ErrNoMatchingDesiredFirmware))
    nw::log::Debugf("%s", suffix("Setting desired firmware version to: nil"));
  else
    nw::log::Warnf("%s", suffix(Sprintf("Error when calculating desired firmware err: %v", desired.error())));
  return std::nullopt;
}

types::FirmwareInformation Handler::getFirmwareInfo(const types::RecommendedFirmwareRule& rule,
                                                    const DeviceWithModel& device) {
  types::FirmwareInformation empty;
  empty.IsUnknown = true;
  if (!device.Device.HardwareID) return empty;
  auto list = device.SelectableFirmwareForDevice(false, false, rule);
  if (list.empty()) return empty;
  const std::string current = types::String(device.Device.FirmwareVersion);
  types::FirmwareInformation info;
  info.LatestVersion = list.back().Version;
  info.IsLatest = current == list.back().Version;
  const std::string track = device.Device.GetCurrentFirmwareTrack();
  if (track.empty()) return empty;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->Track == track) {
      info.Track = types::FirmwareTrack{track, current == it->Version, it->Version};
      break;
    }
  info.IsUnknown = false;
  return info;
}

void Handler::updateDesiredDeploymentsForFirmware(const std::string& reason, std::vector<DeviceWithPolicies> list) {
  auto ids = latestDeviceRequestIDFW_.incrementMultipleDevicesLatestRequestID(list);
  const auto siteRule = GetRecommendedFirmwareRule();
  auto skipped = [&](const std::string& deviceID) {
    const uint32_t mine = ids[deviceID];
    uint32_t latest = latestDeviceRequestIDFW_.getLatestDeviceRequestID(deviceID);
    if (mine == latest) return false;
    nw::log::Debugf("[%v] Skipping setting desired FW since this request ID (%d) is not the same as the latest one (%d)",
                    deviceID, mine, latest);
    return true;
  };
  // The computed fields, written a chunk of devices per transaction: a
  // recomputation of the whole site is one write per device, and a
  // transaction per device would cost a commit each.
  constexpr size_t kChunk = 100;
  std::vector<std::pair<DeviceWithPolicies*, Device>> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    auto tx = eventSource_->MustBegin(true);
    std::vector<std::string> written;
    for (auto& [entry, partial] : pending) {
      Device stored;
      // A device that left since the list was read keeps what its leave
      // cleared.
      if (!tx.Get(partial.DeviceID, &stored) || !stored.PartOfSite()) continue;
      // Compared again where the store is decided: a newer computation
      // that took its number meanwhile is the one that counts.
      if (skipped(partial.DeviceID)) continue;
      partial.Firmware = stored.Firmware.value_or(types::Firmware{});
      auto rec = entry->Info.RecommendedFirmware(siteRule, *entry->FirmwarePolicy);
      // The upgrade flag follows from the same recommendation, in the same
      // write: a manual policy's device not on its recommended version.
      partial.Firmware->HasAvailableRecommendedUpgrade =
          UpgradeAvailable(rec, *entry->FirmwarePolicy, stored.FirmwareVersion);
      if (rec) partial.Firmware->RecommendedSelectable = std::move(*rec);
      partial.Firmware->IsUnsupported = entry->Info.HasUnsupportedFirmware();
      tx.MustPut(partial);
      written.push_back(partial.DeviceID);
    }
    if (written.empty())
      tx.MustRollback();
    else
      tx.MustCommit();
    for (const auto& id : written) devicesTriedDesiredFW_.setHasTriedToSetDesired(id);
    pending.clear();
  };
  for (auto& entry : list) {
    Device& dev = entry.Info.Device;
    if (!dev.PartOfSite() || !dev.HardwareID || !entry.FirmwarePolicy) continue;
    if (!entry.Info.Model) {
      // A wait for the model: what is computed so far is written first.
      flush();
      if (auto m = ensureDeviceModelFirmwareIsSet(*dev.HardwareID, timings_.ModelWait))
        entry.Info.Model = std::move(*m);
      else
        nw::log::Warnf("Could not find DeviceModel with firmware set for device: %q", dev.DeviceID);
    }
    if (skipped(dev.DeviceID)) continue;

    Device partial;
    partial.DeviceID = dev.DeviceID;
    if (entry.Info.Model) partial.DesiredFirmware = getDesiredFirmware(reason, entry);
    partial.FirmwareInformation = getFirmwareInfo(siteRule, entry.Info);
    pending.emplace_back(&entry, std::move(partial));
    if (pending.size() >= kChunk) flush();
  }
  flush();
}

types::Device Handler::readDeviceAfterGate(const Device& given) {
  auto tx = eventSource_->MustBegin(false);
  Device d;
  auto r = tx.Get(given.DeviceID, &d);
  tx.MustRollback();
  if (!r) {
    nw::log::Warnf("Failed to get device after updating desired deployments: %s, err: %v", given.DeviceID, r.error());
    // The caller goes on checking the device it gave: an empty record
    // would be checked as a device without firmware.
    return given;
  }
  return d;
}

types::Device Handler::updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(const Device& device) {
  if (types::String(device.HardwareID).empty() || types::String(device.FirmwareVersion).empty()) return device;
  MutexLock l(lastDesiredFirmwareCheckLock_);
  const auto now = time_->Now();
  if (!devicesTriedDesiredFW_.neverTriedToSetDesired(device.DeviceID) &&
      !(now - lastDesiredFirmwareCheck_ > timings_.DesiredFirmwareGate))
    return device;
  lastDesiredFirmwareCheck_ = now;
  auto pairs = DevicesWithPolicies({getDeviceWithModel(device.DeviceID)});
  updateDesiredDeploymentsForFirmware("passed check interval", pairs);
  for (const auto& p : pairs) devicesTriedDesiredFW_.setHasTriedToSetDesired(p.Info.Device.DeviceID);
  return readDeviceAfterGate(device);
}

types::Device Handler::maybeUpdateDesiredDeploymentsUVRO(const std::vector<int>& appIDs, const Device& device) {
  if (types::String(device.HardwareID).empty() || types::String(device.FirmwareVersion).empty()) return device;
  bool ask = devicesTriedDesiredUVRO_.neverTriedToSetDesired(device.DeviceID);
  if (!ask && !appIDs.empty()) {
    MutexLock l(lastDeviceAppsRequestLock_);
    auto it = lastDeviceAppsRequest_.find(device.DeviceID);
    if (it == lastDeviceAppsRequest_.end()) {
      ask = true;
    } else {
      for (int id : appIDs)
        if (std::find(it->second.begin(), it->second.end(), id) == it->second.end()) ask = true;
    }
  }
  if (!ask) return device;
  // This device first, so that the batch it waits for is the one that has
  // it. A device never asked for yet (after a start) brings along every
  // other such site device: the engine checks one device's apps at a time,
  // and one hand-over then serves the whole site instead of one device per
  // interval.
  std::vector<std::string> ids = {device.DeviceID};
  if (devicesTriedDesiredUVRO_.neverTriedToSetDesired(device.DeviceID))
    for (const auto& d : allSiteDevices())
      if (d.DeviceID != device.DeviceID && !types::String(d.HardwareID).empty() &&
          !types::String(d.FirmwareVersion).empty() && devicesTriedDesiredUVRO_.neverTriedToSetDesired(d.DeviceID))
        ids.push_back(d.DeviceID);
  auto done = batch_->WaitUntilTrigger();
  batch_->AddMultiple(ids);
  // The hand-over thread ends with the deployer: a check still waiting then
  // gives up rather than hold its policy job past the stop.
  if (!done->Wait(stop_)) return device;
  return readDeviceAfterGate(device);
}

void Handler::updateDesiredUVROs(std::vector<batching::KeyWithData> items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (auto& i : items) ids.push_back(std::move(i.Key));
  auto pairs = DevicesWithPolicies(devicesWithModels(ids));
  // Asked for, whatever the answer: a later check asks again only for an
  // app it has not asked for.
  for (const auto& p : pairs) {
    devicesTriedDesiredUVRO_.setHasTriedToSetDesired(p.Info.Device.DeviceID);
    MutexLock l(lastDeviceAppsRequestLock_);
    lastDeviceAppsRequest_[p.Info.Device.DeviceID] =
        p.ApplicationPolicySettings ? p.ApplicationPolicySettings->Applications : std::vector<int>{};
  }
  if (auto r = deviceInfoProvider_->GetDeviceSwInfo(stop_, pairs); !r) {
    nw::log::Warnf("Failed to obtain desired deployments for %d devices: %v", ids.size(), r.error());
    return;
  }
  auto system = SystemManagedUVROPolicyExists();
  if (!system) nw::log::Warnf("System managed UVRO policy does not exist so will not update DeviceSoftwareUpdate");
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Errorf("Failed to start transaction: %v", tx.error());
    return;
  }
  const auto withAppPolicy = devicesWithApplicationDeployPoliciesTx(*tx);
  for (const auto& p : pairs) setDesiredDeploymentsUVRO(*tx, p, withAppPolicy, system ? &*system : nullptr);
  if (auto r = tx->Commit(); !r) nw::log::Errorf("Failed to commit transaction: %v", r.error());
}

void Handler::setDesiredDeploymentsUVRO(eventsource::Transaction& tx, const DeviceWithPolicies& pair,
                                        const std::unordered_set<std::string>& withAppPolicy, const Policy* system) {
  const Device& d = pair.Info.Device;
  const auto& cloud = d.DesiredApplications;
  if (pair.ApplicationPolicySettings) {
    if (cloud && !cloud->empty()) {
      for (const auto& a : *cloud)
        nw::log::Debugf("[%s] Setting desired application: ID %d, Version %q", d.DeviceID, a.ID, a.Version);
    } else {
      nw::log::Debugf("[%v] No desired application versions found for version %v and hardware ID %v", d.DeviceID,
                      types::String(d.FirmwareVersion), types::String(d.HardwareID));
    }
  }
  Device stored;
  if (auto r = tx.Get(d.DeviceID, &stored); !r) {
    nw::log::Warnf("[%v] Failed to get device during desired update, aborting: %v", d.DeviceID, r.error());
    return;
  }
  std::vector<types::DesiredApplication> list;
  if (cloud && withAppPolicy.contains(d.DeviceID)) {
    list = *cloud;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  }
  // The desired list and the software-update summary it implies are one
  // write: each write of a device re-reads, merges and publishes the whole
  // record while holding the store's writer.
  auto update = system ? SoftwareUpdateFor(stored, list, *system) : std::nullopt;
  if (system && !update) {
    stored.DesiredApplications = std::move(list);
    stored.DeviceSoftwareUpdate.reset();
    if (auto r = tx.ReplaceOptimistic(stored); !r)
      nw::log::Warnf("[%v] Failed to replace device when updating desired deployments: %v", d.DeviceID, r.error());
    return;
  }
  Device partial;
  partial.DeviceID = d.DeviceID;
  partial.DesiredApplications = std::move(list);
  partial.DeviceSoftwareUpdate = std::move(update);
  if (auto r = tx.Put(partial); !r)
    nw::log::Warnf("[%v] Failed to put device when updating desired deployments: %v", d.DeviceID, r.error());
}

}  // namespace nw::devicesoftwaredeployer
