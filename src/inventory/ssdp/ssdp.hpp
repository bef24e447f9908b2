#pragma once
// The one-shot SSDP listing: searches once from every local address,
// fetches the description each answer names (once per location, only from
// the host that answered) and returns the valid devices by serial.
//
//   auto found = ssdp::Discover(ctx, 2000, "udp4");   // at most 10 s
//   for (auto& [serial, device] : *found) ...

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "deviceapi/deviceops/discovery.hpp"
#include "httpclient/http.hpp"
#include "inventory/discovery/ssdp_description.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::ssdp {

struct Device {
  std::string DiscoveredDeviceID;  // the serial
  std::string IP;
  std::string FriendlyName;
  std::string Manufacturer;
  std::string ModelName;
  std::string ModelNumber;
  std::string SerialNumber;
  std::string PresentationURL;
  int HTTPPort = 0;
  std::optional<std::string> Location;  // the presentation URL, when it parses
  bool operator==(const Device&) const = default;
};
// In this order: "ssdp: device required", "ssdp: invalid device ID" (not
// twelve upper-case hexadecimal digits), "ssdp: device location required".
Result<void> Validate(const Device* d);

// The outcome of one description fetch.
struct deviceResult {
  discovery::ssdp::xmlDevice XMLDevice;
  std::optional<Error> Err;
};

// Address and port of a presentation URL: ("", 80) when it does not parse;
// the host of a host-and-port split, else the whole host part; the URL's
// port, or 80.
std::pair<std::string, int> parseEndpoint(std::string_view url);

Device deviceFromXML(const discovery::ssdp::xmlDevice& x);

// The description a candidate names: only an http(s) location on the
// candidate's own sender, status 200, at most 256 KiB.
Result<discovery::ssdp::xmlDevice> fetchDeviceInfo(const Context& ctx, const httpclient::Client& client,
                                                   const deviceops::discovery::Candidate& c);

struct Options {
  TimeSourcePtr Time = SystemTime();
  // The listener; deviceops::discovery::ListenSSDP by default.
  std::function<Result<std::unique_ptr<deviceops::discovery::Discoverer>>(size_t)> Listen{};
  // discovery::ssdp::DescriptionClient() by default.
  std::optional<httpclient::Client> Client{};
};

// Listens until `ctx` ends, at most 10 s. The network name is not used.
Result<std::map<std::string, Device>> Discover(const Context& ctx, size_t queueSize, const std::string& network,
                                               Options options = {});

}  // namespace nw::ssdp
