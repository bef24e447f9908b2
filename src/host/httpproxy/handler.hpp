#pragma once
// The one proxy handler of the process: which proxy a cloud request uses.
// An explicitly configured proxy (ProxyURL of nodeward.json) wins; without
// one the environment's proxy rules apply. Every cloud client asks the
// handler's ProxyFunc on every request, so a change takes effect at once.
// Changes are stored in the configuration file and published to observers.
// Requests to devices never use it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cloudenv/table.hpp"
#include "host/config/config.hpp"
#include "host/httpproxy/envproxy.hpp"
#include "httpclient/curl_transport.hpp"
#include "observable/observable.hpp"
#include "util/timeutil.hpp"

namespace nw::httpproxy {

struct ProxyEvent {
  std::optional<std::string> NewProxyURL;
  std::optional<std::string> OldProxyURL;
  TimePoint Timestamp;
};

struct NetworkCheckStatus {
  std::string URL;
  bool Reachable = false;
  std::optional<Error> Err;
};

// The URL whose proxy stands for "the current proxy", the list the network
// check requests and the roots it trusts beside the system's: entries of
// the cloud endpoint table (the built-in one unless FromCloud is given the
// table of the run).
struct Options {
  std::string ProbeURL = cloudenv::Table::Defaults().MustFixed(cloudenv::fixed::ConnectivityProbe);
  std::vector<std::string> CheckURLs = {ProbeURL};
  std::chrono::nanoseconds CheckTimeout = std::chrono::seconds(5);
  std::string TrustAnchorsPEM;

  static Options FromCloud(const cloudenv::Table& t);
};

// The network check without a handler: each URL in order, through `proxy`
// (or the environment's rules when absent), `timeout` per request, trusting
// `trustAnchorsPEM` beside the system's roots.
std::vector<NetworkCheckStatus> CheckConnectivity(const std::optional<std::string>& proxy,
                                                  const std::vector<std::string>& urls, std::chrono::nanoseconds timeout,
                                                  const std::string& trustAnchorsPEM = "");
// The command-line network check: through `proxy` when non-empty (one
// "invalid URL" status when it is no URL), else the environment's rules.
std::vector<NetworkCheckStatus> CheckNetwork(const std::string& proxy, const Options& opts = {});

class Handler {
 public:
  static std::shared_ptr<Handler> New(std::shared_ptr<config::Handler> cfg, Options opts = {});

  // Sets the proxy function from the configuration.
  void ReadConfiguration();
  // For HTTP transports: the current function, asked on every request.
  httpclient::ProxyFunc ProxyFunc();
  // The proxy a GET to the probe URL would use; absent for none or an error.
  std::optional<std::string> ProxyURL();
  std::optional<std::string> ProxyURLString() { return ProxyURL(); }
  // Sets (non-empty) or clears (absent or empty) the explicit proxy.
  Result<void> SetProxy(const std::optional<std::string>& proxy);
  // Every ProxyEvent published after the call.
  observable::Stream<ProxyEvent> Observe() const { return observer_.Observe(); }

  std::vector<NetworkCheckStatus> CheckNetworkStatus();
  std::vector<NetworkCheckStatus> CheckNetworkStatusWithProxy(const std::string& proxy);
  std::vector<NetworkCheckStatus> CheckConnectivity(const std::optional<std::string>& proxy,
                                                    const std::vector<std::string>& urls);

  // Maps a request URL to a proxy, to none (direct), or to an error.
  using Func = std::function<Result<std::optional<std::string>>(const std::string& url)>;

 private:
  Handler(std::shared_ptr<config::Handler> cfg, Options opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {}
  Result<std::optional<std::string>> Lookup(const std::string& url);

  std::shared_ptr<config::Handler> cfg_;
  Options opts_;
  observable::Property<ProxyEvent> observer_{"proxy changes"};
  std::mutex lock_;       // guards proxyFunction_
  std::mutex writeLock_;  // serialises SetProxy
  Func proxyFunction_;
};

}  // namespace nw::httpproxy
