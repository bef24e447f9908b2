// The deployer's read side (devices with their models and firmware
// policies, the fixed app policies, the installable apps), the
// upgrade-available flag and the pending-software summary of each device,
// and the policy look-ups that several parts of the deployer share.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::DeviceModel;
using types::DeviceWithModel;
using types::Policy;

namespace {

constexpr std::string_view kSiteDevices = "IsPartOfSite";

// Pairs devices with the models stored under their hardware IDs.
std::vector<DeviceWithModel> Pair(const eventsource::OrderedMap<Device>& devices,
                                  const std::map<std::string, DeviceModel>& models) {
  std::vector<DeviceWithModel> out;
  out.reserve(devices.Len());
  for (const auto& id : devices.Order()) {
    DeviceWithModel w;
    w.Device = devices.Map().at(id);
    if (w.Device.HardwareID)
      if (auto m = models.find(*w.Device.HardwareID); m != models.end()) w.Model = m->second;
    out.push_back(std::move(w));
  }
  return out;
}

bool HasAppSetting(const Policy& p) { return p.Settings && p.Settings->ApplicationDeploy.has_value(); }
bool HasFirmwareSetting(const Policy& p) { return p.Settings && p.Settings->FirmwareDeploy.has_value(); }

}  // namespace

// The devices paired with their firmware policies in a write transaction;
// when that fails it is logged and the transaction rolled back.
std::optional<std::vector<deviceWithModelAndFirmwarePolicy>> Handler::pairedOrRolledBack(
    eventsource::Transaction& tx, const std::vector<DeviceWithModel>& devices) {
  auto pairs = getDeviceWithModelFirmwarePoliciesTx(tx, devices);
  if (pairs) return std::move(*pairs);
  nw::log::Warnf("Failed to get DevicesWithModels' firmware policies: %v", pairs.error());
  Must(tx.Rollback());
  return std::nullopt;
}

DeviceWithModel Handler::getDeviceWithModel(const std::string& deviceID) {
  auto tx = eventSource_->MustBegin(false);
  auto d = getDeviceWithModelTx(tx, deviceID);
  tx.MustRollback();
  return d;
}

DeviceWithModel Handler::getDeviceWithModelTx(eventsource::Transaction& tx, const std::string& deviceID) {
  DeviceWithModel w;
  tx.MustGet(deviceID, &w.Device);
  if (w.Device.PartOfSite() && w.Device.HardwareID) {
    DeviceModel m;
    if (!tx.Get(*w.Device.HardwareID, &m)) m = DeviceModel{};
    w.Model = std::move(m);
  }
  return w;
}

std::vector<DeviceWithModel> Handler::allSiteDevicesWithModels() {
  auto tx = eventSource_->MustBegin(false);
  auto devices = tx.MustValueMapWhere<Device>(-1, -1, "", "", kSiteDevices);
  auto models = tx.MustValueMap<DeviceModel>();
  tx.MustRollback();
  return Pair(devices, models);
}

std::vector<DeviceWithModel> Handler::devicesWithModels(const std::vector<std::string>& deviceIDs) {
  auto tx = eventSource_->Begin(false);
  if (!tx) {
    nw::log::Errorf("Failed to start transaction: %v", tx.error());
    return {};
  }
  auto out = devicesWithModelsTx(*tx, deviceIDs);
  Must(tx->Rollback());
  return out;
}

std::vector<DeviceWithModel> Handler::devicesWithModelsTx(eventsource::Transaction& tx,
                                                          const std::vector<std::string>& deviceIDs) {
  if (deviceIDs.empty()) return {};
  // Every ID is a bound parameter: none reaches the statement's text.
  std::string where = std::string(kSiteDevices) + " AND HardwareID IS NOT NULL AND HardwareID != ? AND id IN (";
  eventsource::Args args;
  args.reserve(deviceIDs.size() + 1);
  args.emplace_back("");
  for (size_t i = 0; i < deviceIDs.size(); ++i) {
    where += i ? ",?" : "?";
    args.emplace_back(deviceIDs[i]);
  }
  where += ")";
  auto devices = tx.MustValueMapWhere<Device>(-1, -1, "", "", where, std::move(args));
  auto models = tx.MustValueMap<DeviceModel>();
  return Pair(devices, models);
}

std::vector<DeviceWithModel> Handler::getDeviceWithModelsByHardwareID(const std::string& hardwareID) {
  auto tx = eventSource_->MustBegin(false);
  auto devices = tx.MustValueMapWhere<Device>(-1, -1, "", "", "IsPartOfSite AND HardwareID = ?", {hardwareID});
  if (devices.Len() == 0) {
    tx.MustRollback();
    return {};
  }
  DeviceModel m;
  auto got = tx.Get(hardwareID, &m);
  tx.MustRollback();
  std::vector<DeviceWithModel> out;
  if (!got && !got.error().Is(eventsource::ErrNotFound)) {
    nw::log::Warnf("Failed to get device model %q: %v", hardwareID, got.error());
    return {};
  }
  for (const auto& id : devices.Order()) {
    DeviceWithModel w;
    w.Device = devices.Map().at(id);
    if (got) w.Model = m;
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<deviceWithModelAndFirmwarePolicy>> Handler::getDeviceWithModelFirmwarePoliciesTx(
    eventsource::Transaction& tx, const std::vector<DeviceWithModel>& devices) {
  auto it = tx.Iterate<Policy>();
  if (!it) return Err("failed to get iterator: %w", it.error());
  std::unordered_map<std::string, const DeviceWithModel*> byID;
  for (const auto& d : devices) byID.emplace(d.Device.DeviceID, &d);
  std::vector<deviceWithModelAndFirmwarePolicy> out;
  auto close = [&] {
    if (auto r = it->Close(); !r) nw::log::Warnf("Failed to close iterator: %v", r.error());
  };
  while (it->Next()) {
    auto p = it->Value();
    if (!p) {
      close();
      return Err("unable to get iterator value: %w", p.error());
    }
    if (!HasFirmwareSetting(*p) || !p->DeviceConnections) continue;
    for (const auto& c : *p->DeviceConnections)
      if (auto d = byID.find(c.DeviceID); d != byID.end()) out.push_back({*d->second, *p});
  }
  if (auto e = it->Err(); !e) {
    close();
    return Err("failed to iterate over devices: %v", e.error());
  }
  close();
  return out;
}

std::optional<DeviceModel> Handler::ensureDeviceModelFirmwareIsSet(const std::string& hardwareID, Nanos timeout) {
  const auto begun = time_->Steady();
  for (;;) {
    if (time_->Since(begun) >= timeout || stop_.Done()) return std::nullopt;
    auto tx = eventSource_->MustBegin(false);
    DeviceModel m;
    auto got = tx.Get(hardwareID, &m);
    tx.MustRollback();
    if (got && m.Firmware) return m;
    // A model without firmware, or none yet: both wait before the next
    // read, so a waiting device never spins on the store.
    if (!time_->Sleep(stop_, timings_.ModelPoll)) return std::nullopt;
  }
}

std::optional<Policy> Handler::SystemManagedUVROPolicyExists() {
  auto tx = eventSource_->Begin(false);
  if (!tx) return std::nullopt;
  Policy p;
  auto got = tx->Get(std::string(kSystemManagedUVROPolicyID), &p);
  Must(tx->Rollback());
  if (!got) return std::nullopt;
  return p;
}

std::optional<Policy> Handler::UserManagedUVROPolicyExists() {
  auto tx = eventSource_->MustBegin(false);
  Policy p;
  auto got = tx.Get(std::string(kUserManagedUVROPolicyID), &p);
  tx.MustRollback();
  if (!got) return std::nullopt;
  return p;
}

std::vector<InstallableUVRO> Handler::InstallableUVROs() {
  std::vector<InstallableUVRO> out;
  for (const auto& app : types::makers::kDefaultUserManagedApps) {
    bool prebundled = false;
    for (const auto& s : deviceInfoProvider_->SupportedApplications())
      if (s.ID == app.id) {
        prebundled = s.IsPrebundled;
        break;
      }
    if (!prebundled) out.push_back({app.id, std::string(app.name)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.NiceName < b.NiceName; });
  return out;
}

Result<std::vector<std::string>> Handler::InstallableUVROForDevices(const std::vector<std::string>& deviceIDs,
                                                                    int appID) {
  if (deviceIDs.empty()) return Err("DeviceIDs input is empty");
  if (appID == 0) return Err("UVRO ID is invalid");
  auto tx = eventSource_->Begin(false);
  if (!tx) return Unexpected(tx.error());
  std::vector<std::string> out;
  for (const auto& id : deviceIDs) {
    Device d;
    if (auto r = tx->Get(id, &d); !r) {
      Must(tx->Rollback());
      return Err("failed to get device %q: %w", id, r.error());
    }
    if (d.IsUvroInstalled(appID) || !d.DesiredApplications) continue;
    for (const auto& a : *d.DesiredApplications)
      if (a.ID == appID) out.push_back(id);
  }
  Must(tx->Rollback());
  return out;
}

// --- the upgrade-available flag -------------------------------------------------------

void Handler::updateHasAvailableRecommendedUpgradeTx(eventsource::Transaction& tx,
                                                     const types::RecommendedFirmwareRule& rule,
                                                     const deviceWithModelAndFirmwarePolicy& given) {
  DeviceWithModel d = given.DeviceWithModel;
  if (auto r = tx.Get(d.Device.DeviceID, &d.Device); !r) {
    nw::log::Warnf("Failed to get device when updating HasAvailableRecommendUpgrade: %v", r.error());
    d.Device = given.DeviceWithModel.Device;
  }
  putUpgradeFlagTx(tx, rule, d, given.Policy);
}

void Handler::putUpgradeFlagTx(eventsource::Transaction& tx, const types::RecommendedFirmwareRule& rule,
                               const DeviceWithModel& d, const Policy& policy) {
  auto recommended = d.RecommendedFirmware(rule, policy);
  const bool flag = UpgradeAvailable(recommended, policy, d.Device.FirmwareVersion);
  Device partial;
  partial.DeviceID = d.Device.DeviceID;
  partial.Firmware = d.Device.Firmware.value_or(types::Firmware{});
  partial.Firmware->HasAvailableRecommendedUpgrade = flag;
  if (auto r = tx.Put(partial); !r) nw::log::Warnf("Failed to put device %v: %v", partial.DeviceID, r.error());
}

void Handler::updateHasAvailableRecommendedUpgrade(const deviceWithModelAndFirmwarePolicy& given) {
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Unable to start transaction: %v", tx.error());
    return;
  }
  deviceWithModelAndFirmwarePolicy d = given;
  if (auto r = tx->Get(d.DeviceWithModel.Device.DeviceID, &d.DeviceWithModel.Device); !r) {
    nw::log::Warnf("Failed to get device %s: %v", given.DeviceWithModel.Device.DeviceID, r.error());
    Must(tx->Rollback());
    return;
  }
  auto rule = GetRecommendedFirmwareRule();
  updateHasAvailableRecommendedUpgradeTx(*tx, rule, d);
  if (auto r = tx->Commit(); !r)
    nw::log::Warnf("Failed to commit device %s: %v", given.DeviceWithModel.Device.DeviceID, r.error());
}

void Handler::updateHasAvailableRecommendedUpgradeForDevicesWithModel(const std::vector<DeviceWithModel>& devices) {
  if (devices.empty()) return;
  // The rule is read before the write transaction begins: its read takes a
  // transaction of its own on the shared database.
  auto rule = GetRecommendedFirmwareRule();
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Unable to start transaction: %v", tx.error());
    return;
  }
  auto pairs = pairedOrRolledBack(*tx, devices);
  if (!pairs) return;
  for (const auto& p : *pairs) updateHasAvailableRecommendedUpgradeTx(*tx, rule, p);
  if (auto r = tx->Commit(); !r) nw::log::Warnf("Failed to commit: %v", r.error());
}

void Handler::updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(const Policy& policy) {
  std::vector<std::string> ids;
  if (policy.DeviceConnections)
    for (const auto& c : *policy.DeviceConnections) ids.push_back(c.DeviceID);
  if (ids.empty()) return;
  auto rule = GetRecommendedFirmwareRule();
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Unable to start transaction: %v", tx.error());
    return;
  }
  for (auto& d : devicesWithModelsTx(*tx, ids)) updateHasAvailableRecommendedUpgradeTx(*tx, rule, {std::move(d), policy});
  if (auto r = tx->Commit(); !r) nw::log::Warnf("Failed to commit: %v", r.error());
}

// --- the pending-software summary --------------------------------------------------------

void Handler::updateFirmwareInDeviceSoftwareUpdate(const std::vector<DeviceWithModel>& devices) {
  if (devices.empty()) return;
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to start transaction, so can't update DeviceSoftwareUpdate: %v", tx.error());
    return;
  }
  auto pairs = pairedOrRolledBack(*tx, devices);
  if (!pairs) return;
  for (const auto& p : *pairs) {
    const std::string& id = p.DeviceWithModel.Device.DeviceID;
    Device d;
    if (auto r = tx->Get(id, &d); !r) {
      nw::log::Warnf("Failed to get device %s, so can't update DeviceSoftwareUpdate: %v", id, r.error());
      Must(tx->Rollback());
      return;
    }
    auto wanted = d.ActiveDesiredFirmware(true, p.Policy);
    const std::string version = types::String(wanted.Version);
    if (!version.empty() && version != types::String(d.FirmwareVersion)) {
      Device partial;
      partial.DeviceID = id;
      partial.DeviceSoftwareUpdate = d.DeviceSoftwareUpdate.value_or(types::DeviceSoftwareUpdate{});
      partial.DeviceSoftwareUpdate->Firmware = types::AvailableFirmwareUpdate{types::String(wanted.Track), version};
      if (auto r = tx->Put(partial); !r) {
        nw::log::Warnf("Failed to put device %s, so can't update DeviceSoftwareUpdate: %v", id, r.error());
        Must(tx->Rollback());
        return;
      }
    } else if (d.DeviceSoftwareUpdate && d.DeviceSoftwareUpdate->Apps.empty()) {
      d.DeviceSoftwareUpdate.reset();
      if (auto r = tx->ReplaceOptimistic(d); !r) {
        nw::log::Warnf("Failed to replace device %s, so can't set DeviceSoftwareUpdate to nil: %v", id, r.error());
        Must(tx->Rollback());
        return;
      }
    }
  }
  if (auto r = tx->Commit(); !r)
    nw::log::Warnf("Failed to commit transaction, so can't update DeviceSoftwareUpdate: %v", r.error());
}

void Handler::updateApplicationsInDeviceSoftwareUpdate(const std::string& deviceID,
                                                       const std::vector<types::DesiredApplication>& desired,
                                                       const Policy& policy) {
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to start transaction, so can't update DeviceSoftwareUpdate: %v", tx.error());
    return;
  }
  updateApplicationsInDeviceSoftwareUpdateTx(*tx, deviceID, desired, policy);
  if (auto r = tx->Commit(); !r)
    nw::log::Warnf("Failed to commit transaction, so can't update DeviceSoftwareUpdate: %v", r.error());
}

bool UpgradeAvailable(const std::optional<types::SelectableFirmware>& recommended, const Policy& policy,
                      const std::optional<std::string>& current) {
  return recommended && types::IsTrue(policy.Manual) && current && *current != recommended->Version;
}

std::optional<types::DeviceSoftwareUpdate> SoftwareUpdateFor(const Device& d,
                                                             const std::vector<types::DesiredApplication>& desired,
                                                             const Policy& policy) {
  if (d.DeviceSoftwareUpdate && desired.empty() && !d.DeviceSoftwareUpdate->Firmware) return std::nullopt;
  std::unordered_set<int> inPolicy;
  if (HasAppSetting(policy))
    for (int id : policy.Settings->ApplicationDeploy->Applications) inPolicy.insert(id);
  std::unordered_map<int, std::string> installed;
  if (d.InstalledApplications)
    for (const auto& a : *d.InstalledApplications) installed.emplace(a.ID, a.Version);
  auto update = d.DeviceSoftwareUpdate.value_or(types::DeviceSoftwareUpdate{});
  update.Apps.clear();
  for (const auto& a : desired) {
    if (!inPolicy.contains(a.ID)) continue;
    auto it = installed.find(a.ID);
    if (it != installed.end() && it->second == a.Version) continue;
    update.Apps.push_back({a.ID, a.Name, a.Version});
  }
  return update;
}

void Handler::updateApplicationsInDeviceSoftwareUpdateTx(eventsource::Transaction& tx, const std::string& deviceID,
                                                         const std::vector<types::DesiredApplication>& desired,
                                                         const Policy& policy) {
  Device d;
  if (auto r = tx.Get(deviceID, &d); !r) {
    nw::log::Warnf("Failed to get device %s, so can't update DeviceSoftwareUpdate: %v", deviceID, r.error());
    return;
  }
  auto update = SoftwareUpdateFor(d, desired, policy);
  if (!update) {
    d.DeviceSoftwareUpdate.reset();
    if (auto r = tx.ReplaceOptimistic(d); !r)
      nw::log::Warnf("Failed to replace device %s, so can't set DeviceSoftwareUpdate to nil: %v", deviceID, r.error());
    return;
  }
  Device partial;
  partial.DeviceID = deviceID;
  partial.DeviceSoftwareUpdate = std::move(*update);
  if (auto r = tx.Put(partial); !r)
    nw::log::Warnf("Failed to put device %s, so can't update DeviceSoftwareUpdate: %v", deviceID, r.error());
}

// --- policy look-ups ---------------------------------------------------------------------

std::optional<Policy> Handler::getDeviceFirmwareDeployPolicy(const std::string& deviceID) {
  auto tx = eventSource_->MustBegin(false);
  auto all = tx.ValueMap<Policy>();
  tx.MustRollback();
  if (!all) {
    nw::log::Warnf("Failed to get all policies: %v", all.error());
    return std::nullopt;
  }
  for (auto& [id, p] : *all)
    if (HasFirmwareSetting(p) && p.HasDeviceConnection(deviceID)) return std::move(p);
  return std::nullopt;
}

std::pair<std::vector<Policy>, std::vector<Policy>> Handler::allFirmwareAndApplicationPolicies() {
  auto tx = eventSource_->Begin(false);
  if (!tx) {
    nw::log::Errorf("Failed to start transaction: %v", tx.error());
    return {};
  }
  auto all = tx->ValueMap<Policy>();
  Must(tx->Rollback());
  if (!all) {
    nw::log::Warnf("Failed to get all policies: %v", all.error());
    return {};
  }
  std::pair<std::vector<Policy>, std::vector<Policy>> out;
  for (auto& [id, p] : *all) {
    if (HasFirmwareSetting(p)) out.first.push_back(p);
    if (HasAppSetting(p)) out.second.push_back(p);
  }
  return out;
}

std::vector<Policy> Handler::getDeviceApplicationDeployPolicies(eventsource::Transaction& tx,
                                                                const std::string& deviceID) {
  auto all = tx.ValueMap<Policy>();
  if (!all) {
    nw::log::Warnf("Failed to get all policies: %v", all.error());
    return {};
  }
  std::vector<Policy> out;
  for (const auto& [id, p] : *all) {
    if (!HasAppSetting(p) || !p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections)
      if (c.DeviceID == deviceID) out.push_back(p);
  }
  return out;
}

std::unordered_set<std::string> Handler::devicesWithApplicationDeployPoliciesTx(eventsource::Transaction& tx) {
  auto all = tx.ValueMap<Policy>();
  if (!all) {
    nw::log::Warnf("Failed to get all policies: %v", all.error());
    return {};
  }
  std::unordered_set<std::string> out;
  for (const auto& [id, p] : *all)
    if (HasAppSetting(p) && p.DeviceConnections)
      for (const auto& c : *p.DeviceConnections) out.insert(c.DeviceID);
  return out;
}

std::vector<Device> Handler::policyDevicesWithTx(eventsource::Transaction& tx,
                                                 const std::vector<types::DevicePolicyConnection>& connections) {
  std::vector<Device> out;
  for (const auto& c : connections) {
    Device d;
    if (auto r = tx.Get(c.DeviceID, &d); !r) {
      nw::log::Warnf("Policy has a DeviceConnection to device %q but failed to obtain it: %v", c.DeviceID, r.error());
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace nw::devicesoftwaredeployer
