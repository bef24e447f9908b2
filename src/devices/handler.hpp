#pragma once
// The device registry: the one long-lived object through which every other
// component reaches the site's device inventory. This header holds the
// object and its reading side (single devices, site devices, an iterator and
// a change stream, the site's scan ranges, the credential check and the
// basic-information request); the background routines and the operations
// that change devices are added beside it.
//
//   auto registry = devices::Handler::New({.eventSource = store, ...});
//   auto [device, found] = registry->GetDevice("ACCC8E000001");
//   auto works = registry->CheckDeviceCredentials(ctx, "root", "pass", device);
//
// The registry holds no lock of its own: every read runs in a read
// transaction of the event store, which does not wait for the writer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/db.hpp"
#include "deviceauth/observer.hpp"
#include "devices/basic_info.hpp"
#include "devices/interfaces.hpp"
#include "devices/repository.hpp"
#include "discovery/discovered_device.hpp"
#include "eventsource/store.hpp"
#include "quira/restart.hpp"
#include "quira/snapshot.hpp"
#include "quira/users.hpp"
#include "types/device.hpp"
#include "types/devicemodel.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::devices {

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

// What the registry is made of. Fields the routines and operations need are
// added here as they come.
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
};

class Handler : public discovery::ScanRanger {
 public:
  static std::shared_ptr<Handler> New(HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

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
  repositoryHandler& Repository() { return *deviceRepository_; }
  // What the inspection and the network-loss counter work with.
  const std::shared_ptr<database::DB>& Database() const { return database_; }
  eventsource::Handler& EventSource() { return *eventSource_; }
  const quira::users::Handler* UsersHandler() const { return usersHandler_.get(); }
  const deviceauth::IAuthenticationObserver& AuthenticationObserver() const { return *authenticationObserver_; }

 private:
  explicit Handler(HandlerDeps deps);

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
};

}  // namespace nw::devices
