#include "devicemetrics/metrics/apigw.hpp"

#include <filesystem>

#include "crypto/digest.hpp"
#include "crypto/keycheck.hpp"
#include "crypto/pem.hpp"
#include "crypto/random.hpp"
#include "devicemetrics/metrics/body.hpp"
#include "http/url.hpp"
#include "jose/jwt.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::metrics {

const Error ErrOnboardingFailed = Error::Sentinel("onboarding failed");
const Error ErrRepeatedlyFailedToOnboard = Error::Sentinel("repeatedly failed to onboard");

namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;
constexpr Nanos kRecentOnboarding = std::chrono::seconds(60);

std::string KeyPath(const std::string& dir) { return (std::filesystem::path(dir) / kKeyFileName).string(); }

// A JSON answer: parse errors are values.
Result<nlohmann::json> DecodeJSON(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Err("invalid JSON");
  return j;
}

// A member read as Go's decoder would: absent or null gives the zero value,
// another type is an error.
template <class T>
Result<void> Member(const nlohmann::json& obj, const char* key, T& out) {
  if (!obj.is_object()) return Err("cannot unmarshal %s into an object", std::string(obj.type_name()));
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return Err("cannot unmarshal %s into the member %q", std::string(it->type_name()), std::string(key));
  }
  return {};
}

}  // namespace

std::string CreateDigest(std::string_view bytes) { return Base64Encode(crypto::SHA256(bytes)); }

// --- plugin key and onboarding ------------------------------------------

Result<std::optional<crypto::PrivateKey>> DataSigner::getPrivateKeyFromDisk(const std::string& dir) {
  auto text = ReadFileIfExists(KeyPath(dir));
  if (!text) return Unexpected(text.error());
  if (!*text) return std::optional<crypto::PrivateKey>{};
  if ((*text)->size() > kMaxKeyFile) return Err("unable to decode key");
  auto block = crypto::DecodePEM(**text);
  if (!block) return Err("unable to decode key");
  if (block->Block.Type != "RSA PRIVATE KEY") return Err("saved private key is of wrong type: %s", block->Block.Type);
  auto key = crypto::ParsePKCS1PrivateKey(block->Block.Bytes);
  if (!key) return Err("failed to parse saved private key: %w", key.error());
  return std::optional<crypto::PrivateKey>(std::move(*key));
}

Result<std::shared_ptr<DataSigner>> DataSigner::New(const Context& ctx, std::shared_ptr<OnboardingRequestSigner> signer,
                                                    const std::string& userAgentBase, const std::string& cloudEnv,
                                                    const std::string& track, std::shared_ptr<Doer> doer,
                                                    const std::string& gatewayURL, const std::string& siteID,
                                                    const std::string& orgID, SignerOptions options) {
  std::shared_ptr<DataSigner> s(new DataSigner());
  s->onboarderURL_ = gatewayURL + "/onboard";
  if (auto u = http::ParseURL(s->onboarderURL_); !u) return Unexpected(u.error());
  s->userAgent_ = Sprintf("%s (%s/%s)", userAgentBase, cloudEnv, track);
  s->siteID_ = siteID;
  s->orgID_ = orgID;
  s->track_ = track;
  s->onboardingReqSigner_ = std::move(signer);
  s->client_ = std::move(doer);
  s->options_ = std::move(options);
  if (!s->options_.Time) s->options_.Time = SystemTime();
  if (!s->options_.GenerateKey) s->options_.GenerateKey = [] { return crypto::GenerateRSA(2048); };
  if (auto r = s->ensurePluginIsOnboarded(ctx); !r) return Unexpected(r.error());
  int extra = 0;
  if (s->options_.TokenExtraMinutes) {
    extra = *s->options_.TokenExtraMinutes;
  } else if (auto b = crypto::RandomBytes(1)) {
    extra = static_cast<unsigned char>((*b)[0]) % 15;
  }
  DataSigner* raw = s.get();
  s->tokens_ = std::make_unique<ExpiringValue>(s->options_.Time, [raw] { return raw->makeToken(); },
                                               std::chrono::hours(2) + std::chrono::minutes(extra));
  s->tokens_->createAndSaveNewValue();
  return s;
}

void DataSigner::Log(Level level, std::string msg) {
  // Never waits for the log buffer: these lines can be written inside an
  // upload that the buffer's flush is waiting for.
  if (options_.Log) options_.Log->Later(level, std::move(msg));
}

crypto::PrivateKey DataSigner::CurrentKey() const {
  MutexLock l(keyMu_);
  return pluginPrivateKey_;
}

std::string DataSigner::makeToken() {
  auto key = CurrentKey();
  if (!key) {
    Log(Level::Error, "Could not create token: no plugin key");
    return "";
  }
  nlohmann::ordered_json claims;
  claims["siteId"] = siteID_;
  auto token = jose::SignJWT(jose::Algorithm::PS256, key, {{"typ", "JWT"}}, claims);
  if (!token) {
    Log(Level::Error, Sprintf("Could not create token: %s", token.error().Message()));
    return "";
  }
  return *token;
}

Result<void> DataSigner::ensurePluginIsOnboarded(const Context& ctx) {
  auto key = getPrivateKeyFromDisk(options_.Dir);
  if (key && *key) {
    MutexLock l(keyMu_);
    pluginPrivateKey_ = std::move(**key);
    return {};
  }
  if (!key) {
    std::error_code ec;
    std::filesystem::remove(KeyPath(options_.Dir), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Unexpected(Error::Join({key.error(), Errorf("remove %s: %s", KeyPath(options_.Dir), ec.message())}));
    Log(Level::Warn, Sprintf("The plugin key file cannot be used (%s); onboarding a new key", key.error().Message()));
  }
  firstOnboarding_ = true;
  auto r = onboard(ctx, true);
  firstOnboarding_ = false;
  return r;
}

Result<void> DataSigner::OnboardIfNeeded(const Context& ctx) {
  // The first onboarding may be sleeping between its tries: a caller does
  // not wait hours for it.
  if (firstOnboarding_) return Err("the first onboarding is still in progress");
  return onboard(ctx, false);
}

Result<int> DataSigner::sendOnboarding(const Context& ctx, const httpclient::Header& headers, const std::string& body) {
  httpclient::Request req{.Method = "POST", .URL = onboarderURL_, .Header = headers, .Ctx = ctx};
  req.SetBody(body);
  auto resp = client_->Do(std::move(req));
  if (!resp) return Unexpected(resp.error());
  auto drained = ReadCloser(resp->Body.get());
  if (!drained) return Unexpected(drained.error());
  return resp->StatusCode;
}

Result<void> DataSigner::onboard(const Context& ctx, bool retry) {
  MutexLock l(mux_);
  auto now = options_.Time->Steady();
  if (lastOnboardTime_ && now - *lastOnboardTime_ < kRecentOnboarding) return {};

  auto key = options_.GenerateKey();
  if (key) {
    if (auto c = crypto::CheckPrivateKey(*key); !c) key = Unexpected(c.error());
  }
  if (!key) return Err("create key fail: %w", key.error());
  auto der = key->Public().PKCS1DER();
  if (!der) return Err("create key fail: %w", der.error());
  std::string body = crypto::EncodePEM("RSA PUBLIC KEY", *der);

  httpclient::Header headers;
  headers.Set("X-Vexo-Qyx-Body-Digest", CreateDigest(body));
  headers.Set("X-Vexo-Pal-Site-Id", siteID_);
  headers.Set("X-Vexo-Pal-Org-Id", orgID_);
  {
    auto [sctx, cancel] = WithTimeoutOn(ctx, std::chrono::seconds(60), *options_.Time);
    auto signedHeaders = onboardingReqSigner_->SignRequest(sctx, headers);
    cancel();
    if (!signedHeaders) return Err("signRequest fail: %w", signedHeaders.error());
  }
  if (options_.VerifierCloudEnv == "dev") headers.Set("X-Vexo-Verifier-Cloud-Env", "dev");

  Result<int> status = 0;
  for (;;) {
    status = sendOnboarding(ctx, headers, body);
    if (status || !retry || ctx.Done()) break;
    Log(Level::Warn, Sprintf("The onboarding request failed (will soon try again): %v", status.error()));
    // The pause is slept without the lock: callers meeting a 401 meanwhile
    // are not held (they fail at once, see OnboardIfNeeded).
    l.Unlock();
    bool slept = options_.Time->Sleep(ctx, options_.OnboardRetryPause);
    l.Lock();
    if (!slept) {
      status = Unexpected(ctx.Err().value_or(Error("context canceled")));
      break;
    }
  }
  if (!status) return Err("onboard send fail: %w", status.error());
  if (*status != 200) return Err("non-200 status code: %d", *status);

  // The gateway holds the new key now: it becomes current, with a token of
  // its own, and is what the next start reads.
  {
    MutexLock k(keyMu_);
    pluginPrivateKey_ = *key;
  }
  lastOnboardTime_ = options_.Time->Steady();
  if (tokens_) tokens_->createAndSaveNewValue();
  auto pem = key->PKCS1PEM();
  if (!pem) return Err("failed to save key: %w", pem.error());
  if (auto w = ReplaceFile(KeyPath(options_.Dir), *pem, 0600); !w) return Err("failed to save key: %w", w.error());
  return {};
}

void DataSigner::Authenticate(const Context&, httpclient::Request& req) {
  req.Header.Set("X-Vexo-Pal-Site-Id", siteID_);
  req.Header.Set("X-Vexo-Pal-Org-Id", orgID_);
  req.Header.Set("X-Vexo-Pal-Track", track_);
  req.Header.Set("User-Agent", userAgent_);
  req.Header.Set("X-Vexo-Qyx-Jwt", tokens_->Value());
}

// --- gateway client -------------------------------------------------------

namespace {
constexpr const char* kPaths[] = {"/v2/devicemetrics", "/servicemetrics", "/logs",    "/optin",   "/artifacts/presign",
                                  "/client_ids/org",   "/coredumps/filter", "/devices", "/location"};
}

nlohmann::ordered_json NewServiceMetrics(const std::vector<Dimension>& dimensions,
                                         const std::vector<MonitorMetric>& metrics, const std::string& nameSpace) {
  nlohmann::ordered_json data;
  if (metrics.empty()) {
    data["metrics"] = nullptr;
  } else {
    data["metrics"] = nlohmann::ordered_json::array();
    for (const auto& m : metrics)
      data["metrics"].push_back(
          {{"name", m.Name},
           {"value", m.Value},
           {"unit", m.Unit},
           {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(m.Timestamp.time_since_epoch()).count()}});
  }
  if (dimensions.empty()) {
    data["dimensions"] = nullptr;
  } else {
    data["dimensions"] = nlohmann::ordered_json::array();
    for (const auto& d : dimensions) data["dimensions"].push_back({{"name", d.Name}, {"value", d.Value}});
  }
  data["namespace"] = nameSpace;
  return data;
}

Client::Client(std::shared_ptr<SignedRequestCreator> dataSigner, std::shared_ptr<Doer> doer,
               const std::string& gatewayURL, SuccessMessageHandlerFunc onMessage, ErrorHandlerFunc onError,
               ClientOptions options)
    : dataSigner_(std::move(dataSigner)),
      client_(std::move(doer)),
      onMessage_(std::move(onMessage)),
      onError_(std::move(onError)),
      options_(std::move(options)) {
  if (!options_.Time) options_.Time = SystemTime();
  for (const char* p : kPaths) endpoints_[p] = gatewayURL + p;
  logsChunker_ = std::make_unique<ContextChunker<char>>(
      static_cast<int64_t>(options_.LogChunkBytes),
      [this](const Context& ctx, std::vector<char> chunk) { sendLogs(ctx, chunk); }, options_.LogFlushPeriod,
      ChunkerOptions{.Time = options_.Time, .Name = "qmx-logs", .Senders = 2, .SendQueue = 8});
}

Client::~Client() { Close(); }

Result<void> Client::Start(const Context& ctx) {
  if (auto r = logsChunker_->Start(ctx); !r) return r;
  sendSpooledLogs(ctx);
  return {};
}

void Client::Close(const std::optional<Context>& final) {
  closing_ = true;
  if (logsChunker_) logsChunker_->Stop(final);
}

const std::string& Client::Endpoint(std::string_view path) const {
  static const std::string none;
  auto it = endpoints_.find(path);
  return it == endpoints_.end() ? none : it->second;
}

Result<void> Client::SendLogLine(const Context& ctx, std::string_view line) {
  auto r = logsChunker_->Write(ctx, line.data(), line.size());
  if (!r) return Unexpected(r.error());
  return {};
}

Result<httpclient::Response> Client::sendData(const Context& ctx, const std::string& method, const std::string& url,
                                              std::string_view body) {
  auto gz = GzipThis(body);
  if (!gz) return Err("failed to create signed %s request: %w", url, gz.error());
  httpclient::Request req{.Method = method, .URL = url, .Ctx = ctx};
  req.Body = *gz;
  req.ContentLength = -1;
  std::string bytes = (*gz)->Bytes();
  req.GetBody = [bytes]() -> Result<std::shared_ptr<httpclient::BodyReader>> {
    return std::shared_ptr<httpclient::BodyReader>(std::make_shared<MemoryReadWriteSeeker>(bytes));
  };
  dataSigner_->Authenticate(ctx, req);
  auto resp = client_->Do(std::move(req));
  if (!resp) return Err("failed to send data to API Gateway: %w", resp.error());
  return resp;
}

Result<void> Client::waitPause(const Context& ctx) {
  std::optional<SteadyTime> until;
  {
    MutexLock l(mu_);
    until = pausedUntil_;
  }
  if (!until) return {};
  auto now = options_.Time->Steady();
  if (now >= *until) return {};
  if (!options_.Time->Sleep(ctx, *until - now)) return Unexpected(ctx.Err().value_or(Error("context canceled")));
  return {};
}

Result<Client::Answer> Client::sendWithNoErrorHandling(const Context& ctx, const std::string& method,
                                                       const std::string& url, std::string_view body) {
  bool onboarded = false;
  for (int round = 0; round < 2; ++round) {
    if (ctx.Done()) {
      auto e = ctx.Err().value_or(Error("context canceled"));
      report(e);
      return Unexpected(e);
    }
    std::vector<Error> failures;
    std::optional<httpclient::Response> resp;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = sendData(ctx, method, url, body);
      if (r) {
        resp = std::move(*r);
        break;
      }
      failures.push_back(r.error());
      message(Sprintf("retrying request to %s for %dth time: %s", url, attempt, r.error().Message()));
      if (attempt == 2) break;
      if (!options_.Time->Sleep(ctx, std::chrono::milliseconds(500) * (1 << (attempt + 1)))) {
        failures.push_back(ctx.Err().value_or(Error("context canceled")));
        break;
      }
    }
    if (!resp) {
      std::string text = "All attempts fail:";
      for (size_t i = 0; i < failures.size(); ++i) text += Sprintf("\n#%d: %s", static_cast<int>(i + 1), failures[i].Message());
      auto e = Error::Wrapping(text, failures);
      report(e);
      return Unexpected(e);
    }
    if (resp->StatusCode != 401) {
      auto data = resp->Body->ReadAll(options_.MaxAnswerBytes);
      resp->Body->Close();
      if (!data) return Err("failed to read the answer of %s: %w", url, data.error());
      return Answer{resp->StatusCode, std::move(*data)};
    }
    if (auto c = ReadCloser(resp->Body.get()); !c) report(Errorf("failed to close %s response body: %w", url, c.error()));
    if (onboarded) return Unexpected(ErrRepeatedlyFailedToOnboard);
    if (auto o = dataSigner_->OnboardIfNeeded(ctx); !o) return Err("%w: %w", ErrOnboardingFailed, o.error());
    onboarded = true;
  }
  return Unexpected(ErrRepeatedlyFailedToOnboard);
}

Result<Client::Answer> Client::send(const Context& ctx, const std::string& method, const std::string& url,
                                    std::string_view body) {
  if (auto p = waitPause(ctx); !p) return Unexpected(p.error());
  auto r = sendWithNoErrorHandling(ctx, method, url, body);
  if (!r && r.error().Is(ErrRepeatedlyFailedToOnboard) && !r.error().Is(ErrOnboardingFailed)) {
    report(Error("failed repeatedly to onboard"));
    MutexLock l(mu_);
    pausedUntil_ = options_.Time->Steady() +
                   std::chrono::duration_cast<SteadyTime::duration>(options_.RepeatedOnboardingPause);
  }
  return r;
}

bool Client::postLogs(const Context& ctx, std::string_view chunk) {
  auto [c, cancel] = WithTimeoutOn(ctx, std::chrono::seconds(120), *options_.Time);
  auto r = send(c, "POST", Endpoint("/logs"), chunk);
  cancel();
  if (!r) return false;  // reported on the request path
  if (r->StatusCode != 200) report(Errorf("sendLogs: got '%d' response code from apigw", r->StatusCode));
  return true;
}

void Client::sendSpooledLogs(const Context& ctx) {
  if (!options_.UnsentSpool) return;
  options_.UnsentSpool->Drain("logs", [&](const nlohmann::json& p) {
    if (!p.contains("lines") || !p["lines"].is_string()) return Spool::Outcome::Malformed;
    auto lines = Base64Decode(p["lines"].get<std::string>());
    if (!lines) return Spool::Outcome::Malformed;
    return postLogs(ctx, *lines) ? Spool::Outcome::Sent : Spool::Outcome::Failed;
  });
}

void Client::sendLogs(const Context& ctx, const std::vector<char>& chunk) {
  // Kept chunks of an earlier run first; the stop's budget is for this one.
  const bool stopping = closing_ || ctx.Done();
  if (!stopping) sendSpooledLogs(ctx);
  const std::string_view text(chunk.data(), chunk.size());
  if (postLogs(ctx, text) || !options_.UnsentSpool) return;
  // Cut off by the stop, or failed during it: kept for the next start.
  if (!closing_ && !ctx.Done()) return;
  if (auto k = options_.UnsentSpool->Put("logs", nlohmann::json{{"lines", Base64Encode(text)}}); !k)
    report(Errorf("failed to keep %d bytes of the log for the next start: %w", static_cast<int64_t>(chunk.size()),
                  k.error()));
}

Result<void> Client::PutMetricsData(const Context& ctx, const MetricData& data) {
  nlohmann::ordered_json body;
  body["data"] = NewServiceMetrics(data.Dimensions, data.Metrics, data.Namespace);
  auto r = send(ctx, "POST", Endpoint("/servicemetrics"), JSONText(body));
  if (!r) return Unexpected(r.error());
  if (r->StatusCode != 200) report(Errorf("PutMetricsData: got '%d' response code from apigw", r->StatusCode));
  return {};
}

Result<void> Client::SendQYXData(const Context& ctx, const std::string& orgID, const std::string& siteID,
                                 const std::vector<QyxDataDevice>& devices) {
  if (devices.empty()) return {};
  nlohmann::ordered_json body;
  body["organization_id"] = orgID;
  body["site_id"] = siteID;
  body["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : devices) body["devices"].push_back({{"serial_number", d.SerialNumber}, {"data", Base64Encode(d.Data)}});
  auto [c, cancel] = WithTimeoutOn(ctx, std::chrono::seconds(60), *options_.Time);
  auto r = send(c, "POST", Endpoint("/v2/devicemetrics"), JSONText(body));
  cancel();
  if (!r) return Err("send devicemetrics failed: %w", r.error());
  if (r->StatusCode != 202) return Err("got unknown error code: %d", r->StatusCode);
  message("sendDeviceMetrics: successfully sent QYX data");
  return {};
}

Result<bool> Client::GetOptInStatus(const Context& ctx) {
  auto r = send(ctx, "GET", Endpoint("/optin"), "");
  if (!r) return Unexpected(r.error());
  if (r->StatusCode != 200) return Err("api responded with '%d'", r->StatusCode);
  auto j = DecodeJSON(r->Body);
  bool has = false;
  if (j) {
    if (auto m = Member(*j, "HasOptin", has); !m) j = Unexpected(m.error());
  }
  if (!j) return Err("opt-in decoding error: %w", j.error());
  return has;
}

Result<BrandingResponse> Client::GetOrgBranding(const Context& ctx, const std::string& orgID) {
  auto r = send(ctx, "GET", Endpoint("/client_ids/org"), "");
  if (!r) return Unexpected(r.error());
  if (r->StatusCode == 404) return BrandingResponse{orgID, "", {}};
  if (r->StatusCode != 200) return Err("got '%d' response code from apigw", r->StatusCode);
  BrandingResponse b;
  auto j = DecodeJSON(r->Body);
  if (j) {
    Result<void> m = Member(*j, "organization_id", b.OrganizationId);
    if (m) m = Member(*j, "endpoint", b.Branding);
    if (m) m = Member(*j, "client_ids", b.ClientIds);
    if (!m) j = Unexpected(m.error());
  }
  if (!j) return Err("branding decoding error: %w", j.error());
  return b;
}

Result<std::vector<FwVersionDevice>> Client::GetDevicesToListenCoredumpsOn(const Context& ctx,
                                                                           const std::vector<FwVersionDevice>& devices) {
  nlohmann::ordered_json body;
  body["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : devices)
    body["devices"].push_back({{"serial_number", d.SerialNumber}, {"firmware_version", d.FirmwareVersion}});
  auto r = send(ctx, "GET", Endpoint("/coredumps/filter"), JSONText(body));
  if (!r) return Unexpected(r.error());
  if (r->StatusCode != 200) {
    report(Errorf("got '%d' response code from apigw", r->StatusCode));
    return Unexpected(Error(""));
  }
  std::vector<FwVersionDevice> out;
  auto j = DecodeJSON(r->Body);
  if (j) {
    nlohmann::json list = nlohmann::json::array();
    Result<void> m = Member(*j, "devices", list);
    if (m && !list.is_array()) m = Err("cannot unmarshal %s into the member \"devices\"", std::string(list.type_name()));
    if (m)
      for (const auto& d : list) {
        FwVersionDevice f;
        m = Member(d, "serial_number", f.SerialNumber);
        if (m) m = Member(d, "firmware_version", f.FirmwareVersion);
        if (!m) break;
        out.push_back(std::move(f));
      }
    if (!m) j = Unexpected(m.error());
  }
  if (!j) return Err("could not unmarshal response: %w", j.error());
  return out;
}

Result<void> Client::ReportDevices(const Context& ctx, const std::vector<std::string>& serials) {
  nlohmann::ordered_json body;
  body["serial_numbers"] = serials;
  auto r = send(ctx, "POST", Endpoint("/devices"), JSONText(body));
  if (!r) return Err("failed to send: %w", r.error());
  if (r->StatusCode == 204) return {};
  report(Errorf("got '%d' response code from apigw", r->StatusCode));
  return Err("got unknown error code");
}

Result<std::pair<std::string, std::string>> Client::GetLocation(const Context& ctx, const std::string& ip) {
  nlohmann::ordered_json body;
  body["ip"] = ip;
  auto r = send(ctx, "GET", Endpoint("/location"), JSONText(body));
  if (!r) return Err("failed to send: %w", r.error());
  if (r->StatusCode != 200) return Err("got unknown error code from api: %d", r->StatusCode);
  std::pair<std::string, std::string> out;
  auto j = DecodeJSON(r->Body);
  if (j) {
    Result<void> m = Member(*j, "country", out.first);
    if (m) m = Member(*j, "us_state", out.second);
    if (!m) j = Unexpected(m.error());
  }
  if (!j) return Err("response marshaling failed: %w", j.error());
  return out;
}

Result<Presigner> Client::CoredumpUploadUrl(const Context& ctx, const std::map<std::string, std::string>& metadata) {
  nlohmann::ordered_json body;
  body["data"]["metadata"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : metadata) body["data"]["metadata"][k] = v;
  body["data"]["type"] = "coredump";
  auto [c, cancel] = WithTimeoutOn(ctx, std::chrono::seconds(30), *options_.Time);
  auto r = send(c, "POST", Endpoint("/artifacts/presign"), JSONText(body));
  cancel();
  if (!r) return Unexpected(r.error());
  if (r->StatusCode == 429) {
    Presigner limited;
    limited.rateLimited = true;
    return limited;
  }
  if (r->StatusCode != 201) return Err("CoredumpUploadUrl: got '%d' response code from apigw", r->StatusCode);
  auto j = DecodeJSON(r->Body);
  if (!j) return Unexpected(j.error());
  nlohmann::json data = nlohmann::json::object();
  Presigner p;
  Result<void> m = Member(*j, "data", data);
  if (m && !data.is_object()) m = Err("cannot unmarshal %s into the member \"data\"", std::string(data.type_name()));
  if (m) m = Member(data, "presignedS3Url", p.s3Url);
  if (m) m = Member(data, "presignedCepUrl", p.cepUrl);
  if (m) m = Member(data, "signedHeaders", p.SignedHeaders);
  if (!m) return Unexpected(m.error());
  if (auto u = http::ParseURL(p.cepUrl); !u) return Unexpected(u.error());
  if (auto u = http::ParseURL(p.s3Url); !u) return Unexpected(u.error());
  return p;
}

}  // namespace nw::metrics
