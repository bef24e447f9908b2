#include "api/middleware/middleware.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "api/userauthorization/userauthorization.hpp"
#include "http/middleware.hpp"
#include "http/response.hpp"
#include "util/strings.hpp"

namespace nw::apimiddleware {

http::Middleware MaxPostBodySize() { return http::MaxBodySize(kMaxPostBodyBytes); }

http::Handler MaxPostBodySizeAllowed(http::Handler next) { return MaxPostBodySize()(std::move(next)); }

namespace {
// The fixed CORS fields with the origin that `allow` gives.
http::Middleware CorsWith(std::function<std::optional<std::string>(const http::Request&)> allow) {
  return http::Cors({
      .AllowOrigin = std::move(allow),
      .AllowMethods = "POST, GET, OPTIONS, DELETE",
      .AllowHeaders = "Content-Type, X-Vexo-User-Permission, Traceparent",
      .ExposeHeaders = "",
      .AllowCredentials = true,
      .MaxAgeSeconds = 86400,
  });
}
}  // namespace

http::Middleware Cors() {
  return CorsWith([](const http::Request& r) { return std::optional<std::string>(r.Header.Get("Origin")); });
}

http::Middleware Cors(std::vector<std::string> origins) {
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(origins));
  return CorsWith([allowed](const http::Request& r) {
    std::string origin(r.Header.Get("Origin"));
    bool known = std::find(allowed->begin(), allowed->end(), origin) != allowed->end();
    return std::optional<std::string>(known ? origin : std::string());
  });
}

http::Middleware JSONFromOwnOrigins(std::vector<std::string> origins) {
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(origins));
  return [allowed](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS") return next(w, r);
      if (r.Header.Has("Origin") &&
          std::find(allowed->begin(), allowed->end(), r.Header.Get("Origin")) == allowed->end()) {
        http::WriteError(w, http::StatusForbidden, "origin not allowed");
        return;
      }
      // The media type without its parameters, in any case.
      std::string_view type = r.Header.Get("Content-Type");
      type = TrimSpace(type.substr(0, type.find(';')));
      if (!EqualFold(type, "application/json")) {
        http::WriteError(w, http::StatusUnsupportedMediaType, "content type must be application/json");
        return;
      }
      next(w, r);
    };
  };
}

http::Middleware Options() { return http::Options(); }

http::Middleware NewLoggingMiddleware(std::shared_ptr<userconnection::Handler> tracker) {
  return [tracker](http::Handler next) -> http::Handler {
    return [tracker, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Compared exactly: a websocket is counted when its init is
      // authorized, by the GraphQL endpoint's own tracker.
      bool upgrade = r.Method == "GET" && r.Header.Get("Upgrade") == "websocket";
      if (!upgrade) {
        const std::string* sub = userauthorization::Sub(r);
        tracker->APIRequest(sub ? *sub : std::string());
      }
      next(w, r);
    };
  };
}

}  // namespace nw::apimiddleware
