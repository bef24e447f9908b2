#pragma once
// The device-account policy: users name an existing device account and its
// password; the nodeward keeps the pair in one hidden system policy with a
// fixed ID, keeps every site device connected to that policy, and, as the
// policy engine's handler of the DeviceAccounts setting, checks each device
// against the stored passwords and changes the password on devices that
// have the account. It never creates an account on a device.
//
//   auto accounts = deviceaccount::Handler::New(store, engine, registry, users);
//   accounts->RegisterHandlers(*engine);    // before the engine starts
//   accounts->Start(ctx);                   // the two connection observers
//   accounts->SetAccountInPasswordPolicy(ctx, "operator", "s3cret");
//
// The handler holds no lock of its own: every read and write is one
// event-store transaction.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deviceapi/quira/users.hpp"
#include "inventory/devices/handler.hpp"
#include "policies/policy/handler.hpp"
#include "policies/policy/settings_handler.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/policy.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::deviceaccount {

inline constexpr std::string_view kPolicyID = "02cf211e-8769-44a9-9294-ddcf9f588744";
inline constexpr std::string_view kPolicyName = "Device account policy for all devices";
// Checks or adjusts of this setting the engine may run at once.
inline constexpr uint32_t kMaxParallelJobs = 1000;

struct AccountPasswordPolicyStatus {
  std::string Username;
  int64_t AppliedSuccessCount = 0;
  int64_t AppliedFailedCount = 0;
  bool operator==(const AccountPasswordPolicyStatus&) const = default;
};

// The policy as it is created on first use: hidden, no account, no
// connection.
types::Policy NewDeviceAccountPolicy();

class Handler : public policy::SettingsHandler, public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> New(std::shared_ptr<eventsource::Handler> eventSource,
                                      std::shared_ptr<policy::Handler> policyHandler,
                                      std::shared_ptr<devices::Handler> devicesHandler,
                                      std::shared_ptr<const quira::users::Handler> usersHandler);
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers the handler with the engine for the DeviceAccounts setting;
  // before the engine starts.
  void RegisterHandlers(policy::Handler& engine);
  // Starts the device and policy observers under `ctx`.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  // Adds the account to the policy (creating the policy on first use), or
  // replaces its password. "root" and the service account are refused.
  Result<void> SetAccountInPasswordPolicy(const Context& ctx, const std::string& username,
                                          const std::string& password);
  // One entry per stored account, each with the policy's counts of applied
  // and failed connections; empty without a policy or connections.
  Result<std::vector<AccountPasswordPolicyStatus>> ListAccountsInPasswordPolicy(const Context& ctx);

  // --- the settings handler ----------------------------------------------------
  policy::CheckResult ExecuteCheck(const Context& ctx, const std::string& serial, const types::Policy& policy,
                                   const policy::Trigger& trigger) override;
  policy::AdjustResult ExecuteAdjust(const Context& ctx, const std::string& serial, const types::Policy& policy,
                                     const policy::CheckResult& check, const policy::Trigger& trigger) override;
  policy::SettingsHandlerOptions Options() override;
  bool SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) override;
  std::string String() override { return "Device Account"; }

  // Observers' steps, one event each (tests call them directly too).
  void handleDeviceEvent(const eventsource::Event& ev);
  void handlePolicyEvent(const eventsource::Event& ev);

 private:
  Handler(std::shared_ptr<eventsource::Handler> eventSource, std::shared_ptr<policy::Handler> policyHandler,
          std::shared_ptr<devices::Handler> devicesHandler, std::shared_ptr<const quira::users::Handler> usersHandler);

  bool policyExists();
  void connectDevices(const std::vector<std::string>& serials);
  void removeConnection(const std::string& serial);

  std::shared_ptr<eventsource::Handler> eventSource_;
  // Weak: the engine holds this handler once it is registered.
  std::weak_ptr<policy::Handler> policyHandler_;
  std::shared_ptr<devices::Handler> devicesHandler_;
  std::shared_ptr<const quira::users::Handler> usersHandler_;
  Group observers_;
};

}  // namespace nw::deviceaccount
