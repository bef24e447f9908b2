#include "policies/policy/handler.hpp"

#include <algorithm>
#include <unordered_set>

#include "log/log.hpp"
#include "observable/select.hpp"
#include "policies/policy/queue.hpp"
#include "record/fields.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::policy {

using types::Device;
using types::Policy;

namespace {

template <class T>
bool SameContent(const T& a, const T& b) {
  return record::Equal(record::Describe<T>(), &a, &b);
}

std::string ListText(const std::optional<std::vector<std::string>>& l) {
  return Sprintf("%v", l ? *l : std::vector<std::string>{});
}

}  // namespace

Result<bool> accessChecker::IsAccessOk(eventsource::Transaction& tx, const std::string& deviceID) {
  // The three fields are index columns of the device's row: a sweep asks
  // for every device of the queue, so the record is not decoded for it.
  auto n = tx.CountWhere<Device>("id = ? AND IsPartOfSite = 1 AND NetworkStatus = 0 AND CredentialsStatus = 1",
                                 {database::Value(deviceID)});
  if (!n) return Unexpected(n.error());
  if (*n > 0) return true;
  auto exists = tx.Exists<Device>(deviceID);
  if (!exists) return Unexpected(exists.error());
  if (!*exists) return Unexpected(eventsource::ErrNotFound);
  return false;
}

std::string policyCheckRequest::String() const {
  return Sprintf("(%s, %s)", ListText(policyIDs), ListText(deviceIDs));
}

// --- lifecycle -----------------------------------------------------------------

std::shared_ptr<Handler> Handler::New(std::shared_ptr<eventsource::Handler> events,
                                      std::shared_ptr<DeviceAccessChecker> checker,
                                      std::shared_ptr<timeKeeper> keeper, std::shared_ptr<nodewardConfig> config,
                                      std::string_view mode, Options options) {
  std::shared_ptr<Handler> h(new Handler());
  if (!options.Time) options.Time = SystemTime();
  h->events_ = events;
  h->wakeUpPeriod_ = MustEnvVarTime("VEXO_NW_POLICY_WAKE_UP_TIME", std::chrono::seconds(10));
  nw::log::Debugf("Setting policy wake-up period to: %v", h->wakeUpPeriod_);
  h->checkPeriod_ = MustEnvVarTime("VEXO_NW_POLICY_CHECK_TIME",
                                   mode == "cellbox" ? std::chrono::minutes(5) : std::chrono::minutes(30));
  nw::log::Debugf("Setting device policy check period to: %v", h->checkPeriod_);
  if (!checker) checker = std::make_shared<accessChecker>();
  if (!keeper) keeper = std::make_shared<realSystemTime>(options.Time);
  h->timeKeeper_ = keeper;
  h->queue_ = std::make_unique<policyQueue>(*events, std::move(checker), std::move(keeper), std::move(config),
                                            h->wakeUpPeriod_, h->checkPeriod_, options);
  return h;
}

Handler::~Handler() { (void)Stop(); }

void Handler::RegisterHandler(std::shared_ptr<SettingsHandler> handler, const types::VexoSettings& tmpl) {
  std::lock_guard l(stateLock_);
  if (state_ != notStarted)
    nw::log::Panicf("Attempted to register new handler for setting %v, but policy engine has already started.", tmpl);
  queue_->registerHandler(std::move(handler), tmpl);
}

Result<void> Handler::Start(const Context& ctx) {
  std::lock_guard l(stateLock_);
  if (state_ != notStarted) return {};
  state_ = started;
  // The streams come first: every change committed after this point
  // reaches the event routine, whatever the stored connections read below
  // already show.
  policyStream_ = events_->ObserveRealtime<Policy>();
  deviceStream_ = events_->ObserveRealtime<Device>();
  queue_->schedulePersistedDeviceConnections();
  if (auto r = queue_->StartWorkers(ctx); !r) return r;
  checkNowChan_.Open();
  if (auto r = routines_.Go(ctx, "policy-jobs", [this](const Context& c) { queue_->jobRoutine(c); }); !r) return r;
  if (auto r = routines_.Go(ctx, "policy-events", [this](const Context& c) { eventRoutine(c); }); !r) return r;
  return {};
}

Result<void> Handler::Stop(Nanos bound) {
  {
    std::lock_guard l(stateLock_);
    if (state_ != started) return {};
    state_ = stopped;
  }
  // From here on a check request returns at once.
  checkNowChan_.Close();
  auto r = routines_.Stop(bound);
  auto w = queue_->StopWorkers(bound);
  if (!r) return r;
  return w;
}

void Handler::CheckPolicies(const std::vector<std::string>& policyIDs, const std::vector<std::string>& deviceIDs,
                            const Context& ctx) {
  policyCheckRequest req;
  if (!policyIDs.empty()) req.policyIDs = policyIDs;
  if (!deviceIDs.empty()) req.deviceIDs = deviceIDs;
  std::string text = req.String();
  if (auto r = checkNowChan_.Send(ctx, std::move(req)); !r)
    nw::log::Debugf("Policy check request %s was not taken: %v", text, r.error());
}

// --- the event routine ---------------------------------------------------------

void Handler::eventRoutine(const Context& ctx) {
  observable::Select sel;
  const size_t devices = sel.Add(deviceStream_);
  const size_t policies = sel.Add(policyStream_);
  sel.Add(checkNowChan_);
  while (auto which = sel.Wait(ctx)) {
    if (*which == devices) {
      handleDeviceEvent(deviceStream_.Next());
    } else if (*which == policies) {
      handlePolicyEvent(policyStream_.Next());
    } else if (auto req = checkNowChan_.TryReceive()) {
      nw::log::Debugf("Checking policies due to API call");
      prioritizePolicyChecksFromAPI(*req);
    }
  }
  // Senders that come after the end are refused at once.
  checkNowChan_.Close();
}

void Handler::handleDeviceEvent(const eventsource::Event& ev) {
  const Device* before = ev.BeforeAs<Device>();
  const Device* after = ev.AfterAs<Device>();
  if (!before || !after) return;
  switch (ev.EventOperation) {
    case eventsource::eventOperation::Deleted:
      queue_->removeEntriesFor(before->DeviceID, nullptr);
      queue_->clearMaintenanceWindow(before->DeviceID);
      return;
    case eventsource::eventOperation::Created:
      // A device enters the queue when an update makes it part of the site.
      return;
    case eventsource::eventOperation::Updated:
      break;
  }
  const std::string& id = after->DeviceID;
  const bool wasIn = before->PartOfSite(), isIn = after->PartOfSite();
  if (!wasIn && isIn) {
    queue_->addNewDeviceConnection(id, nullptr);
    if (after->MaintenanceWindow) queue_->setMaintenanceWindow(id, *after->MaintenanceWindow);
    return;
  }
  if (wasIn && !isIn) {
    queue_->removeEntriesFor(id, nullptr);
    queue_->clearMaintenanceWindow(id);
    return;
  }
  for (const auto& p : queue_->policiesTriggeredBy(*before, *after))
    queue_->prioritizeEntriesFor(id, &p, /*wake=*/true, /*api=*/false);
  if (after->MaintenanceWindow) {
    if (!before->MaintenanceWindow || !SameContent(*before->MaintenanceWindow, *after->MaintenanceWindow))
      queue_->setMaintenanceWindow(id, *after->MaintenanceWindow);
  } else if (before->MaintenanceWindow) {
    queue_->clearMaintenanceWindow(id);
  }
}

void Handler::queueIfSiteDevice(const std::string& deviceID, const Policy& policy) {
  Device d;
  Result<void> read;
  {
    auto tx = events_->MustBegin(false);
    read = tx.Get(deviceID, &d);
    Must(tx.Rollback());
  }
  if (!read) {
    nw::log::Warnf("Failed to get device %v in policy %v, so will not get queued in policy engine: %v", deviceID,
                   policy.String(), read.error());
    return;
  }
  if (d.PartOfSite()) queue_->addNewDeviceConnection(deviceID, &policy);
}

void Handler::handlePolicyEvent(const eventsource::Event& ev) {
  const Policy* before = ev.BeforeAs<Policy>();
  const Policy* after = ev.AfterAs<Policy>();
  if (!before || !after) return;
  switch (ev.EventOperation) {
    case eventsource::eventOperation::Deleted:
      queue_->removeEntriesFor(std::nullopt, before);
      return;
    case eventsource::eventOperation::Created:
      if (after->DeviceConnections)
        for (const auto& c : *after->DeviceConnections) queueIfSiteDevice(c.DeviceID, *after);
      return;
    case eventsource::eventOperation::Updated:
      break;
  }
  static const std::vector<types::DevicePolicyConnection> kNone;
  const auto& oldConns = before->DeviceConnections ? *before->DeviceConnections : kNone;
  const auto& newConns = after->DeviceConnections ? *after->DeviceConnections : kNone;
  std::unordered_set<std::string> oldIDs, newIDs;
  for (const auto& c : oldConns) oldIDs.insert(c.DeviceID);
  for (const auto& c : newConns) newIDs.insert(c.DeviceID);
  std::vector<std::string> added;
  for (const auto& c : newConns)
    if (!oldIDs.count(c.DeviceID)) added.push_back(c.DeviceID);
  for (const auto& c : oldConns)
    if (!newIDs.count(c.DeviceID)) queue_->removeEntriesFor(c.DeviceID, before);

  if (!SameContent(before->Settings, after->Settings)) {
    nw::log::Debugf("Checking policy %s due to settings change", after->PolicyName());
    queue_->prioritizeEntriesFor(std::nullopt, after, /*wake=*/false, /*api=*/false);
  } else if (!SameContent(before->IntervalSchedule, after->IntervalSchedule)) {
    nw::log::Debugf("Checking policy %s due to schedule change", after->PolicyName());
    queue_->prioritizeEntriesFor(std::nullopt, after, /*wake=*/false, /*api=*/false);
  }
  // Added connections are queued whatever else changed in the same write:
  // a prioritisation only moves the entries that already exist.
  for (const auto& id : added) queueIfSiteDevice(id, *after);
}

void Handler::prioritizePolicyChecksFromAPI(const policyCheckRequest& req) {
  // The policy of a check request; absent when it does not exist.
  auto readPolicy = [&](const std::string& id) -> std::optional<Policy> {
    Policy p;
    auto tx = events_->MustBegin(false);
    auto r = tx.Get(id, &p);
    Must(tx.Rollback());
    if (r) return p;
    if (r.error().Is(eventsource::ErrNotFound)) return std::nullopt;
    nw::log::Panicf("Could not read policy %s of a check request: %v", id, r.error());
  };
  if (!req.policyIDs && !req.deviceIDs) {
    queue_->prioritizeEntriesFor(std::nullopt, nullptr, true, true);
  } else if (!req.deviceIDs) {
    for (const auto& id : *req.policyIDs)
      if (auto p = readPolicy(id)) queue_->prioritizeEntriesFor(std::nullopt, &*p, true, true);
  } else if (req.policyIDs) {
    for (const auto& device : *req.deviceIDs)
      for (const auto& id : *req.policyIDs)
        if (auto p = readPolicy(id)) queue_->prioritizeEntriesFor(device, &*p, true, true);
  } else {
    for (const auto& device : *req.deviceIDs) queue_->prioritizeEntriesFor(device, nullptr, true, true);
  }
}

}  // namespace nw::policy
