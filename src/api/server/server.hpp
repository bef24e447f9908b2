#pragma once
// The HTTPS host of the nodeward's API: a router of mounted route groups
// behind an ordered list of request layers, served with TLS on a port of
// every interface, watched by a thread of its own, stopped by its shutdown.
//
//   auto host = apiserver::ServeTLS(37443, tls, {{"/", provisioningRouter}}, layers);
//   if (!host) ...                               // only when the port cannot be had
//   ...
//   if (auto r = (*host)->Shutdown(); !r) log::Warnf("HTTPS shutdown error: %v", r.error());
//
// The server layer's time-outs (head, idle, body, write) and its
// connection cap hold: a client on the LAN cannot hold the API with idle or
// slow connections.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::apiserver {

// Path pattern -> handler. A pattern ending in "/" takes every path below
// it; one without takes the path itself and every path below it.
using Mounts = std::vector<std::pair<std::string, http::Handler>>;

inline constexpr std::chrono::seconds kShutdownBound{5};

struct Options {
  http::ServerOptions Server{};
  // The interface address to listen on; "" every interface.
  std::string Host{};
  // What follows a serving failure (not a shutdown): by default the
  // service restarts after 60 s.
  std::function<void(const Error&)> OnServeError{};
};

class Host {
 public:
  Host(std::unique_ptr<http::Server> srv, uint16_t port, std::string addr, Options o);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Graceful: stops accepting, lets running requests finish within 5 s,
  // then closes what is left; the error tells that time ran out. Calling it
  // again returns at once.
  Result<void> Shutdown();
  // Replaces the certificate of the handshakes from now on (a host started
  // without one gets it when it can be had).
  Result<void> SetCertificate(const http::TLSConfig& tls) { return srv_->SetCertificate(tls); }
  uint16_t Port() const { return port_; }
  const std::string& Address() const { return addr_; }

 private:
  std::unique_ptr<http::Server> srv_;
  const uint16_t port_;
  const std::string addr_;
  Group watch_;
  bool shut_ = false;
};

// Fails only when the listener cannot be made ("listen tcp :37443: bind:
// address already in use"); serving runs in the background.
Result<std::unique_ptr<Host>> ServeTLS(int port, const http::TLSConfig& tls, const Mounts& mounts,
                                       const std::vector<http::Middleware>& middlewares, Options o = {});
// The same on a port the system chooses (Host::Port()).
Result<std::unique_ptr<Host>> ServeTLSRandomPort(const http::TLSConfig& tls, const Mounts& mounts,
                                                 const std::vector<http::Middleware>& middlewares, Options o = {});

// The router of a host: the layers, first outermost, around the mounts.
http::Handler BuildRouter(const Mounts& mounts, const std::vector<http::Middleware>& middlewares);

}  // namespace nw::apiserver
