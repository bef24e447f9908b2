#pragma once
// Test support of the policy engine: a settings handler whose answers the
// test sets and whose calls it can hold and watch, and a probe into the
// engine's queue (entries, running jobs, last checks) that also drives one
// sweep at a time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "policies/policy/handler.hpp"
#include "policies/policy/queue.hpp"

namespace nw::policy::testing {

// Serves one setting kind. Every device matches unless the test says
// otherwise; two blocks overlap when both set the kind.
class FakeHandler : public SettingsHandler {
 public:
  struct Call {
    std::string op;  // "check" or "adjust"
    std::string deviceID;
    std::string policyID;
    std::string trigger;
  };

  explicit FakeHandler(types::VexoSettingsEnum setting, uint32_t maxParallel = 10)
      : setting_(std::move(setting)) {
    options_.MaxParallelJobs = maxParallel;
  }

  // Answers by device (default: a match, and adjusting succeeds).
  void SetCheck(const std::string& deviceID, CheckResult r) {
    std::lock_guard l(mu_);
    checks_[deviceID] = std::move(r);
  }
  void SetAdjust(const std::string& deviceID, AdjustResult r) {
    std::lock_guard l(mu_);
    adjusts_[deviceID] = std::move(r);
  }
  void SetOptions(SettingsHandlerOptions o) {
    std::lock_guard l(mu_);
    options_ = std::move(o);
  }
  // Calls ("check", "adjust", or both when empty) wait until Release (or
  // their context ends) while held.
  void Hold(std::string op = "") {
    std::lock_guard l(mu_);
    held_ = true;
    heldOp_ = std::move(op);
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Calls that ignore their context while held (a handler that never gives
  // up).
  void IgnoreContext() {
    std::lock_guard l(mu_);
    ignoreContext_ = true;
  }

  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  size_t Running() {
    std::lock_guard l(mu_);
    return running_;
  }
  size_t MaxRunningSeen() {
    std::lock_guard l(mu_);
    return maxRunning_;
  }
  // Waits (real time, bounded) until at least `n` calls were made.
  bool WaitCalls(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
  }
  bool WaitRunning(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return running_ >= n; });
  }

  CheckResult ExecuteCheck(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                           const Trigger& trigger) override {
    Enter(ctx, "check", deviceID, policy, trigger);
    std::lock_guard l(mu_);
    running_--;
    auto it = checks_.find(deviceID);
    return it == checks_.end() ? CheckResult{} : it->second;
  }
  AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                             const CheckResult&, const Trigger& trigger) override {
    Enter(ctx, "adjust", deviceID, policy, trigger);
    std::lock_guard l(mu_);
    running_--;
    auto it = adjusts_.find(deviceID);
    return it == adjusts_.end() ? AdjustResult{} : it->second;
  }
  SettingsHandlerOptions Options() override {
    std::lock_guard l(mu_);
    return options_;
  }
  // A kind that several policies of one device may share (apps).
  void NeverOverlaps() {
    std::lock_guard l(mu_);
    neverOverlaps_ = true;
  }
  bool SettingsHasOverlap(const types::VexoSettings& a, const types::VexoSettings& b) override {
    {
      std::lock_guard l(mu_);
      if (neverOverlaps_) return false;
    }
    auto has = [&](const types::VexoSettings& s) {
      auto act = s.ActiveSettings();
      return std::find(act.begin(), act.end(), setting_) != act.end();
    };
    return has(a) && has(b);
  }
  std::string String() override { return "fake " + setting_.str(); }

 private:
  void Enter(const Context& ctx, const char* op, const std::string& deviceID, const types::Policy& policy,
             const Trigger& trigger) {
    // Registered before the lock: on an ended context it runs at once.
    auto reg = ctx.OnDone([this] {
      { std::lock_guard g(mu_); }
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    calls_.push_back({op, deviceID, policy.ID, trigger.str()});
    running_++;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_ || (!heldOp_.empty() && heldOp_ != op) || (!ignoreContext_ && ctx.Done()); });
  }

  types::VexoSettingsEnum setting_;
  std::mutex mu_;
  std::condition_variable cv_;
  SettingsHandlerOptions options_;
  std::map<std::string, CheckResult> checks_;
  std::map<std::string, AdjustResult> adjusts_;
  std::vector<Call> calls_;
  size_t running_ = 0, maxRunning_ = 0;
  bool held_ = false;
  std::string heldOp_;
  bool ignoreContext_ = false;
  bool neverOverlaps_ = false;
};

// A settings template with only `setting` set.
inline types::VexoSettings Template(const types::VexoSettingsEnum& setting) {
  types::VexoSettings s;
  for (const auto& f : record::DescribeRecord<types::VexoSettings>().fields)
    if (f.name == setting.str()) f.type->emplace(f.In(&s));
  return s;
}

struct Probe {
  static policyQueue& Queue(Handler& h) { return *h.queue_; }

  static std::vector<policyCheck> Entries(Handler& h) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    return {q.queue_.begin(), q.queue_.end()};
  }
  // "device/policy" of each entry, with "*" for an API entry.
  static std::vector<std::string> EntryTexts(Handler& h) {
    std::vector<std::string> out;
    for (const auto& e : Entries(h)) out.push_back(e.deviceID + "/" + e.policyID + (e.api ? "*" : ""));
    return out;
  }
  static std::vector<std::string> RunningDevices(Handler& h) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    std::vector<std::string> out;
    for (const auto& [device, job] : q.work_) out.push_back(device);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::shared_ptr<policyJob> Job(Handler& h, const std::string& deviceID) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    auto it = q.work_.find(deviceID);
    return it == q.work_.end() ? nullptr : it->second;
  }
  // The job's marks, read under the queue lock: {runAgain, api}.
  static std::pair<bool, bool> Marks(Handler& h, const std::string& deviceID) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    auto it = q.work_.find(deviceID);
    if (it == q.work_.end()) return {false, false};
    return {it->second->runAgain, it->second->api};
  }
  static std::optional<TimePoint> LastCheck(Handler& h, const std::string& deviceID, const std::string& policyID) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    const TimePoint* t = q.deviceLastAccess_.Get(deviceID, policyID);
    return t ? std::optional<TimePoint>(*t) : std::nullopt;
  }
  static size_t LastCheckCount(Handler& h) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    return q.deviceLastAccess_.Size();
  }
  static uint32_t ThreadsRunning(Handler& h, const types::VexoSettingsEnum& setting) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    auto it = q.settingHandlers_.find(setting);
    return it == q.settingHandlers_.end() ? 0 : it->second.threadsRunning;
  }
  static std::optional<types::MaintenanceWindow> Window(Handler& h, const std::string& deviceID) {
    auto& q = Queue(h);
    std::lock_guard l(q.lock_);
    auto it = q.maintenanceWindows_.find(deviceID);
    return it == q.maintenanceWindows_.end() ? std::nullopt : std::optional(it->second);
  }

  static void UpdateStatus(Handler& h, const std::string& policyID, const std::string& deviceID,
                           types::PolicyStatus status, std::vector<types::DetailedPolicyStatus> detailed) {
    Queue(h).updatePolicyStatus(policyID, deviceID, status, std::move(detailed));
  }

  // Without Start: the workers alone, then sweeps driven by the test.
  static Result<void> StartWorkers(Handler& h, const Context& ctx) { return Queue(h).StartWorkers(ctx); }
  static void Sweep(Handler& h) { Queue(h).sweep(); }
  // Waits (real time, bounded) until no job runs.
  static bool WaitIdle(Handler& h, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!RunningDevices(h).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

}  // namespace nw::policy::testing
