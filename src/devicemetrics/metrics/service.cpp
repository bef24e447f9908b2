#include "devicemetrics/metrics/service.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "devicemetrics/metrics/body.hpp"
#include "log/log.hpp"
#include "util/group.hpp"

namespace nw::metrics {

namespace {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Minutes of a period variable; nullopt (logged) when it is not a whole
// number of at least 1.
std::optional<int64_t> Minutes(const char* name, const std::string& text, Logger& log) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  std::string why;
  if (ec == std::errc::result_out_of_range) why = "value out of range";
  else if (ec != std::errc() || end != text.data() + text.size() || text.empty()) why = "invalid syntax";
  else if (v < 1) why = "a period must be at least 1 minute";
  else if (v > 525600) why = "value out of range";
  if (!why.empty()) {
    log.Errorf("Can't parse '%s': %s", std::string(name), Sprintf("strconv.Atoi: parsing %q: %s", text, why));
    return std::nullopt;
  }
  return v;
}

class CloudLoggerAdapter : public Writer {
 public:
  explicit CloudLoggerAdapter(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  Result<size_t> Write(std::string_view record) override {
    auto c = client_.lock();
    if (!c) return record.size();
    if (auto r = c->SendLogLine(Context::Background(), record); !r) return Unexpected(r.error());
    return record.size();
  }

 private:
  std::weak_ptr<Client> client_;
};

class GatewayReporter : public DevicesReporter {
 public:
  explicit GatewayReporter(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<void> ReportDevices(const Context& ctx, const std::vector<std::string>& serials) override {
    return c_->ReportDevices(ctx, serials);
  }

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace

Result<std::pair<Nanos, Nanos>> initMCDurations(const std::function<std::optional<std::string>(const char*)>& getenv,
                                                Logger& log) {
  auto get = getenv ? getenv : ProcessEnv;
  int64_t round = 60;
  if (auto v = get("WORKER_ROUND_WAIT_MIN"))
    if (auto m = Minutes("WORKER_ROUND_WAIT_MIN", *v, log)) round = *m;
  int64_t collection = round;
  if (auto v = get("COLLECTION_PERIOD_MIN"))
    if (auto m = Minutes("COLLECTION_PERIOD_MIN", *v, log)) collection = *m;
  if (collection > round) return Err("%s may not be larger than %s", "COLLECTION_PERIOD_MIN", "WORKER_ROUND_WAIT_MIN");
  return std::pair<Nanos, Nanos>{std::chrono::minutes(round), std::chrono::minutes(collection)};
}

Result<void> ReportOnce(const Context& ctx, DeviceGetter& devices, DevicesReporter& reporter, OptInSource& optIn,
                        TimeSource& time) {
  auto in = optIn.GetValue(ctx);
  if (!in) return Err("failed to get optin: %w", in.error());
  if (!*in) return {};
  std::vector<std::string> serials;
  for (const auto& d : devices.GetDevices()) serials.push_back(d.Serial);
  if (serials.empty()) return {};
  auto [c, cancel] = WithTimeoutOn(ctx, std::chrono::seconds(300), time);
  auto r = reporter.ReportDevices(c, serials);
  cancel();
  if (!r) return Err("failed to send device list: %w", r.error());
  return {};
}

void InitiateReporting(const Context& ctx, DeviceGetter& devices, DevicesReporter& reporter, OptInSource& optIn,
                       TimeSource& time, Logger& log, Nanos period) {
  RunEvery(ctx, time, period, [&] {
    if (auto r = ReportOnce(ctx, devices, reporter, optIn, time); !r)
      log.Errorf("failed to report devices: %s", r.error().Message());
  });
}

Result<std::string> CepIpGetter::GetIP(const Context& ctx) {
  httpclient::Request req{.Method = "GET", .URL = url_, .Ctx = ctx};
  auto resp = client_->Do(std::move(req));
  if (!resp) return Err("api call fail: %w", resp.error());
  if (resp->StatusCode != 200) {
    (void)ReadCloser(resp->Body.get());
    return Err("failed to fetch IP: non-200 status code: %d", resp->StatusCode);
  }
  auto body = resp->Body->ReadAll(4096);
  resp->Body->Close();
  if (!body) return Err("failed to read body: %w", body.error());
  unsigned char addr[16];
  char text[INET6_ADDRSTRLEN] = {};
  if (body->find('\0') == std::string::npos) {
    if (inet_pton(AF_INET, body->c_str(), addr) == 1 && inet_ntop(AF_INET, addr, text, sizeof text)) return std::string(text);
    if (inet_pton(AF_INET6, body->c_str(), addr) == 1 && inet_ntop(AF_INET6, addr, text, sizeof text))
      return std::string(text);
  }
  return Err("invalid IP address format: %s", *body);
}

Result<Location> GetLocation(const Context& ctx, CepIpGetter& ip, LocationGetter& locations) {
  auto a = ip.GetIP(ctx);
  if (!a) return Err("failed to get ip: %w", a.error());
  auto l = locations.GetLocation(ctx, *a);
  if (!l) return Err("get location failed: %w", l.error());
  return Location{l->first, l->second};
}

NwDeviceCache::NwDeviceCache(std::function<std::vector<WorkUnit>()> deviceGetter,
                             std::function<void(int)> reportNbrDevices, Logger* log)
    : deviceGetter_(std::move(deviceGetter)), reportNbrDevices_(std::move(reportNbrDevices)) {
  if (!reportNbrDevices_ && log)
    log->Error("NewNwDeviceCache: reportNbrDevices func is nil! Use NewNwDeviceCacheSilent to omit callback.");
}

int NwDeviceCache::UpdateSuccessfully(const Context&) {
  devices_ = deviceGetter_();
  int n = static_cast<int>(devices_->size());
  if (reportNbrDevices_) reportNbrDevices_(n);
  return n;
}

Result<void> NwDeviceCache::ForEach(const std::function<void(WorkUnit)>& fn) const {
  if (!devices_) return Err("the list with NW devices is nil");
  for (const auto& u : *devices_) fn(u);
  return {};
}

Result<void> Run(const Context& ctx, std::shared_ptr<OnboardingRequestSigner> signer,
                 std::shared_ptr<DeviceGetter> devices, std::shared_ptr<Doer> doer, RunConfig config,
                 Endpoints endpoints, RunOptions options) {
  auto time = options.Time ? options.Time : SystemTime();
  auto getenv = options.Getenv ? options.Getenv : ProcessEnv;

  // 1. The first logger: the program log alone.
  auto log = std::make_shared<Logger>(time, config.LogWriter);
  // Its own executor: the handlers of the final flush still write after
  // the context has ended.
  if (auto r = log->Start(Context::Background()); !r) return r;
  log->Infof("VexoMetricsService, NW version %s initializing (at org=%s, site=%s)", config.Version, config.OrgID,
             config.SiteID);
  // 2. Not embedded in this program: no device serial to learn.
  // 3. The periods.
  auto durations = initMCDurations(getenv, *log);
  if (!durations) {
    log->Stop();
    return Unexpected(durations.error());
  }
  auto [roundPeriod, collectionPeriod] = *durations;

  // What a stop could not send, kept for this start.
  auto spool = std::make_shared<Spool>(options.Dir + "/qmx-spool", options.SpoolBytes, log);
  auto budget = std::make_shared<StopBudget>(time, options.StopBudget);

  // 4. The gateway client, tried until its plugin key is onboarded.
  std::shared_ptr<Client> gateway;
  const std::string userAgentBase = Sprintf("VexoMetricsService(NW)/%s", config.Version);
  for (;;) {
    auto so = options.Signer;
    so.Time = time;
    so.Dir = options.Dir;
    so.Log = log;
    if (auto v = getenv("NWS_VERIFIER_CLOUDENV")) so.VerifierCloudEnv = *v;
    auto ds = DataSigner::New(ctx, signer, userAgentBase, config.CloudEnv, config.Track, doer, endpoints.Gateway,
                              config.SiteID, config.OrgID, so);
    if (ds) {
      auto co = options.Gateway;
      co.Time = time;
      co.UnsentSpool = spool;
      std::weak_ptr<Logger> wl = log;
      gateway = std::make_shared<Client>(
          *ds, doer, endpoints.Gateway,
          [wl](const std::string& m) {
            if (auto l = wl.lock()) l->Later(Level::Info, m);
          },
          [wl](const Error& e) {
            if (auto l = wl.lock()) l->Later(Level::Error, e.Message());
          },
          co);
      if (auto r = gateway->Start(ctx); r) break;
      else ds = Unexpected(r.error());
      gateway.reset();
    }
    if (ctx.Done()) {
      log->Stop();
      return {};
    }
    log->Errorf("Failed to create MetricsCollector (%v). Will retry in five minutes.", ds.error());
    if (!time->Sleep(ctx, options.GatewayRetry)) {
      log->Stop();
      return {};
    }
  }

  // 5. The second logger: the cloud log first, the program log second.
  std::shared_ptr<Writer> sinks =
      std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{std::make_shared<CloudLoggerAdapter>(gateway),
                                                                         config.LogWriter});
  if (config.Track != "alpha" && config.Track != "stage" && config.Track != "nightly")
    sinks = std::make_shared<SensitiveDataWriter>(sinks);
  log->SetWriter(sinks, config.Version);

  // 6.
  log->Infof("Running VexoMetricsService, NW version: %s (%s/%s)", config.Version, config.CloudEnv, config.Track);
  log->Infof("OrganizationID is: %s", config.OrgID);
  log->Infof("SiteId is: %s", config.SiteID);

  // 7. The cached values.
  std::weak_ptr<Client> wg = gateway;
  auto optIn = std::make_shared<CachedValue<bool>>(time, roundPeriod - std::chrono::seconds(10),
                                                   [wg](const Context& c) -> Result<bool> {
                                                     auto g = wg.lock();
                                                     if (!g) return Err("the gateway client is gone");
                                                     return g->GetOptInStatus(c);
                                                   });
  const std::string orgID = config.OrgID;
  auto branding = std::make_shared<CachedValue<BrandingResponse>>(
      time, std::chrono::hours(24), [wg, orgID](const Context& c) -> Result<BrandingResponse> {
        auto g = wg.lock();
        if (!g) return Err("the gateway client is gone");
        return g->GetOrgBranding(c, orgID);
      });

  // 8.-10. The loops.
  CollectorParams params{.OptIn = optIn,
                         .OrgId = config.OrgID,
                         .SiteId = config.SiteID,
                         .NWHTTPClientTimeout = std::chrono::seconds(120),
                         .DeploymentName = config.CloudEnv,
                         .DeploymentTrack = config.Track,
                         .OrgBranding = branding,
                         .ToolNameVersion = userAgentBase,
                         .RoundDuration = roundPeriod,
                         .CollectionDuration = collectionPeriod,
                         .NWAppName = config.AppName,
                         .NWVersion = config.Version,
                         .CloudClient = doer,
                         .Gateway = gateway,
                         .Devices = devices,
                         .Log = log,
                         .Time = time,
                         .Cloud = endpoints,
                         .Stop = budget,
                         .UnsentSpool = spool,
                         .StateDir = options.Dir,
                         .RelayBatchBytes = options.RelayBatchBytes,
                         .SlotPeriodSeconds = options.SlotPeriodSeconds};
  CollectorParams coreParams = params;
  coreParams.DeploymentName = "";
  Group loops;
  if (options.CollectMetrics) {
    (void)loops.Go(ctx, "qmx-collect", [f = options.CollectMetrics, params](const Context& c) { f(c, params); });
  } else {
    nw::log::Infof("not in this build: %s", "the metrics collection rounds");
  }
  if (options.CollectCores) {
    (void)loops.Go(ctx, "qmx-cores", [f = options.CollectCores, coreParams](const Context& c) { f(c, coreParams); });
  } else {
    nw::log::Infof("not in this build: %s", "the core dump collection");
  }
  auto reporter = std::make_shared<GatewayReporter>(gateway);
  auto optInSource = std::make_shared<CachedOptIn>(optIn);
  (void)loops.Go(ctx, "qmx-report", [=](const Context& c) {
    InitiateReporting(c, *devices, *reporter, *optInSource, *time, *log, options.ReportPeriod);
  });

  // 11. Until the process ends.
  ctx.Wait();
  // The stop's budget starts now: the loops' last sends and the cloud log
  // share it.
  const Context final = budget->Final();
  (void)loops.Stop();
  // The cloud copy of the log goes through the client: the program log
  // alone from here.
  log->SetWriter(config.LogWriter, config.Version);
  gateway->Close(final);
  log->Stop();
  return {};
}

}  // namespace nw::metrics
