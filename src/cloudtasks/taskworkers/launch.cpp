#include "cloudtasks/taskworkers/launch.hpp"

#include <chrono>

#include "cloudlink/sitekey/sitekey.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "cloudtasks/taskworkers/softwareworkers.hpp"
#include "cloudtasks/taskworkers/windowworkers.hpp"
#include "host/telemetry/telemetry.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {

namespace {

// A worker over a deployer view, or none where the deployer is not here.
template <class W, class V>
std::shared_ptr<W> Over(const std::shared_ptr<V>& view) {
  return view ? std::make_shared<W>(view) : nullptr;
}

}  // namespace

template <class P>
void Launcher::Add(const Context& root, std::shared_ptr<types::TaskWorker<P>> worker, const char* what,
                   int64_t limit, int intervalSeconds, int64_t concurrency) {
  LaunchedRow row{P::kTaskType, limit, std::chrono::seconds(intervalSeconds), concurrency, false};
  if (!worker) {
    nw::log::Infof("not in this build: the worker of %s tasks; they wait in the store", what);
    std::lock_guard l(mu_);
    rows_.push_back(row);
    return;
  }
  struct Run final : Running {
    explicit Run(std::unique_ptr<tasks::Dispatch<P>> d) : dispatch(std::move(d)) {}
    void Stop() override {
      woken.reset();
      dispatch->Stop();
    }
    std::unique_ptr<tasks::Dispatch<P>> dispatch;
    std::shared_ptr<void> woken;
  };
  auto service = std::make_shared<tasks::DispatchTaskService<P>>(deps_.db, deps_.store->Sealer());
  auto d = std::make_unique<tasks::Dispatch<P>>(std::move(worker), std::move(service),
                                                tasks::DispatchOptions{.RetrieveLimit = limit,
                                                                       .RetrieveInterval = row.retrieveInterval,
                                                                       .ConcurrencyLimit = concurrency,
                                                                       .Time = deps_.time,
                                                                       .Fatal = deps_.fatal});
  if (auto r = d->Start(root); !r) {
    nw::log::Errorf("failed to start the dispatcher of %s tasks: %v", what, r.error());
    std::lock_guard l(mu_);
    rows_.push_back(row);
    return;
  }
  row.started = true;
  auto run = std::make_unique<Run>(std::move(d));
  if (deps_.wakeups) run->woken = deps_.wakeups->On(P::kTaskType, run->dispatch->WakeFunc());
  std::lock_guard l(mu_);
  rows_.push_back(row);
  running_.push_back(std::move(run));
}

void Launcher::Launch(const Context& root) {
  // The key pair first: the device-account worker opens the cloud's
  // encrypted passwords with its private half. A failure is logged and the
  // dispatchers start all the same.
  std::string pem;
  {
    auto span = telemetry::Tracer().Start({}, "generate_key_pair");
    auto made = sitekey::CreateSiteKeyPairIfNotExists(*deps_.store, deps_.site);
    if (made) {
      pem = std::move(*made);
    } else {
      nw::log::Errorf("%v", made.error());
      span->SetStatus(tracing::StatusCode::Error, Sprintf("%v", made.error()));
    }
    span->End();
  }

  const auto& dep = deps_.deployer;
  const auto& dev = deps_.devices;
  Add(root, dev.addDeviceV1, "add-device", 100, 15, 5);
  Add(root, dev.addDeviceV2, "add-device (second form)", 100, 10, 5);
  Add(root, dev.discoverAndAdd, "discover-and-add-device", 100, 60, 5);
  Add<types::SetUpdateWindowTaskPayload>(root, Over<SetUpdateWindowWorker>(dep.scheduleSetter), "set-update-window", 2,
                                         75, 2);
  Add<types::SetMaintenanceWindowTaskPayload>(root, Over<SetMaintenanceWindowWorker>(dep.windowSetter),
                                              "set-maintenance-window", 2, 75, 2);
  Add<types::RemoveMaintenanceWindowTaskPayload>(root, Over<RemoveMaintenanceWindowWorker>(dep.windowRemover),
                                                 "remove-maintenance-window", 200, 60, 1);
  Add<types::ClearUpdateWindowTaskPayload>(root, Over<ClearUpdateWindowWorker>(dep.scheduleClearer),
                                           "clear-update-window", 2, 80, 2);
  Add<types::UpgradeFirmwareTaskPayload>(root, Over<UpgradeFirmwareWorker>(dep.firmware), "upgrade-firmware", 5, 85,
                                         5);
  Add<types::RestartApplicationTaskPayload>(root, Over<RestartApplicationWorker>(dep.appRestarter), "restart-app", 5,
                                            90, 5);
  Add(root, dev.setTaskStatus, "test", 10, 120, 1);
  Add(root, dev.configure, "configure-device", 30, 25, 5);
  Add<types::UpdateDeviceSoftwareTaskPayload>(root, Over<UpdateDeviceSoftwareWorker>(dep.software),
                                              "update-device-software", 50, 85, 10);
  Add(root, dev.removeFromSite, "remove-device-from-site", 100, 60, 1);
  Add(root, dev.restore, "restore-device", 100, 90, 1);
  Add<types::RemoveApplicationTaskPayload>(root, Over<RemoveApplicationWorker>(dep.appRemover), "remove-application",
                                           100, 60, 10);
  Add<types::AddManagedApplicationTaskPayload>(root, Over<AddManagedApplicationWorker>(dep.appAdder),
                                               "add-managed-application", 100, 60, 10);

  std::optional<crypto::PrivateKey> key;
  if (auto k = sitekey::PrivateKey(pem)) {
    key = std::move(*k);
  } else {
    nw::log::Warnf("failed to parse private key");
  }
  Add<types::SetDeviceAccountTaskPayload>(root, dev.setAccount ? dev.setAccount(std::move(key)) : nullptr,
                                          "set-device-account", 100, 50, 3);
  Add(root, dev.removeAccount, "remove-device-account", 15, 65, 3);
}

void Launcher::Stop() {
  std::vector<std::unique_ptr<Running>> running;
  {
    std::lock_guard l(mu_);
    running.swap(running_);
  }
  // Outside the lock: a stop waits for the tasks its dispatcher runs.
  for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->Stop();
}

std::vector<LaunchedRow> Launcher::Rows() const {
  std::lock_guard l(mu_);
  return rows_;
}

}  // namespace nw::taskworkers
