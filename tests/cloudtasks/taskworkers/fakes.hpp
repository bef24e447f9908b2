#pragma once
// A deployer that records every call it gets and answers what the test set.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <map>

#include "cloudtasks/taskworkers/deployer.hpp"
#include "cloudtasks/taskworkers/registry.hpp"
#include "storage/types/task.hpp"
#include "util/format.hpp"

namespace nw::taskworkers::testing {

// The one site device that most worker tests act on.
inline constexpr const char* kSerial = "ACCC8E000001";

// A dispatched task of one fixed ID for `target`, by default that device.
template <class P>
types::DispatchedTask<P> TaskFor(P payload, std::string target = kSerial) {
  types::DispatchedTask<P> t;
  t.ID = *types::UUID::Parse("6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  t.TargetID = std::move(target);
  t.Payload = std::move(payload);
  return t;
}

// The registry's view of the workers that log in to a device: the records
// the test put in, each found with its model left empty.
struct AccountDevices : AccountDevicesHandler {
  std::map<std::string, types::Device> devices;
  std::pair<types::DeviceWithModel, bool> GetDeviceWithModel(const std::string& serial) override {
    auto it = devices.find(serial);
    if (it == devices.end()) return {{}, false};
    types::DeviceWithModel dm;
    dm.Device = it->second;
    return {dm, true};
  }
};

class RecordingDeployer final : public FirmwareUpgrader,
                                public SoftwareUpgrader,
                                public ManagedApplicationAdder,
                                public ApplicationRemover,
                                public ApplicationRestarter,
                                public ScheduleSetter,
                                public ScheduleClearer,
                                public MaintenanceWindowSetter,
                                public MaintenanceWindowRemover {
 public:
  DeployOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                types::UpgradeFirmwareTaskPayloadTrack track) override {
    return Deploy(Sprintf("UpgradeFirmware %s %q %d", deviceID, version, static_cast<int>(track)));
  }
  DeployOutcome UpdateDeviceSoftware(const std::string& deviceID) override {
    return Deploy("UpdateDeviceSoftware " + deviceID);
  }
  Result<void> AddManagedApplication(const std::string& deviceID, int64_t appID) override {
    return Call(Sprintf("AddManagedApplication %s %d", deviceID, appID));
  }
  Result<void> RemoveManagedApplication(const std::string& deviceID, int64_t appID) override {
    return Call(Sprintf("RemoveManagedApplication %s %d", deviceID, appID));
  }
  Result<void> RestartApplication(const std::string& deviceID, int64_t appID) override {
    return Call(Sprintf("RestartApplication %s %d", deviceID, appID));
  }
  Result<void> SetSchedule(int startHour, int stopHour, const std::vector<int>& weekdays, int weekInterval) override {
    return Call(Sprintf("SetSchedule %d %d %v %d", startHour, stopHour, weekdays, weekInterval));
  }
  Result<void> ClearSchedule(bool uvro, bool firmware) override {
    return Call(Sprintf("ClearSchedule %t %t", uvro, firmware));
  }
  Result<void> SetMaintenanceWindow(const std::string& deviceID, const types::MaintenanceWindow& w) override {
    {
      std::lock_guard l(mu);
      windows.push_back(w);
    }
    return Call("SetMaintenanceWindow " + deviceID);
  }
  Result<void> RemoveMaintenanceWindow(const std::string& deviceID) override {
    return Call("RemoveMaintenanceWindow " + deviceID);
  }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  // Waits until `n` calls came in (from a dispatcher's thread).
  bool WaitForCalls(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<types::MaintenanceWindow> windows;
  std::optional<Error> fail;               // the error every call answers
  types::TaskEndStatus status = types::TaskEndStatus::Done;  // what deployments end with

 private:
  Result<void> Call(std::string what) {
    std::lock_guard l(mu);
    calls.push_back(std::move(what));
    cv.notify_all();
    if (fail) return Unexpected(*fail);
    return {};
  }
  DeployOutcome Deploy(std::string what) {
    std::lock_guard l(mu);
    calls.push_back(std::move(what));
    cv.notify_all();
    return {status, fail};
  }
};

}  // namespace nw::taskworkers::testing
