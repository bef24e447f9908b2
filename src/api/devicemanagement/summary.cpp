/*
 * Computes the figures of the systemSummary query. resolveSystemSummary only builds a
 * SummaryPayload over the device and policy sources; the counting happens later, when the runtime
 * resolves a field that AddSummaryFields bound to one of the payload's methods. Those methods
 * share two lists, devices and policies, each loaded on first use and kept once it is not empty,
 * so the fields of one answer agree with each other. Both AddSummarySteps and AddSummaryFields
 * have to be called: one supplies the payload, the other makes its fields readable.
 */
#include "api/devicemanagement/summary.hpp"

#include <algorithm>
#include <map>

#include "api/devicemanagement/convert.hpp"
#include "inventory/devices/handler.hpp"
#include "log/log.hpp"

namespace nw::devicemanagement {

using graphql::Value;

namespace {

// The app that serves the nodeward's own scene data: not a user's app.
constexpr std::string_view kHiddenApp = "vexo-video-scene-provider";
// Shared by the firmware distribution and the device overview, so that devices without a model
// name appear under the same name in both.
constexpr std::string_view kUnknownModel = "Unknown model";

Value Texts(const std::vector<std::string>& v) {
  Value::List l;
  l.reserve(v.size());
  for (const auto& s : v) l.emplace_back(s);
  return Value(std::move(l));
}

// Loads a cache under its lock; an empty list is not kept, so callers hold
// the answered pointer for as long as they read the list.
template <class T, class Load>
std::shared_ptr<const std::vector<T>> Cached(std::mutex& mu, std::shared_ptr<const std::vector<T>>& cache, Load load) {
  // The lock is held during the load, so fields resolved at the same time wait for one load and do
  // not each start their own. The loader must not ask for the same cache again, as the mutex is
  // not recursive.
  std::lock_guard l(mu);
  if (cache) return cache;
  auto loaded = std::make_shared<const std::vector<T>>(load());
  if (!loaded->empty()) cache = loaded;
  return loaded;
}

// Lets the payload read the registry through the narrow source interface. It shares ownership, so
// the registry outlives every payload that may still load from it.
class RegistryDevices final : public SummaryDeviceSource {
 public:
  explicit RegistryDevices(std::shared_ptr<devices::Handler> r) : registry_(std::move(r)) {}
  std::vector<types::DeviceWithModel> AllDevicesPartOfSite() override { return registry_->AllDevicesPartOfSite(); }

 private:
  std::shared_ptr<devices::Handler> registry_;
};

// The same kind of adapter for the policies. The payload's methods skip hidden policies themselves
// and do not rely on this list being filtered.
class EnginePolicies final : public SummaryPolicySource {
 public:
  explicit EnginePolicies(std::shared_ptr<PolicySource> p) : policies_(std::move(p)) {}
  std::vector<types::Policy> AllPolicies() override { return policies_->All(std::nullopt, {}); }

 private:
  std::shared_ptr<PolicySource> policies_;
};

// The state an installed app counts under.
std::string_view AppState(const types::Device& d, const types::InstalledApplication& a) {
  // All conditions must be known and true; an unknown network or credentials status counts as not
  // usable. An app last seen as "Running" on an unreachable device is therefore NOT_APPLICABLE.
  const bool usable = d.PartOfSite() && d.NetworkStatus && *d.NetworkStatus == types::NetworkStatus::Reachable &&
                      d.CredentialsStatus.value_or(false);
  if (!usable) return "NOT_APPLICABLE";
  // An idle app counts as running. A status text not named here falls through to NOT_APPLICABLE.
  if (a.Status == "Running" || a.Status == "Idle") return "RUNNING";
  if (a.Status == "Stopped") return "STOPPED";
  return "NOT_APPLICABLE";
}

}  // namespace

// Takes exactly YYYY-MM-DD and answers the midnight, in UTC, at which that day begins.
// "2024-02-30" has the right form but fails as a date, since ok() knows the length of each month.
Result<TimePoint> getDate(std::string_view text) {
  // Answers -1 at the first character that is not a digit, which no run of digits can give. It
  // does not check the length, so it may be called only after the test for ten characters.
  auto digits = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return Err("parsing time %q: not YYYY-MM-DD", text);
  const int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (y < 0 || m < 0 || d < 0 || !ymd.ok()) return Err("parsing time %q: not a date", text);
  return TimePoint(std::chrono::sys_days(ymd).time_since_epoch());
}

// The date is the start of its day, so a warranty dated 2025-03-10 counts as expired one second
// after that midnight. At exactly that moment it does not.
bool isExpired(TimePoint date, TimePoint now) { return now > date; }

// Counts years of 365 days and cuts off the rest: 364 days give 0, 365 give 1, 730 give 2. The
// caller passes only dates that are not expired, so the result is not negative there.
int64_t yearsLeft(TimePoint date, TimePoint now) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(date - now).count();
  return static_cast<int64_t>(hours / 24 / 365);
}

// The match is exact, including upper and lower case. Any other role is an error, and the caller
// then leaves that row out.
Result<std::string> roleToAPIRole(std::string_view role) {
  if (role == "Administrator") return std::string("ADMINISTRATOR");
  if (role == "Operator") return std::string("OPERATOR");
  if (role == "Viewer") return std::string("VIEWER");
  return Err("invalid user role: %v", role);
}

// The answer is a shared pointer. Callers keep it in a local variable while they loop, because an
// empty list is not held by the cache.
SummaryPayload::Devices SummaryPayload::devices() const {
  return Cached(devicesMu_, devices_, [this] { return sources_.Devices->AllDevicesPartOfSite(); });
}

// Has a mutex of its own, so a slow load of the devices does not hold up the fields that need only
// policies.
SummaryPayload::Policies SummaryPayload::policies() const {
  return Cached(policiesMu_, policies_, [this] { return sources_.Policies->AllPolicies(); });
}

int64_t SummaryPayload::DeviceTotalCount() const { return static_cast<int64_t>(devices()->size()); }

// A device whose network status is unknown is not counted as offline.
int64_t SummaryPayload::DevicesOffline() const {
  const auto list = devices();
  return std::count_if(list->begin(), list->end(), [](const types::DeviceWithModel& d) {
    return d->NetworkStatus && *d->NetworkStatus == types::NetworkStatus::NotReachable;
  });
}

// Counts failed device connections and not policies: one policy applied with errors on three
// devices adds 3. Hidden policies are skipped.
int64_t SummaryPayload::PolicyErrors() const {
  int64_t n = 0;
  const auto policiesList = policies();
  for (const auto& p : *policiesList) {
    if (p.Hidden.value_or(false) || !p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections)
      if (c.Status == types::PolicyStatus::AppliedWithError) ++n;
  }
  return n;
}

// The loss must be above 2; a device at exactly 2, or with no measured value, does not count.
int64_t SummaryPayload::UnstableDevices() const {
  const auto list = devices();
  return std::count_if(list->begin(), list->end(),
                       [](const types::DeviceWithModel& d) { return d->DailyNetworkLoss && *d->DailyNetworkLoss > 2; });
}

// A device for which this is not known counts as having none.
int64_t SummaryPayload::DefaultPassword() const {
  const auto list = devices();
  return std::count_if(list->begin(), list->end(),
                       [](const types::DeviceWithModel& d) { return d->HasDefaultPassword.value_or(false); });
}

// Sorts pointers and copies no policies. They point into policiesList, which has to stay in scope
// until the rows are built.
Value SummaryPayload::PolicyDistributions() const {
  std::vector<const types::Policy*> shown;
  const auto policiesList = policies();
  for (const auto& p : *policiesList)
    if (!p.Hidden.value_or(false)) shown.push_back(&p);
  // By name, so that answers are stable.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const types::Policy* a, const types::Policy* b) { return a->Name < b->Name; });
  Value::List out;
  for (const types::Policy* p : shown) {
    Value v = Value::MakeObject();
    v.Set("policyName", Value(p->Name.value_or("")));
    // A policy without a connection list is still shown, with a count of 0.
    v.Set("deviceCount", Value(static_cast<int64_t>(p->DeviceConnections ? p->DeviceConnections->size() : 0)));
    v.Set("policyTags", Texts(p->Tags.value_or(std::vector<std::string>{})));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

// Sorts devices by the whole years left. At the start of 2025-01-01, the dates 2025-03-01 (59
// days), 2026-06-01 (516 days) and 2024-12-31 give one device under 0, one under 1 and one
// expired.
Value SummaryPayload::WarrantyExpirationDistribution() const {
  const TimePoint now = time_->Now();
  std::map<int64_t, int64_t> buckets;
  int64_t expired = 0, unknown = 0;
  const auto devicesList = devices();
  for (const auto& d : *devicesList) {
    // No warranty record and an empty date both count as unknown.
    if (!d->Warranty || d->Warranty->WarrantyDate.empty()) {
      ++unknown;
      continue;
    }
    auto date = getDate(d->Warranty->WarrantyDate);
    // A date that cannot be read adds to none of the figures, so they can sum to less than the
    // number of devices.
    if (!date) continue;
    if (isExpired(*date, now)) ++expired;
    else ++buckets[yearsLeft(*date, now)];
  }
  Value::List items;
  for (const auto& [value, count] : buckets) {
    Value v = Value::MakeObject();
    v.Set("value", Value(value));
    v.Set("count", Value(count));
    items.push_back(std::move(v));
  }
  Value dist = Value::MakeObject();
  // The number of different year values, not of devices. It is taken before the items are moved
  // away.
  const auto n = static_cast<int64_t>(items.size());
  dist.Set("items", Value(std::move(items)));
  dist.Set("count", Value(n));
  Value out = Value::MakeObject();
  out.Set("distribution", std::move(dist));
  out.Set("expired", Value(expired));
  out.Set("unknown", Value(unknown));
  return out;
}

// The device's running version is looked up among the firmware selectable for it under the site's
// rule. A device without a version, or whose version is not in that list, is not counted.
int64_t SummaryPayload::DevicesWithUnsupportedFirmware() const {
  const auto rule = types::ConvertStringToRecommendedFirmwareRule(sources_.RecommendedFirmwareRule);
  int64_t n = 0;
  const auto devicesList = devices();
  for (const auto& d : *devicesList) {
    if (!d->FirmwareVersion) continue;
    for (const auto& s : d.SelectableFirmwareForDevice(false, false, rule))
      if (s.Version == *d->FirmwareVersion) {
        if (s.Category == types::firmwarecategory::NotSupported) ++n;
        // The first entry with the same version decides, so a device adds at most 1.
        break;
      }
  }
  return n;
}

// Makes one row for each combination of model, running version and recommended version. Two
// devices of the same model and version get separate rows when different versions are recommended
// for them.
Value SummaryPayload::FirmwareManagementDistributionV2() const {
  struct Group {
    std::string model, version;
    const types::DeviceWithModel* first;
    std::vector<std::string> ids;
  };
  std::vector<Group> groups;
  // Maps a key to the position of its group, so that groups stay in the order they were first seen
  // until they are sorted.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  const auto devicesList = devices();
  for (const auto& d : *devicesList) {
    if (!d->FirmwareVersion) continue;
    const types::SelectableFirmware* rec =
        d->Firmware && d->Firmware->RecommendedSelectable ? &*d->Firmware->RecommendedSelectable : nullptr;
    // A device without a model name is grouped as the device overview
    // names it.
    std::string model = d->ModelName.value_or(std::string(kUnknownModel));
    auto key = std::make_tuple(model, *d->FirmwareVersion, rec ? rec->Version : std::string());
    // For a new key, groups.size() is the position the group is about to take; for a known key,
    // emplace changes nothing and answers the stored position. The key holds its own copy of the
    // model, which is why the text can be moved into the group.
    auto [it, added] = index.emplace(std::move(key), groups.size());
    if (added) groups.push_back({std::move(model), *d->FirmwareVersion, &d, {}});
    groups[it->second].ids.push_back(d->DeviceID);
  }
  // From here on the positions in the index no longer hold. Groups of one model keep their
  // first-seen order.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.model < b.model; });
  Value::List out;
  for (auto& g : groups) {
    // The track, firmware ID and release notes are taken from the first device of the group; the
    // key makes only the model and the two versions equal for all. The pointer is valid because
    // devicesList is still held.
    const types::Device& d = g.first->Device;
    const types::SelectableFirmware* rec =
        d.Firmware && d.Firmware->RecommendedSelectable ? &*d.Firmware->RecommendedSelectable : nullptr;
    Value v = Value::MakeObject();
    v.Set("modelName", Value(g.model));
    v.Set("version", Value(g.version));
    v.Set("currentTrack",
          d.FirmwareInformation && d.FirmwareInformation->Track ? Value(d.FirmwareInformation->Track->Name) : Value());
    v.Set("recommendedVersion", rec ? Value(rec->Version) : Value());
    v.Set("recommendedTrack", rec ? Value(rec->Track) : Value());
    v.Set("recommendedFirmwareId", rec ? Value(rec->FirmwareID) : Value());
    v.Set("recommendedFirmwareReleaseNotesUrl", rec ? Value(rec->ReleaseNotesPath) : Value());
    v.Set("totalCount", Value(static_cast<int64_t>(g.ids.size())));
    v.Set("deviceIds", Texts(g.ids));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

// Counts installations, grouped by application ID and name together, so one ID under two names
// gives two rows. The nice name shown is that of the first installation found.
Value SummaryPayload::ApplicationDistribution() const {
  struct Group {
    int id;
    std::string name, niceName;
    int64_t total = 0;
    // The keys are views of the literals AppState answers, so they stay valid without a copy.
    // States with no installation have no entry and are left out of the row.
    std::map<std::string_view, int64_t> states;  // by state text
  };
  std::vector<Group> groups;
  std::map<std::pair<int, std::string>, size_t> index;
  const auto devicesList = devices();
  for (const auto& d : *devicesList) {
    if (!d->InstalledApplications) continue;
    for (const auto& a : *d->InstalledApplications) {
      if (a.Name == kHiddenApp) continue;
      auto [it, added] = index.emplace(std::make_pair(a.ID, a.Name), groups.size());
      if (added) groups.push_back({a.ID, a.Name, a.NiceName, 0, {}});
      Group& g = groups[it->second];
      ++g.total;
      ++g.states[AppState(d.Device, a)];
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.id < b.id; });
  Value::List out;
  for (const auto& g : groups) {
    Value::List counts;
    for (const auto& [state, count] : g.states) {
      Value c = Value::MakeObject();
      c.Set("state", Value::Enum(std::string(state)));
      c.Set("count", Value(count));
      counts.push_back(std::move(c));
    }
    Value v = Value::MakeObject();
    v.Set("appId", Value(g.id));
    v.Set("name", Value(g.name));
    v.Set("niceName", Value(g.niceName));
    v.Set("totalCount", Value(g.total));
    v.Set("statusCounts", Value(std::move(counts)));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

// Counts accounts with the same name and role over all devices. A user "anna" who is Operator on
// five devices and Viewer on two gives two rows, with counts 5 and 2.
Value SummaryPayload::DeviceUsers() const {
  // By name, then role, so that answers are stable.
  std::map<std::pair<std::string, std::string>, int64_t> users;
  const auto devicesList = devices();
  for (const auto& d : *devicesList)
    if (d->Users)
      for (const auto& u : *d->Users) ++users[{u.Username, u.Role.str()}];
  Value::List out;
  for (const auto& [user, count] : users) {
    auto role = roleToAPIRole(user.second);
    // A role that the API does not have costs only its own row: it is logged and the remaining
    // users are still answered.
    if (!role) {
      nw::log::Warnf("Unable to convert role in DeviceUsers summary request: %v", role.error());
      continue;
    }
    Value v = Value::MakeObject();
    v.Set("userName", Value(user.first));
    v.Set("roleV2", Value::Enum(*role));
    v.Set("count", Value(count));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

// Gives one row per model name with its number of devices, the end of support and the suggested
// replacements.
Value SummaryPayload::DeviceOverview() const {
  struct Entry {
    int64_t total = 0;
    std::optional<std::string> endOfSupport;
    std::vector<types::ModelReplacementItem> replacements;
  };
  std::map<std::string, Entry> models;  // sorted by model name
  const auto devicesList = devices();
  for (const auto& d : *devicesList) {
    Entry& e = models[d->ModelName.value_or(std::string(kUnknownModel))];
    // Counted before the model information is looked at, so devices without it still add to the
    // total.
    ++e.total;
    if (!d.ModelInfoBySalesUnit) continue;
    // Each detail is kept from the first device that supplies it, and later devices of the model
    // do not overwrite it. The end of support and the replacements may thus come from different
    // devices.
    if (!e.endOfSupport) e.endOfSupport = d.ModelInfoBySalesUnit->EndOfSupport;
    if (e.replacements.empty() && d.ModelInfoBySalesUnit->ModelReplacement)
      e.replacements = d.ModelInfoBySalesUnit->ModelReplacement->Replacements;
  }
  Value::List out;
  for (const auto& [model, e] : models) {
    Value::List repl;
    for (const auto& r : e.replacements) {
      Value v = Value::MakeObject();
      v.Set("modelName", Value(r.ModelName));
      v.Set("productID", Value(r.ProductID));
      repl.push_back(std::move(v));
    }
    Value v = Value::MakeObject();
    v.Set("modelName", Value(model));
    v.Set("totalCount", Value(e.total));
    v.Set("endOfSupport", e.endOfSupport ? Value(*e.endOfSupport) : Value());
    v.Set("replacements", Value(std::move(repl)));
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

// Loads neither list, so a query pays only for the fields it selects. The firmware rule is read
// here once and travels with the payload as text.
Result<Outcome> resolveSystemSummary(const Call& c) {
  if (!c.r.devicesHandler || !c.r.policyHandler) return Err("%w", ErrNotAvailable);
  SummaryDataSources sources{std::make_shared<RegistryDevices>(c.r.devicesHandler),
                             std::make_shared<EnginePolicies>(c.r.policyHandler),
                             SourcesOf(c.r).RecommendedFirmwareRule()};
  return Outcome{Value::Native(std::make_shared<const SummaryPayload>(std::move(sources), c.r.time)), {}};
}

void AddSummarySteps(ResolveSteps& steps) { steps.Set("systemSummary", resolveSystemSummary); }

void AddSummaryFields(graphql::Resolvers& r) {
  using P = SummaryPayload;
  // Two small binders, one for methods that answer a number and one for those that build a Value.
  // The inner function copies the member pointer, because it is called long after this
  // registration has returned.
  auto count = [&r](const char* field, int64_t (P::*f)() const) {
    r.FieldOf<P>("SummaryPayload", field,
                 [f](const P& p, graphql::ResolveContext&) -> Result<Value> { return Value((p.*f)()); });
  };
  auto value = [&r](const char* field, Value (P::*f)() const) {
    r.FieldOf<P>("SummaryPayload", field, [f](const P& p, graphql::ResolveContext&) -> Result<Value> { return (p.*f)(); });
  };
  count("deviceTotalCount", &P::DeviceTotalCount);
  count("devicesOffline", &P::DevicesOffline);
  count("policyErrors", &P::PolicyErrors);
  count("unstableDevices", &P::UnstableDevices);
  count("defaultPassword", &P::DefaultPassword);
  count("devicesWithUnsupportedFirmware", &P::DevicesWithUnsupportedFirmware);
  value("policyDistributions", &P::PolicyDistributions);
  // The time unit (only YEAR exists) is not consulted.
  value("warrantyExpirationDistribution", &P::WarrantyExpirationDistribution);
  value("firmwareManagementDistributionV2", &P::FirmwareManagementDistributionV2);
  value("applicationDistribution", &P::ApplicationDistribution);
  value("deviceUsers", &P::DeviceUsers);
  value("deviceOverview", &P::DeviceOverview);
}

}  // namespace nw::devicemanagement
