// Changes of the queue from outside the scheduler: entries added, moved to
// the front and removed, running jobs cancelled or marked to run again, the
// cancel state of connections cleared, the maintenance windows kept.

#include <algorithm>
#include <unordered_set>

#include "log/log.hpp"
#include "policies/policy/queue.hpp"
#include "util/format.hpp"

namespace nw::policy {

using types::Device;
using types::Policy;
using types::PolicyStatus;

namespace {

bool Matches(const std::optional<std::string>& deviceID, const Policy* policy, const std::string& entryDevice,
             const std::string& entryPolicy) {
  if (deviceID && *deviceID != entryDevice) return false;
  if (policy && policy->ID != entryPolicy) return false;
  return true;
}

}  // namespace

void policyQueue::cancelJobs(std::vector<CancelFunc>& cancels) {
  for (auto& c : cancels) c();
  cancels.clear();
}

void policyQueue::prioritizeEntriesFor(const std::optional<std::string>& deviceID, const Policy* policy, bool wake,
                                       bool api) {
  auto tx = events_.MustBegin(true);
  {
    std::lock_guard l(lock_);
    std::vector<policyCheck> prioritized;
    if (!deviceID && !policy) {
      deviceLastAccess_.Clear();
      for (auto& [device, job] : work_) {
        nw::log::Debugf("Rescheduling running job %s %s", job->deviceID, job->policyID);
        if (api) job->api = true;
        job->runAgain = true;
      }
    } else {
      std::deque<policyCheck> rest;
      // The devices whose canceled connection an API request turns back to
      // pending, by policy: each policy is read and stored once.
      std::map<std::string, std::unordered_set<std::string>> clear;
      for (auto& e : queue_) {
        if (!Matches(deviceID, policy, e.deviceID, e.policyID)) {
          rest.push_back(std::move(e));
          continue;
        }
        if (api) {
          clear[e.policyID].insert(e.deviceID);
          e.api = true;
        }
        deviceLastAccess_.Forget(e.deviceID, e.policyID);
        prioritized.push_back(std::move(e));
      }
      for (auto& [device, job] : work_) {
        if (!Matches(deviceID, policy, job->deviceID, job->policyID)) continue;
        nw::log::Debugf("Rescheduling running job %s %s", job->deviceID, job->policyID);
        if (api) job->api = true;
        job->runAgain = true;
      }
      for (const auto& [policyID, devices] : clear) {
        // clearCancelStates: a partial record with the ID and the changed
        // copy of the connections (the store would write nothing for an
        // unchanged one, so none is handed to it).
        Policy stored;
        if (auto r = tx.Get(policyID, &stored); !r) {
          nw::log::Warnf("Could not read out policy %s when clearing cancel state - Ignored", policyID);
          continue;
        }
        Policy partial;
        partial.ID = policyID;
        partial.DeviceConnections = stored.DeviceConnections ? std::move(*stored.DeviceConnections)
                                                             : std::vector<types::DevicePolicyConnection>{};
        bool changed = false;
        for (auto& c : *partial.DeviceConnections)
          if (devices.count(c.DeviceID) && c.Status == PolicyStatus::Canceled) {
            c.Status = PolicyStatus::Pending;
            changed = true;
          }
        if (!changed) continue;
        if (auto r = tx.Put(partial); !r)
          nw::log::Panicf("Could not store policy %s when clearing cancel state: %v", policyID, r.error());
      }
      queue_ = std::move(rest);
      for (auto it = prioritized.rbegin(); it != prioritized.rend(); ++it) queue_.push_front(*it);
    }
    if (auto h = nw::log::Default(); h && h->Enabled(nw::log::LogLevel::Debug)) {
      std::vector<std::string> texts;
      texts.reserve(prioritized.size());
      for (const auto& e : prioritized) texts.push_back(e.String());
      nw::log::Debugf("Policy checks was prioritized: %s", Sprintf("%v", texts));
    }
  }
  if (auto r = tx.Commit(); !r) nw::log::Panicf("Could not commit the prioritization of policy checks: %v", r.error());
  requestWake(wake);
}

void policyQueue::removeEntriesFor(const std::optional<std::string>& deviceID, const Policy* policy) {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard l(lock_);
    if (!deviceID && !policy) nw::log::Panicf("You must specify either deviceID or policy");
    std::erase_if(queue_, [&](const policyCheck& e) { return Matches(deviceID, policy, e.deviceID, e.policyID); });
    for (auto& [device, job] : work_)
      if (Matches(deviceID, policy, job->deviceID, job->policyID)) cancels.push_back(job->cancelFunc);
    if (deviceID && policy)
      nw::log::Debugf("Entries was removed for (%s, %s)", *deviceID, policy->PolicyName());
    else if (deviceID)
      nw::log::Debugf("Entries was removed for (%s, nil)", *deviceID);
    else
      nw::log::Debugf("Entries was removed for (nil, %s)", policy->PolicyName());
  }
  cancelJobs(cancels);
  requestWake(false);
}

void policyQueue::addNewDeviceConnection(const std::string& deviceID, const Policy* policy) {
  std::map<std::string, std::vector<std::string>> table;
  if (!policy) table = devicePolicyMap(&deviceID);
  {
    std::lock_guard l(lock_);
    if (policy) {
      policyCheck e{deviceID, policy->ID, false};
      deviceLastAccess_.Forget(deviceID, policy->ID);
      nw::log::Debugf("New device connection %s put last in queue", e.String());
      queue_.push_back(std::move(e));
    } else if (auto it = table.find(deviceID); it != table.end()) {
      for (const auto& policyID : it->second) {
        policyCheck e{deviceID, policyID, false};
        deviceLastAccess_.Forget(deviceID, policyID);
        nw::log::Debugf("New device connection %s put first in queue", e.String());
        queue_.push_front(std::move(e));
      }
    }
  }
  requestWake(false);
}

void policyQueue::schedulePersistedDeviceConnections() {
  auto table = devicePolicyMap(nullptr);
  std::lock_guard l(lock_);
  for (const auto& [deviceID, policies] : table)
    for (const auto& policyID : policies) {
      policyCheck e{deviceID, policyID, false};
      nw::log::Debugf("New persisted device connection %s put first in queue", e.String());
      queue_.push_front(std::move(e));
    }
}

std::map<std::string, std::vector<std::string>> policyQueue::devicePolicyMap(const std::string* onlyDevice) {
  std::map<std::string, std::vector<std::string>> out;
  auto tx = events_.MustBegin(false);
  auto policies = tx.MustValueMap<Policy>();
  // Each device is read once: the transaction gives the same answer again.
  std::unordered_map<std::string, bool> partOfSite;
  for (const auto& [id, p] : policies) {
    if (!p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections) {
      if (onlyDevice && c.DeviceID != *onlyDevice) continue;
      auto [site, fresh] = partOfSite.try_emplace(c.DeviceID, false);
      if (fresh) {
        Device d;
        if (auto r = tx.Get(c.DeviceID, &d); !r) {
          // A stale connection must not stop the process at every start.
          nw::log::Warnf("Failed to get device %v in policy %v, so will not get queued in policy engine: %v",
                         c.DeviceID, p.String(), r.error());
          partOfSite.erase(site);
          continue;
        }
        site->second = d.PartOfSite();
      }
      if (site->second) out[c.DeviceID].push_back(id);
    }
  }
  Must(tx.Rollback());
  return out;
}

std::vector<Policy> policyQueue::policiesWithSettingAndConnectedToDevice(const types::VexoSettingsEnum& setting,
                                                                         const std::string& deviceID) {
  std::vector<Policy> out;
  auto tx = events_.MustBegin(false);
  auto it = tx.Iterate<Policy>();
  if (!it) {
    nw::log::Warnf("Failed to get policy iterator: %v", it.error());
    (void)tx.Rollback();
    return {};
  }
  while (it->Next()) {
    auto v = it->Value();
    if (!v) {
      nw::log::Warnf("Failed to get iterator value: %v", v.error());
      break;
    }
    if (!v->HasDeviceConnection(deviceID) || !v->Settings) continue;
    auto active = v->Settings->ActiveSettings();
    if (std::find(active.begin(), active.end(), setting) != active.end()) out.push_back(std::move(*v));
  }
  if (auto r = it->Err(); !r) {
    nw::log::Warnf("Failed to iterate over policies: %v", r.error());
    out.clear();
  }
  (void)it->Close();
  (void)tx.Rollback();
  return out;
}

std::vector<Policy> policyQueue::policiesTriggeredBy(const Device& before, const Device& after) {
  std::vector<Policy> out;
  std::lock_guard l(lock_);
  for (const auto& [setting, reg] : settingHandlers_) {
    auto opts = reg.handler->Options();
    if (!opts.ExtraTriggerCondition || !opts.ExtraTriggerCondition(before, after)) continue;
    for (auto& p : policiesWithSettingAndConnectedToDevice(setting, after.DeviceID)) out.push_back(std::move(p));
  }
  return out;
}

Result<void> policyQueue::populateMaintenanceWindows() {
  auto tx = events_.Begin(false);
  if (!tx) return Err("failed to begin transaction: %w", tx.error());
  Result<void> out;
  auto it = tx->IterateWhere<Device>(-1, -1, "", "", "IsPartOfSite");
  if (!it) {
    out = Err("failed to get iterator: %w", it.error());
  } else {
    while (it->Next()) {
      auto d = it->Value();
      if (!d) {
        out = Err("failed to get iterator value: %w", d.error());
        break;
      }
      if (d->MaintenanceWindow) setMaintenanceWindow(d->DeviceID, *d->MaintenanceWindow);
    }
    if (out)
      if (auto r = it->Err(); !r) out = Err("encountered error during iteration: %w", r.error());
    (void)it->Close();
  }
  (void)tx->Rollback();
  return out;
}

void policyQueue::setMaintenanceWindow(const std::string& deviceID, const types::MaintenanceWindow& window) {
  const TimePoint now = systemTime_->utcNow();
  // Outside the lock: the search may walk weeks of minutes.
  std::optional<TimePoint> opens;
  if (!window.ASAP) opens = window.IsActive(now) ? std::optional<TimePoint>(now) : window.GetNextOccurrence(now);
  std::lock_guard l(lock_);
  maintenanceWindows_[deviceID] = window;
  if (opens)
    windowOpens_[deviceID] = *opens;
  else
    windowOpens_.erase(deviceID);
}

void policyQueue::clearMaintenanceWindow(const std::string& deviceID) {
  std::lock_guard l(lock_);
  maintenanceWindows_.erase(deviceID);
  windowOpens_.erase(deviceID);
}

std::optional<TimePoint> policyQueue::openWindowSince(const std::string& deviceID, TimePoint now) {
  auto o = windowOpens_.find(deviceID);
  if (o == windowOpens_.end() || now < o->second) return std::nullopt;
  auto w = maintenanceWindows_.find(deviceID);
  if (w == maintenanceWindows_.end()) return std::nullopt;
  if (w->second.IsActive(now)) return o->second;
  // Closed again: the next opening is what a check waits for.
  if (auto next = w->second.GetNextOccurrence(now))
    o->second = *next;
  else
    windowOpens_.erase(o);
  return std::nullopt;
}

}  // namespace nw::policy
