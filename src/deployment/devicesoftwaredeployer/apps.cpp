// On-device apps: whether a desired app is to be deployed, the deployment
// of one app at a time in the whole process with its record per app on the
// device, the hooks other components register per app, and the upkeep and
// operations on installed apps.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "deviceapi/quira/device.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/contains.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::devicesoftwaredeployer {

using types::ApplicationDeployment;
using types::DesiredApplication;
using types::Device;
using types::InstalledApplication;
using types::Policy;
namespace state = types::applicationdeploymentstate;
namespace status = types::applicationstatus;

namespace {


bool Finished(const types::ApplicationDeploymentState& s) { return s == state::Completed || s == state::Failed; }

// Replaces the first record with the same app ID, or appends.
void PutRecord(std::vector<ApplicationDeployment>& list, const ApplicationDeployment& rec) {
  for (auto& r : list)
    if (r.ID == rec.ID) {
      r = rec;
      return;
    }
  list.push_back(rec);
}

// Ends a transaction that may already be over; a failure of a live one is
// logged with `text`.
void RollbackLogged(eventsource::Transaction& tx, std::string_view text) {
  if (auto r = tx.Rollback(); !r && !Is(r.error(), database::ErrTxDone)) nw::log::Warnf(text, r.error());
}

std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace


// --- whether to deploy --------------------------------------------------------------

bool Handler::shouldDeployApplication(const Device& device, const Policy& policy, const DesiredApplication& app) {
  if (app.Version.empty() || app.URLToBin.empty() || app.APIKeyToBin.empty() || app.Hash.empty()) {
    nw::log::Warnf("[%v] Tried to check if application need to deploy but has empty fields, DesiredApplication: %+v",
                   device.DeviceID, app);
    return false;
  }
  if (!policy.Settings || !policy.Settings->ApplicationDeploy) {
    nw::log::Debugf("[%v] Policy %v has no ApplicationDeploy", device, policy);
    return false;
  }
  if (app.ID == types::makers::kKelAppID) {
    nw::log::Debugf("[%v] Kel can not be installed using DSD", device.DeviceID);
    return false;
  }
  if (!Contains(device.ManagedApps(policy), app.ID)) {
    nw::log::Debugf("[%v] App %v is not in policy %v", device, app.ID, policy);
    return false;
  }
  if (app.ID == types::makers::kNodewardUpgraderAppID) {
    if (!nwConfig_ || !nwConfig_->IsNodewardSerialNumber(device.DeviceID)) {
      nw::log::Debugf("[%v] App %v should only be deployed on an Quaybox", device, app.ID);
      return false;
    }
    if (device.InstalledApplications)
      for (const auto& a : *device.InstalledApplications)
        if (a.Name == "Vexo Nodeward Service") {
          nw::log::Debugf("[%v] App %v should not be deployed on a device running Quaybox with the old name", device,
                          app.ID);
          return false;
        }
  }
  const bool manual = types::IsTrue(policy.Manual);
  if (manual && !device.AppIsSelected(app.ID)) {
    nw::log::Debugf("[%v] Policy %v is manual and app %v is not selected", device, policy, app.ID);
    return false;
  }
  if (!manual) {
    auto last = device.ApplicationDeployment(app.ID);
    if (last && last->State == state::Failed && time_->Now() - last->StateChanged < timings_.FailedAppDeploymentHold) {
      nw::log::Debugf("[%v] Policy %v is automatic and app %v has a failed deployment recently", device, policy,
                      app.ID);
      return false;
    }
  }
  const InstalledApplication* installed = device.InstalledApplication(app.ID);
  if (!installed) return true;
  for (const auto& s : deviceInfoProvider_->SupportedApplications())
    if (s.ID == app.ID) {
      if (s.AllowDowngrade) return installed->Version != app.Version;
      break;
    }
  if (CompareVersion(installed->Version, app.Version) == -1) return true;
  nw::log::Debugf("[%v] Device already has application (%v) version higher or equal (%v) to desired version (%v)",
                  device.DeviceID, app.ID, installed->Version, app.Version);
  return false;
}

std::optional<DesiredApplication> Handler::applicationToInstall(const Device& device, const Policy& policy) {
  if (!device.DesiredApplications) return std::nullopt;
  for (const auto& a : *device.DesiredApplications)
    if (shouldDeployApplication(device, policy, a)) return a;
  return std::nullopt;
}

std::vector<DesiredApplication> Handler::allApplicationsToInstall(const Device& device, const Policy& policy) {
  std::vector<DesiredApplication> out;
  if (!device.DesiredApplications) return out;
  for (const auto& a : *device.DesiredApplications)
    if (shouldDeployApplication(device, policy, a)) out.push_back(a);
  return out;
}

// --- deployment ------------------------------------------------------------------------

namespace {

// The device errors of an error tree, each once (a node's own, not one its
// causes carry).
void DeviceErrors(const Error& e, std::vector<const quira::Error*>& out) {
  const quira::Error* own = e.As<quira::Error>();
  for (const auto& c : e.Causes()) {
    if (own && c.As<quira::Error>() == own) own = nullptr;
    DeviceErrors(c, out);
  }
  if (own) out.push_back(own);
}

// Every request of the attempt to the device went unanswered: the device
// is gone (off the network, powered down).
bool deviceDidNotAnswer(const Error& err) {
  std::vector<const quira::Error*> found;
  DeviceErrors(err, found);
  return !found.empty() &&
         std::all_of(found.begin(), found.end(), [](const quira::Error* e) { return e->StatusCode() == 0; });
}

}  // namespace

Result<void> Handler::deployAllApplications(const std::string& deviceID, const Policy& policy) {
  Device device;
  {
    auto tx = eventSource_->Begin(false);
    if (!tx) return Err("failed to start database transaction: %w", tx.error());
    auto got = tx->Get(deviceID, &device);
    Must(tx->Rollback());
    if (!got) return Err("failed to get device from database: %w", got.error());
  }
  auto apps = allApplicationsToInstall(device, policy);
  if (apps.empty()) {
    nw::log::Debugf("[%v] Will not deploy any applications", device);
    return {};
  }
  std::vector<int> ids;
  for (const auto& a : apps) ids.push_back(a.ID);
  nw::log::Debugf("[%v] Will attempt to deploy %d applications: %v", device, apps.size(), ids);

  // Every app that failed all its attempts is named in the result: a
  // connection with an app missing is not applied, whichever app it was.
  const int attempts = timings_.AppDeployAttempts;
  std::vector<std::string> lines;
  std::vector<Error> failures;
  for (size_t i = 0; i < apps.size(); ++i) {
    const auto& app = apps[i];
    Result<void> last;
    bool unanswered = false;
    for (int n = 1; n <= attempts; ++n) {
      last = deployApplication(device, policy, app);
      if (last) break;
      // The site deploys one app at a time: a device that does not answer
      // gives that up now, and a later job makes the next attempt.
      if (deviceDidNotAnswer(last.error())) {
        nw::log::Warnf("[%v] Application deployment attempt %d/%d for %q (%d) got no answer, left for later: %v",
                       device, n, attempts, app.Name, app.ID, last.error());
        unanswered = true;
        break;
      }
      if (n < attempts) {
        nw::log::Debugf("[%v] Failed application deployment attempt %d/%d for %q (%d): %v", device, n, attempts,
                        app.Name, app.ID, last.error());
        if (!time_->Sleep(stop_, timings_.AppDeployRetryDelay)) break;
      } else {
        nw::log::Warnf("[%v] Failed application deployment after %d attempts for %q (%d): %v", device, attempts,
                       app.Name, app.ID, last.error());
      }
    }
    if (!last) {
      lines.push_back(Sprintf("failed to deploy application %q (%d): %v", app.Name, app.ID, last.error()));
      failures.push_back(last.error());
    }
    if (unanswered || stop_.Done()) break;
    if (i + 1 < apps.size() && !time_->Sleep(stop_, timings_.AppBetweenDelay)) break;
  }
  if (failures.empty()) return {};
  return Unexpected(Error::Wrapping(Join(lines, "\n"), std::move(failures)));
}

Result<void> Handler::deployApplication(Device& device, const Policy& policy, const DesiredApplication& app) {
  if (!device.DesiredApplications) return Err("device has no DesiredApplications");
  bool removedOld = false;
  if (app.ID == types::makers::kNodewardUpgraderAppID) {
    auto removed = removeUVROUpgraderAppsIfOldOneIsInstalled(device);
    if (!removed) return Err("failed to remove old Upgrader UVRO before installing the new one: %w", removed.error());
    removedOld = *removed;
  }

  MutexLock l(applicationDeployLock_);
  auto binary = deployStorage_->GetApplicationBinary(stop_, app.URLToBin, app.APIKeyToBin, app.Hash);
  // The URL's query may carry a signature: it stays out of the text.
  if (!binary) return Err("failed to retrieve application binary %q: %w", WithoutQuery(app.URLToBin), binary.error());

  ApplicationDeployment rec;
  rec.ID = app.ID;
  rec.Name = app.Name;
  rec.ToVersion = app.Version;
  if (!removedOld)
    if (const auto* installed = device.InstalledApplication(app.ID)) rec.FromVersion = installed->Version;
  rec.StateChanged = time_->Now();
  rec.Status = "";
  if (!device.ApplicationDeploys) device.ApplicationDeploys.emplace();
  int at = device.GetApplicationDeployIndex(app.ID);
  if (at < 0) {
    device.ApplicationDeploys->push_back(rec);
    at = static_cast<int>(device.ApplicationDeploys->size()) - 1;
  } else {
    (*device.ApplicationDeploys)[static_cast<size_t>(at)] = rec;
  }
  nw::log::Infof("[%s] Deploying application %q (%d): %s -> %s", device.DeviceID, app.Name, app.ID,
                 rec.FromVersion.value_or("uninstalled"), rec.ToVersion);

  bool disableAutoStart = policy.Settings && policy.Settings->ApplicationDeploy &&
                          policy.Settings->ApplicationDeploy->DisableAutoStart;
  bool start = !(disableAutoStart && types::makers::IsDefaultUserManagedApp(app.ID));
  auto r = installApplication(device, static_cast<size_t>(at), PackageFileName(app.URLToBin), *binary, start);
  binary->lock.Unlock();
  return r;
}

Result<void> Handler::installApplication(Device& device, size_t index, const std::string& packageName,
                                         devicesoftwarestorage::Binary& binary, bool start) {
  setApplicationDeployState(index, state::Ongoing, device);
  auto sent = sendUvroToDevice(device, binary, packageName);
  const ApplicationDeployment rec = (*device.ApplicationDeploys)[index];
  auto refreshed = ensureAppIsDeployed(sent, device, rec);
  if (!refreshed) {
    setApplicationDeployFailed(index, refreshed.error().Message(), device);
    return Unexpected(refreshed.error());
  }
  device.InstalledApplications = std::move(*refreshed);

  if (start) {
    if (auto r = startApplicationWithRetries(device, device.InstalledApplication(rec.ID)); !r) {
      setApplicationDeployFailed(index, "failed to start application", device);
      return r;
    }
    if (!rec.FromVersion || rec.FromVersion->empty()) {
      if (auto r = runAppInstalledFunction(rec.ID); !r) {
        nw::log::Warnf("[%v] Failed to run app installed function for app %v, will remove app again: %v",
                       device.DeviceID, rec.ID, r.error());
        setApplicationDeployFailed(index, "failed to configure application", device);
        if (auto removed = RemoveApplication(device.DeviceID, rec.ID, true); !removed)
          nw::log::Warnf("Failed to remove application after configuration error: %v", removed.error());
        return r;
      }
    }
  }
  setApplicationDeployState(index, state::Completed, device);
  return {};
}

Result<void> Handler::sendUvroToDevice(const Device& device, devicesoftwarestorage::Binary& binary,
                                       const std::string& packageName) {
  if (!applicationDeployer_) return Err("no device app client");
  struct stat st {};
  if (fstat(binary.file.Fd(), &st) != 0) return Err("failed to stat application package: %s", std::strerror(errno));
  // The file stays the caller's: the stream only borrows it.
  std::shared_ptr<httpclient::BodyReader> stream(std::shared_ptr<void>{}, &binary.file);
  return applicationDeployer_->SendUvroToDevice(devices::ToQuiraDevice(device), stream,
                                                static_cast<int64_t>(st.st_size), packageName);
}

Result<std::vector<InstalledApplication>> Handler::ensureAppIsDeployed(const Result<void>& sent, const Device& device,
                                                                       const ApplicationDeployment& deployment) {
  auto list = updateInstalledApplicationsWithRetries(device);
  if (!list) {
    nw::log::Warnf("[%v] Failed to determine if application is deployed: %v", device.DeviceID, list.error());
    return list;
  }
  for (const auto& a : *list)
    if (a.ID == deployment.ID) {
      if (a.Version == deployment.ToVersion) return list;
      break;
    }
  if (!sent) return Unexpected(sent.error());
  nw::log::Warnf("[%v] Application %v not installed/updated after deployment", device.DeviceID, deployment.ID);
  return Err("the application was not installed/updated");
}

void Handler::setApplicationDeployState(size_t index, const types::ApplicationDeploymentState& st, Device& device) {
  auto& rec = (*device.ApplicationDeploys)[index];
  const TimePoint now = time_->Now();
  rec.State = st;
  rec.StateChanged = now;
  if (st == state::Ongoing) rec.StartTime = now;
  if (Finished(st) && rec.StartTime)
    rec.Duration = std::chrono::duration_cast<std::chrono::seconds>(now - *rec.StartTime).count();

  // Only this app's record is replaced in the stored list: records that a
  // deployment request stored meanwhile for other apps stay.
  auto tx = eventSource_->MustBegin(true);
  Device stored;
  if (auto got = tx.Get(device.DeviceID, &stored); !got) {
    // The device went while its app was deployed: nothing to record on.
    tx.MustRollback();
    nw::log::Warnf("[%q, %d] Deploy Application -> %s not stored: %v", device.DeviceID, rec.ID, st, got.error());
    return;
  }
  std::vector<ApplicationDeployment> list;
  if (stored.ApplicationDeploys) list = std::move(*stored.ApplicationDeploys);
  PutRecord(list, rec);
  Device partial;
  partial.DeviceID = device.DeviceID;
  partial.ApplicationDeploys = std::move(list);
  tx.MustPut(partial);
  tx.MustCommit();
  nw::log::Infof("[%q, %d] Deploy Application -> %s", device.DeviceID, rec.ID, st);
}

void Handler::setApplicationDeployFailed(size_t index, const std::string& text, Device& device) {
  (*device.ApplicationDeploys)[index].Status = text;
  setApplicationDeployState(index, state::Failed, device);
  nw::log::Warnf("[%s] Failed to deploy application %v: %s", device.DeviceID, (*device.ApplicationDeploys)[index],
                 text);
}

Result<bool> Handler::removeUVROUpgraderAppsIfOldOneIsInstalled(const Device& device) {
  if (!device.IsAccessOk()) return Err("no access to device");
  bool found = false;
  if (device.InstalledApplications)
    for (const auto& a : *device.InstalledApplications)
      if (a.ID == types::makers::kNodewardUpgraderAppID && a.NiceName == "VEXO NW Upgrader") {
        found = true;
        break;
      }
  if (!found) return false;
  constexpr int kAttempts = 5;
  for (const char* call : {"first call", "second call"}) {
    Result<void> last;
    for (int n = 1; n <= kAttempts; ++n) {
      last = RemoveApplication(device.DeviceID, types::makers::kNodewardUpgraderAppID, true);
      if (last) break;
      if (n < kAttempts) {
        nw::log::Warnf("Failed to remove old Upgrader (%s) attempt %d/%d: %v", call, n, kAttempts, last.error());
        if (!time_->Sleep(stop_, timings_.UpgraderRemovePause)) break;
      }
    }
    if (!last) return Err("failed to remove old Upgrader (%s): %w", call, last.error());
  }
  return true;
}

void Handler::removeUVROUpgraderAppsIfOldOneIsInstalledMultipleDevices(const std::vector<Device>& devices) {
  for (const auto& d : devices)
    if (auto r = removeUVROUpgraderAppsIfOldOneIsInstalled(d); !r)
      nw::log::Warnf("Failed to remove UVRO Upgrader apps on device %v: %v", d, r.error());
}

bool Handler::IsPrebundledApplication(int appID) {
  for (const auto& s : deviceInfoProvider_->SupportedApplications())
    if (s.ID == appID) return s.IsPrebundled;
  return false;
}

Result<void> Handler::maybeManageUpgraderApp(const std::vector<Device>& devices) {
  constexpr int kUpgrader = types::makers::kNodewardUpgraderAppID;
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.DeviceID);
  auto system = SystemManagedUVROPolicyExists();
  if (!system) return Err("system managed uvro policy does not exist");
  const bool held = system->Settings && system->Settings->ApplicationDeploy &&
                    Contains(system->Settings->ApplicationDeploy->Applications, kUpgrader);
  if (!held) {
    if (!ShouldAddNWUpgraderToPolicy(ids, *system)) return {};
    auto tx = eventSource_->MustBegin(true);
    updateOrCreateSystemManagedUVROPolicy(tx, ids, {kUpgrader});
    if (auto r = addManagedApplicationsTx(tx, devices, {kUpgrader}); !r) {
      RollbackLogged(tx, "Failed to rollback transaction: %v");
      return Err("failed to add upgrader as managed application on devices: %w", r.error());
    }
    if (auto r = tx.Commit(); !r)
      return Err("failed to commit transaction when updating or creating system managed UVRO policies: %v", r.error());
    return {};
  }
  std::vector<Device> lacking;
  for (const auto& d : devices)
    if (d.ManagedApplications && !Contains(*d.ManagedApplications, kUpgrader)) lacking.push_back(d);
  if (lacking.empty()) return {};
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("failed to begin transaction: %w", tx.error());
  if (auto r = addManagedApplicationsTx(*tx, lacking, {kUpgrader}); !r) {
    RollbackLogged(*tx, "Failed to rollback transaction: %v");
    return Err("failed to add upgrader as managed application on devices: %w", r.error());
  }
  if (auto r = tx->Commit(); !r) return Err("failed to commit transaction after adding Upgrader as managed app: %w", r.error());
  return {};
}

void Handler::startAppUpkeep(const std::vector<Device>& devices) {
  auto launch = [&](const char* name, std::function<void()> f) {
    if (auto r = group_.Go(stop_, name, [f = std::move(f)](const Context&) { f(); }); !r)
      nw::log::Warnf("Failed to start %s: %v", std::string(name), r.error());
  };
  launch("dsd-upgrader-app", [this, devices] {
    if (auto r = maybeManageUpgraderApp(devices); !r)
      nw::log::Errorf("Failed to add Upgrader UVRO to system managed UVRO policy: %v", r.error());
  });
  launch("dsd-legacy-app", [this, devices] { removeLegacyManagementAppIfPresent(devices); });
  launch("dsd-old-upgrader", [this, devices] { removeUVROUpgraderAppsIfOldOneIsInstalledMultipleDevices(devices); });
}

// --- hooks ------------------------------------------------------------------------------

void Handler::RegisterAppStartedObserver(int appID, std::shared_ptr<appStartedObserver> observer) {
  appStartedObservers_.emplace_back(appID, std::move(observer));
}
void Handler::RegisterAppInstalledConfiguration(int appID, std::shared_ptr<appInstalled> handler) {
  appInstalledList_.emplace_back(appID, std::move(handler));
}
void Handler::RegisterVerifyAppConfigCallback(int appID, dsdcommon::CheckAppConfigurationIsCorrectCallback callback) {
  appConfigurationCheckerCallbacks_.Add(appID, std::move(callback));
}
Result<void> Handler::runAppInstalledFunction(int appID) {
  for (const auto& [id, h] : appInstalledList_)
    if (id == appID) return h->AppInstalled(dsdcommon::AppConfigParams{});
  return {};
}

// --- starting apps ----------------------------------------------------------------------------

Result<void> Handler::startApplication(const Device& device, const InstalledApplication* app) {
  if (!device.InstalledApplications || !app) return Err("nil parameter or device has no InstalledApplications");
  if (app->Status != status::Stopped) return {};
  if (!applicationDeployer_) return Err("no device app client");
  nw::log::Infof("Starting application %s (%d) on device %v", app->NiceName, app->ID, device.DeviceID);
  if (auto r = applicationDeployer_->Start(stop_, devices::ToQuiraDevice(device), app->Name); !r)
    return Err("failed to start application %q: %v", app->Name, r.error());
  auto list = deviceCommunicator_->UpdateInstalledApplications(stop_, device);
  if (!list) return Err("failed to get installed applications: %v", list.error());
  for (const auto& a : *list)
    if (a.ID == app->ID) {
      if (a.Status == status::Running || a.Status == status::Idle) return {};
      return Err("app has the wrong state even after a successful start request");
    }
  return {};
}

Result<void> Handler::startApplicationWithRetries(const Device& device, const InstalledApplication* app) {
  Result<void> last;
  for (int n = 1; n <= timings_.AppStartAttempts; ++n) {
    last = startApplication(device, app);
    if (last) return last;
    if (n < timings_.AppStartAttempts && !time_->Sleep(stop_, timings_.UvroRetryDelay)) break;
  }
  return last;
}

namespace {
// The three conditions under which an app policy's stopped apps are
// started by the policy's own adjustment.
bool AutoStarts(const Device& device, const Policy& policy) {
  return device.InstalledApplications && policy.Settings && policy.Settings->ApplicationDeploy &&
         !policy.Settings->ApplicationDeploy->DisableAutoStart;
}
const InstalledApplication* LastInstalled(const Device& device, int id) {
  const InstalledApplication* out = nullptr;
  for (const auto& a : *device.InstalledApplications)
    if (a.ID == id) out = &a;
  return out;
}
}  // namespace

Result<void> Handler::startInstalledApplicationsInPolicy(const Device& device, const Policy& policy) {
  if (!AutoStarts(device, policy)) return {};
  for (int id : device.ManagedApps(policy)) {
    const InstalledApplication* app = LastInstalled(device, id);
    if (!app || app->Status != status::Stopped) continue;
    if (auto r = startApplicationWithRetries(device, app); !r)
      return Err("failed to start application %v: %v", app->String(), r.error());
  }
  return {};
}

bool Handler::hasPolicyApplicationsThatShouldBeStarted(const Device& device, const Policy& policy) {
  if (!AutoStarts(device, policy)) return false;
  for (int id : device.ManagedApps(policy))
    for (const auto& a : *device.InstalledApplications)
      if (a.ID == id && a.Status == status::Stopped) return true;
  return false;
}

void Handler::startPolicyApplications(const Device& device) {
  if (!device.InstalledApplications) return;
  std::vector<Policy> policies;
  {
    auto tx = eventSource_->Begin(false);
    if (!tx) {
      nw::log::Errorf("Failed to start transaction: %v", tx.error());
      return;
    }
    policies = getDeviceApplicationDeployPolicies(*tx, device.DeviceID);
    Must(tx->Rollback());
  }
  for (const auto& p : policies) {
    const bool disableAutoStart = p.Settings->ApplicationDeploy->DisableAutoStart;
    for (int id : device.ManagedApps(p)) {
      if (disableAutoStart && types::makers::IsDefaultUserManagedApp(id)) continue;
      const InstalledApplication* app = device.InstalledApplication(id);
      if (!app) continue;
      if (auto r = startApplication(device, app); !r)
        nw::log::Warnf("[%v] Failed to start application %q: %v", device.DeviceID, app->Name, r.error());
    }
  }
}

void Handler::startDevicesPolicyApplications(const std::vector<Device>& devices) {
  for (const auto& d : devices) {
    if (stop_.Done()) return;
    if (d.IsAccessOk()) startPolicyApplications(d);
  }
}

void Handler::startAllDevicesPolicyApplications() { startDevicesPolicyApplications(allSiteDevices()); }

// --- refreshing the installed apps ------------------------------------------------------------

Result<std::vector<InstalledApplication>> Handler::updateInstalledApplicationsWithRetries(const Device& device) {
  return deviceCommunicator_->updateInstalledApplicationsWithRetries(stop_, device);
}

void Handler::refreshInstalledApplicationsForCheck(const Device& device) {
  (void)deviceCommunicator_->RefreshInstalledApplicationsForCheck(stop_, device);
}

std::vector<Device> Handler::updateDevicesInstalledApplications(const std::vector<Device>& devices,
                                                                bool checkConfiguration) {
  for (const auto& d : devices) {
    if (stop_.Done()) break;
    if (!d.IsAccessOk()) continue;
    auto list = deviceCommunicator_->UpdateInstalledApplications(stop_, d);
    if (!list) continue;
    if (auto system = SystemManagedUVROPolicyExists()) {
      if (d.DesiredApplications) updateApplicationsInDeviceSoftwareUpdate(d.DeviceID, *d.DesiredApplications, *system);
    } else {
      nw::log::Warnf("Has no system managed app policy so can't update DeviceSoftwareUpdate");
    }
    if (!checkConfiguration) continue;
    for (const auto& app : *list) {
      auto check = appConfigurationCheckerCallbacks_.Get(app.ID);
      if (!check) continue;
      auto r = (*check)(d.DeviceID);
      if (r) continue;
      if (Is(r.error(), dsdcommon::ErrAppMisconfigured)) {
        nw::log::Infof("App configuration check returned a misconfigured error for app %v, will remove: %v", app.ID,
                       r.error());
        if (auto removed = RemoveApplication(d.DeviceID, app.ID, true); !removed)
          nw::log::Warnf("failed to remove application after app configuration check returned an error: %v",
                         removed.error());
      } else {
        nw::log::Infof("App configuration check returned an error for app %v, but not a misconfigured error so will "
                       "keep app: %v",
                       app.ID, r.error());
      }
    }
  }
  return devices;
}

void Handler::updateAllDevicesInstalledApplications() { (void)updateDevicesInstalledApplications(allSiteDevices(), false); }

void Handler::updateAllDevicesDesiredApplications() {
  std::vector<std::string> ids;
  for (const auto& d : allSiteDevices()) ids.push_back(d.DeviceID);
  batch_->AddMultiple(ids);
}

void Handler::removeLegacyManagementAppIfPresent(const std::vector<Device>& devices) {
  for (const auto& d : devices) {
    if (!d.InstalledApplications) continue;
    for (const auto& a : *d.InstalledApplications) {
      if (a.ID != types::makers::kLegacyManagementAppID) continue;
      if (auto r = RemoveApplication(d.DeviceID, a.ID, true); !r)
        nw::log::Warnf("Failed to remove legacy management app from %v: %v", d, r.error());
      break;
    }
  }
}

// --- deployments across restarts and stale ones -------------------------------------------------

void Handler::finishOngoingApplicationDeployments(const std::vector<Device>& devices) {
  const std::vector<std::string> fixed = {std::string(kUserManagedUVROPolicyID),
                                          std::string(kSystemManagedUVROPolicyID)};
  for (const auto& d : devices) {
    if (!d.ApplicationDeploys) continue;
    auto list = *d.ApplicationDeploys;
    bool changed = false;
    for (auto& rec : list) {
      if (rec.State == state::Ongoing) {
        const InstalledApplication* app = d.InstalledApplications ? d.InstalledApplication(rec.ID) : nullptr;
        if (app && app->Version == rec.ToVersion) {
          rec.State = state::Completed;
        } else {
          rec.State = state::Failed;
          rec.Status = "Nodeward shut down during installation";
        }
        rec.StateChanged = time_->Now();
        changed = true;
      } else if (rec.State == state::Pending) {
        policyHandler_->CheckPolicies(fixed, {d.DeviceID});
      }
    }
    if (!changed) continue;
    Device partial;
    partial.DeviceID = d.DeviceID;
    partial.ApplicationDeploys = std::move(list);
    auto tx = eventSource_->MustBegin(true);
    tx.MustPut(partial);
    tx.MustCommit();
  }
}

Result<Device> Handler::failOldOngoingAndPendingApplicationDeployments(Device& device) {
  const TimePoint now = time_->Now();
  const std::string text =
      Sprintf("State has not changed for at least %d minutes",
              std::chrono::duration_cast<std::chrono::minutes>(timings_.StaleAppDeployment).count());
  auto stale = [&](const ApplicationDeployment& r) {
    return !Finished(r.State) && now - r.StateChanged > timings_.StaleAppDeployment;
  };
  if (!device.ApplicationDeploys || std::none_of(device.ApplicationDeploys->begin(), device.ApplicationDeploys->end(), stale))
    return device;

  // The stored list is read again in the transaction and only its stale
  // records change: nothing else of the given (older) record is written.
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("failed to begin transaction: %w", tx.error());
  auto finish = [&](Result<Device> r) -> Result<Device> {
    RollbackLogged(*tx, "Failed to rollback transaction: %v");
    return r;
  };
  Device stored;
  std::vector<ApplicationDeployment> list = *device.ApplicationDeploys;
  if (tx->Get(device.DeviceID, &stored) && stored.ApplicationDeploys) list = *stored.ApplicationDeploys;
  for (auto& r : list)
    if (stale(r)) {
      r.State = state::Failed;
      r.Status = text;
    }
  device.ApplicationDeploys = list;
  Device partial;
  partial.DeviceID = device.DeviceID;
  partial.ApplicationDeploys = std::move(list);
  if (auto r = tx->Put(partial); !r) return finish(Err("failed to put device: %w", r.error()));
  if (auto r = tx->Commit(); !r) return finish(Err("failed to commit: %w", r.error()));
  return device;
}

// --- operations on one app --------------------------------------------------------------------------

Result<dsdcommon::InstalledApplicationOfDevice> Handler::getInstalledApplication(const std::string& deviceID,
                                                                                 int appID) {
  return deviceCommunicator_->getInstalledApplication(deviceID, appID);
}

Result<void> Handler::RemoveApplication(const std::string& deviceID, int appID, bool force) {
  auto found = getInstalledApplication(deviceID, appID);
  if (!found) {
    if (Is(found.error(), dsdcommon::ErrAppNotInstalled)) return {};
    return Unexpected(found.error());
  }
  const Device& device = found->Device;
  const InstalledApplication& app = found->App;
  if (!device.IsAccessOk()) return Err("no access to device");
  if (!force) {
    for (const auto& s : deviceInfoProvider_->SupportedApplications())
      if (s.ID == appID && s.IsPrebundled) return Err("prebundled apps are not allowed to be removed");
    if (app.OperationsBlocked) return Err("operations are not allowed on this app");
  }
  if (!applicationDeployer_) return Err("no device app client");
  if (auto r = applicationDeployer_->Remove(stop_, devices::ToQuiraDevice(device), app.Name); !r) return r;
  // The device has carried the command out: a failed refresh is not a
  // failure of the removal.
  if (auto r = updateInstalledApplicationsWithRetries(device); !r)
    nw::log::Warnf("done on the device, installed apps not refreshed: %v", r.error());
  nw::log::Infof("[%v] Removed application %v", device, app);
  return {};
}

Result<void> Handler::SetApplicationState(const std::string& deviceID, int appID, const std::string& wanted) {
  auto found = getInstalledApplication(deviceID, appID);
  if (!found) return Unexpected(found.error());
  const Device& device = found->Device;
  const InstalledApplication& app = found->App;
  if (!device.IsAccessOk()) return Err("no access to device");
  bool start = false;
  if (wanted == status::Running || wanted == status::Idle) {
    if (app.Status == status::Running || app.Status == status::Idle) return {};
    start = true;
  } else if (wanted == status::Stopped) {
    if (app.Status == status::Stopped) return {};
  } else {
    return Err("unsupported application status %q", wanted);
  }
  if (app.OperationsBlocked) return Err("operations are not allowed on this app");
  if (!applicationDeployer_) return Err("no device app client");
  const auto qd = devices::ToQuiraDevice(device);
  if (auto r = start ? applicationDeployer_->Start(stop_, qd, app.Name) : applicationDeployer_->Stop(stop_, qd, app.Name);
      !r)
    return r;
  if (auto r = updateInstalledApplicationsWithRetries(device); !r)
    nw::log::Warnf("done on the device, installed apps not refreshed: %v", r.error());
  nw::log::Infof("[%v] %s application %v", device, start ? "Started" : "Stopped", app);
  return {};
}

Result<void> Handler::RestartApplication(const std::string& deviceID, int appID) {
  return deviceCommunicator_->RestartApplication(stop_, deviceID, appID);
}

void Handler::clearApplicationRelatedFields(const std::string& deviceID, bool clearManaged) {
  auto tx = eventSource_->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to start database transaction: %v", tx.error());
    return;
  }
  auto rollback = [&] { RollbackLogged(*tx, "Failed to rollback database transaction: %v"); };
  constexpr int kAttempts = 5;
  for (int n = 1;; ++n) {
    Device d;
    if (auto r = tx->Get(deviceID, &d); !r) {
      nw::log::Warnf("[%v] Failed to get device from database: %v", deviceID, r.error());
      rollback();
      return;
    }
    d.DesiredApplications.reset();
    if (clearManaged) d.ManagedApplications.reset();
    auto r = tx->ReplaceOptimistic(d);
    if (r) break;
    if (!Is(r.error(), eventsource::ErrOptimisticLock) || n == kAttempts) {
      nw::log::Warnf("[%v] Failed to replace device in database: %v", deviceID, r.error());
      rollback();
      return;
    }
  }
  if (auto r = tx->Commit(); !r) nw::log::Warnf("Failed to commit database transaction: %v", r.error());
  rollback();
}

}  // namespace nw::devicesoftwaredeployer
