// The device and site mutations and the task queries over the real
// registry, event store, task store, site handler and proxy setting: the
// stored task rows read back with sqlite3, the site row after each change,
// the refusals with their texts, the user events, and no credential in any
// log line or answer.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "api/devicemanagement/api.hpp"
#include "api/devicemanagement/device_mutations.hpp"
#include "api/devicemanagement/fixture.hpp"
#include "api/devicemanagement/loopback_api.hpp"
#include "api/devicemanagement/model_fixture.hpp"
#include "api/devicemanagement/site_mutations.hpp"
#include "cloudlink/site/handler.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "graphql/json.hpp"
#include "host/config/config.hpp"
#include "host/httpproxy/handler.hpp"
#include "inventory/devices/fixture.hpp"
#include "policies/policy/handler.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

namespace nwtest::dm {
namespace {

namespace t = nw::types;
using json = nlohmann::json;

constexpr const char* kSiteID = "9c1d2e3f-0b5f-4a3e-8c2d-4e5f8a9b0c1d";
constexpr const char* kSecret = "Cred-Secret-77";

struct FakeOffers : dm::SoftwareOffers {
  std::vector<t::FirmwarePolicyType> FirmwarePolicyRules() override { return rules; }
  std::vector<dm::InstallableApp> InstallableUVROs() override { return {{7, "Alpha"}, {3, "Beta"}}; }
  nw::Result<std::vector<std::string>> InstallableUVROForDevices(const std::vector<std::string>& ids, int app) override {
    asked = {ids, app};
    if (app == 0) return nw::Err("app 0 unknown");
    return std::vector<std::string>(ids.begin(), ids.begin() + static_cast<long>(ids.size() / 2));
  }
  std::optional<t::Policy> policyExists(const t::FirmwarePolicyType& rule) override {
    for (auto& p : policies)
      if (p.Settings->FirmwareDeploy->FirmwarePolicyRule == rule) return p;
    return std::nullopt;
  }
  bool IsSupportedFirmwarePolicyRule(const t::FirmwarePolicyType& rule) override {
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
  }
  nw::Result<void> SetFirmwarePolicyRule(const t::FirmwarePolicyType& rule, const std::vector<std::string>& ids) override {
    if (ids.empty()) return nw::Err("no devices for %s", rule);
    ruleSet.emplace_back(rule, ids);
    return {};
  }
  std::vector<t::FirmwarePolicyType> rules;
  std::pair<std::vector<std::string>, int> asked;
  std::vector<t::Policy> policies;
  std::vector<std::pair<std::string, std::vector<std::string>>> ruleSet;
};

// Records what it is asked; a device named "BAD" fails.
struct FakeAppDeployer : dm::ApplicationDeployer {
  nw::Result<dm::AppDeployments> DeployApplications(const std::vector<dm::DeviceApplications>& apps, bool force) override {
    dm::AppDeployments out;
    for (const auto& a : apps) {
      for (int id : a.AppIDs)
        if (id == 413926 || id == 413923) return nw::Err("the nodeward's own application cannot be deployed");
      if (a.DeviceID == "BAD") out.FailedDevices.push_back(a.DeviceID);
      else out.Started += static_cast<int64_t>(a.AppIDs.size());
      calls.push_back("deploy " + a.DeviceID + (force ? " forced" : ""));
    }
    return out;
  }
  nw::Result<void> RemoveApplication(const std::string& id, int app, bool) override {
    calls.push_back("remove " + id + " " + std::to_string(app));
    if (id == "BAD") return nw::Err("device unreachable");
    return {};
  }
  nw::Result<void> SetApplicationState(const std::string& id, int app, const std::string& state) override {
    calls.push_back(state + " " + id + " " + std::to_string(app));
    if (id == "BAD") return nw::Err("device unreachable");
    return {};
  }
  std::vector<dm::SupportedApp> SupportedApplications() override { return {{5, false}, {6, true}}; }
  std::vector<std::string> calls;
};

struct NoNodewardHere : nw::policy::nodewardConfig {
  bool IsNodewardSerialNumber(const std::string&) const override { return false; }
};

struct FakeKeys : dm::RemoteAccessKeys {
  nw::Result<std::string> ProvisionNewKeys() override {
    calls.push_back("provision");
    pending = "pub-" + std::to_string(calls.size());
    return pending;
  }
  nw::Result<void> EnableKey(const std::string& key) override {
    calls.push_back("enable");
    if (pending.empty()) return nw::Err("no pending key");
    if (key != pending) return nw::Err("public key does not match");
    return {};
  }
  nw::Result<void> DisableKey() override {
    calls.push_back("disable");
    return {};
  }
  void Start() override { calls.push_back("start"); }
  void Stop() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
  std::string pending;
};

class Mutations : public nwtest::RegistryStore {
 protected:
  static void SetUpTestSuite() {
    caDir_ = new nwtest::TempDir;
    ca_ = MakeOrgCA(*caDir_, kOrg);
  }
  static void TearDownTestSuite() {
    delete caDir_;
    caDir_ = nullptr;
    ca_.reset();
  }
  void SetUp() override {
    RegistryStore::SetUp();
    t::Site s;
    s.ID = kSiteID;
    s.Name = "Lobby";
    s.Comment = "first floor";
    Put(s);
    cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "nwhost", {}, dir.path);
    proxies = nw::httpproxy::Handler::New(cfg);
    siteHandler = nw::site::Handler::New(
        db, store, proxies, cfg, "quaybox", 37443, 4144, 1000, nullptr, nullptr,
        {.WorkDir = dir.path,
         .Restart = [this](const nw::Context&, std::chrono::nanoseconds d) { restarted.set_value(d); },
         .Interfaces = [] { return nw::Result<std::vector<nw::network::Interface>>(std::vector<nw::network::Interface>{}); }});
    ASSERT_TRUE(siteHandler->Init());
    dm::HandlerDeps deps;
    deps.resolver.eventsource = store;
    deps.resolver.devicesHandler = registry;
    deps.resolver.policyHandler = std::make_shared<StorePolicies>(store);
    engine = nw::policy::Handler::New(store, nullptr, nullptr, std::make_shared<NoNodewardHere>(), "quaybox");
    deps.resolver.policyEngine = engine;
    deps.resolver.siteHandler = siteHandler;
    deps.resolver.httpProxyHandler = proxies;
    deps.resolver.configHandler = cfg;
    deps.resolver.deviceAccountHandler = accounts;
    deps.resolver.taskRepo = std::make_shared<nw::tasks::TaskService>(db, store->Sealer());
    deps.resolver.deployer = offers;
    deps.resolver.appDeployer = apps;
    deps.resolver.remoteAccess = keys;
    deps.resolver.userEventHandler = events;
    deps.orgID = kOrg;
    deps.orgCACert = ca_;
    api = dm::Handler::New(std::move(deps));
    auto routes = api->Routes(ctx);
    ASSERT_TRUE(routes);
    router = routes->second;
  }
  void TearDown() override {
    (void)api->Stop(std::chrono::seconds(5));
    (void)siteHandler->Stop(std::chrono::seconds(5));
  }

  json Run(const std::string& query, json variables = nullptr) { return RunOn(*api, ctx, answers, query, variables); }
  // The operations of the events registered since the last call.
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> out;
    for (const auto& call : events->Calls())
      for (const auto& e : call) out.push_back(e.Operation + (e.Data.DeviceID ? ":" + *e.Data.DeviceID : ""));
    std::lock_guard l(events->mu);
    events->calls.clear();
    return out;
  }
  // The stored task rows: type, group, target, one a line.
  std::vector<std::string> TaskRows() {
    std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) +
                                  " \"SELECT task_type_id || ' ' || task_group || ' ' || target FROM task ORDER BY rowid\"");
    std::vector<std::string> rows;
    for (auto& line : nw::Split(out, "\n"))
      if (!line.empty()) rows.push_back(std::move(line));
    return rows;
  }

  // Three discovered devices outside the site (two online) and one site
  // device.
  void Seed() {
    for (int i = 0; i < 4; ++i) {
      auto d = nwtest::Dev(nw::Sprintf("ACCC8E00000%d", i), nw::Sprintf("10.0.0.%d", i + 10));
      d.IsPartOfSite = i == 3;
      d.NetworkStatus = i == 1 ? t::NetworkStatus::NotReachable : t::NetworkStatus::Reachable;
      d.Name = nw::Sprintf("cam-%d", i);
      d.Comment = "seeded";
      d.IsSupported = true;
      Put(d);
    }
  }

  nw::Context ctx = nw::Context::Background();
  std::shared_ptr<nw::config::Handler> cfg;
  std::shared_ptr<nw::httpproxy::Handler> proxies;
  std::shared_ptr<nw::site::Handler> siteHandler;
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
  std::shared_ptr<FakeOffers> offers = std::make_shared<FakeOffers>();
  std::shared_ptr<FakeAppDeployer> apps = std::make_shared<FakeAppDeployer>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<nw::policy::Handler> engine;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::promise<std::chrono::nanoseconds> restarted;
  std::shared_ptr<dm::Handler> api;
  nw::http::Handler router;
  std::string answers;  // every response of the test
  static nwtest::TempDir* caDir_;
  static std::shared_ptr<const nw::crypto::Certificate> ca_;
};

nwtest::TempDir* Mutations::caDir_ = nullptr;
std::shared_ptr<const nw::crypto::Certificate> Mutations::ca_;

constexpr const char* kAddV2 = "mutation($in: AddDevicesToSiteInputV2!) { addDevicesToSiteV2(input: $in) { groupId } }";
constexpr const char* kGroup =
    "query($id: ID!) { taskGroup(input: {groupID: $id}) { id size status { status size entityIds } } }";

TEST_F(Mutations, AddDevicesToSiteV2StoresOneGroupOfLocalTasks) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  Seed();
  const std::string longID(4097, 'A');
  const json online = {{"propertyFilters", {{{"property", "serial"}, {"comparand", "ACCC8E"}}}}};
  struct Case {
    const char* name;
    json in;
    std::string error;                 // empty: accepted
    std::vector<std::string> targets = {};  // the tasks stored
  } cases[] = {
      {"only a user name", {{"selection", {{"restrict", {"X1"}}}}, {"username", "u"}},
       "at least one of username together with password OR factoryDefaultPassword need to be specified"},
      {"an empty password", {{"selection", {{"restrict", {"X1"}}}}, {"username", "u"}, {"password", ""}},
       "at least one of username together with password OR factoryDefaultPassword need to be specified"},
      {"an empty list", {{"selection", {{"restrict", json::array()}}}, {"factoryDefaultPassword", kSecret}},
       "failed to create at least one local tasks"},
      {"an ID over the limit", {{"selection", {{"restrict", {longID}}}}, {"factoryDefaultPassword", kSecret}},
       "non valid device IDs to add to site"},
      {"no selection", {{"selection", json::object()}, {"factoryDefaultPassword", kSecret}},
       "no device ids or filter supplied"},
      {"three IDs, the filter ignored",
       {{"selection", {{"restrict", {"X3", "X1", "X2"}}, {"filter", online}}}, {"username", "u"}, {"password", kSecret}},
       "", {"X3", "X1", "X2"}},
      {"only the factory-default password, by filter: online discovered devices",
       {{"selection", {{"filter", online}}}, {"factoryDefaultPassword", kSecret}}, "", {"ACCC8E000000", "ACCC8E000002"}},
  };
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Run(kAddV2, {{"in", c.in}});
    auto rows = TaskRows();
    if (!c.error.empty()) {
      EXPECT_EQ(Msg(r), c.error);
      EXPECT_EQ(rows.size(), stored);
      EXPECT_TRUE(TakeEvents().empty());
      continue;
    }
    ASSERT_EQ(Msg(r), "no error");
    const std::string group = r["data"]["addDevicesToSiteV2"]["groupId"];
    ASSERT_EQ(rows.size(), stored + c.targets.size());
    std::vector<std::string> events;
    for (size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(rows[stored + i], "10 " + group + " " + c.targets[i]);
      events.push_back("devices-added-to-site:" + c.targets[i]);
    }
    stored = rows.size();
    EXPECT_EQ(group.size(), 36u);
    EXPECT_EQ(group, nw::ToLower(group));
    EXPECT_EQ(TakeEvents(), events);
    json g = Run(kGroup, {{"id", group}});
    EXPECT_EQ(g["data"]["taskGroup"], json({{"id", group},
                                            {"size", c.targets.size()},
                                            {"status", {{{"status", "DISPATCHED"}, {"size", c.targets.size()},
                                                         {"entityIds", c.targets}}}}}))
        << g.dump();
  }
  // The stored payload keeps the secret sealed.
  EXPECT_EQ(nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) +
                        " \"SELECT count(*) FROM task WHERE payload LIKE '%" + kSecret + "%'\""),
            "0\n");
}

TEST_F(Mutations, DiscoverAndAddDevicesChecksEveryEntryFirst) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  auto entry = [](const char* serial, const char* ip, json extra = json::object()) {
    json e = {{"serialNumber", serial}, {"ip", ip}, {"username", "u"}, {"password", kSecret}};
    e.update(extra);
    return e;
  };
  struct Case {
    const char* name;
    json list;
    std::string error;
  } cases[] = {
      {"lower-case serial", {entry("0123456789ab", "10.0.0.1")}, "the serial number '0123456789ab' is invalid"},
      {"11 characters", {entry("0123456789A", "10.0.0.1")}, "the serial number '0123456789A' is invalid"},
      {"13 characters", {entry("0123456789ABC", "10.0.0.1")}, "the serial number '0123456789ABC' is invalid"},
      {"a short address", {entry("0123456789AB", "192.168.0")}, "the IP number '192.168.0' is invalid"},
      {"HTTP port 0", {entry("0123456789AB", "10.0.0.1", {{"httpPort", 0}})}, "the HTTP port number '0' is invalid"},
      {"HTTPS port 65536", {entry("0123456789AB", "10.0.0.1", {{"httpsPort", 65536}})},
       "the HTTPS port number '65536' is invalid"},
      {"the second entry refused", {entry("0123456789AB", "10.0.0.1"), entry("0123456789AB", "10.0.0.1", {{"httpPort", 65536}})},
       "the HTTP port number '65536' is invalid"},
      {"no entries", json::array(), "failed to create at least one local tasks"},
      {"accepted forms",
       {entry("0123456789AB", "192.168.0.10", {{"httpPort", 1}, {"httpsPort", 65535}, {"niceName", "door"}}),
        entry("ACCC8E0000FF", "fe80::1")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Run("mutation($l: [DeviceInformation!]!) { discoverAndAddDevices(input: {listOfDevices: $l}) { groupId } }",
                 {{"l", c.list}});
    if (!c.error.empty()) {
      EXPECT_EQ(Msg(r), c.error);
      EXPECT_TRUE(TaskRows().empty());
      continue;
    }
    ASSERT_EQ(Msg(r), "no error");
    const std::string group = r["data"]["discoverAndAddDevices"]["groupId"];
    EXPECT_EQ(TaskRows(), (std::vector<std::string>{"7 " + group + " 0123456789AB", "7 " + group + " ACCC8E0000FF"}));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"devices-discovered-and-added:0123456789AB",
                                                      "devices-discovered-and-added:ACCC8E0000FF"}));
  }
}

TEST_F(Mutations, DeviceChangesAndTheirRefusals) {
  Seed();
  // The deprecated direct add: the site gains the online discovered device.
  EXPECT_EQ(Msg(Run(R"(mutation { addDevicesToSite(input: {selection: {restrict: ["ACCC8E000000"]}}) { empty } })")),
            "no error");
  EXPECT_TRUE(Read<t::Device>("ACCC8E000000").PartOfSite());
  EXPECT_EQ(Msg(Run(R"(mutation { addDevicesToSite(input: {selection: {restrict: ["NOPE"]}}) { empty } })")),
            "failed to add devices to site, device NOPE cannot be added, does not exist");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"devices-added-to-site:ACCC8E000000"});

  const std::string n4096(4096, 'n'), n4097(4097, 'n');
  struct Case {
    const char* name;
    std::string query;
    json variables;
    std::string error;
  } cases[] = {
      {"remove without a selection", "mutation { removeDevicesFromSite(input: {selection: {}}) { empty } }", nullptr,
       "no device ids or filter supplied"},
      {"update: a name over the limit",
       "mutation($n: String) { updateDevice(input: {id: \"ACCC8E000003\", name: $n}) { id } }", {{"n", n4097}},
       "non valid device update input"},
      {"update: device connections asked for",
       "mutation { updateDevice(input: {id: \"ACCC8E000003\", name: \"x\"}) { ... on VexoDevice { policyConnections { "
       "policy { deviceConnections { statusText } } } } } }",
       nullptr, "device connections in query"},
      {"update: an unknown device", "mutation { updateDevice(input: {id: \"NOPE\", name: \"x\"}) { id } }", nullptr,
       "device not found"},
      {"restart: an unknown device", "mutation { restartDevice(input: {id: \"NOPE\"}) { empty } }", nullptr,
       "device NOPE not found"},
      {"restart: the registry's failure unchanged", "mutation { restartDevice(input: {id: \"ACCC8E000003\"}) { empty } }",
       nullptr, "failed to restart device ACCC8E000003: device restart is not in this build"},
      {"root password: the device's refusal is answered",
       "mutation { setDeviceRootPassword(input: {id: \"ACCC8E000003\", password: \"pw\"}) { empty } }", nullptr,
       "failed to set the root password of ACCC8E000003: device accounts are not in this build"},
      {"root password on all: empty", "mutation { setDeviceRootPasswordOnAll(input: {password: \"\"}) { empty } }",
       nullptr, "invalid credentials, username or password is nil"},
      {"password on all devices: empty name", "mutation { addDevicesPassword(input: {name: \"\", password: \"p\"}) { empty } }",
       nullptr, "invalid credentials, username or password is nil"},
      {"device password: unknown device",
       "mutation { setDevicePassword(input: {id: \"NOPE\", name: \"u\", password: \"p\"}) { changed } }", nullptr,
       "device NOPE not found"},
      {"maintained user: root refused",
       "mutation { addExistingDeviceUserToBeMaintainedByTheSystem(input: {username: \"root\", password: \"p\"}) { empty } }",
       nullptr, "operation on root account is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Msg(Run(c.query, c.variables)), c.error);
  }
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Read<t::Device>("ACCC8E000003").Name, "cam-3");

  // A name of 4096 bytes is stored; the comment stays.
  json r = Run("mutation($n: String) { updateDevice(input: {id: \"ACCC8E000003\", name: $n}) { id moniker comment } }",
               {{"n", n4096}});
  ASSERT_EQ(Msg(r), "no error");
  EXPECT_EQ(r["data"]["updateDevice"], json({{"id", "ACCC8E000003"}, {"moniker", n4096}, {"comment", "seeded"}}));
  EXPECT_EQ(Read<t::Device>("ACCC8E000003").Comment, "seeded");
  r = Run("mutation { removeDevicesFromSite(input: {selection: {restrict: [\"ACCC8E000003\"]}}) { empty } }");
  EXPECT_EQ(Msg(r), "no error");
  EXPECT_FALSE(Read<t::Device>("ACCC8E000003").PartOfSite());
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"device-updated:ACCC8E000003", "device-removed-from-site:ACCC8E000003"}));
}

TEST_F(Mutations, CredentialsAppearInNoLogLineOrAnswer) {
  Seed();
  nwtest::LogCapture logs;
  const std::string s = kSecret;
  for (const std::string& q : {
           "mutation { addDevicesToSiteV2(input: {selection: {restrict: [\"X1\"]}, username: \"u\", password: \"" + s + "\"}) { groupId } }",
           "mutation { addDevicesToSiteV2(input: {selection: {restrict: [\"" + std::string(4097, 'x') + "\"]}, factoryDefaultPassword: \"" + s + "\"}) { groupId } }",
           "mutation { discoverAndAddDevices(input: {listOfDevices: [{serialNumber: \"bad\", ip: \"1.2.3.4\", username: \"u\", password: \"" + s + "\"}]}) { groupId } }",
           "mutation { addDevicesPassword(input: {name: \"u\", password: \"" + s + "\"}) { empty } }",
           "mutation { setDevicePassword(input: {id: \"ACCC8E000003\", name: \"u\", password: \"" + s + "\"}) { changed } }",
           "mutation { setDeviceRootPassword(input: {id: \"ACCC8E000003\", password: \"" + s + "\"}) { empty } }",
           "mutation { setDeviceRootPasswordOnAll(input: {password: \"" + s + "\"}) { empty } }",
           "mutation { addExistingDeviceUserToBeMaintainedByTheSystem(input: {username: \"root\", password: \"" + s + "\"}) { empty } }",
       })
    Run(q);
  (void)registry->Stop(std::chrono::seconds(5));  // the background credential run has ended
  EXPECT_EQ(answers.find(s), std::string::npos) << answers;
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find(s), std::string::npos) << m;
  EXPECT_FALSE(logs.Messages().empty());  // the refusals were logged, masked
}

TEST_F(Mutations, TasksFromTheDeploymentRecords) {
  auto at = [](int s) { return nw::TimePoint{} + std::chrono::seconds(1700000000 + s); };
  auto fw = [&](const char* state, const char* type, int s) {
    t::FirmwareDeploy d;
    d.State = t::FirmwareDeployState(state);
    d.Type = t::FirmwareDeploymentType(type);
    d.FromVersion = "10.1";
    d.ToVersion = "11.2";
    d.StateChanged = at(s);
    return d;
  };
  auto app = [&](const char* name, const char* state, std::optional<std::string> from, int s) {
    t::ApplicationDeployment a;
    a.Name = name;
    a.State = t::ApplicationDeploymentState(state);
    a.FromVersion = std::move(from);
    a.ToVersion = "1.1";
    a.StateChanged = at(s);
    return a;
  };
  std::vector<t::Device> devices(5);
  const char* states[] = {"PENDING", "WAIT_FOR_ONLINE", "RETRY", "SENDING", "COMPLETED"};
  const char* types[] = {"UPGRADE", "ROLLBACK", "UPGRADE", "DOWNGRADE", "UPGRADE"};
  for (int i = 0; i < 5; ++i) {
    devices[i] = nwtest::Dev(nw::Sprintf("D%d", i), nw::Sprintf("10.0.0.%d", 9 - i));
    devices[i].IsPartOfSite = true;
    devices[i].FirmwareDeploy = fw(states[i], types[i], 10 * i);
  }
  devices[0].ApplicationDeploys = std::vector{app("cam-app", "ONGOING", "1.0", 5), app("old", "FAILED", {}, 6)};
  devices[2].ApplicationDeploys = std::vector{app("new-app", "PENDING", std::nullopt, 25)};
  auto outside = nwtest::Dev("D9");
  outside.FirmwareDeploy = fw("PENDING", "UPGRADE", 0);
  for (const auto& d : devices) Put(d);
  Put(outside);

  // The tasks by device, then the app tasks: [device, type, status].
  using Row = std::vector<std::string>;
  const Row f0{"D0", "FIRMWARE_UPGRADE", "PENDING"}, f1{"D1", "FIRMWARE_ROLLBACK", "ONGOING"},
      f3{"D3", "FIRMWARE_DOWNGRADE", "ONGOING"}, a0{"D0", "APPLICATION_UPGRADE", "ONGOING"},
      a2{"D2", "APPLICATION_INSTALL", "PENDING"};
  struct Case {
    json input;
    std::vector<Row> tasks;
    int total;
  } cases[] = {
      {json::object(), {f0, f1, f3, a0, a2}, 5},
      {{{"status", "PENDING"}}, {f0, a2}, 2},
      {{{"sortBy", "TIME_DESC"}}, {f3, a2, f1, a0, f0}, 5},
      {{{"sortBy", "ADDRESS_ASC"}}, {f3, a2, f1, f0, a0}, 5},
      {{{"sortBy", "TYPE_ASC"}}, {a2, a0, f3, f1, f0}, 5},
      {{{"sortBy", "STATUS_ASC"}, {"status", "ONGOING"}}, {f1, f3, a0}, 3},
      {{{"take", 0}}, {}, 5},
      {{{"skip", 3}, {"take", 1}}, {a0}, 5},
      {{{"skip", 5}}, {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    json r = Run("query($in: TasksInput!) { tasks(input: $in) { totalCount tasks { device { deviceId address } type "
                 "status name from to statusChangedTime } } }",
                 {{"in", c.input}});
    ASSERT_EQ(Msg(r), "no error");
    EXPECT_EQ(r["data"]["tasks"]["totalCount"], c.total);
    std::vector<Row> got;
    for (const auto& task : r["data"]["tasks"]["tasks"]) got.push_back({task["device"]["deviceId"], task["type"], task["status"]});
    EXPECT_EQ(got, c.tasks);
  }
  json all = Run("{ tasks(input: {status: PENDING}) { tasks { device { address } name from to statusChangedTime } } }");
  EXPECT_EQ(all["data"]["tasks"]["tasks"],
            json::parse(R"([{"device":{"address":"10.0.0.9"},"name":null,"from":"10.1","to":"11.2","statusChangedTime":"2023-11-14T22:13:20Z"},
                           {"device":{"address":"10.0.0.7"},"name":"new-app","from":"","to":"1.1","statusChangedTime":"2023-11-14T22:13:45Z"}])"));
  EXPECT_EQ(Msg(Run("{ tasks(input: {skip: -1}) { totalCount } }")), "skip cannot be a negative number");
  EXPECT_EQ(Msg(Run("{ tasks(input: {take: -1}) { totalCount } }")), "take cannot be a negative number");
  EXPECT_EQ(Msg(Run(kGroup, {{"id", "not-a-uuid"}})).rfind("failed to transform groupID to an UUID, ", 0), 0u);
  EXPECT_EQ(Msg(Run(kGroup, {{"id", "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}})),
            "error getting group summary from db, group ID could not be found");
}

constexpr const char* kUpdateSite =
    "mutation($in: UpdateSiteInput!) { updateSiteV2(input: $in) { site { name comment maxParallelFirmwareDeployments "
    "zmoCompat automaticDeviceDiscovery allPolicies(input: {tags: [\"t\"]}) { name } } error { kind } } }";

TEST_F(Mutations, UpdateSiteV2) {
  t::Policy visible;
  visible.ID = "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  visible.Name = "cams";
  visible.Tags = std::vector<std::string>{"t"};
  visible.Settings = t::VexoSettings{};
  visible.Settings->RootPassword = kSecret;
  visible.DeviceConnections = std::vector<t::DevicePolicyConnection>{};
  Put(visible);
  const std::string n4096(4096, 'n'), n4097(4097, 'n');
  struct Case {
    const char* name;
    json in;
    std::string error;  // a GraphQL error, nothing stored
    std::string kind = {};  // a refusal in the payload, nothing stored
  } cases[] = {
      {"limit 0", {{"maxParallelFirmwareDeployments", 0}}, "EXCEED_MAX_PARALLEL_FW_DEPLOY"},
      {"limit -1", {{"maxParallelFirmwareDeployments", -1}}, "EXCEED_MAX_PARALLEL_FW_DEPLOY"},
      {"limit 101", {{"maxParallelFirmwareDeployments", 101}}, "EXCEED_MAX_PARALLEL_FW_DEPLOY"},
      {"name of 4097 bytes", {{"name", n4097}}, "EXCEED_MAX_INPUT_LENGTH"},
      {"comment of 4097 bytes", {{"comment", n4097}, {"maxParallelFirmwareDeployments", 5}}, "EXCEED_MAX_INPUT_LENGTH"},
      {"zmo with a visible root password", {{"zmoCompat", true}, {"name", "other"}}, "", "ZMO_INCOMPATIBLE_POLICIES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Run(kUpdateSite, {{"in", c.in}});
    if (!c.error.empty()) {
      EXPECT_EQ(Msg(r), c.error);
      EXPECT_TRUE(r["data"]["updateSiteV2"].is_null());
      EXPECT_TRUE(TakeEvents().empty());
    } else {
      EXPECT_EQ(r["data"]["updateSiteV2"], json({{"site", nullptr}, {"error", {{"kind", c.kind}}}}));
      EXPECT_EQ(TakeEvents(), std::vector<std::string>{"site-updated"});  // the attempt is audited
    }
    auto stored = Read<t::Site>(kSiteID);
    EXPECT_EQ(stored.Name, "Lobby");
    EXPECT_EQ(stored.MaxParallelFirmwareDeployments, std::nullopt);
  }
  // Accepted: each stores only what it gives, and answers the whole site
  // with the allPolicies input written below it.
  json r = Run(kUpdateSite, {{"in", {{"name", n4096}, {"maxParallelFirmwareDeployments", 1}}}});
  ASSERT_EQ(Msg(r), "no error");
  EXPECT_EQ(r["data"]["updateSiteV2"],
            json({{"site", {{"name", n4096}, {"comment", "first floor"}, {"maxParallelFirmwareDeployments", 1},
                            {"zmoCompat", false}, {"automaticDeviceDiscovery", false}, {"allPolicies", {{{"name", "cams"}}}}}},
                  {"error", nullptr}}));
  r = Run(kUpdateSite, {{"in", {{"comment", "second"}, {"maxParallelFirmwareDeployments", 100}, {"automaticDeviceDiscovery", true}}}});
  ASSERT_EQ(Msg(r), "no error");
  auto stored = Read<t::Site>(kSiteID);
  EXPECT_EQ(stored.Name, n4096);
  EXPECT_EQ(stored.Comment, "second");
  EXPECT_EQ(stored.MaxParallelFirmwareDeployments, 100);
  EXPECT_EQ(stored.AutomaticDeviceDiscovery, true);
  // With only hidden policies setting a root password, Zmo mode is stored.
  visible.Hidden = true;
  Put(visible);
  r = Run(kUpdateSite, {{"in", {{"zmoCompat", true}}}});
  EXPECT_EQ(r["data"]["updateSiteV2"]["site"]["zmoCompat"], true) << r.dump();
  EXPECT_EQ(Read<t::Site>(kSiteID).ZmoCompat, true);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"site-updated", "site-updated", "site-updated"}));
  EXPECT_EQ(answers.find(kSecret), std::string::npos);
}

TEST_F(Mutations, SiteProxyKeepsThePasswordBehindItsMask) {
  constexpr const char* kSet = "mutation($u: String) { setSiteProxy(input: {proxyUrl: $u}) { empty } }";
  struct Case {
    json given;
    std::string stored;  // the configuration file's setting
  } cases[] = {
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"HTTPS://10.0.0.1:3128", "HTTPS://10.0.0.1:3128"},
      {"http://px:" + std::string(kSecret) + "@proxy.lan:3128", "http://px:" + std::string(kSecret) + "@proxy.lan:3128"},
      // The masked form the site query shows keeps the stored password.
      {"http://px:xxxxx@proxy.lan:3128", "http://px:" + std::string(kSecret) + "@proxy.lan:3128"},
      // Another host or user with the mask is taken as written.
      {"http://other:xxxxx@proxy.lan:3128", "http://other:xxxxx@proxy.lan:3128"},
      {"", "NOT_SET"},
      {nullptr, "NOT_SET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    ASSERT_EQ(Msg(Run(kSet, {{"u", c.given}})), "no error");
    std::ifstream file(dir.File("nodeward.json"));
    EXPECT_EQ(json::parse(file, nullptr, false).value("ProxyURL", "absent"), c.stored);
  }
  EXPECT_EQ(Msg(Run(kSet, {{"u", std::string(4097, 'p')}})), "non valid site proxy input");
}

TEST_F(Mutations, ScanRangesBasicAuthRestartAndRemoteAccess) {
  constexpr const char* kAdd =
      "mutation($n: String!, $r: [String!]!) { addIpRange(input: {name: $n, ipRanges: $r}) { id name ipCount } }";
  EXPECT_EQ(Msg(Run(kAdd, {{"n", "none"}, {"r", json::array()}})), "the IPs list can not be empty");
  json r = Run(kAdd, {{"n", "big"}, {"r", {"10.1.0.0/18", "10.2.*", "10.3.0.1-255"}}});  // 16384 + 65536 + 255
  EXPECT_EQ(Msg(r), "ip range count is larger than allowed (25600)");
  r = Run(kAdd, {{"n", "most"}, {"r", {"10.1.0.0/17"}}});  // 32768
  EXPECT_EQ(Msg(r), "ip range count is larger than allowed (25600)");
  // The counts of plain networks, against Python's ipaddress.
  if (nwtest::Run("/usr/bin/python3 -c 'import ipaddress' >/dev/null 2>&1; echo -n $?") != "0")
    NW_PEER_MISSING("python3 is not installed");
  auto oracle = [](const std::vector<std::string>& nets) {
    std::string cmd = "/usr/bin/python3 -c 'import ipaddress, sys; print(sum(ipaddress.ip_network(a, strict=False)"
                      ".num_addresses for a in sys.argv[1:]))'";
    for (const auto& n : nets) cmd += " " + n;
    return std::stoll(nwtest::Run(cmd));
  };
  const std::vector<std::string> office = {"10.1.0.0/18", "10.2.0.0/21", "10.2.8.0/24"},
                                 rest = {"10.3.0.0/20", "10.3.16.0/21", "10.3.24.0/23", "10.3.26.0/24"};
  ASSERT_EQ(oracle(office) + oracle(rest), 25600);
  r = Run(kAdd, {{"n", "office"}, {"r", office}});
  ASSERT_EQ(Msg(r), "no error");
  EXPECT_EQ(r["data"]["addIpRange"]["ipCount"], oracle(office));
  EXPECT_EQ(r["data"]["addIpRange"]["name"], "office");
  const std::string id = r["data"]["addIpRange"]["id"];
  r = Run(kAdd, {{"n", "rest"}, {"r", rest}});  // exactly the limit in all
  ASSERT_EQ(Msg(r), "no error");
  EXPECT_EQ(r["data"]["addIpRange"]["ipCount"], oracle(rest));
  EXPECT_EQ(Read<t::Site>(kSiteID).IPRanges->size(), 2u);
  EXPECT_EQ(Msg(Run(kAdd, {{"n", "one"}, {"r", {"10.4.0.1/32"}}})), "ip range count is larger than allowed (25600)");
  EXPECT_EQ(Run("mutation { deleteIpRange(input: {id: \"nope\"}) { empty } }")["data"]["deleteIpRange"]["empty"], false);
  EXPECT_EQ(Run("mutation($i: String!) { deleteIpRange(input: {id: $i}) { empty } }", {{"i", id}})["data"], json::parse(R"({"deleteIpRange":{"empty":false}})"));
  EXPECT_EQ(Read<t::Site>(kSiteID).IPRanges->size(), 1u);

  EXPECT_EQ(Msg(Run("mutation { setBasicAuthAllowed(input: {allowed: true}) { empty } }")), "no error");
  EXPECT_EQ(Read<t::Site>(kSiteID).AllowBasicAuth, true);

  // Remote access: a key to confirm before any pending one fails; the
  // second pending key replaces the first; the connection restarts around
  // each confirmation.
  constexpr const char* kEnable = "mutation($k: String) { enableSiteRemoteAccess(input: {registeredPublicKey: $k}) { publicKey } }";
  EXPECT_EQ(Msg(Run(kEnable, {{"k", "pub-x"}})), "no pending key");
  const std::string first = Run(kEnable, {{"k", nullptr}})["data"]["enableSiteRemoteAccess"]["publicKey"];
  const std::string second = Run(kEnable, {{"k", nullptr}})["data"]["enableSiteRemoteAccess"]["publicKey"];
  EXPECT_EQ(Msg(Run(kEnable, {{"k", first}})), "public key does not match");
  EXPECT_EQ(Run(kEnable, {{"k", second}})["data"], json::parse(R"({"enableSiteRemoteAccess":{"publicKey":null}})"));
  EXPECT_EQ(Msg(Run("mutation { disableSiteRemoteAccess { empty } }")), "no error");
  EXPECT_EQ(keys->calls, (std::vector<std::string>{"stop", "enable", "start", "provision", "provision", "stop", "enable",
                                                   "start", "stop", "enable", "start", "disable"}));

  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"ip-range-added", "ip-range-added", "ip-range-deleted", "ip-range-deleted",
                                      "basic-auth-allowed-set", "site-remote-access-enabled", "site-remote-access-enabled",
                                      "site-remote-access-enabled", "site-remote-access-disabled"}));

  // The restart follows the answer, a second later.
  EXPECT_EQ(Msg(Run("mutation { restartNodeward { empty } }")), "no error");
  EXPECT_EQ(restarted.get_future().get(), std::chrono::seconds(1));
}

TEST_F(Mutations, ResetTwiceIsRefused) {
  EXPECT_EQ(Msg(Run("mutation { resetNodeward { empty } }")), "no error");
  EXPECT_EQ(Msg(Run("mutation { resetNodeward { empty } }")), "resetNW already exists");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"nodeward-reset"});
}

TEST_F(Mutations, TheDeployersOffers) {
  offers->rules = {t::firmwarepolicy::TuzoWeekly};
  json r = Run("{ firmwarePolicies { rule } installableApplications { appId niceName } }");
  EXPECT_EQ(r["data"], json::parse(R"({"firmwarePolicies":[{"rule":"TUZO_WEEKLY"}],
      "installableApplications":[{"appId":7,"niceName":"Alpha"},{"appId":3,"niceName":"Beta"}]})"));
  offers->rules.clear();
  EXPECT_EQ(Run("{ firmwarePolicies { rule } }")["data"]["firmwarePolicies"], json::array());
  EXPECT_EQ(Msg(Run("{ appToInstallCount { deviceCount } }")), "input is empty");
  EXPECT_EQ(Msg(Run(R"({ appToInstallCount(input: {selection: {restrict: []}, appId: 4}) { deviceCount } })")),
            "failed to get DeviceIDs from DeviceSelection err = restrict list empty, missing device IDs");
  EXPECT_EQ(Msg(Run(R"({ appToInstallCount(input: {selection: {restrict: ["A"]}, appId: 0}) { deviceCount } })")),
            "app 0 unknown");
  r = Run(R"({ appToInstallCount(input: {selection: {restrict: ["A", "B", "C", "D"]}, appId: 4}) { deviceCount } })");
  EXPECT_EQ(r["data"]["appToInstallCount"]["deviceCount"], 2);
  EXPECT_EQ(offers->asked, (std::pair<std::vector<std::string>, int>{{"A", "B", "C", "D"}, 4}));
}

constexpr const char* kCreate =
    "mutation($in: CreatePolicyInput!) { createPolicyV2(input: $in) { policy { id name notes tags settings { bonjour ssh "
    "rootPasswordSet } } error { kind } } }";
constexpr const char* kUpdate =
    "mutation($in: UpdatePolicyInput!) { updatePolicyV2(input: $in) { policy { id notes tags settings { bonjour ssh "
    "rootPasswordSet } } error { kind } } }";

TEST_F(Mutations, CreateAndUpdatePolicies) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  Seed();
  const std::string n256(256, 'n'), n257(257, 'n'), n4097(4097, 'n');
  struct Case {
    const char* name;
    json in;
    std::string error = {};  // a GraphQL error
    std::string kind = {};   // a refusal in the payload
  } refusals[] = {
      {"notes of 257 bytes", {{"name", "p"}, {"notes", n257}, {"settings", json::object()}},
       "the Notes field cannot be longer than 256 chars"},
      {"a name of 4097 bytes", {{"name", n4097}, {"settings", json::object()}}, "", "EXCEEDED_MAX_INPUT_LENGTH"},
      {"an empty root password", {{"name", "p"}, {"settings", {{"rootPassword", ""}}}}, "", "EMPTY_ROOT_PASSWORD"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    json r = Run(kCreate, {{"in", c.in}});
    if (!c.error.empty()) {
      EXPECT_EQ(Msg(r), c.error);
      EXPECT_TRUE(TakeEvents().empty());
    } else {
      EXPECT_EQ(r["data"]["createPolicyV2"], json({{"policy", nullptr}, {"error", {{"kind", c.kind}}}}));
      EXPECT_EQ(TakeEvents(), std::vector<std::string>{"policy-created"});  // the attempt is audited
    }
  }
  EXPECT_TRUE(engine->AllPolicies().empty());

  json r = Run(kCreate, {{"in", {{"name", "cams"}, {"notes", n256}, {"settings", {{"ssh", true}, {"bonjour", false}, {"rootPassword", kSecret}}}}}});
  ASSERT_EQ(Msg(r), "no error");
  json created = r["data"]["createPolicyV2"]["policy"];
  const std::string id = created["id"];
  EXPECT_EQ(created, json({{"id", id}, {"name", "cams"}, {"notes", n256}, {"tags", json::array()},
                           {"settings", {{"bonjour", false}, {"ssh", true}, {"rootPasswordSet", true}}}}));
  // The stored row keeps the root password sealed.
  EXPECT_EQ(nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) +
                        " \"SELECT count(*) FROM Policy WHERE instr(serializedObj, CAST('" + kSecret + "' AS BLOB)) > 0\""),
            "0\n");
  EXPECT_EQ(engine->Get(id)->Settings->RootPassword, kSecret);

  // Updates: a settings block replaces the stored one (an empty root
  // password keeps it); absent tags stay, an empty list clears them.
  auto stored = *engine->Get(id);
  stored.DeviceConnections = std::vector{nwtest::Conn("ACCC8E000003", t::PolicyStatus::Applied)};
  Put(stored);
  r = Run(kUpdate, {{"in", {{"id", id}, {"notes", n257}, {"tags", {"x"}}}}});
  ASSERT_EQ(Msg(r), "no error");
  EXPECT_EQ(r["data"]["updatePolicyV2"]["policy"]["tags"], json({"x"}));
  EXPECT_EQ(engine->Get(id)->DeviceConnections->front().Status, t::PolicyStatus::Applied);  // no settings given
  r = Run(kUpdate, {{"in", {{"id", id}, {"settings", {{"bonjour", true}, {"rootPassword", ""}}}}}});
  ASSERT_EQ(Msg(r), "no error");
  EXPECT_EQ(r["data"]["updatePolicyV2"]["policy"],
            json({{"id", id}, {"notes", n257}, {"tags", {"x"}},
                  {"settings", {{"bonjour", true}, {"ssh", nullptr}, {"rootPasswordSet", true}}}}));
  EXPECT_EQ(engine->Get(id)->DeviceConnections->front().Status, t::PolicyStatus::Pending);
  EXPECT_EQ(engine->Get(id)->Settings->RootPassword, kSecret);
  r = Run(kUpdate, {{"in", {{"id", id}, {"tags", json::array()}}}});
  EXPECT_EQ(r["data"]["updatePolicyV2"]["policy"]["tags"], json::array());

  // With Zmo mode on, no root password may be set; other policies may.
  t::Site zmo;
  zmo.ID = kSiteID;
  zmo.ZmoCompat = true;
  Put(zmo);
  r = Run(kCreate, {{"in", {{"name", "z"}, {"settings", {{"rootPassword", "x"}}}}}});
  EXPECT_EQ(r["data"]["createPolicyV2"]["error"]["kind"], "ZMO_INCOMPATIBLE");
  r = Run(kUpdate, {{"in", {{"id", id}, {"settings", {{"rootPassword", ""}}}}}});
  EXPECT_EQ(r["data"]["updatePolicyV2"]["error"]["kind"], "ZMO_INCOMPATIBLE");
  EXPECT_EQ(Msg(Run(kCreate, {{"in", {{"name", "z"}, {"settings", {{"bonjour", true}}}}}})), "no error");
  EXPECT_EQ(engine->AllPolicies().size(), 2u);

  EXPECT_EQ(Msg(Run(kUpdate, {{"in", {{"id", "nope"}}}})), "policy id is not in a valid UUID format");
  EXPECT_EQ(Msg(Run(kUpdate, {{"in", {{"id", "1b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}, {"name", "x"}}}})),
            "policy with ID \"1b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b\" cannot be updated. It does not exist");
  EXPECT_EQ(Msg(Run("mutation($in: UpdatePolicyInput!) { updatePolicyV2(input: $in) { policy { deviceConnections { "
                    "statusText } } } }",
                    {{"in", {{"id", id}}}})),
            "device connections in query");
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"policy-created", "policy-updated", "policy-updated",
                                                    "policy-updated", "policy-created", "policy-updated",
                                                    "policy-created"}));
  EXPECT_EQ(answers.find(kSecret), std::string::npos);
}

TEST_F(Mutations, PolicyIDsAreUUIDsInEveryForm) {
  if (nwtest::Run("/usr/bin/python3 -c 'import uuid' >/dev/null 2>&1; echo -n $?") != "0")
    NW_PEER_MISSING("python3 is not installed");
  const std::string forms[] = {"0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "{0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b}",
                               "urn:uuid:0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0b5f6a3e1c2d4e5f8a9b0c1d2e3f4a5b",
                               "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5", "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5bb",
                               "g b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", ""};
  for (const auto& id : forms) {
    SCOPED_TRACE(id);
    const bool python = nwtest::Run("/usr/bin/python3 -c 'import sys, uuid; uuid.UUID(sys.argv[1])' " +
                                    nwtest::ShellQuote(id) + " >/dev/null 2>&1; echo -n $?") == "0";
    for (const char* q : {"mutation($id: ID!) { removePolicy(input: {id: $id}) { id } }",
                          "mutation($id: ID!) { applySitePolicy(input: {id: $id}) { policyConnection { policy { id } } } }",
                          "mutation($id: ID!) { removeSitePolicy(input: {id: $id}) { id } }"}) {
      const std::string msg = Msg(Run(q, {{"id", id}}));
      EXPECT_EQ(msg == "policy id is not in a valid UUID format", !python) << q << ": " << msg;
    }
  }
}

// Every accepted spelling of a stored policy's ID names that policy.
TEST_F(Mutations, EveryAcceptedSpellingOfAPolicyIDFindsIt) {
  Seed();
  json r = Run(kCreate, {{"in", {{"name", "cams"}, {"settings", {{"ssh", true}}}}}});
  ASSERT_EQ(Msg(r), "no error");
  const std::string id = r["data"]["createPolicyV2"]["policy"]["id"];
  std::string upper = id, bare;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (char ch : id)
    if (ch != '-') bare += ch;
  for (const std::string& form : {upper, "{" + id + "}", "urn:uuid:" + upper, bare}) {
    SCOPED_TRACE(form);
    json q = Run("query($id: ID) { policies(input: {id: $id}) { id } }", {{"id", form}});
    EXPECT_EQ(q["data"]["policies"], json::array({{{"id", id}}})) << q.dump();
    json u = Run(kUpdate, {{"in", {{"id", form}, {"name", "renamed"}}}});
    EXPECT_EQ(Msg(u), "no error");
    EXPECT_EQ(u["data"]["updatePolicyV2"]["policy"]["id"], id) << u.dump();
    json a = Run("mutation($id: ID!) { applySitePolicy(input: {id: $id}) { policyConnection { policy { id } } } }",
                 {{"id", form}});
    EXPECT_EQ(Msg(a), "no error");
  }
  EXPECT_EQ(engine->AllPolicies().size(), 1u);
}

TEST_F(Mutations, SiteAndDeviceConnectionsAndCancelling) {
  Seed();
  auto make = [&](const char* name, json settings) {
    json r = Run(kCreate, {{"in", {{"name", name}, {"settings", settings}}}});
    return r["data"]["createPolicyV2"]["policy"]["id"].get<std::string>();
  };
  const std::string a = make("a", {{"bonjour", true}}), b = make("b", {{"ssh", true}});
  const std::string missing = "1b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  constexpr const char* kSet =
      "mutation($in: SetDevicePolicyConnectionsInput!) { setDevicePolicyConnections(input: $in) { empty } }";
  auto set = [&](json restrict, json remove, json add) {
    return Run(kSet, {{"in", {{"deviceSelection", {{"restrict", restrict}}}, {"removePolicyIds", remove}, {"addPolicyIds", add}}}});
  };
  EXPECT_EQ(Msg(set({"ACCC8E000003"}, {"x"}, json::array())), "one or more removed policy IDs are not valid UUIDs");
  EXPECT_EQ(Msg(set({"ACCC8E000003"}, json::array(), {"x"})), "one or more added policy IDs are not valid UUIDs");
  EXPECT_EQ(Msg(set(json::array(), json::array(), {a})), "restrict list empty, missing device IDs");
  json r = set({"ACCC8E000003"}, json::array(), {a});
  ASSERT_EQ(Msg(r), "no error");
  EXPECT_EQ(r["data"]["setDevicePolicyConnections"]["empty"], false);
  EXPECT_TRUE(engine->Get(a)->HasDeviceConnection("ACCC8E000003"));
  // All or nothing: the removal is undone with the failing addition.
  EXPECT_EQ(Msg(set({"ACCC8E000003"}, {a}, {b, missing})), "non-existing policy: " + missing);
  EXPECT_TRUE(engine->Get(a)->HasDeviceConnection("ACCC8E000003"));

  r = Run("mutation($id: ID!) { applySitePolicy(input: {id: $id}) { policyConnection { policy { name } } } }", {{"id", b}});
  EXPECT_EQ(r["data"]["applySitePolicy"], json::parse(R"({"policyConnection":{"policy":{"name":"b"}}})")) << r.dump();
  EXPECT_TRUE(engine->Get(b)->SiteConnection.has_value());
  EXPECT_EQ(Msg(Run("mutation($id: ID!) { applySitePolicy(input: {id: $id}) { policyConnection { policy { id } } } }",
                    {{"id", missing}})),
            "could not apply site policy. Policy with ID \"" + missing + "\" does not exist");
  EXPECT_EQ(Msg(Run("mutation($id: ID!) { removeSitePolicy(input: {id: $id}) { id } }", {{"id", b}})), "no error");
  EXPECT_FALSE(engine->Get(b)->SiteConnection.has_value());
  EXPECT_EQ(Run("mutation($id: ID!) { removePolicy(input: {id: $id}) { id } }", {{"id", b}})["data"]["removePolicy"]["id"], b);
  EXPECT_FALSE(engine->Get(b).has_value());

  // Cancelling: only the recommended-firmware policy, never a connection
  // being applied.
  constexpr const char* kCancel =
      "mutation { cancelFirmwareDeployments(input: {selection: {restrict: [\"ACCC8E000003\", \"ACCC8E000000\"]}}) { empty } }";
  EXPECT_EQ(Msg(Run(kCancel)), "no Orlo Recommended policy defined");
  t::Policy rec;
  rec.ID = "2b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  rec.Name = "recommended";
  rec.Hidden = true;
  rec.Settings = t::VexoSettings{};
  rec.Settings->FirmwareDeploy = t::FirmwareDeploySetting{t::firmwarepolicy::OrloRecommended};
  rec.DeviceConnections = std::vector{nwtest::Conn("ACCC8E000003", t::PolicyStatus::Pending), nwtest::Conn("ACCC8E000000", t::PolicyStatus::Applying)};
  Put(rec);
  EXPECT_EQ(Msg(Run(kCancel)), "no error");
  auto after = *engine->Get(rec.ID);
  EXPECT_EQ((*after.DeviceConnections)[0].Status, t::PolicyStatus::Canceled);
  EXPECT_EQ((*after.DeviceConnections)[1].Status, t::PolicyStatus::Applying);
  EXPECT_EQ(Read<t::Device>("ACCC8E000003").FirmwareDeploy->State, t::firmwaredeploystate::Canceled);
  auto events = TakeEvents();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"firmware-deployments-canceled:ACCC8E000003", "firmware-deployments-canceled:ACCC8E000000"}));
}

TEST_F(Mutations, SoftwareMutations) {
  Seed();
  nwtest::LogCapture logs(nw::log::LogLevel::Warn);
  constexpr const char* kSelect =
      "mutation($u: [DevicesToUpgrade!]!) { selectFirmwares(input: {upgrade: $u}) { deploymentCount errors { deviceId } } }";
  const json two = {{{"on", {"ACCC8E000000", "ACCC8E000002"}}, {"set", "11.1"}}};
  EXPECT_EQ(Msg(Run(kSelect, {{"u", two}})), "there is no orlo recommended policy");
  t::Policy rec;
  rec.ID = "2b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  rec.Settings = t::VexoSettings{};
  rec.Settings->FirmwareDeploy = t::FirmwareDeploySetting{t::firmwarepolicy::OrloRecommended};
  offers->policies = {rec};
  // Devices without working credentials are not queued.
  EXPECT_EQ(Run(kSelect, {{"u", two}})["data"]["selectFirmwares"],
            json::parse(R"({"deploymentCount":0,"errors":[{"deviceId":"ACCC8E000000"},{"deviceId":"ACCC8E000002"}]})"));
  EXPECT_EQ(Msg(Run(kSelect, {{"u", {{{"on", {"ACCC8E000000", "NOPE"}}, {"set", "11.1"}}}}})),
            "error with setting selected firmware: device not found");
  EXPECT_EQ(Msg(Run(kSelect, {{"u", {{{"on", {std::string(4097, 'x')}}, {"set", "11.1"}}}}})), "invalid device ID");
  EXPECT_EQ(Msg(Run(kSelect, {{"u", {{{"on", {"A"}}, {"set", std::string(4097, 'x')}}}}})), "invalid selected firmware");
  EXPECT_TRUE(TakeEvents().empty());  // nothing queued

  struct Case {
    const char* name;
    std::string query;
    std::string answer;  // the data's JSON, or the error's message
    std::vector<std::string> events = {};
  } cases[] = {
      {"deploy: the nodeward's own app refused as a whole",
       R"(mutation { deployApplications(input: {deviceApps: [{deviceId: "A", appIds: [5, 413926]}]}) { startedDeploymentsCount } })",
       "failed to deploy applications"},
      {"deploy: per-device failures in the payload",
       R"(mutation { deployApplications(input: {deviceApps: [{deviceId: "A", appIds: [5, 7]}, {deviceId: "BAD", appIds: [5]}]}) { startedDeploymentsCount errors { deviceId } } })",
       R"({"deployApplications":{"startedDeploymentsCount":2,"errors":[{"deviceId":"BAD"}]}})",
       {"application-deployments-started:A", "application-deployments-started:A", "application-deployments-started:BAD"}},
      {"install: no input", "mutation { installApplication { startedDeploymentsCount } }", "input is empty"},
      {"install: the nodeward itself",
       R"(mutation { installApplication(input: {selection: {restrict: ["A"]}, appId: 413923}) { startedDeploymentsCount } })",
       "cannot install the nodeward itself as an application"},
      {"install: a prebundled app",
       R"(mutation { installApplication(input: {selection: {restrict: ["A"]}, appId: 6}) { startedDeploymentsCount } })",
       "cannot install a prebundled application"},
      {"install: a bad selection",
       R"(mutation { installApplication(input: {selection: {restrict: []}, appId: 5}) { startedDeploymentsCount } })",
       "error in deviceSelection: restrict list empty, missing device IDs"},
      {"install: every selected device",
       R"(mutation { installApplication(input: {selection: {restrict: ["A", "BAD"]}, appId: 5}) { startedDeploymentsCount errors { deviceId } } })",
       R"({"installApplication":{"startedDeploymentsCount":1,"errors":[{"deviceId":"BAD"}]}})",
       {"application-install:A", "application-install:BAD"}},
      {"remove: none", "mutation { removeApplication(input: {removeApps: []}) { removedAppsCount } }",
       "RemoveApps input not present"},
      {"remove: per device",
       R"(mutation { removeApplication(input: {removeApps: [{deviceIds: ["A", "BAD"], appId: 5}, {deviceIds: ["A"], appId: 413926}]}) { removedAppsCount errors { deviceId appId } } })",
       R"({"removeApplication":{"removedAppsCount":1,"errors":[{"deviceId":"BAD","appId":5},{"deviceId":"A","appId":413926}]}})",
       {"application-removed:A", "application-removed:BAD", "application-removed:A"}},
      {"state: none", "mutation { setApplicationState(input: {appStates: []}) { setAppStateCount } }",
       R"({"setApplicationState":{"setAppStateCount":0}})"},
      {"state: the nodeward itself before anything",
       R"(mutation { setApplicationState(input: {appStates: [{deviceIds: ["A"], appId: 5, state: Stopped}, {deviceIds: ["A"], appId: 413923, state: Running}]}) { setAppStateCount } })",
       "you are not allowed to specify the application ID of the NW itself"},
      {"state: an entry without devices",
       R"(mutation { setApplicationState(input: {appStates: [{appId: 5, state: Running}]}) { setAppStateCount } })",
       "deviceIds in an AppState can not be empty when deviceSelection is not provided"},
      {"state: per device",
       R"(mutation { setApplicationState(input: {appStates: [{deviceIds: ["A", "BAD"], appId: 5, state: Stopped}]}) { setAppStateCount errors { deviceId } } })",
       R"({"setApplicationState":{"setAppStateCount":1,"errors":[{"deviceId":"BAD"}]}})",
       {"application-state-set:A", "application-state-set:BAD"}},
      {"firmware rule: unsupported",
       R"(mutation { setFirmwarePolicy(input: {policies: [{rule: "NOPE", deviceSelection: {restrict: ["A"]}}]}) { empty } })",
       "unsupported Rule"},
      {"firmware rule: per device, the first failing entry ends it",
       R"(mutation { setFirmwarePolicy(input: {policies: [{rule: "TUZO_WEEKLY", deviceSelection: {restrict: ["A", "B"]}}, {rule: "NOPE", deviceSelection: {restrict: ["C"]}}]}) { empty } })",
       "unsupported Rule", {"firmware-policy-set:A", "firmware-policy-set:B"}},
  };
  offers->rules = {t::firmwarepolicy::TuzoWeekly};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Run(c.query);
    if (r.contains("errors")) EXPECT_EQ(Msg(r), c.answer);
    else EXPECT_EQ(r["data"], json::parse(c.answer));
    EXPECT_EQ(TakeEvents(), c.events);
  }
  EXPECT_EQ(apps->calls, (std::vector<std::string>{"deploy A", "deploy BAD", "deploy A", "deploy BAD", "remove A 5",
                                                   "remove BAD 5", "Stopped A 5", "Stopped BAD 5"}));
  EXPECT_EQ(offers->ruleSet.size(), 1u);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "failed to deploy applications err: ").size(), 1u);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "Failed to remove Application: 5 on Device: \"BAD\" err: device unreachable").size(), 1u);
}

TEST_F(Mutations, ThroughGraphqlWsUnderMintedTokens) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  if (!ca_) NW_PEER_MISSING("openssl is not installed");
  if (!HaveNodePeers()) NW_PEER_MISSING("node with the npm test peers (tests/node_modules) is not installed");
  Seed();
  LoopbackAPI server(router, ca_, kOrg, nw::SystemTime());
  auto tokens = server.Tokens(*caDir_, {{"orl_admin"}, {"orl_viewer"}});
  const std::string admin = tokens[0], viewer = tokens[1];
  const std::string proxy = "http://px:" + std::string(kSecret) + "@proxy.lan:3128";
  auto ws = [&](const std::string& token, const std::string& query, json variables = json::object()) {
    json got = server.Node("ws", {{"ws", server.ws}, {"items", {{{"token", token}, {"query", query}, {"variables", variables}}}}});
    answers += got.dump();
    return got.is_array() && !got.empty() ? got[0] : json::object();
  };
  auto error = [](const json& r) { return r.contains("body") ? Msg(r["body"]) : r.value("error", std::string("no answer")); };

  json r = ws(admin, kAddV2, {{"in", {{"selection", {{"restrict", {"ACCC8E000000", "ACCC8E000002"}}}}, {"factoryDefaultPassword", kSecret}}}});
  ASSERT_EQ(error(r), "no error") << r.dump();
  const std::string group = r["body"]["data"]["addDevicesToSiteV2"]["groupId"];
  EXPECT_EQ(TaskRows(), (std::vector<std::string>{"10 " + group + " ACCC8E000000", "10 " + group + " ACCC8E000002"}));
  r = ws(viewer, kGroup, {{"id", group}});
  EXPECT_EQ(r["body"]["data"]["taskGroup"]["size"], 2) << r.dump();
  EXPECT_EQ(error(ws(viewer, kAddV2, {{"in", {{"selection", {{"restrict", {"ACCC8E000003"}}}}, {"factoryDefaultPassword", "p"}}}})),
            "Insufficient privileges. User is [orl_viewer], required [orl_admin]");
  EXPECT_EQ(TaskRows().size(), 2u);

  r = ws(admin, "mutation($l: [DeviceInformation!]!) { discoverAndAddDevices(input: {listOfDevices: $l}) { groupId } }",
         {{"l", {{{"serialNumber", "0123456789AB"}, {"ip", "10.0.0.50"}, {"username", "u"}, {"password", kSecret}}}}});
  ASSERT_EQ(error(r), "no error") << r.dump();
  EXPECT_EQ(TaskRows().back(), "7 " + std::string(r["body"]["data"]["discoverAndAddDevices"]["groupId"]) + " 0123456789AB");

  ASSERT_EQ(error(ws(admin, "mutation($in: UpdateSiteInput!) { updateSiteV2(input: $in) { site { name } } }",
                     {{"in", {{"name", "Hall"}}}})),
            "no error");
  EXPECT_EQ(Read<t::Site>(kSiteID).Name, "Hall");

  // The viewer sees the proxy masked; the masked value saved back keeps it.
  ASSERT_EQ(error(ws(admin, "mutation($u: String) { setSiteProxy(input: {proxyUrl: $u}) { empty } }", {{"u", proxy}})),
            "no error");
  r = ws(viewer, "{ site { proxyUrl } }");
  const std::string shown = r["body"]["data"]["site"]["proxyUrl"];
  EXPECT_EQ(shown, "http://px:xxxxx@proxy.lan:3128");
  ASSERT_EQ(error(ws(admin, "mutation($u: String) { setSiteProxy(input: {proxyUrl: $u}) { empty } }", {{"u", shown}})),
            "no error");
  EXPECT_EQ(proxies->ProxyURLString(), proxy);
  EXPECT_EQ(answers.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace nwtest::dm
