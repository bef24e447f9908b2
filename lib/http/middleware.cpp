/*
 * Each function returns a middleware whose handler does its work before calling the next one,
 * capturing its settings by value or through a shared pointer. Order in a chain matters: Options
 * answers without calling on, so Cors must stand before it if OPTIONS answers are to carry the
 * CORS fields.
 */
#include "http/middleware.hpp"

namespace nw::http {

Middleware MaxBodySize(uint64_t n) {
  return [n](Handler next) -> Handler {
    return [n, next = std::move(next)](ResponseWriter& w, Request& r) {
      r.SetBodyLimit(n);
      next(w, r);
    };
  };
}

Middleware Cors(CorsOptions opts) {
  auto o = std::make_shared<const CorsOptions>(std::move(opts));
  return [o](Handler next) -> Handler {
    return [o, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::optional<std::string> origin;
      if (o->AllowOrigin) {
        // When the callback is set its answer is final: nullopt adds no fields, even if the
        // request has an "Origin".
        origin = o->AllowOrigin(r);
      } else if (r.Header.Has("Origin")) {
        origin = std::string(r.Header.Get("Origin"));
      }
      if (origin) {
        auto& h = w.Header();
        h.Set("Access-Control-Allow-Origin", *origin);
        // Add rather than Set, since "Vary" may need several names, such as the one Gzip adds.
        h.Add("Vary", "Origin");
        if (!o->AllowMethods.empty()) h.Set("Access-Control-Allow-Methods", o->AllowMethods);
        if (!o->AllowHeaders.empty()) h.Set("Access-Control-Allow-Headers", o->AllowHeaders);
        if (!o->ExposeHeaders.empty()) h.Set("Access-Control-Expose-Headers", o->ExposeHeaders);
        if (o->AllowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
        // 0 is sent as a value of its own; only a negative number leaves the field out.
        if (o->MaxAgeSeconds >= 0) h.Set("Access-Control-Max-Age", std::to_string(o->MaxAgeSeconds));
      }
      next(w, r);
    };
  };
}

Middleware Options() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      if (r.Method == "OPTIONS") {
        w.WriteHeader(StatusOK);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace nw::http
