#include "inventory/devices/inspection.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "deviceapi/quira/device.hpp"
#include "inventory/devices/basic_info.hpp"
#include "inventory/devices/models.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::devices {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::chrono::seconds kStatisticsPeriod{60};
// How soon jobs that found the pool full of other work try again.
constexpr std::chrono::seconds kPoolFullRetry{1};

bool IsBlank(const std::optional<std::string>& s) { return !s || TrimSpace(*s).empty(); }

// A failure of a device request that got no answer at all (the device is
// gone), as against one the device answered and refused.
bool NoAnswer(const Error& err) {
  const quira::Error* e = quira::AsError(err);
  return e != nullptr && e->StatusCode() == 0;
}

// The record the save writes: what the inspection learned. The user's Name
// is never written; the credentials only when the job changed them.
types::Device SavedFields(const types::Device& r, bool withCredentials) {
  types::Device out;
  out.DeviceID = r.DeviceID;
  out.IP = r.IP;
  out.PresentationURL = r.PresentationURL;
  out.ExternalIP = r.ExternalIP;
  out.HTTPPort = r.HTTPPort;
  out.HTTPSPort = r.HTTPSPort;
  out.DeviceType = r.DeviceType;
  out.Manufacturer = r.Manufacturer;
  out.ModelName = r.ModelName;
  out.ModelNumber = r.ModelNumber;
  out.HardwareID = r.HardwareID;
  out.FirmwareVersion = r.FirmwareVersion;
  out.ModelDescription = r.ModelDescription;
  out.SSDPFriendlyName = r.SSDPFriendlyName;
  out.BonjourFriendlyName = r.BonjourFriendlyName;
  out.Hostname = r.Hostname;
  out.NetworkStatus = r.NetworkStatus;
  out.IsRootPasswordNotSet = r.IsRootPasswordNotSet;
  out.CredentialsStatus = r.CredentialsStatus;
  out.FactoryDefaulted = r.FactoryDefaulted;
  out.HasDefaultPassword = r.HasDefaultPassword;
  out.Snapshot = r.Snapshot;
  out.LastSnapshotTime = r.LastSnapshotTime;
  out.HTTPSStatus = r.HTTPSStatus;
  out.IsSupported = r.IsSupported;
  out.Users = r.Users;
  out.SDCards = r.SDCards;
  out.SystemOnChip = r.SystemOnChip;
  if (withCredentials) {
    out.Username = r.Username;
    out.Password = r.Password;
    out.HasNwSpecificCredentials = r.HasNwSpecificCredentials;
  }
  return out;
}

std::optional<types::UserRole> UserRoleOf(const quira::users::Role& role) {
  if (role.Name == "Administrator" && role.Level == 30) return types::userrole::Administrator;
  if (role.Name == "Operator" && role.Level == 20) return types::userrole::Operator;
  if (role.Name == "Viewer" && role.Level == 10) return types::userrole::Viewer;
  return std::nullopt;
}

}  // namespace

std::string randomString(size_t length) {
  // 248 = 4 * 62: bytes from 248 up are thrown away, so that every
  // character is equally likely.
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) nw::log::Panicf("the random source failed");
    for (unsigned char b : buf) {
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % 62]);
      if (out.size() == length) break;
    }
  }
  return out;
}

void EndProcessOnRaise(const std::string& message) {
  // A PanicError was logged where it was raised.
  if (!message.starts_with("log.Panic: ")) {
    try {
      nw::log::PanicMessage(std::source_location::current(), message);
    } catch (const nw::log::PanicError&) {
    }
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  (void)nw::log::Close(std::chrono::seconds(2));
  _exit(2);
}

struct deviceJobsHandler::Job {
  discovery::DiscoveredDevice device;
  Context ctx = Context::Background();
  CancelFunc cancelFunction;
  bool discovered = false;
  bool forced = false;
  // Under jobsLock_: a worker took it; it was dropped before that; it has
  // been removed (the done signal).
  bool started = false;
  bool abandoned = false;
  bool done = false;
};

std::shared_ptr<deviceJobsHandler> deviceJobsHandler::New(Handler& parent, std::shared_ptr<WorkerPool> pool,
                                                          InspectionOptions options) {
  return std::shared_ptr<deviceJobsHandler>(new deviceJobsHandler(parent, std::move(pool), std::move(options)));
}

deviceJobsHandler::deviceJobsHandler(Handler& parent, std::shared_ptr<WorkerPool> pool, InspectionOptions options)
    : parent_(parent),
      pool_(std::move(pool)),
      options_(std::move(options)),
      probeClient_(options_.ProbeClient ? *options_.ProbeClient : InspectionProbeClient()),
      local_(options_.LocalAddresses ? *options_.LocalAddresses : types::LoopbackDeviceAddresses()) {
  if (!options_.Time) options_.Time = SystemTime();
  if (!options_.Fatal) options_.Fatal = [](const std::string& m) { EndProcessOnRaise(m); };
  if (!options_.Resolver) {
    ownResolver_ = std::make_shared<SystemResolver>();
    options_.Resolver = ownResolver_;
  }
  eventstat::Options so{.Time = options_.Time};
  startedJobsStatistics_ = eventstat::EventStatistics::New(so);
  abortedJobsStatistics_ = eventstat::EventStatistics::New(so);
  completedJobsStatistics_ = eventstat::EventStatistics::New(so);
  discoveredStatistics_ = eventstat::EventStatistics::New(so);
}

deviceJobsHandler::~deviceJobsHandler() { (void)Stop(std::chrono::seconds(15)); }

Result<void> deviceJobsHandler::Start(const Context& ctx) {
  if (ownResolver_)
    if (auto r = ownResolver_->Start(ctx); !r) return Err("failed to start the reverse lookups: %w", r.error());
  for (auto* s : {&startedJobsStatistics_, &abortedJobsStatistics_, &completedJobsStatistics_, &discoveredStatistics_})
    (*s)->Start(ctx);
  {
    MutexLock l(jobsLock_);
    std::tie(ctx_, cancel_) = WithCancel(ctx);
    started_ = true;
  }
  std::weak_ptr<deviceJobsHandler> weak = weak_from_this();
  statisticsTicker_ = Ticker(*options_.Time, kStatisticsPeriod, [weak] {
    if (auto self = weak.lock()) nw::log::Debugf("%s", self->StatisticsLine());
  });
  statisticsTicker_.StopWhenDone(ctx);
  return {};
}

Result<void> deviceJobsHandler::Stop(Nanos bound) {
  const auto deadline = std::chrono::steady_clock::now() + std::min<Nanos>(bound, std::chrono::hours(24));
  statisticsTicker_.Stop();
  std::vector<std::shared_ptr<Job>> running;  // cancelled and released after the lock
  CancelFunc cancelAll;
  {
    MutexLock l(jobsLock_);
    started_ = false;
    cancelAll = cancel_;
    waiting_.clear();
    retryArmed_ = false;
    retry_.Stop();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      running.push_back(it->second);
      if (!it->second->started) {
        // Still queued: it goes without ever running.
        it->second->abandoned = true;
        it->second->done = true;
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    jobsChanged_.NotifyAll();
  }
  // Cancelling runs the contexts' callbacks: never under the lock.
  cancelAll();
  for (const auto& job : running) job->cancelFunction();
  bool ok;
  {
    MutexLock l(jobsLock_);
    ok = jobsChanged_.WaitUntil(jobsLock_, deadline, [&]() NW_REQUIRES(jobsLock_) { return jobs_.empty(); });
  }
  for (auto* s : {&startedJobsStatistics_, &abortedJobsStatistics_, &completedJobsStatistics_, &discoveredStatistics_})
    (*s)->Stop();
  if (ownResolver_) (void)ownResolver_->Stop(std::chrono::seconds(1));
  if (!ok) return Err("inspection jobs still running: %w", ErrStopTimeout);
  return {};
}

bool deviceJobsHandler::WaitIdle(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    MutexLock l(jobsLock_);
    jobsChanged_.NotifyAll();
  });
  MutexLock l(jobsLock_);
  jobsChanged_.Wait(jobsLock_, [&]() NW_REQUIRES(jobsLock_) { return jobs_.empty() || ctx.Done(); });
  return jobs_.empty();
}

std::string deviceJobsHandler::StatisticsLine() {
  size_t maxJobs;
  Nanos avg;
  {
    MutexLock l(jobsLock_);
    maxJobs = maxRunningJobsStatistics_;
    avg = averageCompletedPipelineTime_;
  }
  return Sprintf("Inspections discovered:%s started:%s completed:%s aborted:%s maxjobs:%d avgjob:%v",
                 discoveredStatistics_->LoadString(), startedJobsStatistics_->LoadString(),
                 completedJobsStatistics_->LoadString(), abortedJobsStatistics_->LoadString(),
                 static_cast<int64_t>(maxJobs), avg);
}

void deviceJobsHandler::startInspectJob(bool force, bool discovered, discovery::DiscoveredDevice device) {
  MutexLock startLock(newJobLock_);
  if (discovered) discoveredStatistics_->AddEvent();
  nw::log::Debugf("Trying to start inspect job for %v force=%v discovered=%v", device, force, discovered);
  const std::string serial = device.Serial;
  std::shared_ptr<Job> running;
  std::shared_ptr<Job> dropped;  // released after the lock
  {
    MutexLock l(jobsLock_);
    if (!started_) {
      l.Unlock();
      nw::log::Debugf("Job for %s not started: the inspection is not running", serial);
      return;
    }
    auto it = jobs_.find(serial);
    if (it != jobs_.end()) {
      if (!force) {
        l.Unlock();
        nw::log::Debugf("Job for %s is already running and force not specified - Ignored", serial);
        return;
      }
      running = it->second;
      if (!running->started) {
        // Still queued: it goes without ever running.
        running->abandoned = true;
        running->done = true;
        jobs_.erase(it);
        dropped = std::move(running);
      }
    }
  }
  if (running || dropped) {
    nw::log::Debugf("Job for %s is already running, but force was specified so we cancel it", serial);
    (running ? running : dropped)->cancelFunction();
  }
  auto job = std::make_shared<Job>();
  {
    MutexLock l(jobsLock_);
    if (running) jobsChanged_.Wait(jobsLock_, [&]() NW_REQUIRES(jobsLock_) { return running->done; });
    if (!started_) return;
    std::tie(job->ctx, job->cancelFunction) = WithCancel(ctx_);
    job->device = std::move(device);
    job->discovered = discovered;
    job->forced = force;
    jobs_[serial] = job;
    maxRunningJobsStatistics_ = std::max(maxRunningJobsStatistics_, jobs_.size());
    waiting_.push_back(job);
  }
  submitWaiting();
}

void deviceJobsHandler::submitWaiting() {
  // Twice the workers: a worker that ends a job finds the next one queued.
  const size_t share = std::max<size_t>(1, 2 * pool_->Options().Workers);
  std::weak_ptr<deviceJobsHandler> weak = weak_from_this();
  for (;;) {
    std::shared_ptr<Job> job;
    std::vector<std::shared_ptr<Job>> abandoned;  // released after the lock
    {
      MutexLock l(jobsLock_);
      while (!waiting_.empty() && waiting_.front()->abandoned) {
        abandoned.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      if (!started_ || waiting_.empty() || inPool_ >= share) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      ++inPool_;
    }
    auto submitted = pool_->TrySubmit([weak, job](const Context&) {
      if (auto self = weak.lock()) self->runJob(job);
    });
    if (submitted) continue;
    MutexLock l(jobsLock_);
    --inPool_;
    if (submitted.error().Is(ErrPoolFull) && started_) {
      // Other device work filled the pool: the job waits for the next end
      // of one of ours, or, with none in the pool, for a retry.
      waiting_.push_front(std::move(job));
      if (inPool_ == 0 && !retryArmed_) {
        retryArmed_ = true;
        retry_ = options_.Time->AfterFunc(kPoolFullRetry, [weak] {
          auto self = weak.lock();
          if (!self) return;
          {
            MutexLock rl(self->jobsLock_);
            self->retryArmed_ = false;
          }
          self->submitWaiting();
        });
      }
      return;
    }
    l.Unlock();
    nw::log::Warnf("Device inspection job for %s was not started: %v", job->device.Serial, submitted.error());
    l.Lock();
    auto it = jobs_.find(job->device.Serial);
    if (it != jobs_.end() && it->second == job) jobs_.erase(it);
    job->done = true;
    jobsChanged_.NotifyAll();
    return;
  }
}

void deviceJobsHandler::runJob(const std::shared_ptr<Job>& job) {
  {
    MutexLock l(jobsLock_);
    if (job->abandoned) {
      --inPool_;
      l.Unlock();
      submitWaiting();
      return;
    }
    job->started = true;
  }
  const SteadyTime start = options_.Time->Steady();
  try {
    run(*job);
  } catch (const std::exception& e) {
    options_.Fatal(e.what());
  }
  removeJob(job, start);
}

void deviceJobsHandler::removeJob(const std::shared_ptr<Job>& job, SteadyTime start) {
  const std::string& serial = job->device.Serial;
  nw::log::Debugf("Waiting for lock for removeJob for %s", serial);
  {
    MutexLock l(jobsLock_);
    averageCompletedPipelineTime_ = (options_.Time->Since(start) + averageCompletedPipelineTime_) / 2;
    auto it = jobs_.find(serial);
    if (it != jobs_.end() && it->second == job) jobs_.erase(it);
    job->done = true;
    --inPool_;
    jobsChanged_.NotifyAll();
  }
  submitWaiting();
  nw::log::Debugf("Took lock for removeJob for %s", serial);
  nw::log::Debugf("Device inspection job for %s was completely done and removed", serial);
  nw::log::Debugf("Released lock for removeJob for %s", serial);
}

// The inspection of one device. Every way out after step 5 saves the
// record (see the end).
void deviceJobsHandler::run(Job& job) {
  const discovery::DiscoveredDevice& d = job.device;
  const std::string serial = d.Serial;
  const Context& ctx = job.ctx;
  TimeSource& time = *options_.Time;
  const int retries = options_.Retries;
  const Nanos pause = options_.RetryPause;

  auto progress = [&](std::string_view text) { nw::log::Debugf("Device inspection job for %s: %s", serial, text); };
  bool aborted = false;
  bool save = false;
  bool credentialsChanged = false;
  bool otherDevice = false;
  auto abort = [&](std::string_view reason) {
    nw::log::Debugf("Inspection job for %s was aborted: %s", serial, reason);
    abortedJobsStatistics_->AddEvent();
    aborted = true;
  };

  progress("Was started");
  auto [rec, found] = parent_.GetDevice(serial);

  auto inspect = [&, &rec = rec, found = found]() {
    if (!found) {
      if (!job.discovered) return abort(kAbortNotInDB);
      rec = types::Device{};
      rec.DeviceID = serial;
      rec.HTTPSPort = d.HTTPSPort != 0 ? d.HTTPSPort : 443;
      if (!TrimSpace(d.ModelName).empty()) rec.ModelName = d.ModelName;
      progress("Was not found in database");
    } else if (!job.forced && job.discovered) {
      bool same = rec.IP == d.IP && rec.HTTPPort && rec.HTTPSPort && *rec.HTTPPort == d.HTTPPort &&
                  *rec.HTTPSPort == d.HTTPSPort && (d.ModelName.empty() || rec.ModelName == d.ModelName);
      if (same && types::IsTrue(rec.IsPartOfSite)) return;
      if (same && rec.NetworkStatus == types::NetworkStatus::Reachable) return;
    }

    // Step 5: from here on the record is saved.
    save = true;
    if (!rec.ModelName || rec.ModelName->empty()) rec.ModelName = "Unknown";
    rec.NetworkStatus = types::NetworkStatus::Reachable;
    startedJobsStatistics_->AddEvent();
    if (job.discovered) {
      rec.IP = d.IP;
      if (d.HTTPSPort != 0) {
        rec.HTTPSPort = d.HTTPSPort;
        rec.HTTPSStatus = types::HTTPSStatus::Supported;
      }
      if (d.HTTPPort != 0) rec.HTTPPort = d.HTTPPort;
      rec.DeviceType = d.DeviceType;
      progress("Was discovered");
    } else {
      progress("Was not discovered");
    }
    if (!rec.HTTPSPort || *rec.HTTPSPort == 0) rec.HTTPSPort = 443;
    if (!rec.HTTPPort || *rec.HTTPPort == 0) rec.HTTPPort = 80;
    auto lost = [&] { rec.NetworkStatus = types::NetworkStatus::NotReachable; };
    // Whether a step ended the job: its context was cancelled, or it failed,
    // which marks the device lost as `marks` says.
    enum class Marks { Lost, LostWhenNoAnswer, Nothing };
    auto ended = [&](const Result<void>& r, std::string_view cancelled, std::string_view failed, Marks marks) {
      if (ctx.Done()) {
        abort(cancelled);
        return true;
      }
      if (r) return false;
      // A device that answered and refused is not lost.
      if (marks == Marks::Lost || (marks == Marks::LostWhenNoAnswer && NoAnswer(r.error()))) lost();
      abort(failed);
      return true;
    };

    // 8: reachability.
    Result<void> reachable = checkReachable(ctx, probeClient_, rec, local_);
    if (ended(reachable, "Cancelled while checking reachable",
              "Aborted since device is not reachable", Marks::Lost))
      return;
    progress("Device is reachable");

    // 9, 10, 11: model name, supported model, host name.
    fetchModelNameAnonymously(ctx, probeClient_, rec);
    if (ctx.Done()) return abort("Cancelled while fetching model name");
    progress("Model name " + types::String(rec.ModelName) + " was fetched");
    rec.IsSupported = rec.ModelName && !rec.ModelName->empty() && isModelNameSupported(*rec.ModelName);
    progress("IsSupported was updated");
    updateHostname(ctx, *options_.Resolver, rec);
    progress("Hostname was updated");

    // 12: factory setup state, and whose device answers at the address.
    auto [setup, setupResult] = deviceInDefaultState(ctx, time, probeClient_, rec, retries, pause);
    const Result<void> setupErr = setupResult;
    if (ended(setupErr, "Cancelled while checking if in default state",
              "Aborted since device is not reachable while checking for default state", Marks::Lost))
      return;
    if (!setup.ChallengeSerial.empty() && !EqualFold(setup.ChallengeSerial, serial)) {
      // Another device took the address: nothing of it enters this record
      // and no credentials of this record go there.
      otherDevice = true;
      return abort(kAbortOtherDevice);
    }
    rec.IsRootPasswordNotSet = setup.InSetupState;
    if (types::IsTrue(rec.FactoryDefaulted)) rec.FactoryDefaulted = false;
    progress("IsRootPasswordNotSet was updated");
    if (setup.InSetupState) return;

    // 13: the factory root password.
    auto step13 = retryer(
        ctx, time,
        [&]() -> Result<void> {
          auto works =
              parent_.CheckDeviceCredentials(ctx, options_.FactoryUsername, options_.FactoryPassword, rec);
          if (!works) return Unexpected(works.error());
          rec.HasDefaultPassword = *works;
          return {};
        },
        retries, pause, rec);
    if (ended(step13, "Cancelled while checking if default credentials work",
              "Aborted since device is not reachable while checking if default credentials work", Marks::Lost))
      return;
    progress("HasDefaultCreds was updated");

    // 14: the stored credentials.
    auto step14 = retryer(
        ctx, time,
        [&]() -> Result<void> {
          if (!rec.Username || !rec.Password) return {};
          auto status = parent_.checkDeviceCredentials(ctx, *rec.Username, *rec.Password, rec);
          if (!status) return Unexpected(status.error());
          rec.CredentialsStatus = *status == 200;
          return {};
        },
        retries, pause, rec);
    if (!step14 && !ctx.Done())
      nw::log::Debugf("error when check if current credentials works %v", step14.error());
    if (ended(step14, "Cancelled while checking if current credentials work",
              "Aborted since device is not reachable while checking current credentials", Marks::Lost))
      return;
    if (!types::IsTrue(rec.CredentialsStatus)) return abort("Aborted since we do not have working credentials");
    progress("Credentials work");

    const quira::users::Handler* users = parent_.UsersHandler();
    const std::string accountName(kServiceAccountName);
    auto deleteExistingServiceAccount = [&](const quira::Device& device) -> Result<void> {
      if (users == nullptr) return Err("no users handler");
      auto names = users->GetUsers(ctx, device);
      if (!names) return Unexpected(names.error());
      if (std::find(names->begin(), names->end(), accountName) == names->end()) return {};
      if (auto r = users->Delete(ctx, device, accountName); !r) return r;
      nw::log::Debugf("Deleted existing service account on device %s", device.String());
      return {};
    };

    // The service account's credentials as they now are on the device,
    // stored at once, whatever the rest of the inspection does.
    auto keepCredentials = [&] {
      types::Device credentials;
      credentials.DeviceID = serial;
      credentials.Username = rec.Username;
      credentials.Password = rec.Password;
      credentials.HasNwSpecificCredentials = rec.HasNwSpecificCredentials;
      auto tx = parent_.EventSource().MustBegin(true);
      tx.MustPut(credentials);
      tx.MustCommit();
    };

    // 15: the service account on a site device.
    auto step15 = retryer(
        ctx, time,
        [&]() -> Result<void> {
          if (!types::IsTrue(rec.IsPartOfSite)) return {};
          if (rec.Username == accountName && types::IsTrue(rec.HasNwSpecificCredentials)) return {};
          const quira::Device device = ToQuiraDevice(rec);
          if (auto r = deleteExistingServiceAccount(device); !r) return r;
          std::string password = randomString(kServiceAccountPasswordLength);
          if (auto r = users->AddAdmin(ctx, device, accountName, password); !r) return r;
          nw::log::Infof("Added service account %s to device %s", accountName, serial);
          rec.HasNwSpecificCredentials = true;
          rec.Username = accountName;
          rec.Password = std::move(password);
          if (types::IsTrue(rec.FactoryDefaulted)) rec.FactoryDefaulted = false;
          credentialsChanged = true;
          // Kept at once: a later abort must not leave an administrator
          // account on the device whose password nobody knows.
          keepCredentials();
          return {};
        },
        retries, pause, rec);
    if (ended(step15, "Cancelled while checking if service account is present",
              "Aborted since device is not reachable while checking for service account", Marks::LostWhenNoAnswer))
      return;
    progress("Service account is there");

    // 16: parameters.
    auto step16 = retryer(
        ctx, time,
        [&]() -> Result<void> {
          bool fromInfo = false;
          auto info = parent_.getBasicDeviceInfo(ctx, rec);
          if (info && !EqualFold(info->SerialNumber, serial))
            info = Err("the basic information names the serial %q", info->SerialNumber);
          if (info) {
            rec.Manufacturer = info->Brand;
            rec.ModelNumber = info->ProdNbr;
            rec.ModelName = info->ProdShortName;
            rec.HardwareID = info->HardwareID;
            rec.FirmwareVersion = info->Version;
            rec.ModelDescription = info->ProdFullName;
            rec.SystemOnChip = info->SystemOnChip;
            fromInfo = true;
          } else {
            nw::log::Debugf("could not get params from basic device CGI, %v", info.error());
          }
          auto params = getParamCGIMap(ctx, rec, parent_.AuthenticationObserver());
          if (!params) {
            if (params.error().Is(ErrUnexpected401)) return Unexpected(ErrUnexpected401);
            nw::log::Debugf("could not get params from paramCGI: %v", params.error());
          } else {
            auto get = [&](const char* key) -> const std::string* {
              auto it = params->find(key);
              return it == params->end() ? nullptr : &it->second;
            };
            if (auto* v = get("root.HTTPS.Port")) {
              auto port = Atoi(*v);
              if (port && *port >= 0 && *port <= 65535)
                rec.HTTPSPort = static_cast<int>(*port);
              else
                nw::log::Warnf("Invalid number retrieved HTTPSPort for device %s", serial);
            }
            if (auto* v = get("root.HTTPS.Enabled"))
              rec.HTTPSStatus = *v == "no"    ? types::HTTPSStatus::NotSupported
                                : *v == "yes" ? types::HTTPSStatus::Supported
                                              : types::HTTPSStatus::Unknown;
            if (auto* v = get("root.Network.UPnP.FriendlyName")) rec.SSDPFriendlyName = *v;
            if (auto* v = get("root.Network.Bonjour.FriendlyName")) rec.BonjourFriendlyName = *v;
            if (!fromInfo) {
              const std::pair<const char*, std::optional<std::string>*> fallback[] = {
                  {"root.Brand.Brand", &rec.Manufacturer},
                  {"root.Brand.ProdNbr", &rec.ModelNumber},
                  {"root.Properties.System.HardwareID", &rec.HardwareID},
                  {"root.Properties.System.Soc", &rec.SystemOnChip},
                  {"root.Properties.Firmware.Version", &rec.FirmwareVersion},
                  {"root.Brand.ProdFullName", &rec.ModelDescription},
                  {"root.Brand.ProdShortName", &rec.ModelName},
              };
              for (const auto& [key, field] : fallback)
                if (auto* v = get(key)) *field = *v;
            }
          }
          if (!fromInfo && !params) {
            nw::log::Debugf("Could not populate params for %s %s (%s)", types::String(rec.IP),
                            types::String(rec.ModelName), serial);
            return Err("could not populate parameters from any CGI");
          }
          return {};
        },
        retries, pause, rec);
    if (ended(step16, "Cancelled while reading parameters",
              "Aborted since device is not reachable while retrieving parameters", Marks::Nothing))
      return;
    progress("Params retrieved");

    // 17: the users of a site device.
    auto step17 = retryer(
        ctx, time,
        [&]() -> Result<void> {
          if (!types::IsTrue(rec.IsPartOfSite)) return {};
          if (users == nullptr) return Err("no users handler");
          auto groups = users->GetUsersPerGroup(ctx, ToQuiraDevice(rec));
          if (!groups) return Err("failed to get device users for device %q err: %w", serial, groups.error());
          std::vector<types::User> list;
          for (const auto& u : quira::users::QuiraUsersToDeviceUsers(*groups)) {
            auto role = UserRoleOf(u.Role);
            if (!role) return Err("failed to convert Quira Role to User Role err: %v", u.Role.Name);
            list.push_back(types::User{.Username = u.Username, .Role = *role});
          }
          std::sort(list.begin(), list.end(),
                    [](const types::User& a, const types::User& b) { return a.Username < b.Username; });
          rec.Users = std::move(list);
          return {};
        },
        retries, pause, rec);
    if (ended(step17, "Cancelled while refreshing device users",
              "Aborted since device is not reachable while refreshing device users", Marks::LostWhenNoAnswer))
      return;
    progress("Refresh of device users was done");

    // 18: the service account off a device that left the site.
    auto step18 = retryer(
        ctx, time,
        [&]() -> Result<void> {
          if (types::IsTrue(rec.IsPartOfSite)) return {};
          if (rec.Username != accountName || !types::IsTrue(rec.CredentialsStatus)) return {};
          nw::log::Infof("Device %s is no longer part of the site, removing the service account", serial);
          if (auto r = deleteExistingServiceAccount(ToQuiraDevice(rec)); !r) return r;
          rec.Username = "";
          rec.Password = "";
          rec.HasNwSpecificCredentials = false;
          credentialsChanged = true;
          // Kept at once: a later abort must not leave the deleted account's
          // credentials stored as the device's.
          keepCredentials();
          return {};
        },
        retries, pause, rec);
    if (ended(step18, "Cancelled while removing service account",
              "Aborted since device is not reachable while removing service account", Marks::LostWhenNoAnswer))
      return;
    progress("Service account management was done");

    // 19: memory cards, own address, thumbnail.
    auto filled = fillDeviceInfo(ctx, time, types::String(rec.Username), types::String(rec.Password),
                                 types::String(rec.PresentationURL), rec, parent_.DeploymentMode() == "quaybox");
    if (!filled)
      nw::log::Errorf("[Deviceops] DeviceInfo: Failed to fill device %q model %q with new info: %v", rec.String(),
                      types::String(rec.ModelNumber), filled.error());
    completedJobsStatistics_->AddEvent();
  };
  inspect();

  if (otherDevice) {
    // Only the loss of this device at its address is recorded.
    if (found) {
      types::Device lostRecord;
      lostRecord.DeviceID = serial;
      lostRecord.NetworkStatus = types::NetworkStatus::NotReachable;
      auto tx = parent_.EventSource().MustBegin(true);
      tx.MustPut(lostRecord);
      tx.MustCommit();
    }
    return;
  }
  if (!save) return;
  if (IsBlank(rec.ModelName)) {
    nw::log::Debugf("Device %v was found, but we could not retrieve the model name, so it is not saved.",
                    rec.String());
    return;
  }
  auto tx = parent_.EventSource().MustBegin(true);
  tx.MustPut(SavedFields(rec, credentialsChanged && !aborted));
  tx.MustCommit();
}

}  // namespace nw::devices
