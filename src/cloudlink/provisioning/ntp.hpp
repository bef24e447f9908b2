#pragma once
// The NTP reachability probe of token provisioning: one client request over
// UDP, answered in server mode within the time-out. Nothing else of the
// answer is looked at; this checks that a time server answers, it does not
// set the time.

#include <chrono>
#include <string>

#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::provisioning {

struct NTPProbeOptions {
  // For the whole exchange, from the moment the socket is open.
  std::chrono::milliseconds Timeout{std::chrono::seconds(5)};
  int Port = 123;
};

// "failed to connect: %v", "failed to send request: %v", "failed to read
// response: %v" (a time-out included), "invalid NTP response". `server` is a
// host name or an IPv4 or IPv6 address. Ends early, failing, when ctx ends.
Result<void> testNTPServer(const Context& ctx, const std::string& server, const NTPProbeOptions& opts = {});

}  // namespace nw::provisioning
