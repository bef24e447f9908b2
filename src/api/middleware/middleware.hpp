#pragma once
// The request layers of the two API hosts.
//
//   Provisioning host: MaxPostBodySizeAllowed, Cors(origins), Options(), JSONFromOwnOrigins(origins),
//                      NewPinCodeHandler(pin)
//   Local host:        gzip, Cors(), Options(), user authorization, NewLoggingMiddleware(tracker)

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/userconnection/userconnection.hpp"
#include "http/handler.hpp"
#include "util/clock.hpp"

namespace nw::apimiddleware {

inline constexpr uint64_t kMaxPostBodyBytes = 1'048'576;

// Limits the body of every request, whatever its method, to 1 MiB: a read
// beyond fails, and the connection closes after the response.
http::Handler MaxPostBodySizeAllowed(http::Handler next);
http::Middleware MaxPostBodySize();

// The CORS fields of every answer: the request's "Origin" reflected (empty
// when it has none), methods "POST, GET, OPTIONS, DELETE", headers
// "Content-Type, X-Vexo-User-Permission, Traceparent", credentials allowed,
// max age one day. The API takes no cookies, so a reflected origin reads
// nothing a token would not already grant.
http::Middleware Cors();
// The same fields, with the request's "Origin" reflected only when it is
// one of `origins` (exactly); any other origin gets an empty value, which no
// browser takes. For a host whose credentials are ambient (Basic).
http::Middleware Cors(std::vector<std::string> origins);
// Refuses a state-changing request (any method but GET, HEAD and OPTIONS)
// from a foreign "Origin" (present and not one of `origins`: 403 "origin not
// allowed") or whose "Content-Type" is not "application/json" (415
// "content type must be application/json"): a browser that holds the Basic
// credentials cannot be made to send one from another site, as a form or a
// simple cross-site request would be.
http::Middleware JSONFromOwnOrigins(std::vector<std::string> origins);
// Answers every OPTIONS request at once: 200, no body.
http::Middleware Options();

// Reports every plain request (not a websocket upgrade: GET with "Upgrade"
// exactly "websocket") of the request's user ("sub"; "" without one) to
// the tracker, which never delays the request.
http::Middleware NewLoggingMiddleware(std::shared_ptr<userconnection::Handler> tracker);

// The provisioning PIN check.
inline constexpr const char* kDefaultProvisioningPin = "7395";

struct PinCodeOptions {
  TimeSourcePtr Time = SystemTime();
  // Failed checks from one address within Window lock that address out
  // for Window; failed checks from all addresses within Window lock every
  // check out for Window.
  int PerAddressLimit = 10;
  int GlobalLimit = 100;
  std::chrono::nanoseconds Window = std::chrono::minutes(10);
};

// Passes a request only with HTTP Basic credentials "root" and the PIN
// (compared in constant time); otherwise 401 "Unauthorized". A guessing
// client is slowed down: see PinCodeOptions; a locked-out check is answered
// 429 "too many failed attempts" without comparing. The right PIN is never
// counted, and no tried password is ever logged.
http::Middleware NewPinCodeHandler(std::string pin, PinCodeOptions o = {});

// True when `pin` is four decimal digits.
bool ValidPin(std::string_view pin);

}  // namespace nw::apimiddleware
