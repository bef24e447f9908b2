#pragma once
// The nodeward finder: listens to the LAN announcements, asks for them
// every 10 s (first after 500 ms), and prints every nodeward it hears of,
// each at most once per 5 s, until its context ends; then "done".
//
//   discover::Nodewards(untilSignal);
//
//   Discovering Nodewards (every 10s) ...
//   Send discovery request ...
//   Discovered: 10.0.0.5:37443:  	Lobby, 3.272.0 2025-03-01T14:05:09+01:00 10.0.0.2

#include <functional>
#include <string_view>

#include "cloudlink/nwdiscovery/listener.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::discover {

struct Options {
  TimeSourcePtr Time = SystemTime();
  int MulticastPort = nwdiscovery::kMulticastPort;
  // Where the lines go; unset: standard output.
  std::function<void(std::string_view)> Out;
};

// The line printed for one announcement.
std::string DiscoveredLine(const nwdiscovery::NwAnnouncement& a);

// Returns when `ctx` ends (the command line ends it at an interrupt or
// termination signal).
void Nodewards(const Context& ctx, Options options = {});

}  // namespace nw::discover
