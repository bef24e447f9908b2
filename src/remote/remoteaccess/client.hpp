#pragma once
// The connection client: builds the signaling link's configuration from the
// active key, resets the remote-access firewall rules, and keeps the link up
// from a retry loop with exponential back-off and jitter.
//
//   auto c = remoteaccess::Client::New({httpTunnel, wsTunnel, webrtc},
//                                      {.CloudEnv = env, .OrgID = org, .ProxyHandler = proxies, .SiteID = site},
//                                      uplink, {.SignalingBase = *cloudenv::SignalingBaseURL(env, table)});
//   raHandler->SetClient(c);

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/httpproxy/handler.hpp"
#include "host/platform/firewall.hpp"
#include "remote/remoteaccess/handler.hpp"
#include "remote/signaling/target.hpp"
#include "util/clock.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"

namespace nw::remoteaccess {

inline constexpr const char* kFirewallRuleName = "VEXO Remote Access Service";
inline constexpr const char* kFirewallProgram = "VexoRemoteAccessService.exe";
inline constexpr const char* kFirewallPorts = "80,443,5349,49152-65535";
inline const std::vector<std::string> kFirewallProtocols = {"UDP", "TCP"};

// Exponential back-off with jitter: attempt n waits a draw between Min and
// Min * Factor^n, within [Min, Max]. The attempt counter may be reset from
// another thread.
class Backoff {
 public:
  static constexpr Nanos kMin = std::chrono::seconds(2);
  static constexpr Nanos kMax = std::chrono::seconds(300);
  static constexpr double kFactor = 1.1;

  // `random` gives a number in [0, 1); the system's source when unset.
  explicit Backoff(std::function<double()> random = {});
  // The delay of the current attempt; counts the attempt.
  Nanos Duration();
  void Reset() { attempt_.store(0); }
  uint64_t Attempt() const { return attempt_.load(); }

 private:
  std::function<double()> random_;
  std::atomic<uint64_t> attempt_{0};
};

// The signaling link as the client drives it (the process's one link by
// default).
class Link {
 public:
  virtual ~Link() = default;
  virtual Result<void> Connect(const Context& ctx, std::function<void()> onConnected,
                               std::shared_ptr<signaling::Uplinker> uplinker,
                               std::vector<std::shared_ptr<signaling::MessageHandler>> handlers,
                               const signaling::Config& config) = 0;
  virtual void Disconnect() = 0;
};
std::shared_ptr<Link> ProcessLink();
// A link over a Targets instance of its own (tests).
std::shared_ptr<Link> LinkOf(std::shared_ptr<signaling::Targets> targets);

struct Option {
  std::string CloudEnv{};  // "dev", "stage" or "prod"
  std::string OrgID{};
  std::shared_ptr<httpproxy::Handler> ProxyHandler{};  // may be null: no proxy
  std::string SiteID{};
};

struct ClientOptions {
  // The signaling service's websocket base address of the cloud
  // environment; the link goes to it with "/target" appended.
  std::string SignalingBase{};
  // The rule store the firewall rules are reset in (the process's when
  // null).
  platform::FirewallRules* Firewall = nullptr;
  std::shared_ptr<Link> SignalingLink{};  // ProcessLink() when null
  TimeSourcePtr Time{};                   // the system's when unset
  std::function<double()> Random{};       // the back-off's draw, [0, 1)
  Context Root = Context::Background();   // the retry loops' contexts derive from it
  signaling::JwtSignerOptions Signer{};   // the token's clock (the system's when unset)
};

class Client : public client {
 public:
  static std::shared_ptr<Client> New(std::vector<std::shared_ptr<signaling::MessageHandler>> msgHandlers, Option opt,
                                     std::shared_ptr<signaling::Uplinker> uplinker, ClientOptions o);
  // Disconnects and joins the retry loops.
  ~Client() override;

  Result<void> Connect(const crypto::PrivateKey& key, std::function<void()> onConnected) override;
  void Disconnect() override;

  // The link's configuration with the key's signer.
  Result<signaling::Config> newTargetConfig(const crypto::PrivateKey& key);

 private:
  Client() = default;
  void retryLoop(const Context& ctx, std::shared_ptr<Backoff> b, std::function<void()> onConnected,
                 signaling::Config config);

  std::vector<std::shared_ptr<signaling::MessageHandler>> msgHandlers_;
  Option opt_;
  std::shared_ptr<signaling::Uplinker> uplinker_;
  ClientOptions o_;
  TimeSourcePtr time_;
  Mutex mu_;
  std::optional<CancelFunc> cancelF_ NW_GUARDED_BY(mu_);
  Group loops_;
};

// Removes the remote-access firewall rules (the service uninstall); logs a
// failure and returns in every case.
void Uninstallation(platform::FirewallRules& store);

}  // namespace nw::remoteaccess
