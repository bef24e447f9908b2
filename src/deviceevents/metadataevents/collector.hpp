#pragma once
// The collector: the table of devices whose events are wanted. A device is
// registered paused; its schedules are fetched from the cloud, and its
// stream runs while they are not empty. A fetch the cloud did not answer
// is retried with back-off. Fetches run on a bounded pool and streams on
// the shared I/O threads, so neither the number of devices nor a cloud that
// does not answer holds threads.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deviceevents/metadataevents/backoff.hpp"
#include "deviceevents/metadataevents/cloudevents.hpp"
#include "deviceevents/metadataevents/device.hpp"
#include "deviceevents/metadataevents/doer.hpp"
#include "deviceevents/metadataevents/schedules.hpp"
#include "deviceevents/metadataevents/stream.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::metadataevents {

// "add metadata device: device %s already added" (the payload of the error).
struct DeviceAlreadyAddedError {
  std::string deviceID;
};
// "device %s has not been started. Use the Start method to start the
// metadata subscription" (the payload of the error).
struct DeviceDoesNotExistError {
  std::string deviceID;
  std::string serialNumber;
};

struct DeviceIdentity {
  std::string ID{};
  std::string SerialNumber{};
};

class MetadataEventCollector;
using CollectorOption = std::function<void(MetadataEventCollector&)>;

// Whether a device wants the tunnel's HTTP legs authenticated.
CollectorOption WithAuthRtspOverHTTP(std::function<bool(const std::string& deviceID)> f);
// The clock of the pauses, retries and schedules.
CollectorOption WithTime(TimeSourcePtr time);
// The I/O threads of the streams (the collector makes its own without).
CollectorOption WithStreamIO(std::shared_ptr<StreamIO> io);
// The smallest wait of the schedules retry (1 s).
CollectorOption WithMinRetryBackoff(Nanos d);
// The event sender's options beyond the doer and the configuration.
CollectorOption WithSenderOptions(std::function<void(EventSenderOptions&)> f);
// How long a stream may read nothing from its device before it starts
// again (kDefaultStreamReadDeadline).
CollectorOption WithStreamReadDeadline(Nanos d);

class MetadataEventCollector : public std::enable_shared_from_this<MetadataEventCollector> {
 public:
  static constexpr size_t kFetchWorkers = 16;

  static std::shared_ptr<MetadataEventCollector> NewMetadataEventCollector(DoerPtr doer, Config config,
                                                                           std::vector<CollectorOption> options = {});
  ~MetadataEventCollector();

  // Starts the sender, the fetch pool and the streams' I/O threads; the
  // devices' streams and retries live under `ctx`.
  Result<void> StartWorkers(const Context& ctx);
  // Ends every stream and retry and joins the threads within `bound`.
  Result<void> StopWorkers(Nanos bound = Nanos::max());

  // Registers the device (paused) and fetches its schedules once.
  Result<void> Start(std::shared_ptr<Device> device) NW_EXCLUDES(devicesLock_, cancelFuncLocks_);
  // Registers the device (paused) and returns; its first schedules fetch
  // runs on the fetch pool (a failure is logged, a retry kept as Start
  // keeps it), or as a retry when the pool is full. For callers that serve
  // others meanwhile, such as the store's change observer.
  Result<void> StartLater(std::shared_ptr<Device> device) NW_EXCLUDES(devicesLock_, cancelFuncLocks_);
  // Ends the device's stream and its pending schedules retry.
  void Stop(const std::string& deviceID) NW_EXCLUDES(devicesLock_, cancelFuncLocks_);
  void StopAll() NW_EXCLUDES(devicesLock_, cancelFuncLocks_);
  bool IsDeviceStarted(const std::string& deviceID) const NW_EXCLUDES(devicesLock_);
  // Whether the device's stream runs (registered and not paused).
  bool IsRunning(const std::string& deviceID) const NW_EXCLUDES(devicesLock_);
  bool HasPendingRetry(const std::string& deviceID) const NW_EXCLUDES(cancelFuncLocks_);

  // Fetches the device's schedules now (blocking, up to the fetch's
  // time-out) and pauses or resumes its stream by them.
  Result<void> UpdateSchedules(const DeviceIdentity& id) NW_EXCLUDES(devicesLock_, cancelFuncLocks_);
  // The same for every registered device, on the fetch pool; returns at once.
  void UpdateAllSchedules() NW_EXCLUDES(devicesLock_);

  // The fetch pool (the handler's sweep shares it).
  WorkerPool& Pool() { return pool_; }
  const std::shared_ptr<eventSender>& Sender() const { return sender_; }

 private:
  friend CollectorOption WithAuthRtspOverHTTP(std::function<bool(const std::string&)>);
  friend CollectorOption WithTime(TimeSourcePtr);
  friend CollectorOption WithStreamIO(std::shared_ptr<StreamIO>);
  friend CollectorOption WithMinRetryBackoff(Nanos);
  friend CollectorOption WithSenderOptions(std::function<void(EventSenderOptions&)>);
  friend CollectorOption WithStreamReadDeadline(Nanos);

  struct ongoingMetadataStreamDevice {
    std::shared_ptr<streamDevice> streamer;
    std::shared_ptr<Device> device;
    Context streamCtx = Context::Background();
    CancelFunc cancel;
    bool isPaused = true;
  };
  struct retryState;

  MetadataEventCollector(DoerPtr doer, Config config) : doer_(std::move(doer)), config_(std::move(config)) {}

  // Checks and registers the device, paused.
  Result<DeviceIdentity> registerDevice(std::shared_ptr<Device> device) NW_EXCLUDES(devicesLock_);
  Result<void> addDevice(std::shared_ptr<Device> device, Context streamCtx, CancelFunc cancel)
      NW_EXCLUDES(devicesLock_);
  Result<void> handleNewSchedules(const std::string& key, std::vector<DeviceSchedule> schedules)
      NW_EXCLUDES(devicesLock_);
  void pause(const std::string& key) NW_EXCLUDES(devicesLock_);
  Result<void> resume(const std::string& key) NW_EXCLUDES(devicesLock_);
  void cancelGetSchedules(const std::string& key) NW_EXCLUDES(cancelFuncLocks_);
  void retryGetSchedules(const std::string& key) NW_EXCLUDES(devicesLock_, cancelFuncLocks_);
  void retryRoutine(std::shared_ptr<retryState> st);

  DoerPtr doer_;
  Config config_;
  TimeSourcePtr time_ = SystemTime();
  std::shared_ptr<StreamIO> io_;
  bool ownIO_ = false;
  Nanos minRetryBackoff_ = std::chrono::seconds(1);
  Nanos streamReadDeadline_ = kDefaultStreamReadDeadline;
  std::function<bool(const std::string&)> authSystemRTSPOverHTTP_ = [](const std::string&) { return false; };
  std::function<void(EventSenderOptions&)> senderOptions_;
  std::shared_ptr<const NiceNames> niceNames_;
  std::shared_ptr<eventSender> sender_;
  std::unique_ptr<schedulesGetter> getter_;
  WorkerPool pool_{WorkerPoolOptions{.Name = "metadata-schedules", .Workers = kFetchWorkers, .QueueCapacity = 8192}};
  Context root_ = Context::Background();
  CancelFunc rootCancel_;

  mutable Mutex devicesLock_;
  std::map<std::string, ongoingMetadataStreamDevice> devices_ NW_GUARDED_BY(devicesLock_);
  mutable Mutex cancelFuncLocks_;
  std::map<std::string, CancelFunc> cancelGetSchedulesFuncs_ NW_GUARDED_BY(cancelFuncLocks_);
};

}  // namespace nw::metadataevents
