// The host's operating system: one release of the desired list per
// deployment, inside the maintenance window. The nodeward runs on the
// device it upgrades, so a delivered release ends in "SENDING"; the next
// start checks which version came back and completes or fails the record.

#include "deployment/mdsd/handler.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::mdsd {

using types::Device;
namespace fwstate = types::firmwaredeploystate;

const Error ErrFirmwareUnpublished = Error::Sentinel("firmware unpublished");

namespace {

constexpr int kFirmwareAttempts = 10;
constexpr auto kUpgradeCyclePause = std::chrono::seconds(60);
constexpr auto kFailureBackOff = std::chrono::hours(1);

std::shared_ptr<httpclient::BodyReader> Borrow(devicesoftwarestorage::File& f) {
  return std::shared_ptr<httpclient::BodyReader>(std::shared_ptr<void>{}, &f);
}

}  // namespace

void Handler::runUpgradesLoop(const Context& ctx) {
  Nanos delay;
  {
    MutexLock l(stateMu_);
    delay = deviceSoftwareUpdateDelay_;
  }
  nw::log::Debugf("runUpgradesLoop deviceSoftwareUpdateDelay:%v", delay);
  if (!options_.Time->Sleep(ctx, delay)) return;
  nw::log::Debugf("runUpgradesLoop entering loop");
  do {
    deployDeviceSoftware();
  } while (options_.Time->Sleep(ctx, kUpgradeCyclePause));
}

void Handler::deployDeviceSoftware() {
  auto [device, got] = getDevice();
  if (!got) return;  // logged by getDevice
  if (!device.IsAccessOk()) {
    nw::log::Warnf("[MDSD] Device %v is not reachable", device.DeviceID);
    return;
  }
  if (auto r = deployAndStartApplications(false, false, std::nullopt); !r)
    nw::log::Warnf("[MDSD] deployAndStartApplications error: %v", r.error());
  bool open;
  {
    MutexLock s(stateMu_);
    open = forceUpdate_;
  }
  if (!open) {
    MutexLock l(lock_);
    open = cfg_ && cfg_->MaintenanceWindow && cfg_->MaintenanceWindow->IsActive(options_.Time->Now());
  }
  if (!open || !shouldDeployFirmware()) return;
  if (auto r = deployFirmware(device); !r) {
    if (Is(r.error(), ErrFirmwareUnpublished)) {
      MutexLock l(lock_);
      if (cfg_ && cfg_->DesiredVexoOS && !cfg_->DesiredVexoOS->empty()) {
        autoUpgradeBlockVersion_ = cfg_->DesiredVexoOS->front().Version;
        (void)saveConfigurationNoLock(*options_.DB, &*cfg_);  // the block itself is not stored
      }
    } else {
      lastFailedFirmwareDeploymentTime_ = options_.Time->Now();
    }
  }
  MutexLock s(stateMu_);
  forceUpdate_ = false;
}

bool Handler::shouldDeployFirmware() {
  if (lastFailedFirmwareDeploymentTime_ && options_.Time->Now() - *lastFailedFirmwareDeploymentTime_ < kFailureBackOff)
    return false;
  MutexLock l(lock_);
  if (!cfg_) return false;
  MutexLock s(stateMu_);
  if (!cfg_->DesiredVexoOS || cfg_->DesiredVexoOS->empty()) {
    forceUpdate_ = false;
    return false;
  }
  const std::string& next = cfg_->DesiredVexoOS->front().Version;
  const std::string& current = options_.Device.CurrentVexoOSVersion;
  if (CompareVersion(current, next) != -1) {
    nw::log::Debugf("current version %v is greater or equal to desired version %v", current, next);
    return false;
  }
  if (hasOngoingOnboarding_) return false;
  if (options_.IsUvroRunningAsRoot && next.starts_with("12.")) {
    nw::log::Debugf("runs as root, won't upgrade to %v", next);
    forceUpdate_ = false;
    return false;
  }
  const std::string& hw = options_.Device.HwID;
  if (types::makers::IsNeverUpgraded(std::string_view(hw).substr(0, hw.find('.')))) return false;
  return forceUpdate_ || next != autoUpgradeBlockVersion_;
}

Result<void> Handler::deployFirmware(const Device& device) {
  // The whole deployment holds the configuration: the other threads wait
  // for it rather than change the list under it.
  MutexLock l(lock_);
  if (!cfg_ || !cfg_->DesiredVexoOS || cfg_->DesiredVexoOS->empty())
    return Err("device configuration or desired vexo OS are not set");
  const vexoOSReleaseInfo release = cfg_->DesiredVexoOS->front();
  nw::log::Infof("Deploying firmware version %s to %v", release.Version, device.DeviceID);
  Result<void> last;
  for (int attempt = 1; attempt <= kFirmwareAttempts; ++attempt) {
    last = deployVexoOSRelease(attempt == kFirmwareAttempts, device, release);
    if (last) break;
    nw::log::Warnf("[%v] Firmware deployment failed (attempt %d/%d): %s", device.DeviceID, attempt, kFirmwareAttempts,
                   last.error());
    if (Is(last.error(), ErrFirmwareUnpublished)) return last;
    if (attempt < kFirmwareAttempts && !sleep(options_.FirmwareRetryDelay)) return last;
  }
  return last;
}

Result<void> Handler::deployVexoOSRelease(bool isLastAttempt, const Device& device, const vexoOSReleaseInfo& release) {
  if (!device.FirmwareVersion || CompareVersion(release.Version, *device.FirmwareVersion) == -1)
    return Err("downgrading firmware is not supported, current firmware %s, desired %s",
               device.FirmwareVersion.value_or(""), release.Version);
  Device copy = device;
  types::FirmwareDeploy fresh;
  fresh.FromVersion = device.FirmwareVersion;
  fresh.ToVersion = release.Version;
  fresh.Type = types::firmwaredeploymenttype::Upgrade;
  fresh.FirmwareCategory = types::FirmwareSelectionCategory(release.FirmwareCategory.c_str());
  fresh.Status = "";
  fresh.BuildStage = release.BuildStage;
  copy.FirmwareDeploy = std::move(fresh);
  auto started = updateFirmwareDeployState(fwstate::Started, std::nullopt, std::nullopt, copy);
  if (!started) return Err("failed to update firmware deploy state to started: %w", started.error());
  copy.FirmwareDeploy = *started;

  const auto failedState = isLastAttempt ? fwstate::Failed : fwstate::Retry;
  auto fail = [&](const Error& e, const types::FirmwareDeployStatusCategory& cat) {
    if (auto r = updateFirmwareDeployState(failedState, e.Message(), cat, copy); !r)
      nw::log::Warnf("Failed to set firmware deployment to fail state: %v", r.error());
  };
  const std::string url = RedactURL(release.URLToBinary);
  if (!options_.BinaryStorage) return Err("failed to retrieve firmware %q: %w", url, Errorf("no binary cache"));
  auto binary = options_.BinaryStorage->GetFirmwareBinary(runCtx(), release.URLToBinary, release.APIKeyToBinary,
                                                          release.Hash);
  if (!binary) {
    fail(binary.error(), types::firmwaredeploystatus::NotRetrieved);
    if (Is(binary.error(), devicesoftwarestorage::ErrNotFound))
      return Err("failed to retrieve firmware %q (%w): %w", url, binary.error(), ErrFirmwareUnpublished);
    return Err("failed to retrieve firmware %q: %w", url, binary.error());
  }
  if (auto sending = updateFirmwareDeployState(fwstate::Sending, std::nullopt, std::nullopt, copy))
    copy.FirmwareDeploy = *sending;

  const quira::Device target = devices::ToQuiraDevice(device);
  Result<void> delivered = Err("no device firmware client");
  if (options_.FirmwareDeployer)
    delivered = options_.FirmwareDeployer->InstallFirmware(target, Borrow(binary->file), binary->size, false).Status;
  binary->lock.Unlock();  // the cache's clean-up: the file is ours alone until it closes
  if (auto c = binary->file.Close(); !c) nw::log::Warnf("Failed to close firmware file: %v", c.error());
  if (delivered) return {};

  const std::string text = delivered.error().Message();
  if (text.find("Firmware image does not match this device.") != std::string::npos) {
    if (auto d = options_.BinaryStorage->DeleteFirmwareCacheFile(release.Hash); !d)
      nw::log::Warnf("Failed to delete erroneous cache: %v", delivered.error());
    else
      nw::log::Warnf("Deleted erroneous cache: %s", release.Hash);
  } else if (text.find("Current firmware is not active.") != std::string::npos) {
    if (auto c = options_.FirmwareDeployer->CommitInstall(target, true); !c)
      nw::log::Warnf("[%v] Got %q error but failed to commit firmware: %v", device.DeviceID,
                     "Current firmware is not active.", c.error());
    else
      nw::log::Warnf("[%v] Committed firmware because of %q error", device.DeviceID, "Current firmware is not active.");
  }
  fail(delivered.error(), types::firmwaredeploystatus::NotDelivered);
  return delivered;
}

Result<types::FirmwareDeploy> Handler::updateFirmwareDeployState(
    const types::FirmwareDeployState& st, const std::optional<std::string>& status,
    const std::optional<types::FirmwareDeployStatusCategory>& cat, const Device& device, std::source_location caller) {
  if (!device.FirmwareDeploy) {
    nw::log::Warnf(
        "Call to updateFirmwareDeployState with a nil FirmwareDeploy in device. Tried to set device %v to state %s. "
        "Caller: %s(%d)",
        device.DeviceID, st, std::string(caller.file_name()), static_cast<int>(caller.line()));
    return Err("can not update FirmwareDeploy when it is nil");
  }
  types::FirmwareDeploy next = device.FirmwareDeploy->Next(st, status, cat, options_.Time->Now());
  next.TargetVersion.clear();
  auto tx = options_.EventSource->Begin(true);
  if (!tx) return Err("failed to start transaction: %w", tx.error());
  Device partial;
  partial.DeviceID = device.DeviceID;
  partial.FirmwareDeploy = next;
  if (auto r = tx->Put(partial); !r) {
    (void)tx->Rollback();  // the failure reported is the put's
    return Err("failed to put device: %w", r.error());
  }
  if (auto r = tx->Commit(); !r) return Err("failed to commit transaction: %w", r.error());
  return next;
}

void Handler::finalizeOngoingVexoOSUpgrade() {
  MutexLock l(lock_);
  if (!cfg_ || !cfg_->DesiredVexoOS || cfg_->DesiredVexoOS->empty()) return;
  auto [device, got] = getDevice();
  if (!got) {
    nw::log::Warnf("Failed to get device when checking for ongoing Vexo OS upgrade: %v", got.error());
    return;
  }
  if (!device.FirmwareDeploy || !device.FirmwareDeploy->State || !device.FirmwareDeploy->State->Ongoing()) {
    nw::log::Debugf("[MDSD] No ongoing firmware deployment found");
    return;
  }
  const std::string desired = cfg_->DesiredVexoOS->front().Version;
  const std::string& current = options_.Device.CurrentVexoOSVersion;
  if (current != desired) {
    nw::log::Warnf("[MDSD] Current firmware version %s is not the same as desired %s, assuming firmware deployment failed",
                   current, desired);
    if (auto r = updateFirmwareDeployState(fwstate::Failed, std::nullopt, std::nullopt, device); !r) {
      nw::log::Warnf("Failed to update firmware deployment state for %v: %v", device.DeviceID, r.error());
      return;
    }
    autoUpgradeBlockVersion_ = desired;
    if (auto r = saveConfigurationNoLock(*options_.DB, &*cfg_); !r)
      nw::log::Warnf("Failed to save configuration after failed firmware deployment: %v", r.error());
    return;
  }
  if (CompareVersion(device.FirmwareDeploy->FromVersion.value_or(""), "7.40") != -1) {
    Result<void> committed = Err("no device firmware client");
    if (options_.FirmwareDeployer) committed = options_.FirmwareDeployer->CommitInstall(devices::ToQuiraDevice(device), true);
    if (!committed) {
      nw::log::Warnf("Failed to commit firmware deployment for %v after bootup: %v", device.DeviceID, committed.error());
      return;
    }
  }
  if (auto r = updateFirmwareDeployState(fwstate::Completed, std::nullopt, std::nullopt, device); !r) {
    nw::log::Warnf("Failed to update firmware deployment state for %v: %v", device.DeviceID, r.error());
    return;
  }
  cfg_->DesiredVexoOS->erase(cfg_->DesiredVexoOS->begin());
  nw::log::Debugf("[MDSD] Firmware deployment completed, %d firmware deployments left", cfg_->DesiredVexoOS->size());
  if (auto r = saveConfigurationNoLock(*options_.DB, &*cfg_); !r)
    nw::log::Warnf("Failed to save configuration after firmware deployment: %v", r.error());
}

}  // namespace nw::mdsd
