#pragma once
// The GraphQL runtime on the process's HTTP layer: one handler that answers
// websocket upgrades with the runtime's subprotocols and every other request
// through Server::ServeHTTP. Mount it at the API's path; it serves that path
// and every path below it the same way.

#include <functional>
#include <memory>

#include "graphql/server.hpp"
#include "http/handler.hpp"
#include "http/websocket.hpp"

namespace nw::graphql {

struct HTTPHandlerOptions {
  // Bodies beyond this answer 413 "request body too large"; multipart
  // uploads count in full.
  uint64_t max_body_bytes = 64 << 20;
  // The request context of each request and websocket upgrade (the caller
  // that middleware authorised, say); unset gives an empty one.
  std::function<RequestContext(http::Request&)> context;
  // The websocket side: message size, time-outs, origin check. The
  // subprotocols are always the runtime's own.
  http::WebSocketOptions websocket;
};

// The handler keeps `gql` alive for as long as it is itself in use.
http::Handler NewHTTPHandler(std::shared_ptr<Server> gql, HTTPHandlerOptions opts = {});

}  // namespace nw::graphql
