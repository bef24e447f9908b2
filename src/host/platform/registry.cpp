#include "host/platform/registry.hpp"


#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::platform {

const Error ErrRegistryNotFound = Error::Sentinel("The system cannot find the file specified.");

const Error ErrRegistryUnexpectedType = Error::Sentinel("unexpected key value type");

std::string ServiceKey(const std::string& service) { return "SYSTEM\\CurrentControlSet\\Services\\" + service; }

Registry& Registry::Default() {
  static Registry r([] {
    const char* p = std::getenv("NW_REGISTRY_FILE");
    if (p && *p) return std::string(p);
    // In the data folder (the working folder once -datadir or the service's
    // start has set it), as an absolute path: a later change of the working
    // folder does not move it.
    auto wd = Getwd();
    return (wd ? *wd : std::string(".")) + "/registry.json";
  }());
  return r;
}

namespace {
Result<nlohmann::ordered_json> Load(const std::string& path) {
  auto text = ReadFileIfExists(path);
  if (!text) return Unexpected(text.error());
  if (!*text) return nlohmann::ordered_json::object();
  try {
    auto j = nlohmann::ordered_json::parse(**text);
    if (!j.is_object()) return Err("registry file %s: not a JSON object", path);
    return j;
  } catch (const std::exception& e) {
    return Err("registry file %s: %s", path, std::string(e.what()));
  }
}

Result<void> Store(const std::string& path, const nlohmann::ordered_json& j) {
  return ReplaceFile(path, JSONText(j, 2), 0644);
}
}  // namespace

namespace {
// The stored value of `name` under `key`.
Result<nlohmann::ordered_json> Find(const std::string& path, const std::string& key, const std::string& name) {
  auto j = Load(path);
  if (!j) return Unexpected(j.error());
  auto k = j->find(key);
  if (k == j->end() || !k->is_object()) return Unexpected(ErrRegistryNotFound);
  auto v = k->find(name);
  if (v == k->end()) return Unexpected(ErrRegistryNotFound);
  return *v;
}
}  // namespace

Result<std::string> Registry::GetString(const std::string& key, const std::string& name) {
  std::lock_guard l(mu_);
  auto v = Find(path_, key, name);
  if (!v) return Unexpected(v.error());
  if (!v->is_string()) return Unexpected(ErrRegistryNotFound);
  return v->get<std::string>();
}

Result<int64_t> Registry::GetInt(const std::string& key, const std::string& name) {
  std::lock_guard l(mu_);
  auto v = Find(path_, key, name);
  if (!v) return Unexpected(v.error());
  auto n = v->is_string() ? ParseDecimal(v->get_ref<const std::string&>()) : std::nullopt;
  if (!n) return Unexpected(ErrRegistryUnexpectedType);
  return *n;
}

Result<void> Registry::CreateKey(const std::string& key) {
  std::lock_guard l(mu_);
  auto j = Load(path_);
  if (!j) return Unexpected(j.error());
  if (!j->contains(key) || !(*j)[key].is_object()) (*j)[key] = nlohmann::ordered_json::object();
  return Store(path_, *j);
}

Result<void> Registry::SetString(const std::string& key, const std::string& name, const std::string& value) {
  std::lock_guard l(mu_);
  auto j = Load(path_);
  if (!j) return Unexpected(j.error());
  if (!j->contains(key) || !(*j)[key].is_object()) (*j)[key] = nlohmann::ordered_json::object();
  (*j)[key][name] = value;
  return Store(path_, *j);
}

}  // namespace nw::platform
