#include "api/devicemanagement/system_queries.hpp"

#include "api/devicemanagement/convert.hpp"
#include "api/devicemanagement/device_queries.hpp"
#include "cloudlink/site/handler.hpp"
#include "graphql/coercion.hpp"
#include "host/config/config.hpp"
#include "host/httpproxy/handler.hpp"
#include "inventory/devices/handler.hpp"
#include "sitelog/systemlog/handler.hpp"
#include "util/strings.hpp"

namespace nw::devicemanagement {

using graphql::Value;

namespace {

// The number of maintainable parallel firmware deployments a site may be
// set to.
constexpr int64_t kMaxConfigurableParallelFirmwareDeployments = 100;

Value Str(const std::optional<std::string>& s) { return Value(s ? *s : std::string()); }
Value Flag(const std::optional<bool>& b) { return Value(b.value_or(false)); }

}  // namespace

std::vector<const graphql::ast::SelectionSet*> SelectionsOf(const graphql::ResolveContext& rc) {
  std::vector<const graphql::ast::SelectionSet*> out;
  for (const graphql::ast::Field* node : rc.nodes()) out.push_back(&node->selection_set);
  return out;
}

namespace {

// The fields named `name` directly in the sets, in order.
std::vector<const graphql::ast::Field*> FieldsNamed(const std::vector<const graphql::ast::SelectionSet*>& sets,
                                                    std::string_view name) {
  std::vector<const graphql::ast::Field*> out;
  for (const graphql::ast::SelectionSet* set : sets)
    for (const auto& sel : set->selections)
      if (const auto* f = std::get_if<graphql::ast::Field>(&sel.node); f != nullptr && f->name.value == name)
        out.push_back(f);
  return out;
}

}  // namespace

std::vector<const graphql::ast::SelectionSet*> SelectionsOfSubfield(const graphql::ResolveContext& rc,
                                                                   std::string_view name) {
  std::vector<const graphql::ast::SelectionSet*> out;
  for (const graphql::ast::Field* f : FieldsNamed(SelectionsOf(rc), name)) out.push_back(&f->selection_set);
  return out;
}

Result<PoliciesFilter> collectPoliciesInput(const graphql::ResolveContext& rc) {
  return collectPoliciesInput(rc, SelectionsOf(rc));
}

Result<PoliciesFilter> collectPoliciesInput(const graphql::ResolveContext& rc,
                                            const std::vector<const graphql::ast::SelectionSet*>& site) {
  PoliciesFilter out;
  const auto fields = FieldsNamed(site, "allPolicies");
  const graphql::ast::Field* field = fields.empty() ? nullptr : fields.front();
  if (field == nullptr || field->arguments.empty()) return out;
  static const Error kInvalid = Error::Sentinel("invalid allPolicies input");
  const Value in = graphql::ValueFromASTUntyped(field->arguments.front().value, rc.operation().variables);
  if (in.IsNull()) return out;
  if (!in.IsObject()) return Unexpected(kInvalid);
  if (const Value* id = in.Find("id"); id != nullptr && !id->IsNull()) {
    if (!id->IsString()) return Unexpected(kInvalid);
    out.id = id->AsString();
  }
  if (const Value* tags = in.Find("tags"); tags != nullptr && !tags->IsNull()) {
    if (!tags->IsList()) return Unexpected(kInvalid);
    for (const Value& t : tags->AsList()) {
      if (!t.IsString()) return Unexpected(kInvalid);
      out.tags.push_back(t.AsString());
    }
  }
  return out;
}

Result<Outcome> resolveSite(const Call& c) {
  auto site = siteValue(c, SelectionsOf(c.rc));
  if (!site) return Unexpected(site.error());
  return Outcome{std::move(*site), {}};
}

Result<Value> siteValue(const Call& c, const std::vector<const graphql::ast::SelectionSet*>& under) {
  if (hasMoreThanOneDeviceConnectionFields(c.rc)) return Unexpected(ErrMoreThanOneDeviceConnections);
  if (!c.r.siteHandler || !c.r.policyHandler) return Err("%w", ErrNotAvailable);
  auto filter = collectPoliciesInput(c.rc, under);
  if (!filter) return Unexpected(filter.error());
  Sources src = SourcesOf(c.r);
  Value::List all, site;
  for (const auto& p : c.r.policyHandler->All(filter->id, filter->tags))
    if (!p.Hidden.value_or(false)) all.push_back(Value::Native(newGQLPolicy(src, true, p)));
  for (const auto& p : c.r.policyHandler->All(std::nullopt, {})) {
    if (!p.SiteConnection || p.Hidden.value_or(false)) continue;
    Value conn = Value::MakeObject();
    conn.Set("policy", Value::Native(newGQLPolicy(src, true, p)));
    site.push_back(std::move(conn));
  }
  const types::Site s = c.r.siteHandler->GetSite();

  Value ranges;
  if (s.IPRanges) {
    ranges = Value::MakeList();
    for (const auto& r : *s.IPRanges) {
      Value v = Value::MakeObject();
      v.Set("id", Value(r.ID));
      v.Set("name", Value(r.Name));
      v.Set("ipCount", Value(r.IPCount()));
      ranges.Push(std::move(v));
    }
  }
  Value apps = Value::MakeList();
  if (s.SupportedApplications)
    for (const auto& a : *s.SupportedApplications) {
      if (a.Hidden || a.IsPrebundled) continue;
      Value v = Value::MakeObject();
      v.Set("id", Value(a.ID));
      v.Set("name", Value(a.Name));
      apps.Push(std::move(v));
    }
  std::string proxy;
  if (c.r.httpProxyHandler)
    if (auto url = c.r.httpProxyHandler->ProxyURLString()) proxy = RedactURL(*url);
  std::string_view remote;
  switch (s.RemoteAccessStatus ? static_cast<int>(*s.RemoteAccessStatus) : 0) {
    case 0: remote = "DISABLED"; break;
    case 1: remote = "ENABLED_OFFLINE"; break;
    case 2: remote = "ENABLED_ONLINE"; break;
  }
  Value accounts = Value::MakeList();
  if (c.r.deviceAccountHandler) {
    auto list = c.r.deviceAccountHandler->ListAccountsInPasswordPolicy(c.ctx());
    if (!list) return Err("failed to run ListAccountsInPasswordPolicy err: %v", list.error());
    for (const auto& a : *list) {
      Value v = Value::MakeObject();
      v.Set("username", Value(a.Username));
      v.Set("appliedSuccessCount", Value(a.AppliedSuccessCount));
      v.Set("appliedFailedCount", Value(a.AppliedFailedCount));
      accounts.Push(std::move(v));
    }
  }
  int defaultPort = 37080;
  if (c.r.configHandler) defaultPort = c.r.configHandler->GetFileConfig().Ports.HTTPDiscovery;

  Value out = Value::MakeObject();
  auto& o = out.AsObject();
  o.reserve(30);
  auto add = [&o](const char* name, Value v) { o.push_back(graphql::Member{name, std::move(v)}); };
  add("id", Value(s.ID));
  add("name", Str(s.Name));
  add("comment", Str(s.Comment));
  add("hostname", Str(s.Hostname));
  add("os", Str(s.OS));
  add("architecture", Str(s.Architecture));
  add("allPolicies", Value(std::move(all)));
  add("sitePolicies", Value(std::move(site)));
  add("connectToCloud", Flag(s.Connected));
  add("isConnectedToCloud", Flag(s.HasInternetConnection));
  add("hasInternet", Flag(s.HasInternetConnection));
  add("version", Str(s.SiteVersion));
  add("ipRanges", std::move(ranges));
  add("basicAuthAllowed", Flag(s.AllowBasicAuth));
  add("proxyUrl", Value(std::move(proxy)));
  add("updateTrack", Value(c.r.track));
  add("supportedApplications", std::move(apps));
  add("maxDevices", Value(s.MaxNbrOfSiteDevices.value_or(0)));
  add("maxParallelFirmwareDeployments", Value(s.MaxParallelFirmwareDeployments.value_or(1)));
  add("maxConfigurableParallelFirmwareDeployments", Value(kMaxConfigurableParallelFirmwareDeployments));
  add("localIPs", MakeLocalIPList(defaultPort, s.ConnectionURLs.value_or("")));
  add("organizationID", s.OrganizationID ? Value(*s.OrganizationID) : Value());
  add("organizationName", s.OrganizationName ? Value(*s.OrganizationName) : Value());
  Value ra = Value::MakeObject();
  ra.Set("status", remote.empty() ? Value() : Value::Enum(std::string(remote)));
  add("remoteAccess", std::move(ra));
  add("automaticDeviceDiscovery", Flag(s.AutomaticDeviceDiscovery));
  add("isUVRO", Flag(s.UvroRuntime));
  add("zmoCompat", Flag(s.ZmoCompat));
  add("deviceUsersMaintainedByTheSystem", std::move(accounts));
  return out;
}

Result<Outcome> resolveSystemLogs(const Call& c) {
  if (!c.r.systemLogHandler) return Err("%w", ErrNotAvailable);
  auto number = [&](std::string_view name) -> int64_t {
    const Value* v = c.Input(name);
    return v != nullptr && v->IsInt() ? v->AsInt() : 0;
  };
  // The repository reads 50 entries for a take of 0 or less, and an empty
  // page for a skip outside the entries.
  systemlog::LogPage page = c.r.systemLogHandler->GetLogs(number("skip"), number("take"));
  Value out = Value::MakeObject();
  out.Set("totalCount", Value(page.Total));
  out.Set("systemLogs", newSystemLog(page.Entries));
  return Outcome{std::move(out), {}};
}

Result<Outcome> resolveFetchSnapshot(const Call& c) {
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  const Value* id = c.Input("deviceId");
  Value out = Value::MakeObject();
  auto [device, found] = c.r.devicesHandler->GetDevice(id ? id->AsString() : std::string());
  if (!found) {
    out.Set("data", Value());
    return Outcome{std::move(out), {}};
  }
  auto image = c.r.devicesHandler->GetLargeSnapshot(c.ctx(), device);
  if (!image) return Unexpected(image.error());
  out.Set("data", Value(Base64Encode(*image)));
  return Outcome{std::move(out), {}};
}

Result<Outcome> resolveGenerateSystemReport(const Call& c) {
  if (!c.r.systemReport) return Err("the system report is not in this build");
  const Value* text = c.Input("text");
  const Value* max = c.Input("maxFileSize");
  auto report = c.r.systemReport->GenerateFromAPI(text ? text->AsString() : std::string(),
                                                  max && max->IsInt() ? std::optional<int64_t>(max->AsInt()) : std::nullopt);
  if (!report) return Unexpected(report.error());
  Value out = Value::MakeObject();
  out.Set("base64", Value(std::move(*report)));
  return Outcome{std::move(out), {}};
}

Result<Outcome> resolveFirmwarePolicies(const Call& c) {
  if (!c.r.deployer) return Err("%w", ErrNotAvailable);
  Value::List rules;
  for (const auto& rule : c.r.deployer->FirmwarePolicyRules()) rules.push_back(newGQLFirmwarePolicy(rule));
  return Outcome{Value(std::move(rules)), {}};
}

Result<Outcome> resolveInstallableApplications(const Call& c) {
  if (!c.r.deployer) return Err("%w", ErrNotAvailable);
  Value::List apps;
  for (const auto& a : c.r.deployer->InstallableUVROs()) {
    Value v = Value::MakeObject();
    v.Set("appId", Value(a.AppID));
    v.Set("niceName", Value(a.NiceName));
    apps.push_back(std::move(v));
  }
  return Outcome{Value(std::move(apps)), {}};
}

Result<Outcome> resolveAppToInstallCount(const Call& c) {
  if (c.input() == nullptr) return Err("input is empty");
  if (!c.r.deployer) return Err("%w", ErrNotAvailable);
  auto ids = getDeviceIDsFromDeviceSelection(c.r, c.Input("selection"));
  if (!ids) return Err("failed to get DeviceIDs from DeviceSelection err = %v", ids.error());
  const Value* app = c.Input("appId");
  auto devices = c.r.deployer->InstallableUVROForDevices(*ids, app ? static_cast<int>(app->AsInt()) : 0);
  if (!devices) return Unexpected(devices.error());
  Value out = Value::MakeObject();
  out.Set("deviceCount", Value(static_cast<int64_t>(devices->size())));
  return Outcome{std::move(out), {}};
}

void AddSystemQuerySteps(ResolveSteps& steps) {
  steps.Set("firmwarePolicies", resolveFirmwarePolicies);
  steps.Set("installableApplications", resolveInstallableApplications);
  steps.Set("appToInstallCount", resolveAppToInstallCount);
  steps.Set("generateSystemReport", resolveGenerateSystemReport);
  steps.Set("site", resolveSite);
  steps.Set("systemLogs", resolveSystemLogs);
  steps.Set("fetchSnapshot", resolveFetchSnapshot);
}

}  // namespace nw::devicemanagement
