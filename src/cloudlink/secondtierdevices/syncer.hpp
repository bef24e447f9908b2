#pragma once
// Tells the cloud's remote-access service which devices belong to the site
// (its "second-tier devices"): the whole list once, then every device that
// joins or leaves the site, as messages on the remote-access uplink.
//
//   auto s = secondtierdevices::Syncer::New(registry, uplinker);
//   s->Start(root);             // a second call does nothing; Stop joins
//
// Messages go out on one thread, one at a time, in the order of the
// commits; a failed one is logged and not sent again (the uplinker keeps
// what it cannot send while its link is down).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inventory/devices/handler.hpp"
#include "storage/eventsource/store.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::secondtierdevices {

// The remote-access uplink's message of the second-tier devices.
struct SecondTierDeviceMsg {
  std::string Operation;  // "existing", "add" or "remove"
  std::vector<std::string> Devices;
};
// {"type": "secondtierdevices", "operation": ..., "devices": [...]}
std::string EncodeJSON(const SecondTierDeviceMsg& m);

// The one operation of the remote-access uplinker the syncer needs; the
// uplinker is shared with the remote-access client and guards itself.
class Uplinker {
 public:
  virtual ~Uplinker() = default;
  virtual Result<void> PublishMessage(const SecondTierDeviceMsg& message) = 0;
};

// The device registry's two reads.
class DeviceGetter {
 public:
  virtual ~DeviceGetter() = default;
  virtual devices::Iterator GetAllSiteDeviceIterator() = 0;
  virtual eventsource::EventStream MonitorDeviceChanges() = 0;
};
// The registry itself as the getter.
std::shared_ptr<DeviceGetter> RegistryGetter(std::shared_ptr<devices::Handler> registry);

class Syncer {
 public:
  static std::shared_ptr<Syncer> New(std::shared_ptr<DeviceGetter> dg, std::shared_ptr<Uplinker> uplinker);
  ~Syncer();

  // Subscribes to the device changes, reads the site's devices and starts
  // the observation thread under `root`; a second call does nothing.
  Result<void> Start(const Context& root);
  // Ends the observation thread within `bound`.
  Result<void> Stop(Nanos bound);

 private:
  Syncer(std::shared_ptr<DeviceGetter> dg, std::shared_ptr<Uplinker> uplinker)
      : dg_(std::move(dg)), uplinker_(std::move(uplinker)) {}
  void observeDeviceEventsRoutine(const Context& ctx, std::vector<std::string> existing,
                                  eventsource::EventStream& events);

  const std::shared_ptr<DeviceGetter> dg_;
  const std::shared_ptr<Uplinker> uplinker_;
  std::mutex lock_;
  bool started_ = false;  // guarded by lock_
  Group group_;
};

}  // namespace nw::secondtierdevices
