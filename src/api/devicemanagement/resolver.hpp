#pragma once
// The resolver roots of the device-management API: the record of the
// running components every resolver reaches, the entry operation of each of
// the 48 root fields, and the user events a successful mutation registers.
//
// An entry runs once the @permissions check admitted the caller. It calls
// the field's resolve step, and after a mutation's success registers that
// mutation's user events in one call. Resolve steps are plugged in by name:
//
//   ResolveSteps steps;
//   steps.Set("restartDevice", [](const Call& c) -> Result<Outcome> {
//     ... c.Input("id") ...
//     return Outcome{payload};
//   });
//
// A root field whose step is not set answers the field error "not
// available in this build yet".

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/devicemanagement/discovery_subscription.hpp"
#include "api/devicemanagement/interfaces.hpp"
#include "graphql/execution.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace nw::devices {
class Handler;
}
namespace nw::eventsource {
class Handler;
}
namespace nw::site {
class Handler;
}
namespace nw::systemlog {
class Handler;
}
namespace nw::config {
class Handler;
}
namespace nw::httpproxy {
class Handler;
}
namespace nw::types {
class TaskService;
}
namespace nw::policy {
class Handler;
}
namespace nw::database {
class DB;
}

namespace nw::devicemanagement {

// The answer of a root field that this build cannot give yet.
extern const Error ErrNotAvailable;

// The longest input text (a name, a filter, an ID) the API takes.
inline constexpr size_t kMaxInputBytes = 4096;
// A value that was given: absent and null alike are not.
const graphql::Value* Given(const graphql::Value* v);
// A member of an input object, when given; the schema guarantees its kind.
const graphql::Value* Member(const graphql::Value* obj, std::string_view name);
// A given string value's text.
std::optional<std::string> OptText(const graphql::Value* v);

// The components the resolvers call; the resolver does not own them. A
// component that is not part of the build (or of a test) is null, and the
// steps that need it answer ErrNotAvailable.
struct Resolver {
  std::shared_ptr<eventsource::Handler> eventsource;
  std::shared_ptr<devices::Handler> devicesHandler;
  std::shared_ptr<PolicySource> policyHandler;
  // The policy engine's writing side (the policy mutations).
  std::shared_ptr<policy::Handler> policyEngine;
  // The database of the software deployment's site settings (the
  // recommended-firmware rule).
  std::shared_ptr<database::DB> database;
  std::shared_ptr<DiscoveryRegistry> discovery;  // the registry's discover-now
  std::shared_ptr<httpproxy::Handler> httpProxyHandler;
  std::shared_ptr<site::Handler> siteHandler;
  std::shared_ptr<config::Handler> configHandler;
  std::shared_ptr<DeviceDiscoverySubscribers> deviceDiscoveredSubsciberHandler;
  std::shared_ptr<systemlog::Handler> systemLogHandler;
  std::shared_ptr<types::TaskService> taskRepo;
  std::shared_ptr<DeviceAccountPolicy> deviceAccountHandler;
  std::shared_ptr<SystemReportGenerator> systemReport;
  std::shared_ptr<SoftwareOffers> deployer;
  std::shared_ptr<ApplicationDeployer> appDeployer;
  std::shared_ptr<RemoteAccessKeys> remoteAccess;
  // The update track the API was started with, in its text form ("stable",
  // "experimental-foo", ...).
  std::string track;
  std::shared_ptr<UserEventRegistry> userEventHandler;
  TimeSourcePtr time = SystemTime();
};

// The request's user ID: "sub" when it is text, else "".
std::string UserID(const graphql::RequestContext& request);
// As UserID, with WARN "getUserIDFromContext: no user id in context" when
// it is empty.
std::string getUserIDFromContext(const graphql::RequestContext& request);

// What a resolve step is given.
struct Call {
  graphql::ResolveContext& rc;
  const Resolver& r;
  // The user ID of the request (for the steps that write it into tasks or
  // register their own events).
  const std::string& userID;

  const Context& ctx() const { return rc.ctx(); }
  // The field's "input" argument; null when not given (or given as null).
  const graphql::Value* input() const;
  // A member of the input; null when not given.
  const graphql::Value* Input(std::string_view name) const;
};

// What a resolve step answers: the field's value and, for the mutations
// whose events go per device, the devices it acted on in order.
struct Outcome {
  graphql::Value payload;
  std::vector<std::string> deviceIDs;
};

using ResolveStep = std::function<Result<Outcome>(const Call&)>;

// The resolve steps by root field name.
class ResolveSteps {
 public:
  ResolveSteps& Set(std::string field, ResolveStep step);
  const ResolveStep* Find(std::string_view field) const;
  // Adds the steps of `other` for the fields that have none here.
  void FillFrom(const ResolveSteps& other);

 private:
  std::map<std::string, ResolveStep, std::less<>> steps_;
};

// The steps this layer gives itself: `about`, `triggerDeviceDiscovery`.
// (The handler adds every step of the API's resolve-step files unless the
// dependencies give one.)
void AddOwnSteps(ResolveSteps& steps);

// One root field: its operation type, entry name and the user events of a
// success. `events` builds them from the input and the outcome (null for
// queries and for the mutations that register none or their own).
struct RootField {
  std::string_view type;   // "Query", "Mutation", "Subscription"
  std::string_view field;  // "createPolicyV2"
  std::string_view entry;  // "CreatePolicyV2"
  // The event operation; empty when the entry registers none.
  std::string_view operation;
  std::function<std::vector<UserEventData>(const graphql::Value* input, const Outcome&)> events;
};

// The 47 queries and mutations, in schema order within each type.
const std::vector<RootField>& RootFields();

// The entries as resolvers of the runtime: every query and mutation of
// RootFields, and the subscription, over the shared record.
void BindRoots(graphql::Resolvers& resolvers, std::shared_ptr<const Resolver> r,
               std::shared_ptr<const ResolveSteps> steps);

}  // namespace nw::devicemanagement
