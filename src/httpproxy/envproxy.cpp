#include "httpproxy/envproxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>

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

// A proxy setting without a scheme is an HTTP proxy.
Result<std::string> ParseProxy(const std::string& p) {
  std::string full = p;
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parts = SplitURL(full);
  if (!parts) return Err("invalid proxy address %q: %v", RedactURL(p), parts.error());
  if (parts->Scheme != "http" && parts->Scheme != "https" && parts->Scheme != "socks5")
    return Err("invalid proxy address %q: unsupported scheme", RedactURL(p));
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

Result<URLParts> SplitURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Err("parse %q: missing protocol scheme", url);
  URLParts p;
  p.Scheme = ToLower(url.substr(0, sep));
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Err("parse %q: missing ']' in host", url);
    p.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    p.Host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    p.Host = authority;
  }
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return Err("parse %q: net/url: invalid control character in URL", url);
  if (!port.empty()) {
    for (char c : port)
      if (c < '0' || c > '9') return Err("parse %q: invalid port %q after host", url, ":" + port);
    p.Port = std::atoi(port.c_str());
    if (p.Port <= 0 || p.Port > 65535) return Err("parse %q: invalid port %q after host", url, ":" + port);
  } else {
    p.Port = p.Scheme == "https" ? 443 : (p.Scheme == "http" ? 80 : (p.Scheme == "socks5" ? 1080 : 0));
  }
  return p;
}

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
  auto parts = SplitURL(url);
  if (!parts) return Unexpected(parts.error());
  std::string proxy;
  if (parts->Scheme == "https")
    proxy = HTTPSProxy;
  else if (parts->Scheme == "http" && !CGI)
    proxy = HTTPProxy;
  if (proxy.empty()) return std::optional<std::string>();
  if (parts->Host == "localhost" || IsLoopback(parts->Host)) return std::optional<std::string>();
  if (NoProxyMatches(NoProxy, parts->Host, parts->Port)) return std::optional<std::string>();
  auto p = ParseProxy(proxy);
  if (!p) return Unexpected(p.error());
  return std::optional<std::string>(*p);
}

}  // namespace nw::httpproxy
