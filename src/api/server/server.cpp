#include "api/server/server.hpp"

#include "host/installation/installation.hpp"
#include "http/router.hpp"
#include "log/log.hpp"

namespace nw::apiserver {

http::Handler BuildRouter(const Mounts& mounts, const std::vector<http::Middleware>& middlewares) {
  http::Router r;
  for (const auto& m : middlewares) r.Use(m);
  for (const auto& [pattern, h] : mounts) r.Mount(pattern, h);
  return r.AsHandler();
}

Host::Host(std::unique_ptr<http::Server> srv, uint16_t port, std::string addr, Options o)
    : srv_(std::move(srv)), port_(port), addr_(std::move(addr)) {
  // The one thread per host: it waits for serving to end. The restart's
  // wait ends with the host's stop.
  (void)watch_.Go(Context::Background(), "api-host", [this, onError = o.OnServeError](const Context& ctx) {
    auto r = srv_->Wait();
    if (!r && !r.error().Is(http::ErrServerClosed)) {
      nw::log::Errorf("HTTP server error: %v", r.error());
      if (onError)
        onError(r.error());
      else
        (void)installation::MustRestartServiceWithTimeout(ctx, std::chrono::seconds(60), *SystemTime());
    }
    nw::log::Debugf("Stopped serving TLS connections on %s", addr_);
  });
}

Host::~Host() {
  if (!shut_) srv_->Close();
  (void)watch_.Stop();
}

Result<void> Host::Shutdown() {
  if (shut_) return {};
  shut_ = true;
  auto r = srv_->Shutdown(kShutdownBound);
  (void)watch_.Stop();
  return r;
}

namespace {

Result<std::unique_ptr<Host>> Serve(int port, const http::TLSConfig& tls, const Mounts& mounts,
                                    const std::vector<http::Middleware>& middlewares, Options o) {
  if (port < 0 || port > 65535) return Err("listen tcp :%d: invalid port", port);
  auto l = http::Listener::Listen(o.Host, static_cast<uint16_t>(port));
  if (!l) return Unexpected(l.error());
  uint16_t actual = l->Port();
  std::string addr = ":" + std::to_string(actual);
  auto srv = std::make_unique<http::Server>(BuildRouter(mounts, middlewares), o.Server);
  nw::log::Debugf("tls server is using %s", addr);
  if (auto r = srv->ServeTLS(std::move(*l), tls); !r) return Unexpected(r.error());
  return std::make_unique<Host>(std::move(srv), actual, addr, std::move(o));
}

}  // namespace

Result<std::unique_ptr<Host>> ServeTLS(int port, const http::TLSConfig& tls, const Mounts& mounts,
                                       const std::vector<http::Middleware>& middlewares, Options o) {
  return Serve(port, tls, mounts, middlewares, std::move(o));
}

Result<std::unique_ptr<Host>> ServeTLSRandomPort(const http::TLSConfig& tls, const Mounts& mounts,
                                                 const std::vector<http::Middleware>& middlewares, Options o) {
  return Serve(0, tls, mounts, middlewares, std::move(o));
}

}  // namespace nw::apiserver
