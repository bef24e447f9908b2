#pragma once
// The device-management API with counting resolve steps, a recording
// user-event registry and a fake discovery registry.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/devicemanagement/api.hpp"
#include "api/schema/graphql_schema.hpp"
#include "graphql/json.hpp"
#include "support/fake_time.hpp"

namespace nwtest::dm {

namespace dm = nw::devicemanagement;
using json = nlohmann::json;

struct RecordingEvents : dm::UserEventRegistry {
  void RegisterUserEventsLogError(std::span<const dm::UserEvent> events) override {
    std::lock_guard l(mu);
    calls.emplace_back(events.begin(), events.end());
  }
  std::vector<std::vector<dm::UserEvent>> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::vector<dm::UserEvent>> calls;
};

struct FakeDiscovery : dm::DiscoveryRegistry {
  nw::Result<void> DiscoverNow(const nw::Context&) override {
    ++calls;
    return {};
  }
  std::atomic<int> calls{0};
};

// A value the runtime accepts for a root field: an empty list, an empty
// object, or null where the type is abstract.
inline nw::graphql::Value MinimalPayload(const nw::graphql::FieldDef& f) {
  nw::graphql::TypeRef t = f.type.Nullable();
  if (t.IsList()) return nw::graphql::Value::MakeList();
  if (t.Named()->kind == nw::graphql::TypeKind::Object) return nw::graphql::Value::MakeObject();
  return nw::graphql::Value();
}

inline constexpr const char* kOrg = "7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d";

class Api {
 public:
  // Steps for every query and mutation that count their calls; `own`
  // leaves about and triggerDeviceDiscovery to the handler's own steps.
  explicit Api(bool own = false, std::shared_ptr<const nw::crypto::Certificate> ca = nullptr) {
    auto schema = nw::apischema::MustBuildSchema();
    dm::HandlerDeps deps;
    for (const auto& rf : dm::RootFields()) {
      if (own && (rf.field == "about" || rf.field == "triggerDeviceDiscovery")) continue;
      const nw::graphql::NamedType* t = schema->FindType(rf.type);
      const nw::graphql::FieldDef* f = t->FindField(rf.field);
      nw::graphql::Value payload = MinimalPayload(*f);
      std::string name(rf.field);
      deps.steps.Set(name, [this, name, payload](const dm::Call& c) -> nw::Result<dm::Outcome> {
        std::function<nw::Result<dm::Outcome>(const dm::Call&)> step;
        {
          std::lock_guard l(mu_);
          ++counts_[name];
          if (auto it = overrides_.find(name); it != overrides_.end()) step = it->second;
        }
        if (step) return step(c);
        return dm::Outcome{payload, {}};
      });
    }
    deps.resolver.userEventHandler = events;
    deps.resolver.discovery = discovery;
    deps.resolver.time = time;
    deps.discoverDone = discoverDone;
    deps.orgID = kOrg;
    deps.orgCACert = std::move(ca);
    deps.time = time;
    handler = dm::Handler::New(std::move(deps));
    auto routes = handler->Routes(ctx);
    EXPECT_TRUE(routes) << routes.error().Message();
    if (routes) router = routes->second;
  }
  ~Api() { (void)handler->Stop(std::chrono::seconds(5)); }

  void Override(const std::string& field, std::function<nw::Result<dm::Outcome>(const dm::Call&)> step) {
    std::lock_guard l(mu_);
    overrides_[field] = std::move(step);
  }
  int Count(const std::string& field) {
    std::lock_guard l(mu_);
    return counts_[field];
  }

  json Run(const std::string& query, std::vector<std::string> ops = {"orl_admin"}, std::string sub = "user-1",
           json variables = nullptr) {
    nw::graphql::GraphQLRequest req;
    req.query = query;
    if (!variables.is_null()) req.variables = nw::graphql::FromNlohmann(variables);
    auto text = handler->Server()->Run(req, dm::IdentityContext({std::move(sub), std::move(ops)}), ctx);
    return json::parse(text);
  }

  nw::Context ctx = nw::Context::Background();
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  std::shared_ptr<nw::observable::Property<bool>> discoverDone =
      std::make_shared<nw::observable::Property<bool>>("discover done");
  std::shared_ptr<dm::Handler> handler;
  nw::http::Handler router;

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::function<nw::Result<dm::Outcome>(const dm::Call&)>> overrides_;
};

}  // namespace nwtest::dm
