#include "devicemetrics/metrics/cores.hpp"

#include <set>

#include "host/deviceauth/auth.hpp"
#include "httpclient/curl_transport.hpp"

namespace nw::metrics {

Result<std::vector<WorkUnit>> DeviceFilters::Filter(const Context& ctx, std::vector<WorkUnit> units) {
  for (const auto& f : filters_) {
    auto out = f->Filter(ctx, std::move(units));
    if (!out) return Err("failed to filter devices: %w", out.error());
    units = std::move(*out);
  }
  return units;
}

Result<std::vector<WorkUnit>> siteUploadRateLimitFilterer::Filter(const Context&, std::vector<WorkUnit> units) {
  if (counts_->uploaded.load() < maxAllowedUploads_) return units;
  return std::vector<WorkUnit>{};
}

void siteUploadRateLimitFilterer::uploadedCorefilesUpdater(const Context& ctx) {
  const int64_t now = UnixNano(time_->Now());
  const int64_t period = std::chrono::duration_cast<Nanos>(period_).count();
  int64_t start = now, uploaded = 0;
  if (!stateFile_.empty())
    if (auto st = ReadStateFile(stateFile_, log_.get())) {
      auto since = st->contains("since") && (*st)["since"].is_string() ? ParseRFC3339((*st)["since"].get<std::string>())
                                                                        : Result<TimePoint>(Err("no since"));
      auto count = st->contains("uploaded") && (*st)["uploaded"].is_number_integer() ? (*st)["uploaded"].get<int64_t>() : -1;
      if (since && count >= 0 && period > 0 && UnixNano(*since) <= now) {
        // The periods go on from the stored start; a count of a period that
        // has ended is the reset that the stop missed.
        int64_t elapsed = (now - UnixNano(*since)) / period;
        start = UnixNano(*since) + elapsed * period;
        uploaded = elapsed == 0 ? count : 0;
      }
    }
  counts_->uploaded = uploaded;
  counts_->periodStartNs = start;
  // The tick holds what it touches: it may still run while the filter goes.
  reset_ = std::make_shared<ResettableTicker>(time_, period_, [counts = counts_, time = time_, log = log_] {
    int64_t n = counts->uploaded.exchange(0);
    counts->periodStartNs = UnixNano(time->Now());
    if (log) log->Debugf("Reset number of uploaded corefiles: %d", n);
  });
  reset_->ResetAfter(Nanos(start + period - now));
  stopReset_ = ctx.OnDone([t = reset_] { t->Stop(); });
}

void siteUploadRateLimitFilterer::SuccessfulCoreUploadMessage() {
  int64_t n = counts_->uploaded.fetch_add(1) + 1;
  if (stateFile_.empty()) return;
  MutexLock l(stateMu_);
  // The latest count wins: a write that comes after a later upload's
  // carries that one's count too.
  n = std::max(n, counts_->uploaded.load());
  nlohmann::json st{{"uploaded", n}, {"since", FormatRFC3339Nano(FromUnixNano(counts_->periodStartNs.load()))}};
  if (auto w = WriteStateFile(stateFile_, st); !w && log_)
    log_->Errorf("failed to keep the number of uploaded corefiles: %v", w.error());
}

Result<std::vector<WorkUnit>> QyxConfigDeviceFilterer::Filter(const Context& ctx, std::vector<WorkUnit> units) {
  std::vector<FwVersionDevice> asked;
  asked.reserve(units.size());
  for (const auto& u : units) asked.push_back({u.GetSerialNumber(), u.GetFirmwareVersion()});
  auto answer = apigw_->GetDevicesToListenCoredumpsOn(ctx, asked);
  if (!answer) return Err("failed to call qyx config: %w", answer.error());
  std::vector<WorkUnit> out;
  for (const auto& d : *answer)
    for (const auto& u : units)
      if (u.GetSerialNumber() == d.SerialNumber) {
        out.push_back(u);
        break;
      }
  return out;
}

void listenManager::ListenOnDevices(const std::vector<WorkUnit>& units) {
  std::set<std::string> wanted;
  for (const auto& u : units) wanted.insert(u.GetSerialNumber());
  std::vector<std::string> gone;
  {
    MutexLock l(mu_);
    for (const auto& [serial, _] : current_state_)
      if (!wanted.contains(serial)) gone.push_back(serial);
  }
  for (const auto& s : gone) despawn(s);
  for (const auto& u : units) {
    bool running = false;
    {
      MutexLock l(mu_);
      running = current_state_.contains(u.GetSerialNumber());
    }
    if (!running) spawn(u);
  }
}

int listenManager::ActiveListeners() {
  MutexLock l(mu_);
  return static_cast<int>(current_state_.size());
}

void listenManager::spawn(const WorkUnit& unit) {
  auto [ctx, cancel] = WithCancel(root_);
  auto log = Logger::WithField(log_, "serial_number", unit.GetSerialNumber());
  listen_(ctx, unit, log);
  {
    MutexLock l(mu_);
    current_state_[unit.GetSerialNumber()] = listenUnit{unit, cancel};
  }
  log->Debug("Spawning core collection");
}

void listenManager::despawn(const std::string& serial) {
  std::optional<listenUnit> entry;
  {
    MutexLock l(mu_);
    auto it = current_state_.find(serial);
    if (it == current_state_.end()) return;
    entry = std::move(it->second);
    current_state_.erase(it);
  }
  // Cancelled outside the lock: the listener's own end runs from it.
  entry->cancel();
  if (log_) log_->Debugf("Despawning core collection for %s", serial);
}

void listenManager::StopAll() {
  std::vector<std::string> serials;
  {
    MutexLock l(mu_);
    for (const auto& [s, _] : current_state_) serials.push_back(s);
  }
  for (const auto& s : serials) despawn(s);
}

Result<std::vector<WorkUnit>> coreCoordinator::devicesToListenTo(const Context& ctx) {
  auto in = optin_->GetValue(ctx);
  if (!in) return Err("failed to get corelistener optin status: %w", in.error());
  if (!*in) return std::vector<WorkUnit>{};
  auto units = deviceGetter_();
  size_t read = units.size();
  auto kept = deviceFilterer_->Filter(ctx, std::move(units));
  if (!kept) return Err("could not filter device list: %w", kept.error());
  log_->Infof("number of devices after filtering: %d/%d", kept->size(), read);
  return kept;
}

void coreCoordinator::round(const Context& ctx) {
  auto list = devicesToListenTo(ctx);
  if (!list) {
    log_->Errorf("Fetching which devices to listen to failed: %s", list.error().Message());
    list = std::vector<WorkUnit>{};
  }
  listenManager_->ListenOnDevices(*list);
}

void coreCoordinator::Start(const Context& ctx) {
  bool first = true;
  RunEvery(ctx, *time_, std::chrono::seconds(1200), [&] {
    round(ctx);
    if (!first) return;
    first = false;
    auto emit = [metrics = serviceMetricsEmitter_, manager = listenManager_, time = time_] {
      metrics->Emit(NewMetric(*time, "CoreDumpActiveListeners", "Count", manager->ActiveListeners()));
    };
    emit();
    activeListeners_ = Ticker(*time_, std::chrono::hours(1), emit);
    activeListeners_.StopWhenDone(ctx);
  });
  activeListeners_.Stop();
}

namespace {

class GatewayFilter : public firmwareGetter {
 public:
  explicit GatewayFilter(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<std::vector<FwVersionDevice>> GetDevicesToListenCoredumpsOn(const Context& ctx,
                                                                     const std::vector<FwVersionDevice>& d) override {
    return c_->GetDevicesToListenCoredumpsOn(ctx, d);
  }

 private:
  std::shared_ptr<Client> c_;
};

// The listeners started and not yet ended.
class liveListeners {
 public:
  void Add() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++n_;
  }
  void Done() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    --n_;
    cv_.NotifyAll();
  }
  // False when `ctx` ended first.
  bool Wait(const Context& ctx) NW_EXCLUDES(mu_) {
    auto reg = ctx.OnDone([this] {
      MutexLock l(mu_);
      cv_.NotifyAll();
    });
    MutexLock l(mu_);
    cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return n_ == 0 || ctx.Done(); });
    return n_ == 0;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ NW_GUARDED_BY(mu_) = 0;
};

class GatewayPresign : public UploadUrlGetter {
 public:
  explicit GatewayPresign(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<Presigner> CoredumpUploadUrl(const Context& ctx, const Metadata& m) override {
    return c_->CoredumpUploadUrl(ctx, m);
  }

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace

void CollectCores(const Context& ctx, const CollectorParams& p, CoreOptions options) {
  auto time = p.Time ? p.Time : SystemTime();
  auto log = p.Log ? p.Log : std::make_shared<Logger>(time, nullptr);
  // 1.-4. The consumers and their fan-out.
  auto logging = StartMetricsConsumer(std::make_shared<LoggingMetricsConsumer>("CC", log),
                                      [log](const Error& e) { log->Error(e.Message()); }, time);
  auto gateway = StartMetricsConsumer(
      std::make_shared<GatewayConsumer>(
          "qyx/cc", std::vector<Dimension>{{"IntegrationPoint", kPlatformDovrane}, {"DeploymentTrack", p.DeploymentTrack}},
          p.Gateway, std::chrono::seconds(600), std::chrono::seconds(10)),
      [log](const Error& e) { log->Errorf("CC metric publish failure: %s", e.Message()); }, time);
  auto fanout = std::make_shared<FanoutEmitter>(std::vector<std::shared_ptr<Emitter>>{gateway, logging});
  // 5. The branding, once.
  BrandingResponse branding;
  if (p.OrgBranding) {
    if (auto b = p.OrgBranding->GetValue(ctx)) branding = *b;
    else log->Warnf("Branding endpoint call failed, continuing without branding: %s", b.error().Message());
  }
  // 6.-8.
  auto adapter = std::make_shared<NwAdapter>(p.Devices, p.SiteId, p.OrgId, branding.Branding, branding.ClientIds, "",
                                             Location{});
  auto uploader = std::make_shared<coreUploader>(std::make_shared<GatewayPresign>(p.Gateway), p.CloudClient, time, log);
  auto transport = options.DeviceTransport;
  if (!transport) {
    // The polls wait on this transport, and their answers come on its
    // thread, which must never hold its last reference: it lives as long
    // as the process, as the other device transports do.
    static const std::shared_ptr<httpclient::RoundTripper> kDevices =
        httpclient::MustNewCurlTransport({.DialTimeout = std::chrono::seconds(30),
                                          .KeepAlive = std::chrono::seconds(30),
                                          .DisableKeepAlives = true,
                                          .TLS = {.InsecureSkipVerify = true}});
    transport = kDevices;
  }
  auto proxy = std::make_shared<DeviceProxyClient>(transport, p.Devices, log, true);
  auto device = std::make_shared<TargetAdapter>(proxy, time);
  // 9.-10.
  auto limit = std::make_shared<siteUploadRateLimitFilterer>(
      time, log, 25, std::chrono::hours(24), p.StateDir.empty() ? "" : p.StateDir + "/" + kCoreUploadsFile);
  limit->uploadedCorefilesUpdater(ctx);
  auto filters = std::make_shared<DeviceFilters>(std::vector<std::shared_ptr<Filterer>>{
      limit, std::make_shared<QyxConfigDeviceFilterer>(std::make_shared<GatewayFilter>(p.Gateway))});
  // 11. The listeners: their pauses are timers, their polls wait on the
  // transport, and their other device work runs on the pool.
  auto pool = std::make_shared<WorkerPool>(
      WorkerPoolOptions{.Name = "qmx-cores", .Workers = options.Workers, .QueueCapacity = 16384});
  (void)pool->Start(Context::Background());  // stopped below, after every listener
  auto [root, stopListeners] = WithCancel(Context::Background());
  auto live = std::make_shared<liveListeners>();
  ListenerEnv shared{.Pool = pool, .Time = time, .Metrics = fanout, .Timings = options.Timings};
  const std::string env = "dovrane-" + p.DeploymentTrack;
  auto listen = [=](const Context& c, const WorkUnit& unit, std::shared_ptr<Logger> l) {
    CoreUploadFunc upload = [uploader, limit, l](const Context& uc, std::shared_ptr<httpclient::ResponseBody> dump,
                                                 const Metadata& md) -> Result<bool> {
      l->Info("Got a coredump, starting upload");
      auto up = uploader->UploadCore(uc, std::move(dump), md);
      if (!up) {
        l->Errorf("failed to upload coredump: %v", up.error());
        return Unexpected(up.error());
      }
      if (*up) {
        limit->SuccessfulCoreUploadMessage();
        l->Info("Upload of coredump was successful!");
        return true;
      }
      l->Info("Did not upload coredump");
      return false;
    };
    auto listener = std::make_shared<CoredumpListener>(device, unit, env, upload, shared, l);
    live->Add();
    listener->CollectCoredumps(c, [live] { live->Done(); });
  };
  auto manager = std::make_shared<listenManager>(root, listen, log);
  // 12.
  coreCoordinator coordinator([adapter, log] { return adapter->GetDevices(log.get()); },
                              std::make_shared<CachedOptIn>(p.OptIn), manager, filters, fanout, time, log);
  coordinator.Start(ctx);
  // The service ends: the listeners with it.
  manager->StopAll();
  stopListeners();
  // A poll waits on the transport, not on the pool: the pool stops once
  // every listener has taken its last step (its poll ends at once).
  const Context final = p.Stop ? p.Stop->Final() : Context::Background();
  if (!live->Wait(final)) log->Warn("Stopped before every core-dump listener had ended");
  (void)pool->Stop();
  gateway->Close(final);
  logging->Close(final);
}

}  // namespace nw::metrics
