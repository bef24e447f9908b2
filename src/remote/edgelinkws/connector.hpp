#pragma once
// The device side of the websocket tunnel: one websocket per session to the
// device-access proxy, which checks the cloud's credentials in the
// handshake and relays the connection to the device it names.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/websocket.hpp"
#include "remote/edgelink/messages.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::edgelinkws {

// Frames are bounded in both directions: one device frame, Base64-encoded,
// must fit one signaling message.
inline constexpr size_t kMaxFrameBytes = 4u << 20;
inline constexpr Nanos kHandshakeTimeout = std::chrono::seconds(10);

// The device closed its websocket (its close frame came).
extern const Error ErrConnectionClosed;

// A device connection. Callbacks run on the connection's event loop and
// must be short.
class WebsocketConn {
 public:
  virtual ~WebsocketConn() = default;
  // The next whole message; `f` runs once, with it or with why none comes
  // (ErrConnectionClosed after the peer's close frame).
  virtual void ReadMessage(std::function<void(Result<http::Message>)> f) = 0;
  virtual void SetPongHandler(std::function<void(std::string_view payload)> f) = 0;
  virtual Result<void> SetReadDeadline(SteadyTime t) = 0;
  // A ping control frame that must be on its way within `deadline`; waits
  // until it is.
  virtual Result<void> WritePing(std::string_view payload, Nanos deadline) = 0;
  // One text message, without a deadline; `done` runs once it was handed to
  // the network, or with why not.
  virtual void WriteMessage(std::string data, std::function<void(Result<void>)> done) = 0;
  // A close frame with `code`, then the socket; without waiting (the
  // connection must be kept until it has ended, or the socket goes at once).
  virtual void Close(uint16_t code) = 0;
  // The same, waiting (bounded) until the peer has answered the close.
  virtual void CloseAndWait(uint16_t code) = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens the device connection for `url` with the handshake fields
  // `headers`; `ctx` bounds the whole opening.
  virtual Result<std::shared_ptr<WebsocketConn>> Connect(const Context& ctx, const edgelink::HeaderList& headers,
                                                         const std::string& url) = 0;
};

// The target of `url` under the device-access address `kelAddr`: its first
// "http" becomes "ws", one trailing "/" of the base and one leading "/" of
// the url go, and the two are joined with "/".
std::string GetWSURL(const std::string& kelAddr, const std::string& url);

// The handshake fields: the cloud's, but for those the websocket client
// sets itself (Connection, Upgrade, Sec-WebSocket-Key, -Version,
// -Extensions, Host, Content-Length). A name or value that cannot be
// written is an error.
Result<http::Header> HandshakeHeader(const edgelink::HeaderList& headers);

struct QuiraConnectorSettings {
  std::string KelAddr;
  std::shared_ptr<http::IoPool> Pool;  // the connections' event loops; one of its own when unset
  TimeSourcePtr Clock;                 // of the read deadlines; the system's when unset
  size_t MaxFrameBytes = kMaxFrameBytes;
};

using QuiraOption = std::function<void(QuiraConnectorSettings&)>;
QuiraOption WithKel(std::string address);
QuiraOption WithPool(std::shared_ptr<http::IoPool> pool);
QuiraOption WithConnClock(TimeSourcePtr clock);

// Dials the device-access address directly (never through a proxy), with
// no subprotocol, no compression and no cookies.
class QuiraConnector : public Connector {
 public:
  explicit QuiraConnector(QuiraConnectorSettings s);
  Result<std::shared_ptr<WebsocketConn>> Connect(const Context& ctx, const edgelink::HeaderList& headers,
                                                 const std::string& url) override;
  const QuiraConnectorSettings& Settings() const { return s_; }

 private:
  QuiraConnectorSettings s_;
};

std::shared_ptr<QuiraConnector> NewQuiraConnector(std::vector<QuiraOption> options = {});

// A connection over a websocket of the HTTP layer.
std::shared_ptr<WebsocketConn> WrapWebSocket(std::shared_ptr<http::WebSocket> ws, TimeSourcePtr clock);

}  // namespace nw::edgelinkws
