// The policy API: policies created, read, changed and removed, applied to
// the site, devices connected and disconnected (one device never carries two
// overlapping policies), pending work cancelled, and the queries by device.
// Every operation works on stored records through the event store; the
// engine learns of each committed change from the store's change stream.

#include <algorithm>
#include <map>
#include <unordered_set>

#include "log/log.hpp"
#include "policies/policy/handler.hpp"
#include "policies/policy/queue.hpp"
#include "storage/types/uuid.hpp"
#include "util/format.hpp"

namespace nw::policy {

using types::Device;
using types::DevicePolicyConnection;
using types::Policy;
using types::PolicyStatus;

namespace {

// Optimistic-lock retries of RemoveSiteApplied before it gives up.
constexpr int kSiteRemoveAttempts = 5;

const types::VexoSettings& SettingsOf(const Policy& p) {
  static const types::VexoSettings kNone;
  return p.Settings ? *p.Settings : kNone;
}

std::vector<DevicePolicyConnection>& ConnectionsOf(Policy& p) {
  if (!p.DeviceConnections) p.DeviceConnections.emplace();
  return *p.DeviceConnections;
}

// Ends an own read transaction; a failing end raises.
void EndRead(eventsource::Transaction& tx) { Must(tx.Rollback()); }

}  // namespace

DevicePolicyConnection Handler::newConnection(const std::string& deviceID) {
  auto c = types::NewDevicePolicyConnection(deviceID);
  c.StatusChanged = timeKeeper_->utcNow();
  return c;
}

// --- creating and reading --------------------------------------------------------

std::string Handler::Create(Policy policy) {
  auto tx = events_->MustBegin(true);
  std::string id = CreateWithTx(tx, std::move(policy));
  tx.MustCommit();
  return id;
}

std::string Handler::CreateWithTx(eventsource::Transaction& tx, Policy policy) {
  if (!policy.ID.empty()) Raise("You should not specify a policy ID");
  // Adjusting would give every connected device an empty root password.
  if (policy.Settings && policy.Settings->RootPassword && policy.Settings->RootPassword->empty())
    Raise("root password must not be empty");
  policy.ID = Must(types::NewRandomUUID()).String();
  policy.DeviceConnections = std::vector<DevicePolicyConnection>{};
  tx.MustPut(policy);
  return policy.ID;
}

std::optional<Policy> Handler::Get(const std::string& id) {
  auto tx = events_->MustBegin(false);
  auto p = GetWithTX(tx, id);
  EndRead(tx);
  return p;
}

std::optional<Policy> Handler::GetWithTX(eventsource::Transaction& tx, const std::string& id) {
  Policy p;
  if (!tx.Get(id, &p)) return std::nullopt;
  return p;
}

// --- updating and removing -------------------------------------------------------

Result<void> Handler::Update(const Policy& policy) {
  auto tx = events_->MustBegin(true);
  if (auto r = UpdateWithTx(tx, policy); !r) {
    Must(tx.Rollback());
    return r;
  }
  return tx.Commit();
}

Result<void> Handler::UpdateWithTx(eventsource::Transaction& tx, Policy policy) {
  if (!tx.MustExist<Policy>(policy.ID))
    return Err("policy with ID %q cannot be updated. It does not exist", policy.ID);
  if (policy.Settings) {
    Policy stored;
    tx.MustGet(policy.ID, &stored);
    // An empty root password leaves the stored one in place.
    if (policy.Settings->RootPassword && policy.Settings->RootPassword->empty())
      policy.Settings->RootPassword = stored.Settings ? stored.Settings->RootPassword : std::nullopt;
    // New settings: every connection starts again at Pending.
    if (stored.NbrConnectedDevices() > 0) {
      std::vector<DevicePolicyConnection> fresh;
      fresh.reserve(stored.DeviceConnections->size());
      for (const auto& c : *stored.DeviceConnections) fresh.push_back(newConnection(c.DeviceID));
      policy.DeviceConnections = std::move(fresh);
    }
  }
  tx.MustPut(policy);
  return {};
}

Result<void> Handler::Remove(const std::string& id) {
  auto tx = events_->MustBegin(true);
  if (!tx.MustExist<Policy>(id)) {
    Must(tx.Rollback());
    return Err("policy with ID %q cannot be removed. It does not exist", id);
  }
  Policy p;
  p.ID = id;
  tx.MustRemove(p);
  return tx.Commit();
}

// --- site application --------------------------------------------------------------

bool Handler::hasOverlapWithExistingSitePolicy(eventsource::Transaction& tx, const Policy& policy) {
  for (const auto& [id, other] : tx.MustValueMap<Policy>()) {
    if (other.ID == policy.ID || !other.SiteConnection) continue;
    if (queue_->settingsHasOverlap(SettingsOf(other), SettingsOf(policy))) return true;
  }
  return false;
}

Result<Policy> Handler::MarkAsSiteApplied(const std::string& id) {
  auto tx = events_->MustBegin(true);
  if (!tx.MustExist<Policy>(id)) {
    Must(tx.Rollback());
    return Err("could not apply site policy. Policy with ID %q does not exist", id);
  }
  Policy stored;
  tx.MustGet(id, &stored);
  if (hasOverlapWithExistingSitePolicy(tx, stored)) {
    Must(tx.Rollback());
    return Err("cannot apply site policy. It overlaps with existing policies");
  }
  Policy partial;
  partial.ID = id;
  partial.SiteConnection = types::SitePolicyConnection{};
  tx.MustPut(partial);
  tx.MustGet(id, &stored);
  if (auto r = tx.Commit(); !r) return Unexpected(r.error());
  return stored;
}

Result<void> Handler::RemoveSiteApplied(const std::string& id) {
  auto tx = events_->MustBegin(true);
  if (!tx.MustExist<Policy>(id)) {
    Must(tx.Rollback());
    return Err("could not remove site policy. Policy with ID %q does not exist", id);
  }
  Result<void> replaced;
  // Bounded: the process-wide writer lock is held meanwhile.
  for (int attempt = 0; attempt < kSiteRemoveAttempts; ++attempt) {
    Policy stored;
    tx.MustGet(id, &stored);
    stored.SiteConnection.reset();
    replaced = tx.ReplaceOptimistic(stored);
    if (replaced || !replaced.error().Is(eventsource::ErrOptimisticLock)) break;
  }
  if (!replaced) {
    Must(tx.Rollback());
    return replaced;
  }
  return tx.Commit();
}

// --- device connections ---------------------------------------------------------------

connectedPolicies::connectedPolicies(eventsource::Transaction& tx) : tx_(tx) {}

const std::vector<const Policy*>& connectedPolicies::Of(const std::string& deviceID) {
  // Read once, on the first device that needs it: a policy carries a
  // connection per site device, so a read per device would decode every
  // connection of the site again for each device connected.
  if (!read_) {
    stored_ = tx_.MustValueMap<Policy>();
    for (const auto& [id, p] : stored_)
      if (p.DeviceConnections)
        for (const auto& c : *p.DeviceConnections) {
          auto& list = byDevice_[c.DeviceID];
          if (list.empty() || list.back() != &p) list.push_back(&p);
        }
    read_ = true;
  }
  static const std::vector<const Policy*> kNone;
  auto it = byDevice_.find(deviceID);
  return it == byDevice_.end() ? kNone : it->second;
}

bool Handler::hasDevicePolicyOverlap(connectedPolicies& stored, const std::string& deviceID, const Policy& policy) {
  for (const Policy* p : stored.Of(deviceID))
    if (queue_->settingsHasOverlap(SettingsOf(*p), SettingsOf(policy))) return true;
  return false;
}

Result<std::vector<DevicePolicyConnection>> Handler::AddDeviceConnections(eventsource::Transaction& tx,
                                                                          const std::string& policyID,
                                                                          const std::vector<std::string>& deviceIDs,
                                                                          bool ignoreIsSupported) {
  if (!tx.MustExist<Policy>(policyID)) return Err("cannot add policy %s. It does not exist", policyID);
  Policy policy;
  tx.MustGet(policyID, &policy);
  std::vector<DevicePolicyConnection> added;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string_view> connected;
  for (const auto& c : ConnectionsOf(policy)) connected.insert(c.DeviceID);
  connectedPolicies stored(tx);
  for (const auto& deviceID : deviceIDs) {
    // A device named twice in one call is connected once.
    if (!seen.insert(deviceID).second || connected.contains(deviceID)) continue;
    if (!tx.MustExist<Device>(deviceID))
      return Err("cannot add policy connection for policy %s for device %s. Device does not exist", policyID,
                 deviceID);
    Device d;
    tx.MustGet(deviceID, &d);
    if (!ignoreIsSupported && !types::IsTrue(d.IsSupported)) {
      nw::log::Debugf("Will not add device %s to policy %s because both its IsSupported and ignoreIsSupported are false",
                      deviceID, policyID);
      continue;
    }
    if (!d.PartOfSite())
      return Err("cannot add policy connection for policy %s for device %s. Device not part of site", policyID,
                 deviceID);
    if (hasDevicePolicyOverlap(stored, deviceID, policy))
      return Err("cannot add policy connection for policy %s for device %s. Settings overlap", policyID, deviceID);
    added.push_back(newConnection(deviceID));
  }
  auto& conns = ConnectionsOf(policy);
  for (auto& c : added) conns.push_back(std::move(c));
  tx.MustPut(policy);
  return conns;
}

Result<void> Handler::RemoveDeviceConnection(const std::string& policyID, const std::vector<std::string>& deviceIDs) {
  auto tx = events_->MustBegin(true);
  if (auto r = RemoveDeviceConnectionWithTx(tx, policyID, deviceIDs); !r) {
    Must(tx.Rollback());
    return r;
  }
  return tx.Commit();
}

Result<void> Handler::RemoveDeviceConnectionWithTx(eventsource::Transaction& tx, const std::string& policyID,
                                                   const std::vector<std::string>& deviceIDs) {
  if (!tx.MustExist<Policy>(policyID))
    return Err("cannot remove DevicePolicyConnection from policy %s. It does not exist", policyID);
  Policy policy;
  tx.MustGet(policyID, &policy);
  const std::unordered_set<std::string> gone(deviceIDs.begin(), deviceIDs.end());
  std::erase_if(ConnectionsOf(policy), [&](const DevicePolicyConnection& c) { return gone.count(c.DeviceID) != 0; });
  tx.MustPut(policy);
  return {};
}

Result<void> Handler::SetDeviceConnections(const std::vector<std::string>& leave, const std::vector<std::string>& join,
                                           const std::vector<std::string>& deviceIDs) {
  auto tx = events_->MustBegin(true);
  auto fail = [&](Error e) -> Result<void> {
    Must(tx.Rollback());
    return Unexpected(std::move(e));
  };
  const std::unordered_set<std::string> devices(deviceIDs.begin(), deviceIDs.end());
  // Rebuilds a connection list keeping the first connection of each device,
  // in order.
  auto fold = [](std::vector<DevicePolicyConnection>& conns) {
    std::unordered_set<std::string> kept;
    std::erase_if(conns, [&](const DevicePolicyConnection& c) { return !kept.insert(c.DeviceID).second; });
  };
  for (const auto& policyID : leave) {
    Policy p;
    if (!tx.Get(policyID, &p)) return fail(Errorf("non-existing policy: %s", policyID));
    auto& conns = ConnectionsOf(p);
    std::erase_if(conns, [&](const DevicePolicyConnection& c) { return devices.count(c.DeviceID) != 0; });
    fold(conns);
    tx.MustPut(p);
  }
  for (const auto& policyID : join) {
    Policy p;
    if (!tx.Get(policyID, &p)) return fail(Errorf("non-existing policy: %s", policyID));
    auto& conns = ConnectionsOf(p);
    std::unordered_set<std::string> done;
    // Read after the writes above: the leaving connections are gone.
    connectedPolicies stored(tx);
    for (const auto& deviceID : deviceIDs) {
      if (!done.insert(deviceID).second || p.HasDeviceConnection(deviceID)) continue;
      Device d;
      if (!tx.Get(deviceID, &d))
        return fail(Errorf("cannot add policy connection for policy %s for device %s. Device does not exist", policyID,
                           deviceID));
      if (!types::IsTrue(d.IsSupported) || !d.PartOfSite()) continue;
      if (hasDevicePolicyOverlap(stored, deviceID, p))
        return fail(
            Errorf("cannot add policy connection for policy %s for device %s. Settings overlap", policyID, deviceID));
      conns.push_back(newConnection(deviceID));
    }
    fold(conns);
    tx.MustPut(p);
  }
  return tx.Commit();
}

// --- cancelling --------------------------------------------------------------------

Result<void> Handler::CancelPolicies(const std::vector<std::string>& deviceIDs, const Policy& policy) {
  auto tx = events_->MustBegin(true);
  std::vector<DevicePolicyConnection> conns = policy.DeviceConnections ? *policy.DeviceConnections
                                                                       : std::vector<DevicePolicyConnection>{};
  int cancelled = 0;
  for (const auto& deviceID : deviceIDs) {
    for (auto& c : conns) {
      if (c.DeviceID != deviceID || c.Status == PolicyStatus::Applying) continue;
      c.SetStatusCanceled();
      c.StatusChanged = timeKeeper_->utcNow();
      cancelled++;
      Device d;
      if (!tx.Get(deviceID, &d)) continue;
      Device partial;
      partial.DeviceID = deviceID;
      partial.FirmwareDeploy = d.FirmwareDeploy ? *d.FirmwareDeploy : types::FirmwareDeploy{};
      partial.FirmwareDeploy->State = types::firmwaredeploystate::Canceled;
      partial.FirmwareDeploy->StateChanged = timeKeeper_->utcNow();
      if (auto r = tx.Put(partial); !r) nw::log::Warnf("Failed to put updated device on policy cancel: %v", r.error());
    }
  }
  Result<void> out;
  if (cancelled > 0) {
    Policy partial;
    partial.ID = policy.ID;
    partial.DeviceConnections = std::move(conns);
    tx.MustPut(partial);
    out = tx.Commit();
  } else {
    Must(tx.Rollback());
  }
  nw::log::Debugf("Cancelled %d jobs", cancelled);
  return out;
}

// --- queries ---------------------------------------------------------------------------

std::vector<Policy> Handler::All(const std::optional<std::string>& id, const std::vector<std::string>& tags) {
  auto tx = events_->MustBegin(false);
  std::vector<Policy> out;
  for (auto& [key, p] : tx.MustValueMap<Policy>()) {
    if (id && p.ID != *id) continue;
    if (!p.HasAllTags(tags)) continue;
    out.push_back(std::move(p));
  }
  EndRead(tx);
  return out;
}

AppliedPolicies<types::AppliedSitePolicy> Handler::AllSiteApplied() {
  AppliedPolicies<types::AppliedSitePolicy> out;
  auto tx = events_->MustBegin(false);
  for (auto& [key, p] : tx.MustValueMap<Policy>())
    if (p.SiteConnection) out.Policies.push_back(std::move(p));
  EndRead(tx);
  for (auto& p : out.Policies) out.Items.push_back({&p, &*p.SiteConnection});
  return out;
}

AppliedPolicies<types::AppliedDevicePolicy> Handler::GetPoliciesForDevice(const std::string& deviceID,
                                                                          bool includeHidden) {
  AppliedPolicies<types::AppliedDevicePolicy> out;
  auto tx = events_->MustBegin(false);
  for (auto& [key, p] : tx.MustValueMap<Policy>())
    if ((includeHidden || !types::IsTrue(p.Hidden)) && p.HasDeviceConnection(deviceID))
      out.Policies.push_back(std::move(p));
  EndRead(tx);
  out.Items = LocalGetPoliciesForDevice(out.Policies, deviceID);
  return out;
}

std::vector<types::AppliedDevicePolicy> Handler::LocalGetPoliciesForDevice(std::vector<Policy>& policies,
                                                                           const std::string& deviceID) {
  std::vector<types::AppliedDevicePolicy> out;
  for (auto& p : policies) {
    if (!p.DeviceConnections) continue;
    for (auto& c : *p.DeviceConnections)
      if (c.DeviceID == deviceID) out.push_back({&p, &c});
  }
  return out;
}

std::vector<Policy> Handler::LocalGetPoliciesForDeviceSameType(const std::vector<Policy>& policies,
                                                               const std::string& deviceID) {
  std::vector<Policy> out;
  for (const auto& p : policies) {
    if (!p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections)
      if (c.DeviceID == deviceID) out.push_back(p);
  }
  return out;
}

bool Handler::ZMOCompatible() {
  for (const auto& p : AllPolicies())
    if (!types::IsTrue(p.Hidden) && p.Settings && p.Settings->RootPassword) return false;
  return true;
}

// --- the device registry's operations -------------------------------------------------

void Handler::CopySitePoliciesToDevice(const std::string& deviceID, eventsource::Transaction& tx) {
  for (auto& [key, p] : tx.MustValueMap<Policy>()) {
    if (!p.SiteConnection || p.HasDeviceConnection(deviceID)) continue;
    // Two policies that set one kind would fight over it on the device.
    // Read again for each: the site policies connected above count.
    connectedPolicies stored(tx);
    if (hasDevicePolicyOverlap(stored, deviceID, p)) {
      nw::log::Warnf("Site policy %v is not connected to device %s: its settings overlap a policy of the device",
                     p.String(), deviceID);
      continue;
    }
    ConnectionsOf(p).push_back(newConnection(deviceID));
    tx.MustPut(p);
  }
}

void Handler::RemovePoliciesFromDevices(const std::vector<std::string>& deviceIDs, eventsource::Transaction& tx) {
  const std::unordered_set<std::string> gone(deviceIDs.begin(), deviceIDs.end());
  for (auto& [key, p] : tx.MustValueMap<Policy>()) {
    if (!p.DeviceConnections) continue;
    if (std::erase_if(*p.DeviceConnections, [&](const DevicePolicyConnection& c) { return gone.count(c.DeviceID); }) > 0)
      tx.MustPut(p);
  }
}

}  // namespace nw::policy
