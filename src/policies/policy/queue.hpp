#pragma once
// The policy queue: one entry per connection of a policy to a site device,
// the scheduler that turns due entries into jobs, the jobs themselves, and
// the operations through which the engine's event routine changes the
// queue. Internal to the engine.
//
// Lock order: a write transaction of the store (the process-wide writer)
// first, then the queue lock; nothing here begins a write transaction while
// it holds the queue lock. Wake requests are made after the lock is
// released, and never wait.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "policies/policy/handler.hpp"
#include "policies/policy/settings_handler.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/schedule.hpp"
#include "util/clock.hpp"
#include "util/signal.hpp"
#include "util/workerpool.hpp"

namespace nw::policy {

// The cancel reason of jobs that the engine's stop ends: they end without
// writing a status, so the connection is checked again after a restart.
extern const Error ErrEngineStopped;

// A queue entry. Text form "(%s, %s)" of device ID and policy ID.
struct policyCheck {
  std::string deviceID;
  std::string policyID;
  bool api = false;  // requested through the API
  std::string String() const;
};

// A running job. runAgain and api are guarded by the queue lock.
struct policyJob {
  std::string deviceID;
  std::string policyID;
  std::vector<types::VexoSettingsEnum> activeSettings;  // at the job's start, in field order
  CancelFunc cancelFunc;
  bool runAgain = false;  // back to the front, due at once, when it ends
  bool api = false;
  std::string String() const;
};

// When the last job of each (device, policy) pair started.
class lastAccessDict {
 public:
  static std::string Key(const std::string& deviceID, const std::string& policyID) {
    return deviceID + ";" + policyID;
  }
  const TimePoint* Get(const std::string& deviceID, const std::string& policyID) const;
  void Set(const std::string& deviceID, const std::string& policyID, TimePoint t);
  void Forget(const std::string& deviceID, const std::string& policyID);
  void Clear() { devicePolicyLastAccess.clear(); }
  size_t Size() const { return devicePolicyLastAccess.size(); }

  std::unordered_map<std::string, TimePoint> devicePolicyLastAccess;
};

// Reused policy records for jobs and status writes; at most 200 are kept.
class policyPool {
 public:
  static constexpr size_t kRoom = 200;
  std::unique_ptr<types::Policy> Get();
  void Put(std::unique_ptr<types::Policy> p);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<types::Policy>> pool_;
};

// Whether a job may adjust the device, and why it runs.
struct jobMode {
  bool checkOnly = false;
  Trigger trigger;
  bool operator==(const jobMode&) const = default;
};
// API requests adjust; an open maintenance window of a window-controlled
// policy adjusts; otherwise manual policies only check; otherwise the job
// adjusts unless the policy waits for the device's window.
jobMode decideJobMode(bool api, const types::Policy& policy, const types::MaintenanceWindow* window, TimePoint now);

// "IsNodeward", "HasSwitch" or "NoSwitch"; "" for a device that could not be
// read (equal only to another "").
std::string getPolicyExecutionCategory(const types::Device* device, const nodewardConfig* config);

// The connection's summary of the failed settings: for AppliedWithError
// only, at most 100 bytes of valid UTF-8, "..." ending a longer text.
std::string policyStatusText(types::PolicyStatus status, const std::vector<types::DetailedPolicyStatus>& detailed);

class policyQueue {
 public:
  policyQueue(eventsource::Handler& events, std::shared_ptr<DeviceAccessChecker> checker,
              std::shared_ptr<timeKeeper> timeKeeper, std::shared_ptr<nodewardConfig> config, Nanos wakeUpPeriod,
              Nanos checkPeriod, const HandlerOptions& options);
  ~policyQueue();

  void registerHandler(std::shared_ptr<SettingsHandler> handler, const types::VexoSettings& tmpl);
  bool settingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second);

  Result<void> StartWorkers(const Context& ctx);
  Result<void> StopWorkers(Nanos bound);
  // The scheduler: sweeps until `ctx` ends, then cancels the running jobs
  // and waits for them.
  void jobRoutine(const Context& ctx);

  // --- entry maintenance -----------------------------------------------------
  void schedulePersistedDeviceConnections();
  void addNewDeviceConnection(const std::string& deviceID, const types::Policy* policy);
  void removeEntriesFor(const std::optional<std::string>& deviceID, const types::Policy* policy);
  void prioritizeEntriesFor(const std::optional<std::string>& deviceID, const types::Policy* policy, bool wake,
                            bool api);
  // Policies to re-check at once after a stored change of a device: those
  // connected to it that carry a setting whose re-check condition holds.
  std::vector<types::Policy> policiesTriggeredBy(const types::Device& before, const types::Device& after);
  Result<void> populateMaintenanceWindows();
  void setMaintenanceWindow(const std::string& deviceID, const types::MaintenanceWindow& window);
  void clearMaintenanceWindow(const std::string& deviceID);

 private:
  friend struct testing::Probe;
  struct sweepReads;
  struct sweepPolicy;

  // The scheduler's pieces.
  void executeJobs(const Context& ctx);
  void sweep();
  bool canAnyHandlerRun();
  bool canAnyDeviceRun(TimePoint now);
  // The opening of the device's window when it is open at `now` (lock held).
  std::optional<TimePoint> openWindowSince(const std::string& deviceID, TimePoint now);
  bool canRun(sweepReads& reads, const policyCheck& entry, const sweepPolicy& policy, TimePoint now);
  void startJob(const policyCheck& entry, const sweepPolicy& policy, TimePoint now,
                std::vector<std::function<void()>>& release);
  std::string categoryOf(sweepReads& reads, const std::string& deviceID);
  void waitForJobsAtStop();
  void requestWake(bool now);

  // The job (runs on a worker).
  void execute(const std::shared_ptr<policyJob>& job, const Context& ctx, bool checkOnly, const Trigger& trigger);
  void markJobAsFinished(const Context& ctx, const std::shared_ptr<policyJob>& job, bool checkOnly);
  // An unchanged status is not written, unless `stamp`: a job asked for
  // through the API always leaves a new status time, so whoever asked sees
  // that it ran.
  void updatePolicyStatus(const std::string& policyID, const std::string& deviceID, types::PolicyStatus status,
                          std::vector<types::DetailedPolicyStatus> detailed,
                          bool stamp = false);
  // The handler of a setting; a missing one ends the process.
  std::shared_ptr<SettingsHandler> handlerFor(const types::VexoSettingsEnum& setting);

  // The policies connected to each site device (all devices, or one).
  std::map<std::string, std::vector<std::string>> devicePolicyMap(const std::string* onlyDevice);
  std::vector<types::Policy> policiesWithSettingAndConnectedToDevice(const types::VexoSettingsEnum& setting,
                                                                     const std::string& deviceID);
  void cancelJobs(std::vector<CancelFunc>& cancels);

  eventsource::Handler& events_;
  std::shared_ptr<DeviceAccessChecker> accessOKChecker_;
  std::shared_ptr<timeKeeper> systemTime_;
  std::shared_ptr<nodewardConfig> nwConfig_;
  TimeSourcePtr time_;
  const Nanos wakeUpPeriod_;
  const Nanos checkPeriod_;
  const Nanos stopLimit_;
  const Nanos debounce_;
  const size_t maxRunningJobs_;

  std::mutex lock_;  // the queue lock
  std::shared_ptr<Signal> jobEnded_ = std::make_shared<Signal>();  // raised at each job end
  std::deque<policyCheck> queue_;
  std::unordered_map<std::string, std::shared_ptr<policyJob>> work_;  // by device ID
  std::unordered_map<std::string, types::MaintenanceWindow> maintenanceWindows_;
  // Per device with a timed window: its next opening, or the opening of the
  // window open now. A check made before it may run again at once, not a
  // check period later, so that no short window goes by unchecked.
  std::unordered_map<std::string, TimePoint> windowOpens_;
  std::map<std::string, registeredSettingHandler> settingHandlers_;
  lastAccessDict deviceLastAccess_;

  // Wakes the scheduler; raised at once, by the wake-up period's ticker, or
  // by the debounce timer.
  std::shared_ptr<Signal> wakeUp_ = std::make_shared<Signal>();
  std::mutex debounceMu_;
  TimerHandle debounceTimer_;
  std::atomic<bool> stopping_{false};

  policyPool policyObjPool_;
  WorkerPool workers_;
};

}  // namespace nw::policy
