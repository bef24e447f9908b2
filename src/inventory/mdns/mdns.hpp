#pragma once
// The one-shot mDNS listing: opens the multicast listeners for a short
// window, asks once for the device services, and returns every valid
// answer by serial (a device once per service heard, in the order heard).
//
//   auto found = mdns::Discover(ctx, 2000, "udp4");   // at most 5 s
//   for (auto& [serial, services] : *found) ...

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deviceapi/deviceops/discovery.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::mdns {

enum class ServiceType : uint8_t {
  Unknown = 0,
  VexoNVRHTTP = 1,
  VexoVideoHTTP = 2,
  QUIRAHTTP = 3,
  QUIRAHTTPS = 4,
};
// "VexoNVRHTTP", "VexoVideoHTTP", "QUIRAHTTP", "QUIRAHTTPS", else "UNKNOWN".
std::string_view EnumName(ServiceType t);
// Values 1 to 4; "Service type required" otherwise.
Result<void> Validate(ServiceType t);

struct Service {
  std::string SerialNumber;
  ServiceType Type = ServiceType::Unknown;
  std::optional<std::string> Location;  // the service URL
  bool operator==(const Service&) const = default;
};
// In this order: "Service required" (absent), "Service serial number
// required" (not twelve upper-case hexadecimal digits), "Service type
// required", "Service location required".
Result<void> Validate(const Service* s);

// The record of one candidate.
Service mapCandidate(const deviceops::discovery::Candidate& c);

struct Options {
  TimeSourcePtr Time = SystemTime();
  // The listener; deviceops::discovery::ListenMDNS by default.
  std::function<Result<std::unique_ptr<deviceops::discovery::Discoverer>>(size_t)> Listen{};
};

// Listens until `ctx` ends, at most 5 s. The network name is not used.
Result<std::map<std::string, std::vector<Service>>> Discover(const Context& ctx, size_t queueSize,
                                                             const std::string& network, Options options = {});

}  // namespace nw::mdns
