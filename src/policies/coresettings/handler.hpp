#pragma once
// The core settings: the handlers that check and change the core device
// settings of a policy (the network service switches, the remote video
// hosting service, HTTP authentication, anonymous viewing, the access log,
// audio and the root password) on site devices, registered with the policy
// engine once, before it starts.
//
//   auto params = std::make_shared<coresettings::cgiHandler>(paramHandler, registry, rootCtx);
//   auto core = coresettings::Handler::New({.events = store, .cgiParamHandler = params,
//                                           .policies = engine, .users = users, .devices = registry});
//   core->RegisterHandlers(*engine);
//
// The handlers keep no state of their own: any number of checks and
// adjustments may run side by side, at most 10 per setting kind (the
// engine's limit).

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deviceapi/quira/users.hpp"
#include "policies/coresettings/cgi_handler.hpp"
#include "policies/coresettings/registry.hpp"
#include "policies/policy/settings_handler.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/policy.hpp"
#include "util/clock.hpp"

namespace nw::policy {
class Handler;
}

namespace nw::coresettings {

// Configuration, with the defaults the system ships.
struct Settings {
  // Models whose Korvi check always matches, as the registry stores
  // ModelName.
  std::vector<std::string> KorviExemptModels{"VEXO S7107", "VEXO T7111"};
  // The root password devices have after a factory default: a device left
  // with it is marked HasDefaultPassword.
  std::string FactoryDefaultRootPassword = "wolk";
};

// Settings from a JSON object: "korviExemptModels" (a list of texts) and
// "factoryDefaultRootPassword" (a text); absent members keep their
// defaults, unknown members and wrong types are refused.
Result<Settings> SettingsFromJSON(const nlohmann::json& j);

struct HandlerOptions {
  // The waits between retries; the system's clock when absent.
  TimeSourcePtr Time;
  // Between the device calls of one check or adjustment (at most 11 calls).
  Nanos RetryDelay = std::chrono::seconds(1);
  // Between the attempts (3) to store a new root password.
  Nanos StoreRetryDelay = std::chrono::seconds(1);
  coresettings::Settings Settings;
};

struct HandlerDeps {
  std::shared_ptr<eventsource::Handler> events;
  std::shared_ptr<cgiHandler> cgiParamHandler;
  std::shared_ptr<policy::Handler> policies;  // the engine the handlers serve; may be absent
  std::shared_ptr<const quira::users::Handler> users;
  std::shared_ptr<DeviceRegistry> devices;
  HandlerOptions options;
};

// One settings handler and the template it is registered with (only the
// served field is set).
struct Registration {
  std::shared_ptr<policy::SettingsHandler> handler;
  types::VexoSettings tmpl;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> New(HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The twelve handlers, in registration order.
  std::vector<Registration> Handlers();
  // Registers them with the engine, in that order, before the engine
  // starts (the engine ends the process otherwise).
  void RegisterHandlers(policy::Handler& engine);

  eventsource::Handler& Events() const { return *events_; }
  const cgiHandler& CgiParams() const { return *cgiParamHandler_; }
  const quira::users::Handler& Users() const { return *users_; }
  DeviceRegistry& Devices() const { return *devices_; }
  TimeSource& Time() const { return *time_; }
  const HandlerOptions& Options() const { return options_; }
  // The context of the handlers' own device requests (that of the
  // parameter access).
  const Context& RequestContext() const { return cgiParamHandler_->ctx; }

  // Runs a device call under the retry of the handlers.
  Result<void> Retry(const std::function<Result<void>()>& call, const std::string& deviceID) const;

 private:
  explicit Handler(HandlerDeps deps);

  std::shared_ptr<eventsource::Handler> events_;
  std::shared_ptr<cgiHandler> cgiParamHandler_;
  std::shared_ptr<policy::Handler> policies_;
  std::shared_ptr<const quira::users::Handler> users_;
  std::shared_ptr<DeviceRegistry> devices_;
  HandlerOptions options_;
  TimeSourcePtr time_;
};

}  // namespace nw::coresettings
