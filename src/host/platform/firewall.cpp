#include "host/platform/firewall.hpp"


#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::platform {

const Error ErrNoMatchingRule = Error::Sentinel("No rules match the specified criteria.");

FirewallRules& FirewallRules::Default() {
  static FirewallRules f([] {
    const char* p = std::getenv("NW_FIREWALL_FILE");
    if (p && *p) return std::string(p);
    // In the data folder (the working folder once -datadir or the service's
    // start has set it), as an absolute path: a later change of the working
    // folder does not move it.
    auto wd = Getwd();
    return (wd ? *wd : std::string(".")) + "/firewall-rules.json";
  }());
  return f;
}

namespace {
Result<std::vector<FirewallRule>> LoadRules(const std::string& path) {
  std::vector<FirewallRule> out;
  auto text = ReadFileIfExists(path);
  if (!text) return Unexpected(text.error());
  if (!*text) return out;
  try {
    auto j = nlohmann::json::parse(**text);
    for (const auto& r : j.at("rules"))
      out.push_back({r.at("name"), r.at("dir"), r.at("action"), r.at("program"), r.value("protocol", ""),
                     r.value("enable", true), r.value("localPorts", "")});
  } catch (const std::exception& e) {
    return Err("firewall rule file %s: %s", path, std::string(e.what()));
  }
  return out;
}

Result<void> StoreRules(const std::string& path, const std::vector<FirewallRule>& rules) {
  nlohmann::ordered_json j;
  j["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : rules)
    j["rules"].push_back({{"name", r.Name}, {"dir", r.Dir}, {"action", r.Action}, {"program", r.Program},
                          {"protocol", r.Protocol}, {"enable", r.Enable}});
  for (size_t i = 0; i < rules.size(); ++i)
    if (!rules[i].LocalPorts.empty()) j["rules"][i]["localPorts"] = rules[i].LocalPorts;
  return ReplaceFile(path, JSONText(j, 2), 0644);
}
}  // namespace

Result<void> FirewallRules::Add(const FirewallRule& rule) {
  std::lock_guard l(mu_);
  auto rules = LoadRules(path_);
  if (!rules) return Unexpected(rules.error());
  rules->push_back(rule);
  return StoreRules(path_, *rules);
}

Result<void> FirewallRules::Delete(const std::string& name) {
  std::lock_guard l(mu_);
  auto rules = LoadRules(path_);
  if (!rules) return Unexpected(rules.error());
  size_t before = rules->size();
  std::erase_if(*rules, [&](const FirewallRule& r) { return r.Name == name; });
  if (rules->size() == before) return Unexpected(ErrNoMatchingRule);
  return StoreRules(path_, *rules);
}

Result<void> FirewallRules::Delete(const std::string& name, const std::string& protocol, const std::string& dir) {
  std::lock_guard l(mu_);
  auto rules = LoadRules(path_);
  if (!rules) return Unexpected(rules.error());
  size_t before = rules->size();
  std::erase_if(*rules, [&](const FirewallRule& r) {
    return EqualFold(r.Name, name) && EqualFold(r.Protocol, protocol) && EqualFold(r.Dir, dir);
  });
  if (rules->size() == before) return Unexpected(ErrNoMatchingRule);
  return StoreRules(path_, *rules);
}

Result<bool> FirewallRules::Exists(const std::string& name, const std::string& dir) {
  std::lock_guard l(mu_);
  auto rules = LoadRules(path_);
  if (!rules) return Unexpected(rules.error());
  return std::any_of(rules->begin(), rules->end(),
                     [&](const FirewallRule& r) { return EqualFold(r.Name, name) && EqualFold(r.Dir, dir); });
}

Result<std::vector<FirewallRule>> FirewallRules::List() {
  std::lock_guard l(mu_);
  return LoadRules(path_);
}

}  // namespace nw::platform
