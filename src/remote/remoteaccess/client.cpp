#include "remote/remoteaccess/client.hpp"

#include <cmath>
#include <random>

#include "log/log.hpp"
#include "remote/signaling/firewall.hpp"
#include "remote/signaling/signer.hpp"

namespace nw::remoteaccess {

namespace {

double SystemRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The text of a link error without the signaling address: the address is
// not for the log, even with its token blanked out.
std::string WithoutAddress(std::string text, const std::string& addr) {
  if (addr.empty()) return text;
  for (size_t at = text.find(addr); at != std::string::npos; at = text.find(addr, at)) {
    size_t end = text.find_first_of("\" \t\n", at + addr.size());
    text.replace(at, end == std::string::npos ? std::string::npos : end - at, "the signaling service");
  }
  return text;
}

class TargetsLink : public Link {
 public:
  explicit TargetsLink(std::shared_ptr<signaling::Targets> t) : t_(std::move(t)) {}
  Result<void> Connect(const Context& ctx, std::function<void()> onConnected,
                       std::shared_ptr<signaling::Uplinker> uplinker,
                       std::vector<std::shared_ptr<signaling::MessageHandler>> handlers,
                       const signaling::Config& config) override {
    auto& t = t_ ? *t_ : signaling::DefaultTargets();
    return t.Connect(ctx, std::move(onConnected), std::move(uplinker), std::move(handlers), config);
  }
  void Disconnect() override {
    auto& t = t_ ? *t_ : signaling::DefaultTargets();
    t.Disconnect();
  }

 private:
  std::shared_ptr<signaling::Targets> t_;  // null: the process's
};

}  // namespace

Backoff::Backoff(std::function<double()> random) : random_(random ? std::move(random) : SystemRandom) {}

Nanos Backoff::Duration() {
  uint64_t n = attempt_.fetch_add(1);
  const double min = std::chrono::duration<double>(kMin).count();
  const double max = std::chrono::duration<double>(kMax).count();
  // Far beyond the maximum the power only overflows.
  double base = n > 1000 ? max * 2 : min * std::pow(kFactor, static_cast<double>(n));
  double r = random_();
  if (!(r >= 0.0 && r < 1.0)) r = 0.0;
  double d = min + r * (base - min);
  d = std::clamp(d, min, max);
  return Nanos(std::llround(d * 1e9));
}

std::shared_ptr<Link> ProcessLink() { return std::make_shared<TargetsLink>(nullptr); }

std::shared_ptr<Link> LinkOf(std::shared_ptr<signaling::Targets> targets) {
  return std::make_shared<TargetsLink>(std::move(targets));
}

std::shared_ptr<Client> Client::New(std::vector<std::shared_ptr<signaling::MessageHandler>> msgHandlers, Option opt,
                                    std::shared_ptr<signaling::Uplinker> uplinker, ClientOptions o) {
  std::shared_ptr<Client> c(new Client());
  c->msgHandlers_ = std::move(msgHandlers);
  c->opt_ = std::move(opt);
  c->uplinker_ = std::move(uplinker);
  if (!o.SignalingLink) o.SignalingLink = ProcessLink();
  if (!o.Firewall) o.Firewall = &platform::FirewallRules::Default();
  c->time_ = o.Time ? o.Time : SystemTime();
  c->o_ = std::move(o);
  return c;
}

Client::~Client() { Disconnect(); }

Result<signaling::Config> Client::newTargetConfig(const crypto::PrivateKey& key) {
  auto signer = signaling::NewJwtSigner(key, o_.Signer);
  if (!signer) return Unexpected(signer.error());
  signaling::Config c;
  c.TargetID = opt_.SiteID;
  c.OrgID = opt_.OrgID;
  c.SignalingAddr = o_.SignalingBase + "/target";
  if (opt_.ProxyHandler) c.NetworkProxy = opt_.ProxyHandler->ProxyURLString().value_or("");
  c.Signer = *signer;
  return c;
}

Result<void> Client::Connect(const crypto::PrivateKey& key, std::function<void()> onConnected) {
  auto config = newTargetConfig(key);
  if (!config) return Unexpected(config.error());
  auto b = std::make_shared<Backoff>(o_.Random);
  if (auto r = signaling::RemoveWindowsFirewallRules(*o_.Firewall, kFirewallRuleName, kFirewallProtocols); !r)
    nw::log::Warnf("Failed to remove firewall rule: %s, err: %v", kFirewallRuleName, r.error());
  if (auto r = signaling::AddWindowsFirewallRules(*o_.Firewall, kFirewallRuleName, kFirewallProgram, kFirewallPorts,
                                                  kFirewallProtocols);
      !r)
    nw::log::Warnf("Failed to add firewall rule: %s, err: %v", kFirewallRuleName, r.error());
  Context ctx = Context::Background();
  {
    MutexLock l(mu_);
    auto [loopCtx, cancel] = WithCancel(o_.Root);
    cancelF_ = cancel;
    ctx = loopCtx;
  }
  auto loop = [this, b, onConnected = std::move(onConnected), config = std::move(*config)](const Context& c) {
    retryLoop(c, b, onConnected, config);
  };
  return loops_.Go(ctx, "ra-connect", std::move(loop));
}

void Client::Disconnect() {
  std::optional<CancelFunc> cancel;
  {
    MutexLock l(mu_);
    cancel = std::exchange(cancelF_, std::nullopt);
  }
  if (cancel) (*cancel)();
  o_.SignalingLink->Disconnect();
  // A loop told to stop makes no link (its connect is bounded by its
  // context) and ends at once: joined here, none outlives its Disconnect.
  loops_.Wait();
}

void Client::retryLoop(const Context& ctx, std::shared_ptr<Backoff> b, std::function<void()> onConnected,
                       signaling::Config config) {
  auto connected = [b, onConnected] {
    b->Reset();
    if (onConnected) onConnected();
  };
  for (;;) {
    nw::log::Debugf("Trying to connect");
    auto r = o_.SignalingLink->Connect(ctx, connected, uplinker_, msgHandlers_, config);
    if (r) return;
    if (auto e = ctx.Err()) {
      nw::log::Warnf("%s", e->Message());
      return;
    }
    Nanos d = b->Duration();
    nw::log::Debugf("Connection err: %s, trying again in: %v", WithoutAddress(r.error().Message(), config.SignalingAddr),
                    d);
    if (!time_->Sleep(ctx, d)) return;
  }
}

void Uninstallation(platform::FirewallRules& store) {
  if (auto r = signaling::RemoveWindowsFirewallRules(store, kFirewallRuleName, kFirewallProtocols); !r)
    nw::log::Warnf("Failed to remove firewall rule: %s, err: %v", kFirewallRuleName, r.error());
}

}  // namespace nw::remoteaccess
