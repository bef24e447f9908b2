#pragma once
// Websocket connections (RFC 6455), server side (upgrade of a request) and
// client side (Dial).
//
//   router.Handle("GET", "/ws", [](http::ResponseWriter& w, http::Request& r) {
//     http::WebSocketOptions o;
//     o.Subprotocols = {"graphql-transport-ws"};
//     auto ws = http::WebSocket::Accept(w, r, o);   // answers 400/426 itself on a bad handshake
//     if (!ws) return;
//     while (auto m = (*ws)->Read(r.Ctx())) (*ws)->Write(m->Type, m->Data);
//   });
//
// A connection reads ahead into a queue of ReadQueue messages (or one
// message of MaxMessageBytes); when the queue is full it stops reading, so
// a slow reader slows the peer down (TCP back-pressure) instead of filling
// memory. Write blocks until the message has been handed to the network,
// so a slow peer slows the writer down; writes from several threads are
// sent one after another, and a write that makes no progress for
// WriteTimeout ends the connection. Pings from the peer are answered, and
// with IdleTimeout set a ping goes out after half that time without traffic
// and the connection ends when nothing comes back for the other half. Read,
// Write, Ping and Close may be called from any thread.
//
// Event-driven use holds no thread at all: ReadAsync asks for the next
// message and WriteAsync queues one, each with a callback that runs on the
// connection's event loop (it must be short and must not block; hand longer
// work to a worker pool). Asking for the next message only when ready for
// it keeps the back-pressure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "util/clock.hpp"

namespace nw::http {

// The connection has ended; CloseCode and CloseReason say how.
extern const Error ErrWebSocketClosed;
// The read deadline passed with no message ("websocket: read deadline
// exceeded: i/o timeout"); the connection has ended.
extern const Error ErrWebSocketReadTimeout;
// The server answered the opening handshake with a status other than 101;
// the error carries a HandshakeRefusal (err.As<HandshakeRefusal>()).
extern const Error ErrHandshakeRefused;

struct HandshakeRefusal {
  int StatusCode = 0;
  nw::http::Header Header;
  std::string Body;  // at most the first 4 KiB
};

enum CloseCode : uint16_t {
  CloseNormal = 1000,
  CloseGoingAway = 1001,
  CloseProtocolError = 1002,
  CloseUnsupportedData = 1003,
  CloseNoStatus = 1005,
  CloseAbnormal = 1006,
  CloseInvalidPayload = 1007,
  ClosePolicyViolation = 1008,
  CloseMessageTooBig = 1009,
  CloseMandatoryExtension = 1010,
  CloseInternalError = 1011,
};

enum class MessageType { Text, Binary };

struct Message {
  MessageType Type = MessageType::Text;
  std::string Data;
};

struct WebSocketOptions {
  // Server: the subprotocols it speaks, preferred first; the first one the
  // client offers is chosen. Client: the ones offered.
  std::vector<std::string> Subprotocols;
  size_t MaxMessageBytes = 4 * 1024 * 1024;  // larger messages close with 1009
  size_t ReadQueue = 16;
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(10)};  // opening and closing handshakes
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};       // 0: none
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};      // 0: none
  bool Compression = false;  // permessage-deflate
  // Server: decides on the "Origin" of the handshake; unset takes any.
  std::function<bool(std::string_view origin)> CheckOrigin;
  // Extra fields: of the 101 answer (server) or of the handshake (client).
  Header ExtraHeader;
  // The clock of SetReadDeadline; the system's when unset.
  TimeSourcePtr Clock;
};

// A client's dial. Every step (TCP connect, proxy, TLS, upgrade) also ends
// when the context given to Dial ends, so a context with a deadline
// (WithTimeoutOn) bounds the whole dial at once; ConnectTimeout bounds the
// TCP connect and the TLS handshake each, HandshakeTimeout the upgrade (0:
// no bound of their own).
struct DialOptions {
  std::shared_ptr<IoPool> Pool;  // null: a one-loop pool of the connection's own
  bool InsecureSkipVerify = false;  // wss: no certificate check at all
  std::string CAPEM;                // wss: also trust these (any number of PEM blocks)
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // Through a proxy: "http://[user:password@]host:port" (a CONNECT tunnel;
  // the user information goes as Basic proxy credentials, any answer but
  // 200 fails the dial) or "socks5://[user:password@]host:port" (without
  // authentication, or with user and password). Empty: direct. Any other
  // scheme fails with "proxy: unknown scheme: <scheme>".
  std::string Proxy;
  // wss: runs once the chain has been verified, with the verified chain
  // (leaf first, DER); its error fails the dial. When set, it takes the
  // place of the usual host-name check.
  std::function<Result<void>(const std::vector<std::string>& chain_der)> VerifyPeer;
};

class WebSocket {
 public:
  // Server: checks the handshake of `r` (400 "websocket: bad handshake",
  // 426 for a version other than 13, 403 for a refused origin) and takes
  // the connection over. The 101 answer goes out on the connection's loop
  // within HandshakeTimeout; Accept does not wait for it (reads and writes
  // queue behind it, and a failed handshake ends the connection).
  static Result<std::shared_ptr<WebSocket>> Accept(ResponseWriter& w, Request& r, const WebSocketOptions& o = {});
  // Client: "ws://host:port/path" or "wss://...".
  static Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                                 const WebSocketOptions& o = {}, const DialOptions& d = {});

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message. Fails with ErrWebSocketClosed once the connection has
  // ended and the queue is empty, or with ctx's error.
  Result<Message> Read(const Context& ctx);
  Result<void> Write(MessageType type, std::string_view data);
  // Without waiting: `f` runs once, on the connection's loop, with the next
  // message, or with the failure (ErrWebSocketClosed) once the connection
  // has ended and nothing is queued. One request at a time; not beside Read.
  void ReadAsync(std::function<void(Result<Message>)> f);
  // Queues a message and returns at once; `done` (when given) runs on the
  // connection's loop once it has been handed to the network, or with why
  // not.
  void WriteAsync(MessageType type, std::string data, std::function<void(Result<void>)> done = nullptr);
  Result<void> WriteText(std::string_view data) { return Write(MessageType::Text, data); }
  Result<void> WriteBinary(std::string_view data) { return Write(MessageType::Binary, data); }
  Result<void> Ping(std::string_view payload = {});
  // A ping that must be handed to the network within `write_timeout` (0:
  // WriteTimeout); when it is not, the connection ends.
  Result<void> Ping(std::string_view payload, std::chrono::milliseconds write_timeout);
  // Ends the connection with ErrWebSocketReadTimeout when no message has
  // arrived by `t` (on the options' Clock); nullopt clears it. A message
  // that arrived but was not read yet counts as arrived. Callable from any
  // thread, the pong handler included.
  void SetReadDeadline(std::optional<SteadyTime> t);
  // Runs on the connection's loop for every pong that comes in.
  void SetPongHandler(std::function<void(std::string_view payload)> f);
  // Sends a close frame and waits (HandshakeTimeout) for the peer's; the
  // connection is closed either way.
  Result<void> Close(uint16_t code = CloseNormal, std::string_view reason = {});
  // Close without waiting: the close frame is queued behind the messages
  // before it, and the connection ends once the peer answers it (or
  // HandshakeTimeout passes).
  void CloseAsync(uint16_t code, std::string reason = {});

  const std::string& Subprotocol() const;
  const std::string& RemoteAddr() const;
  // Done once the connection has ended, whichever side ended it.
  const Context& Ctx() const;
  // The close code and reason the peer sent (CloseAbnormal when the
  // connection broke without a close frame); nullopt while it runs.
  std::optional<uint16_t> CloseCode() const;
  std::string CloseReason() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<IoPool> pool_;  // a client's own pool, released last
};

// Whether `r` is a websocket opening handshake (IsWebSocketUpgrade).
inline bool IsWebSocketRequest(const Request& r) { return r.IsWebSocketUpgrade(); }

}  // namespace nw::http
