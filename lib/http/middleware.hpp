#pragma once
// Middleware of general use: request-body limit, CORS fields, OPTIONS
// answers. Response compression is in gzip.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/handler.hpp"

namespace nw::http {

// Limits the request body of every request to `n` bytes: reading beyond
// fails with ErrBodyTooLarge (the handler answers that failure as it sees
// fit), and the server closes the connection after the response.
Middleware MaxBodySize(uint64_t n);

struct CorsOptions {
  // The "Access-Control-Allow-Origin" value for a request, or nullopt to add
  // no CORS fields to its response. Unset: the request's "Origin" when it
  // has one.
  std::function<std::optional<std::string>(const Request&)> AllowOrigin;
  std::string AllowMethods;   // "Access-Control-Allow-Methods"; "" leaves it out
  std::string AllowHeaders;   // "Access-Control-Allow-Headers"
  std::string ExposeHeaders;  // "Access-Control-Expose-Headers"
  bool AllowCredentials = false;
  int MaxAgeSeconds = -1;     // "Access-Control-Max-Age"; < 0 leaves it out
};

// Adds the CORS fields to every response (before the handler runs, so they
// are there whatever it answers), with "Vary: Origin".
Middleware Cors(CorsOptions opts);

// Answers every OPTIONS request at once with 200 and an empty body; other
// requests go on.
Middleware Options();

}  // namespace nw::http
