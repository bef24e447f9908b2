// The ingestion service: takes the site's changed stored records.
//
//   POST /{env}/ingestion/entities   {"Entities": [{"EntityType", "EntityID", "Version", "Data", "Deleted"}]}
//        -> 200; 413 above the limits or for a refused upload; 400 for a body that is not an entity list
//   POST /control/ingestion {"maxEntities": N, "maxBytes": N, "tooLarge": [2], "tooLargeIDs": ["id"], "clear": true}
//
// "tooLarge" names uploads by their number (1 = the first since the last
// set-up) to answer 413; "tooLargeIDs" answers 413 to every upload that
// holds one of those entities. State: every accepted upload's count and
// size, and the last accepted version of every entity.

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

#include <set>

namespace nw::cloudsim {

namespace {

class Ingestion : public Module {
 public:
  explicit Ingestion(Services& s) : services_(s) {}
  std::string Name() const override { return "ingestion"; }
  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = true, .token = true}, services_);
  }

  Answer Serve(const Request& r) override {
    if (r.method != "POST" || r.path != "/entities") return Answer::Message(404, "Not Found");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("Entities") || !body["Entities"].is_array())
      return Answer::Message(400, "the body is not an entity list");
    const auto& list = body["Entities"];
    for (const auto& e : list)
      if (!e.is_object() || !e.value("EntityType", nlohmann::json()).is_string() ||
          !e.value("EntityID", nlohmann::json()).is_string() || !e.contains("Data"))
        return Answer::Message(400, "an entity lacks EntityType, EntityID or Data");
    std::lock_guard l(mu_);
    const int number = ++uploads_;
    bool refuse = tooLarge_.count(number) > 0 || (maxEntities_ && list.size() > *maxEntities_) ||
                  (maxBytes_ && r.body.size() > *maxBytes_);
    for (const auto& e : list)
      if (tooLargeIDs_.count(e["EntityID"].get<std::string>())) refuse = true;
    if (refuse) {
      refused_.push_back({{"number", number}, {"count", list.size()}, {"bytes", r.body.size()}});
      return Answer::Message(413, "Request Entity Too Large");
    }
    accepted_.push_back({{"number", number}, {"count", list.size()}, {"bytes", r.body.size()}});
    for (const auto& e : list) {
      auto key = e["EntityType"].get<std::string>() + "/" + e["EntityID"].get<std::string>();
      if (entities_.size() < kMaxEntities || entities_.count(key)) entities_[key] = e;
    }
    return Answer::JSON(200, nlohmann::json::object());
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/ingestion") return std::nullopt;
    if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
    std::lock_guard l(mu_);
    auto limit = [&](const char* k, std::optional<size_t>& v) {
      if (!body.contains(k)) return;
      if (body[k].is_number_unsigned()) v = body[k].get<size_t>(); else v.reset();
    };
    limit("maxEntities", maxEntities_);
    limit("maxBytes", maxBytes_);
    if (body.contains("tooLarge")) tooLarge_ = body["tooLarge"].get<std::set<int>>();
    if (body.contains("tooLargeIDs")) tooLargeIDs_ = body["tooLargeIDs"].get<std::set<std::string>>();
    if (body.value("clear", false)) {
      uploads_ = 0;
      accepted_ = refused_ = nlohmann::json::array();
      entities_.clear();
    }
    return Answer::JSON(200, StateLocked());
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return StateLocked();
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["ingestion"] = services_.BaseURL() + "/{env}/ingestion";
  }

 private:
  static constexpr size_t kMaxEntities = 50000;
  nlohmann::json StateLocked() const {
    nlohmann::json ents = nlohmann::json::object();
    for (const auto& [k, e] : entities_) ents[k] = e;
    return {{"uploads", uploads_}, {"accepted", accepted_}, {"refused", refused_}, {"entities", ents}};
  }

  Services& services_;
  mutable std::mutex mu_;
  int uploads_ = 0;
  std::optional<size_t> maxEntities_, maxBytes_;
  std::set<int> tooLarge_;
  std::set<std::string> tooLargeIDs_;
  nlohmann::json accepted_ = nlohmann::json::array(), refused_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> entities_;
};

}  // namespace

std::unique_ptr<Module> NewIngestion(Services& s) { return std::make_unique<Ingestion>(s); }

}  // namespace nw::cloudsim
