#include "policies/deviceaccount/handler.hpp"

#include "inventory/devices/inspection.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::deviceaccount {

using policy::AdjustResult;
using policy::CheckResult;
using policy::deviceAdjustStatus;
using policy::deviceCheckStatus;
using types::Policy;

namespace {

const std::string kID(kPolicyID);

bool HasAccounts(const Policy& p) { return p.Settings && p.Settings->DeviceAccounts; }

}  // namespace

Policy NewDeviceAccountPolicy() {
  Policy p;
  p.ID = kID;
  p.Name = std::string(kPolicyName);
  p.Manual = false;
  p.Hidden = true;
  p.Settings.emplace();
  p.Settings->DeviceAccounts.emplace();
  p.DeviceConnections.emplace();
  return p;
}

Handler::Handler(std::shared_ptr<eventsource::Handler> eventSource, std::shared_ptr<policy::Handler> policyHandler,
                 std::shared_ptr<devices::Handler> devicesHandler,
                 std::shared_ptr<const quira::users::Handler> usersHandler)
    : eventSource_(std::move(eventSource)),
      policyHandler_(std::move(policyHandler)),
      devicesHandler_(std::move(devicesHandler)),
      usersHandler_(std::move(usersHandler)) {}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<eventsource::Handler> eventSource,
                                      std::shared_ptr<policy::Handler> policyHandler,
                                      std::shared_ptr<devices::Handler> devicesHandler,
                                      std::shared_ptr<const quira::users::Handler> usersHandler) {
  return std::shared_ptr<Handler>(
      new Handler(std::move(eventSource), std::move(policyHandler), std::move(devicesHandler), std::move(usersHandler)));
}

Handler::~Handler() { (void)Stop(); }

void Handler::RegisterHandlers(policy::Handler& engine) {
  types::VexoSettings tmpl;
  tmpl.DeviceAccounts = types::DeviceAccountSetting{};
  engine.RegisterHandler(shared_from_this(), tmpl);
}

Result<void> Handler::Start(const Context& ctx) {
  auto deviceEvents = std::make_shared<eventsource::EventStream>(eventSource_->ObserveRealtime<types::Device>());
  auto policyEvents = std::make_shared<eventsource::EventStream>(eventSource_->ObserveRealtime<Policy>());
  auto observe = [this](std::shared_ptr<eventsource::EventStream> events, void (Handler::*handle)(const eventsource::Event&)) {
    return [this, events, handle](const Context& c) {
      try {
        while (events->WaitChange(c)) (this->*handle)(events->Next());
      } catch (const std::exception& e) {
        devices::EndProcessOnRaise(Sprintf("the device-account observer: %s", e.what()));
      }
    };
  };
  if (auto r = observers_.Go(ctx, "account-devices", observe(deviceEvents, &Handler::handleDeviceEvent)); !r) return r;
  return observers_.Go(ctx, "account-policy", observe(policyEvents, &Handler::handlePolicyEvent));
}

Result<void> Handler::Stop(Nanos bound) { return observers_.Stop(bound); }

// --- the API ------------------------------------------------------------------

Result<void> Handler::SetAccountInPasswordPolicy(const Context& ctx, const std::string& username,
                                                 const std::string& password) {
  (void)ctx;
  if (username == "root") return Err("operation on root account is not allowed");
  if (username == devices::kServiceAccountName)
    return Err("operation on %s account is not allowed", devices::kServiceAccountName);
  // One write transaction reads, creates and updates: accounts set at the
  // same time and the engine's status writes are kept.
  auto tx = eventSource_->MustBegin(true);
  Policy p;
  if (auto r = tx.Get(kID, &p); !r) {
    if (!r.error().Is(eventsource::ErrNotFound)) {
      tx.MustRollback();
      return Err("failed to read the device account policy: %w", r.error());
    }
    // Created first and then updated, so that the update's event connects
    // the site devices.
    p = NewDeviceAccountPolicy();
    if (auto w = tx.Put(p); !w) {
      tx.MustRollback();
      return Err("failed to create the device account policy: %w", w.error());
    }
  }
  if (!p.Settings) p.Settings.emplace();
  if (!p.Settings->DeviceAccounts) p.Settings->DeviceAccounts.emplace();
  p.Settings->DeviceAccounts->AccountPasswords[username] = password;
  if (auto w = tx.Put(p); !w) {
    tx.MustRollback();
    return Err("failed to update the device account policy: %w", w.error());
  }
  if (auto c = tx.Commit(); !c) return Err("failed to update the device account policy: %w", c.error());
  nw::log::Debugf("Updated %q with new account to maintain: %q", p.PolicyName(), username);
  return {};
}

Result<std::vector<AccountPasswordPolicyStatus>> Handler::ListAccountsInPasswordPolicy(const Context& ctx) {
  (void)ctx;
  Policy p;
  {
    auto tx = eventSource_->MustBegin(false);
    auto r = tx.Get(kID, &p);
    tx.MustRollback();
    if (!r) {
      if (r.error().Is(eventsource::ErrNotFound)) return std::vector<AccountPasswordPolicyStatus>{};
      return Unexpected(r.error());
    }
  }
  std::vector<AccountPasswordPolicyStatus> out;
  if (!p.DeviceConnections || p.DeviceConnections->empty() || !HasAccounts(p)) return out;
  int64_t applied = 0, failed = 0;
  for (const auto& c : *p.DeviceConnections) {
    if (c.Status == types::PolicyStatus::Applied) ++applied;
    if (c.Status == types::PolicyStatus::AppliedWithError) ++failed;
  }
  for (const auto& [user, password] : p.Settings->DeviceAccounts->AccountPasswords)
    out.push_back({user, applied, failed});
  return out;
}

// --- the settings handler -----------------------------------------------------------

CheckResult Handler::ExecuteCheck(const Context& ctx, const std::string& serial, const Policy& policy,
                                  const policy::Trigger& trigger) {
  (void)trigger;
  if (!HasAccounts(policy) || policy.Settings->DeviceAccounts->AccountPasswords.empty())
    return {deviceCheckStatus::DeviceSettingMatch, ""};
  auto [device, found] = devicesHandler_->GetDevice(serial);
  if (!found) return {deviceCheckStatus::DeviceSettingCheckFailed, Sprintf("Could not find device %s", serial)};
  for (const auto& [user, password] : policy.Settings->DeviceAccounts->AccountPasswords) {
    auto valid = devicesHandler_->CheckDeviceCredentials(ctx, user, password, device);
    if (!valid) return {deviceCheckStatus::DeviceSettingCheckFailed, Sprintf("%v", valid.error())};
    if (*valid) continue;
    // A device without the account has nothing to adjust: it matches, as
    // the adjust would change nothing on it.
    auto has = usersHandler_->DoesDeviceHaveUser(ctx, devices::ToQuiraDevice(device), user);
    if (!has)
      return {deviceCheckStatus::DeviceSettingCheckFailed,
              Sprintf("[%s] DoesDeviceHaveUser failed. %v", serial, has.error())};
    if (*has) return {deviceCheckStatus::DeviceSettingMismatchAdjust, ""};
  }
  return {deviceCheckStatus::DeviceSettingMatch, ""};
}

AdjustResult Handler::ExecuteAdjust(const Context& ctx, const std::string& serial, const Policy& policy,
                                    const CheckResult& check, const policy::Trigger& trigger) {
  (void)check;
  (void)trigger;
  auto [device, found] = devicesHandler_->GetDevice(serial);
  if (!found) return {deviceAdjustStatus::DeviceAdjustFailed, Sprintf("Could not find device %s", serial)};
  if (!HasAccounts(policy)) return {deviceAdjustStatus::DeviceAdjustSuccess, ""};
  for (const auto& [user, password] : policy.Settings->DeviceAccounts->AccountPasswords) {
    const quira::Device target = devices::ToQuiraDevice(device);
    auto has = usersHandler_->DoesDeviceHaveUser(ctx, target, user);
    if (!has)
      return {deviceAdjustStatus::DeviceAdjustFailed, Sprintf("[%s] DoesDeviceHaveUser failed. %v", serial, has.error())};
    if (!*has) continue;
    if (auto r = usersHandler_->Update(ctx, target, user, password); !r)
      return {deviceAdjustStatus::DeviceAdjustFailed, Sprintf("[%s] Update password failed. %v", serial, r.error())};
    nw::log::Debugf("[%v] Password updated for %q", serial, user);
  }
  return {deviceAdjustStatus::DeviceAdjustSuccess, ""};
}

policy::SettingsHandlerOptions Handler::Options() {
  return policy::SettingsHandlerOptions{.MaxParallelJobs = kMaxParallelJobs,
                                        .UtilizePolicyExecutionCategories = false,
                                        .ExtraTriggerCondition = {}};
}

bool Handler::SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) {
  return first.DeviceAccounts.has_value() && second.DeviceAccounts.has_value();
}

// --- keeping the connections equal to the site devices ---------------------------------

bool Handler::policyExists() {
  auto tx = eventSource_->MustBegin(false);
  auto exists = tx.Exists<Policy>(kID);
  tx.MustRollback();
  return exists && *exists;
}

void Handler::handleDeviceEvent(const eventsource::Event& ev) {
  if (ev.EventOperation != eventsource::eventOperation::Updated) return;
  const auto* before = ev.BeforeAs<types::Device>();
  const auto* after = ev.AfterAs<types::Device>();
  if (!before || !after || before->IsPartOfSite == after->IsPartOfSite) return;
  if (!policyExists()) return;
  if (types::IsTrue(after->IsPartOfSite)) connectDevices({after->DeviceID});
  else removeConnection(after->DeviceID);
}

void Handler::handlePolicyEvent(const eventsource::Event& ev) {
  if (ev.EventOperation != eventsource::eventOperation::Updated) return;
  const auto* after = ev.AfterAs<Policy>();
  if (!after || after->ID != kID) return;
  connectDevices(devicesHandler_->GetAllSiteDeviceIDs());
}

void Handler::connectDevices(const std::vector<std::string>& serials) {
  auto engine = policyHandler_.lock();
  if (!engine) return;  // the engine is gone: the process ends
  auto tx = eventSource_->MustBegin(true);
  if (auto r = engine->AddDeviceConnections(tx, kID, serials, /*ignoreIsSupported=*/true); !r)
    nw::log::Warnf("failed to add device connections to %q err: %v", kPolicyName, r.error());
  tx.MustCommit();
}

void Handler::removeConnection(const std::string& serial) {
  {
    auto tx = eventSource_->MustBegin(false);
    Policy p;
    auto r = tx.Get(kID, &p);
    tx.MustRollback();
    if (!r) return;
  }
  auto engine = policyHandler_.lock();
  if (!engine) return;
  if (auto r = engine->RemoveDeviceConnection(kID, {serial}); !r)
    nw::log::Warnf("failed to remove device connections from %q err: %v", kPolicyName, r.error());
}

}  // namespace nw::deviceaccount
