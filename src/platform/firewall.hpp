#pragma once
// Firewall rules. The rules the system asks for are kept as data (one JSON
// file, by default /var/lib/nodeward/firewall-rules.json; NW_FIREWALL_FILE
// overrides it), added and removed by name. This host's firewall is never
// changed by them: per-program allow rules have no equivalent in the Linux
// packet filters.

#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace nw::platform {

struct FirewallRule {
  std::string Name;
  std::string Dir;       // "in" or "out"
  std::string Action;    // "allow"
  std::string Program;   // the program the rule is for
  std::string Protocol;  // "", "TCP" or "UDP"
  bool Enable = true;
  bool operator==(const FirewallRule&) const = default;
};

class FirewallRules {
 public:
  explicit FirewallRules(std::string path) : path_(std::move(path)) {}
  static FirewallRules& Default();

  Result<void> Add(const FirewallRule& rule);
  // Removes every rule of that name; ErrNoMatchingRule when there is none.
  Result<void> Delete(const std::string& name);
  Result<std::vector<FirewallRule>> List();

 private:
  std::mutex mu_;
  std::string path_;
};

extern const Error ErrNoMatchingRule;

}  // namespace nw::platform
