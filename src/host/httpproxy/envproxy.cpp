#include "host/httpproxy/envproxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include "host/network/network.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::httpproxy {

namespace {

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

bool ParseIPv4(const std::string& s, uint32_t* out) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool IsLoopback(const std::string& host) {
  uint32_t ip;
  if (ParseIPv4(host, &ip)) return (ip >> 24) == 127;
  return host == "::1" || host == "[::1]";
}

std::string Scheme(const std::string& url) {
  auto sep = url.find("://");
  return sep == std::string::npos ? "" : ToLower(url.substr(0, sep));
}

// A proxy setting without a scheme is an HTTP proxy.
Result<std::string> ParseProxy(const std::string& p) {
  std::string full = p;
  if (full.find("://") == std::string::npos) full = "http://" + full;
  std::string scheme = Scheme(full);
  if (scheme != "http" && scheme != "https" && scheme != "socks5")
    return Err("invalid proxy address %q: unsupported scheme", RedactURL(p));
  if (network::ParseURIHostAndPort(full).second == 0) return Err("invalid proxy address %q", RedactURL(p));
  return full;
}

bool NoProxyMatches(const std::string& no_proxy, const std::string& host_in, int port) {
  std::string host = ToLower(host_in);
  for (auto entry : Split(no_proxy, ",")) {
    std::string e = ToLower(std::string(TrimSpace(entry)));
    if (e.empty()) continue;
    if (e == "*") return true;
    // CIDR
    if (auto slash = e.find('/'); slash != std::string::npos) {
      uint32_t net, ip;
      int bits = std::atoi(e.c_str() + slash + 1);
      if (ParseIPv4(e.substr(0, slash), &net) && ParseIPv4(host, &ip) && bits >= 0 && bits <= 32) {
        uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
        if ((net & mask) == (ip & mask)) return true;
      }
      continue;
    }
    int eport = 0;
    std::string ehost = e;
    if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(']') == std::string::npos &&
                                   e.find(':') == colon) {
      ehost = e.substr(0, colon);
      eport = std::atoi(e.c_str() + colon + 1);
    }
    if (eport != 0 && eport != port) continue;
    uint32_t a, b;
    if (ParseIPv4(ehost, &a)) {
      if (ParseIPv4(host, &b) && a == b) return true;
      continue;
    }
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    bool match_host = ehost[0] != '.';
    if (match_host) ehost = "." + ehost;
    if ((host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0) ||
        (match_host && host == ehost.substr(1)))
      return true;
  }
  return false;
}

}  // namespace

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  EnvProxyConfig c;
  c.HTTPProxy = Env("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = Env("HTTPS_PROXY", "https_proxy");
  c.NoProxy = Env("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  c.CGI = cgi && *cgi;
  return c;
}

Result<std::optional<std::string>> EnvProxyConfig::ProxyFor(const std::string& url) const {
  auto [host, port] = network::ParseURIHostAndPort(url);
  if (port == 0) return Err("parse %q: not an absolute URL", RedactURL(url));
  std::string scheme = Scheme(url);
  std::string proxy;
  if (scheme == "https")
    proxy = HTTPSProxy;
  else if (scheme == "http" && !CGI)
    proxy = HTTPProxy;
  if (proxy.empty()) return std::optional<std::string>();
  if (ToLower(host) == "localhost" || IsLoopback(host)) return std::optional<std::string>();
  if (NoProxyMatches(NoProxy, host, port)) return std::optional<std::string>();
  auto p = ParseProxy(proxy);
  if (!p) return Unexpected(p.error());
  return std::optional<std::string>(*p);
}

}  // namespace nw::httpproxy
