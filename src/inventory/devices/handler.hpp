#pragma once
// The device registry: the one long-lived object through which every other
// component reaches the site's device inventory. This header holds the
// object: its reading side (single devices, site devices, an iterator and a
// change stream, the site's scan ranges, the credential check and the
// basic-information request), the background routines that keep the
// inventory current (discovery on its timer and on request, the site-device
// pacer, the site monitor; routines.cpp) and the operations that change and
// list devices (operations.cpp).
//
//   auto registry = devices::Handler::New({.eventSource = store, ...});
//   registry->SetDiscovery(discovery::Handler::New({.scanRanger = registry}));
//   registry->Start(ctx);
//   auto [device, found] = registry->GetDevice("ACCC8E000001");
//   registry->Discover(ctx);   // returns once the discovery routine took it
//
// Reads run in read transactions of the event store, which do not wait for
// the writer. The one lock of the registry guards the parts that Start makes
// (the inspection scheduler, the loss counter) and the discovery handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deviceapi/quira/restart.hpp"
#include "deviceapi/quira/snapshot.hpp"
#include "deviceapi/quira/users.hpp"
#include "host/deviceauth/observer.hpp"
#include "inventory/devices/basic_info.hpp"
#include "inventory/devices/filter.hpp"
#include "inventory/devices/inspection_options.hpp"
#include "inventory/devices/interfaces.hpp"
#include "inventory/devices/network_loss.hpp"
#include "inventory/devices/repository.hpp"
#include "inventory/discovery/discovered_device.hpp"
#include "observable/observable.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/devicemodel.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/handoff.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::discovery {
class Handler;
}

namespace nw::devices {

class deviceJobsHandler;

// Time limits of the authenticated requests the registry sends itself.
inline constexpr std::chrono::seconds kCredentialCheckTimeout{15};
inline constexpr std::chrono::seconds kBasicInfoTimeout{15};

// An iteration over the site's devices inside a read transaction of its
// own, which it holds open until Close. Reading past the end closes the
// rows; Close (or the destructor) ends the transaction.
class Iterator {
 public:
  Iterator(eventsource::Transaction tx, eventsource::Iterator<types::Device> it)
      : tx_(std::move(tx)), esIterator_(std::move(it)) {}
  Iterator(Iterator&& o) noexcept
      : tx_(std::move(o.tx_)), esIterator_(std::move(o.esIterator_)), closed_(std::exchange(o.closed_, true)) {}
  Iterator& operator=(Iterator&&) = delete;
  // Ends the transaction when Close was not called (logging, not raising).
  ~Iterator();

  // Advances; false at the end.
  bool Next() { return esIterator_.Next(); }
  // The current device, or the failure to decode it.
  Result<types::Device> Value() { return esIterator_.Value(); }
  // Closes the rows, then rolls the transaction back (a failed rollback
  // raises); the result is that of closing the rows.
  Result<void> Close();

 private:
  // The rows live inside the transaction, so they are declared after it
  // and go first.
  eventsource::Transaction tx_;
  eventsource::Iterator<types::Device> esIterator_;
  bool closed_ = false;
};

// The timing of the registry's routines.
struct RoutineOptions {
  TimeSourcePtr Time = SystemTime();
  // The first discovery run, after Start, and the period after it (a timed
  // run takes place only while the site asks for automatic discovery).
  Nanos FirstDiscovery = std::chrono::seconds(1);
  Nanos DiscoveryPeriod = std::chrono::seconds(300);
  // The pacer: one sweep over the site devices lasts this long per started
  // hundred of them; with no site device it looks again after IdleWait.
  Nanos SweepPerHundred = std::chrono::seconds(60);
  Nanos IdleWait = std::chrono::seconds(10);
  // Where inspection requests go; none: the inspection scheduler that
  // Start makes (tests record them instead).
  std::function<void(bool force, bool discovered, const discovery::DiscoveredDevice&)> StartInspectJob;
  // What ends the process when a routine raises (a store failure): by
  // default the log's panic path and exit code 2.
  std::function<void(const std::string& message)> Fatal;
};

// Queue room of one-off range scans.
inline constexpr size_t kRangeScanQueueRoom = 10;
// The address under which the nodeward reaches the device it runs on.
inline constexpr std::string_view kLocalhostRange = "127.0.0.3/32";

// What the registry is made of.
struct HandlerDeps {
  std::shared_ptr<database::DB> database;
  std::shared_ptr<eventsource::Handler> eventSource;
  std::shared_ptr<repositoryHandler> deviceRepository;
  std::shared_ptr<SiteHandler> siteHandler;
  std::shared_ptr<WarrantyHandler> warrantyHandler;  // may be absent
  std::shared_ptr<const quira::users::Handler> usersHandler;
  std::shared_ptr<const quira::snapshot::Handler> snapshotHandler;
  std::shared_ptr<const quira::restart::Handler> restartHandler;
  std::shared_ptr<deviceauth::IAuthenticationObserver> authenticationObserver;
  std::string deploymentMode = "quaybox";
  // The device work pool the inspection jobs run on; none: the registry
  // makes and runs one of its own.
  std::shared_ptr<WorkerPool> devicePool;
  InspectionOptions inspection;
  NetworkLossOptions networkLoss;
  RoutineOptions routines;
};

class Handler : public discovery::ScanRanger {
 public:
  static std::shared_ptr<Handler> New(HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Stops what Start started.
  ~Handler() override;

  // --- routines (routines.cpp) ------------------------------------------------
  // The discovery handler; set before Start (it is made after the registry,
  // with the registry as its source of scan ranges).
  void SetDiscovery(std::shared_ptr<discovery::Handler> discovery);
  // Makes and starts the inspection scheduler and the daily network-loss
  // counter, then the pacer, the discovery routine and the site monitor,
  // all under `ctx`. Runs once.
  Result<void> Start(const Context& ctx);
  // Ends the routines, then the inspection and the counter, within `bound`.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Asks the discovery routine for a full run; returns once the routine
  // took the request (after a run in progress) or `ctx` ended.
  Result<void> Discover(const Context& ctx);
  // Queues a one-off scan of the ranges: the parse failure, or
  // types::ErrIPRangeCountTooLarge above 25600 addresses; waits while 10
  // scans are queued.
  Result<void> DiscoverOnce(const Context& ctx, const std::vector<std::string>& ranges);
  // Queues a one-off scan of the nodeward's own device address.
  Result<void> DiscoverLocalhost(const Context& ctx);
  // The one-off scan on the caller's thread; the devices found, each handed
  // to the inspection. Ranges that do not parse or cover more than 25600
  // addresses are logged and scan nothing.
  std::vector<discovery::DiscoveredDevice> DiscoveryIPRangeReturningDevicesFound(
      const Context& ctx, const std::vector<std::string>& ranges);
  // false when a discovery run begins, true when it has ended. An update
  // never waits; a stream sees every value, the latest included.
  observable::Property<bool>& DiscoverDoneChan() { return discoverDone_; }
  // A forced inspection of each serial in turn, on the caller's thread; with
  // no list, of every stored device.
  void forceRefreshDevices(const std::optional<std::vector<std::string>>& serials);
  // The site devices as discovery results ("Internal", port 80 when unset),
  // by serial. Raises when the iteration fails.
  std::vector<discovery::DiscoveredDevice> mustGetSiteDevicesAsDiscoveredDevices();
  // The inspection scheduler, once started.
  std::shared_ptr<deviceJobsHandler> DeviceJobs();
  // The daily network-loss counter, once started.
  std::shared_ptr<dailyNetworkLossHandler> NetworkLoss();

  // --- operations (operations.cpp) ---------------------------------------------
  Result<void> AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& serials);
  Result<void> RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& serials);
  Result<std::vector<std::string>> RemoveDevicesFromSiteByFilter(const Filter& filter);
  // Pages: devices from `offset` on, `count` of them (0: all that remain);
  // empty for a negative offset or count, or an offset past the end. Total
  // counts the whole (filtered) list.
  Result<DevicePage> FilterDevicesPartOfSite(std::string_view sortKey, int64_t offset, int64_t count,
                                             const Filter& filter);
  Result<DevicePage> FilterDevicesNotPartOfSite(std::string_view sortKey, int64_t offset, int64_t count,
                                                const Filter& filter);
  DevicePage DevicesPartOfSite(std::string_view sortKey, int64_t offset, int64_t count);
  DevicePage DiscoveredReachableDevices(std::string_view sortKey, int64_t offset, int64_t count);
  Result<std::vector<std::string>> GetDeviceIDByFilter(bool partOfSite, const Filter& filter);
  Result<std::vector<std::string>> FilterDevicesPartOfSiteIDs(const std::optional<Filter>& filter);
  DevicePage GetDevicesByIDs(const std::vector<std::string>& ids, bool partOfSite);
  DevicePage GetDevicesSorted(std::string_view sortKey, int64_t offset, int64_t limit, bool partOfSite);
  std::vector<types::DeviceWithModel> AllDevicesPartOfSite();

  // Stores the pair on the device when the device accepts it, then forces
  // its inspection in the background.
  Result<void> TrySetCredentialsOnDevice(const Context& ctx, const std::string& serial, const std::string& username,
                                         const std::string& password);
  // In the background: stores the pair on every site device without working
  // credentials that accepts it.
  Result<void> TrySetCredentialsOnAllDevices(const std::string& username, const std::string& password);
  // Gives the device its first root password and stores it: the device's
  // refusal and a failure to store are returned.
  Result<void> SetDeviceRootPassword(const Context& ctx, const std::string& serial, const std::string& password);
  // The same for every online site device without a root password; failures
  // are logged per device.
  Result<void> SetDeviceRootPasswordOnAll(const Context& ctx, const std::string& password);
  // Stores a device a cloud task imported, with the site's policies.
  void AddImportedDevice(const std::string& userID, const types::Device& device);
  // Merges the record into the stored one; the device with its model.
  Result<types::DeviceWithModel> UpdateDevice(const types::Device& device);
  Result<void> RestartDevice(const std::string& serial);
  Result<std::string> GetLargeSnapshot(const Context& ctx, const types::Device& device);
  // Selects a firmware version for a ready device (true), in the caller's
  // write transaction or in one of its own.
  Result<bool> SetSelectedFirmwaresWithTX(eventsource::Transaction& tx, const std::string& serial,
                                          const std::string& version, const types::Policy& policy);
  Result<bool> SetSelectedFirmwares(const std::string& serial, const std::string& version,
                                    const types::Policy& policy);

  // --- single devices ------------------------------------------------------
  // The device and whether it was found; any failed read counts as not
  // found.
  std::pair<types::Device, bool> GetDevice(const std::string& serial);
  std::pair<types::Device, bool> GetDeviceWithTX(eventsource::Transaction& tx, const std::string& serial);
  // With its DeviceModel and DeviceModelBySalesUnit when it is part of the
  // site and they are stored (an unreadable catalogue record is left out).
  std::pair<types::DeviceWithModel, bool> GetDeviceWithModel(const std::string& serial);
  // In the caller's transaction: with its DeviceModel when it is part of
  // the site and has a hardware ID, in which case a missing model makes it
  // not found. No sales-unit record is attached.
  std::pair<types::DeviceWithModel, bool> GetDeviceWithModelWithTX(eventsource::Transaction& tx,
                                                                   const std::string& serial);

  // --- site devices --------------------------------------------------------
  // The serials of the site's devices, in no defined order. Raises when the
  // read fails.
  std::vector<std::string> GetAllSiteDeviceIDs();
  // The site's devices, one at a time; the caller must Close it. Raises when
  // the iteration cannot start.
  Iterator GetAllSiteDeviceIterator();
  // Every committed change of a Device from now on.
  eventsource::EventStream MonitorDeviceChanges();

  // --- devices on the network ----------------------------------------------
  // Whether the user name and password work on the device: a GET of its
  // account list, authenticated, within 15 s and the caller's context. A
  // device that answers is a result (true on 200, false on any other
  // status); a device that does not, or a base URL that cannot be used, is
  // an error.
  Result<bool> CheckDeviceCredentials(const Context& ctx, const std::string& username, const std::string& password,
                                      const types::Device& device);
  // The same check's HTTP status.
  Result<int> checkDeviceCredentials(const Context& ctx, const std::string& username, const std::string& password,
                                     const types::Device& device);
  // The device's basic information with the stored credentials, within 15 s
  // and the caller's context; the answer is read up to 1 MiB.
  Result<BasicDeviceInfo> getBasicDeviceInfo(const Context& ctx, const types::Device& device);

  // --- the site ------------------------------------------------------------
  // The device is an access-control device (by its major hardware ID);
  // false for an unknown device.
  bool IsDeviceAccessControl(const std::string& serial);
  // The address ranges of the site record, in stored order.
  std::vector<std::string> ScanRanges() override;

  const std::string& DeploymentMode() const { return deploymentMode_; }
  const RoutineOptions& Routines() const { return routineOptions_; }
  repositoryHandler& Repository() { return *deviceRepository_; }
  // What the inspection and the network-loss counter work with.
  const std::shared_ptr<database::DB>& Database() const { return database_; }
  eventsource::Handler& EventSource() { return *eventSource_; }
  const quira::users::Handler* UsersHandler() const { return usersHandler_.get(); }
  const deviceauth::IAuthenticationObserver& AuthenticationObserver() const { return *authenticationObserver_; }

 private:
  explicit Handler(HandlerDeps deps);

  // Routines.
  void discoveryRoutine(const Context& ctx);
  void discover(const Context& ctx);
  void discoverOnce(const Context& ctx, const std::vector<std::string>& ranges);
  void inspectSiteDevicesRoutine(const Context& ctx);
  void monitorSiteChangesRoutine(const Context& ctx, eventsource::EventStream& sites);
  // Runs `f`, ending the process through the routine options when it
  // raises.
  void guarded(const char* what, const std::function<void()>& f);
  void startInspectJob(bool force, bool discovered, const discovery::DiscoveredDevice& device);
  // Starts a job for each device a round found, from a place that moves on
  // every round: the methods report in serial order, and no device should
  // always be the last to get its turn.
  void startFoundJobs(const std::vector<discovery::DiscoveredDevice>& found);
  std::shared_ptr<discovery::Handler> discoveryHandler();
  // Runs `f` on the registry's background pool (forced refreshes and the
  // bulk credential routine); logged and dropped when it does not run.
  void inBackground(const char* what, std::function<void()> f);
  void forceRefreshInBackground(std::vector<std::string> serials);

  // Operations.
  void registerDevicesForWarranty(const std::vector<std::string>& serials);
  void trySetCredentialsOnAllDevicesRoutine(const std::string& username, const std::string& password);
  // Gives each device the root password and stores the pair; one failure
  // per device that refused it or whose pair was not stored.
  std::vector<Error> setRootPasswordHelper(const Context& ctx, const std::vector<types::Device>& devices,
                                           const std::string& username, const std::string& password);
  DevicePage page(std::vector<types::DeviceWithModel> devices, std::string_view sortKey, int64_t offset,
                  int64_t count);

  std::shared_ptr<database::DB> database_;
  std::shared_ptr<eventsource::Handler> eventSource_;
  std::shared_ptr<repositoryHandler> deviceRepository_;
  std::shared_ptr<SiteHandler> siteHandler_;
  std::shared_ptr<WarrantyHandler> warrantyHandler_;
  std::shared_ptr<const quira::users::Handler> usersHandler_;
  std::shared_ptr<const quira::snapshot::Handler> snapshotHandler_;
  std::shared_ptr<const quira::restart::Handler> restartHandler_;
  std::shared_ptr<deviceauth::IAuthenticationObserver> authenticationObserver_;
  std::string deploymentMode_;
  InspectionOptions inspectionOptions_;
  NetworkLossOptions networkLossOptions_;
  RoutineOptions routineOptions_;

  Mutex lock_;
  std::shared_ptr<discovery::Handler> discovery_ NW_GUARDED_BY(lock_);
  std::shared_ptr<WorkerPool> devicePool_ NW_GUARDED_BY(lock_);
  bool ownPool_ NW_GUARDED_BY(lock_) = false;
  std::shared_ptr<deviceJobsHandler> deviceJobs_ NW_GUARDED_BY(lock_);
  std::shared_ptr<dailyNetworkLossHandler> dailyNetworkLossHandler_ NW_GUARDED_BY(lock_);
  bool started_ NW_GUARDED_BY(lock_) = false;

  // An empty request per full run; taken by the discovery routine only.
  Handoff<bool> discoverNowChan_{/*open=*/false};
  Handoff<std::vector<std::string>> discoverIPRangeOnceChan_{/*open=*/false, kRangeScanQueueRoom};
  observable::Property<bool> discoverDone_{"discovery runs"};
  std::atomic<uint64_t> foundRounds_{0};
  // Forced refreshes and the bulk credential routine.
  WorkerPool background_{WorkerPoolOptions{.Name = "registry", .Workers = 2, .QueueCapacity = 1024}};
  Group routines_;
};

}  // namespace nw::devices
