#include "app/apihost.hpp"

#include <charconv>
#include <random>

#include <nlohmann/json.hpp>

#include "api/userauthorization/userauthorization.hpp"
#include "http/gzip.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::app {

std::vector<http::Middleware> ProvisioningHostLayers(const std::string& pin, std::vector<std::string> origins,
                                                     apimiddleware::PinCodeOptions o) {
  return {apimiddleware::MaxPostBodySize(), apimiddleware::Cors(origins), apimiddleware::Options(),
          apimiddleware::JSONFromOwnOrigins(origins), apimiddleware::NewPinCodeHandler(pin, std::move(o))};
}

std::vector<http::Middleware> LocalHostLayers(std::shared_ptr<const crypto::Certificate> orgCA,
                                              const std::string& orgID,
                                              std::shared_ptr<userconnection::Handler> tracker, TimeSourcePtr time) {
  return {
      http::Gzip({.Level = 5, .ContentTypes = {"gzip"}}),
      apimiddleware::Cors(),
      apimiddleware::Options(),
      userauthorization::NewUserAuthorizationMiddleware(std::move(orgCA), orgID, false, {.Time = std::move(time)}),
      apimiddleware::NewLoggingMiddleware(std::move(tracker)),
  };
}

namespace {

// The member `name` of the settings file at `path`: the document and the
// member, or no member when the file or the member is absent. Fails with
// "settings file %q: ..." when the file is unreadable or no JSON object.
struct SettingsMember {
  nlohmann::json doc;
  const nlohmann::json* value = nullptr;
};
Result<SettingsMember> ReadSettingsMember(const std::string& path, const char* name) {
  auto text = ReadFileIfExists(path);
  if (!text) return Err("settings file %q: %s", path, text.error().Message());
  SettingsMember out;
  if (!*text) return out;
  out.doc = nlohmann::json::parse(**text, nullptr, false);
  if (out.doc.is_discarded() || !out.doc.is_object()) return Err("settings file %q: not a JSON object", path);
  if (auto it = out.doc.find(name); it != out.doc.end()) out.value = &*it;
  return out;
}

}  // namespace

Result<std::string> ReadProvisioningPin(const std::string& path) {
  auto m = ReadSettingsMember(path, kProvisioningPinSetting);
  if (!m) return Unexpected(m.error());
  if (!m->value) return std::string(apimiddleware::kDefaultProvisioningPin);
  // The value is never quoted back: it is a secret.
  if (!m->value->is_string() || !apimiddleware::ValidPin(m->value->get<std::string>()))
    return Err("settings file %q: %q must be a text of four decimal digits", path, kProvisioningPinSetting);
  return m->value->get<std::string>();
}

Result<std::vector<std::string>> ReadProvisioningOrigins(const std::string& path) {
  auto m = ReadSettingsMember(path, kProvisioningOriginsSetting);
  if (!m) return Unexpected(m.error());
  std::vector<std::string> out;
  if (!m->value) return out;
  auto wrong = [&] { return Err("settings file %q: %q must be a list of origins", path, kProvisioningOriginsSetting); };
  if (!m->value->is_array()) return wrong();
  for (const auto& o : *m->value) {
    if (!o.is_string() || o.get<std::string>().empty()) return wrong();
    out.push_back(o.get<std::string>());
  }
  return out;
}

Result<FactoryCredentials> ReadFactoryCredentials(const std::string& path) {
  auto m = ReadSettingsMember(path, kFactoryCredentialsSetting);
  if (!m) return Unexpected(m.error());
  FactoryCredentials out;
  if (!m->value) return out;
  auto wrong = [&] {
    return Err("settings file %q: %q must be an object with a non-empty \"username\" and \"password\"", path,
               kFactoryCredentialsSetting);
  };
  if (!m->value->is_object()) return wrong();
  for (const auto& [key, value] : m->value->items()) {
    if ((key != "username" && key != "password") || !value.is_string() || value.get_ref<const std::string&>().empty())
      return wrong();
    (key == "username" ? out.Username : out.Password) = value.get<std::string>();
  }
  return out;
}

Result<std::optional<int64_t>> ReadCountSetting(const std::string& path, const char* name, int64_t lo, int64_t hi) {
  auto m = ReadSettingsMember(path, name);
  if (!m) return Unexpected(m.error());
  if (!m->value) return std::optional<int64_t>{};
  const auto& v = *m->value;
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
    return Err("settings file %q: %q must be a whole number from %d to %d", path, name, lo, hi);
  return std::optional<int64_t>(v.get<int64_t>());
}

Nanos CrashDelay(const std::string& value) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size())
    Raise("%s: strconv.Atoi: parsing %q: invalid syntax (0)", kCrashRandomlyEnv, value);
  if (n <= 0) Raise("%s: the number of seconds must be above 0, not %d", kCrashRandomlyEnv, n);
  std::random_device rd;
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  return std::chrono::seconds(d(rd));
}

}  // namespace nw::app
