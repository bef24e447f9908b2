#pragma once
// The inspection: how the nodeward keeps its Device records current. One
// job per serial reads the stored record (or starts one for a device that
// discovery reported), checks that the device answers, learns its model,
// setup state and credentials, puts the nodeward's service account on site
// devices and takes it off devices that left the site, reads parameters,
// users, memory cards, own address and the daily thumbnail, and writes what
// it learned in one event-store write at the end.
//
//   auto jobs = devices::deviceJobsHandler::New(*registry, pool, {});
//   jobs->Start(ctx);
//   jobs->startInspectJob(/*force=*/false, /*discovered=*/true, report);
//
// Jobs run on the device work pool (never a thread each), at most one per
// serial; a forced start cancels the running job of its serial and waits
// until it is gone. The jobs hold at most twice the pool's workers of its
// queue, so that other device work keeps room; the rest wait here, in the
// order they came, each serial once, and go to the pool as jobs end. A
// found device is never dropped for want of room. Job contexts derive from the context given to Start, so
// its end (or Stop) cancels every job.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "eventstat/eventstat.hpp"
#include "inventory/devices/handler.hpp"
#include "inventory/devices/inspection_options.hpp"
#include "inventory/devices/probes.hpp"
#include "inventory/discovery/discovered_device.hpp"
#include "util/clock.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::devices {

// The nodeward's own administrator account on site devices.
inline constexpr std::string_view kServiceAccountName = "VexoDeviceMgmt";
inline constexpr int kServiceAccountPasswordLength = 8;

// Abort reasons the callers and tests compare.
inline constexpr std::string_view kAbortNotInDB = "abort as the device is not in the db and is not discovered";
inline constexpr std::string_view kAbortOtherDevice = "Aborted since another device answers at this address";


// A random text over "a"-"z", "A"-"Z", "0"-"9", each character uniform
// (OpenSSL's generator, rejection sampling). Raises when the generator
// fails.
std::string randomString(size_t length);

// The default of InspectionOptions::Fatal: logs the message through the
// panic path, closes the log and ends the process with exit code 2.
[[noreturn]] void EndProcessOnRaise(const std::string& message);

class deviceJobsHandler : public std::enable_shared_from_this<deviceJobsHandler> {
 public:
  // `parent` and `pool` must outlive the handler.
  static std::shared_ptr<deviceJobsHandler> New(Handler& parent, std::shared_ptr<WorkerPool> pool,
                                                InspectionOptions options = {});
  ~deviceJobsHandler();
  deviceJobsHandler(const deviceJobsHandler&) = delete;
  deviceJobsHandler& operator=(const deviceJobsHandler&) = delete;

  // Starts the statistics (and their line every 60 s) and the resolver;
  // jobs started later run under `ctx`.
  Result<void> Start(const Context& ctx);
  // Cancels every job and waits, within `bound`, until none is left.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Starts a job for the device's serial, or ignores the request (a job
  // runs and force is false). Returns at once unless a forced start waits
  // for the cancelled job to end.
  void startInspectJob(bool force, bool discovered, discovery::DiscoveredDevice device);

  // Waits until no job is queued or running, or `ctx` ends (false then).
  bool WaitIdle(const Context& ctx);
  // "Inspections discovered:%s started:%s completed:%s aborted:%s
  // maxjobs:%d avgjob:%v".
  std::string StatisticsLine();

  struct Job;

 private:
  deviceJobsHandler(Handler& parent, std::shared_ptr<WorkerPool> pool, InspectionOptions options);
  void runJob(const std::shared_ptr<Job>& job);
  void run(Job& job);
  void removeJob(const std::shared_ptr<Job>& job, SteadyTime start);
  // Hands waiting jobs to the pool while this handler's share of it has
  // room. Called without jobsLock_.
  void submitWaiting();

  Handler& parent_;
  std::shared_ptr<WorkerPool> pool_;
  InspectionOptions options_;
  httpclient::Client probeClient_;
  types::AddressBlocks local_;
  std::shared_ptr<SystemResolver> ownResolver_;

  Mutex newJobLock_;
  Mutex jobsLock_;
  CondVar jobsChanged_;
  std::map<std::string, std::shared_ptr<Job>> jobs_ NW_GUARDED_BY(jobsLock_);
  // Jobs of jobs_ not yet given to the pool, oldest first; jobs given to
  // the pool and not ended; whether a retry is armed for a pool that other
  // work filled.
  std::deque<std::shared_ptr<Job>> waiting_ NW_GUARDED_BY(jobsLock_);
  size_t inPool_ NW_GUARDED_BY(jobsLock_) = 0;
  bool retryArmed_ NW_GUARDED_BY(jobsLock_) = false;
  TimerHandle retry_ NW_GUARDED_BY(jobsLock_);
  Nanos averageCompletedPipelineTime_ NW_GUARDED_BY(jobsLock_){};
  size_t maxRunningJobsStatistics_ NW_GUARDED_BY(jobsLock_) = 0;
  Context ctx_ NW_GUARDED_BY(jobsLock_) = Context::Background();
  CancelFunc cancel_ NW_GUARDED_BY(jobsLock_);
  bool started_ NW_GUARDED_BY(jobsLock_) = false;

  std::shared_ptr<eventstat::EventStatistics> startedJobsStatistics_;
  std::shared_ptr<eventstat::EventStatistics> abortedJobsStatistics_;
  std::shared_ptr<eventstat::EventStatistics> completedJobsStatistics_;
  std::shared_ptr<eventstat::EventStatistics> discoveredStatistics_;
  Ticker statisticsTicker_;
};

}  // namespace nw::devices
