/*
 * Queues metadata events per device and posts them to the backend from a bounded number of
 * workers. sendMetadataEvent only wraps the event and appends it to its device's queue, dropping
 * the oldest events when a byte bound is reached; drain jobs on the pool take the events out, one
 * device after another, and post them with retries. The queues, the ready list and the counters
 * are shared under mu_, which is not held while sending. Start must come before the first event.
 */
#include "deviceevents/metadataevents/cloudevents.hpp"

#include "deviceevents/metadataevents/schedules.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {

eventSender::eventSender(EventSenderOptions options)
    : options_(std::move(options)),
      pool_(WorkerPoolOptions{.Name = "metadata event senders",
                              .Workers = std::max<size_t>(1, options_.Senders),
                              .QueueCapacity = std::max<size_t>(1, options_.Senders)}) {
  // sendMetadataEvent and the retries use the clock without a null check.
  if (!options_.Time) options_.Time = SystemTime();
}

eventSender::~eventSender() { Stop(); }

// Stop leaves started_ set, so a sender can be started only once.
Result<void> eventSender::Start(const Context& ctx) {
  {
    MutexLock l(mu_);
    if (started_) return Err("event sender already started");
    started_ = true;
    ctx_ = ctx;
  }
  return pool_.Start(ctx);
}

// The pool is stopped before mu_ is taken, because a running drain needs mu_ to finish. Events
// still waiting are discarded and not added to dropped_.
void eventSender::Stop() {
  (void)pool_.Stop();
  std::map<std::string, DeviceQueue> gone;  // released after the lock
  MutexLock l(mu_);
  gone.swap(queues_);
  ready_.clear();
  waiting_ = 0;
  waitingBytes_ = 0;
}

uint64_t eventSender::Dropped() const {
  MutexLock l(mu_);
  return dropped_;
}

size_t eventSender::Waiting() const {
  MutexLock l(mu_);
  return waiting_;
}

size_t eventSender::WaitingBytes() const {
  MutexLock l(mu_);
  return waitingBytes_;
}

// Needs mu_ held and a queue that is not empty. Sending and dropping both remove events through
// here, which keeps the queue's bytes and the two totals in step.
eventSender::Job eventSender::takeOldestLocked(DeviceQueue& q) {
  Job job = std::move(q.jobs.front());
  q.jobs.pop_front();
  q.bytes -= job.Bytes();
  --waiting_;
  waitingBytes_ -= job.Bytes();
  return job;
}

// Returns true only for the first drop of a run, so that a long overload is warned of once per
// device. The run ends when an event of that device is queued without a drop of its own.
bool eventSender::dropOldestLocked(DeviceQueue& q) {
  (void)takeOldestLocked(q);
  ++dropped_;
  const bool first = !q.dropping;
  q.dropping = true;
  return first;
}

// Success means that the event was accepted, not delivered: an oversized event is dropped with a
// warning and still returns success, and a later failure to send is only logged.
Result<void> eventSender::sendMetadataEvent(const Context&, const std::string& deviceKey,
                                            const std::string& fullNiceName, const EventJSON& event) {
  auto envelope = createMetadataEvent(NewUUIDText(), options_.Time->Now(), options_.config.OrgID, deviceKey,
                                      fullNiceName, event);
  std::string body = JSONText(envelope);
  nw::log::Infof("Sending event topic: %s, OrgId: %s, SiteId: %s", event.Topic, options_.config.OrgID,
                 options_.config.SiteID);
  Job job{deviceKey, event.Topic, std::move(body)};
  const size_t size = job.Bytes();
  bool startDrain = false;
  std::vector<std::string> firstDrops;  // devices whose drops begin, warned after the lock
  {
    MutexLock l(mu_);
    if (!started_ || ctx_.Done()) return Err("event sender is not running");
    // Past this check the event fits into an empty queue, so the dropping loops below can end.
    if (size > options_.QueueBytesPerDevice || size > options_.QueueBytes) {
      ++dropped_;
      l.Unlock();
      nw::log::Warnf("[%s] an event of %d bytes is larger than the queue's bound: it is dropped", deviceKey, size);
      return {};
    }
    // A device is in ready_ as long as it has an entry here: the entry is
    // made here and erased by the drain when it finds it empty.
    auto [at, made] = queues_.try_emplace(deviceKey);
    auto& q = at->second;
    if (made) ready_.push_back(deviceKey);
    bool dropped = false;
    // With a bound of 100 and events of 40 and 50 waiting, a new one of 30 drops the 40 and leaves
    // 80.
    while (!q.jobs.empty() && q.bytes + size > options_.QueueBytesPerDevice) {
      if (dropOldestLocked(q)) firstDrops.push_back(deviceKey);
      dropped = true;
    }
    // For the total bound, the device with the most waiting bytes gives up its oldest event, so a
    // busy device does not push out the quiet ones. It may be the sending device itself.
    while (waitingBytes_ + size > options_.QueueBytes) {
      auto most = queues_.end();
      for (auto it = queues_.begin(); it != queues_.end(); ++it)
        if (!it->second.jobs.empty() && (most == queues_.end() || it->second.bytes > most->second.bytes)) most = it;
      if (most == queues_.end()) break;
      if (dropOldestLocked(most->second)) firstDrops.push_back(most->first);
      if (&most->second == &q) dropped = true;
    }
    if (!dropped) q.dropping = false;
    q.jobs.push_back(std::move(job));
    q.bytes += size;
    ++waiting_;
    waitingBytes_ += size;
    // Counted under the lock before the job is submitted, so that concurrent callers cannot start
    // more than `Senders` drains.
    if (active_ < options_.Senders) {
      ++active_;
      startDrain = true;
    }
  }
  for (const auto& key : firstDrops)
    nw::log::Warnf("[%s] the cloud takes events slower than the devices send them: the oldest waiting events are dropped",
                   key);
  if (startDrain) {
    auto r = pool_.TrySubmit([this](const Context& c) { drain(c); });
    if (!r) {
      MutexLock l(mu_);
      // Gives the place back; the event stays queued for a running drain or for one that a later
      // event starts.
      --active_;
    }
  }
  return {};
}

void eventSender::drain(const Context& ctx) {
  while (true) {
    Job job;
    {
      MutexLock l(mu_);
      // The empty check and the decrement share one lock: a new event is either seen here or finds
      // the lower count and starts a drain, so none is left behind.
      if (ready_.empty() || ctx.Done()) {
        --active_;
        return;
      }
      std::string key = std::move(ready_.front());
      ready_.pop_front();
      auto it = queues_.find(key);
      if (it == queues_.end()) continue;
      if (it->second.jobs.empty()) {  // its events were dropped for others
        queues_.erase(it);
        continue;
      }
      job = takeOldestLocked(it->second);
      // The device goes to the back of the line after one event: with three events for A and one
      // for B, a single drain sends A, B, A, A. It is listed again before its event is sent, so
      // several drains can send for one device at the same time.
      if (!it->second.jobs.empty())
        ready_.push_back(key);
      else
        queues_.erase(it);
    }
    if (auto r = retrySendMetadataEvent(ctx_, job.key, job.body, 3); !r)
      nw::log::Infof("could not send event: %s", r.error());
  }
}

// Only statuses of 500 and above are retried, a second apart; a failed request returns at once,
// and 202 is the only success. Each attempt sends the same body under a new correlation id.
Result<void> eventSender::retrySendMetadataEvent(const Context& ctx, const std::string& deviceKey,
                                                 const std::string& body, int attempts) const {
  for (int i = 0; i < attempts; ++i) {
    std::string corrID = Sprintf("vexo-metadata-events-%s-%s", deviceKey, NewUUIDText());
    nw::log::Infof("Sending event to backend, corrId: %s", corrID);
    auto [reqCtx, cancel] = WithTimeoutOn(ctx, defaultReqTimeout, *options_.Time);
    httpclient::Request req{.Method = "POST", .URL = Sprintf("%s/events", options_.config.BackendURL), .Ctx = reqCtx};
    req.SetBody(body);
    req.Header.Set("User-Agent", "VEXOMetadataService");
    req.Header.Set("x-vexo-correlation-id", corrID);
    req.Header.Set("Content-Type", "application/json");
    auto resp = options_.doer->Do(std::move(req));
    if (!resp) {
      cancel();
      return Err("could not send request: %w", resp.error());
    }
    int code = resp->StatusCode;
    if (code >= 500) {
      resp->Body->Close();
      cancel();
      if (!options_.Time->Sleep(ctx, std::chrono::seconds(1))) return Err("could not send request: %w", *ctx.Err());
      continue;
    }
    if (code == 202) {
      resp->Body->Close();
      cancel();
      return {};
    }
    auto text = resp->Body->ReadAll(1 << 20);
    resp->Body->Close();
    cancel();
    if (!text) return Err("failed to send event to backend, statusCode %d", code);
    return Err("failed to send event to backend, statusCode %d, body: %s", code, *text);
  }
  return Err("failed to send event to backend after %d attempts", attempts);
}

}  // namespace nw::metadataevents
