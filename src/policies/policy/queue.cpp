#include "policies/policy/queue.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"

namespace nw::policy {

using types::Device;
using types::Policy;
using types::PolicyStatus;

const Error ErrEngineStopped = Error::Sentinel("policy engine stopped");

std::string policyCheck::String() const { return Sprintf("(%s, %s)", deviceID, policyID); }
std::string policyJob::String() const { return Sprintf("(%s, %s)", deviceID, policyID); }

const TimePoint* lastAccessDict::Get(const std::string& deviceID, const std::string& policyID) const {
  auto it = devicePolicyLastAccess.find(Key(deviceID, policyID));
  return it == devicePolicyLastAccess.end() ? nullptr : &it->second;
}
void lastAccessDict::Set(const std::string& deviceID, const std::string& policyID, TimePoint t) {
  devicePolicyLastAccess[Key(deviceID, policyID)] = t;
}
void lastAccessDict::Forget(const std::string& deviceID, const std::string& policyID) {
  devicePolicyLastAccess.erase(Key(deviceID, policyID));
}

std::unique_ptr<Policy> policyPool::Get() {
  std::lock_guard l(mu_);
  if (pool_.empty()) return std::make_unique<Policy>();
  auto p = std::move(pool_.back());
  pool_.pop_back();
  return p;
}

void policyPool::Put(std::unique_ptr<Policy> p) {
  if (!p) return;
  std::unique_lock l(mu_);
  if (pool_.size() >= kRoom) {
    l.unlock();
    return;  // dropped (after the lock)
  }
  pool_.push_back(std::move(p));
}

jobMode decideJobMode(bool api, const Policy& policy, const types::MaintenanceWindow* window, TimePoint now) {
  if (api) return {false, trigger::API};
  const bool windowControlled = types::IsTrue(policy.MaintenanceWindowEnabled) && window;
  if (windowControlled && window->IsActive(now)) return {false, trigger::MaintenanceWindow};
  if (types::IsTrue(policy.Manual)) return {true, trigger::Schedule};
  return {windowControlled, trigger::Schedule};
}

std::string getPolicyExecutionCategory(const Device* device, const nodewardConfig* config) {
  if (!device) return "";
  if (config && config->IsNodewardSerialNumber(device->DeviceID)) return "IsNodeward";
  if (device->HardwareID && types::makers::HasSwitch(*device->HardwareID)) return "HasSwitch";
  return "NoSwitch";
}

// --- building, registration ----------------------------------------------------

policyQueue::policyQueue(eventsource::Handler& events, std::shared_ptr<DeviceAccessChecker> checker,
                         std::shared_ptr<timeKeeper> keeper, std::shared_ptr<nodewardConfig> config,
                         Nanos wakeUpPeriod, Nanos checkPeriod, const HandlerOptions& options)
    : events_(events),
      accessOKChecker_(std::move(checker)),
      systemTime_(std::move(keeper)),
      nwConfig_(std::move(config)),
      time_(options.Time ? options.Time : SystemTime()),
      wakeUpPeriod_(wakeUpPeriod),
      checkPeriod_(checkPeriod),
      stopLimit_(options.StopLimit),
      debounce_(options.Debounce),
      maxRunningJobs_(std::max<size_t>(1, options.MaxRunningJobs)),
      workers_({.Name = "policy-job", .Workers = std::max<size_t>(1, options.MaxRunningJobs),
                .QueueCapacity = std::max<size_t>(1, options.MaxRunningJobs)}) {
  if (auto r = populateMaintenanceWindows(); !r)
    nw::log::Warnf("Failed to populate maintenance windows when creating policy queue: %v", r.error());
}

policyQueue::~policyQueue() {
  stopping_ = true;
  TimerHandle t;
  {
    std::lock_guard l(debounceMu_);
    t = std::move(debounceTimer_);
  }
  t.Stop();
  (void)workers_.Stop();
}

void policyQueue::registerHandler(std::shared_ptr<SettingsHandler> handler, const types::VexoSettings& tmpl) {
  std::lock_guard l(lock_);
  for (const auto& setting : tmpl.ActiveSettings()) {
    if (settingHandlers_.count(setting))
      nw::log::Panicf("There is already a handler for the setting %s registered", setting.str());
    settingHandlers_.emplace(setting, registeredSettingHandler{handler, 0});
  }
}

bool policyQueue::settingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) {
  std::lock_guard l(lock_);
  for (const auto& [setting, reg] : settingHandlers_)
    if (reg.handler->SettingsHasOverlap(first, second)) return true;
  return false;
}

std::shared_ptr<SettingsHandler> policyQueue::handlerFor(const types::VexoSettingsEnum& setting) {
  // The table is complete before the first job and never changes shape
  // afterwards (only the counts in its entries, under the lock), so a job
  // finds its handlers without waiting for a sweep.
  auto it = settingHandlers_.find(setting);
  if (it == settingHandlers_.end()) nw::log::Panicf("No handler found for setting %s", setting.str());
  return it->second.handler;
}

// --- the scheduler ---------------------------------------------------------------

Result<void> policyQueue::StartWorkers(const Context& ctx) { return workers_.Start(ctx); }

Result<void> policyQueue::StopWorkers(Nanos bound) { return workers_.Stop(bound); }

void policyQueue::requestWake(bool now) {
  if (stopping_) return;  // late requests after the stop change nothing and never wait
  if (now) {
    wakeUp_->Raise();
    return;
  }
  TimerHandle old;
  {
    std::lock_guard l(debounceMu_);
    old = std::move(debounceTimer_);
    debounceTimer_ = time_->AfterFunc(debounce_, [w = wakeUp_] { w->Raise(); });
  }
  old.Stop();
}

void policyQueue::jobRoutine(const Context& ctx) {
  executeJobs(ctx);
  stopping_ = true;
  TimerHandle t;
  {
    std::lock_guard l(debounceMu_);
    t = std::move(debounceTimer_);
  }
  t.Stop();
}

void policyQueue::executeJobs(const Context& ctx) {
  // The first sweep as soon as the scheduler starts; the wake-up period
  // counts from its end, so once the ticker is there the first sweep is
  // behind (what a test waits for before it changes the queue).
  if (!ctx.Done()) sweep();
  Ticker ticker(*time_, wakeUpPeriod_, [w = wakeUp_] { w->Raise(); });
  while (wakeUp_->Wait(ctx) && !ctx.Done()) sweep();
  ticker.Stop();
  waitForJobsAtStop();
}

void policyQueue::waitForJobsAtStop() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard l(lock_);
    for (auto& [device, job] : work_) cancels.push_back(job->cancelFunc);
  }
  for (auto& c : cancels) c.CancelWith(ErrEngineStopped);
  const SteadyTime began = time_->Steady();
  auto passed = std::make_shared<std::atomic<bool>>(false);
  auto timer = time_->AfterFunc(stopLimit_, [passed, ended = jobEnded_] {
    *passed = true;
    ended->Raise();
  });
  for (;;) {
    size_t left;
    {
      std::lock_guard l(lock_);
      left = work_.size();
    }
    if (left == 0) break;
    if (*passed)
      nw::log::Panicf(
          "Waited for %v when canceling policy job goroutines, but there's still %d policy jobs not finished",
          time_->Since(began), left);
    jobEnded_->Wait(Context::Background());
  }
  timer.Stop();
}

bool policyQueue::canAnyHandlerRun() {
  for (auto& [setting, reg] : settingHandlers_)
    if (reg.threadsRunning < reg.handler->Options().MaxParallelJobs) return true;
  return false;
}

bool policyQueue::canAnyDeviceRun(TimePoint now) {
  for (const auto& e : queue_) {
    const TimePoint* last = deviceLastAccess_.Get(e.deviceID, e.policyID);
    if (!last || *last + checkPeriod_ < now) return true;
    if (auto opened = openWindowSince(e.deviceID, now); opened && *last < *opened) return true;
  }
  return false;
}

// What one sweep has read, in its one read transaction: a second read would
// give the same result.
struct policyQueue::sweepPolicy {
  Policy policy;
  std::vector<types::VexoSettingsEnum> active;
  // The status of the first connection of each device.
  std::unordered_map<std::string, PolicyStatus> statuses;
};

struct policyQueue::sweepReads {
  explicit sweepReads(eventsource::Transaction& tx) : tx(tx) {}
  // A policy by ID; null when it cannot be read.
  const sweepPolicy* policy(const std::string& id) {
    auto [it, fresh] = policies.try_emplace(id);
    if (fresh) {
      auto read = std::make_unique<sweepPolicy>();
      if (tx.Get(id, &read->policy)) {
        if (read->policy.Settings) read->active = read->policy.Settings->ActiveSettings();
        if (read->policy.DeviceConnections)
          for (const auto& c : *read->policy.DeviceConnections) read->statuses.try_emplace(c.DeviceID, c.Status);
        it->second = std::move(read);
      }
    }
    return it->second.get();
  }

  eventsource::Transaction& tx;
  std::unordered_map<std::string, std::unique_ptr<sweepPolicy>> policies;
  std::unordered_map<std::string, bool> access;
  std::unordered_map<std::string, std::string> categories;
};

std::string policyQueue::categoryOf(sweepReads& reads, const std::string& deviceID) {
  auto it = reads.categories.find(deviceID);
  if (it != reads.categories.end()) return it->second;
  Device d;
  std::string category;
  if (auto r = reads.tx.Get(deviceID, &d); !r) {
    nw::log::Warnf("Failed do get device %v for resolving category: %v", deviceID, r.error());
  } else {
    category = getPolicyExecutionCategory(&d, nwConfig_.get());
  }
  reads.categories.emplace(deviceID, category);
  return category;
}

bool policyQueue::canRun(sweepReads& reads, const policyCheck& entry, const sweepPolicy& read, TimePoint now) {
  const Policy& policy = read.policy;
  if (auto it = read.statuses.find(entry.deviceID); it != read.statuses.end() && it->second == PolicyStatus::Canceled)
    return false;
  bool categories = false;
  for (const auto& setting : read.active) {
    auto h = settingHandlers_.find(setting);
    if (h == settingHandlers_.end()) nw::log::Panicf("No handler found for setting %s", setting.str());
    auto opts = h->second.handler->Options();
    uint32_t max = opts.MaxParallelJobs;
    if (max == 0) {
      nw::log::Warnf("MaxParallelJobs = %v, forcing to 1", max);
      max = 1;
    }
    if (h->second.threadsRunning >= max) return false;
    categories = categories || opts.UtilizePolicyExecutionCategories;
  }
  // One kind's long jobs (firmware) never take the workers every other
  // kind needs: each kind without a running job keeps one worker free,
  // unless this job serves it too.
  size_t reserved = 0;
  for (const auto& [name, reg] : settingHandlers_) {
    if (reg.threadsRunning > 0) continue;
    if (std::none_of(read.active.begin(), read.active.end(), [&](const auto& a) { return a.str() == name; }))
      ++reserved;
  }
  if (work_.size() + 1 + reserved > maxRunningJobs_) return false;
  if (!entry.api && !types::IsTrue(policy.Manual) && !types::ActiveAtTime(policy.IntervalSchedule, now)) return false;
  if (work_.count(entry.deviceID)) return false;
  if (const TimePoint* last = deviceLastAccess_.Get(entry.deviceID, entry.policyID); last && now < *last + checkPeriod_) {
    // Checked before the device's window opened: checked again in it.
    auto opened = types::IsTrue(policy.MaintenanceWindowEnabled) ? openWindowSince(entry.deviceID, now) : std::nullopt;
    if (!opened || *last >= *opened) return false;
  }
  // The stored device is read last: a sweep runs at every end of a job
  // that freed a full kind, and most entries wait for their check period.
  auto [acc, fresh] = reads.access.try_emplace(entry.deviceID, false);
  if (fresh) {
    auto ok = accessOKChecker_->IsAccessOk(reads.tx, entry.deviceID);
    acc->second = ok && *ok;
  }
  if (!acc->second) return false;
  if (!categories) return true;
  const std::string mine = categoryOf(reads, entry.deviceID);
  for (const auto& [device, job] : work_)
    if (categoryOf(reads, device) != mine) return false;
  return true;
}

void policyQueue::startJob(const policyCheck& entry, const sweepPolicy& read, TimePoint now,
                           std::vector<std::function<void()>>& release) {
  const Policy& policy = read.policy;
  auto job = std::make_shared<policyJob>();
  job->deviceID = entry.deviceID;
  job->policyID = entry.policyID;
  job->activeSettings = read.active;
  job->api = entry.api;
  for (const auto& setting : job->activeSettings) {
    auto h = settingHandlers_.find(setting);
    if (h == settingHandlers_.end()) nw::log::Panicf("No handler found for setting %s", setting.str());
    h->second.threadsRunning++;
  }
  deviceLastAccess_.Set(entry.deviceID, entry.policyID, now);
  nw::log::Debugf("Job queue delivered a new job to run: %v", job->String());
  auto [ctx, cancel] = WithCancel(Context::Background());
  job->cancelFunc = cancel;
  work_[entry.deviceID] = job;
  const types::MaintenanceWindow* window = nullptr;
  if (auto w = maintenanceWindows_.find(entry.deviceID); w != maintenanceWindows_.end()) window = &w->second;
  const jobMode mode = decideJobMode(entry.api, policy, window, now);
  auto r = workers_.TrySubmit([this, job, ctx = ctx, mode](const Context&) {
    execute(job, ctx, mode.checkOnly, mode.trigger);
  });
  if (!r) {
    // Only a stopped pool refuses (the pool has room for every job the
    // queue lets run): the job ends as cancelled, and is not put back.
    nw::log::Warnf("Could not start policy job %v: %v", job->String(), r.error());
    for (const auto& setting : job->activeSettings) settingHandlers_[setting].threadsRunning--;
    work_.erase(entry.deviceID);
    release.emplace_back([cancel, job] { cancel(); });
  }
}

void policyQueue::sweep() {
  std::vector<std::function<void()>> release;  // run after the lock
  {
    std::lock_guard l(lock_);
    const TimePoint now = systemTime_->utcNow();
    if (work_.size() >= maxRunningJobs_ || !canAnyHandlerRun() || !canAnyDeviceRun(now)) return;
    auto tx = events_.MustBegin(false);
    sweepReads reads(tx);
    std::deque<policyCheck> next;
    size_t i = 0;
    for (; i < queue_.size(); ++i) {
      if (work_.size() >= maxRunningJobs_) break;  // every worker busy: the rest keeps its places
      const policyCheck& entry = queue_[i];
      const auto* read = reads.policy(entry.policyID);
      if (!read) {
        nw::log::Warnf("Could not read out policy %s when starting job - Not found", entry.policyID);
        continue;
      }
      if (!canRun(reads, entry, *read, now)) {
        next.push_back(entry);
        continue;
      }
      startJob(entry, *read, now, release);
    }
    for (; i < queue_.size(); ++i) next.push_back(std::move(queue_[i]));
    Must(tx.Rollback());
    queue_ = std::move(next);
  }
  for (auto& f : release) f();
}

}  // namespace nw::policy
