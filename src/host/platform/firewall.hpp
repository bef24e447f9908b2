#pragma once
// Firewall rules. The rules the system asks for are kept as data (one JSON
// file, by default firewall-rules.json in the data folder; NW_FIREWALL_FILE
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
  std::string LocalPorts;  // "80,443,49152-65535"; "" for any
  bool operator==(const FirewallRule&) const = default;
};

class FirewallRules {
 public:
  explicit FirewallRules(std::string path) : path_(std::move(path)) {}
  static FirewallRules& Default();

  Result<void> Add(const FirewallRule& rule);
  // Removes every rule of that name; ErrNoMatchingRule when there is none.
  Result<void> Delete(const std::string& name);
  // Removes the rules of that name, protocol and direction (names and
  // protocols in any letter case); ErrNoMatchingRule when there is none.
  Result<void> Delete(const std::string& name, const std::string& protocol, const std::string& dir);
  // Whether a rule of that name (any letter case) and direction exists.
  Result<bool> Exists(const std::string& name, const std::string& dir);
  Result<std::vector<FirewallRule>> List();

 private:
  std::mutex mu_;
  std::string path_;
};

extern const Error ErrNoMatchingRule;

}  // namespace nw::platform
