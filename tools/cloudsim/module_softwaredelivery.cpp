// The software-delivery and deployment service. Here: warranty
// registration of site devices (later work adds the service's other paths).
//
//   POST /{env}/softwaredelivery/warranty-register-device-v1
//        {"devices": [{"serial", "model", "firmware"}], "orgId", "nwVersion"}
//        -> 200 {"devices": [{"serial", "warranty": {...}}], "estimatedSecondsUntilRegistrationIsReady": N}
//   POST /control/warranty {"warranties": {"SERIAL": {"warrantyYears": 3, "infoMissing": false,
//                                                      "startDate": "...", "endDate": "..."}},
//                           "ready": ["SERIAL"], "estimatedSeconds": 5, "clear": true}
//
// A serial is answered when it was asked for, has a warranty set and is
// ready (every serial with a warranty is ready unless "ready" lists some);
// serials are matched exactly as asked. State: the requests' serials in
// order.

#include <set>

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

class SoftwareDelivery : public Module {
 public:
  explicit SoftwareDelivery(Services& s) : services_(s) {}
  std::string Name() const override { return "softwaredelivery"; }
  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = true, .token = true, .plainDigest = true}, services_);
  }

  Answer Serve(const Request& r) override {
    if (r.path == "/warranty-register-device-v1" && r.method == "POST") return Warranty(r);
    return Answer::Message(404, "Not Found");
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/warranty") return std::nullopt;
    if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
    std::lock_guard l(mu_);
    if (body.contains("warranties") && body["warranties"].is_object())
      for (const auto& [k, v] : body["warranties"].items()) warranties_[k] = v;
    if (body.contains("ready")) ready_ = body["ready"].get<std::set<std::string>>(), readySet_ = true;
    if (body.contains("estimatedSeconds")) estimated_ = body["estimatedSeconds"].get<int64_t>();
    if (body.value("clear", false)) {
      warranties_.clear();
      ready_.clear();
      readySet_ = false;
      estimated_ = 0;
      requests_ = nlohmann::json::array();
    }
    return Answer::JSON(200, nlohmann::json::object());
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"requests", requests_}};
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["softwareDelivery"] = services_.BaseURL() + "/{env}/softwaredelivery";
  }

 private:
  Answer Warranty(const Request& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("devices") || !body["devices"].is_array() ||
        !body.value("orgId", nlohmann::json()).is_string() || !body.value("nwVersion", nlohmann::json()).is_string())
      return Answer::Message(400, "devices, orgId and nwVersion are required");
    std::lock_guard l(mu_);
    nlohmann::json asked = nlohmann::json::array(), answered = nlohmann::json::array();
    for (const auto& d : body["devices"]) {
      if (!d.is_object() || !d.value("serial", nlohmann::json()).is_string()) return Answer::Message(400, "serial");
      const std::string serial = d["serial"];
      asked.push_back(d);
      auto it = warranties_.find(serial);
      if (it == warranties_.end() || (readySet_ && !ready_.count(serial))) continue;
      answered.push_back({{"serial", serial}, {"warranty", it->second}});
    }
    requests_.push_back({{"devices", asked}, {"orgId", body["orgId"]}, {"nwVersion", body["nwVersion"]}});
    return Answer::JSON(200, {{"devices", answered}, {"estimatedSecondsUntilRegistrationIsReady", estimated_}});
  }

  Services& services_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> warranties_;
  std::set<std::string> ready_;
  bool readySet_ = false;
  int64_t estimated_ = 0;
  nlohmann::json requests_ = nlohmann::json::array();
};

}  // namespace

std::unique_ptr<Module> NewSoftwareDelivery(Services& s) { return std::make_unique<SoftwareDelivery>(s); }

}  // namespace nw::cloudsim
