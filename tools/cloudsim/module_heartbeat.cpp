// The heartbeat services: the site's heartbeat every 140 s and the one of
// the third version at start. Both answer POST with an empty body; what
// they answer is set per environment:
//
//   POST /{env}/heartbeat      -> 200 (default), 202, 204, 503, or 404 {"siteId": ...}
//   POST /{env}/heartbeatv3
//   POST /control/heartbeat {"service": "heartbeat", "environment": "prod", "status": 404, "siteId": "s1"}
//
// Every request is checked as a site's heartbeat: the site headers, no
// body, no digest, the cached site token.

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

struct Reply {
  int status = 200;
  std::optional<std::string> siteId;  // with 404
};

class Heartbeat : public Module {
 public:
  Heartbeat(Services& s, std::string name, std::string setting)
      : services_(s), name_(std::move(name)), setting_(std::move(setting)) {}

  std::string Name() const override { return name_; }

  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = false, .token = true, .emptyBody = true}, services_);
  }

  Answer Serve(const Request& r) override {
    if (r.method != "POST") return Answer::Message(405, "Method Not Allowed");
    Reply reply;
    {
      std::lock_guard l(mu_);
      if (auto it = replies_.find(r.env); it != replies_.end()) reply = it->second;
    }
    if (reply.status == 404) {
      nlohmann::json body = nlohmann::json::object();
      if (reply.siteId) body["siteId"] = *reply.siteId;
      return Answer::JSON(404, body);
    }
    if (reply.status == 204) return Answer{204, "application/json", "", {}};
    return Answer::JSON(reply.status, nlohmann::json::object());
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/heartbeat" || !body.is_object() || body.value("service", "") != name_) return std::nullopt;
    if (method != "POST") return Answer::Message(405, "use POST");
    std::string env = body.value("environment", std::string("prod"));
    if (!KnownEnv(env)) return Answer::Message(400, "environment: dev, stage or prod");
    auto st = body.value("status", nlohmann::json(200));
    if (!st.is_number_integer() || st.get<int>() < 100 || st.get<int>() > 599) return Answer::Message(400, "status");
    Reply reply{st.get<int>(), std::nullopt};
    if (auto it = body.find("siteId"); it != body.end() && it->is_string()) reply.siteId = it->get<std::string>();
    std::lock_guard l(mu_);
    replies_[env] = reply;
    return Answer::JSON(200, {{"service", name_}, {"environment", env}, {"status", reply.status}});
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [env, r] : replies_)
      out[env] = {{"status", r.status}, {"siteId", r.siteId ? nlohmann::json(*r.siteId) : nullptr}};
    return out;
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"][setting_] = services_.BaseURL() + "/{env}/" + name_;
  }

 private:
  Services& services_;
  std::string name_, setting_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
};

}  // namespace

std::unique_ptr<Module> NewHeartbeat(Services& s) { return std::make_unique<Heartbeat>(s, "heartbeat", "heartbeat"); }
std::unique_ptr<Module> NewHeartbeatV3(Services& s) {
  return std::make_unique<Heartbeat>(s, "heartbeatv3", "heartbeatV3");
}

}  // namespace nw::cloudsim
