// The application settings handler: the deployer's face towards the policy
// engine for the app part of a policy. A check asks whether the policy's
// apps are installed in the wanted versions and running; an adjustment
// starts stopped ones and deploys the missing or outdated ones.

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "deviceapi/quira/device.hpp"
#include "log/log.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::Policy;
using policy::deviceAdjustStatus;
using policy::deviceCheckStatus;

namespace {

// The error directly wraps a device error whose request got no answer
// (one level down, nothing deeper).
bool wrapsUnansweredDeviceError(const Error& err) {
  for (const auto& cause : err.Causes()) {
    const quira::Error* de = cause.As<quira::Error>();
    if (!de) continue;
    bool deeper = false;
    for (const auto& inner : cause.Causes())
      if (inner.As<quira::Error>() == de) deeper = true;
    if (!deeper && de->StatusCode() == 0) return true;
  }
  return false;
}

bool usableForCheck(const Device& d) {
  return d.PartOfSite() && d.IsReachable() && d.CredentialsStatusOK() && !types::IsTrue(d.IsRootPasswordNotSet);
}

class applicationSettingsHandler final : public policy::SettingsHandler {
 public:
  applicationSettingsHandler(std::shared_ptr<eventsource::Handler> events, std::weak_ptr<Handler> dsd)
      : events_(std::move(events)), dsd_(std::move(dsd)) {}

  policy::CheckResult ExecuteCheck(const Context&, const std::string& deviceID, const Policy& policy,
                                   const policy::Trigger&) override {
    auto dsd = dsd_.lock();
    auto device = read(deviceID);
    if (!dsd || !device) return {deviceCheckStatus::DeviceSettingCheckFailed, "Device not found"};
    auto failed = dsd->failOldOngoingAndPendingApplicationDeployments(*device);
    if (!failed)
      nw::log::Warnf("[%s] Unable to fail ongoing and pending application deployments during policy check: %v",
                     deviceID, failed.error());
    if (!usableForCheck(*device)) return {deviceCheckStatus::DeviceSettingDeviceNotAvailable, "Device not accessible"};
    dsd->refreshInstalledApplicationsForCheck(*device);  // stored for the next check; this one goes on
    Device current = dsd->maybeUpdateDesiredDeploymentsUVRO(device->ManagedApps(policy), *device);
    if (dsd->applicationToInstall(current, policy) || dsd->hasPolicyApplicationsThatShouldBeStarted(current, policy))
      return {deviceCheckStatus::DeviceSettingMismatchAdjust, ""};
    return {deviceCheckStatus::DeviceSettingMatch, ""};
  }

  policy::AdjustResult ExecuteAdjust(const Context&, const std::string& deviceID, const Policy& policy,
                                     const policy::CheckResult&, const policy::Trigger&) override {
    auto dsd = dsd_.lock();
    auto device = read(deviceID);
    if (!dsd || !device) return {deviceAdjustStatus::DeviceAdjustFailed, "Device not found in database"};
    const std::vector<int> apps = device->ManagedApps(policy);
    nw::log::Debugf("Running ExecuteAdjust for apps: %v", apps);
    if (auto r = dsd->startInstalledApplicationsInPolicy(*device, policy); !r) return failure(r.error());
    if (auto r = dsd->deployAllApplications(deviceID, policy); !r) return deployFailure(r.error());
    if (device->SelectedApplications && !device->SelectedApplications->empty()) {
      auto tx = events_->MustBegin(true);
      Device fresh;
      if (auto r = tx.Get(deviceID, &fresh); !r) {
        tx.MustRollback();
        return {deviceAdjustStatus::DeviceAdjustFailed, "Device not found in database"};
      }
      if (!fresh.SelectedApplications || fresh.SelectedApplications->empty()) {
        tx.MustRollback();
        return {};
      }
      std::vector<types::SelectedApplication> left;
      for (const auto& s : *fresh.SelectedApplications)
        if (std::find(apps.begin(), apps.end(), s.ID) == apps.end()) left.push_back(s);
      Device partial;
      partial.DeviceID = deviceID;
      partial.SelectedApplications = std::move(left);
      if (auto r = tx.Put(partial); !r) {
        tx.MustRollback();
        nw::log::Warnf("Failed to Put device to reset its SelectectApplications: %v", r.error());
      } else {
        tx.MustCommit();
      }
    }
    return {};
  }

  policy::SettingsHandlerOptions Options() override {
    policy::SettingsHandlerOptions o;
    o.MaxParallelJobs = 1;
    o.UtilizePolicyExecutionCategories = false;
    o.ExtraTriggerCondition = firmwareVersionAndHardwareIDSet;
    return o;
  }
  bool SettingsHasOverlap(const types::VexoSettings&, const types::VexoSettings&) override { return false; }
  std::string String() override { return "Application Setting"; }

 private:
  std::optional<Device> read(const std::string& deviceID) {
    auto tx = events_->MustBegin(false);
    Device d;
    auto got = tx.Get(deviceID, &d);
    tx.MustRollback();
    if (!got) return std::nullopt;
    return d;
  }

  static policy::AdjustResult failure(const Error& err) {
    return {wrapsUnansweredDeviceError(err) ? deviceAdjustStatus::DeviceAdjustDeviceNotAvailable
                                            : deviceAdjustStatus::DeviceAdjustFailed,
            err.Message()};
  }
  // The deployment's error names every app that failed, with each app's
  // last error as a cause: the device did not answer only when that holds
  // for every one of them.
  static policy::AdjustResult deployFailure(const Error& err) {
    bool unanswered = !err.Causes().empty();
    for (const auto& c : err.Causes()) unanswered = unanswered && wrapsUnansweredDeviceError(c);
    return {unanswered ? deviceAdjustStatus::DeviceAdjustDeviceNotAvailable : deviceAdjustStatus::DeviceAdjustFailed,
            err.Message()};
  }

  std::shared_ptr<eventsource::Handler> events_;
  std::weak_ptr<Handler> dsd_;
};

}  // namespace

std::shared_ptr<policy::SettingsHandler> newApplicationSettingsHandler(std::shared_ptr<eventsource::Handler> events,
                                                                      std::weak_ptr<Handler> dsd) {
  return std::make_shared<applicationSettingsHandler>(std::move(events), std::move(dsd));
}

}  // namespace nw::devicesoftwaredeployer
