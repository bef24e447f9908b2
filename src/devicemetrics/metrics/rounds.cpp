/*
 * Drives the diagnostics work of one site from a single loop: check the opt-in, list the devices,
 * run a round, report counts, wait for the next tick. Inside a round FullFill gives each unit a
 * timer, the timer passes the unit to the worker pool, and the Processor fetches its document
 * through DeviceProxyClient and hands it to the relayer. The loop's thread only waits; a count of
 * pending units, shared under a mutex by timers, workers and that thread, tells when the round is
 * over. Everything the workers borrow must outlive that count, and at the stop the consumers and
 * the relayer are closed after the last round has drained.
 */
#include "devicemetrics/metrics/rounds.hpp"

#include <ctime>

#include "devicemetrics/metrics/chunker.hpp"
#include "host/deviceauth/auth.hpp"
#include "http/url.hpp"

namespace nw::metrics {

// The multiplication wraps modulo 2^32 by design. The result depends on the serial's bytes alone,
// so a device keeps its slot from round to round and across restarts; two serials may share a
// slot.
uint32_t secondFromSerialNumber(std::string_view serial) {
  uint32_t h = 2166136261u;
  for (unsigned char c : serial) {
    h ^= c;
    h *= 16777619u;
  }
  return h % 3600u;
}

// The offset is seconds east of UTC in force at t, daylight saving included, so it can differ
// between two calls. If the conversion fails the offset is zero and slots follow UTC.
Nanos LocalOffset(TimePoint t) {
  std::time_t tt = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return Nanos::zero();
  return std::chrono::seconds(tm.tm_gmtoff);
}

// With slot 100 and a local clock 3500 s into the hour, the wait is (100 - 3500 + 3600) % 3600 =
// 200 s. A slot equal to the current second gives 0, not a full period. With a period of 900, slot
// 2000 becomes 200.
Nanos shouldWaitFor(uint32_t slot, TimePoint now, const std::function<Nanos(TimePoint)>& utcOffset, uint32_t period) {
  // A period of 0 means the full hour; it would otherwise divide by zero below.
  const int64_t p = period == 0 ? 3600 : period;
  Nanos offset = utcOffset ? utcOffset(now) : LocalOffset(now);
  // Fractions of a second are floored away, so a timer set late in a second still fires within its
  // slot's second.
  auto local = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch() + offset).count();
  // The remainder of a negative number is negative in C++; adding p and reducing again keeps s
  // within 0 to p - 1.
  int64_t s = ((local % p) + p) % p;
  int64_t wait = (static_cast<int64_t>(slot % p) - s + p) % p;
  return std::chrono::seconds(wait);
}

// At Unix second 1700000000 the site "ab" gets "6553f1006162". Rounds of one site started within
// the same second would share an ID.
std::string RoundID(TimePoint now, std::string_view siteID) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string out = Sprintf("%x", static_cast<uint64_t>(secs));
  static const char* d = "0123456789abcdef";
  for (unsigned char c : siteID) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::vector<WorkUnit> NwAdapter::GetDevices(Logger* log) const {
  return NwDeviceToWorkUnit(siteID_, orgID_, endpoint_, clientIDs_, devices_->GetDevices(), track_, location_.country,
                            location_.usState, log);
}

// The device is looked up before the request is built, so an unknown serial or a bad URL returns
// an error without anything being sent to the device.
Result<DeviceProxyClient::Prepared> DeviceProxyClient::prepare(const Context& ctx, const std::string& method,
                                                               const WorkUnit& unit, const std::string& contentType,
                                                               const std::string& url, std::string body) {
  auto device = devices_->GetDevice(unit.GetSerialNumber());
  if (!device) return Unexpected(device.error());
  auto parsed = http::ParseURL(url);
  if (!parsed) return Err("parse unit address failed: %w", parsed.error());
  // A fresh layer per request: it starts without a stored challenge, with
  // the credentials of the round's device list. Basic only over HTTPS.
  bool https = parsed->Scheme == "https";
  auto auth = deviceauth::NewAuthTransport(transport_, device->Username, device->Password, [https] { return https; });
  httpclient::Request req{.Method = method, .URL = url, .Ctx = ctx};
  // Without a body the content type is dropped as well, which is why StartPerform can pass both as
  // empty.
  if (!body.empty()) {
    if (!contentType.empty()) req.Header.Set("Content-Type", contentType);
    req.SetBody(std::move(body));
  }
  return Prepared{std::move(auth), std::move(req)};
}

// A response of whatever status counts as success here; only a missing one is logged. Muting needs
// both the flag and an ended context, so real failures during normal running still reach the log.
// It is static so that the asynchronous callback can use it without the client.
void DeviceProxyClient::noteFailure(const Result<httpclient::Response>& resp, const Context& ctx, Logger* log,
                                    bool mute) {
  if (resp) return;
  bool muted = mute && ctx.Done();
  if (!muted && log) log->Errorf("Failed to get data response: %s", resp.error().Message());
}

Result<httpclient::Response> DeviceProxyClient::Perform(const Context& ctx, const std::string& method,
                                                        const WorkUnit& unit, const std::string& contentType,
                                                        const std::string& url, std::string body) {
  auto p = prepare(ctx, method, unit, contentType, url, std::move(body));
  if (!p) return Unexpected(p.error());
  auto resp = p->auth->RoundTrip(p->req);
  noteFailure(resp, ctx, log_.get(), mute_);
  return resp;
}

void DeviceProxyClient::StartPerform(const Context& ctx, const std::string& method, const WorkUnit& unit,
                                     const std::string& url, httpclient::ResponseFunc done) {
  auto p = prepare(ctx, method, unit, "", url, "");
  // When preparation fails, done runs on the caller's thread before this method returns, so
  // callers must not hold a lock that done takes.
  if (!p) return done(Unexpected(p.error()));
  // The callback owns copies of the context, the logger pointer and the flag, and logs before done
  // takes the response away.
  p->auth->StartRoundTrip(std::move(p->req), [ctx, log = log_, mute = mute_, done = std::move(done)](
                                                 Result<httpclient::Response> resp) {
    noteFailure(resp, ctx, log.get(), mute);
    done(std::move(resp));
  });
}

namespace {

// pending counts the units not yet settled. Each unit must call Done exactly once, from its task,
// from a refused submit or from a timer stopped in time; a missed call would leave FullFill
// waiting forever.
struct RoundState {
  Mutex mu;
  CondVar cv;
  int pending NW_GUARDED_BY(mu) = 0;
  void Done() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    --pending;
    cv.NotifyAll();
  }
};

// Adapts the shared counter to the interface the Processor takes.
class Counter : public MetricsStatsPerformer {
 public:
  explicit Counter(std::shared_ptr<ServiceMetricsCounter> c) : c_(std::move(c)) {}
  void Increase() override { c_->Increase(); }

 private:
  std::shared_ptr<ServiceMetricsCounter> c_;
};

// Adapts the gateway client to the interface GetLocation takes.
class GatewayLocations : public LocationGetter {
 public:
  explicit GatewayLocations(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<std::pair<std::string, std::string>> GetLocation(const Context& ctx, const std::string& ip) override {
    return c_->GetLocation(ctx, ip);
  }

 private:
  std::shared_ptr<Client> c_;
};

// The round ticker: at most one tick kept.
struct Tick {
  Mutex mu;
  CondVar cv;
  // A flag and not a count: several ticks during a long round collapse into one.
  bool due NW_GUARDED_BY(mu) = false;
  void Fire() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    due = true;
    cv.NotifyAll();
  }
  // False when ctx ended first.
  bool Wait(const Context& ctx) NW_EXCLUDES(mu) {
    // Taking the mutex before notifying keeps the end of ctx from slipping in between the waiter's
    // check and its sleep. Registered before the lock below is taken, so a callback that runs at
    // once cannot block on this same thread.
    auto reg = ctx.OnDone([this] {
      MutexLock l(mu);
      cv.NotifyAll();
    });
    MutexLock l(mu);
    cv.Wait(mu, [&]() NW_REQUIRES(mu) { return due || ctx.Done(); });
    // An ended context wins over a tick that is also due, so no new round begins at the stop.
    if (ctx.Done()) return false;
    due = false;
    return true;
  }
};

}  // namespace

// Success means that every unit was settled, not that each one worked: single failures reach
// onError alone. An empty list returns success at once.
Result<void> FullFill(const Context& ctx, const std::vector<WorkUnit>& units, const std::string& siteID,
                      Processor& processor, WorkerPool& pool, TimeSource& time, const RoundOptions& options,
                      const std::function<void(const Error&)>& onError) {
  // Taken once, so all units carry the same ID however late in the period their slots fall.
  const std::string roundID = RoundID(time.Now(), siteID);
  auto state = std::make_shared<RoundState>();
  std::vector<TimerHandle> timers;
  for (const auto& unit : units) {
    Nanos wait = shouldWaitFor(secondFromSerialNumber(unit.GetSerialNumber()), time.Now(), options.UTCOffset,
                               options.SlotPeriodSeconds);
    {
      // Counted before the timer exists, because a wait of 0 may fire at once and pending must not
      // drop below zero.
      MutexLock l(state->mu);
      ++state->pending;
    }
    // The timer only hands the unit to the pool; the pool does the work.
    timers.push_back(time.AfterFunc(wait, [&pool, &processor, &time, ctx, state, unit, roundID, onError,
                                           limit = options.UnitLimit] {
      auto task = [&processor, &time, ctx, state, unit, roundID, onError, limit](const Context&) {
        // The limit starts when a worker picks the unit up, so time spent in the pool's queue does
        // not count against it.
        auto [uctx, cancel] = WithTimeoutOn(ctx, limit, time);
        auto r = processor.Process(uctx, roundID, unit);
        cancel();
        if (!r && onError) onError(Errorf("failed to process: %w", r.error()));
        // Last on purpose: after it FullFill may return, and the processor must no longer be in
        // use.
        state->Done();
      };
      // A refused unit is reported and given up for this round. Its task will never run, so it is
      // counted off here.
      if (auto s = pool.TrySubmit(task); !s) {
        if (onError) onError(Errorf("failed to process: %w", s.error()));
        state->Done();
      }
    }));
  }
  auto reg = ctx.OnDone([state] {
    MutexLock l(state->mu);
    state->cv.NotifyAll();
  });
  {
    MutexLock l(state->mu);
    state->cv.Wait(state->mu, [&]() NW_REQUIRES(state->mu) { return state->pending == 0 || ctx.Done(); });
    // If the last unit finishes as ctx ends, the round still counts as complete.
    if (state->pending == 0) return {};
  }
  // Ending: the units not begun are dropped, the running ones end with ctx.
  for (auto& t : timers)
    if (t.Stop()) state->Done();
  // Timers stopped above were counted off there; those that had already fired settle their own
  // units. This wait ignores ctx, since returning earlier would leave workers with dangling
  // references.
  MutexLock l(state->mu);
  state->cv.Wait(state->mu, [&]() NW_REQUIRES(state->mu) { return state->pending == 0; });
  return Unexpected(ctx.Err().value_or(Error("context canceled")));
}

void CollectMetrics(const Context& ctx, const CollectorParams& p, RoundOptions options) {
  // The collector's parameter overrides any slot period the caller put into options.
  options.SlotPeriodSeconds = p.SlotPeriodSeconds;
  auto time = p.Time ? p.Time : SystemTime();
  auto log = p.Log ? p.Log : std::make_shared<Logger>(time, nullptr);
  auto transport = options.DeviceTransport ? options.DeviceTransport
                                           : deviceauth::NoProxyShortKeepAliveClientWithHTTPS(Nanos::zero()).Transport();
  auto proxy = std::make_shared<DeviceProxyClient>(transport, p.Devices, log, false);
  // Uploads waiting for a sender are few: what the relayer holds for a slow
  // gateway is bounded by (senders + waiting + 1) batches of
  // RelayBatchBytes.
  auto relayer = std::make_shared<APIGWMessageRelayer>(
      ctx, p.OrgId, p.SiteId, p.Gateway, 20, std::chrono::seconds(300), log,
      ChunkerOptions{.Time = time, .Name = "qmx-relay", .SendQueue = 2, .MaxChunkBytes = p.RelayBatchBytes},
      p.UnsentSpool);
  (void)relayer->Start(ctx);
  // What the last run's stop kept goes before this run's documents.
  relayer->SendSpooled(ctx);
  auto logging = StartMetricsConsumer(std::make_shared<LoggingMetricsConsumer>("MC", log),
                                      [log](const Error& e) { log->Error(e.Message()); }, time);
  auto gateway = StartMetricsConsumer(
      std::make_shared<GatewayConsumer>(
          "qyx/mc", std::vector<Dimension>{{"IntegrationPoint", kPlatformDovrane}, {"DeploymentTrack", p.DeploymentTrack}},
          p.Gateway, std::chrono::seconds(600), std::chrono::seconds(60)),
      [log](const Error& e) { log->Errorf("MC metric publish failure: %s", e.Message()); }, time);
  auto fanout = std::make_shared<FanoutEmitter>(std::vector<std::shared_ptr<Emitter>>{gateway, logging});
  // Shared between the counter, which the Processor increases, and the loop, which sets it back to
  // zero each round.
  auto collected = std::make_shared<ProtectedInt>();
  auto counter = std::make_shared<ServiceMetricsCounter>(collected, "ActuallyCollected", fanout, time);
  auto collector = std::make_shared<UnitCollector>(proxy, "deviceDiagnostics", p.NWAppName, p.NWVersion);
  Processor processor(relayer, "dovrane-" + p.DeploymentTrack, p.ToolNameVersion, collector,
                      std::make_shared<Counter>(counter), time);
  log->Infof("Worker round minimum time: %.2f minutes",
             std::chrono::duration<double, std::ratio<60>>(p.RoundDuration).count());
  auto tick = std::make_shared<Tick>();
  ResettableTicker ticker(time, p.RoundDuration, [tick] { tick->Fire(); });
  // Set going before the first round, so round time is part of the period: with 60 minutes, a
  // round of 20 is followed by a wait of 40, and one of 70 by the next round at once.
  ticker.Reset();
  auto ipGetter = std::make_shared<CepIpGetter>(p.Cloud.IPEcho, p.CloudClient);
  auto locations = std::make_shared<GatewayLocations>(p.Gateway);
  CachedValue<Location> location(time, std::chrono::hours(24), [ipGetter, locations](const Context& c) -> Result<Location> {
    auto l = GetLocation(c, *ipGetter, *locations);
    if (!l) return Err("failed to get location: %w", l.error());
    return l;
  });
  // Devices sharing a slot can exceed the workers; the queue takes the surplus, and FullFill
  // reports what it refuses.
  WorkerPool pool({.Name = "qmx-units", .Workers = options.Workers, .QueueCapacity = 16384});
  (void)pool.Start(Context::Background());

  while (!ctx.Done()) {
    bool optedIn = false;
    {
      auto [c, cancel] = WithTimeoutOn(ctx, std::chrono::seconds(60), *time);
      auto in = p.OptIn ? p.OptIn->GetValue(c) : Result<bool>(false);
      cancel();
      if (!in) log->Errorf("Failed to obtain opt-in status: %v", in.error());
      // A failed lookup or an absent opt-in source counts as not opted in, so nothing is collected
      // on doubt.
      optedIn = in && *in;
    }
    if (optedIn) {
      fanout->Emit(NewMetric(*time, "OptinHas", "Count", 1));
      log->Info("Optin set, running the MC round");
      BrandingResponse branding;
      if (p.OrgBranding) {
        if (auto b = p.OrgBranding->GetValue(ctx)) branding = *b;
        else log->Warnf("Branding endpoint call failed, continuing without branding: %s", b.error().Message());
      }
      // Reset before any unit runs, so the number sent after the round covers this round only.
      collected->Set(0);
      Location where;
      if (auto l = location.GetValue(ctx)) where = *l;
      else log->Infof("Failed to get location, continuing with unknown: %s", l.error().Message());
      NwAdapter adapter(p.Devices, p.SiteId, p.OrgId, branding.Branding, branding.ClientIds, p.DeploymentTrack, where);
      NwDeviceCache cache([&] { return adapter.GetDevices(log.get()); },
                          [&](int n) { fanout->Emit(NewMetric(*time, "TotalTried", "Count", n)); });
      int n = cache.UpdateSuccessfully(ctx);
      if (n == 0) {
        log->Warn("zero devices found, skipping current round");
      } else {
        std::vector<WorkUnit> units;
        (void)cache.ForEach([&](WorkUnit u) { units.push_back(std::move(u)); });
        auto r = FullFill(ctx, units, p.SiteId, processor, pool, *time, options,
                          [log](const Error& e) { log->Errorf("OneRoundIssue: %s", e.Message()); });
        // An error caused by the stop itself is expected and stays out of the log.
        if (!r && !ctx.Done()) log->Errorf("Failed to perform one round: %s", r.error().Message());
      }
      // Sent after empty and failed rounds too, so those are reported with the count they reached.
      if (auto s = counter->Send(); !s)
        log->Errorf("Failed to send number of devices data for processing: %s", s.error().Message());
    } else {
      fanout->Emit(NewMetric(*time, "OptinHasNot", "Count", 1));
      log->Info("Optin NOT set, skipping MC round");
    }
    if (auto dropped = log->TakeDropped()) {
      log->Warnf("%d records of the service's log were dropped: its queue was full", static_cast<int64_t>(dropped));
      fanout->Emit(NewMetric(*time, "LogRecordsDropped", "Count", static_cast<double>(dropped)));
    }
    if (!tick->Wait(ctx)) break;
  }
  ticker.Stop();
  if (auto s = counter->Send(); !s) log->Errorf("Failed to send MC metrics data for processing: %s", s.error().Message());
  // The last sends share the stop's budget; the documents it cannot send
  // stay in the spool.
  const Context final = p.Stop ? p.Stop->Final() : Context::Background();
  // ctx has ended by now, so the relayer uploads on this final context. The three closes share it
  // in turn: time used by the consumers is no longer there for the documents.
  gateway->Close(final);
  logging->Close(final);
  if (auto c = relayer->Close(final); !c)
    log->Errorf("Failed to close the message relayer: %s", c.error().Message());
  relayer->Stop();
  (void)pool.Stop();
}

}  // namespace nw::metrics
