#include "graphql/http_transport.hpp"

#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace nw::graphql {

namespace {

// The runtime's view of an accepted websocket.
class Conn : public WebSocketConn {
 public:
  explicit Conn(std::shared_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}

  std::string Subprotocol() const override { return ws_->Subprotocol(); }

  Result<std::string> Read(const Context& ctx) override {
    auto m = ws_->Read(ctx);
    if (!m) return Unexpected(m.error());
    // Both subprotocols are text; a binary frame is handed on as its bytes
    // and the runtime refuses what does not parse.
    return std::move(m->Data);
  }

  Result<void> Write(std::string_view text) override { return ws_->WriteText(text); }

  void Close(uint16_t code, std::string_view reason) override { (void)ws_->Close(code, reason); }

 private:
  std::shared_ptr<http::WebSocket> ws_;
};

HTTPRequest ToRuntime(http::Request& r, std::string body) {
  HTTPRequest out;
  out.method = r.Method;
  out.path = r.URL.Path;
  out.query = r.URL.RawQuery;
  for (const auto& f : r.Header) out.headers.emplace_back(f.Name, f.Value);
  out.body = std::move(body);
  return out;
}

}  // namespace

http::Handler NewHTTPHandler(std::shared_ptr<Server> gql, HTTPHandlerOptions opts) {
  opts.websocket.Subprotocols = WebSocketSubprotocols();
  auto o = std::make_shared<const HTTPHandlerOptions>(std::move(opts));
  return [gql = std::move(gql), o](http::ResponseWriter& w, http::Request& r) {
    const RequestContext values = o->context ? o->context(r) : RequestContext{};
    if (r.IsWebSocketUpgrade()) {
      auto ws = http::WebSocket::Accept(w, r, o->websocket);
      if (!ws) return;  // Accept has answered the bad handshake
      Conn conn(*ws);
      // The connection's own context ends when either side closes it,
      // server shutdown included.
      gql->ServeWebSocket(conn, values, (*ws)->Ctx());
      return;
    }
    // Reads beyond the limit fail, and the server closes the connection
    // after the answer instead of reading the rest.
    r.SetBodyLimit(o->max_body_bytes);
    auto body = http::ReadAll(r.Body());
    if (!body) {
      if (body.error().Is(http::ErrBodyTooLarge)) {
        http::WriteError(w, 413, "request body too large");
      } else {
        http::WriteError(w, 400, "could not read the request body");
      }
      return;
    }
    HTTPResponse resp = gql->ServeHTTP(ToRuntime(r, std::move(*body)), values, r.Ctx());
    for (const auto& [k, v] : resp.headers) w.Header().Add(k, v);
    w.WriteHeader(resp.status);
    if (!resp.body.empty()) (void)w.Write(resp.body);
  };
}

}  // namespace nw::graphql
