#include "remote/edgelinkws/connector.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::edgelinkws {

const Error ErrConnectionClosed = Error::Sentinel("websocket connection closed");

namespace {

class Conn : public WebsocketConn {
 public:
  Conn(std::shared_ptr<http::WebSocket> ws, TimeSourcePtr clock) : ws_(std::move(ws)), clock_(std::move(clock)) {}
  ~Conn() override { ws_->CloseAsync(http::CloseNormal); }

  void ReadMessage(std::function<void(Result<http::Message>)> f) override {
    ws_->ReadAsync([ws = std::weak_ptr<http::WebSocket>(ws_), f = std::move(f)](Result<http::Message> m) {
      if (m) return f(std::move(m));
      auto s = ws.lock();
      uint16_t code = s ? s->CloseCode().value_or(http::CloseAbnormal) : uint16_t(http::CloseAbnormal);
      // The peer's close frame (a too-large message ends the connection
      // from this side, with 1009).
      if (m.error().Is(http::ErrWebSocketClosed) && code != http::CloseAbnormal && code != http::CloseMessageTooBig)
        return f(Unexpected(ErrConnectionClosed));
      if (code == http::CloseMessageTooBig)
        return f(Err("frame over %d bytes: %w", kMaxFrameBytes, m.error()));
      f(Unexpected(m.error()));
    });
  }
  void SetPongHandler(std::function<void(std::string_view)> f) override { ws_->SetPongHandler(std::move(f)); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    ws_->SetReadDeadline(t);
    return {};
  }
  Result<void> WritePing(std::string_view payload, Nanos deadline) override {
    return ws_->Ping(payload, std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
  }
  void WriteMessage(std::string data, std::function<void(Result<void>)> done) override {
    ws_->WriteAsync(http::MessageType::Text, std::move(data), std::move(done));
  }
  void Close(uint16_t code) override { ws_->CloseAsync(code); }
  void CloseAndWait(uint16_t code) override { (void)ws_->Close(code); }

 private:
  std::shared_ptr<http::WebSocket> ws_;
  TimeSourcePtr clock_;
};

bool SetByClient(std::string_view name) {
  static constexpr std::string_view kOwn[] = {"connection",    "upgrade", "sec-websocket-key", "sec-websocket-version",
                                              "sec-websocket-extensions", "host", "content-length"};
  std::string lower = ToLower(name);
  for (auto own : kOwn)
    if (lower == own) return true;
  return false;
}

}  // namespace

std::shared_ptr<WebsocketConn> WrapWebSocket(std::shared_ptr<http::WebSocket> ws, TimeSourcePtr clock) {
  return std::make_shared<Conn>(std::move(ws), clock ? std::move(clock) : SystemTime());
}

std::string GetWSURL(const std::string& kelAddr, const std::string& url) {
  std::string base = kelAddr;
  if (auto at = base.find("http"); at != std::string::npos) base.replace(at, 4, "ws");
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view path = url;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return Sprintf("%s/%s", base, path);
}

Result<http::Header> HandshakeHeader(const edgelink::HeaderList& headers) {
  http::Header h;
  for (const auto& [name, values] : headers) {
    if (SetByClient(name)) continue;
    if (!http::IsToken(name)) return Err("invalid header field name %q", name);
    for (const auto& v : values) {
      if (!http::IsValidFieldValue(v)) return Err("invalid header field value for %q", name);
      h.Add(name, v);
    }
  }
  return h;
}

QuiraOption WithKel(std::string address) {
  return [a = std::move(address)](QuiraConnectorSettings& s) { s.KelAddr = a; };
}
QuiraOption WithPool(std::shared_ptr<http::IoPool> pool) {
  return [p = std::move(pool)](QuiraConnectorSettings& s) { s.Pool = p; };
}
QuiraOption WithConnClock(TimeSourcePtr clock) {
  return [c = std::move(clock)](QuiraConnectorSettings& s) { s.Clock = c; };
}

std::shared_ptr<QuiraConnector> NewQuiraConnector(std::vector<QuiraOption> options) {
  QuiraConnectorSettings s;
  for (auto& o : options) o(s);
  return std::make_shared<QuiraConnector>(std::move(s));
}

QuiraConnector::QuiraConnector(QuiraConnectorSettings s) : s_(std::move(s)) {
  if (!s_.Clock) s_.Clock = SystemTime();
  // One set of event loops for every device connection: no thread per
  // session.
  if (!s_.Pool) s_.Pool = http::IoPool::New();
}

Result<std::shared_ptr<WebsocketConn>> QuiraConnector::Connect(const Context& ctx, const edgelink::HeaderList& headers,
                                                               const std::string& url) {
  auto header = HandshakeHeader(headers);
  if (!header) return Err("failed to connect to websocket, err: %w", header.error());
  http::WebSocketOptions o;
  o.MaxMessageBytes = s_.MaxFrameBytes;
  o.ReadQueue = 1;
  o.HandshakeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout);
  o.IdleTimeout = std::chrono::milliseconds(0);  // the session pings and keeps the deadline
  o.WriteTimeout = std::chrono::milliseconds(0);  // frames go without a write deadline
  o.ExtraHeader = std::move(*header);
  o.Clock = s_.Clock;
  http::DialOptions d;
  d.Pool = s_.Pool;
  d.Proxy = "";  // the loopback address is reached directly
  auto ws = http::WebSocket::Dial(ctx, GetWSURL(s_.KelAddr, url), o, d);
  if (!ws) {
    if (const auto* refusal = ws.error().As<http::HandshakeRefusal>())
      return Err("failed to connect to websocket, status code: %d, body: %s, err: %w", refusal->StatusCode,
                 refusal->Body, ws.error());
    return Err("failed to connect to websocket, err: %w", ws.error());
  }
  return WrapWebSocket(std::move(*ws), s_.Clock);
}

}  // namespace nw::edgelinkws
