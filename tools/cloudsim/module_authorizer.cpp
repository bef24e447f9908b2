// The token authorizer's key sets: the JWK Sets that the device-access
// proxy verifies cloud tokens with, one per environment and path.
//
//   GET /{env}/authorizer/jwks                      -> the legacy set
//   GET /{env}/authorizer/.well-known/on-prem/jwks  -> the on-prem set
//   PUT /control/authorizer {"env": "prod", "jwks": {"keys": [...]}, "onPremJwks": {"keys": [...]}}
//
// A set that was never given is {"keys": []}; "env" absent sets every
// environment. The state counts the fetches per environment and path.
// Errors, non-JSON bodies, delays and resets are the generic faults of the
// service.

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

namespace {

constexpr const char* kLegacy = "/jwks";
constexpr const char* kOnPrem = "/.well-known/on-prem/jwks";

class Authorizer : public Module {
 public:
  explicit Authorizer(Services& s) : services_(s) {}
  std::string Name() const override { return "authorizer"; }

  Status Configure(const nlohmann::json& j) override {
    if (j.is_null()) return {};
    auto a = Apply(j);
    if (a.status != 200) return std::unexpected("authorizer: " + a.body);
    return {};
  }

  Answer Serve(const Request& r) override {
    if (r.path != kLegacy && r.path != kOnPrem) return Answer::Message(404, "Not Found");
    if (r.method != "GET") return Answer::Message(405, "Method Not Allowed");
    std::lock_guard l(mu_);
    fetches_[r.env][r.path]++;
    auto it = sets_.find(r.env + r.path);
    return Answer::JSON(200, it == sets_.end() ? nlohmann::json{{"keys", nlohmann::json::array()}} : it->second);
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/authorizer") return std::nullopt;
    if (method == "DELETE") {
      std::lock_guard l(mu_);
      sets_.clear();
      fetches_.clear();
      return Answer::JSON(200, nlohmann::json::object());
    }
    if (method != "PUT") return Answer::Message(405, "use PUT or DELETE");
    return Apply(body);
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    nlohmann::json sets = nlohmann::json::object();
    for (const auto& [k, v] : sets_) sets[k] = v;
    nlohmann::json fetches = nlohmann::json::object();
    for (const auto& [env, paths] : fetches_)
      for (const auto& [p, n] : paths) fetches[env][p] = n;
    return {{"sets", sets}, {"fetches", fetches}};
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["tokenAuthorizer"] = services_.BaseURL() + "/{env}/authorizer";
  }

 private:
  Answer Apply(const nlohmann::json& body) {
    if (!body.is_object()) return Answer::Message(400, "{\"env\", \"jwks\", \"onPremJwks\"} expected");
    std::vector<std::string> envs = {"dev", "stage", "prod"};
    if (body.contains("env")) {
      if (!body["env"].is_string()) return Answer::Message(400, "\"env\" must be a text");
      envs = {body["env"].get<std::string>()};
    }
    std::lock_guard l(mu_);
    for (auto [member, path] : {std::pair{"jwks", kLegacy}, std::pair{"onPremJwks", kOnPrem}}) {
      if (!body.contains(member)) continue;
      // Any JSON is served as given: a test may hand out a broken set.
      for (const auto& e : envs) sets_[e + path] = body[member];
    }
    return Answer::JSON(200, nlohmann::json::object());
  }

  Services& services_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> sets_;  // env + path
  std::map<std::string, std::map<std::string, uint64_t>> fetches_;
};

}  // namespace

std::unique_ptr<Module> NewAuthorizer(Services& s) { return std::make_unique<Authorizer>(s); }

}  // namespace nw::cloudsim
