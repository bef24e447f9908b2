/*
 * Carries out the mutations that choose firmware and manage applications on devices. Each step
 * reads its input through tolerant helpers, hands the work to the deployer, the application
 * deployer or the device registry, and gathers failures of single devices into the payload's
 * "errors" where that payload has one. Storing a firmware choice is all or nothing, while the
 * removal, state and policy steps go through their entries in turn and keep what was done before a
 * failure. Most steps leave user events to the entry that called them; installing an application
 * and setting a firmware policy register their own through Register.
 */
#include "api/devicemanagement/software_mutations.hpp"

#include "api/devicemanagement/device_queries.hpp"
#include "inventory/devices/handler.hpp"
#include "log/log.hpp"
#include "policies/policy/handler.hpp"
#include "storage/eventsource/store.hpp"

namespace nw::devicemanagement {

using graphql::Value;

namespace {

constexpr int64_t kNodewardAppIDs[] = {413926, 413923};

// Null and values that are not lists read as an empty list, so callers can loop without checks.
// The empty list is static because a reference is returned; otherwise the reference points into
// the input and lives only as long as that does.
const Value::List& Items(const Value* v) {
  static const Value::List kNone;
  return v != nullptr && v->IsList() ? v->AsList() : kNone;
}
// A missing ID reads as 0.
int AppIDOf(const Value* entry) {
  const Value* id = Member(entry, "appId");
  return id != nullptr ? static_cast<int>(id->AsInt()) : 0;
}

// One object per ID in the given order; an ID that failed twice is listed twice.
Value DeviceErrors(const std::vector<std::string>& ids) {
  Value::List out;
  for (const auto& id : ids) {
    Value v = Value::MakeObject();
    v.Set("deviceId", Value(id));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

// Failures are kept per pair of device and application, since one request can name several
// applications for the same device.
struct AppError {
  std::string deviceID;
  int appID;
};
Value AppErrors(const std::vector<AppError>& errors) {
  Value::List out;
  for (const auto& e : errors) {
    Value v = Value::MakeObject();
    v.Set("deviceId", Value(e.deviceID));
    v.Set("appId", Value(e.appID));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

const Error ErrNoAppDeployer = Error::Sentinel("application deployment is not in this build");

// The deployer's answer to a list of device applications.
Result<Outcome> Deploy(const Call& c, const std::vector<DeviceApplications>& apps) {
  if (!c.r.appDeployer) return Unexpected(ErrNoAppDeployer);
  auto done = c.r.appDeployer->DeployApplications(apps, false);
  // The cause goes to the log only, and the client gets a fixed text. Devices that failed singly
  // are no error here: they arrive in FailedDevices beside the count of started deployments.
  if (!done) {
    nw::log::Warnf("failed to deploy applications err: %v", done.error());
    return Err("failed to deploy applications");
  }
  Value v = Value::MakeObject();
  v.Set("startedDeploymentsCount", Value(done->Started));
  v.Set("errors", DeviceErrors(done->FailedDevices));
  return Outcome{std::move(v), {}};
}

// The request's user ID ("sub") is the entry's for these mutations.
void Register(const Call& c, std::vector<UserEventData> data, std::string_view operation) {
  // Without a registry, or with nothing to register, the mutation still succeeds and no event is
  // written.
  if (!c.r.userEventHandler || data.empty()) return;
  std::vector<UserEvent> events;
  // Read once, so all events of one batch carry the same time.
  const TimePoint now = c.r.time->Now();
  for (auto& d : data) events.push_back(UserEvent{c.userID, now, std::string(operation), std::move(d)});
  c.r.userEventHandler->RegisterUserEventsLogError(events);
}

}  // namespace

bool IsNodewardApp(int64_t appID) {
  for (int64_t id : kNodewardAppIDs)
    if (id == appID) return true;
  return false;
}

// The recommended policy must exist before any device is touched, because each selection is stored
// against it and the policy check at the end needs its ID.
Result<Outcome> resolveSelectFirmwares(const Call& c) {
  if (!c.r.deployer || !c.r.devicesHandler || !c.r.eventsource || !c.r.policyEngine) return Err("%w", ErrNotAvailable);
  auto policy = c.r.deployer->policyExists(types::firmwarepolicy::OrloRecommended);
  if (!policy) return Err("there is no orlo recommended policy");
  // Declared outside the transaction block because both lists are used after the commit.
  std::vector<std::string> queued, refused;
  {
    // All or nothing: one transaction over every device.
    auto tx = c.r.eventsource->MustBegin(true);
    for (const Value& entry : Items(c.Input("upgrade"))) {
      const Value::List& on = Items(Member(&entry, "on"));
      // The IDs of an entry are checked before its own first write, but earlier entries may
      // already have written into the transaction, hence the rollback on a bad ID.
      for (const Value& id : on)
        if (id.AsString().size() > kMaxInputBytes) {
          (void)tx.Rollback();
          return Err("invalid device ID");
        }
      // An entry without "set" passes an empty version on to the registry.
      const Value* set = Member(&entry, "set");
      const std::string version = set != nullptr ? set->AsString() : std::string();
      if (version.size() > kMaxInputBytes) {
        (void)tx.Rollback();
        return Err("invalid selected firmware");
      }
      for (const Value& id : on) {
        // There are three outcomes: an error undoes the whole request, true puts the device in
        // `queued`, false puts it in `refused` and the loop goes on. Answers of true, false, true
        // give a deploymentCount of 2 and one entry in "errors".
        auto r = c.r.devicesHandler->SetSelectedFirmwaresWithTX(tx, id.AsString(), version, *policy);
        if (!r) {
          (void)tx.Rollback();
          return Err("error with setting selected firmware: %w", r.error());
        }
        (*r ? queued : refused).push_back(id.AsString());
      }
    }
    tx.MustCommit();
  }
  // Runs after the commit, so that the policy engine finds the new selections stored. Refused
  // devices are left out.
  c.r.policyEngine->CheckPolicies({policy->ID}, queued, c.ctx());
  Value v = Value::MakeObject();
  v.Set("deploymentCount", Value(static_cast<int64_t>(queued.size())));
  v.Set("errors", DeviceErrors(refused));
  // The queued devices also go out as deviceIDs, from which the entry can build one event per
  // device. The count above is taken first, because the list is moved away here.
  return Outcome{std::move(v), std::move(queued)};
}

Result<Outcome> resolveDeployApplications(const Call& c) {
  std::vector<DeviceApplications> apps;
  for (const Value& e : Items(c.Input("deviceApps"))) {
    DeviceApplications d;
    if (const Value* id = Member(&e, "deviceId")) d.DeviceID = id->AsString();
    for (const Value& app : Items(Member(&e, "appIds"))) d.AppIDs.push_back(static_cast<int>(app.AsInt()));
    apps.push_back(std::move(d));
  }
  return Deploy(c, apps);
}

// Every check comes before the deployment, so a refused request starts nothing. The device
// selection is resolved first and its error is reported ahead of one about the application.
Result<Outcome> resolveInstallApplication(const Call& c) {
  if (c.input() == nullptr) return Err("input is empty");
  auto devices = getDeviceIDsFromDeviceSelection(c.r, c.Input("selection"));
  if (!devices) return Err("error in deviceSelection: %v", devices.error().Message());
  const int app = AppIDOf(c.input());
  if (IsNodewardApp(app)) return Err("cannot install the nodeward itself as an application");
  if (!c.r.appDeployer) return Unexpected(ErrNoAppDeployer);
  // Only an application listed as prebundled is refused. One that is not in the list goes on to
  // the deployer, which decides.
  for (const auto& s : c.r.appDeployer->SupportedApplications())
    if (s.ID == app) {
      if (s.IsPrebundled) return Err("cannot install a prebundled application");
      break;
    }
  std::vector<DeviceApplications> apps;
  for (const auto& id : *devices) apps.push_back({id, {app}});
  auto out = Deploy(c, apps);
  if (!out) return out;
  // Reached only when the deployer accepted the request as a whole. Each selected device gets an
  // event, including those the payload lists under "errors".
  std::vector<UserEventData> events;
  for (const auto& id : *devices) events.push_back({.DeviceID = id, .AppID = std::to_string(app)});
  Register(c, std::move(events), "application-install");
  return out;
}

// Goes on after a failure, so one device cannot stop the rest. One application on three devices,
// one of which fails, gives a removedAppsCount of 2 and one error.
Result<Outcome> resolveRemoveApplication(const Call& c) {
  const Value::List& entries = Items(c.Input("removeApps"));
  if (entries.empty()) return Err("RemoveApps input not present");
  if (!c.r.appDeployer) return Unexpected(ErrNoAppDeployer);
  int64_t removed = 0;
  std::vector<AppError> errors;
  for (const Value& e : entries) {
    const int app = AppIDOf(&e);
    for (const Value& dev : Items(Member(&e, "deviceIds"))) {
      const std::string id = dev.AsString();
      // The nodeward's own application is answered as an error for each named device, without
      // calling the deployer, and the other entries still run.
      if (IsNodewardApp(app)) {
        errors.push_back({id, app});
        continue;
      }
      if (auto r = c.r.appDeployer->RemoveApplication(id, app, false); !r) {
        nw::log::Warnf("Failed to remove Application: %d on Device: %q err: %v", app, id, r.error());
        errors.push_back({id, app});
        continue;
      }
      ++removed;
    }
  }
  Value v = Value::MakeObject();
  v.Set("removedAppsCount", Value(removed));
  v.Set("errors", AppErrors(errors));
  return Outcome{std::move(v), {}};
}

Result<Outcome> resolveSetApplicationState(const Call& c) {
  const Value::List& entries = Items(c.Input("appStates"));
  // A pass of its own ahead of the changes: one forbidden ID in the last entry refuses the request
  // before the first entry has changed anything.
  for (const Value& e : entries)
    if (IsNodewardApp(AppIDOf(&e))) return Err("you are not allowed to specify the application ID of the NW itself");
  // An empty list needs no deployer and answers a count of 0 with no errors.
  if (!entries.empty() && !c.r.appDeployer) return Unexpected(ErrNoAppDeployer);
  int64_t set = 0;
  std::vector<AppError> errors;
  for (const Value& e : entries) {
    const Value::List& devices = Items(Member(&e, "deviceIds"));
    // The entries before it stay carried out.
    if (devices.empty()) return Err("deviceIds in an AppState can not be empty when deviceSelection is not provided");
    const int app = AppIDOf(&e);
    const Value* state = Member(&e, "state");
    // The state is handed on as its text; a missing one becomes the empty text.
    const std::string name = state != nullptr ? state->Text() : std::string();
    for (const Value& dev : devices) {
      if (auto r = c.r.appDeployer->SetApplicationState(dev.AsString(), app, name); !r) {
        errors.push_back({dev.AsString(), app});
        continue;
      }
      ++set;
    }
  }
  Value v = Value::MakeObject();
  v.Set("setAppStateCount", Value(set));
  v.Set("errors", AppErrors(errors));
  return Outcome{std::move(v), {}};
}

// Each entry goes through four steps: check the rule, resolve the selection, set the rule,
// register the events. The first failure ends the request, and later entries are not looked at.
Result<Outcome> resolveSetFirmwarePolicy(const Call& c) {
  if (!c.r.deployer) return Err("%w", ErrNotAvailable);
  for (const Value& e : Items(c.Input("policies"))) {
    const Value* rule = Member(&e, "rule");
    const types::FirmwarePolicyType r(rule != nullptr ? rule->AsString() : std::string());
    if (!c.r.deployer->IsSupportedFirmwarePolicyRule(r)) return Err("unsupported Rule");
    auto devices = getDeviceIDsFromDeviceSelection(c.r, Member(&e, "deviceSelection"));
    if (!devices) return Unexpected(devices.error());
    if (auto set = c.r.deployer->SetFirmwarePolicyRule(r, *devices); !set) return Unexpected(set.error());
    // One registration per device; the entries before a failure keep
    // theirs.
    for (const auto& id : *devices) Register(c, {{.DeviceID = id, .FirmwarePolicyRule = r}}, "firmware-policy-set");
  }
  Value v = Value::MakeObject();
  v.Set("empty", Value());
  return Outcome{std::move(v), {}};
}

void AddSoftwareMutationSteps(ResolveSteps& steps) {
  steps.Set("selectFirmwares", resolveSelectFirmwares);
  steps.Set("deployApplications", resolveDeployApplications);
  steps.Set("installApplication", resolveInstallApplication);
  steps.Set("removeApplication", resolveRemoveApplication);
  steps.Set("setApplicationState", resolveSetApplicationState);
  steps.Set("setFirmwarePolicy", resolveSetFirmwarePolicy);
}

}  // namespace nw::devicemanagement
