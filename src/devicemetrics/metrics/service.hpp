#pragma once
// The body of the metrics service: its logging (the program log first,
// then also the gateway's "/logs", IPv4 addresses masked on the release
// tracks), the two period settings, the gateway client (retried every
// 300 s until its plugin key is onboarded), the cached opt-in and branding
// values, and the background loops: metrics collection, core-dump
// collection and the hourly device report. Run returns when its context
// ends, after the loops have stopped and the last documents, service
// metrics and cloud log have been sent within one stop budget (3 s); what
// the budget could not send is kept in the spool of the data folder
// ("qmx-spool") and goes out first after the next start.
//
// The collection loops are given by the caller (CollectorLoop); one that is
// absent is reported once as not in this build.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/cache.hpp"
#include "devicemetrics/metrics/logger.hpp"
#include "devicemetrics/metrics/spool.hpp"
#include "devicemetrics/metrics/workunit.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::metrics {

struct RunConfig {
  std::string CloudEnv;
  std::string OrgID;
  std::string SiteID;
  std::string Track;  // "beta", "alpha", "stable", "nightly" or "stage"
  bool Embedded = false;
  std::string AppName;
  std::string Version;
  // Where records go besides the cloud; null: nowhere.
  std::shared_ptr<Writer> LogWriter;
};

// The gateway's base URL and the IP echo endpoint of the cloud environment.
struct Endpoints {
  std::string Gateway;
  std::string IPEcho;
};

// The device adapter as the loops see it.
class DeviceGetter {
 public:
  virtual ~DeviceGetter() = default;
  virtual std::vector<TranslatedDevice> GetDevices() = 0;
  virtual Result<TranslatedDevice> GetDevice(const std::string& serial) = 0;
};

inline constexpr int64_t kDefaultRelayBatchBytes = 8ll << 20;
inline constexpr uint32_t kDefaultSlotPeriodSeconds = 3600;

// What the collection loops are given.
struct CollectorParams {
  std::shared_ptr<CachedValue<bool>> OptIn;
  std::string OrgId;
  std::string SiteId;
  Nanos NWHTTPClientTimeout{};
  std::string DeploymentName;
  std::string DeploymentTrack;
  std::shared_ptr<CachedValue<BrandingResponse>> OrgBranding;
  std::string ToolNameVersion;
  Nanos RoundDuration{};
  Nanos CollectionDuration{};
  std::string NWAppName;
  std::string NWVersion;
  std::shared_ptr<Doer> CloudClient;
  std::shared_ptr<Client> Gateway;
  std::shared_ptr<DeviceGetter> Devices;
  std::shared_ptr<Logger> Log;
  TimeSourcePtr Time;
  Endpoints Cloud;
  // The stop's budget for the final sends (none: the final sends end with
  // their own request limits), the spool of what they could not send (none:
  // it is lost) and the folder of the state that outlives a restart (empty:
  // none is kept).
  std::shared_ptr<StopBudget> Stop;
  std::shared_ptr<Spool> UnsentSpool;
  std::string StateDir;
  // The bytes of one upload of device documents (a larger document goes
  // alone).
  int64_t RelayBatchBytes = kDefaultRelayBatchBytes;
  // The seconds over which a round's devices are spread.
  uint32_t SlotPeriodSeconds = kDefaultSlotPeriodSeconds;
};
using CollectorLoop = std::function<void(const Context&, const CollectorParams&)>;

struct RunOptions {
  // None: the system clock.
  TimeSourcePtr Time{};
  // The environment ("WORKER_ROUND_WAIT_MIN", "COLLECTION_PERIOD_MIN",
  // "NWS_VERIFIER_CLOUDENV"); none: the process's.
  std::function<std::optional<std::string>(const char*)> Getenv{};
  // The data folder (the key file, the spool of what a stop could not
  // send, the day's core-dump uploads).
  std::string Dir = ".";
  // What the stop's final sends may take in all, and the bound of the spool.
  Nanos StopBudget = std::chrono::seconds(3);
  int64_t SpoolBytes = 32ll << 20;
  // The bytes of one upload of device documents.
  int64_t RelayBatchBytes = kDefaultRelayBatchBytes;
  // The seconds over which a round's devices are spread.
  uint32_t SlotPeriodSeconds = kDefaultSlotPeriodSeconds;
  Nanos GatewayRetry = std::chrono::seconds(300);
  Nanos ReportPeriod = std::chrono::hours(1);
  SignerOptions Signer{};
  ClientOptions Gateway{};
  CollectorLoop CollectMetrics{};
  CollectorLoop CollectCores{};
};

// The round period and the collection period. A value that does not parse
// as a whole number of minutes of at least 1 is logged ("Can't parse '%s':
// %s") and the default kept; "%s may not be larger than %s" when the
// collection period is longer than the round.
Result<std::pair<Nanos, Nanos>> initMCDurations(const std::function<std::optional<std::string>(const char*)>& getenv,
                                                Logger& log);

Result<void> Run(const Context& ctx, std::shared_ptr<OnboardingRequestSigner> signer,
                 std::shared_ptr<DeviceGetter> devices, std::shared_ptr<Doer> doer, RunConfig config,
                 Endpoints endpoints, RunOptions options = {});

// The hourly device report: at once, then every period until ctx ends.
class DevicesReporter {
 public:
  virtual ~DevicesReporter() = default;
  virtual Result<void> ReportDevices(const Context& ctx, const std::vector<std::string>& serials) = 0;
};
class OptInSource {
 public:
  virtual ~OptInSource() = default;
  virtual Result<bool> GetValue(const Context& ctx) = 0;
};
// The opt-in as the cached gateway value gives it.
class CachedOptIn : public OptInSource {
 public:
  explicit CachedOptIn(std::shared_ptr<CachedValue<bool>> v) : v_(std::move(v)) {}
  Result<bool> GetValue(const Context& ctx) override { return v_->GetValue(ctx); }

 private:
  std::shared_ptr<CachedValue<bool>> v_;
};
// One report: "failed to get optin: %w", "failed to send device list: %w".
Result<void> ReportOnce(const Context& ctx, DeviceGetter& devices, DevicesReporter& reporter, OptInSource& optIn,
                        TimeSource& time);
void InitiateReporting(const Context& ctx, DeviceGetter& devices, DevicesReporter& reporter, OptInSource& optIn,
                       TimeSource& time, Logger& log, Nanos period = std::chrono::hours(1));

// The public address of the site, from the IP echo endpoint: the answer's
// body taken as it stands ("invalid IP address format: %s").
class CepIpGetter {
 public:
  CepIpGetter(std::string url, std::shared_ptr<Doer> client) : url_(std::move(url)), client_(std::move(client)) {}
  Result<std::string> GetIP(const Context& ctx);

 private:
  std::string url_;
  std::shared_ptr<Doer> client_;
};
class LocationGetter {
 public:
  virtual ~LocationGetter() = default;
  virtual Result<std::pair<std::string, std::string>> GetLocation(const Context& ctx, const std::string& ip) = 0;
};
// (country, usState): "failed to get ip: %w", "get location failed: %w".
Result<Location> GetLocation(const Context& ctx, CepIpGetter& ip, LocationGetter& locations);

// The registrations cache of the collection rounds.
class NwDeviceCache {
 public:
  NwDeviceCache(std::function<std::vector<WorkUnit>()> deviceGetter, std::function<void(int)> reportNbrDevices,
                Logger* log = nullptr);
  int UpdateSuccessfully(const Context& ctx);
  // "the list with NW devices is nil" before the first refresh.
  Result<void> ForEach(const std::function<void(WorkUnit)>& fn) const;

 private:
  std::optional<std::vector<WorkUnit>> devices_;
  std::function<std::vector<WorkUnit>()> deviceGetter_;
  std::function<void(int)> reportNbrDevices_;
};

}  // namespace nw::metrics
