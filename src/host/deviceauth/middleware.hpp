#pragma once
// The CORS and OPTIONS answers of the nodeward's small HTTP servers (the LAN
// discovery endpoint and the provisioning API), as middlewares over a small
// request/response view that the server layer adapts to. Servers register
// their other middlewares first, then Cors, then Options, then the routes,
// so a preflight gets the CORS fields and an empty 200 answer.

#include <functional>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"

namespace nw::deviceauth {

struct SmallRequest {
  std::string Method;
  httpclient::Header Header;
};

struct SmallResponse {
  int Status = 200;
  httpclient::Header Header;
  std::string Body;
};

using SmallHandler = std::function<void(const SmallRequest&, SmallResponse&)>;

// Sets the CORS fields for a request with the given "Origin" (empty when it
// has none), each replacing an earlier value.
void SetCorsHeaders(std::string_view origin, httpclient::Header& response);

SmallHandler Cors(SmallHandler next);
// Answers "OPTIONS" at once (200, empty body); the rest goes to `next`.
SmallHandler Options(SmallHandler next);

}  // namespace nw::deviceauth
