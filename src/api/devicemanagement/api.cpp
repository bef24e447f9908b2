#include "api/devicemanagement/api.hpp"

#include "api/devicemanagement/convert.hpp"
#include "api/devicemanagement/device_queries.hpp"
#include "api/devicemanagement/system_queries.hpp"
#include "api/devicemanagement/device_mutations.hpp"
#include "api/devicemanagement/site_mutations.hpp"
#include "api/devicemanagement/policy_mutations.hpp"
#include "api/devicemanagement/software_mutations.hpp"
#include "api/devicemanagement/summary.hpp"
#include "api/devicemanagement/task_queries.hpp"

#include <execinfo.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <iostream>

#include <nlohmann/json.hpp>

#include "api/middleware/middleware.hpp"
#include "api/schema/graphql_schema.hpp"
#include "graphql/http_transport.hpp"
#include "graphql/json.hpp"
#include "graphql/lexer.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicemanagement {

using graphql::Value;

// --- the directive, the presenter, the recovery ------------------------------

graphql::DirectiveHook PermissionsDirective(bool allowUnauthorizedUser) {
  return [allowUnauthorizedUser](graphql::ResolveContext& rc, const graphql::AppliedDirective& d,
                                 const std::function<Result<Value>()>& next) -> Result<Value> {
    if (allowUnauthorizedUser) return next();
    static const std::vector<std::string> kNone;
    const auto* granted = rc.request().Get<std::vector<std::string>>(userauthorization::kOperationsKey);
    if (granted == nullptr) granted = &kNone;
    std::vector<std::string> required;
    if (const Value* ops = d.Argument("operations"); ops != nullptr && ops->IsList())
      for (const Value& op : ops->AsList())
        if (op.IsEnum() || op.IsString()) required.push_back(op.Text());
    for (const auto& op : required)
      for (const auto& g : *granted)
        if (g == op) return next();
    return Unexpected(userauthorization::ForbiddenError(
        Sprintf("Insufficient privileges. User is %v, required %v", *granted, required)));
  };
}

std::string RedactQuery(std::string_view query) {
  std::string masked;
  masked.reserve(query.size());
  std::deque<std::string> strings;
  graphql::Lexer lexer(query, strings);
  size_t copied = 0;
  // A number or enum given to a secret-named field ("password: 1234") is
  // masked too: the name, then ":", then the value.
  std::string lastName;
  bool afterSecretColon = false;
  try {
    for (;;) {
      const graphql::Token& t = lexer.Advance();
      if (t.kind == graphql::TokenKind::Eof) break;
      const bool secretValue = afterSecretColon && (t.kind == graphql::TokenKind::Int ||
                                                    t.kind == graphql::TokenKind::Float || t.kind == graphql::TokenKind::Name);
      afterSecretColon = t.kind == graphql::TokenKind::Colon && IsSecretKey(lastName);
      lastName = t.kind == graphql::TokenKind::Name ? std::string(query.substr(t.start, t.end - t.start)) : std::string();
      if (t.kind == graphql::TokenKind::String || t.kind == graphql::TokenKind::BlockString) {
        masked.append(query.substr(copied, t.start - copied));
        masked += "\"***\"";
        copied = t.end;
      } else if (secretValue) {
        masked.append(query.substr(copied, t.start - copied));
        masked += "***";
        copied = t.end;
      }
    }
    masked.append(query.substr(copied));
  } catch (const graphql::SyntaxError&) {
    // What the lexer cannot read may be an unterminated literal: none of it
    // is shown.
    masked.append(query.substr(copied, lexer.token().end > copied ? lexer.token().end - copied : 0));
    masked += "***";
  }
  std::string out;
  out.reserve(masked.size());
  for (char c : masked)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

namespace {

// An error text as the log shows it: the value that a coercion or
// validation error quotes (a variable's value, a literal) is masked.
std::string RedactErrorText(std::string_view text) {
  for (std::string_view marker :
       {std::string_view(" got invalid value "), std::string_view(" has invalid value "), std::string_view(", found ")}) {
    if (auto at = text.find(marker); at != std::string_view::npos)
      return std::string(text.substr(0, at + marker.size())) + "***";
  }
  return std::string(text);
}

std::string Backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

std::string PanicText(std::exception_ptr panic) {
  try {
    if (panic) std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic";
}

}  // namespace

graphql::GraphQLError errorPresenter(const graphql::PresentContext& pc, graphql::GraphQLError e) {
  if (pc.has_operation) {
    nw::log::Warnf("API call error '%s' error: %s", RedactQuery(pc.raw_query), RedactErrorText(e.message));
  } else {
    nw::log::Warnf("API call without operation context, error: %s", RedactErrorText(e.message));
  }
  if (e.cause && e.cause->Is(userauthorization::ErrForbidden)) {
    Value ext = Value::MakeObject();
    ext.Set("status", Value(403));
    ext.Set("code", Value("FORBIDDEN"));
    e.extensions = std::move(ext);
    e.message = e.cause->Message();
  }
  return e;
}

Error apiPanicRecover(const graphql::ResolveContext&, std::exception_ptr panic) {
  const std::string value = PanicText(panic);
  const std::string stack = Backtrace();
  // Standard error is the crash file in service mode, reported at the next
  // start.
  std::cerr << value << "\n\n" << stack << std::flush;
  nw::log::Warnf("API panic error:%s Stack trace: %s", value, stack);
  return Errorf("internal system error: %s", value);
}

graphql::RequestContext IdentityContext(const userauthorization::Identity& id) {
  graphql::RequestContext c;
  c.Set(userauthorization::kSubKey, id.Sub);
  c.Set(userauthorization::kOperationsKey, id.Operations);
  return c;
}

// --- the handler ---------------------------------------------------------------

std::shared_ptr<Handler> Handler::New(HandlerDeps deps) { return std::shared_ptr<Handler>(new Handler(std::move(deps))); }

Handler::Handler(HandlerDeps deps) : deps_(std::move(deps)) {}

Handler::~Handler() { (void)Stop(); }

Result<void> Handler::Stop(Nanos bound) {
  Result<void> out;
  if (server_) out = server_->Stop(bound);
  if (fanout_) (void)fanout_->Stop(bound);
  return out;
}

namespace {

bool AsksForSystemReport(const graphql::OperationContext& op) {
  if (op.operation == nullptr) return false;
  for (const auto& sel : op.operation->selection_set.selections)
    if (const auto* f = std::get_if<graphql::ast::Field>(&sel.node); f != nullptr && f->name.value == "generateSystemReport")
      return true;
  return false;
}

}  // namespace

Result<void> Handler::setupGQL(const Context& ctx) {
  fanout_ = std::make_shared<DeviceDiscoverySubscribers>(deps_.discoverDone);
  if (auto r = fanout_->start(ctx); !r) return r;

  auto resolver = std::make_shared<Resolver>(deps_.resolver);
  resolver->deviceDiscoveredSubsciberHandler = fanout_;
  resolver_ = resolver;

  auto steps = std::make_shared<ResolveSteps>(deps_.steps);
  ResolveSteps own;
  AddOwnSteps(own);
  AddDeviceQuerySteps(own);
  AddSystemQuerySteps(own);
  AddDeviceMutationSteps(own);
  AddSiteMutationSteps(own);
  AddTaskQuerySteps(own);
  AddSummarySteps(own);
  AddPolicyMutationSteps(own);
  AddSoftwareMutationSteps(own);
  steps->FillFrom(own);

  graphql::Resolvers r;
  BindRoots(r, resolver_, steps);
  AddModelFields(r);
  AddSummaryFields(r);
  if (deps_.fields) deps_.fields(r, resolver_);
  r.Directive("permissions", PermissionsDirective(deps_.allowUnauthorizedUser));

  graphql::ExecutionOptions eo = apischema::ExecutionDefaults();
  eo.recover = apiPanicRecover;
  eo.timeout = std::chrono::milliseconds(0);
  eo.max_response_bytes = kMaxResponseBytes;
  eo.response_limit = [](const graphql::OperationContext& op) {
    return AsksForSystemReport(op) ? kMaxSystemReportResponseBytes : kMaxResponseBytes;
  };
  eo.time = deps_.time;
  auto executor = graphql::Executor::Make(apischema::MustBuildSchema(), std::move(r), std::move(eo));
  if (!executor) return Unexpected(executor.error());

  graphql::ServerOptions so;
  so.present = errorPresenter;
  so.keep_alive = kKeepAlive;
  so.init_timeout = kWebsocketInitTimeout;
  so.time = deps_.time;
  so.validate.max_depth = deps_.maxQueryDepth;
  so.validate.max_aliases = deps_.maxQueryAliases;
  so.validate.max_cost = deps_.maxQueryCost;
  so.validate.default_list_size = deps_.queryListSize;
  so.init = [orgID = deps_.orgID, ca = deps_.orgCACert, tracker = deps_.userConnectionHandler,
             allow = deps_.allowUnauthorizedUser, time = deps_.time](
                const Value& payload, const graphql::RequestContext& connection,
                const Context& conn) -> Result<graphql::RequestContext> {
    if (allow) return connection;
    if (!ca) return Err("no organization CA certificate to check the init payload for subscription");
    auto id = userauthorization::AuthorizeWebsocketConnection(nlohmann::json::parse(graphql::ToJSON(payload)), orgID,
                                                              *ca, {.Time = time});
    if (!id) return Unexpected(id.error());
    if (tracker) tracker->WebsocketRequest(conn, id->Sub);
    return IdentityContext(*id);
  };
  server_ = std::make_shared<graphql::Server>(*executor, std::move(so));
  return server_->Start(ctx);
}

Result<std::pair<std::string, http::Handler>> Handler::Routes(const Context& ctx) {
  if (!server_)
    if (auto r = setupGQL(ctx); !r) return Unexpected(r.error());
  graphql::HTTPHandlerOptions ho;
  ho.max_body_bytes = apimiddleware::kMaxPostBodyBytes;
  ho.context = [](http::Request& req) {
    graphql::RequestContext c;
    if (const std::string* sub = userauthorization::Sub(req)) c.Set(userauthorization::kSubKey, *sub);
    if (const auto* ops = userauthorization::Operations(req)) c.Set(userauthorization::kOperationsKey, *ops);
    return c;
  };
  return std::pair{std::string("/query"),
                   apimiddleware::MaxPostBodySizeAllowed(graphql::NewHTTPHandler(server_, std::move(ho)))};
}

std::pair<std::string, http::Handler> Handler::PlaygroundRoutes() const {
  static constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>GraphQL playground</title>
</head>
<body>
  <div id="playground" data-endpoint="/query">GraphQL playground: POST queries to /query</div>
</body>
</html>
)";
  return {"/", [](http::ResponseWriter& w, http::Request&) {
            w.Header().Set("Content-Type", "text/html; charset=utf-8");
            w.WriteHeader(200);
            (void)w.Write(kPage);
          }};
}

}  // namespace nw::devicemanagement
