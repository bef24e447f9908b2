// The connectivity probe: one URL for every environment that answers a GET
// with 200. The nodeward's network check and provisioning probe ask it.
//
//   GET /fixed/connectivity  ->  200 "ok"

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

namespace {

class Connectivity : public Module {
 public:
  explicit Connectivity(Services& s) : services_(s) {}
  std::string Name() const override { return "connectivity"; }
  bool Fixed() const override { return true; }
  Answer Serve(const Request& r) override {
    if (r.method != "GET" && r.method != "HEAD") return Answer::Message(405, "Method Not Allowed");
    return Answer::Text(200, "ok\n");
  }
  void Settings(nlohmann::json& cloud) const override {
    cloud["fixed"]["connectivityProbe"] = services_.BaseURL() + "/fixed/connectivity";
  }

 private:
  Services& services_;
};

}  // namespace

std::unique_ptr<Module> NewConnectivity(Services& s) { return std::make_unique<Connectivity>(s); }

}  // namespace nw::cloudsim
