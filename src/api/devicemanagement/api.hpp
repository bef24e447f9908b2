#pragma once
// The device-management API handler: the "/query" route group of the local
// API host, a GraphQL server on the embedded schema with the @permissions
// check, the error presentation, the recovery of resolver raises, the
// websocket init and the device-discovery subscription.
//
//   auto api = devicemanagement::Handler::New(std::move(deps));
//   auto [pattern, router] = api->Routes(root);     // "/query", below it too
//   ...
//   (void)api->Stop(bound);
//
// Limits: a query nests at most 32 levels; an answer is at most 64 MiB
// (generateSystemReport: 192 MiB, which fits the Base64 of the largest
// report); no execution time-out, so a mutation that calls devices one after
// another runs as long as that takes, and ends with the request's context.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/devicemanagement/discovery_subscription.hpp"
#include "api/devicemanagement/resolver.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "api/userconnection/userconnection.hpp"
#include "crypto/x509.hpp"
#include "graphql/error.hpp"
#include "graphql/execution.hpp"
#include "graphql/server.hpp"
#include "http/handler.hpp"
#include "observable/observable.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace nw::devicemanagement {

inline constexpr int kMaxQueryDepth = 32;
// The cost bound of one operation (see graphql::ValidateOptions): the
// management UI's queries select a few dozen aliases and, with lists
// estimated at 10 entries, some ten thousand values; a bound a thousand
// times that still refuses lists nested eight deep or thousands of aliases.
inline constexpr size_t kMaxQueryAliases = 500;
inline constexpr double kMaxQueryCost = 10'000'000;
inline constexpr double kQueryListSize = 10;
inline constexpr size_t kMaxResponseBytes = size_t{64} << 20;
inline constexpr size_t kMaxSystemReportResponseBytes = size_t{192} << 20;
inline constexpr std::chrono::seconds kWebsocketInitTimeout{10};
inline constexpr std::chrono::seconds kKeepAlive{10};

struct HandlerDeps {
  // The components the resolvers call (the fan-out is made here).
  Resolver resolver;
  // The registry's discovery-done value (false when a round starts, true
  // when it ends); null: no round is reported.
  std::shared_ptr<observable::Property<bool>> discoverDone;
  std::string orgID;
  std::shared_ptr<const crypto::Certificate> orgCACert;
  // The tracker of websocket users (the handler's own).
  std::shared_ptr<userconnection::Handler> userConnectionHandler;
  bool allowUnauthorizedUser = false;
  // The resolve steps of the root fields; the API's own steps are added for
  // the fields that have none here (each answers "not available in this
  // build yet" while the component it needs is null).
  ResolveSteps steps;
  // Resolvers of the fields below the roots.
  std::function<void(graphql::Resolvers&, std::shared_ptr<const Resolver>)> fields;
  // The clock of the token checks, the websocket init limit and the
  // keep-alives.
  TimeSourcePtr time = SystemTime();
  // The cost bound of an operation; over it one error and nothing executed.
  int maxQueryDepth = kMaxQueryDepth;
  size_t maxQueryAliases = kMaxQueryAliases;
  double maxQueryCost = kMaxQueryCost;
  double queryListSize = kQueryListSize;
};

class Handler {
 public:
  static std::shared_ptr<Handler> New(HandlerDeps deps);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // "/query" and its router: the 1 MiB body limit around the GraphQL
  // server, which answers "/query" and every path below it. The first call
  // sets the server up and starts the discovery fan-out under `ctx`.
  Result<std::pair<std::string, http::Handler>> Routes(const Context& ctx);
  // "/" and a router serving the GraphQL playground page for "/query". Not
  // mounted by the start-up.
  std::pair<std::string, http::Handler> PlaygroundRoutes() const;

  // Closes the websocket sessions and stops the fan-out.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Set up by Routes (tests).
  std::shared_ptr<graphql::Server> Server() const { return server_; }
  std::shared_ptr<const Resolver> Resolvers() const { return resolver_; }

 private:
  explicit Handler(HandlerDeps deps);
  Result<void> setupGQL(const Context& ctx);

  HandlerDeps deps_;
  std::shared_ptr<DeviceDiscoverySubscribers> fanout_;
  std::shared_ptr<const Resolver> resolver_;
  std::shared_ptr<graphql::Server> server_;
};

// The `permissions` directive: passes when one of the directive's
// operations is among the granted ones, else the forbidden error
// "Insufficient privileges. User is %v, required %v".
graphql::DirectiveHook PermissionsDirective(bool allowUnauthorizedUser);

// The error presenter: logs the error with the query (literals masked,
// white space removed); a forbidden error gets extensions exactly
// {"status":403,"code":"FORBIDDEN"}.
graphql::GraphQLError errorPresenter(const graphql::PresentContext& pc, graphql::GraphQLError e);

// A resolver raise: the value and a stack trace to standard error and the
// log; the field's error "internal system error: %s".
Error apiPanicRecover(const graphql::ResolveContext& rc, std::exception_ptr panic);

// The query as the log shows it: every string and block-string literal
// replaced by "***" (what follows a text the lexer cannot read, too), then
// every white-space character removed. Variables are never logged.
std::string RedactQuery(std::string_view query);

// The request values the resolvers see for an authorized identity.
graphql::RequestContext IdentityContext(const userauthorization::Identity& id);

}  // namespace nw::devicemanagement
