// The deployer follows the store: devices joining or leaving the site,
// firmware versions, installed apps, device models, firmware and app
// policies and the site's parallel limit each start a reaction. The
// observer threads only compare and dispatch; every reaction runs on the
// bounded reaction pool, and a reaction for one device that is still
// waiting takes in the next identical one (it reads the device when it
// runs), so a burst of changes costs neither a thread per event nor the
// same work twice. The early-firmware opt-in lives here too.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"
#include "record/fields.hpp"
#include "util/format.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::Policy;

namespace {

template <class T>
bool Same(const T& a, const T& b) {
  return record::Equal(record::Describe<T>(), &a, &b);
}

bool HasFirmware(const Policy& p) { return p.Settings && p.Settings->FirmwareDeploy.has_value(); }
bool HasApps(const Policy& p) { return p.Settings && p.Settings->ApplicationDeploy.has_value(); }

const std::vector<types::DevicePolicyConnection>& Connections(const Policy& p) {
  static const std::vector<types::DevicePolicyConnection> none;
  return p.DeviceConnections ? *p.DeviceConnections : none;
}

// The policy with its connections' device IDs only.
Policy ConnectionsOnly(const Policy& p) {
  Policy slim;
  slim.ID = p.ID;
  std::vector<types::DevicePolicyConnection> conns;
  for (const auto& c : Connections(p)) {
    types::DevicePolicyConnection k;
    k.DeviceID = c.DeviceID;
    conns.push_back(std::move(k));
  }
  slim.DeviceConnections = std::move(conns);
  return slim;
}

bool IsBetaRule(const types::FirmwarePolicyType& rule) {
  return rule == types::firmwarepolicy::BetaChannel || rule == types::firmwarepolicy::BetaChannelNightly;
}

// The devices as stored now, in the order of `ids`; gone ones left out.
std::vector<Device> StoredDevices(eventsource::Handler& store, const std::vector<std::string>& ids) {
  std::vector<Device> out;
  out.reserve(ids.size());
  auto tx = store.MustBegin(false);
  for (const auto& id : ids) {
    Device d;
    if (tx.Get(id, &d)) out.push_back(std::move(d));
  }
  tx.MustRollback();
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> ConnectionChanges(const Policy& before,
                                                                                const Policy& after) {
  std::unordered_set<std::string> was, is;
  for (const auto& c : Connections(before)) was.insert(c.DeviceID);
  for (const auto& c : Connections(after)) is.insert(c.DeviceID);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& c : Connections(after))
    if (!was.contains(c.DeviceID)) out.first.push_back(c.DeviceID);
  for (const auto& c : Connections(before))
    if (!is.contains(c.DeviceID)) out.second.push_back(c.DeviceID);
  return out;
}

// --- the pool ---------------------------------------------------------------------

bool Handler::runReaction(const std::string& key, std::function<void()> f) {
  auto r = reactions_->TrySubmit(key, [f](const Context&) { f(); });
  if (r) return true;
  if (Is(r.error(), ErrPoolFull)) {
    f();  // the caller waits: the back-pressure of a burst
    return true;
  }
  nw::log::Debugf("Reaction %q not run: %v", key, r.error());
  return false;
}

bool DeviceBatch::Add(const std::string& id, const std::string& tag) {
  MutexLock l(mu_);
  if (waiting_.insert(id).second) items_.push_back({id, tag});
  if (draining_) return false;
  draining_ = true;
  return true;
}

std::vector<DeviceBatch::Item> DeviceBatch::Take(std::vector<std::function<void()>>& whenIdle) {
  MutexLock l(mu_);
  std::vector<Item> out;
  out.swap(items_);
  waiting_.clear();
  if (out.empty()) endLocked(whenIdle);
  return out;
}

bool DeviceBatch::More(std::vector<std::function<void()>>& whenIdle) {
  MutexLock l(mu_);
  if (!items_.empty()) return true;
  endLocked(whenIdle);
  return false;
}

void DeviceBatch::endLocked(std::vector<std::function<void()>>& whenIdle) {
  draining_ = false;
  for (auto& [key, f] : deferred_) whenIdle.push_back(std::move(f));
  deferred_.clear();
}

bool DeviceBatch::DeferUntilIdle(const std::string& key, std::function<void()> f) {
  MutexLock l(mu_);
  if (!draining_) return false;
  deferred_.try_emplace(key, std::move(f));
  return true;
}

size_t DeviceBatch::Drop() {
  std::map<std::string, std::function<void()>> deferred;  // released after the lock
  MutexLock l(mu_);
  const size_t n = items_.size();
  items_.clear();
  waiting_.clear();
  deferred.swap(deferred_);
  draining_ = false;
  return n;
}

size_t DeviceBatch::Waiting() const {
  MutexLock l(mu_);
  return items_.size();
}

void Handler::runBatched(DeviceBatch& batch, const std::string& key, const std::string& id, bool windowed,
                         std::function<void(const std::vector<std::string>&)> f) {
  runBatched(batch, key, id, {}, windowed, [f](const std::vector<DeviceBatch::Item>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& i : items) ids.push_back(i.id);
    f(ids);
  });
}

void Handler::runBatched(DeviceBatch& batch, const std::string& key, const std::string& id, const std::string& tag,
                         bool windowed, std::function<void(const std::vector<DeviceBatch::Item>&)> f) {
  if (batch.Add(id, tag)) drainLater(batch, key, windowed ? timings_.ReactionBatchWindow : Nanos::zero(), std::move(f));
}

void Handler::drainLater(DeviceBatch& batch, const std::string& key, Nanos window,
                         std::function<void(const std::vector<DeviceBatch::Item>&)> f) {
  auto turn = [this, &batch, key, f, window] {
    std::vector<std::function<void()>> whenIdle;
    for (;;) {
      auto items = batch.Take(whenIdle);
      if (items.empty()) break;
      if (stop_.Done()) {
        nw::log::Debugf("Reaction %q not run for %d devices: the deployer stopped", key, items.size() + batch.Drop());
        return;
      }
      f(items);
      if (!batch.More(whenIdle)) break;
      // What came meanwhile waits for the window again, off the pool.
      if (window > Nanos::zero()) {
        drainLater(batch, key, window, f);
        return;
      }
    }
    for (auto& g : whenIdle) g();
  };
  if (window <= Nanos::zero()) {
    if (!runReaction(key, turn)) batch.Drop();
    return;
  }
  // The timer holds no reference: a deployer that is gone runs nothing. One
  // stopped meanwhile drops the batch.
  (void)time_->AfterFunc(window, [weak = weak_from_this(), &batch, key, turn] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->runReaction(key, turn)) batch.Drop();
  });
}

// --- the observer threads -----------------------------------------------------------

void Handler::startObservers() {
  // Subscribed here, on the start-up thread: every change committed after
  // the synchronous half reaches the observers.
  struct Observer {
    const char* name;
    eventsource::EventStream stream;
    void (Handler::*handle)(const eventsource::Event&);
  };
  std::vector<Observer> observers;
  observers.push_back({"dsd-device-events", eventSource_->ObserveRealtime<Device>(), &Handler::handleDeviceEvent});
  observers.push_back(
      {"dsd-model-events", eventSource_->ObserveRealtime<types::DeviceModel>(), &Handler::handleDeviceModelEvent});
  observers.push_back({"dsd-policy-events", eventSource_->ObserveRealtime<Policy>(), &Handler::handlePolicyEvent});
  observers.push_back({"dsd-site-events", eventSource_->ObserveRealtime<types::Site>(), &Handler::handleSiteEvent});
  for (auto& o : observers) {
    auto stream = std::make_shared<eventsource::EventStream>(std::move(o.stream));
    auto r = group_.Go(stop_, o.name, [this, stream, handle = o.handle](const Context& ctx) {
      while (stream->WaitChange(ctx)) (this->*handle)(stream->Next());
    });
    if (!r) nw::log::Errorf("Failed to start the observer %s: %v", o.name, r.error());
  }
}

void Handler::handleDeviceEvent(const eventsource::Event& ev) {
  const Device* before = ev.BeforeAs<Device>();
  const Device* after = ev.AfterAs<Device>();
  if (!before || !after) {
    nw::log::Errorf("Device observer got a record of type %s", ev.EntityTypeName);
    return;
  }
  const std::string id = after->DeviceID;
  // The keyed reactions read the device when they run: one that waits
  // serves every later change of the same kind.
  // Joining and leaving are handled in batches, each device as stored
  // when its batch runs.
  auto membership = [this, id] {
    runBatched(membershipBatch_, "site", id, true,
               [this](const std::vector<std::string>& ids) { handleIsPartOfSiteChanged(ids); });
  };
  auto version = [this, id] {
    runBatched(versionBatch_, "version", id, true, [this](const std::vector<std::string>& ids) {
      for (const auto& d : StoredDevices(*eventSource_, ids))
        if (d.PartOfSite()) handleFirmwareVersionChanged(d);
    });
  };
  // Devices are asked only while they can be reached with working
  // credentials (an unreachable one would hold a worker through all its
  // attempts); one that becomes reachable without its firmware management
  // status is asked then.
  if (ev.EventOperation == eventsource::eventOperation::Updated && after->PartOfSite() && after->IsAccessOk() &&
      !before->IsAccessOk() && missingFirmwareManagementStatus(*after))
    runReaction("fwstatus/" + id, [this, id] { refreshFirmwareManagementStatus(id); });
  switch (ev.EventOperation) {
    case eventsource::eventOperation::Created:
      // A device created in the site joins it: the join does what a new
      // firmware version asks for.
      if (after->PartOfSite()) membership();
      return;
    case eventsource::eventOperation::Updated:
      if (before->IsPartOfSite != after->IsPartOfSite) membership();
      if (!after->PartOfSite()) return;
      if (before->FirmwareVersion != after->FirmwareVersion) version();
      if (!appStartedObservers_.empty() && !Same(before->InstalledApplications, after->InstalledApplications))
        runReaction("", [this, old = before->InstalledApplications, now = after->InstalledApplications] {
          notifyAppObservers(old, now);
        });
      return;
    case eventsource::eventOperation::Deleted:
      return;
  }
}

void Handler::handleIsPartOfSiteChanged(const Device& device) {
  if (!device.PartOfSite()) {
    clearDesiredVersion(device.DeviceID);
    clearApplicationRelatedFields(device.DeviceID, true);
    return;
  }
  handleSiteJoins({device.DeviceID});
}

void Handler::handleIsPartOfSiteChanged(const std::vector<std::string>& deviceIDs) {
  std::vector<std::string> joined, left;
  // A device that is gone has nothing to connect or clear.
  for (const auto& d : StoredDevices(*eventSource_, deviceIDs)) (d.PartOfSite() ? joined : left).push_back(d.DeviceID);
  for (const auto& id : left) {
    clearDesiredVersion(id);
    clearApplicationRelatedFields(id, true);
  }
  if (!joined.empty()) handleSiteJoins(joined);
}

void Handler::handleSiteJoins(const std::vector<std::string>& ids) {
  const std::vector<std::string> fixed = {orloRecommendedPolicyID_, std::string(kUserManagedUVROPolicyID),
                                          std::string(kSystemManagedUVROPolicyID)};
  if (auto tx = eventSource_->Begin(true); !tx) {
    for (const auto& id : ids)
      nw::log::Warnf("[%v] Failed to begin transaction to add device-policy connection to Orlo policy (%v): %v", id,
                     orloRecommendedPolicyID_, tx.error());
  } else {
    auto versionOf = [&](const std::string& policyID) -> std::optional<uint64_t> {
      Policy p;
      if (!tx->Get(policyID, &p)) return std::nullopt;
      return p.Version;
    };
    std::vector<std::pair<std::string, JoinMark>> marks;
    for (const std::string& policyID : fixed) {
      const auto before = versionOf(policyID);
      [&] {
        // One write of the policy for the whole batch. A refused batch
        // changed nothing: each device is then connected on its own, so
        // one that cannot be connected keeps none of the others out.
        if (ids.size() > 1 && policyHandler_->AddDeviceConnections(*tx, policyID, ids, true)) {
          for (const auto& id : ids) nw::log::Debugf("Added device %s to policy %s", id, policyID);
          return;
        }
        for (const auto& id : ids) {
          if (auto r = policyHandler_->AddDeviceConnections(*tx, policyID, {id}, true); !r)
            nw::log::Warnf("[%v] Failed to add device-policy connection (%v): %v", id, policyID, r.error());
          else
            nw::log::Debugf("Added device %s to policy %s", id, policyID);
        }
      }();
      if (const auto after = versionOf(policyID); before && after && *after > *before)
        marks.push_back({policyID, JoinMark{*before + 1, *after, {ids.begin(), ids.end()}}});
    }
    {
      // Before the commit: the observer sees the changes after it.
      MutexLock l(joiningMu_);
      for (auto& [policyID, mark] : marks) joinMarks_[policyID].push_back(std::move(mark));
    }
    tx->MustCommit();
  }
  if (auto system = SystemManagedUVROPolicyExists()) {
    std::vector<int> apps;
    if (system->Settings && system->Settings->ApplicationDeploy) apps = system->Settings->ApplicationDeploy->Applications;
    // One transaction: when it fails, no device of the batch got its list.
    if (auto r = setMembersManagedApplications(ids, apps); !r)
      for (const auto& id : ids) nw::log::Warnf("[%v] Failed to set managed applications: %v", id, r.error());
  } else {
    for (const auto& id : ids)
      nw::log::Errorf("System managed UVRO policy does not exist when device %v got added to site", id);
  }
  // Computed once the connections are stored: the desired firmware and
  // the upgrade flag follow from the device's firmware policy.
  for (const auto& id : ids) updateDesiredFirmwareSoon("device added to site", id);
  batch_->AddMultiple(ids);
  // Only devices that can be reached are asked (each on a reaction of its
  // own, reading the device again when it runs); the batch's read tells
  // which.
  for (const auto& d : StoredDevices(*eventSource_, ids)) {
    if (!d.IsAccessOk()) continue;
    const std::string id = d.DeviceID;
    runReaction("apps/" + id, [this, id] {
      if (auto [now, found] = GetDevice(id); found && now.IsAccessOk()) (void)updateInstalledApplicationsWithRetries(now);
    });
    runReaction("fwstatus/" + id, [this, id] { refreshFirmwareManagementStatus(id); });
  }
}

void Handler::updateDesiredFirmwareSoon(const std::string& reason, const std::string& deviceID) {
  runBatched(desiredBatch_, "desired", deviceID, reason, false, [this](const std::vector<DeviceBatch::Item>& items) {
    std::map<std::string, std::vector<std::string>> byReason;
    for (const auto& i : items) byReason[i.tag].push_back(i.id);
    for (const auto& [why, ids] : byReason) updateDesiredFirmwareOf(why, ids);
  });
}

void Handler::updateDesiredFirmwareOf(const std::string& reason, const std::vector<std::string>& deviceIDs) {
  std::vector<types::DeviceWithModel> current;
  {
    auto tx = eventSource_->MustBegin(false);
    for (const auto& id : deviceIDs) {
      Device d;
      if (!tx.Get(id, &d) || !d.PartOfSite()) continue;
      current.push_back(getDeviceWithModelTx(tx, id));
    }
    tx.MustRollback();
  }
  if (!current.empty()) updateDesiredDeploymentsForFirmware(reason, DevicesWithPolicies(current));
}

void Handler::updateUpgradeFlagsOf(const std::vector<std::string>& deviceIDs) {
  // The rule is read before the write transaction begins: its read takes a
  // transaction of its own on the shared database.
  const auto rule = GetRecommendedFirmwareRule();
  // The policies are read before the write transaction begins too: the
  // writer lock is held for the device writes only.
  std::map<std::string, Policy> all;
  {
    auto read = eventSource_->MustBegin(false);
    auto got = read.ValueMap<Policy>();
    read.MustRollback();
    if (!got) {
      nw::log::Warnf("Failed to get all policies: %v", got.error());
      return;
    }
    all = std::move(*got);
  }
  // The firmware policy of each device (the policy engine lets a device
  // carry at most one), without its connections.
  std::unordered_map<std::string, const Policy*> firmwarePolicyOf;
  for (auto& [pid, p] : all)
    if (HasFirmware(p)) {
      for (const auto& c : Connections(p)) firmwarePolicyOf.try_emplace(c.DeviceID, &p);
      p.DeviceConnections.reset();
    }
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Unable to start transaction: %v", tx.error());
    return;
  }
  // Each device is read once, each model once for the batch: the writer
  // lock is held meanwhile.
  std::map<std::string, types::DeviceModel> models;
  for (const auto& id : deviceIDs) {
    auto it = firmwarePolicyOf.find(id);
    if (it == firmwarePolicyOf.end()) continue;
    types::DeviceWithModel d;
    if (auto r = tx->Get(id, &d.Device); !r) {
      nw::log::Warnf("Failed to get device %s: %v", id, r.error());
      continue;
    }
    if (d.Device.PartOfSite() && d.Device.HardwareID) {
      auto [m, fresh] = models.try_emplace(*d.Device.HardwareID);
      if (fresh && !tx->Get(m->first, &m->second)) m->second = types::DeviceModel{};
      d.Model = m->second;
    }
    putUpgradeFlagTx(*tx, rule, d, *it->second);
  }
  if (auto r = tx->Commit(); !r) nw::log::Warnf("Failed to commit: %v", r.error());
}

bool Handler::missingFirmwareManagementStatus(const Device& d) {
  return !d.InactiveFirmwareVersion || !d.Firmware || !d.Firmware->LastUpgradeAt;
}

void Handler::refreshFirmwareManagementStatus(const std::string& deviceID) {
  if (auto [d, found] = GetDevice(deviceID); found && d.IsAccessOk()) updateFirmwareManagementStatus(d);
}

void Handler::handleFirmwareVersionChanged(const Device& device) {
  const std::string id = device.DeviceID;
  updateDesiredFirmwareSoon("firmware version changed", id);
  batch_->Add(id);
  if (device.IsAccessOk()) runReaction("fwstatus/" + id, [this, id] { refreshFirmwareManagementStatus(id); });
  runBatched(upgradeFlagBatch_, "upgradeflags", id, false,
             [this](const std::vector<std::string>& batch) { updateUpgradeFlagsOf(batch); });
}

void Handler::notifyAppObservers(const std::optional<std::vector<types::InstalledApplication>>& before,
                                 const std::optional<std::vector<types::InstalledApplication>>& after) {
  if (!after) return;
  const auto& running = types::applicationstatus::Running;
  for (const auto& app : *after) {
    auto it = std::find_if(appStartedObservers_.begin(), appStartedObservers_.end(),
                           [&](const auto& item) { return item.first == app.ID; });
    if (it == appStartedObservers_.end() || app.Status != running) continue;
    if (before && std::any_of(before->begin(), before->end(),
                              [&](const auto& old) { return old.ID == app.ID && old.Status == running; }))
      continue;
    it->second->AppStarted(dsdcommon::AppConfigParams{});
  }
}

void Handler::handleDeviceModelEvent(const eventsource::Event& ev) {
  const auto* before = ev.BeforeAs<types::DeviceModel>();
  const auto* after = ev.AfterAs<types::DeviceModel>();
  if (!before || !after) {
    nw::log::Errorf("Device model observer got a record of type %s", ev.EntityTypeName);
    return;
  }
  if (ev.EventOperation == eventsource::eventOperation::Deleted) return;
  if (ev.EventOperation == eventsource::eventOperation::Updated && Same(before->Firmware, after->Firmware)) return;
  // The devices are read when each reaction runs, not on this thread.
  const std::string hw = after->HardwareID;
  runReaction("model-desired/" + hw, [this, hw] {
    updateDesiredDeploymentsForFirmware("DeviceModel firmware is changed",
                                        DevicesWithPolicies(getDeviceWithModelsByHardwareID(hw)));
  });
  runReaction("model-upgradeflags/" + hw,
              [this, hw] { updateHasAvailableRecommendedUpgradeForDevicesWithModel(getDeviceWithModelsByHardwareID(hw)); });
  runReaction("model-summary/" + hw,
              [this, hw] { updateFirmwareInDeviceSoftwareUpdate(getDeviceWithModelsByHardwareID(hw)); });
}

void Handler::handleSiteEvent(const eventsource::Event& ev) {
  if (ev.EventOperation != eventsource::eventOperation::Updated) return;
  const auto* before = ev.BeforeAs<types::Site>();
  const auto* after = ev.AfterAs<types::Site>();
  if (!before || !after) {
    nw::log::Errorf("Site observer got a record of type %s", ev.EntityTypeName);
    return;
  }
  if (before->MaxParallelFirmwareDeployments == after->MaxParallelFirmwareDeployments) return;
  SetMaxParallelFirmwareDeployments(static_cast<int>(after->MaxParallelFirmwareDeployments.value_or(1)));
}

void Handler::handlePolicyEvent(const eventsource::Event& ev) {
  const Policy* before = ev.BeforeAs<Policy>();
  const Policy* after = ev.AfterAs<Policy>();
  if (!before || !after) {
    nw::log::Errorf("Policy observer got a record of type %s", ev.EntityTypeName);
    return;
  }
  struct Observed {
    Handler& h;
    const std::string& id;
    ~Observed() {
      MutexLock l(h.observedMu_);
      h.lastObservedPolicy_ = id;
    }
  } observed{*this, after->ID.empty() ? before->ID : after->ID};
  // The reactions take device IDs, never copies of the policies: a policy
  // carries a connection per site device, and a burst of status writes
  // would otherwise queue a copy per event.
  const Policy& old = *before;
  const Policy& now = *after;
  if (ev.EventOperation == eventsource::eventOperation::Deleted) {
    if (HasFirmware(old)) runReaction("", [this, slim = ConnectionsOnly(old)] { handleFirmwareDeployRemoved(slim); });
    if (HasApps(old)) handleApplicationDeployRemoved(old);
    return;
  }
  if (ev.EventOperation != eventsource::eventOperation::Updated) return;
  const bool sameConnections = Same(old.DeviceConnections, now.DeviceConnections);
  if (HasFirmware(old) && !HasFirmware(now))
    runReaction("", [this, slim = ConnectionsOnly(old)] { handleFirmwareDeployRemoved(slim); });
  if (HasFirmware(old) && HasFirmware(now) &&
      (!Same(old.Settings->FirmwareDeploy, now.Settings->FirmwareDeploy) || !sameConnections))
    handleFirmwareDeployUpdated(old, now);
  if (HasApps(old) && !HasApps(now)) handleApplicationDeployRemoved(old);
  if (HasApps(old) && HasApps(now) &&
      (!Same(old.Settings->ApplicationDeploy, now.Settings->ApplicationDeploy) || !sameConnections))
    handleApplicationDeployUpdated(old, now);
  if (old.Manual != now.Manual)
    runReaction("upgradeflags-policy/" + now.ID, [this, id = now.ID] {
      if (auto p = currentPolicy(id)) updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(*p);
    });
}

// --- firmware policy reactions ---------------------------------------------------------

void Handler::handleFirmwareDeployUpdated(const Policy& before, const Policy& after) {
  // On the observer thread: only the device IDs are compared here.
  auto [added, removed] = ConnectionChanges(before, after);
  // A joining device has its desired firmware computed by its join, after
  // its connections are stored.
  dropJoined(after.ID, after.Version, added);
  auto recompute = [this] {
    updateDesiredDeploymentsForFirmware("device(s) being added to firmware policy",
                                        DevicesWithPolicies(allSiteDevicesWithModels()));
  };
  if (removed.empty()) {
    // Every site device is recomputed, read when the reaction runs: one
    // waiting recomputation serves every policy that gains devices
    // meanwhile (a burst of joins).
    if (!added.empty())
      runReaction("firmware-policy-gained", [this, recompute] {
        // Devices joining the site have their own computation each: the
        // whole site is recomputed once their batches have been handled
        // (once per burst of joins, not once per batch).
        auto later = [this, recompute] { runReaction("firmware-policy-gained", recompute); };
        if (!membershipBatch_.DeferUntilIdle("firmware-policy-gained", later)) recompute();
      });
    return;
  }
  // The recomputation first, then the removed devices are cleared.
  runReaction("", [this, recompute, gained = !added.empty(), removed = std::move(removed)] {
    if (gained) recompute();
    for (const auto& id : removed) clearDesiredVersion(id);
  });
}

void Handler::dropJoined(const std::string& policyID, uint64_t version, std::vector<std::string>& added) {
  MutexLock l(joiningMu_);
  auto it = joinMarks_.find(policyID);
  if (it == joinMarks_.end()) return;
  auto& marks = it->second;
  for (const auto& m : marks)
    if (version >= m.from && version <= m.to)
      std::erase_if(added, [&m](const std::string& id) { return m.ids.contains(id); });
  std::erase_if(marks, [version](const JoinMark& m) { return version >= m.to; });
  if (marks.empty()) joinMarks_.erase(it);
}

void Handler::clearAppsOf(const std::vector<types::DevicePolicyConnection>& connections) {
  std::vector<std::string> ids;
  for (const auto& c : connections) ids.push_back(c.DeviceID);
  clearAppsOf(ids);
}

void Handler::clearAppsOf(const std::vector<std::string>& deviceIDs) {
  for (const auto& id : deviceIDs)
    runReaction("clearapps/" + id, [this, id] { clearApplicationRelatedFields(id, false); });
}

std::optional<Policy> Handler::currentPolicy(const std::string& policyID) {
  auto tx = eventSource_->MustBegin(false);
  Policy p;
  auto r = tx.Get(policyID, &p);
  tx.MustRollback();
  if (!r) return std::nullopt;
  return p;
}

Result<void> RetryOptimistic(int attempts, const std::function<Result<void>(int n)>& attempt) {
  for (int n = 1;; ++n) {
    auto r = attempt(n);
    if (r || !Is(r.error(), eventsource::ErrOptimisticLock) || n >= attempts) return r;
  }
}

namespace {

// Clears the desired firmware and the deploy record of the device in `tx`,
// re-reading it after an optimistic-lock conflict.
Result<void> ClearFirmwareFields(eventsource::Transaction& tx, Device d, int attempts) {
  return RetryOptimistic(attempts, [&](int n) -> Result<void> {
    if (n > 1)
      if (auto g = tx.Get(d.DeviceID, &d); !g) return g;
    d.DesiredFirmware.reset();
    d.FirmwareDeploy.reset();
    return tx.ReplaceOptimistic(d);
  });
}

}  // namespace

void Handler::clearDesiredVersion(const std::string& deviceID) {
  auto tx = eventSource_->MustBegin(true);
  Device d;
  if (auto r = tx.Get(deviceID, &d); !r) {
    nw::log::Warnf("[%v] Failed to get device from database: %v", deviceID, r.error());
    tx.MustRollback();
    return;
  }
  if (auto r = ClearFirmwareFields(tx, std::move(d), timings_.ClearAttempts); !r) {
    nw::log::Errorf("[%v] Failed to replace device in database: %v", deviceID, r.error());
    tx.MustRollback();
    return;
  }
  tx.MustCommit();
}

void Handler::handleFirmwareDeployRemoved(const Policy& policy) {
  auto tx = eventSource_->MustBegin(true);
  try {
    for (const auto& listed : policyDevicesWithTx(tx, Connections(policy))) {
      Device d;
      tx.MustGet(listed.DeviceID, &d);
      auto r = ClearFirmwareFields(tx, std::move(d), timings_.ClearAttempts);
      if (r) continue;
      // Bounded: the transaction holds the store's writer lock.
      if (Is(r.error(), eventsource::ErrOptimisticLock)) {
        nw::log::Errorf("[%v] Failed to replace device in database: %v", listed.DeviceID, r.error());
        continue;
      }
      Must(r);
    }
    tx.MustCommit();
  } catch (...) {
    if (auto r = tx.Rollback(); !r) nw::log::Warnf("Failed to roll back: %v", r.error());
    throw;
  }
}

// --- the early-firmware opt-in -----------------------------------------------------------

Result<void> Handler::setEarlyFirmwareOptIn(bool optIn) {
  MutexLock l(firmwarePoliciesMapLock_);
  if (tuzoPoliciesEnabled_) return {};
  nw::log::Debugf(optIn ? "Early firmware is opted in" : "Early firmware is opted out");
  const std::vector<types::FirmwarePolicyType> beta = {types::firmwarepolicy::BetaChannel,
                                                       types::firmwarepolicy::BetaChannelNightly};
  if (optIn) {
    for (const auto& rule : beta)
      if (auto id = ensurePolicyExists(rule); !id.empty()) firmwarePoliciesMap_[std::string(rule)] = id;
    return {};
  }
  auto tx = eventSource_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  auto fail = [&](Error e) -> Result<void> {
    if (auto r = tx->Rollback(); !r) nw::log::Warnf("Failed to roll back: %v", r.error());
    return Unexpected(std::move(e));
  };
  // The beta policies of an earlier run on the beta track are found by
  // their rule (the table knows only this run's); their site devices move
  // to the recommended policy, so none is left on beta firmware or without
  // a firmware policy.
  auto all = tx->ValueMap<Policy>();
  if (!all) return fail(all.error());
  std::set<std::string> ids;
  for (const auto& [rule, id] : firmwarePoliciesMap_)
    if (IsBetaRule(rule)) ids.insert(id);
  for (const auto& [id, p] : *all)
    if (HasFirmware(p) && IsBetaRule(p.Settings->FirmwareDeploy->FirmwarePolicyRule)) ids.insert(id);
  std::vector<std::string> moved;
  for (const auto& id : ids) {
    if (auto p = all->find(id); p != all->end())
      for (const auto& c : Connections(p->second)) {
        Device d;
        if (tx->Get(c.DeviceID, &d) && d.PartOfSite()) moved.push_back(c.DeviceID);
      }
    Policy gone;
    gone.ID = id;
    if (auto r = tx->Remove(gone); !r) return fail(r.error());
  }
  if (!moved.empty() && !orloRecommendedPolicyID_.empty())
    if (auto r = policyHandler_->AddDeviceConnections(*tx, orloRecommendedPolicyID_, moved, true); !r)
      return fail(r.error());
  if (auto r = tx->Commit(); !r) return fail(r.error());
  for (const auto& rule : beta) firmwarePoliciesMap_.erase(std::string(rule));
  if (!moved.empty())
    nw::log::Infof("Moved %d devices from the beta channel policies to the Orlo Recommended policy", moved.size());
  return {};
}

}  // namespace nw::devicesoftwaredeployer
