// The entries of a device change.

#include "sitelog/systemlog/translate.hpp"
#include "storage/types/device.hpp"
#include "util/format.hpp"

namespace nw::systemlog {

using types::Device;
using types::LogEntry;
using types::LogEntryWhat;
using types::LogEntryWhy;
using types::LogLevel;

namespace {

namespace fds = types::firmwaredeploystate;
namespace ads = types::applicationdeploymentstate;

// Exactly one side absent, or both present and different.
template <class T>
bool Changed(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() != b.has_value() || (a && *a != *b);
}

struct deviceChange {
  const eventsource::Event& ev;
  const Device& old;
  const Device& now;
  std::vector<LogEntry>& out;

  void add(LogEntryWhy why, LogLevel level, LogEntryWhat what) {
    out.push_back(MakeEntry(why, level, ev.EntityTypeName, WhoSystem(), std::move(what), ev.Timestamp));
  }
  LogEntryWhat idAndIP() const { return {{"deviceId", now.DeviceID}, {"ip", types::String(now.IP)}}; }

  void deviceDiscoveredEvent() { add(LogEntryWhy::DEVICE_DISCOVERED, LogLevel::INFO, idAndIP()); }
  void deviceOnlineEvent() { add(LogEntryWhy::DEVICE_ONLINE, LogLevel::INFO, idAndIP()); }
  void deviceOfflineEvent() { add(LogEntryWhy::DEVICE_OFFLINE, LogLevel::WARNING, idAndIP()); }
  void deviceAddedToSiteEvent() { add(LogEntryWhy::DEVICE_ADDED_TO_SITE, LogLevel::INFO, idAndIP()); }
  void deviceRemovedFromSiteEvent() { add(LogEntryWhy::DEVICE_REMOVED_FROM_SITE, LogLevel::INFO, idAndIP()); }
  void deviceChangedIP() {
    add(LogEntryWhy::DEVICE_CHANGED_IP, LogLevel::INFO,
        {{"deviceId", now.DeviceID}, {"ipBefore", types::String(old.IP)}, {"ipAfter", types::String(now.IP)}});
  }
  void deviceDeploymentStateChangedEvent(LogLevel level) {
    const auto& fd = *now.FirmwareDeploy;
    auto what = idAndIP();
    what["state"] = fd.State ? fd.State->str() : std::string();
    what["status"] = types::String(fd.Status);
    what["attempt"] = std::to_string(static_cast<int64_t>(fd.TryCount) + 1);
    what["fromVersion"] = types::String(fd.FromVersion);
    what["toVersion"] = types::String(fd.ToVersion);
    what["buildStage"] = types::String(fd.BuildStage);
    what["hardwareId"] = types::String(now.HardwareID);
    add(LogEntryWhy::FIRMWARE_DEPLOY_STATE_CHANGED, level, std::move(what));
  }
  void applicationDeployment(LogEntryWhy why, LogLevel level, const types::ApplicationDeployment& d) {
    auto what = idAndIP();
    what["hardwareId"] = types::String(now.HardwareID);
    what["appId"] = std::to_string(d.ID);
    what["appName"] = d.Name;
    what["fromVersion"] = types::String(d.FromVersion);
    what["toVersion"] = d.ToVersion;
    add(why, level, std::move(what));
  }

  void handleDeviceUpdated() {
    const bool wasIn = old.PartOfSite(), isIn = now.PartOfSite();
    if (!wasIn && isIn)
      deviceAddedToSiteEvent();
    else if (wasIn && !isIn)
      deviceRemovedFromSiteEvent();
    // Nothing more of a device outside the site, also not of one that has
    // just left it.
    if (!isIn) return;

    if (Changed(old.NetworkStatus, now.NetworkStatus)) {
      if (now.NetworkStatus == types::NetworkStatus::NotReachable)
        deviceOfflineEvent();
      else if (now.NetworkStatus == types::NetworkStatus::Reachable)
        deviceOnlineEvent();
    }

    if (now.FirmwareDeploy && now.FirmwareDeploy->State && now.FirmwareDeploy->FromVersion &&
        now.FirmwareDeploy->ToVersion) {
      const auto& state = *now.FirmwareDeploy->State;
      const bool changed = !old.FirmwareDeploy || !old.FirmwareDeploy->State || *old.FirmwareDeploy->State != state;
      if (changed) {
        if (state == fds::Failed)
          deviceDeploymentStateChangedEvent(LogLevel::WARNING);
        else if (state == fds::Completed || state == fds::Retry || state == fds::Started)
          deviceDeploymentStateChangedEvent(LogLevel::INFO);
      }
    }

    if (Changed(old.IP, now.IP)) deviceChangedIP();

    if (!now.ApplicationDeploys || !old.ApplicationDeploys) return;
    for (const auto& d : *now.ApplicationDeploys) {
      const bool failed = d.State == ads::Failed, completed = d.State == ads::Completed;
      if (!failed && !completed) continue;
      const types::ApplicationDeployment* before = nullptr;
      for (const auto& o : *old.ApplicationDeploys) {
        if (o.ID == d.ID) {
          before = &o;
          break;
        }
      }
      if (!before || before->State == d.State) continue;
      if (failed)
        applicationDeployment(LogEntryWhy::APPLICATION_DEPLOYMENT_FAILED, LogLevel::WARNING, d);
      else
        applicationDeployment(LogEntryWhy::APPLICATION_DEPLOYMENT_COMPLETED, LogLevel::INFO, d);
    }
  }
};

}  // namespace

std::vector<LogEntry> handleDevice(const eventsource::Event& ev) {
  const Device* old = ev.BeforeAs<Device>();
  const Device* now = ev.AfterAs<Device>();
  if (!old || !now) Raise("a %s change that holds no device records", ev.EntityTypeName);
  std::vector<LogEntry> out;
  deviceChange c{ev, *old, *now, out};
  switch (ev.EventOperation) {
    case eventsource::eventOperation::Created:
      c.deviceDiscoveredEvent();
      break;
    case eventsource::eventOperation::Updated:
      c.handleDeviceUpdated();
      break;
    case eventsource::eventOperation::Deleted:
      break;
  }
  return out;
}

}  // namespace nw::systemlog
