#pragma once
// The policy engine: keeps every device of the site in the state its
// policies ask for, and is the one place where policies and their
// connections are created, changed and removed.
//
//   auto engine = nw::policy::Handler::New(events, nullptr, nullptr, config, "quaybox");
//   engine->RegisterHandler(bonjour, settingsWithBonjour);   // every kind, before Start
//   engine->Start(ctx);
//   ...
//   engine->Stop();
//
// A queue holds one entry per connection of a policy to a site device; a
// scheduler thread turns due entries into jobs on a bounded worker pool; a
// job asks the settings handler of every setting of its policy to check the
// device (and to adjust it, where allowed) and stores the outcome as the
// connection's status. An event thread turns stored changes of policies and
// devices, and check requests, into queue operations.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policies/policy/settings_handler.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"
#include "util/handoff.hpp"

namespace nw::policy {

class policyQueue;
namespace testing {
struct Probe;
}

// Whether the engine may run a job on a device now.
class DeviceAccessChecker {
 public:
  virtual ~DeviceAccessChecker() = default;
  // Reads the device in `tx`; a failed read (an absent device included) is
  // the error.
  virtual Result<bool> IsAccessOk(eventsource::Transaction& tx, const std::string& deviceID) = 0;
};

// The engine's own checker: part of the site, connected, and with working
// credentials.
class accessChecker final : public DeviceAccessChecker {
 public:
  Result<bool> IsAccessOk(eventsource::Transaction& tx, const std::string& deviceID) override;
};

// Every time the engine compares (last checks, schedules, maintenance
// windows, status change times).
class timeKeeper {
 public:
  virtual ~timeKeeper() = default;
  virtual TimePoint utcNow() = 0;
};

// The wall time of a clock.
class realSystemTime final : public timeKeeper {
 public:
  explicit realSystemTime(TimeSourcePtr time) : time_(std::move(time)) {}
  TimePoint utcNow() override { return time_->Now(); }

 private:
  TimeSourcePtr time_;
};

// What the engine asks of the configuration.
class nodewardConfig {
 public:
  virtual ~nodewardConfig() = default;
  // The serial is that of a device on which the nodeward itself runs.
  virtual bool IsNodewardSerialNumber(const std::string& serial) const = 0;
};

// A view of any configuration that answers IsNodewardSerialNumber (the
// configuration handler of the process).
template <class C>
std::shared_ptr<nodewardConfig> NodewardConfigOf(std::shared_ptr<C> c) {
  struct View final : nodewardConfig {
    explicit View(std::shared_ptr<C> c) : c(std::move(c)) {}
    bool IsNodewardSerialNumber(const std::string& serial) const override {
      return c && c->IsNodewardSerialNumber(serial);
    }
    std::shared_ptr<C> c;
  };
  return std::make_shared<View>(std::move(c));
}

class Handler;

// The engine as the device registry's interface of it (any interface that
// declares CopySitePoliciesToDevice and RemovePoliciesFromDevices with the
// engine's signatures), so the registry needs nothing of this component.
template <class I>
std::shared_ptr<I> RegistryViewOf(std::shared_ptr<Handler> engine);

// The stored policies that each device is connected to, as a transaction
// reads them; read once, when first asked.
class connectedPolicies {
 public:
  explicit connectedPolicies(eventsource::Transaction& tx);
  const std::vector<const types::Policy*>& Of(const std::string& deviceID);

 private:
  eventsource::Transaction& tx_;
  bool read_ = false;
  std::map<std::string, types::Policy> stored_;
  std::unordered_map<std::string, std::vector<const types::Policy*>> byDevice_;
};

// A check request from the API. Text form "(%v, %v)" of the two lists.
struct policyCheckRequest {
  std::optional<std::vector<std::string>> policyIDs;
  std::optional<std::vector<std::string>> deviceIDs;
  std::string String() const;
};

inline constexpr size_t kDefaultMaxRunningJobs = 128;

struct HandlerOptions {
  // Timers and waits; the wall time of the default time keeper.
  TimeSourcePtr Time;
  // How long a stop waits for running jobs before it ends the process.
  Nanos StopLimit = std::chrono::minutes(15);
  // Wake requests that do not ask for an immediate sweep wake the scheduler
  // once, this long after the last of a burst.
  Nanos Debounce = std::chrono::seconds(3);
  // Jobs running at once (the worker pool's size): at least the largest
  // parallel-firmware limit a site may set (100) plus room for the other
  // kinds, each of which keeps one worker free of the others' jobs.
  size_t MaxRunningJobs = kDefaultMaxRunningJobs;
};

// A policy read from the store with the views that join it to its
// connections; the views point into Policies, so the value moves but is
// never copied.
template <class View>
struct AppliedPolicies {
  AppliedPolicies() = default;
  AppliedPolicies(AppliedPolicies&&) noexcept = default;
  AppliedPolicies& operator=(AppliedPolicies&&) noexcept = default;
  AppliedPolicies(const AppliedPolicies&) = delete;
  AppliedPolicies& operator=(const AppliedPolicies&) = delete;

  std::vector<types::Policy> Policies;
  std::vector<View> Items;
};

class Handler {
 public:
  using Options = HandlerOptions;

  // The wake-up and check periods come from "VEXO_NW_POLICY_WAKE_UP_TIME"
  // (default 10 s) and "VEXO_NW_POLICY_CHECK_TIME" (default 30 min; 5 min in
  // the "cellbox" mode); a set variable that does not parse raises. Absent
  // checker and time keeper: the engine's own. Loads the maintenance windows
  // of the site devices.
  static std::shared_ptr<Handler> New(std::shared_ptr<eventsource::Handler> events,
                                      std::shared_ptr<DeviceAccessChecker> checker,
                                      std::shared_ptr<timeKeeper> timeKeeper, std::shared_ptr<nodewardConfig> config,
                                      std::string_view mode, Options options = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  // Registers `handler` for every setting that is set in `tmpl` (only which
  // fields are set matters). Raises after Start and for a kind that already
  // has a handler.
  void RegisterHandler(std::shared_ptr<SettingsHandler> handler, const types::VexoSettings& tmpl);

  // Queues the stored connections and starts the scheduler, the event
  // routine and the job workers; runs once (later calls return at once).
  // The routines end when `ctx` ends or at Stop.
  Result<void> Start(const Context& ctx);
  // Ends the routines, cancels the running jobs and waits for them (the
  // process ends when they take longer than the stop limit), then joins.
  // Does nothing before Start.
  Result<void> Stop(Nanos bound = Nanos::max());

  Nanos WakeUpPeriod() const { return wakeUpPeriod_; }
  Nanos CheckPeriod() const { return checkPeriod_; }

  // --- the policy API --------------------------------------------------------

  // Stores a new policy under a new random ID, without connections; raises
  // when the store refuses it, when the policy carries an ID, and when it
  // carries an empty root password.
  std::string Create(types::Policy policy);
  std::string CreateWithTx(eventsource::Transaction& tx, types::Policy policy);
  // The stored policy; absent when it does not exist or cannot be read.
  std::optional<types::Policy> Get(const std::string& id);
  std::optional<types::Policy> GetWithTX(eventsource::Transaction& tx, const std::string& id);

  // Merging update. Given settings replace the whole block (an empty root
  // password keeps the stored one) and reset every connection to Pending.
  Result<void> Update(const types::Policy& policy);
  Result<void> UpdateWithTx(eventsource::Transaction& tx, types::Policy policy);
  Result<void> Remove(const std::string& id);

  Result<types::Policy> MarkAsSiteApplied(const std::string& id);
  Result<void> RemoveSiteApplied(const std::string& id);

  // Connects devices (in the caller's transaction); the policy's connections.
  Result<std::vector<types::DevicePolicyConnection>> AddDeviceConnections(eventsource::Transaction& tx,
                                                                          const std::string& policyID,
                                                                          const std::vector<std::string>& deviceIDs,
                                                                          bool ignoreIsSupported);
  Result<void> RemoveDeviceConnection(const std::string& policyID, const std::vector<std::string>& deviceIDs);
  // The same in the caller's write transaction, which commits or rolls back.
  Result<void> RemoveDeviceConnectionWithTx(eventsource::Transaction& tx, const std::string& policyID,
                                            const std::vector<std::string>& deviceIDs);
  // Moves devices out of one set of policies and into another, all or
  // nothing.
  Result<void> SetDeviceConnections(const std::vector<std::string>& leave, const std::vector<std::string>& join,
                                    const std::vector<std::string>& deviceIDs);
  // Cancels the connections of `policy` to the devices that are not being
  // applied, with their firmware deployments.
  Result<void> CancelPolicies(const std::vector<std::string>& deviceIDs, const types::Policy& policy);

  // Hands a check request to the event routine and waits until it is taken;
  // returns at once when the engine does not run or `ctx` ends.
  void CheckPolicies(const std::vector<std::string>& policyIDs, const std::vector<std::string>& deviceIDs,
                     const Context& ctx = Context::Background());

  std::vector<types::Policy> All(const std::optional<std::string>& id, const std::vector<std::string>& tags);
  std::vector<types::Policy> AllPolicies() { return All(std::nullopt, {}); }
  AppliedPolicies<types::AppliedSitePolicy> AllSiteApplied();
  AppliedPolicies<types::AppliedDevicePolicy> GetPoliciesForDevice(const std::string& deviceID, bool includeHidden);
  static std::vector<types::AppliedDevicePolicy> LocalGetPoliciesForDevice(std::vector<types::Policy>& policies,
                                                                           const std::string& deviceID);
  static std::vector<types::Policy> LocalGetPoliciesForDeviceSameType(const std::vector<types::Policy>& policies,
                                                                      const std::string& deviceID);
  bool ZMOCompatible();

  // The device registry's operations, in its transactions; raise on store
  // failures.
  void CopySitePoliciesToDevice(const std::string& deviceID, eventsource::Transaction& tx);
  void RemovePoliciesFromDevices(const std::vector<std::string>& deviceIDs, eventsource::Transaction& tx);

 private:
  friend struct testing::Probe;
  Handler() = default;

  void eventRoutine(const Context& ctx);
  void handleDeviceEvent(const eventsource::Event& ev);
  void handlePolicyEvent(const eventsource::Event& ev);
  void prioritizePolicyChecksFromAPI(const policyCheckRequest& req);
  // Queues the connection of a policy to a device that is part of the site;
  // a device that cannot be read is skipped with a WARN.
  void queueIfSiteDevice(const std::string& deviceID, const types::Policy& policy);

  bool hasDevicePolicyOverlap(connectedPolicies& stored, const std::string& deviceID, const types::Policy& policy);
  bool hasOverlapWithExistingSitePolicy(eventsource::Transaction& tx, const types::Policy& policy);
  types::DevicePolicyConnection newConnection(const std::string& deviceID);

  std::mutex stateLock_;
  enum policyHandlerStateEnum { notStarted = 0, started = 1, stopped = 2 };
  policyHandlerStateEnum state_ = notStarted;
  std::shared_ptr<eventsource::Handler> events_;
  std::shared_ptr<timeKeeper> timeKeeper_;
  Handoff<policyCheckRequest> checkNowChan_{/*open=*/false};
  std::unique_ptr<policyQueue> queue_;
  Nanos wakeUpPeriod_{};
  Nanos checkPeriod_{};
  // The change streams, opened by Start and read by the event routine only.
  eventsource::EventStream policyStream_;
  eventsource::EventStream deviceStream_;
  Group routines_;
};

template <class I>
std::shared_ptr<I> RegistryViewOf(std::shared_ptr<Handler> engine) {
  struct View final : I {
    explicit View(std::shared_ptr<Handler> e) : e(std::move(e)) {}
    void CopySitePoliciesToDevice(const std::string& serial, eventsource::Transaction& tx) override {
      e->CopySitePoliciesToDevice(serial, tx);
    }
    void RemovePoliciesFromDevices(const std::vector<std::string>& serials, eventsource::Transaction& tx) override {
      e->RemovePoliciesFromDevices(serials, tx);
    }
    std::shared_ptr<Handler> e;
  };
  return std::make_shared<View>(std::move(engine));
}

}  // namespace nw::policy
