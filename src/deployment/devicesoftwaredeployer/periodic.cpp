// The deployer's time-driven work (four periodic jobs), the start-up's
// repairs of firmware state left by the previous run, the cloud's software
// update of one device and the automatic upgrades of the recommended policy.

#include <algorithm>
#include <map>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::Policy;
using types::PolicyStatus;

// --- periodic jobs --------------------------------------------------------------------

void Handler::startPeriodicFunctionCalls(Nanos startApplicationsPeriod) {
  struct Job {
    const char* name;
    Nanos period;
    void (Handler::*run)();
  };
  const Job jobs[] = {
      {"dsd-cache-purge", timings_.CachePurgePeriod, &Handler::purgeCache},
      {"dsd-installed-apps", timings_.InstalledAppsPeriod, &Handler::updateAllDevicesInstalledApplications},
      {"dsd-start-apps", startApplicationsPeriod, &Handler::startAllDevicesPolicyApplications},
      {"dsd-desired-apps", timings_.DesiredAppsPeriod, &Handler::updateAllDevicesDesiredApplications},
  };
  for (const auto& job : jobs) {
    // The first run one period after the start; the next period begins
    // when a run has returned, so runs never overlap.
    auto r = group_.Go(stop_, job.name, [this, job](const Context& ctx) {
      while (time_->Sleep(ctx, job.period)) (this->*job.run)();
    });
    if (!r) nw::log::Errorf("Failed to start the periodic job %s: %v", job.name, r.error());
  }
}

// --- start-up repairs ---------------------------------------------------------------------

void Handler::checkFirmwareDeploymentCompleteForDevices(const std::vector<Device>& devices) {
  for (const auto& d : devices) {
    // Only a deployment that was under way has anything to complete.
    if (!d.FirmwareDeploy || !d.FirmwareDeploy->State || !d.FirmwareDeploy->State->Ongoing()) continue;
    runReaction("complete/" + d.DeviceID, [this, d] {
      if (auto r = checkFirmwareDeploymentComplete(d); !r)
        nw::log::Warnf("[%v] Checking firmware deploy at start up. Not completed: %v", d.DeviceID, r.error());
    });
  }
}

void Handler::executePendingFirmwareDeployments(const std::vector<Device>& devices) {
  for (const auto& d : devices) {
    if (!d.FirmwareDeploy || !d.FirmwareDeploy->State ||
        *d.FirmwareDeploy->State != types::firmwaredeploystate::Pending)
      continue;
    auto policy = getDeviceFirmwareDeployPolicy(d.DeviceID);
    if (policy && types::IsTrue(policy->Manual)) policyHandler_->CheckPolicies({policy->ID}, {d.DeviceID});
  }
}

void Handler::updateMissingFirmwareManagementStatusFields(const std::vector<Device>& devices) {
  for (const auto& d : devices) {
    if (!d.IsAccessOk() || !missingFirmwareManagementStatus(d)) continue;
    const std::string id = d.DeviceID;
    runReaction("fwstatus/" + id, [this, id] { refreshFirmwareManagementStatus(id); });
  }
}

// --- the software update of one device ------------------------------------------------------

namespace {

types::UpgradeFirmwareTaskPayloadTrack TrackOf(const types::RecommendedFirmwareRule& rule, bool* known) {
  using T = types::UpgradeFirmwareTaskPayloadTrack;
  *known = true;
  if (rule == types::recommendedrule::LTS) return T::LTS;
  if (rule == types::recommendedrule::Latest) return T::Latest;
  if (rule == types::recommendedrule::LatestLTS) return T::LatestLTS;
  *known = false;
  return T::None;
}

const types::DevicePolicyConnection* ConnectionOf(const Policy& p, const std::string& deviceID) {
  if (!p.DeviceConnections) return nullptr;
  for (const auto& c : *p.DeviceConnections)
    if (c.DeviceID == deviceID) return &c;
  return nullptr;
}

bool Final(PolicyStatus s) {
  return s == PolicyStatus::Applied || s == PolicyStatus::AppliedWithError || s == PolicyStatus::Canceled;
}

}  // namespace

taskworkers::DeployOutcome Handler::UpdateDeviceSoftware(const std::string& deviceID) {
  using types::TaskEndStatus;
  auto failed = [](Error e) { return taskworkers::DeployOutcome{TaskEndStatus::Failed, std::move(e)}; };
  const auto rule = GetRecommendedFirmwareRule();
  bool known = false;
  const auto track = TrackOf(rule, &known);
  if (!known) return failed(Errorf("unknown firmware rule: %s", std::string(rule)));

  if (auto up = UpgradeFirmware(deviceID, "", track); up.Err)
    return failed(Errorf("failed to upgrade firmware on device (%s): %w", deviceID, *up.Err));

  // Subscribed before the app policies are read and the check is asked
  // for: no status written after the request is missed.
  auto events = eventSource_->ObserveRealtime<Policy>();
  std::vector<Policy> policies;
  {
    auto tx = eventSource_->Begin(false);
    if (!tx) return failed(Errorf("failed to start transaction: %w", tx.error()));
    policies = getDeviceApplicationDeployPolicies(*tx, deviceID);
    (void)tx->Rollback();
  }
  if (policies.empty()) return {TaskEndStatus::Done, std::nullopt};

  // Per checked policy: the time of the device's status at the request;
  // a connection whose time moves on carries a status of the check.
  struct Watch {
    std::optional<TimePoint> baseline;
    std::optional<PolicyStatus> status;  // written after the request
    std::string text;
  };
  std::map<std::string, Watch> watched;
  std::vector<std::string> ids;
  for (const auto& p : policies) {
    if (watched.contains(p.ID)) continue;
    const auto* c = ConnectionOf(p, deviceID);
    watched[p.ID] = Watch{c ? c->StatusChanged : std::nullopt, std::nullopt, ""};
    ids.push_back(p.ID);
  }
  policyHandler_->CheckPolicies(ids, {deviceID});

  auto outcome = [&]() -> std::optional<taskworkers::DeployOutcome> {
    for (const auto& [id, w] : watched)
      if (!w.status || !Final(*w.status)) return std::nullopt;
    for (const auto& [id, w] : watched)
      if (*w.status != PolicyStatus::Applied)
        return failed(w.text.empty() ? Errorf("app deployment of policy %s ended with %s", id, EnumName(*w.status))
                                     : Errorf("%s", w.text));
    return taskworkers::DeployOutcome{TaskEndStatus::Done, std::nullopt};
  };
  auto [ctx, cancel] = WithTimeoutOn(stop_, timings_.SoftwareUpdateWait, *time_);
  while (events.WaitChange(ctx)) {
    const auto& ev = events.Next();
    const Policy* after = ev.AfterAs<Policy>();
    if (!after) continue;
    auto w = watched.find(ev.EventOperation == eventsource::eventOperation::Deleted ? ev.BeforeAs<Policy>()->ID
                                                                                   : after->ID);
    if (w == watched.end()) continue;
    const auto* c = ev.EventOperation == eventsource::eventOperation::Deleted ? nullptr : ConnectionOf(*after, deviceID);
    if (!c) {
      // The policy or the device's connection is gone: nothing to wait for.
      w->second.status = PolicyStatus::Applied;
    } else if (c->StatusChanged != w->second.baseline) {
      w->second.status = c->Status;
      w->second.text = c->StatusText;
    } else {
      continue;
    }
    if (auto o = outcome()) {
      cancel();
      return *o;
    }
  }
  cancel();
  return failed(Errorf("timed out waiting for deployment to be done"));
}

// --- automatic upgrades of the recommended policy ---------------------------------------------

std::pair<Policy, bool> Handler::orloRecommendedPolicyTx(eventsource::Transaction& tx) {
  for (auto& [id, p] : tx.MustValueMap<Policy>())
    if (p.Settings && p.Settings->FirmwareDeploy &&
        p.Settings->FirmwareDeploy->FirmwarePolicyRule == types::firmwarepolicy::OrloRecommended)
      return {p, true};
  return {Policy{}, false};
}

Result<void> Handler::SetAutomatedFirmwareUpgrades(bool on) {
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("unable to start transaction: %w", tx.error());
  // Every path without a commit ends the transaction: the writer lock is
  // always released.
  auto end = [&](Result<void> r) {
    (void)tx->Rollback();
    return r;
  };
  auto [policy, found] = orloRecommendedPolicyTx(*tx);
  if (!found) return end(Err("no Orlo Recommended policy"));
  if (on) {
    const bool asap = !types::IsTrue(policy.Manual) && policy.IntervalSchedule &&
                      policy.IntervalSchedule->Start == types::DayTime{0, 0} &&
                      policy.IntervalSchedule->End == types::DayTime{23, 59};
    if (asap) return end({});
    policy.Manual = false;
    types::IntervalSchedule asapSchedule;
    asapSchedule.End = {23, 59};
    policy.IntervalSchedule = asapSchedule;
    nw::log::Infof("Setting Orlo Recommended policy schedule to ASAP");
  } else {
    if (types::IsTrue(policy.Manual)) return end({});
    policy.Manual = true;
    nw::log::Infof("Setting Orlo Recommended policy schedule to manual");
  }
  if (auto r = tx->Put(policy); !r) return end(Err("unable to put updated policy: %w", r.error()));
  if (auto r = tx->Commit(); !r) return end(Err("unable to commit transaction: %w", r.error()));
  return end({});
}

}  // namespace nw::devicesoftwaredeployer
