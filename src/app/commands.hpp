#pragma once
// The one-shot commands and their precedence. Exactly one runs, the first
// that applies: mdns, ssdp, install, uninstall, start, stop, restart,
// discover, upgradedb, report, vercheck, version, check_network, set_proxy.

#include <functional>
#include <string>

#include "app/flags.hpp"

namespace nw::app {

// The actions; each returns the process exit code. An unset action is a
// command this build does not have yet: it says so and fails.
struct CommandSet {
  std::function<int(const Flags&)> mdns, ssdp;
  std::function<int(const Flags&)> install, uninstall, start, stop, restart;
  std::function<int(const Flags&)> discover, upgradedb, report, vercheck, check_network, set_proxy;
};

// The actions available in this build.
CommandSet DefaultCommands();
// The same with the services of later subsystems that are there.
struct LaterServices;
CommandSet CommandsWith(const LaterServices& later);

struct CommandResult {
  bool ran = false;
  int exitCode = 0;
};

// Runs the device discovery commands (mdns, ssdp) when asked.
CommandResult RunDiscoveryCommands(const Flags& f, const CommandSet& c);
// Runs commands 1 to 12; closes the process-wide log handler on every way
// out, also when no command ran.
CommandResult ExecuteFlagCommands(const Flags& f, const CommandSet& c);

// The exit status of a failed service command: all bits set.
inline constexpr int kExitFailure = 255;

}  // namespace nw::app
