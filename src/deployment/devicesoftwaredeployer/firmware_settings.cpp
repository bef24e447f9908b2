// The firmware settings handler: the policy engine's check of a device
// against its firmware policy, and the adjustment that runs the deployment
// on the job's thread.

#include "deployment/devicesoftwaredeployer/firmware_settings.hpp"

#include <algorithm>

#include "deviceapi/quira/device.hpp"
#include "log/log.hpp"

namespace nw::devicesoftwaredeployer {

using policy::deviceAdjustStatus;
using policy::deviceCheckStatus;

bool WrapsUnansweredDeviceError(const Error& err) {
  for (const auto& cause : err.Causes()) {
    const quira::Error* own = cause.As<quira::Error>();
    if (!own) continue;
    // The payload must be the cause's own, not one further down.
    bool deeper = std::any_of(cause.Causes().begin(), cause.Causes().end(),
                              [&](const Error& c) { return c.As<quira::Error>() == own; });
    if (!deeper && own->StatusCode() == 0) return true;
  }
  return false;
}

namespace {

class firmwareSettingsHandler final : public policy::SettingsHandler {
 public:
  explicit firmwareSettingsHandler(std::weak_ptr<Handler> dsd) : dsd_(std::move(dsd)) {}

  policy::CheckResult ExecuteCheck(const Context&, const std::string& deviceID, const types::Policy& policy,
                                   const policy::Trigger& trigger) override {
    auto dsd = dsd_.lock();
    if (!dsd) return {deviceCheckStatus::DeviceSettingCheckFailed, "Device not found in database"};
    if (dsd->deviceSoftwareUpdateDelayInForce()) return {deviceCheckStatus::DeviceSettingMatch, ""};
    auto [device, found] = dsd->GetDevice(deviceID);
    if (!found) return {deviceCheckStatus::DeviceSettingCheckFailed, "Device not found in database"};
    if (!device.IsAccessOk() || types::IsTrue(device.IsRootPasswordNotSet))
      return {deviceCheckStatus::DeviceSettingDeviceNotAvailable, "Device not accessible"};
    device = dsd->updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(device);
    if (device.HasOngoingFirmwareDeploy()) {
      nw::log::Debugf("[%v] Return DeviceSettingMismatchNoAdjust since device has ongoing firmware deployment",
                      deviceID);
      return {deviceCheckStatus::DeviceSettingMismatchNoAdjust, ""};
    }
    if (!dsd->shouldDeployFirmware(trigger == policy::trigger::MaintenanceWindow, device, policy))
      return {deviceCheckStatus::DeviceSettingMatch, ""};
    return {deviceCheckStatus::DeviceSettingMismatchAdjust, ""};
  }

  policy::AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                                     const policy::CheckResult&, const policy::Trigger& trigger) override {
    auto dsd = dsd_.lock();
    if (!dsd) return {deviceAdjustStatus::DeviceAdjustFailed, "Device not found"};
    if (dsd->deviceSoftwareUpdateDelayInForce()) return {deviceAdjustStatus::DeviceAdjustFailed, ""};
    auto [device, found] = dsd->GetDevice(deviceID);
    if (!found) return {deviceAdjustStatus::DeviceAdjustFailed, "Device not found"};
    const bool window = trigger == policy::trigger::MaintenanceWindow;
    if (auto due = dsd->shouldDeployFirmware(window, device, policy); !due)
      return {deviceAdjustStatus::DeviceAdjustFailed, due.error().Message()};
    auto r = dsd->deployFirmware(ctx, window, device, policy);
    if (r) return {deviceAdjustStatus::DeviceAdjustSuccess, ""};
    return {WrapsUnansweredDeviceError(r.error()) ? deviceAdjustStatus::DeviceAdjustDeviceNotAvailable
                                                  : deviceAdjustStatus::DeviceAdjustFailed,
            r.error().Message()};
  }

  policy::SettingsHandlerOptions Options() override {
    policy::SettingsHandlerOptions o;
    o.MaxParallelJobs = 1;
    if (auto d = dsd_.lock()) o.MaxParallelJobs = static_cast<uint32_t>(std::max(1, d->GetMaxParallelFirmwareDeployments()));
    o.UtilizePolicyExecutionCategories = true;
    o.ExtraTriggerCondition = firmwareVersionAndHardwareIDSet;
    return o;
  }

  bool SettingsHasOverlap(const types::VexoSettings& a, const types::VexoSettings& b) override {
    return a.FirmwareDeploy.has_value() && b.FirmwareDeploy.has_value();
  }

  std::string String() override { return "Firmware Setting"; }

 private:
  std::weak_ptr<Handler> dsd_;
};

}  // namespace

std::shared_ptr<policy::SettingsHandler> NewFirmwareSettingsHandler(std::weak_ptr<Handler> dsd) {
  return std::make_shared<firmwareSettingsHandler>(std::move(dsd));
}

}  // namespace nw::devicesoftwaredeployer
