#include "deviceevents/metadataevents/collector.hpp"

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::metadataevents {

namespace {

Error AlreadyAdded(const std::string& id) {
  return Error::WithPayload(Sprintf("add metadata device: device %s already added", id), DeviceAlreadyAddedError{id});
}

Error DoesNotExist(const std::string& id, const std::string& serial) {
  return Error::WithPayload(
      Sprintf("device %s has not been started. Use the Start method to start the metadata subscription", id),
      DeviceDoesNotExistError{id, serial});
}

constexpr auto kMaxRetryBackoff = std::chrono::hours(2);

}  // namespace

CollectorOption WithAuthRtspOverHTTP(std::function<bool(const std::string&)> f) {
  return [f = std::move(f)](MetadataEventCollector& c) { c.authSystemRTSPOverHTTP_ = f; };
}
CollectorOption WithTime(TimeSourcePtr time) {
  return [time = std::move(time)](MetadataEventCollector& c) { c.time_ = time; };
}
CollectorOption WithStreamIO(std::shared_ptr<StreamIO> io) {
  return [io = std::move(io)](MetadataEventCollector& c) { c.io_ = io; };
}
CollectorOption WithMinRetryBackoff(Nanos d) {
  return [d](MetadataEventCollector& c) { c.minRetryBackoff_ = d; };
}
CollectorOption WithSenderOptions(std::function<void(EventSenderOptions&)> f) {
  return [f = std::move(f)](MetadataEventCollector& c) { c.senderOptions_ = f; };
}
CollectorOption WithStreamReadDeadline(Nanos d) {
  return [d](MetadataEventCollector& c) { c.streamReadDeadline_ = d; };
}

// One pending schedules retry.
struct MetadataEventCollector::retryState {
  retryState(std::string k, Context c, Nanos min)
      : key(std::move(k)), ctx(std::move(c)), backoff(min, kMaxRetryBackoff, 3.0, true) {}
  std::string key;
  Context ctx;
  Backoff backoff;
  Mutex mu;
  TimerHandle timer NW_GUARDED_BY(mu);
  DoneRegistration reg;
};

std::shared_ptr<MetadataEventCollector> MetadataEventCollector::NewMetadataEventCollector(
    DoerPtr doer, Config config, std::vector<CollectorOption> options) {
  auto c = std::shared_ptr<MetadataEventCollector>(new MetadataEventCollector(std::move(doer), std::move(config)));
  for (auto& o : options) o(*c);
  EventSenderOptions so{.config = c->config_, .doer = c->doer_, .Time = c->time_};
  if (c->senderOptions_) c->senderOptions_(so);
  c->sender_ = std::make_shared<eventSender>(std::move(so));
  c->getter_ = std::make_unique<schedulesGetter>(c->config_, c->doer_, c->time_);
  c->niceNames_ = std::make_shared<NiceNames>();
  if (!c->io_) {
    c->io_ = std::make_shared<StreamIO>();
    c->ownIO_ = true;
  }
  return c;
}

MetadataEventCollector::~MetadataEventCollector() { (void)StopWorkers(); }

Result<void> MetadataEventCollector::StartWorkers(const Context& ctx) {
  auto [root, cancel] = WithCancel(ctx);
  root_ = root;
  rootCancel_ = cancel;
  if (auto r = sender_->Start(ctx); !r) return r;
  if (auto r = pool_.Start(ctx); !r) return r;
  if (ownIO_)
    if (auto r = io_->Start(ctx); !r) return r;
  return {};
}

Result<void> MetadataEventCollector::StopWorkers(Nanos bound) {
  // Fetches in progress end too, so the pool stops at once.
  rootCancel_();
  StopAll();
  auto r = pool_.Stop(bound);
  if (ownIO_) (void)io_->Stop(bound);
  sender_->Stop();
  return r;
}

Result<DeviceIdentity> MetadataEventCollector::registerDevice(std::shared_ptr<Device> device) {
  if (auto u = device->getMetadataMediaAmpURL(); !u) return Unexpected(u.error());
  if (auto v = device->ValidateUsername(); !v) return Unexpected(v.error());
  DeviceIdentity id{device->ID(), device->SerialNumber()};
  auto [streamCtx, cancel] = WithCancel(root_);
  if (auto r = addDevice(std::move(device), streamCtx, cancel); !r) {
    cancel();
    return Unexpected(r.error());
  }
  return id;
}

Result<void> MetadataEventCollector::Start(std::shared_ptr<Device> device) {
  auto id = registerDevice(std::move(device));
  if (!id) return Unexpected(id.error());
  return UpdateSchedules(*id);
}

Result<void> MetadataEventCollector::StartLater(std::shared_ptr<Device> device) {
  auto id = registerDevice(std::move(device));
  if (!id) return Unexpected(id.error());
  // The pool's tasks end before the collector does (StopWorkers joins them).
  auto submitted = pool_.TrySubmit([this, id = *id](const Context&) {
    // A device stopped meanwhile (it left the site) has nothing to start.
    if (auto r = UpdateSchedules(id); !r && !r.error().As<DeviceDoesNotExistError>())
      nw::log::Warnf("Failed to start metadata events for device %s: %s", id.ID, r.error());
  });
  if (!submitted) retryGetSchedules(id->ID);
  return {};
}

Result<void> MetadataEventCollector::addDevice(std::shared_ptr<Device> device, Context streamCtx, CancelFunc cancel) {
  auto streamer = streamDevice::New(StreamDeviceParams{
      .device = device,
      .sender = sender_,
      .names = niceNames_,
      .authRtspOverHTTPFunc = authSystemRTSPOverHTTP_,
      .io = io_,
      .time = time_,
      .readDeadline = streamReadDeadline_,
  });
  std::string key = device->ID();
  MutexLock l(devicesLock_);
  if (devices_.count(key)) return Unexpected(AlreadyAdded(key));
  devices_[key] = ongoingMetadataStreamDevice{
      .streamer = std::move(streamer),
      .device = std::move(device),
      .streamCtx = std::move(streamCtx),
      .cancel = std::move(cancel),
      .isPaused = true,
  };
  return {};
}

void MetadataEventCollector::Stop(const std::string& deviceID) {
  CancelFunc cancel;
  {
    MutexLock l(devicesLock_);
    auto it = devices_.find(deviceID);
    if (it != devices_.end()) {
      cancel = std::move(it->second.cancel);
      devices_.erase(it);
    }
  }
  cancel();
  cancelGetSchedules(deviceID);
}

void MetadataEventCollector::StopAll() {
  std::vector<std::pair<std::string, CancelFunc>> gone;
  {
    MutexLock l(devicesLock_);
    for (auto& [k, d] : devices_) gone.emplace_back(k, std::move(d.cancel));
    devices_.clear();
  }
  for (auto& [k, cancel] : gone) {
    cancel();
    cancelGetSchedules(k);
  }
}

bool MetadataEventCollector::IsDeviceStarted(const std::string& deviceID) const {
  MutexLock l(devicesLock_);
  return devices_.count(deviceID) != 0;
}

bool MetadataEventCollector::IsRunning(const std::string& deviceID) const {
  MutexLock l(devicesLock_);
  auto it = devices_.find(deviceID);
  return it != devices_.end() && !it->second.isPaused;
}

bool MetadataEventCollector::HasPendingRetry(const std::string& deviceID) const {
  MutexLock l(cancelFuncLocks_);
  return cancelGetSchedulesFuncs_.count(deviceID) != 0;
}

Result<void> MetadataEventCollector::UpdateSchedules(const DeviceIdentity& id) {
  std::string key;
  {
    MutexLock l(devicesLock_);
    if (devices_.count(id.ID))
      key = id.ID;
    else if (devices_.count(id.SerialNumber))
      key = id.SerialNumber;
  }
  if (key.empty()) return Unexpected(DoesNotExist(id.SerialNumber, id.SerialNumber));
  cancelGetSchedules(key);
  SchedulesFetch fetch = getter_->getDeviceSchedules(root_, key);
  if (fetch.retry) {
    retryGetSchedules(key);
    return {};
  }
  if (fetch.err) return Unexpected(*fetch.err);
  return handleNewSchedules(key, std::move(fetch.schedules));
}

Result<void> MetadataEventCollector::handleNewSchedules(const std::string& key, std::vector<DeviceSchedule> schedules) {
  bool empty = schedules.empty();
  {
    MutexLock l(devicesLock_);
    auto it = devices_.find(key);
    if (it == devices_.end()) return Unexpected(DoesNotExist(key, ""));
    it->second.device->updateSchedules(std::move(schedules));
  }
  if (empty) {
    pause(key);
    return {};
  }
  if (auto r = resume(key); !r) return Err("failed to resume device %s: %w", key, r.error());
  return {};
}

void MetadataEventCollector::pause(const std::string& key) {
  CancelFunc cancel;
  {
    MutexLock l(devicesLock_);
    auto it = devices_.find(key);
    if (it == devices_.end()) return;
    it->second.isPaused = true;
    cancel = it->second.cancel;
  }
  cancel();
}

Result<void> MetadataEventCollector::resume(const std::string& key) {
  std::shared_ptr<streamDevice> streamer;
  Context streamCtx = Context::Background();
  {
    MutexLock l(devicesLock_);
    auto it = devices_.find(key);
    if (it == devices_.end()) return Unexpected(DoesNotExist(key, ""));
    if (!it->second.isPaused) return {};
    // The stream lives under the device's context, whoever resumed it.
    auto [ctx, cancel] = WithCancel(root_);
    it->second.streamCtx = ctx;
    it->second.cancel = cancel;
    it->second.isPaused = false;
    streamer = it->second.streamer;
    streamCtx = ctx;
  }
  // Returns at once: the stream runs on the I/O threads.
  streamer->StartMetadataStreamRoutineWithRetry(streamCtx);
  return {};
}

void MetadataEventCollector::cancelGetSchedules(const std::string& key) {
  CancelFunc cancel;
  {
    MutexLock l(cancelFuncLocks_);
    auto it = cancelGetSchedulesFuncs_.find(key);
    if (it == cancelGetSchedulesFuncs_.end()) return;
    cancel = std::move(it->second);
    cancelGetSchedulesFuncs_.erase(it);
  }
  cancel();
}

void MetadataEventCollector::retryGetSchedules(const std::string& key) {
  auto [ctx, cancel] = WithCancel(root_);
  auto st = std::make_shared<retryState>(key, ctx, minRetryBackoff_);
  CancelFunc old;
  {
    MutexLock l(cancelFuncLocks_);
    auto& slot = cancelGetSchedulesFuncs_[key];
    old = std::move(slot);
    slot = cancel;
  }
  old();
  // A fetch that was under way when the device was stopped must not leave
  // a retry behind: the slot is set first, so either Stop (which removes
  // the device, then the slot) sees it, or this sees the device gone.
  bool present = false;
  {
    MutexLock l(devicesLock_);
    present = devices_.count(key) != 0;
  }
  if (!present) {
    cancelGetSchedules(key);
    return;
  }
  // The wait ends with the retry: its timer is stopped, no fetch follows.
  st->reg = ctx.OnDone([w = std::weak_ptr<retryState>(st)] {
    if (auto s = w.lock()) {
      MutexLock l(s->mu);
      s->timer.Stop();
    }
  });
  retryRoutine(st);
}

void MetadataEventCollector::retryRoutine(std::shared_ptr<retryState> st) {
  if (st->ctx.Done()) return;
  Nanos wait = st->backoff.Duration();
  std::weak_ptr<MetadataEventCollector> weak = weak_from_this();
  auto timer = time_->AfterFunc(wait, [weak, st] {
    auto self = weak.lock();
    if (!self || st->ctx.Done()) return;
    // The pool's tasks end before the collector does (StopWorkers joins
    // them), so they need no reference of their own.
    MetadataEventCollector* c = self.get();
    auto submitted = self->pool_.TrySubmit([c, st](const Context&) {
      auto* self = c;
      if (st->ctx.Done()) return;
      SchedulesFetch fetch = self->getter_->getDeviceSchedules(st->ctx, st->key);
      if (st->ctx.Done()) return;
      if (!fetch.err) {
        if (auto r = self->handleNewSchedules(st->key, std::move(fetch.schedules)); !r)
          nw::log::Errorf("Could not handle new schedules: %s", r.error());
        return;
      }
      nw::log::Infof("Could not get schedules: %s", *fetch.err);
      if (fetch.retry) {
        self->retryRoutine(st);
        return;
      }
      nw::log::Errorf("Failed retry when getting schedules: %s", *fetch.err);
    });
    // A full pool waits for the next turn.
    if (!submitted) self->retryRoutine(st);
  });
  MutexLock l(st->mu);
  st->timer = std::move(timer);
  if (st->ctx.Done()) st->timer.Stop();
}

void MetadataEventCollector::UpdateAllSchedules() {
  std::vector<DeviceIdentity> ids;
  {
    MutexLock l(devicesLock_);
    for (const auto& [k, d] : devices_) ids.push_back({d.device->ID(), d.device->SerialNumber()});
  }
  for (auto& id : ids) {
    auto r = pool_.TrySubmit([this, id](const Context&) {
      if (auto u = UpdateSchedules(id); !u)
        nw::log::Infof("Failed to update schedules for device %s, err: %s", Sprintf("{%s %s}", id.ID, id.SerialNumber),
                       u.error());
    });
    if (!r)
      nw::log::Infof("Failed to update schedules for device %s, err: %s", Sprintf("{%s %s}", id.ID, id.SerialNumber),
                     r.error());
  }
}

}  // namespace nw::metadataevents
