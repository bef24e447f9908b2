#pragma once
// A small HTTP and websocket listener over Beast that feeds the GraphQL
// runtime through its transport interfaces, for the peer tests and the
// benchmark server. The process's own HTTP layer takes its place in the
// product: this one knows one route prefix, one connection per thread, and
// nothing of TLS, middleware or graceful shutdown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "graphql/server.hpp"
#include "util/error.hpp"

namespace nw::graphql::testing {

class StandInHTTPServer {
 public:
  struct Options {
    std::string prefix = "/query";  // the path and every path below it
    size_t max_body_bytes = 1 << 20;
    // The request context of each HTTP request and websocket upgrade.
    std::function<RequestContext(const HTTPRequest&)> context;
  };
  StandInHTTPServer(Server& gql, Options opts);
  ~StandInHTTPServer();

  // Listens on 127.0.0.1:port (0: a free one) and serves until Stop.
  Result<void> Start(uint16_t port = 0);
  int port() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nw::graphql::testing
