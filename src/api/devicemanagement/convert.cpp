#include "api/devicemanagement/convert.hpp"

#include <charconv>

#include "api/devicemanagement/resolver.hpp"
#include "api/schema/graphql_schema.hpp"
#include "host/config/config.hpp"
#include "inventory/devices/handler.hpp"
#include "log/log.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicemanagement {

using graphql::Value;

Sources::Sources(DeviceLookup device, std::function<bool(const std::string&)> hostsNodeward,
                 std::function<std::string()> recommendedRule)
    : device_(std::move(device)), hostsNodeward_(std::move(hostsNodeward)), recommendedRule_(std::move(recommendedRule)) {}

std::pair<types::DeviceWithModel, bool> Sources::DeviceWithModel(const std::string& serial) const {
  if (!device_) return {types::DeviceWithModel{}, false};
  return device_(serial);
}

bool Sources::HostsNodeward(const std::string& serial) const { return hostsNodeward_ && hostsNodeward_(serial); }

const std::string& Sources::RecommendedFirmwareRule() const {
  if (!rule_) rule_ = recommendedRule_ ? recommendedRule_() : std::string(types::recommendedrule::LTS);
  return *rule_;
}

std::shared_ptr<const Value> Sources::PolicyWithoutConnections(const types::Policy& p) const {
  auto& slot = policies_[p.ID];
  if (!slot) slot = newGQLPolicy(*this, false, p);
  return slot;
}

Sources SourcesOf(const Resolver& r) {
  Sources::DeviceLookup device;
  if (r.devicesHandler)
    device = [reg = r.devicesHandler](const std::string& serial) { return reg->GetDeviceWithModel(serial); };
  std::function<bool(const std::string&)> hosts;
  if (r.configHandler)
    hosts = [cfg = r.configHandler](const std::string& serial) { return cfg->IsNodewardSerialNumber(serial); };
  std::function<std::string()> rule;
  if (r.database) rule = [db = r.database] { return dsddbsettings::GetRecommendedFirmwareRule(*db); };
  return Sources(std::move(device), std::move(hosts), std::move(rule));
}

namespace {

// A member that points back at the object holding it; resolved while the
// answer runs (AddModelFields), so that no ownership cycle is made.
struct BackRef {
  std::weak_ptr<const Value> to;
};

[[noreturn]] void Raise(std::string text) { throw MustError(Error(std::move(text))); }

// An object value built member by member in schema order.
class Obj {
 public:
  explicit Obj(size_t n) { m_.reserve(n); }
  Obj& operator()(const char* name, Value v) {
    m_.push_back(graphql::Member{name, std::move(v)});
    return *this;
  }
  Value Done() { return Value(std::move(m_)); }

 private:
  Value::Object m_;
};

Value Opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }
Value Opt(const std::optional<bool>& b) { return b ? Value(*b) : Value(); }
Value Text(const std::optional<std::string>& s) { return Value(s ? *s : std::string()); }
Value Enum(std::string_view name) { return name.empty() ? Value() : Value::Enum(std::string(name)); }
// A Time on a nullable field: null when absent.
Value OptTime(const std::optional<TimePoint>& t) { return apischema::ToValue(apischema::Time{t}); }
// A Time on a non-null field: the empty text when absent.
Value MustTime(const std::optional<TimePoint>& t) { return t ? OptTime(t) : Value(std::string()); }
Value Ints(const std::vector<int>& v) {
  Value::List l;
  l.reserve(v.size());
  for (int i : v) l.emplace_back(i);
  return Value(std::move(l));
}

std::string_view FirmwareDeployStateName(const types::FirmwareDeployState& s) {
  namespace st = types::firmwaredeploystate;
  static const std::pair<const types::FirmwareDeployState*, std::string_view> kTable[] = {
      {&st::Pending, "Pending"}, {&st::Started, "Started"},     {&st::Sending, "Sending"},
      {&st::WaitForOnline, "WaitForOnline"}, {&st::Failed, "Failed"}, {&st::Retry, "Retry"},
      {&st::Canceled, "Canceled"}, {&st::Completed, "Completed"}};
  for (const auto& [stored, name] : kTable)
    if (*stored == s) return name;
  return "";
}

std::string_view StatusCategoryName(const types::FirmwareDeployStatusCategory& c) {
  for (std::string_view n : {"NOT_RETRIEVED", "NOT_DELIVERED", "NOT_APPLIED"})
    if (c == n) return n;
  return "";
}

Value Selectable(const types::SelectableFirmware& f, const types::Device& d) {
  return Obj(6)("version", Value(f.Version))("track", Value(f.Track))("category", Enum(f.Category))(
             "willFactoryDefault", Value(f.WillFactoryDefault(d.FirmwareVersion, d.InactiveFirmwareVersion)))(
             "firmwareId", Value(f.FirmwareID))("willRollback", Value(f.WillRollback(d.InactiveFirmwareVersion)))
      .Done();
}

Value FirmwareInformation(const std::optional<types::FirmwareInformation>& fi) {
  if (!fi) return Value();
  Value track;
  if (fi->Track)
    track = Obj(3)("name", Value(fi->Track->Name))("isLatest", Value(fi->Track->IsLatest))(
                "latestVersion", Value(fi->Track->LatestVersion))
                .Done();
  return Obj(4)("track", std::move(track))("isLatest", Value(fi->IsLatest))("latestVersion", Opt(fi->LatestVersion))(
             "isUnknown", Value(fi->IsUnknown))
      .Done();
}

// The 21 fields of DeviceInterface, after the object's __typename. The
// answer's order is the query's, so a VexoDevice appends its own after them.
Obj CommonFields(const char* typeName, const types::Device& d, bool loopbackToExternal, size_t more) {
  Value address;
  if (loopbackToExternal && d.ExternalIP && d.Localhost())
    address = Value(*d.ExternalIP);
  else
    address = Text(d.IP);
  Obj o(22 + more);
  o("__typename", Value(typeName))("id", Value(d.DeviceID))("name", Opt(d.SSDPFriendlyName))(
      "bonjourName", Opt(d.BonjourFriendlyName))("moniker", Opt(d.Name))("comment", Opt(d.Comment))(
      "serial", Value(d.DeviceID))("address", std::move(address))(
      "deviceType", Value(d.DeviceType ? *d.DeviceType : std::string("VEXO")))("manufacturer", Opt(d.Manufacturer))(
      "modelName", Opt(d.ModelName))("modelNumber", Opt(d.ModelNumber))("modelDescription", Opt(d.ModelDescription))(
      "presentationUrl", Text(d.PresentationURL))("hostname", Opt(d.Hostname))("firmwareVersion", Opt(d.FirmwareVersion))(
      "isPartOfSite", Value(d.PartOfSite()))("ipViaDHCP", Opt(d.IPViaDHCP))("present", Value(d.IsReachable()))(
      "credentialsStatus", Opt(d.CredentialsStatus))("dailyNetworkLoss", Value(d.DailyNetworkLoss.value_or(0)))(
      "status", newGQLDeviceStatus(d.Status()));
  return o;
}

// One connection's status fields beside its device and policy.
Value Connection(Value device, Value policy, const types::DevicePolicyConnection& c) {
  return Obj(6)("device", std::move(device))("policy", std::move(policy))("status", newGQLPolicyStatusEnum(c.Status))(
             "detailedStatus", newGQLDetailedPolicyStatus(c.DetailedStatus))("statusText", Value(c.StatusText))(
             "statusChanged", OptTime(c.StatusChanged))
      .Done();
}

Value Back(const std::shared_ptr<const Value>& to) { return Value::Native(std::make_shared<BackRef>(BackRef{to})); }

bool IsHidden(const types::Policy& p) { return p.Hidden.value_or(false); }
bool HasFirmwareDeploy(const types::Policy& p) { return p.Settings && p.Settings->FirmwareDeploy; }

}  // namespace

// --- devices -----------------------------------------------------------------

Value newGQLDeviceStatus(types::DeviceStatus status) {
  switch (status) {
    case types::DeviceStatus::Disconnected: return Value::Enum("DISCONNECTED");
    case types::DeviceStatus::NoRootCredentials: return Value::Enum("NO_ROOT_CREDENTIALS");
    case types::DeviceStatus::NoCredentials: return Value::Enum("NO_CREDENTIALS");
    case types::DeviceStatus::OK: return Value::Enum("OK");
    case types::DeviceStatus::Unknown:
    case types::DeviceStatus::CredentialsNotOwn: break;
  }
  return Value::Enum("UNKNOWN");
}

Value newGQLHTTPSStatus(const std::optional<types::HTTPSStatus>& code) {
  int c = code ? static_cast<int>(*code) : 0;
  switch (c) {
    case 0: return Value::Enum("UNKNOWN");
    case 1: return Value::Enum("NOT_SUPPORTED");
    case 2: return Value::Enum("SUPPORTED");
  }
  Raise("Unknown value in converter newGQLHTTPSStatus: " + std::to_string(c));
}

Value newGQLDeviceRemoteAccessStatus(const std::optional<types::DeviceRemoteAccessStatusAndConfig>& r) {
  if (!r)
    return Obj(4)("status", Value::Enum("DISABLED"))("pubKey", Value())("accessPermissions", Value())(
               "signalingServer", Value())
        .Done();
  std::string_view status;
  switch (static_cast<int>(r->Status)) {
    case 0: status = "DISABLED"; break;
    case 1: status = "ENABLED_OFFLINE"; break;
    case 2: status = "ENABLED_ONLINE"; break;
  }
  Value perms = Value::MakeList();
  if (r->AccessPermissions) {
    if (r->AccessPermissions->Audio) perms.Push(Value::Enum("AUDIO"));
    if (r->AccessPermissions->Video) perms.Push(Value::Enum("VIDEO"));
    if (r->AccessPermissions->HTTPTunneling) perms.Push(Value::Enum("HTTP_TUNNELING"));
  }
  Value server;
  if (r->SignalingServer)
    server = Obj(2)("url", Value(r->SignalingServer->URL))("fingerPrint", Opt(r->SignalingServer->FingerPrint)).Done();
  return Obj(4)("status", Enum(status))("pubKey", Opt(r->PubKey))("accessPermissions", std::move(perms))(
             "signalingServer", std::move(server))
      .Done();
}

Value newGQLWarrantyState(types::WarrantyState code) {
  switch (static_cast<int>(code)) {
    case 1: return Value::Enum("PENDING");
    case 2: return Value::Enum("SUCCESS");
    case 3: return Value::Enum("ERROR_INCOMPLETE_INFO");
    case 4: return Value::Enum("ERROR_NO_ACCESS");
    case 5: return Value::Enum("ERROR_NO_INFO");
  }
  Raise(Sprintf("unknown WarrantyState %v", static_cast<int64_t>(code)));
}

Value newGQLWarranty(const types::DeviceWithModel& device) {
  Value endOfSupport, endOfLife;
  if (device.ModelInfoBySalesUnit) {
    endOfSupport = Opt(device.ModelInfoBySalesUnit->EndOfSupport);
    endOfLife = Opt(device.ModelInfoBySalesUnit->EndOfLife);
  }
  const auto& w = device.Device.Warranty;
  if (!w)
    return Obj(6)("warrantyStartDate", Value())("warrantyDate", Value())("warrantyYears", Value())(
               "endOfSupport", std::move(endOfSupport))("endOfLife", std::move(endOfLife))(
               "state", Value::Enum("PENDING"))
        .Done();
  types::WarrantyState state = w->State == types::WarrantyState::NotSet ? w->FallbackState() : w->State;
  return Obj(6)("warrantyStartDate", w->WarrantyStartDate.empty() ? Value() : Value(w->WarrantyStartDate))(
             "warrantyDate", w->WarrantyDate.empty() ? Value() : Value(w->WarrantyDate))(
             "warrantyYears", w->WarrantyYears == 0 ? Value() : Value(w->WarrantyYears))(
             "endOfSupport", std::move(endOfSupport))("endOfLife", std::move(endOfLife))(
             "state", newGQLWarrantyState(state))
      .Done();
}

Value newGQLFirmwareDeploy(const std::optional<types::FirmwareDeploy>& d) {
  if (!d) return Value();
  std::string_view state = d->State ? FirmwareDeployStateName(*d->State) : std::string_view("Started");
  return Obj(5)("fromVersion", Text(d->FromVersion))("toVersion", Text(d->ToVersion))("state", Enum(state))(
             "stateChanged", MustTime(d->StateChanged))(
             "statusCategory", d->StatusCategory ? Enum(StatusCategoryName(*d->StatusCategory)) : Value())
      .Done();
}

Value newGQLInstalledApplications(const std::optional<std::vector<types::InstalledApplication>>& apps) {
  Value::List l;
  if (!apps) return Value(std::move(l));
  l.reserve(apps->size());
  for (const auto& a : *apps) {
    if (!a.CanBePubliclyExposed()) continue;
    std::string_view status;
    if (a.Status == types::applicationstatus::Running || a.Status == types::applicationstatus::Idle)
      status = "Running";
    else if (a.Status == types::applicationstatus::Stopped)
      status = "Stopped";
    l.push_back(Obj(8)("appId", Value(a.ID))("name", Value(a.Name))("niceName", Value(a.NiceName))(
                    "version", Value(a.Version))("status", Enum(status))("configurationPage", Value(a.ConfigurationPage))(
                    "operationsBlocked", Value(a.OperationsBlocked))("isPrebundled", Value(a.IsPrebundled))
                    .Done());
  }
  return Value(std::move(l));
}

Value newGQLApplicationDeployState(const types::ApplicationDeploymentState& s) {
  namespace st = types::applicationdeploymentstate;
  if (s == st::Pending) return Value::Enum("PENDING");
  if (s == st::Ongoing) return Value::Enum("Ongoing");
  if (s == st::Completed) return Value::Enum("Completed");
  if (s == st::Failed) return Value::Enum("Failed");
  return Value();
}

Value newGQLFirmwarePolicy(const types::FirmwarePolicyType& rule) {
  return Obj(3)("rule", Value(std::string(rule)))("displayName", Value(rule.DisplayName()))(
             "hasSelectableFirmware", Value(rule == types::firmwarepolicy::OrloRecommended))
      .Done();
}

Value NewGQLFirmware(const std::optional<types::FirmwarePolicyType>& policy, bool hostsNodeward,
                     const std::string& recommendedRule, const types::DeviceWithModel& device) {
  if (!device.Model) return Value();
  const types::Device& d = device.Device;
  Value selected;
  if (d.Firmware && d.Firmware->Selected) selected = Selectable(*d.Firmware->Selected, d);
  Value::List selectable;
  Value rollback;
  if (d.FirmwareVersion) {
    auto list = device.SelectableFirmwareForDevice(true, hostsNodeward, types::RecommendedFirmwareRule(recommendedRule));
    selectable.reserve(list.size());
    for (const auto& f : list) {
      selectable.push_back(Selectable(f, d));
      if (f.WillRollback(d.InactiveFirmwareVersion)) rollback = selectable.back();
    }
  }
  return Obj(7)("policy", policy ? newGQLFirmwarePolicy(*policy) : Value())("selected", std::move(selected))(
             "rollbackSelectable", std::move(rollback))("selectable", Value(std::move(selectable)))(
             "hasAvailableRecommendedUpgrade", Value(d.Firmware && d.Firmware->HasAvailableRecommendedUpgrade))(
             "isUnsupported", Value(d.Firmware && d.Firmware->IsUnsupported))(
             "lastUpgradeAt", d.Firmware ? OptTime(d.Firmware->LastUpgradeAt) : Value())
      .Done();
}

ValuePtr newGQLOnvifDevice(const types::DeviceWithModel& device) {
  return std::make_shared<Value>(CommonFields("OnvifDevice", device.Device, /*loopbackToExternal=*/false, 0).Done());
}

ValuePtr newGQLVexoDevice(const Sources& src, bool withPolicies,
                          const std::vector<types::AppliedDevicePolicy>& appliedPolicies,
                          const types::DeviceWithModel& device) {
  const types::Device& d = device.Device;
  auto self = std::make_shared<Value>();

  Value::List connections;
  Value firmware;
  if (withPolicies && !appliedPolicies.empty()) {
    std::optional<types::FirmwarePolicyType> firmwarePolicy;
    connections.reserve(appliedPolicies.size());
    for (const auto& ap : appliedPolicies) {
      if (HasFirmwareDeploy(*ap.Policy)) firmwarePolicy = ap.Policy->Settings->FirmwareDeploy->FirmwarePolicyRule;
      if (IsHidden(*ap.Policy)) continue;
      connections.push_back(Connection(Back(self), Value::Native(src.PolicyWithoutConnections(*ap.Policy)), *ap.Connection));
    }
    firmware = NewGQLFirmware(firmwarePolicy, src.HostsNodeward(d.DeviceID), src.RecommendedFirmwareRule(), device);
  }

  Value desiredApps = Value::MakeList();
  if (d.DesiredApplications)
    for (const auto& a : *d.DesiredApplications)
      desiredApps.Push(Obj(2)("appId", Value(a.ID))("version", Value(a.Version)).Done());
  Value appDeploys = Value::MakeList();
  if (d.ApplicationDeploys)
    for (const auto& a : *d.ApplicationDeploys)
      appDeploys.Push(Obj(6)("appId", Value(a.ID))("fromVersion", Opt(a.FromVersion))("toVersion", Value(a.ToVersion))(
                          "state", newGQLApplicationDeployState(a.State))("stateChanged", MustTime(a.StateChanged))(
                          "status", Opt(a.Status))
                          .Done());
  Value desiredVersion;
  if (d.DesiredFirmware && d.DesiredFirmware->Version && !d.DesiredFirmware->Version->empty())
    desiredVersion = Value(*d.DesiredFirmware->Version);
  auto snapshot = d.SnapshotString();

  *self = CommonFields("VexoDevice", d, /*loopbackToExternal=*/true, 19)(
              "firmwareInformation", FirmwareInformation(d.FirmwareInformation))(
              "installedApplications", newGQLInstalledApplications(d.InstalledApplications))(
              "desiredFirmwareVersion", std::move(desiredVersion))("firmware", std::move(firmware))(
              "desiredApplications", std::move(desiredApps))("firmwareDeploy", newGQLFirmwareDeploy(d.FirmwareDeploy))(
              "applicationDeploys", std::move(appDeploys))("warranty", newGQLWarranty(device))(
              "hasDefaultPassword", Opt(d.HasDefaultPassword))("snapshot", snapshot ? Value(std::move(*snapshot)) : Value())(
              "policyConnections", Value(std::move(connections)))("isSupported", Value(d.IsSupported.value_or(false)))(
              "factoryDefaulted", Opt(d.FactoryDefaulted))("isRootPasswordNotSet", Opt(d.IsRootPasswordNotSet))(
              "remoteAccessStatus", newGQLDeviceRemoteAccessStatus(d.RemoteAccessStatus))(
              "httpsStatus", newGQLHTTPSStatus(d.HTTPSStatus))
              .Done();
  return self;
}

ValuePtr newGQLDeviceInterface(const Sources& src, bool withPolicies,
                               const std::vector<types::AppliedDevicePolicy>& appliedPolicies,
                               const types::DeviceWithModel& device) {
  const std::string type = device.Device.DeviceType ? *device.Device.DeviceType : std::string("VEXO");
  if (type == "VEXO") return newGQLVexoDevice(src, withPolicies, appliedPolicies, device);
  if (type == "ONVIF") return newGQLOnvifDevice(device);
  Raise(Sprintf("Unknown device type %s for %s", type, device.Device.DeviceID));
}

// --- policies ----------------------------------------------------------------

Value newGQLPolicyStatusEnum(types::PolicyStatus code) {
  switch (static_cast<int>(code)) {
    case 0: return Value::Enum("Pending");
    case 1: return Value::Enum("UNSATISFIED");
    case 2: return Value::Enum("AppliedWithError");
    case 3: return Value::Enum("Applied");
    case 4: return Value::Enum("Applying");
    case 5: return Value::Enum("Cancelled");
  }
  Raise("Unknown PolicyStatus in converter: " + std::to_string(static_cast<int>(code)));
}

Value newGQLDetailedPolicyStatus(const std::vector<types::DetailedPolicyStatus>& list) {
  static constexpr std::pair<std::string_view, std::string_view> kSettings[] = {
      {"Bonjour", "BONJOUR"},
      {"Ftp", "FTP"},
      {"SSH", "SSH"},
      {"KorviV2", "KORVI_V2"},
      {"Upnp", "UPNP"},
      {"UpnpNatTraversal", "UPNP_NAT_TRAVERSAL"},
      {"ZeroConf", "ZERO_CONF"},
      {"HTTPAuthentication", "HTTP_AUTHENTICATION"},
      {"AnonymousLogin", "ANONYMOUS_LOGIN"},
      {"SystemLog", "SYSTEM_LOG"},
      {"Audio", "AUDIO"},
      {"RootPassword", "ROOT_PASSWORD"},
      {"ApplicationDeploy", "APPLICATION_DEPLOY"},
  };
  static constexpr std::string_view kCodes[] = {"SUCCESS", "DEVICE_INTERNAL_ERROR", "DEVICE_NOT_AVAILABLE",
                                                "DEVICE_NOT_SUPPORTED"};
  Value::List out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (e.Setting == types::vexosettings::FirmwareDeploy) continue;
    std::string_view setting;
    for (const auto& [stored, name] : kSettings)
      if (e.Setting == stored) setting = name;
    if (setting.empty()) Raise("Unknown VexoSetting in converter");
    const int code = static_cast<int>(e.Status);
    if (code < 0 || code > 3) Raise("Unknown DetailedSettingStatus in converter");
    out.push_back(Obj(3)("setting", Value::Enum(std::string(setting)))("status", Value::Enum(std::string(kCodes[code])))(
                      "statusText", Value(e.StatusText))
                      .Done());
  }
  return Value(std::move(out));
}

Value newGQLVexoSettings(const std::optional<types::VexoSettings>& block) {
  static const types::VexoSettings kNone;
  const types::VexoSettings& s = block ? *block : kNone;
  Value korvi, auth;
  if (s.KorviV2) {
    switch (static_cast<int>(*s.KorviV2)) {
      case 0: korvi = Value::Enum("OFF"); break;
      case 1: korvi = Value::Enum("SARPLET"); break;
      case 2: korvi = Value::Enum("ALWAYS"); break;
      default: Raise("Unknown value");
    }
  }
  if (s.HTTPAuthentication) {
    switch (static_cast<int>(*s.HTTPAuthentication)) {
      case 0: auth = Value::Enum("BASIC"); break;
      case 1: auth = Value::Enum("DIGEST"); break;
      case 2: auth = Value::Enum("BASIC_DIGEST"); break;
      default: Raise("Unknown value");
    }
  }
  Value appDeploy;
  if (s.ApplicationDeploy) appDeploy = Obj(1)("applications", Ints(s.ApplicationDeploy->Applications)).Done();
  return Obj(13)("bonjour", Opt(s.Bonjour))("ftp", Opt(s.Ftp))("ssh", Opt(s.SSH))("korviV2", std::move(korvi))(
             "upnp", Opt(s.Upnp))("upnpNatTraversal", Opt(s.UpnpNatTraversal))("zeroConf", Opt(s.ZeroConf))(
             "httpAuthentication", std::move(auth))("anonymousLogin", Opt(s.AnonymousLogin))(
             "systemLog", Opt(s.SystemLog))("audio", Opt(s.Audio))("rootPasswordSet", Value(s.RootPassword.has_value()))(
             "applicationDeploy", std::move(appDeploy))
      .Done();
}

ValuePtr newGQLPolicy(const Sources& src, bool withConnections, const types::Policy& p) {
  auto self = std::make_shared<Value>();
  Value::List connections;
  Value site;
  if (withConnections) {
    if (p.DeviceConnections) {
      connections.reserve(p.DeviceConnections->size());
      for (const auto& c : *p.DeviceConnections) {
        auto [device, found] = src.DeviceWithModel(c.DeviceID);
        if (!found) Raise("Device not found");
        connections.push_back(Connection(Value::Native(newGQLDeviceInterface(src, false, {}, device)), Back(self), c));
      }
    }
    if (p.SiteConnection) site = Obj(1)("policy", Back(self)).Done();
  }
  Value tags = Value::MakeList();
  if (p.Tags)
    for (const auto& t : *p.Tags) tags.Push(Value(t));
  Value schedule;
  if (p.IntervalSchedule)
    schedule = Obj(2)("start", Value(types::DayTimeText(p.IntervalSchedule->Start)))(
                   "end", Value(types::DayTimeText(p.IntervalSchedule->End)))
                   .Done();
  *self = Obj(9)("id", Value(p.ID))("name", Text(p.Name))("notes", Opt(p.Notes))("tags", std::move(tags))(
              "manual", Opt(p.Manual))("intervalSchedule", std::move(schedule))("settings", newGQLVexoSettings(p.Settings))(
              "deviceConnections", Value(std::move(connections)))("siteConnection", std::move(site))
              .Done();
  return self;
}

// --- the system log and the site ----------------------------------------------

Value newSystemLog(const std::vector<types::LogEntry>& entries) {
  Value::List out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    std::string_view level;
    if (e.Level) {
      switch (static_cast<int>(*e.Level)) {
        case 0: level = "ERROR"; break;
        case 1: level = "WARNING"; break;
        case 2: level = "INFO"; break;
      }
    }
    std::string_view why;
    if (e.Why && static_cast<int>(*e.Why) >= 0 && static_cast<int>(*e.Why) < types::kLogEntryWhyCount)
      why = types::EnumName(*e.Why);
    std::string who;
    if (e.Who) {
      if (!e.Who->Device.empty())
        who = "system";
      else if (!e.Who->UserID.empty())
        who = e.Who->UserID;
      else if (e.Who->System)
        who = "system";
    }
    Value what = Value::MakeList();
    if (e.What)
      for (const auto& [k, v] : *e.What) what.Push(Obj(2)("key", Value(k))("value", Value(v)).Done());
    // The zero time when the entry has none.
    Value when = e.When ? OptTime(e.When) : Value("0001-01-01T00:00:00Z");
    out.push_back(Obj(7)("id", Value(e.ID))("entityTypeName", Opt(e.EntityTypeName))("level", Enum(level))(
                      "why", Enum(why))("what", std::move(what))("who", Value(std::move(who)))("when", std::move(when))
                      .Done());
  }
  return Value(std::move(out));
}

Value MakeLocalIPList(int defaultPort, std::string_view connections) {
  Value items = Value::MakeList();
  int64_t count = 0;
  for (const std::string& item : Split(connections, ",")) {
    auto parts = Split(item, ":");
    if (parts.size() >= 3) continue;
    std::string_view ip = TrimSpace(parts[0]);
    if (ip.empty()) continue;
    int port = defaultPort;
    if (parts.size() == 2) {
      std::string_view text = parts[1];
      int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
        log::Warnf("Could not parse port from address (%s), got error %v. Using default port %d.", item,
                   Sprintf("parsing %q: invalid syntax", text), defaultPort);
      } else if (n < 1 || n > 65535) {
        log::Warnf("Invalid port %d. Using default port %d.", n, defaultPort);
      } else {
        port = static_cast<int>(n);
      }
    }
    items.Push(Obj(2)("ip", Value(ip))("port", Value(port)).Done());
    ++count;
  }
  return Obj(2)("items", std::move(items))("count", Value(count)).Done();
}

void AddModelFields(graphql::Resolvers& r) {
  auto follow = [](graphql::ResolveContext& c) -> Result<Value> {
    const Value* m = c.source().Find(c.field().name);
    if (m == nullptr) return Value();
    if (const BackRef* b = m->AsNative<BackRef>()) {
      auto to = b->to.lock();
      return to ? Value::Native(std::move(to)) : Value();
    }
    return *m;
  };
  r.Field("DevicePolicyConnection", "device", follow);
  r.Field("DevicePolicyConnection", "policy", follow);
  r.Field("SitePolicyConnection", "policy", follow);
}

}  // namespace nw::devicemanagement
