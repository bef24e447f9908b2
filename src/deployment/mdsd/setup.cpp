// The managed deployment's entry and running frame: the onboarding's
// set-up (wait for the publisher, configuration from the cloud, the apps),
// the start (a pending OS upgrade finished, the upgrader app kept managed)
// and the five background threads.

#include <algorithm>
#include <ctime>

#include "deployment/mdsd/handler.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::mdsd {

using types::Device;

namespace {

constexpr auto kPublisherCheckPeriod = std::chrono::seconds(1);
constexpr auto kInstalledAppsPeriod = std::chrono::minutes(10);
constexpr auto kCloudUpkeepPeriod = std::chrono::hours(2);
constexpr auto kStartAppsPeriod = std::chrono::minutes(10);
constexpr std::string_view kUpgraderFromVersion = "11.11.57.1";

// ASAP on every day from today (the local calendar date, at 00:00 UTC).
types::MaintenanceWindow MandatoryWindow(TimePoint now, const std::string& deviceID) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const std::chrono::year_month_day day{std::chrono::year(local.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  types::MaintenanceWindow w;
  w.ASAP = true;
  w.StartDate = std::chrono::time_point_cast<TimePoint::duration>(std::chrono::sys_days(day));
  w.Weekdays = {1, 2, 3, 4, 5, 6, 0};
  w.StartHour = 0;
  w.Duration = 24;
  w.WeekInterval = 1;
  w.SetIndividualSeed(deviceID);
  return w;
}

}  // namespace

Context Handler::runCtx() const {
  MutexLock l(stateMu_);
  return runCtx_ ? *runCtx_ : options_.Ctx;
}

void Handler::RegisterAppConfigCallback(int64_t appID, AppConfigCallback callback) {
  AppConfigCallback old;  // goes after the lock
  MutexLock l(stateMu_);
  old = std::exchange(appConfigCallbacks_[appID], std::move(callback));
}

void Handler::SetOnboardingDone() {
  MutexLock l(stateMu_);
  hasOngoingOnboarding_ = false;
}

void Handler::SetForceUpdate() {
  MutexLock l(stateMu_);
  forceUpdate_ = true;
}

bool Handler::ForceUpdateIsSet() const {
  MutexLock l(stateMu_);
  return forceUpdate_;
}

Result<void> Handler::Setup(const std::vector<std::string>& deviceManagement, const std::string& rule,
                            const std::vector<int64_t>& appIDs, bool allApps, Nanos delay) {
  nw::log::Infof("[MDSD] Setup DeviceManagement:%v", deviceManagement);
  {
    MutexLock l(stateMu_);
    deviceManagement_ = deviceManagement;
    deviceSoftwareUpdateIsMandatory_ =
        std::find(deviceManagement.begin(), deviceManagement.end(), kMandatoryDeviceSoftwareUpdate) !=
        deviceManagement.end();
    deviceSoftwareUpdateDelay_ = delay;
  }
  const SteadyTime began = options_.Time->Steady();
  for (;;) {
    if (!sleep(kPublisherCheckPeriod)) return Err("timeout waiting for cloudRequester to be set");
    if (auto p = publisher(); p && p->IsMTLSPublisherSet()) break;
    if (options_.Time->Steady() - began >= options_.CheckMTLSClientInterval)
      return Err("timeout waiting for cloudRequester to be set");
  }
  return setup(rule, appIDs, allApps);
}

Result<void> Handler::setup(const std::string& rule, std::vector<int64_t> appIDs, bool allApps) {
  bool mandatory;
  {
    MutexLock l(stateMu_);
    hasOngoingOnboarding_ = true;
    mandatory = deviceSoftwareUpdateIsMandatory_;
  }
  appIDs.push_back(types::makers::kKelAppID);
  appIDs.push_back(types::makers::kDiagnosticsAppID);
  std::optional<types::MaintenanceWindow> window;
  if (mandatory) window = MandatoryWindow(options_.Time->Now(), options_.Device.DeviceID);
  if (auto r = setupConfiguration(rule, appIDs, window, allApps); !r) return r;
  if (auto r = deployAndStartApplications(true, true, std::nullopt); !r)
    return Err("deployAndStartApplications error: %w", r.error());
  if (auto r = startManagedApplications(); !r) return Err("failed to start applications: %w", r.error());
  // The onboarding is over once its apps run: from now on the host's OS
  // follows the configuration too.
  SetOnboardingDone();
  Start(options_.Ctx);
  return {};
}

void Handler::Start(const Context& ctx) {
  {
    MutexLock l(stateMu_);
    if (started_) return;
  }
  if (unreadable_) {
    nw::log::Warnf("[MDSD] The stored configuration does not decode: nothing is started");
    return;
  }
  bool configured;
  {
    MutexLock l(lock_);
    configured = cfg_.has_value();
  }
  if (!configured) {
    auto migrated = migrateConfiguration();
    if (!migrated) {
      nw::log::Warnf("migrateConfiguration error: %v", migrated.error());
      return;
    }
    if (!*migrated) {
      nw::log::Debugf("[MDSD] No configuration and no migration - It is being on-boarded");
      return;
    }
  }
  finalizeOngoingVexoOSUpgrade();
  addUpgraderUVROToSystemManagedList();

  Context run = Context::Background();
  {
    MutexLock l(stateMu_);
    if (started_) return;
    started_ = true;
    auto [c, cancel] = WithCancel(ctx);
    runCtx_ = c;
    cancelRun_ = cancel;
    run = c;
  }
  auto go = [&](const char* name, std::function<void(const Context&)> f) {
    if (auto r = group_.Go(run, name, std::move(f)); !r)
      nw::log::Errorf("[MDSD] Failed to start the %s thread: %v", name, r.error());
  };
  auto [device, got] = getDevice();
  if (!got)
    nw::log::Warnf("Unable to get device during MDSD startup: %v", got.error());
  else
    go("mdsd-upgrader", [this, device = std::move(device)](const Context&) {
      (void)removeUVROUpgraderAppsIfOldOneIsInstalled(device);  // logged there
    });
  go("mdsd-upgrades", [this](const Context& c) {
    if (auto r = updateInstalledApplicationsAndCheckAppConfigurations(); !r)
      nw::log::Warnf("Failed to update installed applications and check app configurations: %v", r.error());
    runUpgradesLoop(c);
  });
  go("mdsd-installed", [this](const Context& c) { updateInstalledApplicationsLoop(c); });
  go("mdsd-cloud", [this](const Context& c) { updateCloudInfoLoop(c); });
  go("mdsd-start-apps", [this](const Context& c) { startManagedApplicationsLoop(c); });
}

Result<void> Handler::Stop(Nanos bound) {
  CancelFunc cancel;
  {
    MutexLock l(stateMu_);
    cancel = cancelRun_;
  }
  cancel();  // wakes the threads' waits: not under the lock
  auto r = group_.Stop(bound);
  if (r) {
    // Calls after the threads are gone run under the process's context
    // again.
    MutexLock l(stateMu_);
    runCtx_.reset();
    started_ = false;
  }
  return r;
}

void Handler::addUpgraderUVROToSystemManagedList() {
  std::vector<int64_t> ids;
  {
    MutexLock l(lock_);
    if (cfg_ && cfg_->ManagedApplications)
      for (const auto& [k, a] : *cfg_->ManagedApplications)
        if (auto id = AppIDOfKey(k)) ids.push_back(*id);
  }
  if (CompareVersion(options_.Device.CurrentVexoOSVersion, kUpgraderFromVersion) == -1 ||
      std::find(ids.begin(), ids.end(), types::makers::kNodewardUpgraderAppID) != ids.end())
    return;
  ids.push_back(types::makers::kNodewardUpgraderAppID);
  if (auto r = updateManagedInfoFromCloud(ids, false); !r) {
    nw::log::Warnf("[MDSD] failed to retrieve cloud info: %v", r.error());
    return;
  }
  if (auto r = saveConfiguration(); !r) nw::log::Warnf("[MDSD] failed to save configuration: %v", r.error());
}

Result<bool> Handler::removeUVROUpgraderAppsIfOldOneIsInstalled(const Device& device) {
  bool old = false;
  if (device.InstalledApplications)
    for (const auto& a : *device.InstalledApplications)
      old = old || (a.ID == types::makers::kNodewardUpgraderAppID && a.NiceName == kOldUpgraderNiceName);
  if (!old) return false;
  if (auto r = RemoveApplication(types::makers::kNodewardUpgraderAppID); !r) {
    nw::log::Warnf("failed to remove old Upgrader: %v", r.error());
    return Unexpected(r.error());
  }
  return true;
}

Result<void> Handler::updateInstalledApplicationsAndCheckAppConfigurations() {
  auto [device, got] = getDevice();
  if (!got) return Err("failed to get device: %w", got.error());
  auto list = updateInstalledApplications(device);
  if (!list) return Err("couldn't update installed applications: %w", list.error());
  if (!options_.AppConfigurationCheckers) return {};
  for (const auto& app : *list) {
    auto check = options_.AppConfigurationCheckers->Get(app.ID);
    if (!check) continue;
    auto r = (*check)(device.DeviceID);
    if (r) continue;
    if (Is(r.error(), dsdcommon::ErrAppMisconfigured)) {
      nw::log::Infof("App configuration check returned a misconfigured error for app %v, will remove: %v", app.String(),
                     r.error());
      if (auto removed = RemoveApplication(app.ID); !removed)
        nw::log::Warnf("failed to remove application after app configuration check returned an error: %v",
                       removed.error());
    } else {
      nw::log::Infof("App configuration check returned an error for app %v, but not a misconfigured error so will keep "
                     "app: %v",
                     app.String(), r.error());
    }
  }
  return {};
}

void Handler::updateInstalledApplicationsLoop(const Context& ctx) {
  while (options_.Time->Sleep(ctx, kInstalledAppsPeriod)) {
    auto [device, got] = getDevice();
    if (!got) {
      nw::log::Warnf("Failed to get device: %v", got.error());
      continue;
    }
    if (auto r = updateInstalledApplications(device); !r)
      nw::log::Warnf("Couldn't update installed applications: %v", r.error());
  }
}

void Handler::updateCloudInfoLoop(const Context& ctx) {
  while (!ctx.Done()) {
    auto [tick, cancel] = WithTimeoutOn(ctx, kCloudUpkeepPeriod, *options_.Time);
    (void)updateFromCloudInfoChannel_.Wait(tick);  // the signal or the tick
    cancel();
    if (ctx.Done()) return;
    updateFromCloudInfo(false);
  }
}

void Handler::startManagedApplicationsLoop(const Context& ctx) {
  RunEvery(ctx, *options_.Time, kStartAppsPeriod, [this] {
    if (auto r = startManagedApplications(); !r) nw::log::Warnf("Failed to start managed applications: %v", r.error());
  });
}

}  // namespace nw::mdsd
