#pragma once
// The allow rules of the remote-access traffic: one rule per direction
// ("in", then "out") and protocol (in the caller's order), named "<name>
// <protocol>", for the local ports and a program in the working directory.
// They are kept in the platform's firewall rule store, which never changes
// this host's packet filter.

#include <string>
#include <vector>

#include "host/platform/firewall.hpp"
#include "util/error.hpp"

namespace nw::signaling {

// Adds the rules that do not exist yet (a rule of that name and direction
// in any letter case counts as existing); the first failure stops it.
Result<void> AddWindowsFirewallRules(platform::FirewallRules& store, const std::string& name,
                                     const std::string& programFile, const std::string& localPorts,
                                     const std::vector<std::string>& protocols);
// Deletes the rules of each name, protocol and direction; the first
// failure (platform::ErrNoMatchingRule when a rule is missing) stops it.
Result<void> RemoveWindowsFirewallRules(platform::FirewallRules& store, const std::string& name,
                                        const std::vector<std::string>& protocols);

}  // namespace nw::signaling
