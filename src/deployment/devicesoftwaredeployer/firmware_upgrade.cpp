// The firmware upgrade task: resolve the version, select it on the device
// through the recommended-firmware policy, let the policy engine deploy it,
// and follow the device's deploy record until the upgrade ends or stops
// making progress.

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::devicesoftwaredeployer {

using taskworkers::DeployOutcome;
using types::TaskEndStatus;
using Track = types::UpgradeFirmwareTaskPayloadTrack;
namespace state = types::firmwaredeploystate;

namespace {

DeployOutcome Outcome(TaskEndStatus s, std::optional<Error> e = std::nullopt) { return {s, std::move(e)}; }

// The record speaks of this upgrade: its step installs the version, or the
// version is the whole deployment's target.
bool ForVersion(const std::optional<types::FirmwareDeploy>& r, const std::string& version) {
  return r && (types::String(r->ToVersion) == version || r->TargetVersion == version);
}

bool SameProgress(const std::optional<types::FirmwareDeploy>& a, const std::optional<types::FirmwareDeploy>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->State == b->State && a->StateChanged == b->StateChanged && a->ToVersion == b->ToVersion;
}

}  // namespace

DeployOutcome Handler::UpgradeFirmware(const std::string& deviceID, const std::string& version, Track track) {
  auto policy = getPolicy(deviceID);
  if (!policy) return Outcome(TaskEndStatus::Failed, Errorf("failed to get policy: %w", policy.error()));
  std::string v = version;
  if (v.empty()) {
    auto resolved = getVersionFromTrack(deviceID, track);
    if (!resolved) return Outcome(TaskEndStatus::Failed, Errorf("failed to resolve version: %w", resolved.error()));
    v = *resolved;
  }
  auto out = upgradeFirmware(deviceID, v, *policy);
  // A cancelled upgrade keeps its own status; every other failure fails.
  if (out.Err && out.Status != TaskEndStatus::Canceled) out.Status = TaskEndStatus::Failed;
  return out;
}

Result<types::Policy> Handler::getPolicy(const std::string& deviceID) {
  auto policy = OrloRecommendedPolicyExists();
  if (!policy) return Err("could not find OrloRecommendedPolicy");
  if (!policy->DeviceConnections) return Err("policy device connections was nil");
  for (const auto& c : *policy->DeviceConnections)
    if (c.DeviceID == deviceID) return *policy;
  return Err("policy had no device connection to device");
}

Result<std::string> Handler::getVersionFromTrack(const std::string& deviceID, Track track) {
  auto withModel = getDeviceWithModel(deviceID);
  const std::string current = types::String(withModel.Device.FirmwareVersion);
  if (!GetSemanticVersion(current))
    return Err("[getVersionFromTrack] device %q does not contain a current semantic version %q", deviceID, current);
  auto list = withModel.SelectableFirmwareForDevice(false, true, GetRecommendedFirmwareRule());
  auto last = [&]() -> Result<std::string> {
    if (list.empty()) return Err("[getVersionFromTrack] device %q does not contain a selectable firmware", deviceID);
    return list.back().Version;
  };
  switch (track) {
    case Track::LTS:
      for (const auto& f : list)
        if (f.Category != "UNKNOWN" && f.Category != types::firmwarecategory::NotSupported &&
            CompareVersion(f.Version, current) != -1)
          return f.Version;
      return last();
    case Track::Latest:
      return last();
    case Track::LatestLTS:
      for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->Track.starts_with("LTS")) return it->Version;
      return last();
    default:
      return Err("[getVersionFromTrack] requested track %q is not supported", std::to_string(static_cast<int>(track)));
  }
}

DeployOutcome Handler::upgradeFirmware(const std::string& deviceID, const std::string& version,
                                       const types::Policy& policy) {
  // Already there: nothing to select, nothing to wait for.
  auto [device, found] = GetDevice(deviceID);
  if (found && types::String(device.FirmwareVersion) == version) return Outcome(TaskEndStatus::Done);
  if (!devicesHandler_)
    return Outcome(TaskEndStatus::Failed, Errorf("[upgradeFirmware] failed to set selected firmware %q on device %q: %s",
                                             version, deviceID, std::string("no device registry")));
  auto selected = devicesHandler_->SetSelectedFirmwares(deviceID, version, policy);
  if (!selected)
    return Outcome(TaskEndStatus::Failed, Errorf("[upgradeFirmware] failed to set selected firmware %q on device %q: %w",
                                                 version, deviceID, selected.error()));
  if (*selected) policyHandler_->CheckPolicies({policy.ID}, {deviceID});
  return pollProgress(deviceID, version, found ? device.FirmwareDeploy : std::nullopt);
}

DeployOutcome Handler::pollProgress(const std::string& deviceID, const std::string& version,
                                    std::optional<types::FirmwareDeploy> before) {
  const Nanos interval = timings_.CheckProgressInterval;
  std::optional<types::FirmwareDeploy> last = ForVersion(before, version) ? before : std::nullopt;
  int still = 0;
  for (int attempt = 0;; ++attempt) {
    std::optional<types::FirmwareDeploy> seen;
    if (auto status = checkProgress(deviceID, version, &seen)) {
      if (status->Err)
        status->Err = Errorf("[pollProgress] failed on try number %v with a check progress interval of %v: %w",
                             attempt, interval, *status->Err);
      return *status;
    }
    // Checks count towards giving up only while the deployment of this
    // version shows no progress.
    if (ForVersion(seen, version) && !SameProgress(seen, last))
      still = 0;
    else
      ++still;
    last = ForVersion(seen, version) ? seen : std::nullopt;
    if (!time_->Sleep(stop_, interval))
      return Outcome(TaskEndStatus::Failed, Errorf("[pollProgress] stopped while following device %q", deviceID));
    if (still >= timings_.ProgressChecks)
      return Outcome(TaskEndStatus::Failed,
                     Errorf("[pollProgress] failed to deduce state of firmware update for device %q after %v number of "
                         "tries and gave up",
                         deviceID, timings_.ProgressChecks));
  }
}

std::optional<DeployOutcome> Handler::checkProgress(const std::string& deviceID, const std::string& version,
                                                    std::optional<types::FirmwareDeploy>* seen) {
  auto tx = eventSource_->Begin(false);
  if (!tx) return Outcome(TaskEndStatus::Failed, Errorf("failed to begin transaction: %w", tx.error()));
  types::Device d;
  auto got = tx->Get(deviceID, &d);
  tx->MustRollback();
  if (!got) return Outcome(TaskEndStatus::Failed, Errorf("failed to get device: %w", got.error()));
  if (types::String(d.FirmwareVersion) == version) return Outcome(TaskEndStatus::Done);
  if (seen) *seen = d.FirmwareDeploy;
  if (ForVersion(d.FirmwareDeploy, version) && d.FirmwareDeploy->State) {
    if (*d.FirmwareDeploy->State == state::Failed)
      return Outcome(TaskEndStatus::Failed, Errorf("[checkProgress] upgrade firmware failed for device %q", deviceID));
    if (*d.FirmwareDeploy->State == state::Canceled)
      return Outcome(TaskEndStatus::Canceled, Errorf("[checkProgress] upgrade firmware cancelled for device %q", deviceID));
  }
  return std::nullopt;
}

}  // namespace nw::devicesoftwaredeployer
