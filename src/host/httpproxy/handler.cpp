#include "host/httpproxy/handler.hpp"

#include "host/network/network.hpp"
#include "log/log.hpp"
#include "util/strings.hpp"

namespace nw::httpproxy {

namespace {
Handler::Func Fixed(std::string url) {
  return [url = std::move(url)](const std::string&) { return Result<std::optional<std::string>>(std::optional(url)); };
}
Handler::Func FromEnv(EnvProxyConfig env) {
  return [env = std::move(env)](const std::string& url) { return env.ProxyFor(url); };
}
// The environment's rules, read once per process (the system's proxy
// configuration on this platform is the environment).
const EnvProxyConfig& SystemConfig() {
  static const EnvProxyConfig c = EnvProxyConfig::FromEnvironment();
  return c;
}
}  // namespace

std::shared_ptr<Handler> Handler::New(std::shared_ptr<config::Handler> cfg, Options opts) {
  std::shared_ptr<Handler> h(new Handler(std::move(cfg), std::move(opts)));
  (void)SystemConfig().ProxyFor(h->opts_.ProbeURL);  // read once, at start
  h->ReadConfiguration();
  return h;
}

void Handler::ReadConfiguration() {
  std::string configured = cfg_->Proxy();
  if (!configured.empty()) {
    std::string url = configured;
    // A configured text without a scheme names an HTTP proxy.
    if (ToLower(url).rfind("http://", 0) != 0 && ToLower(url).rfind("https://", 0) != 0) url = "http://" + url;
    {
      std::lock_guard l(lock_);
      proxyFunction_ = Fixed(url);
    }
    nw::log::Debugf("Initialized proxy handler with explicit configuration: %s", RedactURL(configured));
    return;
  }
  {
    std::lock_guard l(lock_);
    proxyFunction_ = FromEnv(SystemConfig());
  }
  if (auto p = ProxyURL())
    nw::log::Debugf("Initialized proxy handler to use proxy picked up from environment: %s", RedactURL(*p));
  else
    nw::log::Debugf("Initialized proxy handler without any proxy being configured");
}

Result<std::optional<std::string>> Handler::Lookup(const std::string& url) {
  std::lock_guard l(lock_);
  if (!proxyFunction_) return std::optional<std::string>();
  return proxyFunction_(url);
}

httpclient::ProxyFunc Handler::ProxyFunc() {
  // The handler lives as long as the process.
  return [this](const httpclient::Request& req) { return Lookup(req.URL); };
}

std::optional<std::string> Handler::ProxyURL() {
  auto r = Lookup(opts_.ProbeURL);
  if (!r) return std::nullopt;
  return *r;
}

Result<void> Handler::SetProxy(const std::optional<std::string>& proxy) {
  std::lock_guard w(writeLock_);
  auto old = ProxyURLString();
  std::string next = config::kProxyNotSet;
  if (proxy && !proxy->empty()) {
    next = *proxy;
    std::string lower = ToLower(next);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) next = "http://" + next;
  }
  if (!old && next == config::kProxyNotSet) return {};
  if (old && *old == next) return {};
  {
    std::lock_guard l(lock_);
    if (auto r = cfg_->UpdateProxy(next); !r) return r;
    if (next == config::kProxyNotSet)
      proxyFunction_ = FromEnv(EnvProxyConfig::FromEnvironment());
    else
      proxyFunction_ = Fixed(next);
  }
  observer_.Update(ProxyEvent{ProxyURLString(), old, Clock::now()});
  return {};
}

Options Options::FromCloud(const cloudenv::Table& t) {
  Options o;
  o.ProbeURL = t.MustFixed(cloudenv::fixed::ConnectivityProbe);
  o.CheckURLs = {o.ProbeURL};
  o.TrustAnchorsPEM = t.TrustAnchorsPEM();
  return o;
}

std::vector<NetworkCheckStatus> CheckConnectivity(const std::optional<std::string>& proxy,
                                                  const std::vector<std::string>& urls, std::chrono::nanoseconds timeout,
                                                  const std::string& trustAnchorsPEM) {
  httpclient::ProxyFunc choice;
  if (proxy) {
    std::string p = *proxy;
    choice = [p](const httpclient::Request&) { return Result<std::optional<std::string>>(std::optional(p)); };
  } else {
    choice = [](const httpclient::Request& r) { return EnvProxyConfig::FromEnvironment().ProxyFor(r.URL); };
  }
  std::vector<NetworkCheckStatus> out;
  auto transport = httpclient::NewCurlTransport({.Proxy = choice, .TLS = {.ExtraRootCAsPEM = trustAnchorsPEM}});
  if (!transport) {
    for (const auto& u : urls) out.push_back({u, false, transport.error()});
    return out;
  }
  httpclient::Client client(*transport, timeout);
  for (const auto& u : urls) {
    auto resp = client.Get(u);
    if (!resp) {
      out.push_back({u, false, resp.error()});
      continue;
    }
    resp->Body->Close();
    if (resp->StatusCode == 200)
      out.push_back({u, true, std::nullopt});
    else
      out.push_back({u, false, Errorf("unexpected status code (%d), expected (200)", resp->StatusCode)});
  }
  return out;
}

std::vector<NetworkCheckStatus> CheckNetwork(const std::string& proxy, const Options& opts) {
  if (proxy.empty()) return CheckConnectivity(std::nullopt, opts.CheckURLs, opts.CheckTimeout, opts.TrustAnchorsPEM);
  if (network::ParseURIHostAndPort(proxy.find("://") == std::string::npos ? "" : proxy).second == 0)
    return {{proxy, false, Error("invalid URL")}};
  return CheckConnectivity(proxy, opts.CheckURLs, opts.CheckTimeout, opts.TrustAnchorsPEM);
}

std::vector<NetworkCheckStatus> Handler::CheckConnectivity(const std::optional<std::string>& proxy,
                                                           const std::vector<std::string>& urls) {
  return httpproxy::CheckConnectivity(proxy, urls, opts_.CheckTimeout, opts_.TrustAnchorsPEM);
}

std::vector<NetworkCheckStatus> Handler::CheckNetworkStatus() { return CheckNetwork("", opts_); }

std::vector<NetworkCheckStatus> Handler::CheckNetworkStatusWithProxy(const std::string& proxy) {
  if (proxy.empty()) return {{proxy, false, Error("invalid URL")}};
  return CheckNetwork(proxy, opts_);
}

}  // namespace nw::httpproxy
