// The deployer follows the store: devices joining or leaving the site,
// firmware versions, installed apps, device models, firmware and app
// policies and the site's parallel limit each start a reaction. The
// observer threads only compare and dispatch; every reaction runs on the
// bounded reaction pool, and a reaction for one device that is still
// waiting takes in the next identical one (it reads the device when it
// runs), so a burst of changes costs neither a thread per event nor the
// same work twice. The early-firmware opt-in lives here too.

#include <algorithm>
#include <set>
#include <unordered_set>

#include "devicesoftwaredeployer/handler.hpp"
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

// The device and its model as stored now; absent when the device is gone.
std::optional<types::DeviceWithModel> CurrentWithModel(Handler& h, eventsource::Handler& store,
                                                       const std::string& deviceID) {
  auto tx = store.MustBegin(false);
  Device d;
  if (!tx.Get(deviceID, &d)) {
    tx.MustRollback();
    return std::nullopt;
  }
  auto w = h.getDeviceWithModelTx(tx, deviceID);
  tx.MustRollback();
  return w;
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

void Handler::runReaction(const std::string& key, std::function<void()> f) {
  auto r = reactions_->TrySubmit(key, [f](const Context&) { f(); });
  if (r) return;
  if (Is(r.error(), ErrPoolFull)) {
    f();  // the caller waits: the back-pressure of a burst
    return;
  }
  nw::log::Debugf("Reaction %q not run: %v", key, r.error());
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
  auto membership = [this, id] {
    if (auto [d, found] = GetDevice(id); found) handleIsPartOfSiteChanged(d);
  };
  auto version = [this, id] {
    if (auto [d, found] = GetDevice(id); found && d.PartOfSite()) handleFirmwareVersionChanged(d);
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
      if (!after->PartOfSite()) return;
      runReaction("site/" + id, membership);
      runReaction("version/" + id, version);
      return;
    case eventsource::eventOperation::Updated:
      if (before->IsPartOfSite != after->IsPartOfSite) runReaction("site/" + id, membership);
      if (!after->PartOfSite()) return;
      if (before->FirmwareVersion != after->FirmwareVersion) runReaction("version/" + id, version);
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
  const std::string id = device.DeviceID;
  if (!device.PartOfSite()) {
    clearDesiredVersion(id);
    clearApplicationRelatedFields(id, true);
    return;
  }
  if (auto tx = eventSource_->Begin(true); !tx) {
    nw::log::Warnf("[%v] Failed to begin transaction to add device-policy connection to Orlo policy (%v): %v", id,
                   orloRecommendedPolicyID_, tx.error());
  } else {
    for (const std::string& policyID : {orloRecommendedPolicyID_, std::string(kUserManagedUVROPolicyID),
                                       std::string(kSystemManagedUVROPolicyID)}) {
      if (auto r = policyHandler_->AddDeviceConnections(*tx, policyID, {id}, true); !r)
        nw::log::Warnf("[%v] Failed to add device-policy connection (%v): %v", id, policyID, r.error());
      else
        nw::log::Debugf("Added device %s to policy %s", id, policyID);
    }
    tx->MustCommit();
  }
  if (auto system = SystemManagedUVROPolicyExists()) {
    std::vector<int> apps;
    if (system->Settings && system->Settings->ApplicationDeploy) apps = system->Settings->ApplicationDeploy->Applications;
    if (auto current = GetDevice(id); current.second)
      if (auto r = setManagedApplications({current.first}, apps, true); !r)
        nw::log::Warnf("[%v] Failed to set managed applications: %v", id, r.error());
  } else {
    nw::log::Errorf("System managed UVRO policy does not exist when device %v got added to site", id);
  }
  runReaction("desired/" + id, [this, id] {
    if (auto w = CurrentWithModel(*this, *eventSource_, id); w && w->Device.PartOfSite())
      updateDesiredDeploymentsForFirmware("device added to site", DevicesWithPolicies({*w}));
  });
  batch_->Add(id);
  runReaction("apps/" + id, [this, id] {
    if (auto [d, found] = GetDevice(id); found && d.IsAccessOk()) (void)updateInstalledApplicationsWithRetries(d);
  });
  runReaction("fwstatus/" + id, [this, id] { refreshFirmwareManagementStatus(id); });
}

bool Handler::missingFirmwareManagementStatus(const Device& d) {
  return !d.InactiveFirmwareVersion || !d.Firmware || !d.Firmware->LastUpgradeAt;
}

void Handler::refreshFirmwareManagementStatus(const std::string& deviceID) {
  if (auto [d, found] = GetDevice(deviceID); found && d.IsAccessOk()) updateFirmwareManagementStatus(d);
}

void Handler::handleFirmwareVersionChanged(const Device& device) {
  const std::string id = device.DeviceID;
  runReaction("desired/" + id, [this, id] {
    if (auto w = CurrentWithModel(*this, *eventSource_, id); w && w->Device.PartOfSite())
      updateDesiredDeploymentsForFirmware("firmware version changed", DevicesWithPolicies({*w}));
  });
  batch_->Add(id);
  runReaction("fwstatus/" + id, [this, id] { refreshFirmwareManagementStatus(id); });
  runReaction("upgradeflag/" + id, [this, id] {
    auto policy = getDeviceFirmwareDeployPolicy(id);
    if (!policy) return;
    if (auto w = CurrentWithModel(*this, *eventSource_, id))
      updateHasAvailableRecommendedUpgrade(deviceWithModelAndFirmwarePolicy{*w, *policy});
  });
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
  auto recompute = [this] {
    updateDesiredDeploymentsForFirmware("device(s) being added to firmware policy",
                                        DevicesWithPolicies(allSiteDevicesWithModels()));
  };
  if (removed.empty()) {
    // Every site device is recomputed, read when the reaction runs: one
    // waiting recomputation serves every policy that gains devices
    // meanwhile (a burst of joins).
    if (!added.empty()) runReaction("firmware-policy-gained", recompute);
    return;
  }
  // The recomputation first, then the removed devices are cleared.
  runReaction("", [this, recompute, gained = !added.empty(), removed = std::move(removed)] {
    if (gained) recompute();
    for (const auto& id : removed) clearDesiredVersion(id);
  });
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
