#pragma once
// The eighteen task dispatchers, one per payload record, each with its
// worker and its fetch limit, interval and parallelism, started in the
// order of one table. Before them the site gets its key pair, whose private
// half the device-account worker needs to open the passwords the cloud
// encrypted for the site.
//
//   taskworkers::Launcher launcher({.store = store, .db = db, .site = site,
//                                   .deployer = DeployerViews::Of(deployer),
//                                   .devices = deviceWorkers});
//   group.Go(root, "task-dispatchers", [&](const Context& c) { launcher.Launch(c); });
//   ...
//   group.Stop(bound); launcher.Stop();   // at exit: the launch first, then every dispatcher
//
// A row whose worker is not given (its component is not in this build)
// says so once and starts no dispatcher: its tasks wait in the store.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudtasks/tasks/dispatcher.hpp"
#include "cloudtasks/taskworkers/deployer.hpp"
#include "crypto/key.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::taskworkers {

// The workers that act on devices directly or through the device registry,
// made by the caller; null where not in this build.
struct DeviceWorkers {
  std::shared_ptr<types::TaskWorker<types::AddDeviceV1TaskPayload>> addDeviceV1;
  std::shared_ptr<types::TaskWorker<types::AddDeviceV2TaskPayload>> addDeviceV2;
  std::shared_ptr<types::TaskWorker<types::DiscoverAddDeviceTaskPayload>> discoverAndAdd;
  std::shared_ptr<types::TaskWorker<types::SetTaskStatusTaskPayload>> setTaskStatus;
  std::shared_ptr<types::TaskWorker<types::ConfigureDeviceTaskPayload>> configure;
  std::shared_ptr<types::TaskWorker<types::RemoveDeviceFromSiteTaskPayload>> removeFromSite;
  std::shared_ptr<types::TaskWorker<types::RestoreDeviceTaskPayload>> restore;
  // Made once the site's private key has been read; absent when it does not
  // parse.
  std::function<std::shared_ptr<types::TaskWorker<types::SetDeviceAccountTaskPayload>>(
      std::optional<crypto::PrivateKey> key)>
      setAccount;
  std::shared_ptr<types::TaskWorker<types::RemoveDeviceAccountTaskPayload>> removeAccount;
};

// One row of the table as launched.
struct LaunchedRow {
  types::TaskType type = types::TaskType::TEST_TYPE;
  int64_t retrieveLimit = 0;
  Nanos retrieveInterval{};
  int64_t concurrencyLimit = 0;
  bool started = false;  // false: its worker is not in this build
};

struct LaunchDeps {
  std::shared_ptr<eventsource::Handler> store;
  std::shared_ptr<database::DB> db;
  types::Site site;  // a copy, as read at start-up
  DeployerViews deployer;
  DeviceWorkers devices;
  TimeSourcePtr time = SystemTime();
  // Where the API's task store says what it stored; none: the dispatchers
  // wait for their intervals.
  std::shared_ptr<tasks::Wakeups> wakeups{};
  // Replaces the dispatchers' fatal end (tests).
  std::function<void(const std::string&)> fatal;
};

class Launcher {
 public:
  explicit Launcher(LaunchDeps deps) : deps_(std::move(deps)) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher() { Stop(); }

  // Makes sure of the site key pair and starts every dispatcher of the
  // table under `root`, in its order; returns once all are started. Once.
  void Launch(const Context& root);
  // Stops the dispatchers, last started first; each finishes the tasks it
  // is running. After the launch has returned.
  void Stop();

  // The rows launched so far, in launch order.
  std::vector<LaunchedRow> Rows() const;

 private:
  struct Running {
    virtual ~Running() = default;
    virtual void Stop() = 0;
  };
  template <class P>
  void Add(const Context& root, std::shared_ptr<types::TaskWorker<P>> worker, const char* what, int64_t limit,
           int intervalSeconds, int64_t concurrency);

  LaunchDeps deps_;
  mutable std::mutex mu_;
  std::vector<LaunchedRow> rows_;
  std::vector<std::unique_ptr<Running>> running_;
};

}  // namespace nw::taskworkers
