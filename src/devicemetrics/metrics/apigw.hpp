#pragma once
// The metrics gateway: the plugin backend of the cloud environment.
//
// DataSigner keeps the service's own RSA plugin key (in memory and in the
// key file "VexoMetricsServiceRSA.pem" of the data folder), registers it
// with the gateway's "/onboard" (that request signed with the site's
// digital signature, which is how the cloud knows the key belongs to this
// site) and adds the gateway headers to every request, the PS256 plugin
// token among them.
//
// Client knows the gateway's endpoints: each call is a fresh request with a
// gzip body (also for a GET without payload; no content headers, the
// length not announced), retried on transport failures (three attempts,
// waits 1 s and 2 s), and answered 401 by one onboarding and one resend. A
// second 401 in one call fails the call ("repeatedly failed to onboard")
// and pauses every gateway call for 600 s; the process goes on. It also
// owns the cloud log buffer that batches the service's log lines for
// "/logs".

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/key.hpp"
#include "devicemetrics/metrics/cache.hpp"
#include "devicemetrics/metrics/chunker.hpp"
#include "devicemetrics/metrics/logger.hpp"
#include "devicemetrics/metrics/servicemetrics.hpp"
#include "devicemetrics/metrics/spool.hpp"
#include "httpclient/http.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::metrics {

// Sends one request; the cloud request client of the wiring.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<httpclient::Response> Do(httpclient::Request req) = 0;
};

// Signs the onboarding request's headers with the site's digital
// signature (adds "X-Vexo-Pal-Site-Jwt").
class OnboardingRequestSigner {
 public:
  virtual ~OnboardingRequestSigner() = default;
  virtual Result<void> SignRequest(const Context& ctx, httpclient::Header& headers) = 0;
};

inline constexpr const char* kKeyFileName = "VexoMetricsServiceRSA.pem";

extern const Error ErrOnboardingFailed;           // "onboarding failed"
extern const Error ErrRepeatedlyFailedToOnboard;  // "repeatedly failed to onboard"

// Standard Base64 of the SHA-256 digest.
std::string CreateDigest(std::string_view bytes);

struct SignerOptions {
  // None: the system clock.
  TimeSourcePtr Time{};
  // The folder of the key file (the data folder).
  std::string Dir = ".";
  // The value of "NWS_VERIFIER_CLOUDENV" ("dev" adds the verifier header).
  std::string VerifierCloudEnv{};
  // The pause between tries of the first onboarding.
  Nanos OnboardRetryPause = std::chrono::seconds(600);
  // Whole minutes from 0 to 14 added to the token's 2 h; none: drawn.
  std::optional<int> TokenExtraMinutes{};
  // The key generator (tests give a fixed key to save time).
  std::function<Result<crypto::PrivateKey>()> GenerateKey{};
  std::shared_ptr<Logger> Log{};
};

class SignedRequestCreator {
 public:
  virtual ~SignedRequestCreator() = default;
  virtual void Authenticate(const Context& ctx, httpclient::Request& req) = 0;
  virtual Result<void> OnboardIfNeeded(const Context& ctx) = 0;
};

class DataSigner : public SignedRequestCreator {
 public:
  // Reads the key file; onboards a new key when there is none (or it
  // cannot be used), trying every OnboardRetryPause until the gateway
  // answers; fails when the gateway refuses the key.
  static Result<std::shared_ptr<DataSigner>> New(const Context& ctx, std::shared_ptr<OnboardingRequestSigner> signer,
                                                 const std::string& userAgentBase, const std::string& cloudEnv,
                                                 const std::string& track, std::shared_ptr<Doer> doer,
                                                 const std::string& gatewayURL, const std::string& siteID,
                                                 const std::string& orgID, SignerOptions options = {});

  void Authenticate(const Context& ctx, httpclient::Request& req) override;
  // Onboards a new key unless the last onboarding is less than 60 s old.
  // One try.
  Result<void> OnboardIfNeeded(const Context& ctx) override NW_EXCLUDES(mux_);

  const std::string& UserAgent() const { return userAgent_; }
  // The current plugin key (tests).
  crypto::PrivateKey CurrentKey() const NW_EXCLUDES(keyMu_);
  std::string Token() { return tokens_->Value(); }

  // The key file (getPrivateKeyFromDisk): no key for an absent file;
  // "unable to decode key", "failed to parse saved private key: %w",
  // "saved private key is of wrong type: %s".
  static Result<std::optional<crypto::PrivateKey>> getPrivateKeyFromDisk(const std::string& dir);

 private:
  DataSigner() = default;
  Result<void> ensurePluginIsOnboarded(const Context& ctx) NW_EXCLUDES(mux_);
  // One onboarding; with `retry`, transport failures are tried again every
  // pause (without holding mux_) until `ctx` ends.
  Result<void> onboard(const Context& ctx, bool retry) NW_EXCLUDES(mux_);
  Result<int> sendOnboarding(const Context& ctx, const httpclient::Header& headers, const std::string& body);
  std::string makeToken() NW_EXCLUDES(keyMu_);
  void Log(Level level, std::string msg);

  std::shared_ptr<OnboardingRequestSigner> onboardingReqSigner_;
  std::shared_ptr<Doer> client_;
  std::string onboarderURL_;
  std::string siteID_, orgID_, track_, userAgent_;
  SignerOptions options_;
  mutable Mutex keyMu_;
  crypto::PrivateKey pluginPrivateKey_ NW_GUARDED_BY(keyMu_);
  Mutex mux_;
  std::optional<SteadyTime> lastOnboardTime_ NW_GUARDED_BY(mux_);
  std::atomic<bool> firstOnboarding_{false};
  std::unique_ptr<ExpiringValue> tokens_;
};

// Gateway records.
struct QyxDataDevice {
  std::string SerialNumber;
  std::string Data;  // raw bytes, Base64 on the wire
};
struct FwVersionDevice {
  std::string SerialNumber;
  std::string FirmwareVersion;
  bool operator==(const FwVersionDevice&) const = default;
};
struct BrandingResponse {
  std::string OrganizationId;
  std::string Branding;  // "endpoint"
  std::vector<std::string> ClientIds;
  bool operator==(const BrandingResponse&) const = default;
};
struct Presigner {
  bool rateLimited = false;
  std::string cepUrl;
  std::string s3Url;
  std::map<std::string, std::string> SignedHeaders;
};

// The relayer's view of the gateway client.
class QYXDataSender {
 public:
  virtual ~QYXDataSender() = default;
  virtual Result<void> SendQYXData(const Context& ctx, const std::string& orgID, const std::string& siteID,
                                   const std::vector<QyxDataDevice>& devices) = 0;
};

// The "data" object of the service-metrics body.
nlohmann::ordered_json NewServiceMetrics(const std::vector<Dimension>& dimensions,
                                         const std::vector<MonitorMetric>& metrics, const std::string& nameSpace);

using SuccessMessageHandlerFunc = std::function<void(const std::string&)>;

struct ClientOptions {
  // None: the system clock.
  TimeSourcePtr Time{};
  // The cloud log buffer.
  size_t LogChunkBytes = 102400;
  Nanos LogFlushPeriod = std::chrono::seconds(900);
  // After a second 401 in one call.
  Nanos RepeatedOnboardingPause = std::chrono::seconds(600);
  // Longest gateway answer read.
  size_t MaxAnswerBytes = 4u << 20;
  // Where log chunks that the stop cut off are kept for the next start;
  // none: they are lost.
  std::shared_ptr<Spool> UnsentSpool{};
};

class Client : public MetricsPutter, public QYXDataSender {
 public:
  Client(std::shared_ptr<SignedRequestCreator> dataSigner, std::shared_ptr<Doer> doer, const std::string& gatewayURL,
         SuccessMessageHandlerFunc onMessage, ErrorHandlerFunc onError, ClientOptions options = {});
  ~Client() override;

  // The log buffer's flushing task and senders; then the log chunks an
  // earlier run kept go out, oldest first, until one fails (the rest go
  // before later chunks).
  Result<void> Start(const Context& ctx);
  // Flushes the log buffer on `final` (none: for at most 5 s) and ends its
  // tasks; a chunk it cannot send is kept in the spool.
  void Close(const std::optional<Context>& final = std::nullopt);

  Result<void> SendLogLine(const Context& ctx, std::string_view line);
  Result<void> PutMetricsData(const Context& ctx, const MetricData& data) override;
  Result<void> SendQYXData(const Context& ctx, const std::string& orgID, const std::string& siteID,
                           const std::vector<QyxDataDevice>& devices) override;
  Result<bool> GetOptInStatus(const Context& ctx);
  Result<BrandingResponse> GetOrgBranding(const Context& ctx, const std::string& orgID);
  Result<std::vector<FwVersionDevice>> GetDevicesToListenCoredumpsOn(const Context& ctx,
                                                                     const std::vector<FwVersionDevice>& devices);
  Result<void> ReportDevices(const Context& ctx, const std::vector<std::string>& serials);
  // (country, usState).
  Result<std::pair<std::string, std::string>> GetLocation(const Context& ctx, const std::string& ip);
  Result<Presigner> CoredumpUploadUrl(const Context& ctx, const std::map<std::string, std::string>& metadata);

  // The answer of one call: status and body, read whole (bounded).
  struct Answer {
    int StatusCode = 0;
    std::string Body;
  };
  Result<Answer> send(const Context& ctx, const std::string& method, const std::string& url, std::string_view body);

  const std::string& Endpoint(std::string_view path) const;

 private:
  Result<Answer> sendWithNoErrorHandling(const Context& ctx, const std::string& method, const std::string& url,
                                         std::string_view body);
  Result<httpclient::Response> sendData(const Context& ctx, const std::string& method, const std::string& url,
                                        std::string_view body);
  void sendLogs(const Context& ctx, const std::vector<char>& chunk);
  // One chunk to "/logs"; true when the gateway took it (any status).
  bool postLogs(const Context& ctx, std::string_view chunk);
  void sendSpooledLogs(const Context& ctx);
  void message(const std::string& m) {
    if (onMessage_) onMessage_(m);
  }
  void report(const nw::Error& e) {
    if (onError_) onError_(e);
  }
  Result<void> waitPause(const Context& ctx) NW_EXCLUDES(mu_);

  std::shared_ptr<SignedRequestCreator> dataSigner_;
  std::shared_ptr<Doer> client_;
  std::map<std::string, std::string, std::less<>> endpoints_;
  SuccessMessageHandlerFunc onMessage_;
  ErrorHandlerFunc onError_;
  ClientOptions options_;
  std::unique_ptr<ContextChunker<char>> logsChunker_;
  std::atomic<bool> closing_{false};
  Mutex mu_;
  std::optional<SteadyTime> pausedUntil_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::metrics
