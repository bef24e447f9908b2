#pragma once
// The core-dump collection: every 20 minutes the coordinator chooses the
// devices to listen to (none unless the organisation opted in; within the
// site's 25 uploads a day; those the gateway's core-dump filter names, in
// its order), and the listen manager starts a listener for every newly
// chosen device and stops the listener of every device no longer chosen.
// A device that stays chosen keeps its listener and the work unit it was
// started with.
//
//   CollectCores(ctx, params);   // until ctx ends, then every listener stops

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicemetrics/metrics/corelistener.hpp"
#include "devicemetrics/metrics/rounds.hpp"
#include "devicemetrics/metrics/service.hpp"
#include "devicemetrics/metrics/servicemetrics.hpp"
#include "util/clock.hpp"
#include "util/sync.hpp"

namespace nw::metrics {

class Filterer {
 public:
  virtual ~Filterer() = default;
  virtual Result<std::vector<WorkUnit>> Filter(const Context& ctx, std::vector<WorkUnit> units) = 0;
};

// Each filter over the previous one's output: "failed to filter devices: %w".
class DeviceFilters : public Filterer {
 public:
  explicit DeviceFilters(std::vector<std::shared_ptr<Filterer>> filters) : filters_(std::move(filters)) {}
  Result<std::vector<WorkUnit>> Filter(const Context& ctx, std::vector<WorkUnit> units) override;

 private:
  std::vector<std::shared_ptr<Filterer>> filters_;
};

// The day's core-dump uploads, in the data folder.
inline constexpr const char* kCoreUploadsFile = "qmx-core-uploads.json";

// At most `max` successful uploads per period (24 h from the start): once
// reached, no device is chosen until the count is reset. With a state file
// the count and the period's start outlive a restart (written at every
// upload), so a restart does not give the site a fresh day; the periods
// keep their phase.
class siteUploadRateLimitFilterer : public Filterer {
 public:
  siteUploadRateLimitFilterer(TimeSourcePtr time, std::shared_ptr<Logger> log, int64_t max = 25,
                              Nanos period = std::chrono::hours(24), std::string stateFile = "")
      : time_(std::move(time)),
        log_(std::move(log)),
        maxAllowedUploads_(max),
        period_(period),
        stateFile_(std::move(stateFile)) {}
  ~siteUploadRateLimitFilterer() override { reset_->Stop(); }
  Result<std::vector<WorkUnit>> Filter(const Context& ctx, std::vector<WorkUnit> units) override;
  // Reads the state file and starts the periodic reset; it ends with ctx.
  void uploadedCorefilesUpdater(const Context& ctx);
  void SuccessfulCoreUploadMessage() NW_EXCLUDES(stateMu_);
  int64_t Uploaded() const { return counts_->uploaded.load(); }

 private:
  struct Counts {
    std::atomic<int64_t> uploaded{0};
    std::atomic<int64_t> periodStartNs{0};  // wall time
  };
  TimeSourcePtr time_;
  std::shared_ptr<Logger> log_;
  const int64_t maxAllowedUploads_;
  const Nanos period_;
  const std::string stateFile_;
  const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  Mutex stateMu_;  // orders the state file's writes
  std::shared_ptr<ResettableTicker> reset_ = std::make_shared<ResettableTicker>(time_, period_, [] {});
  DoneRegistration stopReset_;
};

class firmwareGetter {
 public:
  virtual ~firmwareGetter() = default;
  virtual Result<std::vector<FwVersionDevice>> GetDevicesToListenCoredumpsOn(
      const Context& ctx, const std::vector<FwVersionDevice>& devices) = 0;
};

// The devices the gateway names, in its order ("failed to call qyx config:
// %w"); names the site lacks are skipped.
class QyxConfigDeviceFilterer : public Filterer {
 public:
  explicit QyxConfigDeviceFilterer(std::shared_ptr<firmwareGetter> gateway) : apigw_(std::move(gateway)) {}
  Result<std::vector<WorkUnit>> Filter(const Context& ctx, std::vector<WorkUnit> units) override;

 private:
  std::shared_ptr<firmwareGetter> apigw_;
};

class ListenManager {
 public:
  virtual ~ListenManager() = default;
  virtual void ListenOnDevices(const std::vector<WorkUnit>& units) = 0;
  virtual int ActiveListeners() = 0;
};

// Runs a listener for a unit until the context ends; the logger carries the
// unit's "serial_number".
using coredumpListenFunc = std::function<void(const Context&, const WorkUnit&, std::shared_ptr<Logger>)>;

class listenManager : public ListenManager {
 public:
  // Listeners' contexts derive from `root` (the collector's life).
  listenManager(Context root, coredumpListenFunc listen, std::shared_ptr<Logger> log)
      : root_(std::move(root)), listen_(std::move(listen)), log_(std::move(log)) {}
  void ListenOnDevices(const std::vector<WorkUnit>& units) override NW_EXCLUDES(mu_);
  int ActiveListeners() override NW_EXCLUDES(mu_);
  // Stops every listener.
  void StopAll() NW_EXCLUDES(mu_);

 private:
  struct listenUnit {
    WorkUnit workUnit;
    CancelFunc cancel;
  };
  void spawn(const WorkUnit& unit);
  void despawn(const std::string& serial);

  const Context root_;
  const coredumpListenFunc listen_;
  const std::shared_ptr<Logger> log_;
  Mutex mu_;
  std::map<std::string, listenUnit> current_state_ NW_GUARDED_BY(mu_);
};

class coreCoordinator {
 public:
  coreCoordinator(std::function<std::vector<WorkUnit>()> devices, std::shared_ptr<OptInSource> optin,
                  std::shared_ptr<ListenManager> listenManager, std::shared_ptr<Filterer> filter,
                  std::shared_ptr<Emitter> metrics, TimeSourcePtr time, std::shared_ptr<Logger> log)
      : deviceGetter_(std::move(devices)),
        optin_(std::move(optin)),
        listenManager_(std::move(listenManager)),
        deviceFilterer_(std::move(filter)),
        serviceMetricsEmitter_(std::move(metrics)),
        time_(std::move(time)),
        log_(std::move(log)) {}
  // The rounds, every 20 minutes from now, until ctx ends.
  void Start(const Context& ctx);
  // One round's list: "failed to get corelistener optin status: %w",
  // "could not filter device list: %w".
  Result<std::vector<WorkUnit>> devicesToListenTo(const Context& ctx);
  void round(const Context& ctx);

 private:
  std::function<std::vector<WorkUnit>()> deviceGetter_;
  std::shared_ptr<OptInSource> optin_;
  std::shared_ptr<ListenManager> listenManager_;
  std::shared_ptr<Filterer> deviceFilterer_;
  std::shared_ptr<Emitter> serviceMetricsEmitter_;
  TimeSourcePtr time_;
  std::shared_ptr<Logger> log_;
  Ticker activeListeners_;
};

struct CoreOptions {
  // The device transport (none: the device client without proxy,
  // keep-alive or certificate checks).
  std::shared_ptr<httpclient::RoundTripper> DeviceTransport{};
  // The listeners' steps that wait on a device run on this many workers.
  size_t Workers = 64;
  ListenerTimings Timings{};
};

// The loop of the core-dump collection, until ctx ends.
void CollectCores(const Context& ctx, const CollectorParams& params, CoreOptions options = {});

}  // namespace nw::metrics
