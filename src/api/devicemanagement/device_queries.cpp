#include "api/devicemanagement/device_queries.hpp"

#include <algorithm>

#include "api/devicemanagement/convert.hpp"
#include "inventory/devices/handler.hpp"
#include "storage/types/uuid.hpp"
#include "util/format.hpp"

namespace nw::devicemanagement {

using graphql::Value;

const Error ErrDeviceConnectionsInQuery = Error::Sentinel("device connections in query");
const Error ErrMoreThanOneDeviceConnections = Error::Sentinel("more than one device connections in query");
const Error ErrMoreThanOnePolicyConnections = Error::Sentinel("more than one policy connections in query");

namespace {

template <size_t N>
std::string_view Lookup(const std::pair<std::string_view, std::string_view> (&table)[N], std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return {};
}

}  // namespace

// --- filter translation ------------------------------------------------------

Result<std::string> toLogicalOperator(const Value* op) {
  op = Given(op);
  if (op == nullptr) return std::string(devices::kOr);
  const std::string& t = op->Text();
  if (t == "OR") return std::string(devices::kOr);
  if (t == "AND") return std::string(devices::kAnd);
  return Err("invalid logical operator");
}

namespace {

// The registry properties that search columns and filter properties share.
constexpr std::pair<std::string_view, std::string_view> kSharedProperties[] = {
    {"serial", "serial"},
    {"modelName", "modelName"},
    {"manufacturer", "manufacturer"},
    {"deviceType", "deviceType"},
    {"ip", "address"},
    {"address", "address"},
    {"hostname", "hostname"},
    {"credentialsStatus", "credentialsStatus"},
    {"firmwareVersion", "firmwareVersion"},
    {"status", "status"},
    {"warrantyDate", "warrantyDate"},
    {"endOfSupport", "endOfSupport"},
    {"endOfLife", "endOfLife"},
};

}  // namespace

Result<std::string> toDevicesColumn(std::string_view column) {
  // The column `name` searches the SSDP name, `moniker` the user-given one.
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {{"name", "SSDPFriendlyName"},
                                                                              {"moniker", "name"}};
  std::string_view p = Lookup(kColumns, column);
  if (p.empty()) p = Lookup(kSharedProperties, column);
  if (p.empty()) return Err("unexpected column %q", column);
  return std::string(p);
}

Result<std::vector<std::string>> toDeviceColumns(const Value::List& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const Value& c : columns) {
    auto p = toDevicesColumn(c.Text());
    if (!p) return Unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::string> toDevicesProperty(std::string_view property) {
  // The property `name` compares the user-given name; `moniker` is refused.
  static constexpr std::pair<std::string_view, std::string_view> kProperties[] = {
      {"name", "name"},
      {"dailyNetworkLoss", "dailyNetworkLoss"},
      {"hasDefaultPassword", "hasDefaultPassword"},
      {"isRootPasswordNotSet", "isRootPasswordNotSet"},
      {"policyTags", "devicePropertyPolicyTags"},
      {"policyStatus", "devicePropertyPolicyStatus"},
      {"isLatestFirmware", "devicePropertyIsLatestFirmware"},
      {"hasUnsupportedFirmware", "devicePropertyHasUnsupportedFirmware"},
      {"appId", "devicePropertyAppID"},
      {"appName", "devicePropertyAppName"},
      {"username", "devicePropertyUserName"},
      {"userRole", "devicePropertyUserRole"},
  };
  std::string_view p = Lookup(kProperties, property);
  if (p.empty()) p = Lookup(kSharedProperties, property);
  if (p.empty()) return Err("unexpected property %q", property);
  return std::string(p);
}

Result<std::string> toDevicesFilterOperator(const Value* op) {
  op = Given(op);
  if (op == nullptr) return std::string(devices::op::Contains);
  static constexpr std::pair<std::string_view, std::string_view> kOperators[] = {
      {"Contains", devices::op::Contains},   {"NotContains", devices::op::NotContains},
      {"Equal", devices::op::Equal},         {"NotEqual", devices::op::NotEqual},
      {"Greater", devices::op::Greater},     {"GreaterOrEqual", devices::op::GreaterOrEqual},
      {"Less", devices::op::Less},           {"LessOrEqual", devices::op::LessOrEqual},
      {"Between", devices::op::Between},
  };
  for (const auto& [name, registry] : kOperators)
    if (name == op->Text()) return std::string(registry);
  return Err("unsupported filter operator %s", op->Text());
}

Result<std::string> toDeviceStatus(std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kStatus[] = {
      {"OK", "4"}, {"UNKNOWN", "1"}, {"DISCONNECTED", "0"}, {"NO_CREDENTIALS", "3"}, {"NO_ROOT_CREDENTIALS", "2"}};
  std::string_view code = Lookup(kStatus, status);
  if (code.empty()) return Err("unexpected device status %q", status);
  return std::string(code);
}

Result<std::string> toPolicyStatus(std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kStatus[] = {
      {"Pending", "0"}, {"UNSATISFIED", "1"}, {"AppliedWithError", "2"}, {"Applied", "3"}, {"Applying", "4"}};
  std::string_view code = Lookup(kStatus, status);
  // The same text as for the device status.
  if (code.empty()) return Err("unexpected device status %q", status);
  return std::string(code);
}

Result<std::vector<devices::PropertyFilter>> toDevicePropertyFilters(const Value::List& filters) {
  std::vector<devices::PropertyFilter> out;
  out.reserve(filters.size());
  for (const Value& f : filters) {
    auto op = toDevicesFilterOperator(Member(&f, "operator"));
    if (!op) return Unexpected(op.error());
    const Value* prop = Member(&f, "property");
    const Value* comparand = Member(&f, "comparand");
    const std::string property = prop ? prop->Text() : std::string();
    std::string value = comparand ? comparand->AsString() : std::string();
    if (property == "status" || property == "policyStatus") {
      auto code = property == "status" ? toDeviceStatus(value) : toPolicyStatus(value);
      if (!code) return Unexpected(code.error());
      value = std::move(*code);
    }
    auto registry = toDevicesProperty(property);
    if (!registry) return Unexpected(registry.error());
    out.push_back({std::move(*registry), std::move(*op), std::move(value)});
  }
  return out;
}

Result<devices::Filter> buildFilter(const Value* excludeIds, const Value* freeTextSearch, const Value* filterOn,
                                    const Value* propertyFilters, const Value* logicalOperator) {
  devices::Filter f;
  if ((excludeIds = Given(excludeIds)))
    for (const Value& id : excludeIds->AsList()) f.ExcludeDeviceIDs.push_back(id.AsString());
  if ((freeTextSearch = Given(freeTextSearch))) f.FreeTextSearch = freeTextSearch->AsString();
  auto op = toLogicalOperator(logicalOperator);
  if (!op) return Unexpected(op.error());
  f.LogicalOperator = std::move(*op);
  if ((filterOn = Given(filterOn)) && !filterOn->AsList().empty()) {
    auto cols = toDeviceColumns(filterOn->AsList());
    if (!cols) return Unexpected(cols.error());
    f.Properties = std::move(*cols);
  }
  if ((propertyFilters = Given(propertyFilters)) && !propertyFilters->AsList().empty()) {
    auto pf = toDevicePropertyFilters(propertyFilters->AsList());
    if (!pf) return Unexpected(pf.error());
    f.PropertyFilters = std::move(*pf);
  }
  return f;
}

Result<devices::Filter> buildFilter(const Value& deviceFilter) {
  return buildFilter(deviceFilter.Find("excludeIds"), deviceFilter.Find("freeTextSearch"),
                     deviceFilter.Find("filterOn"), deviceFilter.Find("propertyFilters"),
                     deviceFilter.Find("logicalOperator"));
}

// --- connection guards -------------------------------------------------------

namespace {

// The count of matches carries on to the later selections of one level;
// an inline fragment's own matches do not.
bool find(const graphql::ast::SelectionSet& selections, int& found, int target, std::string_view name) {
  if (found == target) return true;
  for (const auto& sel : selections.selections) {
    if (const auto* in = std::get_if<graphql::ast::InlineFragment>(&sel.node)) {
      int inner = found;
      if (find(in->selection_set, inner, target, name)) return true;
    } else if (const auto* f = std::get_if<graphql::ast::Field>(&sel.node)) {
      if (f->name.value == name || (f->alias && f->alias->value == name)) ++found;
      if (found == target) return true;
      int inner = found;
      if (find(f->selection_set, inner, target, name)) return true;
    }
    // Named fragment spreads are not followed.
  }
  return false;
}

bool Guard(const graphql::ResolveContext& rc, int target, std::string_view name) {
  for (const graphql::ast::Field* node : rc.nodes())
    if (findFields(node->selection_set, 0, target, name)) return true;
  return false;
}

}  // namespace

bool findFields(const graphql::ast::SelectionSet& selections, int found, int target, std::string_view name) {
  // A field without selections is never refused.
  if (selections.empty()) return false;
  return find(selections, found, target, name);
}

bool hasDeviceConnectionFields(const graphql::ResolveContext& rc) { return Guard(rc, 1, "deviceConnections"); }
bool hasMoreThanOneDeviceConnectionFields(const graphql::ResolveContext& rc) { return Guard(rc, 2, "deviceConnections"); }
bool hasMoreThanOnePolicyConnectionsFields(const graphql::ResolveContext& rc) { return Guard(rc, 2, "policyConnections"); }

// --- policies per device -------------------------------------------------------

std::map<std::string, std::vector<types::AppliedDevicePolicy>> policiesForDevice(
    std::vector<types::Policy>& policies, const std::vector<std::string>& deviceIDs) {
  std::map<std::string, std::vector<types::AppliedDevicePolicy>> out;
  for (const auto& id : deviceIDs) out.try_emplace(id);
  for (auto& p : policies) {
    if (p.Hidden.value_or(false) && !(p.Settings && p.Settings->FirmwareDeploy)) continue;
    if (!p.DeviceConnections) continue;
    for (auto& c : *p.DeviceConnections) {
      auto it = out.find(c.DeviceID);
      if (it != out.end()) it->second.push_back({&p, &c});
    }
  }
  return out;
}

// --- the steps -------------------------------------------------------------------

namespace {

int64_t IntOr0(const Value* v) {
  v = Given(v);
  return v != nullptr && v->IsInt() ? v->AsInt() : 0;
}

// Converts the page with the applied policies of its devices.
Value DevicesPayload(const Call& c, std::vector<types::DeviceWithModel>& page, int64_t total) {
  std::vector<types::Policy> policies;
  if (c.r.policyHandler) policies = c.r.policyHandler->All(std::nullopt, {});
  std::vector<std::string> ids;
  ids.reserve(page.size());
  for (const auto& d : page) ids.push_back(d.Device.DeviceID);
  auto applied = policiesForDevice(policies, ids);
  Sources src = SourcesOf(c.r);
  Value::List list;
  list.reserve(page.size());
  for (const auto& d : page)
    list.push_back(Value::Native(newGQLDeviceInterface(src, true, applied[d.Device.DeviceID], d)));
  Value out = Value::MakeObject();
  out.Set("totalCount", Value(total));
  out.Set("devices", Value(std::move(list)));
  return out;
}

}  // namespace

Result<Outcome> resolveDevices(const Call& c) {
  if (hasDeviceConnectionFields(c.rc)) return Unexpected(ErrDeviceConnectionsInQuery);
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  devices::Handler& registry = *c.r.devicesHandler;
  const int64_t take = IntOr0(c.Input("take"));
  const int64_t skip = IntOr0(c.Input("skip"));
  const Value* sort = c.Input("sortBy");
  const std::string sortBy = sort ? sort->Text() : std::string();

  const Value* selection = c.Input("selectionPartOfSite");
  const bool partOfSite = selection != nullptr;
  if (!partOfSite) selection = c.Input("selectionDiscovered");
  if (selection == nullptr) return Err("selection need to be set for either discovered or part of site devices");

  devices::DevicePage page;
  if (const Value* restrict = Member(selection, "restrict"); restrict != nullptr && !restrict->AsList().empty()) {
    std::vector<std::string> ids;
    ids.reserve(restrict->AsList().size());
    for (const Value& id : restrict->AsList()) ids.push_back(id.AsString());
    page = registry.GetDevicesByIDs(ids, partOfSite);
    page.Total = static_cast<int64_t>(page.Devices.size());
  } else if (const Value* filter = Member(selection, "filter")) {
    auto f = buildFilter(*filter);
    if (!f) return Err("coult not build filter %w", f.error());
    auto r = partOfSite ? registry.FilterDevicesPartOfSite(sortBy, skip, take, *f)
                        : registry.FilterDevicesNotPartOfSite(sortBy, skip, take, *f);
    if (!r) return Unexpected(r.error());
    page = std::move(*r);
  } else {
    // A take of 0 asks for every device. The store refuses an offset without
    // a limit by raising: refused here instead, as this request's error.
    const int64_t limit = take <= 0 ? -1 : take;
    if (limit < 0 && skip > 0) return Err("you cannot specify an offset without a limit");
    page = registry.GetDevicesSorted(sortBy, skip, limit, partOfSite);
  }
  return Outcome{DevicesPayload(c, page.Devices, page.Total), {}};
}

Result<Outcome> resolvePolicies(const Call& c) {
  std::optional<std::string> id;
  if (const Value* given = c.Input("id")) {
    id = given->AsString();
    if (id->size() > kMaxInputBytes) return Err("invalid policy inputs");
    auto u = types::UUID::Parse(*id);
    if (!u) return Err("policy id is not in a valid UUID format");
    id = u->String();  // as stored, whichever accepted spelling was given
  }
  if (hasMoreThanOneDeviceConnectionFields(c.rc)) return Unexpected(ErrMoreThanOneDeviceConnections);
  if (!c.r.policyHandler) return Err("%w", ErrNotAvailable);
  std::vector<std::string> tags;
  if (const Value* t = c.Input("tags"))
    for (const Value& tag : t->AsList()) tags.push_back(tag.AsString());
  auto policies = c.r.policyHandler->All(id, tags);
  Sources src = SourcesOf(c.r);
  Value::List list;
  list.reserve(policies.size());
  for (const auto& p : policies) {
    if (p.Hidden.value_or(false)) continue;
    list.push_back(Value::Native(newGQLPolicy(src, true, p)));
  }
  return Outcome{Value(std::move(list)), {}};
}

Result<std::vector<std::string>> getDeviceIDsFromDeviceSelection(const Resolver& r, const Value* selection) {
  selection = Given(selection);
  if (selection == nullptr) return Err("no device selection provided");
  const Value* restrict = Member(selection, "restrict");
  const Value* filter = Member(selection, "filter");
  if (restrict != nullptr) {
    if (filter != nullptr) return Err("you cannot combine restrict and filter");
    if (restrict->AsList().empty()) return Err("restrict list empty, missing device IDs");
    std::vector<std::string> ids;
    ids.reserve(restrict->AsList().size());
    for (const Value& id : restrict->AsList()) {
      if (id.AsString().size() > kMaxInputBytes) return Err("one or more device IDs exceed input length");
      ids.push_back(id.AsString());
    }
    return ids;
  }
  if (!r.devicesHandler) return Err("%w", ErrNotAvailable);
  std::optional<devices::Filter> f;
  if (filter != nullptr) {
    auto built = buildFilter(*filter);
    if (!built) return Err("failed to build filter: %s", built.error().Message());
    f = std::move(*built);
  }
  auto ids = r.devicesHandler->FilterDevicesPartOfSiteIDs(f);
  if (!ids) return Err("failed to filter device IDs: %s", ids.error().Message());
  return std::move(*ids);
}

void AddDeviceQuerySteps(ResolveSteps& steps) {
  steps.Set("devices", resolveDevices);
  steps.Set("policies", resolvePolicies);
}

}  // namespace nw::devicemanagement
