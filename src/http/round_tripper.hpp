#pragma once
// The outbound exchange that a reverse proxy (or any caller) hands to a
// transport: one request out, one response head back, the body streaming
// after it. The process's outbound client implements RoundTripper; layers
// such as device authentication wrap one RoundTripper in another.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/body.hpp"
#include "http/header.hpp"
#include "http/url.hpp"
#include "util/context.hpp"

namespace nw::http {

struct ClientRequest {
  std::string Method = "GET";
  Url URL;                       // Scheme and Host say where it goes; RequestURI() what goes on the request line
  nw::http::Header Header;       // sent as is (no hop-by-hop handling here)
  std::string Host;              // the "Host" to send; "" means URL.Host
  std::shared_ptr<BodyReader> Body;  // null: no body
  int64_t ContentLength = 0;     // bytes of Body; -1 when unknown (sent chunked)
  // Makes the body afresh for a repeat (an authentication challenge, a
  // redirect); null when it cannot be made again.
  std::function<Result<std::shared_ptr<BodyReader>>()> GetBody;
  // Ends the exchange, the response body included, when done.
  Context Ctx = Context::Background();
};

struct ClientResponse {
  int StatusCode = 0;
  std::string Reason;            // the reason phrase as received
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  nw::http::Header Header;
  int64_t ContentLength = -1;    // -1 when unknown
  std::shared_ptr<BodyReader> Body;  // never null; closing it ends the exchange early
  // After "101 Switching Protocols": the raw connection both ways, and Body
  // is empty.
  std::shared_ptr<DuplexStream> Upgraded;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and returns the response once its head has arrived. Fails
  // when no response came: no route, refused, TLS failure, time-out, or
  // req.Ctx ended. A request with an empty URL.Host must fail. req.Body is
  // read only until RoundTrip returns, or (when the body still streams
  // beside the response) until the response body ends or is closed; after
  // that the transport must not touch it.
  virtual Result<ClientResponse> RoundTrip(ClientRequest& req) = 0;
};

}  // namespace nw::http
