// The user-event registry: takes the audit trail of users' operations, over
// mutual TLS only (a client certificate of the cloud-client CA; no site
// token, no digest, no compression).
//
//   POST /{env}/userevents/registeruseroperations  [{"data", "userId", "operation", "timestamp"}]
//        -> 204; 401 without the client certificate; 413 above maxEvents; 400 for another body
//   POST /control/userevents {"maxEvents": N, "status": 500, "clear": true}
//
// State: every request's event count, and the events received, in order.

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

class UserEvents : public Module {
 public:
  explicit UserEvents(Services& s) : services_(s) {}
  std::string Name() const override { return "userevents"; }
  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = false, .token = false}, services_);
  }

  Answer Serve(const Request& r) override {
    if (r.method != "POST" || r.path != "/registeruseroperations") return Answer::Message(404, "Not Found");
    if (!r.clientVerified) return Answer::Message(401, "a client certificate of the cloud is required");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_array()) return Answer::Message(400, "the body is not a list of user events");
    for (const auto& e : body)
      if (!e.is_object() || !e.value("data", nlohmann::json()).is_object() ||
          !e.value("userId", nlohmann::json()).is_string() || !e.value("operation", nlohmann::json()).is_string() ||
          !e.value("timestamp", nlohmann::json()).is_string())
        return Answer::Message(400, "an event lacks data, userId, operation or timestamp");
    std::lock_guard l(mu_);
    if (maxEvents_ && body.size() > *maxEvents_) {
      refused_.push_back(body.size());
      return Answer::Message(413, "Request Entity Too Large");
    }
    batches_.push_back(body.size());
    for (auto& e : body)
      if (events_.size() < 100000) events_.push_back(e);
    return Answer{204, "application/json", "", {}};
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/userevents") return std::nullopt;
    if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
    std::lock_guard l(mu_);
    if (body.contains("maxEvents")) {
      if (body["maxEvents"].is_number_unsigned()) maxEvents_ = body["maxEvents"].get<size_t>(); else maxEvents_.reset();
    }
    if (body.value("clear", false)) batches_.clear(), refused_.clear(), events_.clear();
    return Answer::JSON(200, nlohmann::json::object());
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"batches", batches_}, {"refused", refused_}, {"events", events_}};
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["userEvents"] = services_.BaseURL() + "/{env}/userevents/registeruseroperations";
  }

 private:
  Services& services_;
  mutable std::mutex mu_;
  std::optional<size_t> maxEvents_;
  std::vector<size_t> batches_, refused_;
  nlohmann::json events_ = nlohmann::json::array();
};

}  // namespace

std::unique_ptr<Module> NewUserEvents(Services& s) { return std::make_unique<UserEvents>(s); }

}  // namespace nw::cloudsim
