#pragma once
// A streaming reverse proxy over the outbound client's RoundTripper
// (httpclient/http.hpp), so that any transport of the process, and layers
// such as device authentication wrapped around one, can carry it.
//
//   auto p = std::make_shared<http::ReverseProxy>();
//   p->Transport = transport;                          // an httpclient::RoundTripper
//   p->Upgrader = http::NewUpgradeDialer();            // only for websocket relay
//   p->Director = [](http::ProxyRequest& out, http::Request& in) {
//     out.URL.Scheme = "http";
//     out.URL.Host = "192.0.2.10:80";
//   };
//   p->ErrorHandler = [](auto& w, auto& r, const nw::Error& e) { w.WriteHeader(502); };
//   router.Mount("/devices/", http::ReverseProxy::AsHandler(p));
//
// Per request: the outgoing request starts as a copy of the incoming one
// (method, URL with empty Scheme and Host, fields, "Host", the body
// streaming through unread, the request context); the Director rewrites it;
// the hop-by-hop fields are removed (RFC 9110 section 7.6.1, see
// RemoveHopByHopHeaders) and the client's address is appended to
// "X-Forwarded-For"; it goes out as an httpclient::Request (URL
// "scheme://host" + URL.RequestURI(), a "Host" field when Host differs from
// URL.Host) through the Transport. The response has its hop-by-hop fields
// removed, ModifyResponse may change it, and it streams back as it arrives:
// a body of unknown length (or with FlushInterval < 0) is flushed after
// every read, one of known length at the latest every FlushInterval, else
// when the response buffer fills.
//
// A request with "Connection: Upgrade" (a websocket) keeps its "Upgrade"
// and "Connection: Upgrade" and goes through the Upgrader instead; when the
// backend answers 101 with the same protocol, the client connection is
// taken over and bytes are relayed both ways until either side ends. No
// Upgrader: such requests fail (to the ErrorHandler).
//
// Every failure before the response head is written (transport error,
// request with no target, ModifyResponse error, bad upgrade) goes to the
// ErrorHandler. The default one says nothing when the client has gone (its
// context is done), else logs ERROR "http: proxy error: %v" and answers 502
// with an empty body. A failure while the body streams cuts the client's
// connection (AbortHandler).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "httpclient/http.hpp"

namespace nw::http {

// The request value under which a server-side tracing layer keeps the
// request's trace context; the proxy hands it on to the transport
// (httpclient::Request::Trace).
inline constexpr std::string_view kTraceContextValue = "trace.context";

// The outgoing request as the Director sees and changes it.
struct ProxyRequest {
  std::string Method;
  Url URL;                        // Scheme and Host empty until the Director sets them
  nw::http::Header Header;
  std::string Host;               // "Host" to send: the client's unless changed
  std::shared_ptr<BodyReader> Body;  // the incoming body, streaming; null without one
  int64_t ContentLength = 0;      // -1: unknown (sent chunked)
  Context Ctx = Context::Background();  // the incoming request's
  std::any Trace;                 // the incoming request's kTraceContextValue, if any
  // Handed to the transport with the request (httpclient::Request::Credentials):
  // the credentials an authenticating transport answers challenges with.
  std::optional<httpclient::UserCredentials> Credentials;

  // "scheme://host/path?query"
  std::string URLText() const { return URL.Scheme + "://" + URL.Host + URL.RequestURI(); }
};

// What came back for an upgrade request.
struct UpgradeResponse {
  int StatusCode = 0;
  nw::http::Header Header;
  std::shared_ptr<DuplexStream> Conn;  // after 101: the connection, both ways
  std::string Body;                    // any other answer: its body (at most 64 KiB)
};

// Carries a protocol upgrade (websocket) to the backend.
class UpgradeTransport {
 public:
  virtual ~UpgradeTransport() = default;
  virtual Result<UpgradeResponse> Upgrade(httpclient::Request& req) = 0;
};

struct UpgradeDialerOptions {
  bool InsecureSkipVerify = false;  // https backends: no certificate check at all
  std::string CAPEM;                // https backends: also trust these
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};  // connect, TLS, and the answer's head
  std::shared_ptr<IoPool> Pool;     // null: a one-loop pool of the dialer's own
};

// An UpgradeTransport that opens a connection of its own (TCP, TLS for
// https/wss URLs) for each upgrade.
std::shared_ptr<UpgradeTransport> NewUpgradeDialer(UpgradeDialerOptions o = {});

class ReverseProxy {
 public:
  std::function<void(ProxyRequest& out, Request& in)> Director;
  std::shared_ptr<httpclient::RoundTripper> Transport;
  std::shared_ptr<UpgradeTransport> Upgrader;
  std::function<void(ResponseWriter& w, Request& r, const Error& err)> ErrorHandler;
  std::function<Result<void>(httpclient::Response& resp, Request& in)> ModifyResponse;
  std::chrono::milliseconds FlushInterval{0};

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this proxy and keeps it alive.
  static Handler AsHandler(std::shared_ptr<const ReverseProxy> p);

 private:
  void Fail(ResponseWriter& w, Request& r, const Error& err) const;
  void Upgrade(ResponseWriter& w, Request& r, httpclient::Request& out, const std::string& proto) const;
};

// Copies bytes both ways between two streams until one side ends or fails,
// then closes both. Returns the first failure, if any.
Result<void> Relay(DuplexStream& a, DuplexStream& b);

}  // namespace nw::http
