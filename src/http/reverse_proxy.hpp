#pragma once
// A streaming reverse proxy.
//
//   auto p = std::make_shared<http::ReverseProxy>();
//   p->Transport = transport;                         // any RoundTripper
//   p->Director = [](http::ClientRequest& out, http::Request& in) {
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
// "X-Forwarded-For"; the Transport sends it. The response has its
// hop-by-hop fields removed, ModifyResponse may change it, and it streams
// back as it arrives: a body of unknown length (or with FlushInterval < 0)
// is flushed after every read, one of known length at the latest every
// FlushInterval, else when the response buffer fills.
//
// A websocket (any "Connection: Upgrade" request) keeps its "Upgrade" and
// "Connection: Upgrade"; when the backend answers 101 with the same
// protocol, the client connection is taken over and bytes are relayed both
// ways until either side ends.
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

#include "http/handler.hpp"
#include "http/round_tripper.hpp"

namespace nw::http {

class ReverseProxy {
 public:
  std::function<void(ClientRequest& out, Request& in)> Director;
  std::shared_ptr<RoundTripper> Transport;
  std::function<void(ResponseWriter& w, Request& r, const Error& err)> ErrorHandler;
  std::function<Result<void>(ClientResponse& resp, Request& in)> ModifyResponse;
  std::chrono::milliseconds FlushInterval{0};

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this proxy and keeps it alive.
  static Handler AsHandler(std::shared_ptr<const ReverseProxy> p);

 private:
  void Fail(ResponseWriter& w, Request& r, const Error& err) const;
  void Upgrade(ResponseWriter& w, Request& r, ClientResponse& resp, const std::string& proto) const;
};

// Copies bytes both ways between two streams until one side ends or fails,
// then closes both. Returns the first failure, if any.
Result<void> Relay(DuplexStream& a, DuplexStream& b);

}  // namespace nw::http
