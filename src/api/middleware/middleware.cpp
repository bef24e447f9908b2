#include "api/middleware/middleware.hpp"

#include "api/userauthorization/userauthorization.hpp"
#include "http/middleware.hpp"

namespace nw::apimiddleware {

http::Middleware MaxPostBodySize() { return http::MaxBodySize(kMaxPostBodyBytes); }

http::Handler MaxPostBodySizeAllowed(http::Handler next) { return MaxPostBodySize()(std::move(next)); }

http::Middleware Cors() {
  return http::Cors({
      .AllowOrigin = [](const http::Request& r) { return std::optional<std::string>(r.Header.Get("Origin")); },
      .AllowMethods = "POST, GET, OPTIONS, DELETE",
      .AllowHeaders = "Content-Type, X-Vexo-User-Permission, Traceparent",
      .ExposeHeaders = "",
      .AllowCredentials = true,
      .MaxAgeSeconds = 86400,
  });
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
