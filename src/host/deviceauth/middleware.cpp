#include "host/deviceauth/middleware.hpp"

namespace nw::deviceauth {

void SetCorsHeaders(std::string_view origin, httpclient::Header& h) {
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE");
  h.Set("Access-Control-Allow-Headers", "Content-Type, X-Vexo-User-Permission, Traceparent");
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Max-Age", "86400");
}

SmallHandler Cors(SmallHandler next) {
  return [next = std::move(next)](const SmallRequest& req, SmallResponse& resp) {
    SetCorsHeaders(req.Header.Get("Origin"), resp.Header);
    next(req, resp);
  };
}

SmallHandler Options(SmallHandler next) {
  return [next = std::move(next)](const SmallRequest& req, SmallResponse& resp) {
    if (req.Method == "OPTIONS") return;
    next(req, resp);
  };
}

}  // namespace nw::deviceauth
