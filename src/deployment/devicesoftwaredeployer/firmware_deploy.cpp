// Firmware deployment to one device: the deploy record's transitions, the
// decision whether a deployment is due, the plan of versions, each step's
// install (rollback, downgrade with factory default, commit, the wait for
// the device to come back), the two drivers, the start-up completion check
// and the device's firmware management status.

#include <algorithm>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::FirmwareDeployState;
using types::FirmwareDeployStatusCategory;
using types::Policy;
using types::SelectableFirmware;
namespace state = types::firmwaredeploystate;
namespace category = types::firmwaredeploystatus;

const Error ErrFirmwareDeploymentCancelled = Error::Sentinel("firmware deployment cancelled");

namespace {

const FirmwareDeployStatusCategory kSuccess = "SUCCESS";

using StepResult = std::pair<std::optional<FirmwareDeployStatusCategory>, Result<void>>;

StepResult Failed(const FirmwareDeployStatusCategory& c, Error e) { return {c, Unexpected(std::move(e))}; }
StepResult Cancelled() { return {std::nullopt, Unexpected(ErrFirmwareDeploymentCancelled)}; }
StepResult Succeeded() { return {kSuccess, Result<void>{}}; }

std::string Versions(const std::vector<SelectableFirmware>& plan) {
  std::string out = "[";
  for (size_t i = 0; i < plan.size(); ++i) out += (i ? " " : "") + plan[i].Version;
  return out + "]";
}

class deviceFirmwareClient final : public FirmwareDeviceClient {
 public:
  deviceFirmwareClient(std::shared_ptr<quira::firmwaredeploy::Handler> upload,
                       std::shared_ptr<const quira::factorydefault::Handler> factoryDefault)
      : upload_(std::move(upload)), factoryDefault_(std::move(factoryDefault)) {}

  quira::firmwaredeploy::InstallResult InstallFirmware(const quira::Device& device,
                                                       std::shared_ptr<httpclient::BodyReader> image, int64_t size,
                                                       bool downgrade) override {
    if (!upload_) return {false, Err("no device API client")};
    return upload_->InstallFirmware(device, std::move(image), size, downgrade);
  }
  Result<void> CommitInstall(const quira::Device& device) override {
    if (!upload_) return Err("no device API client");
    return upload_->CommitInstall(device, true);
  }
  Result<void> RollbackFirmware(const quira::Device& device) override {
    if (!upload_) return Err("no device API client");
    return upload_->RollbackFirmware(device);
  }
  Result<quira::firmwaredeploy::FirmwareManagementStatusData> FirmwareManagementStatus(
      const quira::Device& device) override {
    if (!upload_) return Err("no device API client");
    return upload_->FirmwareManagementStatus(device);
  }
  Result<void> HardFactoryDefault(const quira::Device& device) override {
    if (!factoryDefault_) return Err("no factory default client");
    return factoryDefault_->HardFactoryDefault(device);
  }

 private:
  std::shared_ptr<quira::firmwaredeploy::Handler> upload_;
  std::shared_ptr<const quira::factorydefault::Handler> factoryDefault_;
};

}  // namespace

std::shared_ptr<FirmwareDeviceClient> DeviceFirmwareClient(
    std::shared_ptr<quira::firmwaredeploy::Handler> upload,
    std::shared_ptr<const quira::factorydefault::Handler> factoryDefault) {
  return std::make_shared<deviceFirmwareClient>(std::move(upload), std::move(factoryDefault));
}

std::vector<SelectableFirmware> versionsToDeploy(const std::vector<SelectableFirmware>& selectables,
                                                 const Device& device, const SelectableFirmware& target) {
  const auto* mandatory = types::makers::MandatoryIntermediateVersions(device.MajorHardwareID());
  const std::string current = types::String(device.FirmwareVersion);
  std::vector<SelectableFirmware> out;
  for (const auto& s : selectables) {
    if (s.Version == target.Version) continue;
    bool offered = s.Category == types::firmwarecategory::Supported ||
                   s.Category == types::firmwarecategory::Recommended;
    bool required = mandatory && std::any_of(mandatory->begin(), mandatory->end(),
                                             [&](std::string_view v) { return !v.empty() && v == s.Version; });
    if ((offered || required) && Between(s.Version, current, target.Version)) out.push_back(s);
  }
  out.push_back(target);
  return out;
}

// --- the deploy record's transitions --------------------------------------------------

Device Handler::updateFirmwareDeployState(const FirmwareDeployState& st, const std::optional<std::string>& status,
                                          const std::optional<FirmwareDeployStatusCategory>& cat,
                                          const Device& device, std::source_location caller) {
  if (!device.FirmwareDeploy) {
    nw::log::Warnf(
        "Call to updateFirmwareDeployState with a nil FirmwareDeploy in device. Tried to set device %v to state %s. "
        "Caller: %s(%d)",
        device.DeviceID, st, std::string(caller.file_name()), static_cast<int>(caller.line()));
    return device;
  }
  if (st == state::Started) setDeviceHasBeenInDeployStartedState(device.DeviceID);
  types::FirmwareDeploy next = device.FirmwareDeploy->Next(st, status, cat, time_->Now());
  Device out;
  out.DeviceID = device.DeviceID;
  out.FirmwareDeploy = std::move(next);
  return out;
}

std::optional<types::FirmwareDeploy> Handler::setFirmwareDeployState(
    const FirmwareDeployState& st, const std::optional<std::string>& status,
    const std::optional<FirmwareDeployStatusCategory>& cat, const Device& device, deployRun* run,
    std::source_location caller) {
  Device record = updateFirmwareDeployState(st, status, cat, device, caller);
  auto tx = eventSource_->MustBegin(true);
  if (run) {
    // A device that left the site, lost its credentials or is gone is no
    // longer ours to change: nothing more is sent to it and nothing is
    // written back for it (a write would bring a removed record back).
    Device stored;
    const bool found = static_cast<bool>(tx.Get(device.DeviceID, &stored));
    if (const char* gone = Gone(found, stored)) {
      tx.MustRollback();
      run->cancelled = true;
      nw::log::Infof("[%q] Deploy Firmware stops before %s: the device %s", device.DeviceID, st, std::string(gone));
      return found ? stored.FirmwareDeploy : std::nullopt;
    }
    // A cancel stored while this deployment ran is the user's last word.
    if (stored.FirmwareDeploy &&
        stored.FirmwareDeploy->State == state::Canceled && stored.FirmwareDeploy->StateChanged &&
        *stored.FirmwareDeploy->StateChanged >= run->began) {
      tx.MustRollback();
      run->cancelled = true;
      nw::log::Infof("[%q] Deploy Firmware stays %s, not %s", device.DeviceID, state::Canceled, st);
      return stored.FirmwareDeploy;
    }
  }
  // Without a deploy record there is nothing to change; the caller's
  // (possibly stale) copy of the device is never written back.
  if (device.FirmwareDeploy) tx.MustPut(record);
  tx.MustCommit();
  nw::log::Infof("[%q] Deploy Firmware -> %s", device.DeviceID, st);
  return record.FirmwareDeploy;
}

const char* Handler::Gone(bool found, const Device& stored) {
  return !found                          ? "is removed"
         : !stored.PartOfSite()          ? "left the site"
         : !stored.CredentialsStatusOK() ? "has no working credentials"
                                         : nullptr;
}

bool Handler::deviceHasBeenInDeployStartedState(const std::string& deviceID) const {
  MutexLock l(startedDeploysLock_);
  return startedDeploys_.contains(deviceID);
}
void Handler::setDeviceHasBeenInDeployStartedState(const std::string& deviceID) {
  MutexLock l(startedDeploysLock_);
  startedDeploys_.insert(deviceID);
}

// --- whether a deployment is due ------------------------------------------------------------

bool Handler::isHostDevice(const Device& device) const {
  return nwConfig_ && nwConfig_->IsNodewardSerialNumber(device.DeviceID);
}

Result<void> Handler::shouldDeployFirmware(bool windowTrigger, const Device& device, const Policy& policy) {
  if (types::String(device.HardwareID).empty()) return Err("device does not have HardwareID set");
  if (!device.ShouldDeployFirmware(windowTrigger, policy)) return Err("device has no upgrade to do");
  if (IsOnboardingRunning()) return Err("onboarding in process, won't upgrade until done");
  const std::string target = device.FirmwareVersionToBeDeployed(windowTrigger, policy);
  const std::string current = types::String(device.FirmwareVersion);
  // Only a version the user selected may be lower: the desired firmware
  // never takes a device down (and a downgrade resets it to factory state).
  const bool selectedTarget = types::IsTrue(policy.Manual) && !windowTrigger;
  if (CompareVersion(target, current) != 1 && !(selectedTarget && !isHostDevice(device)))
    return Err("current FW:%q <= target FW: %q. FW not deployed", current, target);
  if (isHostAndRoot(device) && target.starts_with("12.")) {
    auto withModel = getDeviceWithModel(device.DeviceID);
    if (!device.Firmware || !withModel.Model || !withModel.Model->Firmware || withModel.Model->Firmware->Final.empty())
      return Err("device is missing Firmware or its subfields");
    withModel.Device = device;
    auto selectable = withModel.SelectableFirmwareForDevice(true, false, GetRecommendedFirmwareRule());
    SelectableFirmware install = selectedTarget ? device.Firmware->Selected.value_or(SelectableFirmware{})
                                                : device.ActiveDesiredFirmware(true, policy).Selectable();
    if (install.Version.empty()) return Err("failed to get a selected firmware");
    auto plan = versionsToDeploy(selectable, device, install);
    if (CompareVersion(plan.front().Version, "12.0.0") != -1) return Err("runs as root, won't upgrade to %v", target);
  }
  return {};
}

// --- the deployment -------------------------------------------------------------------------

Result<void> Handler::deployFirmware(const Context& ctx, bool windowTrigger, const Device& device,
                                     const Policy& policy) {
  if (!policy.Settings || !policy.Settings->FirmwareDeploy) return Err("policy has no FirmwareDeploy object");
  deployRun run;
  run.began = time_->Now();
  auto [runCtx, cancel] = WithCancel(stop_);
  auto jobDone = ctx.OnDone([c = cancel] { c(); });
  run.ctx = runCtx;
  Result<void> r = types::IsTrue(policy.Manual) && !windowTrigger ? deploySelectedFirmware(run, device)
                                                                   : deployDesiredFirmwareWithRetries(run, 2, device);
  jobDone.Reset();
  cancel();
  return r;
}

namespace {

// The stored device after a step (the store failing is fatal; a device
// gone from the store ends the deployment).
Result<Device> Reread(Handler& h, const std::string& deviceID) {
  auto [d, found] = h.GetDevice(deviceID);
  if (!found) return Err("failed to get device after deployment attempt: %w", Error("device not found"));
  return d;
}

// Removes versions the nodeward's host may not run while it runs as root.
Result<void> FilterForRoot(std::vector<SelectableFirmware>& plan) {
  nw::log::Debugf("Versions before filtering: %s", Versions(plan));
  std::erase_if(plan, [](const SelectableFirmware& f) { return CompareVersion(f.Version, "12.0.0") != -1; });
  nw::log::Debugf("Versions after filtering: %s", Versions(plan));
  if (plan.empty()) return Err("no versions left to deploy after filtering");
  return {};
}

}  // namespace

Result<void> Handler::deploySelectedFirmware(deployRun& run, Device device) {
  auto withModel = getDeviceWithModel(device.DeviceID);
  if (!device.Firmware || !device.Firmware->Selected || !withModel.Model || !withModel.Model->Firmware ||
      withModel.Model->Firmware->Final.empty())
    return Err("device is missing Firmware or its subfields");
  withModel.Device = device;
  const SelectableFirmware selected = *device.Firmware->Selected;
  auto plan = versionsToDeploy(withModel.SelectableFirmwareForDevice(true, false, GetRecommendedFirmwareRule()),
                               device, selected);
  nw::log::Debugf("[%v] Versions to deploy to install %v: %v", device.DeviceID, selected.Version, Versions(plan));
  if (isHostAndRoot(device))
    if (auto r = FilterForRoot(plan); !r) return r;

  constexpr int kAttempts = 2;
  for (size_t i = 0; i < plan.size(); ++i) {
    const bool isIntermediate = i + 1 < plan.size();
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      auto [cat, r] = deployFirmwareVersion(run, plan[i], plan[i], isIntermediate, device, selected.Version);
      if (r) break;
      if (r.error().Is(ErrFirmwareDeploymentCancelled)) return r;
      const std::string why = r.error().Message();
      const auto failedCategory = cat.value_or(category::NotApplied);
      auto fresh = Reread(*this, device.DeviceID);
      if (!fresh) return Unexpected(fresh.error());
      device = std::move(*fresh);
      if (attempt < kAttempts) {
        device.FirmwareDeploy = setFirmwareDeployState(state::Retry, why, failedCategory, device, &run);
        nw::log::Warnf("[%v] Firmware deployment failed (attempt %d/%d): %s", device.DeviceID, attempt, kAttempts, why);
        if (run.cancelled) return Unexpected(ErrFirmwareDeploymentCancelled);
        continue;
      }
      nw::log::Warnf("[%v] Firmware deployment failed (attempt %d/%d): %s", device.DeviceID, attempt, kAttempts, why);
      setFirmwareDeployState(state::Failed, why, failedCategory, device, &run);
      if (run.cancelled) return Unexpected(ErrFirmwareDeploymentCancelled);
      return Err("failed to deploy version %v after %d attempts: %v", plan[i].Version, kAttempts, why);
    }
    // The next step starts from the device as it is now (its version and
    // inactive version changed).
    auto now = Reread(*this, device.DeviceID);
    if (!now) return Unexpected(now.error());
    device = std::move(*now);
    if (isIntermediate && !time_->Sleep(run.ctx, timings_.IntermediatePause))
      return Err("firmware deployment stopped: %w", run.ctx.Err().value_or(ErrCanceled));
  }
  return {};
}

Result<void> Handler::deployDesiredFirmwareWithRetries(deployRun& run, int attempts, Device device) {
  types::DeviceModel model;
  {
    auto tx = eventSource_->Begin(false);
    if (!tx) return Unexpected(tx.error());
    auto got = tx->Get(types::String(device.HardwareID), &model);
    tx->MustRollback();
    if (!got) return Err("hardware ID %s has no DeviceModel", types::String(device.HardwareID));
  }
  if (!device.DesiredFirmware || types::String(device.DesiredFirmware->Version).empty())
    return Err("device has no desired firmware");
  const SelectableFirmware desired = device.DesiredFirmware->Selectable();
  types::DeviceWithModel withModel{device, model, std::nullopt};
  auto plan = versionsToDeploy(withModel.SelectableFirmwareForDevice(true, false, GetRecommendedFirmwareRule()),
                               device, desired);
  if (isHostAndRoot(device))
    if (auto r = FilterForRoot(plan); !r) return r;
  nw::log::Infof("[%v] Versions to deploy to install %v: %v", device.DeviceID, desired.Version, Versions(plan));

  for (const auto& version : plan) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      auto [cat, r] = deployFirmwareVersion(run, version, std::nullopt, false, device, desired.Version);
      if (r) break;
      if (r.error().Is(ErrFirmwareDeploymentCancelled)) return r;
      auto fresh = Reread(*this, device.DeviceID);
      if (!fresh) return Unexpected(fresh.error());
      device = std::move(*fresh);
      const std::string why = r.error().Message();
      const bool last = attempt == attempts;
      device.FirmwareDeploy = setFirmwareDeployState(last ? state::Failed : state::Retry, why,
                                                     cat.value_or(category::NotApplied), device, &run);
      nw::log::Warnf("[%v] Firmware deployment failed (attempt %d/%d): %s", device.DeviceID, attempt, attempts, why);
      if (run.cancelled) return Unexpected(ErrFirmwareDeploymentCancelled);
      // A later version may need this one: the deployment ends here.
      if (last) return r;
    }
    auto now = Reread(*this, device.DeviceID);
    if (!now) return Unexpected(now.error());
    device = std::move(*now);
  }
  return {};
}

Result<void> Handler::sanityCheckNWAsUVRO(const SelectableFirmware& firmware, const Device& device) {
  const std::string current = types::String(device.FirmwareVersion);
  if (isHostDevice(device) && CompareVersion(firmware.Version, current) == -1)
    return Err(
        "invalid state reached when trying to downgrade a device which is running the NW as an UVRO. DeviceID: %q "
        "DeviceFirmwareVersion: %q trying to downgrade to version: %q",
        device.DeviceID, current, firmware.Version);
  return {};
}

std::pair<bool, Result<void>> Handler::installFirmware(deployRun& run, const quira::Device& identity,
                                                       devicesoftwarestorage::Binary binary, bool downgrade,
                                                       const SelectableFirmware& firmware, Device& device) {
  if (auto r = sanityCheckNWAsUVRO(firmware, device); !r) return {false, r};
  auto size = binary.file.Size();
  if (!size) return {false, Err("failed to get file stat: %v", size.error())};
  // Images of these versions carry a signature the device does not check
  // itself; every other one the device checks.
  if (CompareVersion(firmware.Version, "8.30") != -1 && CompareVersion(firmware.Version, "9.20") == -1) {
    if (auto ok = signatures_->verifySignature(run.ctx, binary.file.Fd(), firmware.Hash, *size); !ok)
      return {false, Err("firmware binary failed verification: %v", ok.error())};
  }
  device.FirmwareDeploy = setFirmwareDeployState(state::Sending, std::nullopt, std::nullopt, device, &run);
  if (run.cancelled) return {false, Unexpected(ErrFirmwareDeploymentCancelled)};
  auto image = std::make_shared<devicesoftwarestorage::File>(std::move(binary.file));
  auto sent = firmwareDevice_->InstallFirmware(identity, image, *size, downgrade);
  return {sent.UsedFirmwareManagement, std::move(sent.Status)};
}

std::pair<std::optional<FirmwareDeployStatusCategory>, Result<void>> Handler::downgradeFirmware(
    deployRun& run, eventsource::EventStream& events, const quira::Device& identity, bool isIntermediate,
    bool factoryDefault, Device& device) {
  if (factoryDefault) {
    nw::log::Infof("[%v] Factory defaulting because of downgrade where firmwaremanagement was not used",
                   device.DeviceID);
    const int attempts = timings_.FactoryDefaultAttempts;
    for (int attempt = 1;; ++attempt) {
      auto r = firmwareDevice_->HardFactoryDefault(identity);
      if (r) break;
      nw::log::Debugf("Failed to factory default device after downgrade (attempt %d/%d): %v", attempt, attempts,
                      r.error());
      if (!time_->Sleep(run.ctx, timings_.FactoryDefaultPause) || attempt == attempts)
        return Failed(category::NotApplied,
                      Errorf("failed to factory default device after downgrade after %d attempts: %w", attempt,
                             r.error()));
    }
  }
  auto changed = waitForDeviceChange(events, run.ctx, device.DeviceID, factoryDefaultFalse, timings_.FirmwareVersionWait);
  if (!changed) return Failed(category::NotApplied, Error("timed out waiting for device to be factory defaulted"));
  if (!isIntermediate) {
    device.FirmwareDeploy = setFirmwareDeployState(state::Completed, std::nullopt, std::nullopt, device, &run);
    if (run.cancelled) return Cancelled();
  }
  return {std::nullopt, Result<void>{}};
}

std::pair<std::optional<FirmwareDeployStatusCategory>, Result<void>> Handler::deployFirmwareVersion(
    deployRun& run, const SelectableFirmware& firmware, const std::optional<SelectableFirmware>& selected,
    bool isIntermediate, Device& device, const std::string& targetVersion) {
  const std::string& version = firmware.Version;
  const std::string current = types::String(device.FirmwareVersion);
  const bool rollback = device.InactiveFirmwareVersion && *device.InactiveFirmwareVersion == version;
  bool downgrade = CompareVersion(version, current) == -1;
  // Such devices number their firmware apart: 10.10 and later is never
  // lower than what they run.
  if (current.starts_with("CVP") && CompareVersion(version, "10.10.0") != -1) downgrade = false;

  types::FirmwareDeploy fresh;
  fresh.FromVersion = current;
  fresh.ToVersion = version;
  fresh.TargetVersion = targetVersion;
  fresh.Type = rollback    ? types::firmwaredeploymenttype::Rollback
               : downgrade ? types::firmwaredeploymenttype::Downgrade
                           : types::firmwaredeploymenttype::Upgrade;
  fresh.FirmwareCategory = selected ? selected->Category : types::FirmwareSelectionCategory("UNKNOWN");
  fresh.Status = "";
  fresh.TryCount = 0;
  fresh.BuildStage = firmware.BuildStage;
  device.FirmwareDeploy = fresh;

  if (isHostAndRoot(device) && CompareVersion(version, "12.0.0") != -1)
    return Failed(category::NotApplied,
                  Errorf("failed to deploy firmware, running as root when attempting to deploy version %v", version));

  device.FirmwareDeploy = setFirmwareDeployState(state::Started, std::nullopt, std::nullopt, device, &run);
  if (run.cancelled) return Cancelled();
  const quira::Device identity = devices::ToQuiraDevice(device);
  // Opened before the device is asked to change, so that no change is
  // missed however fast the device comes back, and after the download: an
  // unread stream keeps every change of every device, and a download may
  // take long.
  std::optional<eventsource::EventStream> events;
  bool usedFirmwareManagement = false;

  if (rollback) {
    events.emplace(eventSource_->ObserveRealtime<Device>());
    if (auto r = firmwareDevice_->RollbackFirmware(identity); !r) return Failed(category::NotApplied, r.error());
  } else {
    auto binary = deployStorage_->GetFirmwareBinary(run.ctx, firmware.URLToBin, firmware.APIKeyToBin, firmware.Hash);
    if (!binary)
      return Failed(category::NotRetrieved,
                    Errorf("failed to retrieve firmware, %q %v", firmware.URLToBin, binary.error()));
    events.emplace(eventSource_->ObserveRealtime<Device>());
    auto lock = std::move(binary->lock);
    auto [usedFM, installed] = installFirmware(run, identity, std::move(*binary), downgrade, firmware, device);
    lock.Unlock();
    usedFirmwareManagement = usedFM;
    if (!installed) {
      if (installed.error().Is(ErrFirmwareDeploymentCancelled)) return Cancelled();
      const std::string& why = installed.error().Message();
      if (why.find("Firmware image does not match this device.") != std::string::npos) {
        // The next attempt downloads the image again.
        if (auto d = deployStorage_->DeleteFirmwareCacheFile(firmware.Hash); !d)
          nw::log::Warnf("Failed to delete erroneous cache: %v", installed.error());
        else
          nw::log::Warnf("Deleted erroneous cache: %s", firmware.Hash);
      } else if (why.find("Current firmware is not active.") != std::string::npos) {
        if (auto c = firmwareDevice_->CommitInstall(identity); !c)
          nw::log::Warnf("[%v] Got %q error but failed to commit firmware: %v", device.DeviceID,
                         std::string("Current firmware is not active."), c.error());
        else
          nw::log::Infof("[%v] Committed firmware because of %q error", device.DeviceID,
                         std::string("Current firmware is not active."));
      }
      return Failed(category::NotDelivered, installed.error());
    }
    if (downgrade) {
      // The device took the image: from here on it resets to factory state.
      // The wait sees every change from the mark on (and no other stream
      // stays open unread meanwhile).
      events.reset();
      auto resetEvents = eventSource_->ObserveRealtime<Device>();
      Device mark;
      mark.DeviceID = device.DeviceID;
      mark.FactoryDefaulted = true;
      auto tx = eventSource_->MustBegin(true);
      tx.MustPut(mark);
      tx.MustCommit();
      device.FactoryDefaulted = true;
      return downgradeFirmware(run, resetEvents, identity, isIntermediate, !usedFirmwareManagement, device);
    }
  }

  auto changed = waitForDeviceChange(*events, run.ctx, device.DeviceID, changedFirmwareVersion,
                                     timings_.FirmwareVersionWait);
  if (!changed)
    return Failed(category::NotApplied, Errorf("error when waiting for firmware version to change: %w", changed.error()));
  // The changed record is what the store holds now; the deploy record the
  // store holds is the one this step wrote last.
  Device back = std::move(*changed);
  if (!back.FirmwareDeploy) return Succeeded();
  if (types::String(back.FirmwareVersion) != version)
    return Failed(category::NotApplied, Errorf("has version %q after firmware version change, expected to have %q",
                                               types::String(back.FirmwareVersion), version));
  device = back;
  {
    // The device may have gone while it rebooted: it is not asked again.
    auto [now, found] = GetDevice(device.DeviceID);
    if (const char* gone = Gone(found, now)) {
      nw::log::Infof("[%q] Deploy Firmware stops after the reboot: the device %s", device.DeviceID, std::string(gone));
      run.cancelled = true;
      return Cancelled();
    }
  }
  if (usedFirmwareManagement)
    if (auto c = firmwareDevice_->CommitInstall(devices::ToQuiraDevice(device)); !c)
      return Failed(category::NotApplied, Errorf("failed to commit firmware after deployment: %w", c.error()));
  if (!isIntermediate) {
    device.FirmwareDeploy = setFirmwareDeployState(state::Completed, std::nullopt, std::nullopt, device, &run);
    if (run.cancelled) return Cancelled();
  }
  if (usedFirmwareManagement) updateFirmwareManagementStatus(device);
  return Succeeded();
}

// --- a deployment left by an earlier run ------------------------------------------------------

Result<void> Handler::checkFirmwareDeploymentComplete(const Device& device) {
  if (deviceHasBeenInDeployStartedState(device.DeviceID) || !device.FirmwareDeploy || !device.FirmwareDeploy->State ||
      !device.FirmwareDeploy->State->Ongoing())
    return {};
  auto policy = getDeviceFirmwareDeployPolicy(device.DeviceID);
  Device d = device;
  const std::string toVersion = types::String(d.FirmwareDeploy->ToVersion);
  if (types::String(d.FirmwareVersion) != toVersion) {
    nw::log::Infof("Waiting (max %d minutes) for %v to change firmware version",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(timings_.CompletionCheckWait).count()),
                   d.DeviceID);
    auto changed = waitForDeviceChange(d.DeviceID, changedFirmwareVersion, timings_.CompletionCheckWait);
    if (!changed) {
      std::string status = Sprintf("error when waiting for firmware version to change: %v", changed.error());
      setFirmwareDeployState(state::Failed, status, category::NotApplied, d);
      return Err("%s", status);
    }
    d = std::move(*changed);
    if (!d.FirmwareDeploy || !d.FirmwareDeploy->State || !d.FirmwareDeploy->State->Ongoing()) return {};
    if (types::String(d.FirmwareVersion) != toVersion) {
      std::string status = Sprintf("has version %q after firmware version change, expected to have %q",
                                   types::String(d.FirmwareVersion), toVersion);
      setFirmwareDeployState(state::Failed, status, category::NotApplied, d);
      return Err("%s", status);
    }
  }
  if (CompareVersion(types::String(d.FirmwareDeploy->FromVersion), "7.40") != -1)
    if (auto c = firmwareDevice_->CommitInstall(devices::ToQuiraDevice(d)); !c)
      return Err("failed to commit firmware deployment for %v after bootup: %v", d.DeviceID, c.error());
  const std::string& target = d.FirmwareDeploy->TargetVersion;
  if (!target.empty() && target != types::String(d.FirmwareVersion)) {
    // An intermediate step was reached: the policy goes on from here.
    if (policy) {
      setFirmwareDeployState(state::Pending, std::nullopt, std::nullopt, d);
      policyHandler_->CheckPolicies({policy->ID}, {d.DeviceID});
    }
    return {};
  }
  setFirmwareDeployState(state::Completed, std::nullopt, std::nullopt, d);
  return {};
}

// --- firmware management status and the update delay --------------------------------------------

void Handler::updateFirmwareManagementStatus(const Device& device) {
  Result<quira::firmwaredeploy::FirmwareManagementStatusData> status = Err("not asked");
  const int attempts = timings_.FirmwareStatusAttempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    status = firmwareDevice_->FirmwareManagementStatus(devices::ToQuiraDevice(device));
    if (status) break;
    if (!time_->Sleep(stop_, timings_.FirmwareStatusPause)) return;
  }
  if (!status) {
    nw::log::Debugf("[%v] Failed to get inactive firmware version (after %d attempts): %v", device.DeviceID, attempts,
                    status.error());
    return;
  }
  auto tx = eventSource_->MustBegin(true);
  Device stored;
  if (!tx.Get(device.DeviceID, &stored)) {
    tx.MustRollback();
    return;
  }
  Device partial;
  partial.DeviceID = device.DeviceID;
  partial.InactiveFirmwareVersion = status->InactiveFirmwareVersion;
  if (stored.Firmware) {
    partial.Firmware = *stored.Firmware;
    if (status->LastUpgradeAt) partial.Firmware->LastUpgradeAt = *status->LastUpgradeAt;
  } else if (status->LastUpgradeAt) {
    partial.Firmware = types::Firmware{};
    partial.Firmware->LastUpgradeAt = *status->LastUpgradeAt;
  }
  tx.MustPut(partial);
  tx.MustCommit();
}

void Handler::SetDeviceSoftwareUpdateDelay(Nanos delay) {
  MutexLock l(deviceSoftwareUpdateDelayMutex_);
  deviceSoftwareUpdateDelay_ = delay;
  deviceSoftwareUpdateDelayStartTime_ = time_->Now();
}

std::pair<Nanos, TimePoint> Handler::getDeviceSoftwareUpdateDelayAndStartTime() {
  MutexLock l(deviceSoftwareUpdateDelayMutex_);
  return {deviceSoftwareUpdateDelay_, deviceSoftwareUpdateDelayStartTime_};
}

bool Handler::deviceSoftwareUpdateDelayInForce() {
  auto [delay, start] = getDeviceSoftwareUpdateDelayAndStartTime();
  return delay != Nanos::zero() && time_->Now() - start <= delay;
}

}  // namespace nw::devicesoftwaredeployer
