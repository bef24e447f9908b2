#pragma once
// The discovery handler: one discovery runs SSDP, Bonjour and the HTTP(S)
// scan of the site's address ranges side by side, drops every report whose
// serial is not twelve upper-case hexadecimal digits, and merges the rest by
// serial into one record per device.
//
//   auto discovery = discovery::Handler::New({.scanRanger = registry});
//   for (const DiscoveredDevice& d : discovery->Discover(ctx)) inspect(d);
//   auto found = discovery->DiscoverIPRangeOnce(ctx, {"192.168.1.0/24"});
//
// The handler keeps nothing between calls; calls may overlap. Failures are
// logged, never returned: whatever was found is.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/discovery/bonjour.hpp"
#include "inventory/discovery/discovered_device.hpp"
#include "inventory/discovery/httpscan.hpp"
#include "inventory/discovery/ssdp.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::discovery {

// "^[A-F0-9]{12}$".
bool IsDeviceSerial(std::string_view serial);

// Distinct serials one call keeps; reports of further serials (a LAN host
// forging answers) are dropped.
inline constexpr size_t kMaxDevicesPerCall = 65536;

// The three methods, replaceable for tests.
struct Methods {
  std::function<Result<void>(const Context&, const DiscoverCallback&)> SSDP{};
  std::function<Result<void>(const Context&, const DiscoverCallback&)> Bonjour{};
  std::function<Result<void>(const Context&, const std::vector<std::string>&, const DiscoverCallback&)> Scan{};
};

struct HandlerOptions {
  // The source of the site's ranges (the device registry). Not owned: the
  // registry holds the handler.
  std::weak_ptr<ScanRanger> scanRanger{};
  TimeSourcePtr Time = SystemTime();
  // Event loops of the range scan's transport; 0: one per core.
  int ScanLoops = 0;
  // Absent methods are the real ones.
  Methods methods{};
};

class Handler {
 public:
  static std::shared_ptr<Handler> New(HandlerOptions options = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Runs the three methods side by side and returns one record per serial,
  // in no defined order. Takes at least the seven-second windows of
  // Bonjour and SSDP; `ctx` ends it early.
  std::vector<DiscoveredDevice> Discover(const Context& ctx) const;

  // The HTTP(S) scan of `ranges` alone, on the calling thread.
  std::vector<DiscoveredDevice> DiscoverIPRangeOnce(const Context& ctx, const std::vector<std::string>& ranges) const;

 private:
  explicit Handler(HandlerOptions options);

  std::weak_ptr<ScanRanger> scanRanger_;
  Methods methods_;
  // The real methods, when used.
  std::shared_ptr<const ssdp::Discoverer> ssdp_;
  std::shared_ptr<const bonjour::Discoverer> bonjour_;
  std::shared_ptr<const httpscan::Scanner> scanner_;
};

}  // namespace nw::discovery
