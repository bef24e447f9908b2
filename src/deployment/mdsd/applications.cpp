// The host's managed apps: installed, upgraded, configured and started as
// the configuration asks, with each deployment on the device record's app
// deployment records and mirrored in the managed app's state.

#include <algorithm>

#include "deployment/mdsd/handler.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::mdsd {

using types::Device;
using types::InstalledApplication;
namespace appstate = types::applicationdeploymentstate;
namespace appstatus = types::applicationstatus;

const Error ErrAppConfiguration = Error::Sentinel("configuration error");

namespace {

constexpr auto kRecentFailure = std::chrono::hours(24);

std::optional<InstalledApplication> FindInstalled(const std::vector<InstalledApplication>& list, int64_t id) {
  for (const auto& a : list)
    if (a.ID == id) return a;
  return std::nullopt;
}

}  // namespace

std::vector<int64_t> Handler::getApplicationsCurrentNotTarget() {
  MutexLock l(lock_);
  if (!cfg_) {
    nw::log::Warnf("No device cfg when calling getApplicationsCurrentNotTarget");
    return {};
  }
  std::vector<int64_t> out;
  if (cfg_->ManagedApplications)
    for (const auto& [k, a] : *cfg_->ManagedApplications) {
      if (a.IsPrebundled || a.DesiredRelease.Version.empty()) continue;
      if (a.Info.CurrentVersion && *a.Info.CurrentVersion == a.DesiredRelease.Version) continue;
      if (auto id = AppIDOfKey(k)) out.push_back(*id);
    }
  return out;
}

bool Handler::shouldDeployApplication(bool force, std::optional<TimePoint> at, const managedApplication& app) {
  const TimePoint t = at.value_or(options_.Time->Now());
  bool forced = force;
  {
    MutexLock s(stateMu_);
    forced = forced || forceUpdate_;
  }
  if (app.IsDisruptive && !forced) {
    MutexLock l(lock_);
    if (!cfg_ || !cfg_->MaintenanceWindow || !cfg_->MaintenanceWindow->IsActive(t)) return false;
  }
  const auto& installed = app.Info.CurrentVersion;
  if (!app.AllowDowngrade && installed && CompareVersion(*installed, app.DesiredRelease.Version) != -1) {
    if (force)
      nw::log::Infof("Desired version %q is lower than the current version %q, and the app does not allow downgrade",
                     app.DesiredRelease.Version, *installed);
    return false;
  }
  if (forced) return true;
  if (app.Info.DeploymentState == appstate::Failed && t - app.Info.DeploymentStateChanged < kRecentFailure) {
    nw::log::Debugf("[MDSD] app: %v failed to deploy recently, retry later", app.String());
    return false;
  }
  return true;
}

Result<void> Handler::deployAndStartApplications(bool force, bool failFast, std::optional<TimePoint> at) {
  auto [device, got] = getDevice();
  if (!got) return Err("failed to get device: %w", got.error());
  std::optional<types::MaintenanceWindow> seeded;
  {
    MutexLock l(lock_);
    if (cfg_ && cfg_->MaintenanceWindow && cfg_->MaintenanceWindow->IndividualSeed == 0) {
      seeded = *cfg_->MaintenanceWindow;
      seeded->SetIndividualSeed(device.DeviceID);
    }
  }
  if (seeded) {
    (void)storeMaintenanceWindow(seeded);  // a window without its seed still opens
    nw::log::Infof("[%v] deployAndStartApplications() Setting IndividualSeed in MaintenanceWindow %+v", device.DeviceID,
                   *seeded);
  }
  const auto ids = getApplicationsCurrentNotTarget();
  if (force) nw::log::Infof("Apps to deploy on device %v: %v", device.DeviceID, ids);

  auto copyOf = [&](int64_t id) -> std::optional<managedApplication> {
    MutexLock l(lock_);
    if (!cfg_ || !cfg_->ManagedApplications) return std::nullopt;
    auto it = cfg_->ManagedApplications->find(AppKey(id));
    if (it == cfg_->ManagedApplications->end()) return std::nullopt;
    return it->second;
  };
  Result<void> last;
  for (int64_t id : ids) {
    auto app = copyOf(id);
    if (!app) continue;
    std::optional<InstalledApplication> installed;
    if (shouldDeployApplication(force, at, *app)) {
      if (!force) {
        std::optional<types::MaintenanceWindow> window;
        {
          MutexLock l(lock_);
          if (cfg_) window = cfg_->MaintenanceWindow;
        }
        const TimePoint t = at.value_or(options_.Time->Now());
        nw::log::Infof("[%v] deployAndStartApplications (!force) %v, maintenanceWindowIsActive:%t", device.DeviceID, id,
                       window && window->IsActive(t));
        if (window) {
          const int64_t span = int64_t{window->Duration} * 60 - 14;
          const uint64_t startMinutes = window->Duration == 0 || span <= 0 ? 0 : window->IndividualSeed % span;
          nw::log::Infof("[%v] deployAndStartApplications appId:%v MaintenanceWindow: %+v StartMinutes:%v",
                         device.DeviceID, id, *window, startMinutes);
        }
      }
      auto deployed = deployApplication(id, *app);
      if (!deployed && Is(deployed.error(), ErrAppConfiguration)) {
        if (auto again = copyOf(id)) app = again;
        nw::log::Infof("Failed to configure app, will do one more attempt to install: %v", deployed.error());
        deployed = deployApplication(id, *app);
        if (!deployed) {
          if (failFast) return Err("failed to deploy app %d on retry after config error: %v", id, deployed.error());
          last = Unexpected(deployed.error());
          continue;
        }
      } else if (!deployed) {
        if (failFast) return Unexpected(deployed.error());
        nw::log::Warnf("Failed to deploy app %d: %v", id, deployed.error());
        last = Unexpected(deployed.error());
        continue;
      }
      installed = *deployed;
    }
    if (!installed) {
      // Nothing was deployed (not due, or nothing to do): the app as the
      // device record lists it.
      if (!device.InstalledApplications) continue;
      installed = FindInstalled(*device.InstalledApplications, id);
      if (!installed) {
        last = Err("app %v not installed", id);
        continue;
      }
    }
    if (auto running = ensureAppIsRunning(*installed, device); !running) {
      if (failFast) return Err("failed to ensure app %d is running: %w", id, running.error());
      nw::log::Warnf("Failed to ensure app %d is running: %v", id, running.error());
      last = Unexpected(running.error());
      continue;
    }
    last = {};
  }
  return failFast ? Result<void>{} : last;
}

Result<std::optional<InstalledApplication>> Handler::deployApplication(int64_t appID, const managedApplication& app) {
  {
    MutexLock l(lock_);
    if (!cfg_) return Err("no device configuration set");
  }
  auto [device, got] = getDevice();
  if (!got) return Err("deployApplication error: %w", got.error());
  if (app.IsPrebundled) {
    nw::log::Debugf("[MDSD] App %v is prebundled, skipping deployment", appID);
    return std::optional<InstalledApplication>();
  }
  const std::string& desired = app.DesiredRelease.Version;
  if (app.Info.CurrentVersion && *app.Info.CurrentVersion == desired) {
    nw::log::Debugf("[MDSD] App %v is already at the desired version %v", appID, desired);
    return std::optional<InstalledApplication>();
  }
  bool firstInstall = !app.Info.CurrentVersion || app.Info.CurrentVersion->empty();
  if (appID == types::makers::kNodewardUpgraderAppID) {
    auto removed = removeUVROUpgraderAppsIfOldOneIsInstalled(device);
    if (!removed) return Err("failed to remove old Upgrader UVRO before installing the new one: %w", removed.error());
    if (*removed) firstInstall = true;
  }

  types::ApplicationDeployment record;
  record.ID = static_cast<int>(appID);
  record.Name = app.Name;
  record.FromVersion = app.Info.CurrentVersion;
  record.ToVersion = desired;
  record.StateChanged = options_.Time->Now();
  record.Status = "";
  if (!device.ApplicationDeploys) device.ApplicationDeploys.emplace();
  auto& deploys = *device.ApplicationDeploys;
  auto it = std::find_if(deploys.begin(), deploys.end(), [&](const auto& d) { return d.ID == appID; });
  if (it != deploys.end())
    *it = std::move(record);
  else
    deploys.push_back(std::move(record));
  setApplicationDeployState(appID, appstate::Ongoing, device);

  Result<void> sent;
  for (int n = 0; n < options_.UvroRetryCount; ++n) {
    sent = getAndSendApplication(device, app.DesiredRelease);
    if (sent) break;
    if (!sleep(options_.UvroRetryDelay)) break;
  }
  if (!sent) {
    setApplicationDeployStateFailed(appID, "failed to get or send application", device);
    return Err("failed to get or send application: %w", sent.error());
  }
  auto installed = ensureAppIsInstalled(appID, device);
  if (!installed) {
    setApplicationDeployStateFailed(appID, "application not installed after upload", device);
    return Err("application %v did not get installed after upload (no error reported)", appID);
  }
  auto running = ensureAppIsRunning(*installed, device);
  if (!running) return Err("failed to ensure app is running: %w", running.error());
  if (firstInstall)
    if (auto cb = callAppConfigCallback(appID); !cb) {
      if (auto removed = RemoveApplication(appID); !removed)
        nw::log::Warnf("Failed to remove application after configuration error: %v", removed.error());
      setApplicationDeployStateFailed(appID, "application configuration error", device);
      return Err("application (%v) configuration error (%v): %w", appID, cb.error(), ErrAppConfiguration);
    }
  {
    MutexLock l(lock_);
    if (cfg_ && cfg_->ManagedApplications)
      if (auto m = cfg_->ManagedApplications->find(AppKey(appID)); m != cfg_->ManagedApplications->end())
        m->second.Info.CurrentVersion = desired;
  }
  setApplicationDeployState(appID, appstate::Completed, device);
  return std::optional<InstalledApplication>(*running);
}

Result<void> Handler::getAndSendApplication(const Device& device, const applicationReleaseInfo& release) {
  if (!options_.BinaryStorage || !options_.UvroHandler) return Err("no binary cache or device app client");
  auto binary =
      options_.BinaryStorage->GetApplicationBinary(runCtx(), release.URLToBin, release.APIKeyToBin, release.Hash);
  if (!binary) return Err("failed to retrieve application binary %q: %w", RedactURL(release.URLToBin), binary.error());
  Result<void> sent;
  if (auto size = binary->file.Size(); !size) {
    sent = Unexpected(size.error());
  } else {
    // The stream borrows the file; the file and its lock go at the end.
    std::shared_ptr<httpclient::BodyReader> stream(std::shared_ptr<void>{}, &binary->file);
    sent = options_.UvroHandler->SendUvroToDevice(devices::ToQuiraDevice(device), stream, *size,
                                                  devicesoftwarestorage::PackageFileName(release.URLToBin));
  }
  binary->lock.Unlock();
  if (auto c = binary->file.Close(); !c) nw::log::Warnf("Failed to close application file: %v", c.error());
  return sent;
}

std::optional<InstalledApplication> Handler::ensureAppIsInstalled(int64_t appID, const Device& device) {
  for (int n = 1; n <= options_.UvroRetryCount; ++n) {
    if (auto list = updateInstalledApplications(device))
      if (auto app = FindInstalled(*list, appID)) return app;
    if (n < options_.UvroRetryCount && !sleep(options_.UvroRetryDelay)) break;
  }
  return std::nullopt;
}

Result<InstalledApplication> Handler::ensureAppIsRunning(const InstalledApplication& app, const Device& device) {
  if (app.Status != appstatus::Stopped) return app;
  if (auto r = startApplicationWithRetries(app.Name); !r) return Err("couldn't start application: %w", r.error());
  nw::log::Infof("[MDSD] app: %s started successfully", app.Name);
  auto list = updateInstalledApplications(device);
  if (!list) return Err("failed to get installed apps: %w", list.error());
  auto now = FindInstalled(*list, app.ID);
  if (!now) return Err("app not installed after start app command: %w", Errorf("app %v not installed", app.ID));
  if (now->Status == appstatus::Running || now->Status == appstatus::Idle) return *now;
  return Err("[MDSD] app %v has the wrong state %s even after a successful start request", now->NiceName, now->Status);
}

Result<void> Handler::startApplicationWithRetries(const std::string& name) {
  Result<void> last;
  for (int n = 0; n < options_.UvroRetryCount; ++n) {
    last = sendStartApplicationRequest(name);
    if (last) return last;
    if (!sleep(options_.UvroRetryDelay)) break;
  }
  return last;
}

Result<void> Handler::sendStartApplicationRequest(const std::string& name) {
  auto [device, got] = getDevice();
  if (!got) return Err("getDevice error: %w", got.error());
  if (!options_.UvroHandler) return Err("failed to start application %q: %w", name, Errorf("no device app client"));
  if (auto r = options_.UvroHandler->Start(runCtx(), devices::ToQuiraDevice(device), name); !r)
    return Err("failed to start application %q: %w", name, r.error());
  return {};
}

Result<void> Handler::startManagedApplications() {
  {
    MutexLock l(lock_);
    if (!cfg_) return Err("no configuration set");
  }
  auto list = getInstalledApplications();
  if (!list) return Err("failed to get installed applications: %w", list.error());
  MutexLock l(lock_);
  if (!cfg_->ManagedApplications) return {};
  for (const auto& [k, a] : *cfg_->ManagedApplications) {
    const auto key = AppIDOfKey(k);
    if (!key) continue;
    const int64_t id = *key;
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& d) { return d.ApplicationID == id; });
    if (it == list->end() || it->Status != appstatus::Stopped) continue;
    if (auto r = sendStartApplicationRequest(it->Name); !r)
      return Err("failed to send start application request to %v: %w", id, r.error());
  }
  return {};
}

Result<std::vector<quira::uvro::DetailedApplication>> Handler::getInstalledApplications() {
  auto [device, got] = getDevice();
  if (!got) return Err("[MDSD] getDevice error: %w", got.error());
  if (!options_.UvroHandler) return Err("no device app client");
  const quira::Device target = devices::ToQuiraDevice(device);
  for (int attempt = 1;; ++attempt) {
    auto list = options_.UvroHandler->ListDetails(runCtx(), target);
    if (list) return list;
    if (attempt >= options_.AppListAttempts) {
      nw::log::Debugf("Failed to get uvro list after %v attempts", options_.AppListAttempts);
      return list;
    }
    nw::log::Debugf("Failed to get uvro list on attempt %v, retrying", attempt);
    if (!sleep(options_.AppListRetryDelay)) return list;
  }
}

Result<std::vector<InstalledApplication>> Handler::updateInstalledApplications(const Device& device) {
  if (!options_.DeviceCommunicator) return Err("no installed-app reader");
  auto list = options_.DeviceCommunicator->UpdateInstalledApplications(runCtx(), device);
  if (!list) return list;
  MutexLock l(lock_);
  if (cfg_ && cfg_->ManagedApplications)
    for (auto& [k, a] : *cfg_->ManagedApplications) {
      auto id = AppIDOfKey(k);
      if (!id) continue;
      auto installed = FindInstalled(*list, *id);
      if (installed)
        a.Info.CurrentVersion = installed->Version;
      else if (a.Info.CurrentVersion && !a.Info.CurrentVersion->empty())
        a.Info.CurrentVersion.reset();
    }
  return list;
}

void Handler::setApplicationDeployState(int64_t appID, const types::ApplicationDeploymentState& st, Device& device) {
  const TimePoint now = options_.Time->Now();
  {
    MutexLock l(lock_);
    if (cfg_ && cfg_->ManagedApplications)
      if (auto m = cfg_->ManagedApplications->find(AppKey(appID)); m != cfg_->ManagedApplications->end()) {
        m->second.Info.DeploymentState = st;
        m->second.Info.DeploymentStateChanged = now;
      }
  }
  if (device.ApplicationDeploys)
    for (auto& d : *device.ApplicationDeploys) {
      if (d.ID != appID) continue;
      d.State = st;
      d.StateChanged = now;
      if (st == appstate::Ongoing) d.StartTime = now;
      if ((st == appstate::Completed || st == appstate::Failed) && d.StartTime)
        d.Duration = std::chrono::duration_cast<std::chrono::seconds>(now - *d.StartTime).count();
    }
  {
    auto tx = options_.EventSource->MustBegin(true);
    Device partial;
    partial.DeviceID = device.DeviceID;
    partial.ApplicationDeploys = device.ApplicationDeploys;
    tx.MustPut(partial);
    tx.MustCommit();
  }
  if (auto r = saveConfiguration(); !r) nw::log::Warnf("Failed to save managed device configuration: %v", r.error());
  nw::log::Infof("[%q, %d] Deploy Application -> %s", device.DeviceID, appID, st);
}

void Handler::setApplicationDeployStateFailed(int64_t appID, const std::string& reason, Device& device) {
  if (device.ApplicationDeploys)
    for (auto& d : *device.ApplicationDeploys)
      if (d.ID == appID) d.Status = reason;
  setApplicationDeployState(appID, appstate::Failed, device);
  nw::log::Warnf("[%v] Failed to deploy application %v: %s", device.DeviceID, appID, reason);
}

Result<void> Handler::callAppConfigCallback(int64_t appID) {
  AppConfigCallback cb;
  dsdcommon::AppConfigParams params;
  {
    MutexLock l(stateMu_);
    auto it = appConfigCallbacks_.find(appID);
    if (it == appConfigCallbacks_.end()) return {};
    cb = it->second;
    params.DeviceManagement = deviceManagement_;
  }
  auto r = cb(params);
  nw::log::Debugf("[MDSD] App config callback called");
  return r;
}

Result<void> Handler::RemoveApplication(int64_t appID) {
  if (appID == 0) return Err("not supported to remove app ID 0");
  auto [device, got] = getDevice();
  if (!got) return Err("couldn't get device: %w", got.error());
  bool removed = false;
  if (device.InstalledApplications)
    for (const auto& a : *device.InstalledApplications) {
      if (a.ID != appID) continue;
      if (!options_.UvroHandler) return Err("no device app client");
      if (auto r = options_.UvroHandler->Remove(runCtx(), devices::ToQuiraDevice(device), a.Name); !r) return r;
      nw::log::Infof("Removed application %v (%d)", a.NiceName, a.ID);
      removed = true;
    }
  if (!removed) return {};
  auto list = updateInstalledApplications(device);
  if (!list) return Err("unable to get installed apps after remove: %w", list.error());
  if (FindInstalled(*list, appID)) return Err("app still installed after remove operation");
  return {};
}

}  // namespace nw::mdsd
