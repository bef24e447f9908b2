// The model conversion as tables: stored codes to enumeration values, the
// defaults and fallbacks, the raises, and what is never shown.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/devicemanagement/convert.hpp"
#include "graphql/json.hpp"
#include "support/support.hpp"

namespace nw::devicemanagement {
namespace {

using graphql::Value;
using json = nlohmann::ordered_json;
namespace t = nw::types;

json J(const Value& v) { return graphql::ToNlohmann(v); }
json J(const ValuePtr& v) { return graphql::ToNlohmann(*v); }

Sources NoSources() {
  return Sources(nullptr, nullptr, [] { return std::string("LTS"); });
}

t::DeviceWithModel Dev(std::string serial = "ACCC8E000001") {
  t::DeviceWithModel w;
  w.Device.DeviceID = std::move(serial);
  w.Device.IP = "10.0.0.5";
  w.Device.PresentationURL = "http://10.0.0.5/";
  return w;
}

t::DevicePolicyConnection Conn(const std::string& device) {
  t::DevicePolicyConnection c;
  c.DeviceID = device;
  return c;
}

std::string RaiseText(const std::function<void()>& f) {
  try {
    f();
  } catch (const MustError& e) {
    return e.error().Message();
  }
  return "no raise";
}

TEST(Convert, DeviceStatusFromTheRecord) {
  struct Case {
    std::optional<t::NetworkStatus> net;
    bool rootNotSet, creds, own;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{t::NetworkStatus::NotReachable, false, false, false, "DISCONNECTED"},
                                         {std::nullopt, false, true, true, "UNKNOWN"},
                                         {t::NetworkStatus::Reachable, true, true, true, "NO_ROOT_CREDENTIALS"},
                                         {t::NetworkStatus::Reachable, false, false, false, "NO_CREDENTIALS"},
                                         {t::NetworkStatus::Reachable, false, true, true, "OK"},
                                         // Valid credentials that are not the nodeward's own: code 5.
                                         {t::NetworkStatus::Reachable, false, true, false, "UNKNOWN"}}) {
    auto d = Dev();
    d.Device.NetworkStatus = c.net;
    d.Device.IsRootPasswordNotSet = c.rootNotSet;
    d.Device.CredentialsStatus = c.creds;
    d.Device.HasNwSpecificCredentials = c.own;
    auto v = J(newGQLDeviceInterface(NoSources(), false, {}, d));
    EXPECT_EQ(v["status"], c.want);
    EXPECT_EQ(v["present"], c.net == t::NetworkStatus::Reachable);
  }
}

TEST(Convert, AddressTypeAndDefaults) {
  auto d = Dev();
  d.Device.IP = "127.0.0.1";
  d.Device.ExternalIP = "192.0.2.7";
  d.Device.Password = "device-secret";
  d.Device.Username = "root";
  auto vexo = J(newGQLDeviceInterface(NoSources(), false, {}, d));
  EXPECT_EQ(vexo["__typename"], "VexoDevice");
  EXPECT_EQ(vexo["deviceType"], "VEXO");
  EXPECT_EQ(vexo["address"], "192.0.2.7");
  EXPECT_EQ(vexo["isPartOfSite"], false);
  EXPECT_EQ(vexo["isSupported"], false);
  EXPECT_EQ(vexo["dailyNetworkLoss"], 0);
  EXPECT_EQ(vexo["installedApplications"], json::array());
  EXPECT_EQ(vexo["policyConnections"], json::array());
  EXPECT_EQ(vexo["firmware"], nullptr);
  EXPECT_EQ(vexo["httpsStatus"], "UNKNOWN");
  EXPECT_EQ(vexo["remoteAccessStatus"], json({{"status", "DISABLED"}, {"pubKey", nullptr},
                                              {"accessPermissions", nullptr}, {"signalingServer", nullptr}}));
  EXPECT_EQ(vexo["warranty"]["state"], "PENDING");
  EXPECT_EQ(vexo.dump().find("device-secret"), std::string::npos);

  d.Device.DeviceType = "ONVIF";
  auto onvif = J(newGQLDeviceInterface(NoSources(), false, {}, d));
  EXPECT_EQ(onvif["__typename"], "OnvifDevice");
  EXPECT_EQ(onvif["address"], "127.0.0.1");
  EXPECT_EQ(onvif.size(), 22u);  // __typename and the 21 fields of DeviceInterface

  // No IP or presentation URL stored: the empty text, never a raise.
  d.Device.DeviceType.reset();
  d.Device.IP.reset();
  d.Device.PresentationURL.reset();
  auto bare = J(newGQLDeviceInterface(NoSources(), false, {}, d));
  EXPECT_EQ(bare["address"], "");
  EXPECT_EQ(bare["presentationUrl"], "");

  d.Device.DeviceType = "AXIS";
  EXPECT_EQ(RaiseText([&] { newGQLDeviceInterface(NoSources(), false, {}, d); }),
            "Unknown device type AXIS for ACCC8E000001");
}

TEST(Convert, HTTPSAndRemoteAccess) {
  EXPECT_EQ(J(newGQLHTTPSStatus(std::nullopt)), "UNKNOWN");
  EXPECT_EQ(J(newGQLHTTPSStatus(t::HTTPSStatus::NotSupported)), "NOT_SUPPORTED");
  EXPECT_EQ(J(newGQLHTTPSStatus(t::HTTPSStatus::Supported)), "SUPPORTED");
  EXPECT_EQ(RaiseText([] { newGQLHTTPSStatus(static_cast<t::HTTPSStatus>(7)); }),
            "Unknown value in converter newGQLHTTPSStatus: 7");

  t::DeviceRemoteAccessStatusAndConfig r;
  r.Status = t::RemoteAccessStatus::EnabledOnline;
  r.PubKey = "pk";
  r.AccessPermissions = t::DeviceRemoteAccessPermissions{.Video = true, .Audio = true, .HTTPTunneling = true};
  r.SignalingServer = t::RemoteAccessSignalingServer{"wss://sig", std::nullopt};
  EXPECT_EQ(J(newGQLDeviceRemoteAccessStatus(r)),
            json({{"status", "ENABLED_ONLINE"}, {"pubKey", "pk"}, {"accessPermissions", {"AUDIO", "VIDEO", "HTTP_TUNNELING"}},
                  {"signalingServer", {{"url", "wss://sig"}, {"fingerPrint", nullptr}}}}));
  r.Status = static_cast<t::RemoteAccessStatus>(9);
  r.AccessPermissions = t::DeviceRemoteAccessPermissions{.Video = true};
  r.SignalingServer.reset();
  auto v = J(newGQLDeviceRemoteAccessStatus(r));
  EXPECT_EQ(v["status"], nullptr);  // an unknown code: the empty value
  EXPECT_EQ(v["accessPermissions"], json({"VIDEO"}));
  EXPECT_EQ(v["signalingServer"], nullptr);
}

TEST(Convert, Warranty) {
  struct Case {
    int state;
    std::string start, end;
    int years;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, "", "", 0, "PENDING"},
                                         {0, "2020-01-01", "2023-01-01", 3, "SUCCESS"},
                                         {0, "", "2023-01-01", 0, "ERROR_INCOMPLETE_INFO"},
                                         {1, "", "", 0, "PENDING"},
                                         {4, "", "", 0, "ERROR_NO_ACCESS"},
                                         {5, "", "", 0, "ERROR_NO_INFO"}}) {
    auto d = Dev();
    d.Device.Warranty = t::Warranty{c.start, c.end, c.years, static_cast<t::WarrantyState>(c.state)};
    auto w = J(newGQLWarranty(d));
    EXPECT_EQ(w["state"], c.want) << c.state << " " << c.start << " " << c.end;
    EXPECT_EQ(w["warrantyStartDate"], c.start.empty() ? json() : json(c.start));
    EXPECT_EQ(w["warrantyDate"], c.end.empty() ? json() : json(c.end));
    EXPECT_EQ(w["warrantyYears"], c.years == 0 ? json() : json(c.years));
  }
  auto d = Dev();
  d.ModelInfoBySalesUnit = t::DeviceModelBySalesUnit{};
  d.ModelInfoBySalesUnit->EndOfLife = "2030-01-01";
  d.ModelInfoBySalesUnit->EndOfSupport = "2029-01-01";
  EXPECT_EQ(J(newGQLWarranty(d)), json({{"warrantyStartDate", nullptr}, {"warrantyDate", nullptr}, {"warrantyYears", nullptr},
                                        {"endOfSupport", "2029-01-01"}, {"endOfLife", "2030-01-01"}, {"state", "PENDING"}}));
  d.Device.Warranty = t::Warranty{};
  d.Device.Warranty->State = static_cast<t::WarrantyState>(6);
  EXPECT_EQ(RaiseText([&] { newGQLWarranty(d); }), "unknown WarrantyState 6");
}

TEST(Convert, DeployStatesAndApps) {
  const std::vector<std::pair<const char*, json>> fw = {
      {"PENDING", "Pending"}, {"STARTED", "Started"}, {"SENDING", "Sending"}, {"WAIT_FOR_ONLINE", "WaitForOnline"},
      {"FAILED", "Failed"},   {"RETRY", "Retry"},     {"CANCELED", "Canceled"}, {"COMPLETED", "Completed"},
      {"BOGUS", nullptr}};
  for (const auto& [stored, want] : fw) {
    t::FirmwareDeploy d;
    d.State = t::FirmwareDeployState(stored);
    EXPECT_EQ(J(newGQLFirmwareDeploy(d))["state"], want) << stored;
  }
  t::FirmwareDeploy bare;
  auto b = J(newGQLFirmwareDeploy(bare));
  EXPECT_EQ(b["state"], "Started");  // no stored state
  EXPECT_EQ(b["fromVersion"], "");
  EXPECT_EQ(b["stateChanged"], "");  // no stored time on a non-null field
  EXPECT_EQ(b["statusCategory"], nullptr);
  bare.StatusCategory = t::firmwaredeploystatus::NotDelivered;
  EXPECT_EQ(J(newGQLFirmwareDeploy(bare))["statusCategory"], "NOT_DELIVERED");
  EXPECT_EQ(J(newGQLFirmwareDeploy(std::nullopt)), nullptr);

  for (const auto& [stored, want] : std::vector<std::pair<const char*, json>>{
           {"PENDING", "PENDING"}, {"ONGOING", "Ongoing"}, {"COMPLETED", "Completed"}, {"FAILED", "Failed"}, {"X", nullptr}})
    EXPECT_EQ(J(newGQLApplicationDeployState(t::ApplicationDeploymentState(stored))), want) << stored;

  std::vector<t::InstalledApplication> apps;
  for (auto [name, status] : std::vector<std::pair<const char*, const char*>>{
           {"a", "Idle"}, {"vexo-video-scene-provider", "Running"}, {"c", "Stopped"}, {"d", "Crashed"}}) {
    t::InstalledApplication a;
    a.Name = name;
    a.ID = static_cast<int>(apps.size()) + 1;
    a.Status = t::ApplicationStatus(status);
    apps.push_back(a);
  }
  auto list = J(newGQLInstalledApplications(apps));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["status"], "Running");
  EXPECT_EQ(list[1]["appId"], 3);
  EXPECT_EQ(list[1]["status"], "Stopped");
  EXPECT_EQ(list[2]["status"], nullptr);
}

TEST(Convert, FirmwarePolicy) {
  // The names themselves are the rule's (tests/storage/types); compared exactly.
  for (const auto& [rule, name] : std::vector<std::pair<const char*, const char*>>{
           {"Beta Channel Nightly", "VEXO OS beta (Nightly upgrade)"},
           {"ORLO_RECOMMENDED", "ORLO_RECOMMENDED"},
           {"beta channel", "Unknown"}}) {
    auto v = J(newGQLFirmwarePolicy(t::FirmwarePolicyType(rule)));
    EXPECT_EQ(v, json({{"rule", rule}, {"displayName", name},
                       {"hasSelectableFirmware", std::string(rule) == "ORLO_RECOMMENDED"}}));
  }
}

TEST(Convert, PolicySettingsAndStatuses) {
  t::Policy p;
  p.ID = "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  p.Name = "cams";
  p.Settings = t::VexoSettings{};
  p.Settings->RootPassword = "policy-root-secret";
  p.Settings->KorviV2 = t::KorviSetting::Sarplet;
  p.Settings->HTTPAuthentication = t::HTTPAuthentication::BasicDigest;
  p.Settings->DeviceAccounts = t::DeviceAccountSetting{{{"op", "account-secret"}}};
  p.Settings->ApplicationDeploy = t::ApplicationDeploySetting{{7, 8}};
  p.IntervalSchedule = t::IntervalSchedule{};
  p.IntervalSchedule->Start = {7, 5};
  p.IntervalSchedule->End = {23, 59};
  auto v = J(newGQLPolicy(NoSources(), false, p));
  EXPECT_EQ(v["tags"], json::array());
  EXPECT_EQ(v["intervalSchedule"], json({{"start", "07:05"}, {"end", "23:59"}}));
  EXPECT_EQ(v["settings"]["rootPasswordSet"], true);
  EXPECT_EQ(v["settings"]["korviV2"], "SARPLET");
  EXPECT_EQ(v["settings"]["httpAuthentication"], "BASIC_DIGEST");
  EXPECT_EQ(v["settings"]["applicationDeploy"], json({{"applications", {7, 8}}}));
  EXPECT_EQ(v["settings"]["bonjour"], nullptr);
  EXPECT_EQ(v["siteConnection"], nullptr);
  EXPECT_EQ(v.dump().find("secret"), std::string::npos);
  p.Settings->RootPassword.reset();
  EXPECT_EQ(J(newGQLPolicy(NoSources(), false, p))["settings"]["rootPasswordSet"], false);
  p.Settings->KorviV2 = static_cast<t::KorviSetting>(3);
  EXPECT_EQ(RaiseText([&] { newGQLPolicy(NoSources(), false, p); }), "Unknown value");

  const char* statuses[] = {"Pending", "UNSATISFIED", "AppliedWithError", "Applied", "Applying", "Cancelled"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(J(newGQLPolicyStatusEnum(static_cast<t::PolicyStatus>(i))), statuses[i]);
  EXPECT_EQ(RaiseText([] { newGQLPolicyStatusEnum(static_cast<t::PolicyStatus>(6)); }),
            "Unknown PolicyStatus in converter: 6");

  auto entry = [](const char* setting, int code) {
    return t::DetailedPolicyStatus{t::VexoSettingsEnum(setting), static_cast<t::DetailedSettingStatus>(code), "x"};
  };
  auto detailed = J(newGQLDetailedPolicyStatus({entry("Bonjour", 0), entry("FirmwareDeploy", 9), entry("UpnpNatTraversal", 3),
                                                entry("ApplicationDeploy", 2)}));
  EXPECT_EQ(detailed, json::parse(R"([{"setting":"BONJOUR","status":"SUCCESS","statusText":"x"},
    {"setting":"UPNP_NAT_TRAVERSAL","status":"DEVICE_NOT_SUPPORTED","statusText":"x"},
    {"setting":"APPLICATION_DEPLOY","status":"DEVICE_NOT_AVAILABLE","statusText":"x"}])"));
  EXPECT_EQ(RaiseText([&] { newGQLDetailedPolicyStatus({entry("DeviceAccounts", 0)}); }),
            "Unknown VexoSetting in converter");
  EXPECT_EQ(RaiseText([&] { newGQLDetailedPolicyStatus({entry("SSH", 4)}); }),
            "Unknown DetailedSettingStatus in converter");
}

TEST(Convert, ConnectionsAndFirmwareOfADevice) {
  auto d = Dev();
  d.Device.FirmwareVersion = "11.1.0";
  d.Model = t::DeviceModel{};
  d.Model->Firmware = t::DeviceModelFirmware{};
  for (const char* v : {"10.12.0", "11.1.0", "11.5.0"}) {
    t::FirmwareInfo f;
    f.Version = v;
    f.Track = "LTS_2024";
    f.IsLatest = true;
    f.URLToBin = "https://fw.vexo.com/bin";
    f.APIKeyToBin = "bin-key-secret";
    d.Model->Firmware->Final.push_back(f);
  }
  d.Device.InactiveFirmwareVersion = "10.12.0";
  t::Policy hidden, shown;
  hidden.ID = "h";
  hidden.Name = "system";
  hidden.Hidden = true;
  hidden.Settings = t::VexoSettings{};
  hidden.Settings->FirmwareDeploy = t::FirmwareDeploySetting{t::firmwarepolicy::OrloRecommended};
  hidden.DeviceConnections = std::vector{Conn(d.Device.DeviceID)};
  shown = hidden;
  shown.ID = "s";
  shown.Name = "shown";
  shown.Hidden.reset();
  shown.Settings->FirmwareDeploy.reset();
  shown.Tags = std::vector<std::string>{"t1"};

  // Only the hidden policy: no connection, but its firmware policy.
  std::vector<t::AppliedDevicePolicy> applied{{&hidden, &(*hidden.DeviceConnections)[0]}};
  auto v = J(newGQLDeviceInterface(NoSources(), true, applied, d));
  EXPECT_EQ(v["policyConnections"], json::array());
  EXPECT_EQ(v["firmware"]["policy"]["rule"], "ORLO_RECOMMENDED");
  ASSERT_EQ(v["firmware"]["selectable"].size(), 2u);  // the current version left out
  EXPECT_EQ(v["firmware"]["selectable"][0]["version"], "10.12.0");
  EXPECT_EQ(v["firmware"]["selectable"][0]["willRollback"], true);
  EXPECT_EQ(v["firmware"]["selectable"][0]["willFactoryDefault"], false);
  EXPECT_EQ(v["firmware"]["rollbackSelectable"]["version"], "10.12.0");
  EXPECT_EQ(v.dump().find("secret"), std::string::npos);
  EXPECT_EQ(v.dump().find("https://fw"), std::string::npos);

  // The device that hosts the nodeward is offered no older version.
  Sources host(nullptr, [](const std::string&) { return true; }, nullptr);
  auto h = J(newGQLDeviceInterface(host, true, applied, d));
  ASSERT_EQ(h["firmware"]["selectable"].size(), 1u);
  EXPECT_EQ(h["firmware"]["selectable"][0]["version"], "11.5.0");
  EXPECT_EQ(h["firmware"]["rollbackSelectable"], nullptr);

  // A shown policy gives a connection whose policy has no connections; the
  // device the connection points back to is the device itself.
  applied.push_back({&shown, &(*shown.DeviceConnections)[0]});
  auto dv = newGQLDeviceInterface(NoSources(), true, applied, d);
  auto j = J(dv);
  ASSERT_EQ(j["policyConnections"].size(), 1u);
  EXPECT_EQ(j["policyConnections"][0]["policy"]["name"], "shown");
  EXPECT_EQ(j["policyConnections"][0]["policy"]["deviceConnections"], json::array());
  EXPECT_EQ(j["policyConnections"][0]["status"], "Pending");
  // Without a model there are no firmware facts.
  d.Model.reset();
  EXPECT_EQ(J(newGQLDeviceInterface(NoSources(), true, applied, d))["firmware"], nullptr);

  // A policy's connection to a device that is not stored raises.
  EXPECT_EQ(RaiseText([&] { newGQLPolicy(NoSources(), true, shown); }), "Device not found");
}

TEST(Convert, SystemLog) {
  std::vector<t::LogEntry> entries(34);
  for (int i = 0; i < 34; ++i) {
    entries[i].ID = std::to_string(i);
    entries[i].Why = static_cast<t::LogEntryWhy>(i);
    entries[i].Level = static_cast<t::LogLevel>(i % 4);
  }
  entries[0].Who = t::LogEntryWho{"user-1", false, "ACCC8E000001"};
  entries[1].Who = t::LogEntryWho{"user-1", true, ""};
  entries[2].Who = t::LogEntryWho{"", true, ""};
  entries[3].Who = t::LogEntryWho{"", false, ""};
  entries[4].What = t::LogEntryWhat{{"k", "v"}};
  entries[4].When = nw::Must(nw::ParseRFC3339("2024-03-01T10:00:00.5Z"));
  auto v = J(newSystemLog(entries));
  const char* kinds[] = {"DEVICE_DISCOVERED", "DEVICE_ONLINE", "DEVICE_OFFLINE", "DEVICE_ADDED_TO_SITE",
                         "DEVICE_REMOVED_FROM_SITE", "SITE_PROVISIONED", "DEVICE_CHANGED_IP", "SITE_UNPROVISIONED",
                         "POLICY_CREATED", "POLICY_DELETED", "POLICY_CHANGED", "POLICY_APPLIED_TO_SITE",
                         "POLICY_REMOVED_FROM_SITE", "POLICY_REMOVED_FROM_DEVICES", "POLICY_ADDED_TO_DEVICES",
                         "USER_CONNECTED_SITE_TO_CLOUD", "USER_DISCONNECTED_SITE_FROM_CLOUD",
                         "SITE_CONFIGURATION_EDITED", "USER_DETACHED_FROM_NW", "USER_ATTACHED_TO_NW",
                         "NODEWARD_UPDATE_SUCCEEDED", "NODEWARD_UPDATE_FAILED", "FIRMWARE_DEPLOY_STATE_CHANGED",
                         "APPLICATION_DEPLOYMENT_COMPLETED", "APPLICATION_DEPLOYMENT_FAILED",
                         "SITE_MAX_COUNT_DISCOVERED_DEVICES", "SITE_PROXY_CHANGED", "SITE_UPDATE_TRACK_CHANGED",
                         "SITE_SCAN_RANGES_CHANGED", "SITE_REMOTE_ACCESS_DISABLED", "SITE_REMOTE_ACCESS_ENABLED",
                         "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS"};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(v[i]["why"], kinds[i]) << i;
  EXPECT_EQ(v[32]["why"], nullptr);
  EXPECT_EQ(v[0]["level"], "ERROR");
  EXPECT_EQ(v[2]["level"], "INFO");
  EXPECT_EQ(v[3]["level"], nullptr);
  EXPECT_EQ(v[0]["who"], "system");  // names a device
  EXPECT_EQ(v[1]["who"], "user-1");
  EXPECT_EQ(v[2]["who"], "system");
  EXPECT_EQ(v[3]["who"], "");
  EXPECT_EQ(v[5]["who"], "");
  EXPECT_EQ(v[4]["what"], json::parse(R"([{"key":"k","value":"v"}])"));
  EXPECT_EQ(v[4]["when"], "2024-03-01T10:00:00.5Z");
  EXPECT_EQ(v[5]["when"], "0001-01-01T00:00:00Z");
}

TEST(Convert, LocalIPList) {
  nwtest::LogCapture logs;
  auto v = J(MakeLocalIPList(37080, "10.0.0.5:37081,fe80::1:2:3,10.0.0.6:x, :5,10.0.0.7,10.0.0.8:70000"));
  EXPECT_EQ(v, json::parse(R"({"items":[{"ip":"10.0.0.5","port":37081},{"ip":"10.0.0.6","port":37080},
    {"ip":"10.0.0.7","port":37080},{"ip":"10.0.0.8","port":37080}],"count":4})"));
  auto warns = logs.Find(nw::log::LogLevel::Warn, "Using default port");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "Could not parse port from address (10.0.0.6:x), got error parsing \"x\": invalid syntax. Using "
                      "default port 37080.");
  EXPECT_EQ(warns[1], "Invalid port 70000. Using default port 37080.");
  EXPECT_EQ(J(MakeLocalIPList(1, "")), json::parse(R"({"items":[],"count":0})"));
}

}  // namespace
}  // namespace nw::devicemanagement
