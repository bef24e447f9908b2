#include "graphql/http_transport.hpp"

#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace nw::graphql {

namespace {

// The runtime's view of an accepted websocket: its event-driven side, so
// that a session holds no thread.
class Conn : public WebSocketConn {
 public:
  explicit Conn(std::shared_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}

  std::string Subprotocol() const override { return ws_->Subprotocol(); }

  void ReadAsync(std::function<void(Result<std::string>)> f) override {
    ws_->ReadAsync([f = std::move(f)](Result<http::Message> m) {
      if (!m) {
        f(Unexpected(m.error()));
        return;
      }
      // Both subprotocols are text; a binary frame is handed on as its
      // bytes and the runtime refuses what does not parse.
      f(std::move(m->Data));
    });
  }

  void Write(std::string text, std::function<void(bool)> written) override {
    std::function<void(Result<void>)> done;
    if (written) done = [written = std::move(written)](const Result<void>& r) { written(r.has_value()); };
    ws_->WriteAsync(http::MessageType::Text, std::move(text), std::move(done));
  }

  void Close(uint16_t code, std::string_view reason) override { ws_->CloseAsync(code, std::string(reason)); }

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
      // The session goes on without this thread; the connection's own
      // context ends when either side closes it, server shutdown included.
      gql->ServeWebSocket(std::make_shared<Conn>(*ws), values, (*ws)->Ctx());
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
