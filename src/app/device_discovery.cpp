// The one-shot device listings behind the "mdns" and "ssdp" options, and
// the nodeward finder behind "d" and "discover".

#include <csignal>

#include "app/services.hpp"
#include "cloudlink/discover/nodewards.hpp"
#include "host/platform/signals.hpp"
#include "inventory/mdns/mdns.hpp"
#include "inventory/ssdp/ssdp.hpp"

namespace nw::app {

namespace {

class LANDiscovery final : public DeviceDiscovery {
 public:
  Result<std::map<std::string, std::vector<MDNSService>>> DiscovermDNS(const Context& ctx, int candidates,
                                                                      const std::string& network) override {
    auto found = mdns::Discover(ctx, static_cast<size_t>(std::max(candidates, 1)), network);
    if (!found) return Unexpected(found.error());
    std::map<std::string, std::vector<MDNSService>> out;
    for (const auto& [serial, services] : *found)
      for (const auto& s : services)
        out[serial].push_back({s.SerialNumber, std::string(mdns::EnumName(s.Type)), s.Location.value_or("")});
    return out;
  }

  Result<std::map<std::string, SSDPDevice>> DiscoverSSDP(const Context& ctx, int candidates,
                                                         const std::string& network) override {
    auto found = ssdp::Discover(ctx, static_cast<size_t>(std::max(candidates, 1)), network);
    if (!found) return Unexpected(found.error());
    std::map<std::string, SSDPDevice> out;
    for (const auto& [serial, d] : *found) out[serial] = {d.SerialNumber, d.ModelName, d.Location.value_or("")};
    return out;
  }
};

class LANNodewards final : public NodewardListing {
 public:
  void Nodewards() override {
    auto [ctx, cancel] = WithCancel(Context::Background());
    platform::SignalWatcher signals;
    signals.Add([cancel = cancel](int signo) {
      if (signo == SIGINT || signo == SIGTERM) cancel();
    });
    if (auto r = signals.Start(Context::Background()); !r) platform::UnblockSignals();  // the default actions end it
    discover::Nodewards(ctx);
    (void)signals.Stop();
  }
};

}  // namespace

std::shared_ptr<NodewardListing> NewNodewardListing() { return std::make_shared<LANNodewards>(); }

std::shared_ptr<DeviceDiscovery> NewDeviceDiscovery() { return std::make_shared<LANDiscovery>(); }

}  // namespace nw::app
