#pragma once
// The Kel device-access proxy: a loopback HTTP listener (127.0.0.1:4144 in
// the running program) whose reverse proxy hands every request to the
// authorization round tripper, which judges it by the caller's token or
// device user name and forwards it to the device named by
// "x-vexo-device-serial" (token callers) or to the local origin (all
// others), and the service that builds it with its device transports and
// tracing.
//
//   auto svc = deviceaccess::NewService(ctx, machineID, devices, 4144, deviceManagement, cloudClient, proxyFunc, opts);
//   svc->Start(ctx);   // logs into the program log, serves until ctx ends
//
// The token half (request authorization and the key sets,
// authorization.hpp) is given as ProxyOptions::Authorization
// (NewAuthorizationFactory). Without one the proxy never listens: a proxy
// without token checks must not serve.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessproxy/deviceaccess/log.hpp"
#include "accessproxy/deviceaccess/rules.hpp"
#include "deviceapi/deviceops/fetch.hpp"
#include "host/telemetry/telemetry.hpp"
#include "http/reverse_proxy.hpp"
#include "http/server.hpp"
#include "httpclient/curl_transport.hpp"
#include "httpclient/http.hpp"
#include "storage/types/device.hpp"
#include "tracing/provider.hpp"
#include "util/context.hpp"
#include "util/group.hpp"

namespace nw::deviceaccess {

// The device-memory probe: the device's free memory in MB; -1 where the
// nodeward does not run on a device (always, in this program).
class Tracker {
 public:
  Result<int> GetDeviceMemoryMB() const { return -1; }
};

// Around a delegate: sets "quira.call.ms" on the request's span.
class LatencyRoundTripper : public httpclient::RoundTripper {
 public:
  explicit LatencyRoundTripper(std::shared_ptr<httpclient::RoundTripper> delegate) : delegate_(std::move(delegate)) {}
  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override;

 private:
  std::shared_ptr<httpclient::RoundTripper> delegate_;
};

// --- what the token half provides --------------------------------------------------

struct AuthorizationParams {
  std::string OrgID;
  std::string Serial;  // the machine ID
  std::string CloudEnv;
  std::string OnPremIssuer;  // "dozodiriz-on-prem-<env>"
  std::shared_ptr<tracing::TracerProvider> TracerProvider;
  std::string LocalEndpoint;  // the local origin, "http://127.0.0.1"
  std::string TokenEndpoint;  // the token origin, "http://127.0.0.12"
  // Token callers: the device proxy round tripper.
  std::shared_ptr<httpclient::RoundTripper> JWTDelegate;
  // All other callers: a LatencyRoundTripper around the default transport.
  std::shared_ptr<httpclient::RoundTripper> CredentialsDelegate;
  DeviceManagementLevel Level = DeviceManagementLevel::Managed;
};

class Authorization {
 public:
  virtual ~Authorization() = default;
  // The authorization round tripper: the reverse proxy's transport, and
  // what remote access sends through directly.
  virtual std::shared_ptr<httpclient::RoundTripper> Transport() = 0;
  // The reverse proxy's websocket path (null: handshakes are refused).
  virtual std::shared_ptr<http::UpgradeTransport> Upgrader() { return nullptr; }
  // The key-set thread: fetches the key sets from `endpoints` (legacy, then
  // on-prem) through `rt` until ctx ends.
  virtual void FetchPublicKeySetRoutine(const Context& ctx, std::shared_ptr<httpclient::RoundTripper> rt,
                                        std::vector<std::string> endpoints, const Tracker& probe) = 0;
};
using AuthorizationFactory = std::function<std::shared_ptr<Authorization>(const AuthorizationParams&)>;

// --- the proxy -------------------------------------------------------------------------

struct ProxyOptions {
  // Where Digest, Basic and credential-less callers go.
  std::string LocalOrigin = "http://127.0.0.1";
  std::string TokenOrigin = "http://127.0.0.12";
  std::string ListenHost = "127.0.0.1";
  // Base URLs of the cloud's token authorizer ("dev" and "stage" use the
  // staging one); the key sets lie at "/jwks" and "/.well-known/on-prem/jwks".
  std::string StagingAuthorizer;
  std::string ProductionAuthorizer;
  AuthorizationFactory Authorization;
  // The server layer's head and idle limits stay; the body-progress limit is
  // off (tunnelled media and long polls).
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  size_t MaxConnections = 1024;
  // The listener's event loops (0: the server layer's default).
  size_t IoThreads = 0;
};
using ProxyOption = std::function<void(ProxyOptions&)>;

// [legacy, on-prem] key-set endpoints of the cloud environment.
std::vector<std::string> KeySetEndpoints(std::string_view cloudEnv, const ProxyOptions& o);

class Proxy {
 public:
  // New of the proxy. Never fails.
  static std::shared_ptr<Proxy> New(std::string orgID, std::string serial, std::string cloudEnv, std::string ring,
                                    std::string listenPort, std::vector<std::string> deviceManagement,
                                    std::shared_ptr<tracing::TracerProvider> tracerProvider,
                                    std::shared_ptr<httpclient::RoundTripper> deviceRoundTripper,
                                    std::vector<ProxyOption> options = {});

  // Starts the key-set thread and serves HTTP until ctx ends or serving
  // fails (logged). Without an authorization half it logs why and returns.
  void Run(const Context& ctx);
  // The authorization round tripper (null without the token half).
  std::shared_ptr<httpclient::RoundTripper> GetAuthTransport() const { return transport_; }

  DeviceManagementLevel Level() const { return level_; }
  const std::vector<std::string>& Endpoints() const { return endpoints_; }
  const std::string& OnPremIssuer() const { return onPremIssuer_; }
  // The port actually listened on once Run serves (0 before); tests pass
  // "0" to get a free one.
  uint16_t ListeningPort() const { return listening_.load(); }
  // Replaced by the service: the key sets go through the site's proxy.
  void SetDefaultRoundTripper(std::shared_ptr<httpclient::RoundTripper> rt) { defaultRoundTripper_ = std::move(rt); }

  // The request handler (without the listener; tests drive it directly).
  http::Handler RequestHandler() const;

 private:
  Proxy() = default;
  void ErrorHandler(http::ResponseWriter& w, http::Request& r, const Error& err) const;

  ProxyOptions options_;
  DeviceManagementLevel level_ = DeviceManagementLevel::Managed;
  std::string port_;
  std::string onPremIssuer_;
  std::vector<std::string> endpoints_;
  std::shared_ptr<tracing::TracerProvider> tracerProvider_;
  std::shared_ptr<Authorization> authorization_;
  std::shared_ptr<httpclient::RoundTripper> transport_;
  std::shared_ptr<http::ReverseProxy> reverseProxy_;
  std::shared_ptr<httpclient::RoundTripper> defaultRoundTripper_;
  Tracker tracker_;
  std::atomic<uint16_t> listening_{0};
};

// --- the service ---------------------------------------------------------------------

// The device registry's single-device look-up.
class DeviceGetter {
 public:
  virtual ~DeviceGetter() = default;
  // The device record and whether it was found.
  virtual std::pair<types::Device, bool> GetDevice(const std::string& serial) = 0;
};

// The device proxy round tripper: picks the device by
// "x-vexo-device-serial", rewrites the request to it and sends it with the
// device's stored credentials through the credential transport.
using DeviceRoundTripperFactory = std::function<std::shared_ptr<httpclient::RoundTripper>(
    std::shared_ptr<deviceops::fetch::AuthTransport> credentials, std::shared_ptr<DeviceGetter> devices)>;

struct ServiceOptions {
  std::string OrgID;
  std::string CloudEnv;
  std::string Ring;
  telemetry::TelemetryOptions Tracing;
  // Null: token requests fail ("device proxy round tripper not available").
  DeviceRoundTripperFactory DeviceRoundTripper;
  std::vector<ProxyOption> Proxy;
  // The device transport (tests); null: the curl transport of
  // DeviceTransportOptions.
  std::shared_ptr<httpclient::RoundTripper> DeviceTransport;
  // Trusted beside the system's roots when the key sets are fetched (the
  // cloud endpoint table's extra anchors).
  std::string KeySetTrustAnchorsPEM;
};

// The settings of the transport towards devices: 100 idle connections in
// all, at most 20 per device, idle ones closed after 90 s, TLS 1.2 or later
// without certificate checks, no proxy, bodies passed through undecoded.
httpclient::TransportOptions DeviceTransportOptions();

// The tracing set-up of the device-access service: "service.name"
// "VexoKel", "owner" "plimb", the "keyFetching" sampler at 0.2 and the
// span annotator.
Result<std::shared_ptr<tracing::TracerProvider>> initOpenTelemetry(const Context& ctx, httpclient::Client cloudClient,
                                                                   telemetry::TelemetryOptions options = {});

// Writes the component's lines into the program log; Fatalf ends in the
// program's panic logging.
class LogAdapter : public CustomLogger {
 public:
  void Debugf(const std::source_location& c, const std::string& m) override;
  void Infof(const std::source_location& c, const std::string& m) override;
  void Warnf(const std::source_location& c, const std::string& m) override;
  void Errorf(const std::source_location& c, const std::string& m) override;
  [[noreturn]] void Fatalf(const std::source_location& c, const std::string& m) override;
};

class Handler {
 public:
  // Installs the log adapter, closes the library's own handler, and runs the
  // proxy on a thread of the handler's group until ctx ends.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max()) { return group_.Stop(bound); }
  const std::shared_ptr<deviceaccess::Proxy>& Proxy() const { return proxy_; }
  const std::shared_ptr<tracing::TracerProvider>& TracerProvider() const { return tracerProvider_; }

 private:
  friend std::shared_ptr<Handler> NewService(const Context&, std::string, std::shared_ptr<DeviceGetter>, int,
                                             std::vector<std::string>, httpclient::Client, httpclient::ProxyFunc,
                                             ServiceOptions);
  std::shared_ptr<deviceaccess::Proxy> proxy_;
  std::shared_ptr<tracing::TracerProvider> tracerProvider_;
  Group group_;
};

// New of the service. Never fails.
std::shared_ptr<Handler> NewService(const Context& ctx, std::string machineID, std::shared_ptr<DeviceGetter> devices,
                                    int port, std::vector<std::string> deviceManagement, httpclient::Client cloudClient,
                                    httpclient::ProxyFunc proxyFunc, ServiceOptions options = {});

}  // namespace nw::deviceaccess
