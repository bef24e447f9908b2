// The firmware policies the deployer keeps: the recommended one, which
// every site device without another firmware policy joins, and the hidden
// channel policies of the early tracks.

#include <unordered_map>
#include <unordered_set>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"
#include "storage/types/uuid.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::DevicePolicyConnection;
using types::FirmwarePolicyType;
using types::Policy;

namespace {

bool IsFirmwarePolicy(const Policy& p) { return p.Settings && p.Settings->FirmwareDeploy.has_value(); }

std::string NewPolicyID() {
  auto id = types::NewRandomUUID();
  if (!id) throw MustError(Errorf("failed to make a policy ID: %w", id.error()));
  return id->String();
}

types::VexoSettings FirmwareSettings(const FirmwarePolicyType& rule) {
  types::VexoSettings s;
  s.FirmwareDeploy = types::FirmwareDeploySetting{rule};
  return s;
}

types::IntervalSchedule Window(unsigned fromHour, unsigned toHour) {
  types::IntervalSchedule s;
  s.Start = {fromHour, 0};
  s.End = {toHour, 0};
  return s;
}

// A channel policy as first stored.
Policy ChannelPolicy(const FirmwarePolicyType& rule) {
  using namespace types::firmwarepolicy;
  Policy p;
  p.ID = NewPolicyID();
  p.Name = std::string(rule);
  p.Hidden = true;
  p.Settings = FirmwareSettings(rule);
  p.DeviceConnections = std::vector<DevicePolicyConnection>{};
  const auto& tuzo = TuzoPolicyRules();
  if (rule == TuzoWeeklyNightly || rule == BetaChannelNightly) {
    p.Manual = false;
    p.IntervalSchedule = Window(3, 4);
  } else if (std::find(tuzo.begin(), tuzo.end(), rule) != tuzo.end()) {
    p.Manual = false;
    p.IntervalSchedule = Window(0, 24);
  } else {
    p.Manual = true;
  }
  return p;
}

}  // namespace

std::optional<Policy> Handler::policyExists(const FirmwarePolicyType& rule) {
  auto tx = eventSource_->MustBegin(false);
  auto all = tx.ValueMap<Policy>();
  tx.MustRollback();
  if (!all) return std::nullopt;
  for (auto& [id, p] : *all)
    if (IsFirmwarePolicy(p) && p.Settings->FirmwareDeploy->FirmwarePolicyRule == rule) return std::move(p);
  return std::nullopt;
}

std::optional<Policy> Handler::OrloRecommendedPolicyExists() {
  return policyExists(types::firmwarepolicy::OrloRecommended);
}

Result<std::vector<std::string>> Handler::getDevicesNotHavingFirmwareDeployPolicy() {
  auto devices = allSiteDevicesWithModels();
  auto tx = eventSource_->MustBegin(false);
  auto all = tx.ValueMap<Policy>();
  tx.MustRollback();
  if (!all) return Unexpected(all.error());
  std::unordered_set<std::string> connected;
  for (const auto& [id, p] : *all) {
    if (!IsFirmwarePolicy(p) || !p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections) connected.insert(c.DeviceID);
  }
  std::vector<std::string> out;
  for (const auto& d : devices)
    if (!connected.contains(d.Device.DeviceID)) out.push_back(d.Device.DeviceID);
  return out;
}

std::string Handler::addOrUpdateOrloRecommendedPolicy() {
  if (auto existing = OrloRecommendedPolicyExists()) {
    auto p = removeDuplicateDeviceConnections(addMissingDeviceIDsToOrloRecommendedPolicy(std::move(*existing)));
    if (!(types::IsTrue(p.SendToCloudDespiteHidden) && types::IsTrue(p.MaintenanceWindowEnabled))) {
      Policy partial;
      partial.ID = p.ID;
      partial.SendToCloudDespiteHidden = true;
      partial.MaintenanceWindowEnabled = true;
      auto tx = eventSource_->MustBegin(true);
      tx.MustPut(partial);
      tx.MustCommit();
    }
    return p.ID;
  }

  auto missing = getDevicesNotHavingFirmwareDeployPolicy();
  if (!missing) return "";
  Policy p;
  p.ID = NewPolicyID();
  p.Name = std::string(kOrloRecommendedPolicyName);
  p.Manual = true;
  p.Hidden = true;
  p.SendToCloudDespiteHidden = true;
  p.MaintenanceWindowEnabled = true;
  p.Settings = FirmwareSettings(types::firmwarepolicy::OrloRecommended);
  std::vector<DevicePolicyConnection> conns;
  conns.reserve(missing->size());
  for (const auto& id : *missing) conns.push_back(types::NewDevicePolicyConnection(id));
  p.DeviceConnections = std::move(conns);

  auto tx = eventSource_->MustBegin(true);
  if (auto r = tx.Put(p); !r) {
    nw::log::Warnf("Failed to Put Orlo Recommended firmware policy: %v", r.error());
    tx.MustRollback();
    return "";
  }
  tx.MustCommit();
  nw::log::Infof("Created Orlo Recommended firmware policy and applied it to all %d site devices",
                 p.DeviceConnections->size());
  return p.ID;
}

Policy Handler::addMissingDeviceIDsToOrloRecommendedPolicy(Policy policy) {
  auto missing = getDevicesNotHavingFirmwareDeployPolicy();
  if (!missing) {
    nw::log::Warnf("getDevicesNotHavingFirmwareDeployPolicy error: %v", missing.error());
    return policy;
  }
  if (missing->empty()) return policy;
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to Begin transaction when adding missing device IDs to Orlo Recommended firmware policy: %v",
                   tx.error());
    return policy;
  }
  auto conns = policyHandler_->AddDeviceConnections(*tx, policy.ID, *missing, true);
  if (!conns) {
    if (auto r = tx->Rollback(); !r) nw::log::Warnf("Failed to roll back: %v", r.error());
    nw::log::Warnf("Failed to add device connections to Orlo Recommended firmware policy: %v", conns.error());
    return policy;
  }
  (void)tx->Commit();  // a failed commit is logged by the database layer
  policy.DeviceConnections = std::move(*conns);
  return policy;
}

Policy Handler::removeDuplicateDeviceConnections(Policy policy) {
  if (!policy.DeviceConnections || policy.DeviceConnections->empty()) return policy;
  // One connection per device: a later one replaces the kept one only when
  // it changed later. Without a time a connection never counts as later,
  // and one with a time is later than one without.
  std::vector<DevicePolicyConnection> kept;
  std::unordered_map<std::string, size_t> at;
  size_t dropped = 0;
  for (const auto& c : *policy.DeviceConnections) {
    auto it = at.find(c.DeviceID);
    if (it == at.end()) {
      at.emplace(c.DeviceID, kept.size());
      kept.push_back(c);
      continue;
    }
    ++dropped;
    auto& k = kept[it->second];
    if (c.StatusChanged && (!k.StatusChanged || *c.StatusChanged > *k.StatusChanged)) k = c;
  }
  if (dropped == 0) return policy;
  Policy changed = policy;
  changed.DeviceConnections = std::move(kept);
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to begin transaction: %v", tx.error());
    return policy;
  }
  if (auto r = tx->Put(changed); !r) {
    nw::log::Warnf("Failed to put policy with deduplicated device connections: %v", r.error());
    (void)tx->Rollback();
    return policy;
  }
  if (auto r = tx->Commit(); !r) {
    nw::log::Warnf("Failed to commit policy with deduplicated device connections: %v", r.error());
    return policy;
  }
  nw::log::Debugf("Removed %d duplicated device connections in the policy %s", dropped, changed.PolicyName());
  // The stored record moved on one version.
  auto reread = eventSource_->MustBegin(false);
  if (Policy now; reread.Get(changed.ID, &now)) changed = std::move(now);
  reread.MustRollback();
  return changed;
}

std::string Handler::ensurePolicyExists(const FirmwarePolicyType& rule) {
  if (auto p = policyExists(rule)) return p->ID;
  auto p = ChannelPolicy(rule);
  auto tx = eventSource_->MustBegin(true);
  if (auto r = tx.Put(p); !r) {
    nw::log::Warnf("Failed to Put %q policy: %v", std::string(rule), r.error());
    tx.MustRollback();
    return "";
  }
  tx.MustCommit();
  nw::log::Infof("Created %q firmware policy", std::string(rule));
  return p.ID;
}

void Handler::ensureTuzoPoliciesExists() {
  MutexLock l(firmwarePoliciesMapLock_);
  for (const auto& rule : TuzoPolicyRules()) {
    auto id = ensurePolicyExists(rule);
    if (!id.empty()) firmwarePoliciesMap_[std::string(rule)] = id;
  }
}

std::vector<FirmwarePolicyType> Handler::FirmwarePolicyRules() {
  if (!tuzoPoliciesEnabled_ && track_.Name() != "beta") return {};
  MutexLock l(firmwarePoliciesMapLock_);
  std::vector<FirmwarePolicyType> out;
  for (const auto& [rule, id] : firmwarePoliciesMap_) out.emplace_back(rule);
  return out;
}

bool Handler::IsSupportedFirmwarePolicyRule(const FirmwarePolicyType& rule) {
  MutexLock l(firmwarePoliciesMapLock_);
  if (!tuzoPoliciesEnabled_ && track_.Name() != "beta") return false;
  return firmwarePoliciesMap_.contains(std::string(rule));
}

std::map<std::string, std::string> Handler::FirmwarePoliciesMap() const {
  MutexLock l(firmwarePoliciesMapLock_);
  return firmwarePoliciesMap_;
}

Result<void> Handler::SetFirmwarePolicyRule(const FirmwarePolicyType& rule, const std::vector<std::string>& deviceIDs) {
  MutexLock l(firmwarePoliciesMapLock_);
  auto target = firmwarePoliciesMap_.find(std::string(rule));
  if (target == firmwarePoliciesMap_.end()) return Err("unknown policy %q", std::string(rule));
  // The devices leave every managed policy and join the target in one
  // transaction: a failure on the way leaves every connection as it was.
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Begin transaction error: %v", tx.error());
    return Unexpected(tx.error());
  }
  for (const auto& [r, id] : firmwarePoliciesMap_) {
    if (auto removed = policyHandler_->RemoveDeviceConnectionWithTx(*tx, id, deviceIDs); !removed) {
      (void)tx->Rollback();
      return removed;
    }
  }
  if (auto added = policyHandler_->AddDeviceConnections(*tx, target->second, deviceIDs, true); !added) {
    nw::log::Warnf("Failed to add device connections to %q firmware policy: %v", std::string(rule), added.error());
    (void)tx->Rollback();
    return Unexpected(added.error());
  }
  return tx->Commit();
}

Result<void> Handler::SetFirmwarePolicyForCellbox(const FirmwarePolicyType& rule) {
  nw::log::Debugf("Devicesoftwaredeployer found FirmwarePolicyType: %s", std::string(rule));
  if (!tuzoPoliciesEnabled_) return Err("cannot set firmware policy rule for cellbox: Tuzo policies are not enabled");
  auto devices = allSiteDevices();
  if (devices.empty()) {
    nw::log::Warnf("No devices in cellbox");
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.DeviceID);
  if (auto r = SetFirmwarePolicyRule(rule, ids); !r) return Err("unable to set firmware policy rule: %w", r.error());
  return {};
}

}  // namespace nw::devicesoftwaredeployer
