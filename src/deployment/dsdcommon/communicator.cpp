#include "deployment/dsdcommon/communicator.hpp"

#include <algorithm>

#include "deviceapi/quira/device.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::dsdcommon {

namespace {

// A listing call the device refused for good: it has no such CGI (404),
// or it answered and named an error of its own. Any other failure (no
// answer, a time-out, a 5xx) says nothing about its apps.
bool DeviceLacksCall(const Error& err) {
  const quira::Error* de = quira::AsError(err);
  return de && (de->StatusCode() == 404 || (de->StatusCode() >= 200 && de->StatusCode() < 300));
}

std::string NiceName(const quira::uvro::DetailedApplication& a) {
  constexpr std::string_view prefix = types::makers::kVideoMotionDetectionName;
  if (a.NiceName.size() >= prefix.size() && a.NiceName.starts_with(prefix) && !a.Version.empty() &&
      (a.Version[0] == '2' || a.Version[0] == '3' || a.Version[0] == '4'))
    return Sprintf("%s %s", a.NiceName, std::string(1, a.Version[0]));
  return a.NiceName;
}

}  // namespace

void AppConfigurationCheckerCallbacks::Add(int appID, CheckAppConfigurationIsCorrectCallback callback) {
  CheckAppConfigurationIsCorrectCallback old;  // an earlier check goes after the lock
  MutexLock l(lock_);
  old = std::exchange(callbacks_[appID], std::move(callback));
}

std::optional<CheckAppConfigurationIsCorrectCallback> AppConfigurationCheckerCallbacks::Get(int appID) const {
  MutexLock l(lock_);
  auto it = callbacks_.find(appID);
  if (it == callbacks_.end()) return std::nullopt;
  return it->second;
}

bool shouldApplicationBeBlockedFromBeingOperatedOn(int64_t appID, std::string_view packageName,
                                                   std::string_view niceName) {
  if (appID == 0 || packageName == types::makers::kSceneProviderPackage) return true;
  if (appID > 0 && appID <= INT32_MAX && types::makers::IsBlockedAppID(static_cast<int>(appID))) return true;
  return ToLower(niceName) == "vexonodeward" || ToLower(packageName) == "vexonodeward";
}

const Error ErrAppMisconfigured = Error::Sentinel("app is misconfigured");
const Error ErrAppNotInstalled = Error::Sentinel("device does not have the app installed");

DeviceCommunicator::DeviceCommunicator(Options options) : options_(std::move(options)) {
  if (!options_.Time) options_.Time = SystemTime();
}

Result<std::vector<types::InstalledApplication>> DeviceCommunicator::UpdateInstalledApplications(
    const Context& ctx, const types::Device& device) {
  const std::string& id = device.DeviceID;
  quira::Device qd = devices::ToQuiraDevice(device);
  std::vector<types::InstalledApplication> apps;

  auto listed = options_.UvroHandler->ListDetails(ctx, qd);
  if (!listed) {
    if (listed.error().Message().find("404") != std::string::npos)
      nw::log::Debugf("[%s] Failed to get detailed application list, does not support UVRO: %v", id, listed.error());
    else
      nw::log::Debugf("[%s] Failed to get detailed application list: %v", id, listed.error());
  } else {
    for (const auto& a : *listed) {
      types::InstalledApplication app;
      app.NiceName = NiceName(a);
      app.Version = ReplaceAll(a.Version, "-", ".");
      app.Name = a.Name;
      app.ID = static_cast<int>(a.ApplicationID);
      app.Status = types::ApplicationStatus(a.Status);
      app.ConfigurationPage = a.ConfigurationPage;
      app.OperationsBlocked = shouldApplicationBeBlockedFromBeingOperatedOn(a.ApplicationID, a.Name, app.NiceName);
      apps.push_back(std::move(app));
    }
  }

  auto pm = options_.UvroHandler->PackageManagerGetInfo(qd);
  if (!pm) {
    nw::log::Debugf("[%s] Device has no packagemanager.cgi", id);
    if (!listed)
      return Err("device returned error on both application/list.cgi (%w) and packagemanager.cgi (%w)", listed.error(),
                 pm.error());
  } else {
    for (const auto& item : pm->Generation3Apps()) {
      types::InstalledApplication app;
      app.Name = item.ID;
      app.NiceName = item.Name.empty() ? item.ID : item.Name;
      app.Version = ReplaceAll(item.VersionName, "-", ".");
      app.Status = item.State == "active" ? types::applicationstatus::Running : types::applicationstatus::Stopped;
      app.ConfigurationPage = item.MainPage;
      apps.push_back(std::move(app));
    }
  }
  // One call answered and the other did not: what the device has is not
  // known, so the stored list stays.
  if (!listed && !DeviceLacksCall(listed.error()))
    return Err("failed to get detailed application list: %w", listed.error());
  if (!pm && !DeviceLacksCall(pm.error())) return Err("failed to get package manager information: %w", pm.error());

  {
    auto tx = options_.EventSource->MustBegin(true);
    types::Device rec;
    rec.DeviceID = id;
    rec.InstalledApplications = apps;
    if (auto r = tx.Put(rec); !r) nw::log::Warnf("[%v] Failed to put device in database: %v", id, r.error());
    tx.MustCommit();
  }
  noteRefreshed(id);
  if (!apps.empty()) {
    std::vector<std::string> texts;
    for (const auto& a : apps) texts.push_back(a.String());
    nw::log::Debugf("[%v] Updated installed applications to %v", id, Join(texts, ", "));
  }
  return apps;
}

Result<std::vector<types::InstalledApplication>> DeviceCommunicator::updateInstalledApplicationsWithRetries(
    const Context& ctx, const types::Device& device) {
  Result<std::vector<types::InstalledApplication>> last = Err("no attempt was made");
  for (int attempt = 0; attempt < options_.RefreshAttempts; ++attempt) {
    last = UpdateInstalledApplications(ctx, device);
    if (last) return last;
    if (!options_.Time->Sleep(ctx, options_.RefreshRetryDelay)) break;
  }
  return last;
}

bool DeviceCommunicator::RefreshInstalledApplicationsForCheck(const Context& ctx, const types::Device& device) {
  if (refreshedRecently(device.DeviceID)) return false;
  (void)updateInstalledApplicationsWithRetries(ctx, device);
  return true;
}

void DeviceCommunicator::noteRefreshed(const std::string& deviceID) {
  SteadyTime now = options_.Time->Steady();
  MutexLock l(refreshedMu_);
  refreshed_[deviceID] = now;
  if (refreshed_.size() < sweepAt_) return;
  std::erase_if(refreshed_, [&](const auto& e) { return now - e.second >= options_.CheckFreshFor; });
  sweepAt_ = std::max<size_t>(1024, 2 * refreshed_.size());
}

bool DeviceCommunicator::refreshedRecently(const std::string& deviceID) {
  SteadyTime now = options_.Time->Steady();
  MutexLock l(refreshedMu_);
  auto it = refreshed_.find(deviceID);
  return it != refreshed_.end() && now - it->second < options_.CheckFreshFor;
}

Result<InstalledApplicationOfDevice> DeviceCommunicator::getInstalledApplication(const std::string& deviceID,
                                                                                 int appID) {
  types::Device dev;
  {
    auto tx = options_.EventSource->MustBegin(false);
    auto r = tx.Get(deviceID, &dev);
    tx.MustRollback();
    if (!r) return Err("failed to obtain device: %w", r.error());
  }
  if (dev.InstalledApplications)
    for (const auto& a : *dev.InstalledApplications)
      if (a.ID == appID) return InstalledApplicationOfDevice{a, std::move(dev)};
  return Unexpected(ErrAppNotInstalled);
}

Result<void> DeviceCommunicator::RestartApplication(const Context& ctx, const std::string& deviceID, int appID) {
  auto found = getInstalledApplication(deviceID, appID);
  if (!found) return Err("failed to get installed application: %w", found.error());
  if (!found->Device.IsAccessOk()) return Err("no access to device");
  if (types::makers::IsNodewardAppID(appID)) return Err("operations are not allowed on this app");
  if (auto r = options_.UvroHandler->Restart(ctx, devices::ToQuiraDevice(found->Device), found->App.Name); !r)
    return r;
  if (auto r = updateInstalledApplicationsWithRetries(ctx, found->Device); !r)
    return Err("failed to obtain installed applications after restarting uvro: %w", r.error());
  return {};
}

}  // namespace nw::dsdcommon
