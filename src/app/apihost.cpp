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

Result<std::string> ReadProvisioningPin(const std::string& path) {
  auto fail = [&](const std::string& what) { return Err("settings file %q: %s", path, what); };
  auto text = ReadFileIfExists(path);
  if (!text) return fail(text.error().Message());
  if (!*text) return std::string(apimiddleware::kDefaultProvisioningPin);
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  auto it = doc.find(kProvisioningPinSetting);
  if (it == doc.end()) return std::string(apimiddleware::kDefaultProvisioningPin);
  // The value is never quoted back: it is a secret.
  if (!it->is_string() || !apimiddleware::ValidPin(it->get<std::string>()))
    return fail(Sprintf("%q must be a text of four decimal digits", kProvisioningPinSetting));
  return it->get<std::string>();
}

Result<std::vector<std::string>> ReadProvisioningOrigins(const std::string& path) {
  auto fail = [&](const std::string& what) { return Err("settings file %q: %s", path, what); };
  auto text = ReadFileIfExists(path);
  if (!text) return fail(text.error().Message());
  std::vector<std::string> out;
  if (!*text) return out;
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  auto it = doc.find(kProvisioningOriginsSetting);
  if (it == doc.end()) return out;
  if (!it->is_array()) return fail(Sprintf("%q must be a list of origins", kProvisioningOriginsSetting));
  for (const auto& o : *it) {
    if (!o.is_string() || o.get<std::string>().empty())
      return fail(Sprintf("%q must be a list of origins", kProvisioningOriginsSetting));
    out.push_back(o.get<std::string>());
  }
  return out;
}

Result<FactoryCredentials> ReadFactoryCredentials(const std::string& path) {
  auto fail = [&](const std::string& what) { return Err("settings file %q: %s", path, what); };
  auto text = ReadFileIfExists(path);
  if (!text) return fail(text.error().Message());
  FactoryCredentials out;
  if (!*text) return out;
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  auto it = doc.find(kFactoryCredentialsSetting);
  if (it == doc.end()) return out;
  const std::string wrong = Sprintf("%q must be an object with a non-empty \"username\" and \"password\"",
                                    kFactoryCredentialsSetting);
  if (!it->is_object()) return fail(wrong);
  for (const auto& [key, value] : it->items()) {
    if ((key != "username" && key != "password") || !value.is_string() || value.get_ref<const std::string&>().empty())
      return fail(wrong);
    (key == "username" ? out.Username : out.Password) = value.get<std::string>();
  }
  return out;
}

Result<std::optional<int64_t>> ReadCountSetting(const std::string& path, const char* name, int64_t lo, int64_t hi) {
  auto text = ReadFileIfExists(path);
  if (!text) return Err("settings file %q: %s", path, text.error().Message());
  if (!*text) return std::optional<int64_t>{};
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Err("settings file %q: not a JSON object", path);
  auto it = doc.find(name);
  if (it == doc.end()) return std::optional<int64_t>{};
  if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi)
    return Err("settings file %q: %q must be a whole number from %d to %d", path, name, lo, hi);
  return std::optional<int64_t>(it->get<int64_t>());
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
