#include "accessproxy/deviceaccess/proxy.hpp"

#include "host/telemetry/http_server.hpp"
#include "host/telemetry/poster.hpp"
#include "http/router.hpp"
#include "tracing/global.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceaccess {
namespace {

// The tracing library's failures, through this component's log.
class LogErrorHandler : public tracing::ErrorHandler {
 public:
  void Handle(const Error& err) override { deviceaccess::Infof("Internal otel error: %v", err); }
};

// Stands in for the device proxy round tripper until the program has one.
class NoDeviceRoundTripper : public httpclient::RoundTripper {
 public:
  Result<httpclient::Response> RoundTrip(httpclient::Request&) override {
    return Err("device proxy round tripper not available");
  }
};

bool Cancelled(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded); }

}  // namespace

Result<httpclient::Response> LatencyRoundTripper::RoundTrip(httpclient::Request& req) {
  auto start = std::chrono::steady_clock::now();
  auto span = telemetry::CurrentSpan(req);
  auto resp = delegate_->RoundTrip(req);
  if (span && span->IsRecording()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    span->SetAttribute(tracing::Int("quira.call.ms", static_cast<int64_t>(ms)));
  }
  return resp;
}

std::vector<std::string> KeySetEndpoints(std::string_view cloudEnv, const ProxyOptions& o) {
  const std::string& base = (cloudEnv == "dev" || cloudEnv == "stage") ? o.StagingAuthorizer : o.ProductionAuthorizer;
  return {base + "/jwks", base + "/.well-known/on-prem/jwks"};
}

std::shared_ptr<Proxy> Proxy::New(std::string orgID, std::string serial, std::string cloudEnv, std::string,
                                  std::string listenPort, std::vector<std::string> deviceManagement,
                                  std::shared_ptr<tracing::TracerProvider> tracerProvider,
                                  std::shared_ptr<httpclient::RoundTripper> deviceRoundTripper,
                                  std::vector<ProxyOption> options) {
  std::shared_ptr<Proxy> p(new Proxy());
  for (auto& o : options)
    if (o) o(p->options_);
  p->level_ = ManagementLevel(deviceManagement);
  p->port_ = std::move(listenPort);
  p->onPremIssuer_ = Sprintf("dozodiriz-on-prem-%s", cloudEnv);
  p->tracerProvider_ = std::move(tracerProvider);
  p->endpoints_ = KeySetEndpoints(cloudEnv, p->options_);
  // The platform's default transport: the local origin, and the key sets
  // until the service replaces it.
  p->defaultRoundTripper_ = httpclient::MustNewCurlTransport({});
  if (p->options_.Authorization) {
    p->authorization_ = p->options_.Authorization({
        .OrgID = std::move(orgID),
        .Serial = std::move(serial),
        .CloudEnv = cloudEnv,
        .OnPremIssuer = p->onPremIssuer_,
        .TracerProvider = p->tracerProvider_,
        .LocalEndpoint = p->options_.LocalOrigin,
        .TokenEndpoint = p->options_.TokenOrigin,
        .JWTDelegate = std::move(deviceRoundTripper),
        .CredentialsDelegate = std::make_shared<LatencyRoundTripper>(p->defaultRoundTripper_),
        .Level = p->level_,
    });
    if (p->authorization_) p->transport_ = p->authorization_->Transport();
  }

  auto rp = std::make_shared<http::ReverseProxy>();
  std::string localHost;
  if (auto u = http::ParseURL(p->options_.LocalOrigin)) localHost = u->Host;
  rp->Director = [localHost](http::ProxyRequest& out, http::Request& in) {
    out.Header.Add("X-Forwarded-Host", in.Host);
    out.URL.Scheme = "http";
    // The authorization round tripper sets the host per credential kind;
    // until then the request names the local origin.
    out.URL.Host = localHost;
  };
  rp->Transport = p->transport_;
  if (p->authorization_) rp->Upgrader = p->authorization_->Upgrader();
  std::weak_ptr<Proxy> weak = p;
  rp->ErrorHandler = [weak](http::ResponseWriter& w, http::Request& r, const Error& err) {
    if (auto self = weak.lock()) self->ErrorHandler(w, r, err);
  };
  p->reverseProxy_ = std::move(rp);
  return p;
}

void Proxy::ErrorHandler(http::ResponseWriter& w, http::Request& r, const Error& err) const {
  // The caller has gone: nobody to answer, nothing to report.
  if (Cancelled(err) || r.Ctx().Done()) return;
  auto tc = telemetry::RequestTraceContext(r);
  if (tc.Span() && tc.Span()->IsRecording()) tc.Span()->SetAttribute(tracing::String("error.message", RedactURL(err.Message())));
  deviceaccess::Errorf("http: proxy error: %v, url: %v, method: %v", RedactURL(err.Message()), RedactURL(r.URL.RequestURI()),
                       r.Method);
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(http::StatusBadGateway);
}

http::Handler Proxy::RequestHandler() const {
  auto rp = reverseProxy_;
  Tracker tracker = tracker_;
  http::Handler handle = [rp, tracker](http::ResponseWriter& w, http::Request& r) {
    deviceaccess::Debugf("Received request to %v", RedactURL(r.URL.RequestURI()));
    auto tc = telemetry::RequestTraceContext(r);
    if (tc.Span() && tc.Span()->IsRecording()) {
      tc.Span()->SetAttributes({tracing::String("http.url", RedactURL(r.URL.RequestURI())),
                                tracing::Int("vexo.device.availablememoryMB", tracker.GetDeviceMemoryMB().value_or(-1))});
    }
    rp->ServeHTTP(w, r);
  };
  http::Router router;
  // Paths not in clean form are redirected, not proxied.
  router.SetRedirectCleanPath(true);
  router.Mount("/", telemetry::InstrumentHandler(std::move(handle), "requestHandler", tracerProvider_));
  return router.AsHandler();
}

void Proxy::Run(const Context& ctx) {
  if (!authorization_ || !transport_) {
    deviceaccess::Errorf("Kel proxy not started: request authorization is not available");
    return;
  }
  Group keys;
  auto probe = tracker_;
  auto auth = authorization_;
  auto rt = defaultRoundTripper_;
  auto endpoints = endpoints_;
  if (auto g = keys.Go(ctx, "kel-keysets",
                       [auth, rt, endpoints, probe](const Context& c) { auth->FetchPublicKeySetRoutine(c, rt, endpoints, probe); });
      !g)
    deviceaccess::Errorf("Failed to start the key-set thread: %v", g.error());

  deviceaccess::Infof("Starting up reverse proxy, will listen to %s", port_);
  std::string addr = Sprintf("%s:%s", options_.ListenHost, port_);
  int port = 0;
  if (auto n = ParseDecimal(port_); n && *n >= 0 && *n <= 65535) port = static_cast<int>(*n);
  auto l = http::Listener::Listen(options_.ListenHost, static_cast<uint16_t>(port));
  if (!l) {
    deviceaccess::Errorf("Fatal error received listening to %s: %v", addr, l.error());
    // The key sets stay fetched: remote access still uses the transport.
    ctx.Wait();
    return;
  }
  http::ServerOptions so;
  so.MaxConnections = options_.MaxConnections;
  so.IoThreads = options_.IoThreads;
  so.ReadHeaderTimeout = options_.ReadHeaderTimeout;
  so.IdleTimeout = options_.IdleTimeout;
  so.BodyReadTimeout = std::chrono::milliseconds(0);
  so.BaseContext = ctx;
  so.ErrorLog = [](const std::string& line) { ForwardToLogWriter().Write(line); };
  // Shared with the context's callback, which may still be closing it on
  // the cancelling thread when this one has seen the server end: the last
  // of the two lets it go.
  auto srv = std::make_shared<http::Server>(RequestHandler(), so);
  uint16_t bound = l->Port();
  if (auto s = srv->Serve(std::move(*l)); !s) {
    deviceaccess::Errorf("Fatal error received listening to %s: %v", addr, s.error());
    ctx.Wait();
    return;
  }
  listening_ = bound;
  auto reg = ctx.OnDone([weak = std::weak_ptr<http::Server>(srv)] {
    if (auto s = weak.lock()) s->Close();
  });
  auto w = srv->Wait();
  listening_ = 0;
  if (!w && !w.error().Is(http::ErrServerClosed)) deviceaccess::Errorf("Fatal error received listening to %s: %v", addr, w.error());
  reg.Reset();
  ctx.Wait();
}

httpclient::TransportOptions DeviceTransportOptions() {
  httpclient::TransportOptions o;
  o.MaxIdleConns = 100;
  o.MaxConnsPerHost = 20;
  o.IdleConnTimeout = std::chrono::seconds(90);
  o.TLSHandshakeTimeout = std::chrono::seconds(10);
  o.ExpectContinueTimeout = std::chrono::seconds(1);
  o.TLS.MinVersion = httpclient::TLSVersion::TLS12;
  o.TLS.InsecureSkipVerify = true;  // devices present self-signed certificates
  o.Proxy = nullptr;                // devices are on the LAN
  o.FollowRedirects = false;
  // Each proxied request runs its exchange on the server thread that serves
  // it, over a kept-alive connection to the device.
  o.RunOnCaller = true;
  return o;
}

Result<std::shared_ptr<tracing::TracerProvider>> initOpenTelemetry(const Context&, httpclient::Client cloudClient,
                                                                   telemetry::TelemetryOptions options) {
  tracing::SetErrorHandler(std::make_shared<LogErrorHandler>());
  return telemetry::NewServiceTracerProvider(
      {.ServiceName = "VexoKel", .Owner = "plimb", .Sampler = telemetry::NewCustomSampler("keyFetching", 0.2)},
      telemetry::NewClientPoster(std::move(cloudClient)), std::move(options));
}

void LogAdapter::Debugf(const std::source_location& c, const std::string& m) {
  if (auto h = nw::log::Default(); h && h->Enabled(LogLevel::Debug)) h->LogWithVarCallerLine(LogLevel::Debug, c, m);
}
void LogAdapter::Infof(const std::source_location& c, const std::string& m) {
  if (auto h = nw::log::Default(); h && h->Enabled(LogLevel::Info)) h->LogWithVarCallerLine(LogLevel::Info, c, m);
}
void LogAdapter::Warnf(const std::source_location& c, const std::string& m) {
  if (auto h = nw::log::Default(); h && h->Enabled(LogLevel::Warn)) h->LogWithVarCallerLine(LogLevel::Warn, c, m);
}
void LogAdapter::Errorf(const std::source_location& c, const std::string& m) {
  if (auto h = nw::log::Default(); h && h->Enabled(LogLevel::Error)) h->LogWithVarCallerLine(LogLevel::Error, c, m);
}
void LogAdapter::Fatalf(const std::source_location& c, const std::string& m) { nw::log::PanicMessage(c, m); }

Result<void> Handler::Start(const Context& ctx) {
  SetCustomLogger(std::make_shared<LogAdapter>());
  deviceaccess::Close();
  auto proxy = proxy_;
  return group_.Go(ctx, "kel-proxy", [proxy](const Context& c) { proxy->Run(c); });
}

std::shared_ptr<Handler> NewService(const Context& ctx, std::string machineID, std::shared_ptr<DeviceGetter> devices,
                                    int port, std::vector<std::string> deviceManagement, httpclient::Client cloudClient,
                                    httpclient::ProxyFunc proxyFunc, ServiceOptions o) {
  auto h = std::shared_ptr<Handler>(new Handler());
  auto tp = initOpenTelemetry(ctx, std::move(cloudClient), std::move(o.Tracing));
  if (!tp)
    deviceaccess::Warnf("error initializing open telemetry package for kel: %v", tp.error());
  else
    h->tracerProvider_ = *tp;

  auto deviceTransport = o.DeviceTransport ? o.DeviceTransport : httpclient::MustNewCurlTransport(DeviceTransportOptions());
  // Only the transport set: Basic over plain HTTP stays refused.
  auto credentials = std::make_shared<deviceops::fetch::AuthTransport>(deviceTransport);
  std::shared_ptr<httpclient::RoundTripper> deviceRT =
      o.DeviceRoundTripper ? o.DeviceRoundTripper(credentials, std::move(devices)) : std::make_shared<NoDeviceRoundTripper>();

  h->proxy_ = Proxy::New(o.OrgID, std::move(machineID), o.CloudEnv, o.Ring, std::to_string(port), std::move(deviceManagement),
                         h->tracerProvider_, std::move(deviceRT), std::move(o.Proxy));
  // The key sets are fetched through the site's configured HTTP proxy.
  httpclient::TransportOptions keyOpts;
  keyOpts.Proxy = std::move(proxyFunc);
  keyOpts.TLS.ExtraRootCAsPEM = std::move(o.KeySetTrustAnchorsPEM);
  h->proxy_->SetDefaultRoundTripper(httpclient::MustNewCurlTransport(std::move(keyOpts)));
  return h;
}

}  // namespace nw::deviceaccess
