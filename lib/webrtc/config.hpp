#pragma once
// How a peer connection reaches its peer: ICE servers (STUN for its public
// address, TURN relays), the transport policy, an HTTP proxy for the TCP
// connections to TURN servers and the local addresses to gather on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::webrtc {

struct ICEServer {
  std::vector<std::string> URLs;  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:..."
  std::string Username;
  std::string Credential;  // never logged
};

enum class ICETransportPolicy { All, Relay };
std::string_view EnumName(ICETransportPolicy p);  // "all", "relay"

struct Configuration {
  std::vector<ICEServer> ICEServers;
  // Relay: only relay candidates are gathered and used.
  ICETransportPolicy TransportPolicy = ICETransportPolicy::All;
  // "http://[user:password@]host:port": TCP and TLS connections to TURN
  // servers go through its CONNECT. Empty: direct.
  std::string HTTPProxy;
  // IP addresses to gather host candidates on; empty: every interface.
  std::vector<std::string> LocalAddresses;
};

enum class ICEURLScheme { STUN, TURN, TURNS };

// One ICE server URL (RFC 7064, RFC 7065).
struct ICEURL {
  ICEURLScheme Scheme = ICEURLScheme::STUN;
  std::string Host;  // a host name or an IP address, without brackets
  uint16_t Port = 3478;
  std::string Transport = "udp";  // "udp" or "tcp"; STUN: "udp"
  bool operator==(const ICEURL&) const = default;
};

// Parses strictly: scheme, host, optional port, and for TURN only the
// "transport" query key. "stuns:" and TURN over DTLS are refused.
Result<ICEURL> ParseICEURL(std::string_view url);

struct HTTPProxyAddress {
  std::string Host;  // host name or IP address, without brackets
  uint16_t Port = 0;
  std::string Username;
  std::string Password;
};
// An "http://" proxy URL with a port; any other scheme is refused.
Result<HTTPProxyAddress> ParseHTTPProxy(std::string_view url);

}  // namespace nw::webrtc
