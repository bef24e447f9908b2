// The public-address endpoint: one URL for every environment that answers
// a GET with the caller's public address as bare text. The text is
// settable, with or without a line break:
//
//   GET /fixed/publicaddress          -> 200 "203.0.113.7"
//   PUT /control/publicaddress {"text": "198.51.100.4\n"}

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

namespace {

class PublicAddress : public Module {
 public:
  explicit PublicAddress(Services& s) : services_(s) {}
  std::string Name() const override { return "publicaddress"; }
  bool Fixed() const override { return true; }

  Answer Serve(const Request& r) override {
    if (r.method != "GET") return Answer::Message(405, "Method Not Allowed");
    std::lock_guard l(mu_);
    return Answer::Text(200, text_);
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/publicaddress") return std::nullopt;
    if (method != "PUT") return Answer::Message(405, "use PUT");
    if (!body.is_object() || !body.value("text", nlohmann::json()).is_string())
      return Answer::Message(400, "{\"text\": ...} expected");
    std::lock_guard l(mu_);
    text_ = body["text"].get<std::string>();
    return Answer::JSON(200, {{"text", text_}});
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"text", text_}};
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["fixed"]["publicAddress"] = services_.BaseURL() + "/fixed/publicaddress";
  }

 private:
  Services& services_;
  mutable std::mutex mu_;
  std::string text_ = "203.0.113.7";
};

}  // namespace

std::unique_ptr<Module> NewPublicAddress(Services& s) { return std::make_unique<PublicAddress>(s); }

}  // namespace nw::cloudsim
