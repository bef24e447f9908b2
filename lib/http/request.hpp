#pragma once
// An incoming request as handlers and middleware see it.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/body.hpp"
#include "http/header.hpp"
#include "http/url.hpp"
#include "util/context.hpp"

namespace nw::http {

// TLS facts of a connection.
struct TLSState {
  std::string Version;      // "TLSv1.2", "TLSv1.3"
  std::string CipherSuite;  // OpenSSL's name, "TLS_AES_128_GCM_SHA256"
  std::string ServerName;   // the name the client asked for (SNI); "" when none
};

// What a request needs from whoever delivers it: the server's connection or
// a test. Implementations live in the server and in testing.hpp.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  virtual BodyReader& Body() = 0;
  // Reads beyond `n` body bytes fail with ErrBodyTooLarge.
  virtual void SetBodyLimit(uint64_t n) = 0;
  // Cancelled when the client goes away or the server is closed.
  virtual const Context& Ctx() = 0;
};

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string Method;         // "GET"
  std::string Target;         // the request target as received: "/a%20b?x=1"
  Url URL;                    // Target parsed; Scheme and Host empty for origin-form targets
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  nw::http::Header Header;
  std::string Host;           // the "Host" field (or the absolute target's host)
  int64_t ContentLength = -1; // -1 when unknown (chunked); 0 without body
  bool Chunked = false;
  std::string RemoteAddr;     // "192.0.2.1:53211", "[::1]:53211"
  std::string LocalAddr;
  std::optional<TLSState> TLS;

  // The body; an empty body when the request has none.
  BodyReader& Body();
  // Replaces the body (a middleware that decodes it, for example).
  void SetBody(std::shared_ptr<BodyReader> b) { body_override_ = std::move(b); }
  // Limits the body to `n` bytes: reading more fails with ErrBodyTooLarge,
  // and the server closes the connection after the response.
  void SetBodyLimit(uint64_t n);

  // The request's cancellation context: done when the client goes away, the
  // server is closed, or a middleware's context (SetContext) ends.
  const Context& Ctx();
  void SetContext(Context ctx) { ctx_override_ = std::move(ctx); }

  // Values that middleware hands down ("sub" of an authorised caller, ...).
  void SetValue(std::string key, std::any v) { values_[std::move(key)] = std::move(v); }
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* a = Value(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // The part of the path that the current router matches on: the whole path
  // at the top, the rest below the prefix inside a mount.
  const std::string& RoutePath() const { return route_path_ ? *route_path_ : URL.Path; }
  void SetRoutePath(std::optional<std::string> p) { route_path_ = std::move(p); }

  // The HTTP Basic credentials of the "Authorization" field, when present
  // and well formed.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
  // A websocket opening handshake: GET with "Upgrade: websocket" (any case)
  // and "Connection" naming "upgrade".
  bool IsWebSocketUpgrade() const;
  // Whether the connection carries on after this request.
  bool WantsClose() const;
  // The client's address without the port.
  std::string RemoteIP() const;

  void SetSource(RequestSource* s) { source_ = s; }
  void SetOwnedSource(std::shared_ptr<RequestSource> s) {
    owned_source_ = std::move(s);
    source_ = owned_source_.get();
  }
  RequestSource* Source() const { return source_; }

 private:
  RequestSource* source_ = nullptr;
  std::shared_ptr<RequestSource> owned_source_;
  std::shared_ptr<BodyReader> body_override_;
  std::optional<Context> ctx_override_;
  std::map<std::string, std::any, std::less<>> values_;
  std::optional<std::string> route_path_;
};

}  // namespace nw::http
