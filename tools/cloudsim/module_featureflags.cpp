// The feature-flag service: which firmware feature flags are enabled for
// an identity (a device's serial number).
//
//   POST /{env}/featureflags/api/v1/identities/
//     X-Environment-Key: the key (else 401 {"detail": "Invalid X-Environment-Key header"})
//     {"identifier": serial, "traits": [{"trait_key", "trait_value"}, ...]}
//   200 {"flags": [{"feature": {"id", "name", "type"}, "enabled", "feature_state_value"}, ...],
//        "traits": [...as sent]}
//
// The flags are the default set with the identity's overrides on top, in
// the order of their names. State, from the configuration or PUT
// /control/featureflags (members given replace the module's):
//   {"environmentKey": K, "defaults": {name: bool}, "identities": {serial: {name: bool}}}
// Failures (401, 500, a malformed answer, a slow one) are the generic
// faults of the service "featureflags".

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

class FeatureFlags : public Module {
 public:
  explicit FeatureFlags(Services& s) : services_(s), key_(RandomHex(11)) {}

  std::string Name() const override { return "featureflags"; }

  Status Configure(const nlohmann::json& cfg) override {
    if (cfg.is_null()) return {};
    std::lock_guard l(mu_);
    return ApplyLocked(cfg);
  }

  Answer Serve(const Request& r) override {
    if (r.path != "/api/v1/identities/") return Answer::Message(404, "Not Found");
    if (r.method != "POST") return Answer::Message(405, "Method Not Allowed");
    std::lock_guard l(mu_);
    const std::string* key = r.Header("X-Environment-Key");
    if (key == nullptr || *key != key_) return Answer::JSON(401, {{"detail", "Invalid X-Environment-Key header"}});
    J body = J::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("identifier") || !body["identifier"].is_string())
      return Answer::JSON(400, {{"identifier", {"This field is required."}}});
    std::map<std::string, bool> flags;
    for (const auto& [name, v] : defaults_.items()) flags[name] = v.get<bool>();
    std::string id = body["identifier"].get<std::string>();
    if (identities_.contains(id))
      for (const auto& [name, v] : identities_[id].items()) flags[name] = v.get<bool>();
    OJ list = OJ::array();
    int n = 0;
    for (const auto& [name, enabled] : flags)
      list.push_back(OJ{{"feature", OJ{{"id", ++n}, {"name", name}, {"type", "STANDARD"}}},
                        {"enabled", enabled},
                        {"feature_state_value", nullptr}});
    OJ out = {{"flags", list}, {"traits", OJ::parse(body.value("traits", J::array()).dump())}};
    return Answer{200, "application/json", out.dump(), {}, false, 0, 0};
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"environmentKey", key_}, {"defaults", defaults_}, {"identities", identities_}};
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/featureflags") return std::nullopt;
    if (method != "PUT") return Answer::Message(405, "use PUT");
    std::lock_guard l(mu_);
    if (auto r = ApplyLocked(body); !r) return Answer::Message(400, r.error());
    return Answer::JSON(200, J::object());
  }

  void Settings(nlohmann::json& cloud) const override {
    std::lock_guard l(mu_);
    cloud["services"]["featureFlags"] = services_.BaseURL() + "/{env}/featureflags";
    cloud["apiKeys"]["featureFlags"] = key_;
  }

 private:
  static bool FlagSet(const J& v) {
    if (!v.is_object()) return false;
    for (const auto& [_, b] : v.items())
      if (!b.is_boolean()) return false;
    return true;
  }

  Status ApplyLocked(const J& cfg) {
    if (!cfg.is_object()) return Fail("featureflags: an object was expected");
    for (const auto& [k, v] : cfg.items()) {
      if (k == "environmentKey") {
        if (!v.is_string() || v.get<std::string>().empty()) return Fail("environmentKey: a text");
        key_ = v.get<std::string>();
      } else if (k == "defaults") {
        if (!FlagSet(v)) return Fail("defaults: an object of booleans");
        defaults_ = v;
      } else if (k == "identities") {
        if (!v.is_object()) return Fail("identities: an object");
        for (const auto& [_, set] : v.items())
          if (!FlagSet(set)) return Fail("identities: objects of booleans");
        identities_ = v;
      } else {
        return Fail("featureflags: unknown member " + k);
      }
    }
    return {};
  }

  Services& services_;
  mutable std::mutex mu_;
  std::string key_;
  J defaults_ = J::object();
  J identities_ = J::object();
};

}  // namespace

std::unique_ptr<Module> NewFeatureFlags(Services& s) { return std::make_unique<FeatureFlags>(s); }

}  // namespace nw::cloudsim
