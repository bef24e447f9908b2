#pragma once
// The installed apps of a device, between the deployer (and the managed
// deployment of the "cellbox" mode) and the device API's app calls: reading
// them from the device and storing them on its record, the rule of which
// apps the nodeward never operates on, the restart of one app, and the
// per-app configuration checks other components register.
//
//   dsdcommon::DeviceCommunicator comm({.EventSource = store, .UvroHandler = uvro});
//   auto apps = comm.UpdateInstalledApplications(ctx, device);   // stored on the record
//   auto err = comm.RestartApplication(ctx, deviceID, appID);

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deviceapi/quira/uvro.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::dsdcommon {

// What the app-installed and app-started callbacks get (passed empty by
// the deployer).
struct AppConfigParams {
  std::vector<std::string> DeviceManagement;
};

// "app is misconfigured": the answer of a configuration check (or one it
// wraps) that makes the start-up remove the app; compare with Is.
extern const Error ErrAppMisconfigured;

// No error: the app's configuration on the device is correct.
using CheckAppConfigurationIsCorrectCallback = std::function<Result<void>(const std::string& deviceID)>;

// The configuration checks by app ID; safe from any thread.
class AppConfigurationCheckerCallbacks {
 public:
  // Stores the check for the app, replacing an earlier one.
  void Add(int appID, CheckAppConfigurationIsCorrectCallback callback);
  // The check for the app, if one was added.
  std::optional<CheckAppConfigurationIsCorrectCallback> Get(int appID) const;

 private:
  mutable Mutex lock_;
  std::map<int, CheckAppConfigurationIsCorrectCallback> callbacks_ NW_GUARDED_BY(lock_);
};

// True for apps the nodeward must not start, stop or restart (nor remove
// without force): app ID 0, the scene-provider package, the fixed blocked
// IDs, and anything named "vexonodeward" in any letter case.
bool shouldApplicationBeBlockedFromBeingOperatedOn(int64_t appID, std::string_view packageName,
                                                   std::string_view niceName);

struct Options {
  std::shared_ptr<eventsource::Handler> EventSource;
  std::shared_ptr<const quira::uvro::Handler> UvroHandler;
  TimeSourcePtr Time = SystemTime();
  // The retrying refresh: attempts and the wait after each failure.
  int RefreshAttempts = 10;
  std::chrono::nanoseconds RefreshRetryDelay = std::chrono::seconds(4);
  // How long a list read from a device spares a policy check its own read.
  std::chrono::nanoseconds CheckFreshFor = std::chrono::seconds(30);
};

// "device does not have the app installed"; compare with Is.
extern const Error ErrAppNotInstalled;

struct InstalledApplicationOfDevice {
  types::InstalledApplication App;
  types::Device Device;
};

class DeviceCommunicator {
 public:
  explicit DeviceCommunicator(Options options);

  // Reads the device's apps (the detailed list and the package manager's
  // generation-3 apps), stores the list on the device record, replacing the
  // stored one whole, and returns it. When either call fails for another
  // reason than 404 (a time-out, a 5xx) the stored list stays and the error
  // is returned: a half list would make apps known only to the other call
  // vanish from the record and be installed again.
  Result<std::vector<types::InstalledApplication>> UpdateInstalledApplications(const Context& ctx,
                                                                               const types::Device& device);
  // UpdateInstalledApplications up to ten times, 4 s after every failure.
  Result<std::vector<types::InstalledApplication>> updateInstalledApplicationsWithRetries(const Context& ctx,
                                                                                          const types::Device& device);
  // For a policy check, which stores the list for the next check and goes
  // on with the record in hand: updateInstalledApplicationsWithRetries,
  // unless the device's list was read and stored less than CheckFreshFor
  // ago (the start reads every device's list, and a device's app policies
  // are checked one after the other). True when it read the list now.
  bool RefreshInstalledApplicationsForCheck(const Context& ctx, const types::Device& device);
  // Restarts one installed app of a reachable site device and refreshes the
  // installed apps.
  Result<void> RestartApplication(const Context& ctx, const std::string& deviceID, int appID);
  // The first installed app with the ID, with the stored device;
  // ErrAppNotInstalled when the device has none.
  Result<InstalledApplicationOfDevice> getInstalledApplication(const std::string& deviceID, int appID);

 private:
  void noteRefreshed(const std::string& deviceID);
  bool refreshedRecently(const std::string& deviceID);

  Options options_;
  Mutex refreshedMu_;
  // When each device's list was last stored; entries older than
  // CheckFreshFor go once the map has doubled since the last sweep.
  std::map<std::string, SteadyTime> refreshed_ NW_GUARDED_BY(refreshedMu_);
  size_t sweepAt_ NW_GUARDED_BY(refreshedMu_) = 1024;
};

}  // namespace nw::dsdcommon
