// One job: checks one device against one policy through the settings
// handlers, adjusts it where allowed, and stores the outcome as the
// connection's status.

#include <algorithm>

#include "log/log.hpp"
#include "policies/policy/queue.hpp"
#include "record/fields.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::policy {

using types::DetailedPolicyStatus;
using types::DetailedSettingStatus;
using types::Policy;
using types::PolicyStatus;

std::string_view EnumName(deviceCheckStatus s) {
  switch (s) {
    case deviceCheckStatus::DeviceSettingMatch: return "DeviceSettingMatch";
    case deviceCheckStatus::DeviceSettingMismatchAdjust: return "DeviceSettingMismatchAdjust";
    case deviceCheckStatus::DeviceSettingMismatchNoAdjust: return "DeviceSettingMismatchNoAdjust";
    case deviceCheckStatus::DeviceSettingCheckFailed: return "DeviceSettingCheckFailed";
    case deviceCheckStatus::DeviceSettingDeviceNotSupported: return "DeviceSettingDeviceNotSupported";
    case deviceCheckStatus::DeviceSettingDeviceNotAvailable: return "DeviceSettingDeviceNotAvailable";
  }
  return "UNKNOWN STATUS";
}

bool deviceCheckStatusOk(deviceCheckStatus s) {
  switch (s) {
    case deviceCheckStatus::DeviceSettingMatch:
    case deviceCheckStatus::DeviceSettingDeviceNotSupported: return true;
    case deviceCheckStatus::DeviceSettingMismatchAdjust:
    case deviceCheckStatus::DeviceSettingMismatchNoAdjust:
    case deviceCheckStatus::DeviceSettingCheckFailed:
    case deviceCheckStatus::DeviceSettingDeviceNotAvailable: return false;
  }
  nw::log::Errorf("Unknown device check status: %v", static_cast<int>(s));
  return false;
}

std::string_view EnumName(deviceAdjustStatus s) {
  switch (s) {
    case deviceAdjustStatus::DeviceAdjustSuccess: return "DeviceAdjustSuccess";
    case deviceAdjustStatus::DeviceAdjustFailed: return "DeviceAdjustFailed";
    case deviceAdjustStatus::DeviceAdjustDeviceNotAvailable: return "DeviceAdjustDeviceNotAvailable";
  }
  return "UNKNOWN STATUS";
}

std::string policyStatusText(PolicyStatus status, const std::vector<DetailedPolicyStatus>& detailed) {
  if (status != PolicyStatus::AppliedWithError) return "";
  std::string joined;
  for (const auto& d : detailed) {
    switch (d.Status) {
      case DetailedSettingStatus::DeviceInternalError: joined += Sprintf(", %v: %s", d.Setting.str(), d.StatusText); break;
      case DetailedSettingStatus::DeviceNotAvailable: joined += Sprintf(", %v: device not available", d.Setting.str()); break;
      case DetailedSettingStatus::DeviceNotSupported: joined += Sprintf(", %v: device not supported", d.Setting.str()); break;
      default: break;
    }
  }
  // At most 100 bytes; a longer text keeps 97 of them, never half of a
  // character, and ends in "...".
  if (joined.size() >= 103) return std::string(UTF8Prefix(std::string_view(joined).substr(2), 97)) + "...";
  if (joined.size() >= 3) return joined.substr(2);
  return "";
}

namespace {

// The passwords a policy carries.
std::vector<std::string> SecretsOf(const Policy& p) {
  std::vector<std::string> out;
  if (!p.Settings) return out;
  if (p.Settings->RootPassword && !p.Settings->RootPassword->empty()) out.push_back(*p.Settings->RootPassword);
  if (p.Settings->DeviceAccounts)
    for (const auto& [user, pw] : p.Settings->DeviceAccounts->AccountPasswords)
      if (!pw.empty()) out.push_back(pw);
  return out;
}

// A handler's text with the policy's passwords masked, so that no handler
// can carry one into a stored status, the API or the cloud.
std::string Masked(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) text = ReplaceAll(text, s, fmtx::kMask);
  return text;
}

struct checkResult {
  types::VexoSettingsEnum setting;
  CheckResult lastResult;
  std::shared_ptr<SettingsHandler> handler;
};

bool SameDetails(const std::vector<DetailedPolicyStatus>& a, const std::vector<DetailedPolicyStatus>& b) {
  return record::Equal(record::Describe<std::vector<DetailedPolicyStatus>>(), &a, &b);
}

}  // namespace

void policyQueue::execute(const std::shared_ptr<policyJob>& job, const Context& ctx, bool checkOnly,
                          const Trigger& trigger) {
  auto policy = policyObjPool_.Get();
  // Once the engine stops, a job writes nothing more: what a handler
  // answers under an ended context is no outcome, and the connection is
  // checked again after the restart instead of staying canceled.
  auto engineStopped = [&] {
    auto why = ctx.Err();
    return why && why->Is(ErrEngineStopped);
  };
  auto write = [&](PolicyStatus status, std::vector<DetailedPolicyStatus> detailed = {}) {
    if (engineStopped()) return;
    bool api;
    {
      std::lock_guard l(lock_);  // a request through the API marks a running job
      api = job->api;
    }
    updatePolicyStatus(job->policyID, job->deviceID, status, std::move(detailed), api);
  };
  auto cancelled = [&] {
    if (!ctx.Done()) return false;
    nw::log::Debugf("While adjusting policy %s for %s - Task was cancelled", job->policyID, job->deviceID);
    write(PolicyStatus::Canceled);
    return true;
  };
  [&] {
    Result<void> read;
    {
      auto tx = events_.MustBegin(false);
      read = tx.Get(job->policyID, policy.get());
      Must(tx.Rollback());
    }
    if (!read) {
      nw::log::Debugf("While checking %v - Policy not found - Skipped", job->String());
      return;
    }
    const auto secrets = SecretsOf(*policy);
    const std::string jobText = job->String();

    std::vector<checkResult> checks;
    bool allOk = true;
    for (const auto& setting : job->activeSettings) {
      if (cancelled()) return;
      auto handler = handlerFor(setting);
      const std::string name = handler->String();
      nw::log::Debugf("Calling ExecuteCheck for %s while checking policy %s", name, jobText);
      CheckResult r = handler->ExecuteCheck(ctx, job->deviceID, *policy, trigger);
      nw::log::Debugf("Result was %s for %s while checking policy %s", EnumName(r.Status), name, jobText);
      if (!deviceCheckStatusOk(r.Status)) allOk = false;
      checks.push_back({setting, std::move(r), std::move(handler)});
    }
    if (allOk) {
      write(PolicyStatus::Applied);
      nw::log::Debugf("Job %s was completed", jobText);
      return;
    }
    write(PolicyStatus::Unsatisfied);
    if (!checkOnly) {
      write(PolicyStatus::Applying);
      std::vector<DetailedPolicyStatus> detailed;
      bool failed = false;
      for (const auto& c : checks) {
        if (cancelled()) return;
        DetailedPolicyStatus d;
        d.Setting = c.setting;
        switch (c.lastResult.Status) {
          case deviceCheckStatus::DeviceSettingMatch: break;
          case deviceCheckStatus::DeviceSettingMismatchAdjust: {
            const std::string name = c.handler->String();
            nw::log::Debugf("Calling ExecuteAdjust for %s while checking policy %s", name, jobText);
            AdjustResult a = c.handler->ExecuteAdjust(ctx, job->deviceID, *policy, c.lastResult, trigger);
            switch (a.Status) {
              case deviceAdjustStatus::DeviceAdjustSuccess: break;
              case deviceAdjustStatus::DeviceAdjustFailed:
                d.Status = DetailedSettingStatus::DeviceInternalError;
                d.StatusText = Masked(a.Error, secrets);
                failed = true;
                break;
              case deviceAdjustStatus::DeviceAdjustDeviceNotAvailable:
                d.Status = DetailedSettingStatus::DeviceNotAvailable;
                d.StatusText = Masked(a.Error, secrets);
                failed = true;
                break;
              default: failed = true; break;
            }
            break;
          }
          case deviceCheckStatus::DeviceSettingMismatchNoAdjust:
          case deviceCheckStatus::DeviceSettingCheckFailed:
            d.Status = DetailedSettingStatus::DeviceInternalError;
            d.StatusText = Masked(c.lastResult.Error, secrets);
            failed = true;
            break;
          case deviceCheckStatus::DeviceSettingDeviceNotSupported:
            d.Status = DetailedSettingStatus::DeviceNotSupported;
            d.StatusText = Masked(c.lastResult.Error, secrets);
            break;
          case deviceCheckStatus::DeviceSettingDeviceNotAvailable:
            d.Status = DetailedSettingStatus::DeviceNotAvailable;
            d.StatusText = Masked(c.lastResult.Error, secrets);
            failed = true;
            break;
          default: failed = true; break;
        }
        detailed.push_back(std::move(d));
      }
      write(failed ? PolicyStatus::AppliedWithError : PolicyStatus::Applied, std::move(detailed));
    }
    nw::log::Debugf("Job %s was completed", jobText);
  }();
  policyObjPool_.Put(std::move(policy));
  markJobAsFinished(ctx, job, checkOnly);
}

void policyQueue::updatePolicyStatus(const std::string& policyID, const std::string& deviceID, PolicyStatus status,
                                     std::vector<DetailedPolicyStatus> detailed, bool stamp) {
  const std::string text = policyStatusText(status, detailed);
  auto policy = policyObjPool_.Get();
  {
    auto tx = events_.MustBegin(true);
    types::DevicePolicyConnection* c = nullptr;
    if (tx.Get(policyID, policy.get()) && policy->DeviceConnections) {
      auto& conns = *policy->DeviceConnections;
      auto it = std::find_if(conns.begin(), conns.end(),
                             [&](const types::DevicePolicyConnection& x) { return x.DeviceID == deviceID; });
      if (it != conns.end()) c = &*it;
    }
    // Unchanged: nothing is written. The detailed statuses take part, so
    // the shown per-setting detail is always the last job's.
    if (c && (stamp || !(c->Status == status && c->StatusText == text && SameDetails(c->DetailedStatus, detailed)))) {
      c->Status = status;
      c->DetailedStatus = std::move(detailed);
      c->StatusText = text;
      c->StatusChanged = systemTime_->utcNow();
      if (auto r = tx.Put(*policy); !r)
        nw::log::Panicf("Could not store the status of policy %s: %v", policyID, r.error());
      nw::log::Debugf("Status was updated for policy (%s, %s) to status=%s, \"%v\"", policy->PolicyName(), deviceID,
                      EnumName(status), text);
      if (auto r = tx.Commit(); !r)
        nw::log::Panicf("Could not commit the status of policy %s: %v", policyID, r.error());
    }
    Must(tx.Rollback());  // nothing to do after a commit
  }
  policyObjPool_.Put(std::move(policy));
}

void policyQueue::markJobAsFinished(const Context& ctx, const std::shared_ptr<policyJob>& job, bool checkOnly) {
  bool freedFullKind = false;
  {
    std::lock_guard l(lock_);
    for (const auto& setting : job->activeSettings)
      if (auto h = settingHandlers_.find(setting); h != settingHandlers_.end() && h->second.threadsRunning > 0) {
        if (h->second.threadsRunning >= h->second.handler->Options().MaxParallelJobs) freedFullKind = true;
        h->second.threadsRunning--;
      }
    if (auto w = work_.find(job->deviceID); w != work_.end() && w->second == job) work_.erase(w);
    if (ctx.Done()) {
      nw::log::Debugf("Job %s was cancelled so we do not run it again", job->String());
    } else {
      policyCheck e{job->deviceID, job->policyID, job->api && checkOnly};
      if (job->runAgain) {
        deviceLastAccess_.Forget(job->deviceID, job->policyID);
        queue_.push_front(std::move(e));
        nw::log::Debugf("Job %s was scheduled to run immediately again", job->String());
      } else {
        queue_.push_back(std::move(e));
        nw::log::Debugf("Job %s was scheduled to run later", job->String());
      }
    }
  }
  jobEnded_->Raise();
  // A kind that had all its slots taken has one free now: the next job
  // that waits for it starts at once. A kind that runs one job at a time
  // (the site's app checks) would otherwise start one job per debounce, a
  // few seconds apart, and a site's first checks after a start would take
  // that long per device.
  requestWake(freedFullKind);
}

}  // namespace nw::policy
