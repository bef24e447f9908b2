#pragma once
// The signaling link's websocket: the dial (own trust pool and host check,
// proxy, one bound over the whole dial) and the connection wrapper that
// handlers write through.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/header.hpp"
#include "http/websocket.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::signaling {

inline constexpr Nanos kDialTimeout = std::chrono::seconds(45);
inline constexpr Nanos kReadTimeout = std::chrono::seconds(30);
inline constexpr Nanos kPingInterval = std::chrono::seconds(15);
inline constexpr Nanos kPingWriteTimeout = std::chrono::seconds(15);
// Larger messages end the link with 1009.
inline constexpr size_t kMaxMessageBytes = 16u << 20;

// The one way every remote-access component sends on the link: the value's
// JSON text and a line feed, one text frame; writes of concurrent threads
// never interleave.
class SignalingServiceWriter {
 public:
  virtual ~SignalingServiceWriter() = default;
  virtual Result<void> WriteJSON(const nlohmann::ordered_json& value) = 0;
  // A value already in JSON text (the text without the line feed): a
  // message of megabytes is written once, straight as text. By default the
  // text is read back and written as a value, so any writer takes it.
  virtual Result<void> WriteJSONText(std::string text);
};

struct DialSettings {
  TimeSourcePtr Clock;              // the system's when unset
  std::string ExtraRootsPEM;        // trusted beside the system's and the built-in roots
  Nanos Timeout = kDialTimeout;     // the whole dial
  std::shared_ptr<http::IoPool> Pool;
};

// The certificate check after chain verification: the leaf must name
// `host` as its common name or one of its DNS names (byte for byte, no
// wildcards), or, for an IP address, one of its IP addresses.
Result<void> CheckLeafHost(const std::string& host, const std::vector<std::string>& chainDER);

// Dials the signaling URL through `networkProxy` ("" for none; "//host"
// is taken as "http://host"; one that does not parse is logged and not
// used; a dial without one follows the proxy environment variables). Dials
// of the process run one at a time. No error names the URL's query.
Result<std::shared_ptr<http::WebSocket>> Dial(const Context& ctx, const std::string& networkProxy,
                                              const std::string& url, const http::Header& header,
                                              const DialSettings& s = {});

class Connection : public SignalingServiceWriter {
 public:
  // Installs the pong handler: each pong moves the read deadline to 30 s
  // from then.
  Connection(std::shared_ptr<http::WebSocket> ws, TimeSourcePtr clock);
  ~Connection() override;

  Result<void> WriteJSON(const nlohmann::ordered_json& value) override;
  Result<void> WriteJSONText(std::string text) override;
  // The next message of either kind; only the read routine reads.
  Result<http::Message> ReadMessage(const Context& ctx);
  Result<nlohmann::json> ReadJSON(const Context& ctx);
  // A ping control frame "ping" with a write deadline of 15 s; it does not
  // wait behind JSON writes.
  Result<void> WritePing();
  Result<void> SetReadDeadline(SteadyTime t);
  void Close();
  // Done once the connection has ended.
  const Context& Ctx() const { return ws_->Ctx(); }
  http::WebSocket& Socket() { return *ws_; }

 private:
  std::shared_ptr<http::WebSocket> ws_;
  TimeSourcePtr clock_;
  Mutex lock_;  // one JSON write at a time
};

}  // namespace nw::signaling
