#include "remote/signaling/firewall.hpp"

#include <filesystem>

#include "remote/signaling/log.hpp"
#include "util/format.hpp"

namespace nw::signaling {

namespace {
constexpr const char* kDirections[] = {"in", "out"};
}

Result<void> AddWindowsFirewallRules(platform::FirewallRules& store, const std::string& name,
                                     const std::string& programFile, const std::string& localPorts,
                                     const std::vector<std::string>& protocols) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Err("failed to get current working dir: %w", Error(ec.message()));
  std::string program = Sprintf("%s\\%s", cwd.string(), programFile);
  for (const char* dir : kDirections) {
    for (const auto& protocol : protocols) {
      std::string rule = Sprintf("%s %s", name, protocol);
      auto exists = store.Exists(rule, dir);
      if (!exists) log::Infof("Failed to check if rule already existed, err: %s", exists.error());
      if (exists && *exists) {
        log::Infof("Rule already existed %s, direction: %s", rule, dir);
        continue;
      }
      platform::FirewallRule r;
      r.Name = rule;
      r.Dir = dir;
      r.Action = "allow";
      r.Program = program;
      r.Protocol = protocol;
      r.LocalPorts = localPorts;
      if (auto added = store.Add(r); !added) return added;
      log::Infof("Configured windows firewall rule: %s protocol: %s direction: %s", name, protocol, dir);
    }
  }
  return {};
}

Result<void> RemoveWindowsFirewallRules(platform::FirewallRules& store, const std::string& name,
                                        const std::vector<std::string>& protocols) {
  for (const char* dir : kDirections) {
    for (const auto& protocol : protocols) {
      if (auto r = store.Delete(Sprintf("%s %s", name, protocol), protocol, dir); !r) return r;
      log::Infof("Removed windows firewall rule: %s protocol: %s direction: %s", name, protocol, dir);
    }
  }
  return {};
}

}  // namespace nw::signaling
