#pragma once
// TCP connections through an HTTP proxy's CONNECT tunnel, for the WebRTC
// stack's own connections to TURN servers.

#include <memory>
#include <string>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace nw::signaling {

inline constexpr Nanos kProxyAnswerTimeout = std::chrono::seconds(30);

// Makes raw TCP connections: "tcp", "host:port" -> a connected socket.
class ForwardDialer {
 public:
  virtual ~ForwardDialer() = default;
  virtual Result<UniqueFd> Dial(const std::string& network, const std::string& address) = 0;
};

// The operating system's direct connections.
std::shared_ptr<ForwardDialer> DirectDialer();

class ProxyDialer : public ForwardDialer {
 public:
  // A socket tunnelled to `address` through the proxy; the proxy must
  // answer the CONNECT within 30 s.
  Result<UniqueFd> Dial(const std::string& network, const std::string& address) override;

 private:
  friend Result<std::shared_ptr<ProxyDialer>> NewDialer(const std::string&, std::shared_ptr<ForwardDialer>,
                                                        TimeSourcePtr);
  std::string proxyHostPort_;
  std::shared_ptr<ForwardDialer> forward_;
  TimeSourcePtr clock_;
};

// Only "http" proxies: "Dial via proxy: unsupported scheme %s" otherwise.
Result<std::shared_ptr<ProxyDialer>> NewDialer(const std::string& proxyURL, std::shared_ptr<ForwardDialer> forward,
                                               TimeSourcePtr clock = nullptr);

}  // namespace nw::signaling
