#pragma once
// The proxy rules of the environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// (or their lower-case forms), the way HTTP clients commonly read them:
// HTTPS requests use HTTPS_PROXY, HTTP requests HTTP_PROXY (not in a CGI
// process), loopback and "localhost" always go direct, and NO_PROXY lists
// hosts, domains (".example.com" or "example.com" for the domain and its
// subdomains), IP addresses, CIDR ranges, optional ports, or "*".

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace nw::httpproxy {

struct EnvProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;

  static EnvProxyConfig FromEnvironment();

  // The proxy for a request URL, none to go direct, or an error for a proxy
  // setting that does not parse.
  Result<std::optional<std::string>> ProxyFor(const std::string& url) const;
  bool Empty() const { return HTTPProxy.empty() && HTTPSProxy.empty(); }
};


}  // namespace nw::httpproxy
