#pragma once
// What the software, app and window workers need of the device software
// deployer, each through an interface of one operation: a worker can be
// given nothing but the one thing it does, and tests give it a recording
// fake. The deployer's handler implements all nine.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/types/payloads.hpp"
#include "storage/types/schedule.hpp"
#include "storage/types/task.hpp"
#include "util/error.hpp"

namespace nw::taskworkers {

// The end of a deployment the deployer followed: its status and, for every
// status but done, the error that explains it (a cancelled deployment comes
// with status canceled and an error).
struct DeployOutcome {
  types::TaskEndStatus Status = types::TaskEndStatus::Failed;
  std::optional<Error> Err;
};

class FirmwareUpgrader {
 public:
  virtual ~FirmwareUpgrader() = default;
  // Without a version, the track chooses one.
  virtual DeployOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                        types::UpgradeFirmwareTaskPayloadTrack track) = 0;
};

class SoftwareUpgrader {
 public:
  virtual ~SoftwareUpgrader() = default;
  virtual DeployOutcome UpdateDeviceSoftware(const std::string& deviceID) = 0;
};

class ManagedApplicationAdder {
 public:
  virtual ~ManagedApplicationAdder() = default;
  virtual Result<void> AddManagedApplication(const std::string& deviceID, int64_t appID) = 0;
};

class ApplicationRemover {
 public:
  virtual ~ApplicationRemover() = default;
  virtual Result<void> RemoveManagedApplication(const std::string& deviceID, int64_t appID) = 0;
};

class ApplicationRestarter {
 public:
  virtual ~ApplicationRestarter() = default;
  virtual Result<void> RestartApplication(const std::string& deviceID, int64_t appID) = 0;
};

class ScheduleSetter {
 public:
  virtual ~ScheduleSetter() = default;
  // Weekdays 0 Sunday .. 6 Saturday; empty: every day.
  virtual Result<void> SetSchedule(int startHour, int stopHour, const std::vector<int>& weekdays,
                                   int weekInterval) = 0;
};

class ScheduleClearer {
 public:
  virtual ~ScheduleClearer() = default;
  virtual Result<void> ClearSchedule(bool uvro, bool firmware) = 0;
};

class MaintenanceWindowSetter {
 public:
  virtual ~MaintenanceWindowSetter() = default;
  virtual Result<void> SetMaintenanceWindow(const std::string& deviceID, const types::MaintenanceWindow& window) = 0;
};

class MaintenanceWindowRemover {
 public:
  virtual ~MaintenanceWindowRemover() = default;
  // types::ErrUnsupported, anywhere in the cause chain, where the site makes
  // device software updates mandatory.
  virtual Result<void> RemoveMaintenanceWindow(const std::string& deviceID) = 0;
};

// The deployer as the nine workers see it; a view left null is a row the
// launch reports as not in this build.
struct DeployerViews {
  std::shared_ptr<FirmwareUpgrader> firmware;
  std::shared_ptr<SoftwareUpgrader> software;
  std::shared_ptr<ManagedApplicationAdder> appAdder;
  std::shared_ptr<ApplicationRemover> appRemover;
  std::shared_ptr<ApplicationRestarter> appRestarter;
  std::shared_ptr<ScheduleSetter> scheduleSetter;
  std::shared_ptr<ScheduleClearer> scheduleClearer;
  std::shared_ptr<MaintenanceWindowSetter> windowSetter;
  std::shared_ptr<MaintenanceWindowRemover> windowRemover;

  // Every view from one object that implements them all.
  template <class H>
  static DeployerViews Of(const std::shared_ptr<H>& h) {
    return {h, h, h, h, h, h, h, h, h};
  }
};

}  // namespace nw::taskworkers
