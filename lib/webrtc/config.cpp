#include "webrtc/config.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "http/url.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::webrtc {

std::string_view EnumName(ICETransportPolicy p) { return p == ICETransportPolicy::Relay ? "relay" : "all"; }

namespace {

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return h.front() != '-' && h.front() != '.';
}

}  // namespace

Result<ICEURL> ParseICEURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return Err("malformed ICE server URL %q: %s", url, why); };
  if (url.size() > 512) return bad("too long");
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  std::string scheme = ToLower(url.substr(0, colon));
  ICEURL u;
  if (scheme == "stun")
    u.Scheme = ICEURLScheme::STUN;
  else if (scheme == "turn")
    u.Scheme = ICEURLScheme::TURN;
  else if (scheme == "turns")
    u.Scheme = ICEURLScheme::TURNS;
  else
    return Err("unsupported ICE server URL scheme %q", scheme);
  auto rest = url.substr(colon + 1);
  if (rest.starts_with("//")) return bad("\"//\" does not belong in an ICE server URL");
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed \"[\"");
    host = rest.substr(1, close - 1);
    std::string h(host);
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, h.c_str(), buf) != 1) return bad("bad IPv6 address");
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after the address");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else {
    auto c = rest.rfind(':');
    if (c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
      if (port.empty()) return bad("empty port");
    } else {
      host = rest;
    }
    if (!ValidHostName(host)) return bad("bad host");
  }
  u.Host = host;
  u.Port = u.Scheme == ICEURLScheme::TURNS ? 5349 : 3478;
  if (!port.empty()) {
    auto p = ParsePort(port);
    if (!p) return bad("bad port");
    u.Port = *p;
  }
  u.Transport = u.Scheme == ICEURLScheme::TURNS ? "tcp" : "udp";
  if (!query.empty()) {
    if (u.Scheme == ICEURLScheme::STUN) return bad("a STUN URL takes no query");
    if (!query.starts_with("transport=")) return bad("unknown query key");
    auto t = ToLower(query.substr(10));
    if (t != "udp" && t != "tcp") return bad("transport is neither udp nor tcp");
    if (u.Scheme == ICEURLScheme::TURNS && t == "udp") return Err("TURN over DTLS is not supported (%q)", url);
    u.Transport = t;
  }
  return u;
}

Result<HTTPProxyAddress> ParseHTTPProxy(std::string_view text) {
  auto u = http::ParseURL(text);
  if (!u) return Err("bad HTTP proxy URL: %w", u.error());
  if (u->Scheme != "http") return Err("unsupported HTTP proxy scheme %q", u->Scheme);
  HTTPProxyAddress a;
  a.Host = u->Hostname();
  if (a.Host.empty()) return Err("HTTP proxy URL has no host");
  // Without a port, the port proxies take by custom (as curl takes it).
  a.Port = 1080;
  if (!u->Port().empty()) {
    auto p = ParsePort(u->Port());
    if (!p) return Err("HTTP proxy URL has no valid port");
    a.Port = *p;
  }
  a.Username = u->User;
  a.Password = u->Password;
  return a;
}

}  // namespace nw::webrtc
