// The cloud task manager, as a stub for now: every request a site sends is
// checked (the site headers, the protobuf media types, the correlation ID,
// the cached site token, no digest) and answered 200 with an empty
// message.
//
//   ANY /{env}/taskmanager/...   -> 200 application/x-protobuf ""

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

class TaskManager : public Module {
 public:
  explicit TaskManager(Services& s) : services_(s) {}
  std::string Name() const override { return "taskmanager"; }
  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = false, .token = true, .protobuf = true}, services_);
  }
  Answer Serve(const Request&) override { return Answer{200, "application/x-protobuf", "", {}}; }
  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["taskManager"] = services_.BaseURL() + "/{env}/taskmanager";
  }

 private:
  Services& services_;
};

}  // namespace

std::unique_ptr<Module> NewTaskManager(Services& s) { return std::make_unique<TaskManager>(s); }

}  // namespace nw::cloudsim
