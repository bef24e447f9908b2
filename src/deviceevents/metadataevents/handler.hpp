#pragma once
// The metadata events handler: ties the site's device registry to the
// collector. Every device of the site is started when the handler starts;
// the registry's change stream starts devices that join the site, stops
// those that leave it or are deleted, and restarts those whose address or
// credentials change. Remote access reloads schedules through it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deviceapi/quira/param.hpp"
#include "deviceevents/metadataevents/collector.hpp"
#include "host/cloudenv/table.hpp"
#include "inventory/devices/handler.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "util/group.hpp"

namespace nw::metadataevents {

// What remote access asks of the metadata events.
class SchedulesUpdater {
 public:
  virtual ~SchedulesUpdater() = default;
  virtual Result<void> UpdateSchedules(const DeviceIdentity& id) = 0;
  virtual void UpdateAllSchedules() = 0;
};

// The updater of a site whose metadata events did not start.
class Nop final : public SchedulesUpdater {
 public:
  void Start(const Context&) {}
  void Stop() {}
  Result<void> UpdateSchedules(const DeviceIdentity&) override { return {}; }
  void UpdateAllSchedules() override {}
};

// The registry's reads the handler needs.
class deviceGetter {
 public:
  virtual ~deviceGetter() = default;
  virtual devices::Iterator GetAllSiteDeviceIterator() = 0;
  virtual std::pair<types::Device, bool> GetDevice(const std::string& serial) = 0;
  virtual eventsource::EventStream MonitorDeviceChanges() = 0;
};
std::shared_ptr<deviceGetter> RegistryDeviceGetter(std::shared_ptr<devices::Handler> registry);

// The device parameter read.
class paramGetter {
 public:
  virtual ~paramGetter() = default;
  virtual Result<quira::param::ParameterMap> TryGetParameters(const Context& ctx, const quira::Device& device,
                                                              const std::vector<std::string>& names) const = 0;
};
std::shared_ptr<paramGetter> ParamHandlerGetter(std::shared_ptr<const quira::param::Handler> params);

// A copy of the device record, taken when its subscription starts.
class deviceDetailsGetter final : public DeviceInfoGetter {
 public:
  explicit deviceDetailsGetter(types::Device d) : d_(std::move(d)) {}
  std::string GetBasePath(const std::string&) const override;
  std::string GetUsername(const std::string&) const override { return d_.Username.value_or(""); }
  std::string GetPassword(const std::string&) const override { return d_.Password.value_or(""); }

 private:
  types::Device d_;
};

class AuthRtspOverHTTPChecker {
 public:
  AuthRtspOverHTTPChecker(std::shared_ptr<deviceGetter> sdg, std::shared_ptr<paramGetter> pg)
      : sdg_(std::move(sdg)), pg_(std::move(pg)) {}
  // True only for "System.HTTPAuthRTSPOverHTTP" exactly "yes" and
  // "Network.RTSP.AuthenticateRTSPOverHTTP" exactly "on"; false for a
  // device the registry lacks or that does not answer.
  bool UseSystemAuthenticateRtspOverHTTP(const std::string& deviceID) const;

 private:
  std::shared_ptr<deviceGetter> sdg_;
  std::shared_ptr<paramGetter> pg_;
};

// The collector of the site: its backend chosen by the cloud environment
// from the endpoint table. Never fails.
Result<std::shared_ptr<MetadataEventCollector>> NewMetadataCollector(
    std::shared_ptr<deviceGetter> sdg, std::shared_ptr<paramGetter> pg, DoerPtr doer, const cloudenv::Table& table,
    const std::string& cloudEnv, const std::string& orgID, const std::string& siteID,
    std::vector<CollectorOption> options = {});

class Handler final : public SchedulesUpdater, public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> New(std::shared_ptr<MetadataEventCollector> mec, std::shared_ptr<deviceGetter> dg);
  ~Handler() override;

  // Starts the collector's workers, every site device (on the collector's
  // fetch pool, in the background) and the change observer; returns at
  // once. Everything ends with `root` too. A second call does nothing.
  Result<void> Start(const Context& root);
  // Stops every device and the observer; Start may follow.
  void Stop();

  Result<void> UpdateSchedules(const DeviceIdentity& id) override { return mec_->UpdateSchedules(id); }
  void UpdateAllSchedules() override { mec_->UpdateAllSchedules(); }

  const std::shared_ptr<MetadataEventCollector>& Collector() const { return mec_; }

 private:
  Handler(std::shared_ptr<MetadataEventCollector> mec, std::shared_ptr<deviceGetter> dg)
      : mec_(std::move(mec)), dg_(std::move(dg)) {}
  void startNewDevice(const types::Device& d);
  void updateIfChanged(const types::Device& before, const types::Device& after);
  void observeDeviceEventsRoutine(const Context& ctx, eventsource::EventStream& events);

  const std::shared_ptr<MetadataEventCollector> mec_;
  const std::shared_ptr<deviceGetter> dg_;
  std::mutex lock_;
  CancelFunc cancel_;
  bool started_ = false;
  bool workers_ = false;
  Group group_;
};

}  // namespace nw::metadataevents
