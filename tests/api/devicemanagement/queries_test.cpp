// The devices and policies queries over the real registry and a real event
// store: paging, filters and sort against a Python reference computed from
// the stored rows (sqlite3 and python3-msgpack), the translation's refusals,
// the connection guards, hidden policies, the device selection of the
// mutations, and one read of every object type.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/devicemanagement/api.hpp"
#include "api/devicemanagement/device_queries.hpp"
#include "api/devicemanagement/model_fixture.hpp"
#include "cloudlink/site/handler.hpp"
#include "graphql/json.hpp"
#include "host/config/config.hpp"
#include "host/httpproxy/handler.hpp"
#include "http/server.hpp"
#include "inventory/devices/fixture.hpp"
#include "sitelog/systemlog/handler.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

namespace nwtest::dm {
namespace {

namespace dm = nw::devicemanagement;
namespace t = nw::types;
using json = nlohmann::json;

constexpr const char* kPolicyA = "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kHidden = "1b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

class Queries : public nwtest::RegistryStore {
 protected:
  void SetUp() override {
    RegistryStore::SetUp();
    dm::HandlerDeps deps;
    deps.resolver.devicesHandler = registry;
    deps.resolver.policyHandler = std::make_shared<StorePolicies>(store);
    deps.resolver.database = db;
    api = dm::Handler::New(std::move(deps));
    ASSERT_TRUE(api->Routes(ctx));
  }
  void TearDown() override { (void)api->Stop(std::chrono::seconds(5)); }

  json Run(const std::string& query, json variables = nullptr) { return RunOn(*api, ctx, answers, query, variables); }

  // Twelve site devices and four discovered ones with names, statuses and
  // host names the filters tell apart.
  void Seed() {
    for (int i = 0; i < 16; ++i) {
      auto d = nwtest::Dev(nw::Sprintf("ACCC8E%06d", i), nw::Sprintf("10.0.0.%d", i + 10));
      d.IsPartOfSite = i < 12;
      d.Name = i % 3 == 0 ? nw::Sprintf("Cam-%d", i) : nw::Sprintf("door-%d", i);
      d.Hostname = nw::Sprintf("host%d.lan", i);
      switch (i % 4) {
        case 0: break;  // no network status: UNKNOWN (code 1)
        case 1: d.NetworkStatus = t::NetworkStatus::NotReachable; break;
        case 2:
          d.NetworkStatus = t::NetworkStatus::Reachable;
          d.CredentialsStatus = true;
          d.HasNwSpecificCredentials = i % 8 == 2;  // else code 5, also shown UNKNOWN
          break;
        case 3: d.NetworkStatus = t::NetworkStatus::Reachable; break;
      }
      Put(d);
    }
  }

  std::string PolicyWithRoot() {
    t::Policy p;
    p.ID = kPolicyA;
    p.Name = "cams";
    p.Tags = std::vector<std::string>{"lobby", "west"};
    p.Settings = t::VexoSettings{};
    p.Settings->RootPassword = "policy-root-Secret-42";
    p.DeviceConnections = std::vector{nwtest::Conn("ACCC8E000000"), nwtest::Conn("ACCC8E000003")};
    p.SiteConnection = t::SitePolicyConnection{};
    t::Policy h;
    h.ID = kHidden;
    h.Name = "system";
    h.Hidden = true;
    h.Settings = t::VexoSettings{};
    h.Settings->FirmwareDeploy = t::FirmwareDeploySetting{t::firmwarepolicy::TuzoWeekly};
    h.DeviceConnections = std::vector{nwtest::Conn("ACCC8E000000")};
    Put(p, h);
    return p.ID;
  }

  nw::Context ctx = nw::Context::Background();
  std::shared_ptr<dm::Handler> api;
  std::string answers;  // every response of the test
};

constexpr const char* kDevicesQuery =
    "query($in: DevicesInputV2!) { devices(input: $in) { totalCount devices { id } } }";

TEST_F(Queries, PagingFiltersAndSortMatchAReferenceOverTheStoredRows) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  if (nwtest::Run("/usr/bin/python3 -c 'import msgpack' >/dev/null 2>&1; echo -n $?") != "0")
    NW_PEER_MISSING("python3-msgpack is not installed");
  Seed();
  auto prop = [](const char* p, json op, const char* c) { return json::array({p, op, c}); };
  // Each case in the reference's terms; the query's input is made from it.
  json cases = json::array({
      {{"partOfSite", true}, {"skip", 2}, {"take", 3}},
      {{"partOfSite", true}, {"take", 0}},
      {{"partOfSite", false}},
      {{"partOfSite", true}, {"restrict", {"ACCC8E000005", "ACCC8E000013", "ACCC8E000001"}},
       {"filter", {{"props", {prop("serial", "Equal", "nope")}}}}},
      {{"partOfSite", false}, {"restrict", {"ACCC8E000013", "ACCC8E000001", "ACCC8E000012"}}},
      {{"partOfSite", true}, {"filter", {{"props", {prop("name", nullptr, "cam")}}}}},
      {{"partOfSite", true}, {"filter", {{"props", {prop("name", nullptr, "cam")}}}}, {"skip", 1}, {"take", 0}},
      {{"partOfSite", true}, {"filter", {{"props", {prop("name", nullptr, "cam")}}}}, {"skip", 5}},
      {{"partOfSite", true}, {"filter", {{"props", {prop("status", "Equal", "UNKNOWN")}}}}},
      {{"partOfSite", true}, {"filter", {{"props", {prop("status", "Equal", "OK")}}}}},
      {{"partOfSite", true},
       {"filter", {{"props", {prop("name", "Contains", "door"), prop("hostname", "NotContains", "host1")}}, {"logic", "AND"}}}},
      {{"partOfSite", true},
       {"filter", {{"props", {prop("name", "Equal", "Cam-3"), prop("serial", "Contains", "0011")}}}}},
      {{"partOfSite", false}, {"filter", {{"props", {prop("name", nullptr, "-")}}}}, {"take", 1}},
  });
  const std::string rows = nwtest::Run(
      "sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) + " " +
      nwtest::ShellQuote("SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"Device\" ORDER BY id") +
      " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py");
  std::ofstream(dir.File("rows.txt")) << rows;
  json want = json::parse(nwtest::Run("/usr/bin/python3 " NW_SOURCE_DIR "/tests/api/devicemanagement/devices_reference.py " +
                                      nwtest::ShellQuote(cases.dump()) + " < " + nwtest::ShellQuote(dir.File("rows.txt"))));
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    json selection = json::object();
    if (c.contains("restrict")) selection["restrict"] = c["restrict"];
    if (c.contains("filter")) {
      json pf = json::array();
      for (const auto& p : c["filter"]["props"]) {
        json f = {{"property", p[0]}, {"comparand", p[2]}};
        if (!p[1].is_null()) f["operator"] = p[1];
        pf.push_back(f);
      }
      selection["filter"] = {{"propertyFilters", pf}};
      if (c["filter"].contains("logic")) selection["filter"]["logicalOperator"] = c["filter"]["logic"];
    }
    json in = {{"sortBy", "serial_ASC"}};
    in[c["partOfSite"].get<bool>() ? "selectionPartOfSite" : "selectionDiscovered"] = selection;
    if (c.contains("skip")) in["skip"] = c["skip"];
    if (c.contains("take")) in["take"] = c["take"];
    json r = Run(kDevicesQuery, {{"in", in}});
    ASSERT_FALSE(r.contains("errors")) << i << ": " << r.dump();
    std::vector<std::string> ids;
    for (const auto& d : r["data"]["devices"]["devices"]) ids.push_back(d["id"]);
    if (c.contains("restrict")) std::sort(ids.begin(), ids.end());
    EXPECT_EQ(r["data"]["devices"]["totalCount"], want[i]["totalCount"]) << i << ": " << c.dump();
    EXPECT_EQ(json(ids), want[i]["ids"]) << i << ": " << c.dump();
  }
}

// Any viewer's paging input: a page, or this request's own error, never the
// store's raise (an internal error and a crash report).
TEST_F(Queries, PagingInputIsAnErrorOfTheRequestNeverAnInternalOne) {
  Seed();
  nwtest::LogCapture logs;
  const char* kRefused = "you cannot specify an offset without a limit";
  struct Case {
    json skip, take;  // null: absent
    const char* error;  // nullptr: a page of `count` devices
    int count;
  } cases[] = {
      {2, nullptr, kRefused, 0},  {2, 0, kRefused, 0},        {2, -1, kRefused, 0},
      {nullptr, nullptr, nullptr, 12}, {0, 0, nullptr, 12},   {0, -3, nullptr, 12},
      {-4, nullptr, nullptr, 12}, {-4, 2, nullptr, 2},         {3, 4, nullptr, 4},
      {11, 5, nullptr, 1},        {50, 5, nullptr, 0},         {2147483647, 2147483647, nullptr, 0},
      {nullptr, 5, nullptr, 5},
  };
  for (const char* sort : {"serial_ASC", "endOfSupport_ASC"}) {
    for (const auto& c : cases) {
      json in = {{"sortBy", sort}, {"selectionPartOfSite", json::object()}};
      if (!c.skip.is_null()) in["skip"] = c.skip;
      if (!c.take.is_null()) in["take"] = c.take;
      json r = Run(kDevicesQuery, {{"in", in}});
      if (c.error) {
        EXPECT_EQ(Msg(r), c.error) << in.dump() << " " << r.dump();
      } else {
        ASSERT_FALSE(r.contains("errors")) << in.dump() << " " << r.dump();
        EXPECT_EQ(r["data"]["devices"]["devices"].size(), static_cast<size_t>(c.count)) << in.dump();
        EXPECT_EQ(r["data"]["devices"]["totalCount"], 12) << in.dump();
      }
    }
  }
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("API panic"), std::string::npos) << m;
}

TEST_F(Queries, RefusalsOfTheTranslationAndTheRegistry) {
  auto devices = [&](json selection, bool partOfSite = true) {
    json in = json::object();
    if (!selection.is_null()) in[partOfSite ? "selectionPartOfSite" : "selectionDiscovered"] = selection;
    return Run(kDevicesQuery, {{"in", in}});
  };
  auto filter = [](const char* property, const char* comparand, const char* op = nullptr) {
    json f = {{"property", property}, {"comparand", comparand}};
    if (op) f["operator"] = op;
    return json{{"filter", {{"propertyFilters", {f}}}}};
  };
  EXPECT_EQ(Msg(devices(nullptr)), "selection need to be set for either discovered or part of site devices");
  EXPECT_EQ(Msg(devices(filter("moniker", "x"))), "coult not build filter unexpected property \"moniker\"");
  EXPECT_EQ(Msg(devices(filter("policyStatus", "Cancelled"))),
            "coult not build filter unexpected device status \"Cancelled\"");
  EXPECT_EQ(Msg(devices(filter("status", "BROKEN"))), "coult not build filter unexpected device status \"BROKEN\"");
  // A property the registry cannot apply: refused once the selection holds a
  // device, an empty answer over an empty selection.
  json empty = devices(filter("manufacturer", "vexo"));
  EXPECT_EQ(empty["data"]["devices"], json({{"totalCount", 0}, {"devices", json::array()}})) << empty.dump();
  Seed();
  json refused = devices(filter("manufacturer", "vexo"));
  EXPECT_NE(Msg(refused).find("unsupported property filter"), std::string::npos) << refused.dump();
  EXPECT_EQ(refused["data"], nullptr);
  // A malformed between comparand: the registry's error, unchanged.
  json malformed = devices(filter("dailyNetworkLoss", "5", "Between"));
  EXPECT_TRUE(malformed.contains("errors")) << malformed.dump();

  // The translation alone.
  using nw::graphql::Value;
  const Value andOp = Value::Enum("AND"), xorOp = Value::Enum("XOR"), between = Value::Enum("Between"),
              like = Value::Enum("Like");
  EXPECT_EQ(dm::toLogicalOperator(nullptr).value(), "OR");
  EXPECT_EQ(dm::toLogicalOperator(&andOp).value(), "AND");
  EXPECT_EQ(dm::toLogicalOperator(&xorOp).error().Message(), "invalid logical operator");
  EXPECT_EQ(dm::toDevicesColumn("name").value(), "SSDPFriendlyName");
  EXPECT_EQ(dm::toDevicesColumn("moniker").value(), "name");
  EXPECT_EQ(dm::toDevicesColumn("uvroCount").error().Message(), "unexpected column \"uvroCount\"");
  EXPECT_EQ(dm::toDevicesProperty("policyTags").value(), "devicePropertyPolicyTags");
  EXPECT_EQ(dm::toDevicesFilterOperator(nullptr).value(), "");
  EXPECT_EQ(dm::toDevicesFilterOperator(&between).value(), "[,]");
  EXPECT_EQ(dm::toDevicesFilterOperator(&like).error().Message(), "unsupported filter operator Like");
  EXPECT_EQ(dm::toPolicyStatus("Applying").value(), "4");
  EXPECT_EQ(dm::toDeviceStatus("NO_ROOT_CREDENTIALS").value(), "2");
}

TEST_F(Queries, ConnectionGuards) {
  Seed();
  PolicyWithRoot();
  const std::string in = R"(input: {selectionPartOfSite: {}})";
  struct Case {
    std::string query;
    std::string error;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"{ devices(" + in + ") { devices { ... on VexoDevice { policyConnections { policy { deviceConnections { statusText } } } } } } }",
       "device connections in query"},
      {"{ devices(" + in + ") { devices { ... on VexoDevice { policyConnections { policy { dc: name } } } } } }", ""},
      {"{ devices(" + in + ") { devices { ... on VexoDevice { policyConnections { policy { deviceConnections: name } } } } } }",
       "device connections in query"},
      {"{ devices(" + in + ") { devices { ...F } } } fragment F on VexoDevice { policyConnections { policy { deviceConnections { statusText } } } }",
       ""},
      {"{ policies { a: deviceConnections { statusText } b: deviceConnections { statusText } } }",
       "more than one device connections in query"},
      {"{ policies { deviceConnections { statusText } } }", ""},
      {"{ policies { deviceConnections { device { ... on VexoDevice { policyConnections { policy { deviceConnections { statusText } } } } } } } }",
       "more than one device connections in query"},
      // In separate sibling subtrees: not counted together.
      {"{ policies { siteConnection { policy { deviceConnections { statusText } } } deviceConnections { statusText } } }",
       ""},
  };
  for (const auto& c : cases) {
    json r = Run(c.query);
    if (c.error.empty())
      EXPECT_FALSE(r.contains("errors")) << c.query << "\n" << r.dump();
    else
      EXPECT_EQ(Msg(r), c.error) << c.query;
  }
}

TEST_F(Queries, PoliciesHideTheHiddenAndNeverShowPasswords) {
  Seed();
  PolicyWithRoot();
  const std::string q =
      "query($in: PoliciesInputV2) { policies(input: $in) { id name tags settings { rootPasswordSet } "
      "siteConnection { policy { id } } deviceConnections { status device { id } policy { name } } } }";
  json all = Run(q);
  ASSERT_EQ(all["data"]["policies"].size(), 1u) << all.dump();
  const json& p = all["data"]["policies"][0];
  EXPECT_EQ(p["id"], kPolicyA);
  EXPECT_EQ(p["settings"]["rootPasswordSet"], true);
  EXPECT_EQ(p["siteConnection"]["policy"]["id"], kPolicyA);
  EXPECT_EQ(p["deviceConnections"], json::parse(R"([{"status":"Pending","device":{"id":"ACCC8E000000"},"policy":{"name":"cams"}},
    {"status":"Pending","device":{"id":"ACCC8E000003"},"policy":{"name":"cams"}}])"));

  EXPECT_EQ(Run(q, {{"in", {{"id", kHidden}}}})["data"]["policies"], json::array());
  EXPECT_EQ(Run(q, {{"in", {{"tags", {"west"}}}}})["data"]["policies"].size(), 1u);
  EXPECT_EQ(Run(q, {{"in", {{"tags", {"west", "east"}}}}})["data"]["policies"], json::array());
  // The UUID forms; the 32-digit one too.
  for (std::string id : {std::string("{") + kPolicyA + "}", std::string("urn:uuid:") + kPolicyA,
                         std::string("0b5f6a3e1c2d4e5f8a9b0c1d2e3f4a5b")})
    EXPECT_FALSE(Run(q, {{"in", {{"id", id}}}}).contains("errors")) << id;
  EXPECT_EQ(Msg(Run(q, {{"in", {{"id", "0b5f6a3e"}}}})), "policy id is not in a valid UUID format");
  EXPECT_EQ(Msg(Run(q, {{"in", {{"id", std::string(4097, 'a')}}}})), "invalid policy inputs");
  // The UUID is checked before the guard.
  EXPECT_EQ(Msg(Run("{ policies(input: {id: \"x\"}) { a: deviceConnections { statusText } b: deviceConnections { "
                      "statusText } } }")),
            "policy id is not in a valid UUID format");

  // A device whose only other policy is hidden and carries firmware
  // settings: one connection shown, the firmware policy from the hidden one.
  json d = Run("{ devices(input: {selectionPartOfSite: {restrict: [\"ACCC8E000000\"]}}) { devices { id "
               "... on VexoDevice { policyConnections { policy { name } } firmware { policy { rule } } } } } }");
  EXPECT_EQ(d["data"]["devices"]["devices"][0]["policyConnections"], json::parse(R"([{"policy":{"name":"cams"}}])"))
      << d.dump();
  EXPECT_EQ(answers.find("policy-root-Secret-42"), std::string::npos);
}

TEST_F(Queries, DeviceSelectionOfTheMutations) {
  Seed();
  using nw::graphql::FromNlohmann;
  dm::Resolver r;
  r.devicesHandler = registry;
  auto ids = [&](const json& sel) {
    nw::graphql::Value v = FromNlohmann(sel);
    return dm::getDeviceIDsFromDeviceSelection(r, sel.is_null() ? nullptr : &v);
  };
  EXPECT_EQ(ids(nullptr).error().Message(), "no device selection provided");
  EXPECT_EQ(ids({{"restrict", json::array()}}).error().Message(), "restrict list empty, missing device IDs");
  EXPECT_EQ(ids({{"restrict", {"A"}}, {"filter", json::object()}}).error().Message(),
            "you cannot combine restrict and filter");
  EXPECT_EQ(ids({{"restrict", {"A", std::string(4097, 'x')}}}).error().Message(),
            "one or more device IDs exceed input length");
  EXPECT_EQ(ids({{"restrict", {"B", "A", "B"}}}).value(), (std::vector<std::string>{"B", "A", "B"}));
  auto all = ids(json::object()).value();
  EXPECT_EQ(all.size(), 12u);
  EXPECT_EQ(ids({{"filter", {{"logicalOperator", "XOR"}}}}).error().Message(),
            "failed to build filter: invalid logical operator");
  nw::graphql::Value f = FromNlohmann(json{{"filter", {{"propertyFilters", {{{"property", "name"}, {"comparand", "cam"}}}}}}});
  auto cams = dm::getDeviceIDsFromDeviceSelection(r, &f).value();
  std::sort(cams.begin(), cams.end());
  EXPECT_EQ(cams, (std::vector<std::string>{"ACCC8E000000", "ACCC8E000003", "ACCC8E000006", "ACCC8E000009"}));
}


// Every object type of the devices and policies answers, read through
// graphql-js: each document validated by it against the introspected
// schema, then posted over HTTP.
class QueriesPeer : public Queries {
 protected:
  void SetUp() override {
    Queries::SetUp();
    if (!nwtest::HaveTool("node") || !std::ifstream(NW_SOURCE_DIR "/tests/node_modules/graphql/package.json").good())
      NW_PEER_MISSING("node with the npm test peers (tests/node_modules) is not installed");
    dm::HandlerDeps deps;
    deps.resolver.devicesHandler = registry;
    deps.resolver.policyHandler = std::make_shared<StorePolicies>(store);
    deps.resolver.database = db;
    deps.allowUnauthorizedUser = true;
    open = dm::Handler::New(std::move(deps));
    auto routes = open->Routes(ctx);
    ASSERT_TRUE(routes);
    http = std::make_unique<nw::http::Server>(routes->second);
    auto l = nw::http::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().Message();
    url = "http://127.0.0.1:" + std::to_string(l->Port()) + "/query";
    ASSERT_TRUE(http->Serve(std::move(*l)));
  }
  void TearDown() override {
    if (http) (void)http->Shutdown(std::chrono::seconds(2));
    if (open) (void)open->Stop(std::chrono::seconds(2));
    Queries::TearDown();
  }

  json Node(const json& items) {
    const json args = {{"token", nullptr}, {"items", items}};
    std::string out = nwtest::Run("node " NW_SOURCE_DIR "/tests/api/devicemanagement/peer.mjs queries " +
                                  nwtest::ShellQuote(url) + " " + nwtest::ShellQuote(args.dump()) + " 2>&1");
    answers += out;
    json j = json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << out.substr(0, 2000);
    return j.is_array() ? j : json::array();
  }

  // A site device with every stored part the API shows, and an ONVIF one.
  void SeedFull() {
    auto d = nwtest::Dev("ACCC8E0000AA", "127.0.0.1");
    d.ExternalIP = "192.0.2.7";
    d.IsPartOfSite = true;
    d.NetworkStatus = t::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    d.HasNwSpecificCredentials = true;
    d.Username = "root";
    d.Password = "device-pass-Secret-7";
    d.HardwareID = "7A1.2";
    d.SalesUnitID = 44;
    d.FirmwareVersion = "11.1.0";
    d.InactiveFirmwareVersion = "10.12.0";
    d.FirmwareInformation = t::FirmwareInformation{t::FirmwareTrack{"LTS_2024", true, "11.5.0"}, false, "11.5.0", false};
    d.Snapshot = std::vector<uint8_t>{0xff, 0xd8, 0xff};
    d.HTTPSStatus = t::HTTPSStatus::Supported;
    d.Warranty = t::Warranty{"2024-01-01", "2027-01-01", 3, t::WarrantyState::NotSet};
    t::InstalledApplication app;
    app.Name = "people-counter";
    app.ID = 12;
    app.Status = t::applicationstatus::Idle;
    app.Version = "1.2";
    d.InstalledApplications = std::vector{app};
    t::DesiredApplication da;
    da.ID = 12;
    da.Version = "1.3";
    da.APIKeyToBin = "app-key-Secret-9";
    d.DesiredApplications = std::vector{da};
    t::ApplicationDeployment ad;
    ad.ID = 12;
    ad.ToVersion = "1.3";
    ad.State = t::applicationdeploymentstate::Ongoing;
    ad.StateChanged = nw::Must(nw::ParseRFC3339("2024-03-01T10:00:00Z"));
    d.ApplicationDeploys = std::vector{ad};
    t::FirmwareDeploy fd;
    fd.FromVersion = "11.0.0";
    fd.ToVersion = "11.1.0";
    fd.State = t::firmwaredeploystate::WaitForOnline;
    fd.StateChanged = nw::Must(nw::ParseRFC3339("2024-03-02T10:00:00Z"));
    d.FirmwareDeploy = fd;
    d.Firmware = t::Firmware{};
    d.Firmware->IsUnsupported = true;
    t::DeviceRemoteAccessStatusAndConfig ra;
    ra.Status = t::RemoteAccessStatus::EnabledOffline;
    ra.AccessPermissions = t::DeviceRemoteAccessPermissions{.Video = true, .Audio = false, .HTTPTunneling = true};
    d.RemoteAccessStatus = ra;
    auto onvif = nwtest::Dev("00408C000001", "127.0.0.1");
    onvif.ExternalIP = "192.0.2.8";
    onvif.DeviceType = "ONVIF";
    onvif.IsPartOfSite = true;
    t::DeviceModel model;
    model.HardwareID = t::HardwareID("7A1.2");
    model.Firmware = t::DeviceModelFirmware{};
    for (const char* v : {"10.12.0", "11.1.0", "11.5.0"}) {
      t::FirmwareInfo f;
      f.Version = v;
      f.Track = "LTS_2024";
      f.IsLatest = true;
      f.FirmwareID = 100;
      f.APIKeyToBin = "fw-key-Secret-3";
      model.Firmware->Final.push_back(f);
    }
    t::DeviceModelBySalesUnit unit;
    unit.SalesUnitID = "44";
    unit.EndOfSupport = "2030-01-01";
    Put(d, onvif, model, unit);
    t::Policy p;
    p.ID = kPolicyA;
    p.Name = "cams";
    p.Settings = t::VexoSettings{};
    p.Settings->RootPassword = "policy-root-Secret-42";
    p.Settings->FirmwareDeploy = t::FirmwareDeploySetting{t::firmwarepolicy::OrloRecommended};
    p.Settings->ApplicationDeploy = t::ApplicationDeploySetting{{12}};
    auto c = nwtest::Conn("ACCC8E0000AA", t::PolicyStatus::AppliedWithError);
    c.DetailedStatus = {{t::vexosettings::SSH, t::DetailedSettingStatus::DeviceNotAvailable, "no ssh"},
                        {t::vexosettings::FirmwareDeploy, t::DetailedSettingStatus::Success, ""}};
    p.DeviceConnections = std::vector{c, nwtest::Conn("00408C000001")};
    p.SiteConnection = t::SitePolicyConnection{};
    Put(p);
  }

  std::shared_ptr<dm::Handler> open;
  std::unique_ptr<nw::http::Server> http;
  std::string url;
};

TEST_F(QueriesPeer, GuardTable) {
  Seed();
  PolicyWithRoot();
  const std::string in = "(input: {selectionPartOfSite: {}})";
  json r = Node(json::array({
      {{"query", "{ devices" + in + " { devices { ... on VexoDevice { policyConnections { policy { deviceConnections { statusText } } } } } } }"}},
      {{"query", "query { devices" + in + " { devices { ...F } } } fragment F on VexoDevice { policyConnections { policy { deviceConnections { statusText } } } }"}},
      {{"query", "{ policies { a: deviceConnections { statusText } b: deviceConnections { statusText } } }"}},
      {{"query", "{ policies { a: deviceConnections { statusText } } }"}},
  }));
  ASSERT_EQ(r.size(), 4u);
  for (const auto& x : r) EXPECT_EQ(x["invalid"], json::array()) << x.dump();
  EXPECT_EQ(r[0]["body"]["errors"][0]["message"], "device connections in query");
  EXPECT_FALSE(r[1]["body"].contains("errors")) << r[1].dump();
  EXPECT_EQ(r[1]["body"]["data"]["devices"]["devices"].size(), 12u);
  EXPECT_EQ(r[2]["body"]["errors"][0]["message"], "more than one device connections in query");
  EXPECT_EQ(r[3]["body"]["data"]["policies"][0]["a"].size(), 2u) << r[3].dump();
}

constexpr const char* kEveryField = R"(
fragment Common on DeviceInterface { id name bonjourName moniker comment serial address deviceType manufacturer
  modelName modelNumber modelDescription presentationUrl hostname firmwareVersion isPartOfSite ipViaDHCP present
  credentialsStatus dailyNetworkLoss status }
fragment Back on Policy { deviceConnections { status } siteConnection { policy { id } } }
fragment Conn on DevicePolicyConnection { status statusText statusChanged detailedStatus { setting status statusText } }
fragment Pol on Policy { id name notes tags manual intervalSchedule { start end }
  settings { bonjour ftp ssh korviV2 upnp upnpNatTraversal zeroConf httpAuthentication anonymousLogin systemLog audio
             rootPasswordSet applicationDeploy { applications } } }
query {
  devices(input: {sortBy: serial_ASC, selectionPartOfSite: {}}) { totalCount devices { __typename ...Common
    ... on VexoDevice {
      firmwareInformation { track { name isLatest latestVersion } isLatest latestVersion isUnknown }
      installedApplications { appId name niceName version status configurationPage operationsBlocked isPrebundled }
      desiredFirmwareVersion
      firmware { policy { rule displayName hasSelectableFirmware }
                 selected { version track category willFactoryDefault firmwareId willRollback }
                 rollbackSelectable { version willRollback }
                 selectable { version track category willFactoryDefault firmwareId willRollback }
                 hasAvailableRecommendedUpgrade isUnsupported lastUpgradeAt }
      desiredApplications { appId version }
      firmwareDeploy { fromVersion toVersion state stateChanged statusCategory }
      applicationDeploys { appId fromVersion toVersion state stateChanged status }
      warranty { warrantyStartDate warrantyDate warrantyYears endOfSupport endOfLife state }
      hasDefaultPassword snapshot
      policyConnections { ...Conn device { id } policy { ...Pol ...Back } }
      isSupported factoryDefaulted isRootPasswordNotSet
      remoteAccessStatus { status pubKey accessPermissions signalingServer { url fingerPrint } }
      httpsStatus } } }
  policies { ...Pol siteConnection { policy { id name } }
    deviceConnections { ...Conn policy { id } device { __typename ...Common ... on VexoDevice { policyConnections { status } } } } }
})";

TEST_F(QueriesPeer, EveryObjectTypeReadBack) {
  SeedFull();
  json r = Node(json::array({{{"query", kEveryField}}}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["invalid"], json::array());
  const json& body = r[0]["body"];
  ASSERT_FALSE(body.contains("errors")) << body.dump();
  const json& devs = body["data"]["devices"]["devices"];
  ASSERT_EQ(devs.size(), 2u) << body.dump();
  const json& onvif = devs[0];
  const json& vexo = devs[1];
  EXPECT_EQ(onvif["__typename"], "OnvifDevice");
  EXPECT_EQ(onvif["address"], "127.0.0.1");
  EXPECT_EQ(vexo["__typename"], "VexoDevice");
  EXPECT_EQ(vexo["address"], "192.0.2.7");
  EXPECT_EQ(vexo["status"], "OK");
  EXPECT_EQ(vexo["snapshot"], "/9j/");
  EXPECT_EQ(vexo["installedApplications"][0]["status"], "Running");
  EXPECT_EQ(vexo["firmwareDeploy"], json::parse(R"({"fromVersion":"11.0.0","toVersion":"11.1.0","state":"WaitForOnline",
    "stateChanged":"2024-03-02T10:00:00Z","statusCategory":null})"));
  EXPECT_EQ(vexo["applicationDeploys"][0]["state"], "Ongoing");
  // The database-paged list carries no sales-unit facts (the registry's
  // rule); the filtered list does.
  EXPECT_EQ(vexo["warranty"], json::parse(R"({"warrantyStartDate":"2024-01-01","warrantyDate":"2027-01-01",
    "warrantyYears":3,"endOfSupport":null,"endOfLife":null,"state":"SUCCESS"})"));
  json filtered = Node(json::array({{{"query", "{ devices(input: {selectionPartOfSite: {restrict: [], filter: {}}}) { "
                                                "devices { id ... on VexoDevice { warranty { endOfSupport } } } } }"}}}));
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["body"]["data"]["devices"]["devices"][1]["warranty"]["endOfSupport"], "2030-01-01")
      << filtered.dump();
  EXPECT_EQ(vexo["remoteAccessStatus"]["accessPermissions"], json({"VIDEO", "HTTP_TUNNELING"}));
  EXPECT_EQ(vexo["httpsStatus"], "SUPPORTED");
  EXPECT_EQ(vexo["firmware"]["policy"]["rule"], "ORLO_RECOMMENDED");
  EXPECT_EQ(vexo["firmware"]["isUnsupported"], true);
  EXPECT_EQ(vexo["firmware"]["selectable"].size(), 2u);
  EXPECT_EQ(vexo["firmware"]["rollbackSelectable"]["version"], "10.12.0");
  const json& conn = vexo["policyConnections"][0];
  EXPECT_EQ(conn["device"]["id"], "ACCC8E0000AA");  // the device itself
  EXPECT_EQ(conn["status"], "AppliedWithError");
  EXPECT_EQ(conn["detailedStatus"], json::parse(R"([{"setting":"SSH","status":"DEVICE_NOT_AVAILABLE","statusText":"no ssh"}])"));
  EXPECT_EQ(conn["policy"]["deviceConnections"], json::array());
  EXPECT_EQ(conn["policy"]["siteConnection"], nullptr);
  EXPECT_EQ(conn["policy"]["settings"]["rootPasswordSet"], true);
  EXPECT_EQ(conn["policy"]["settings"]["applicationDeploy"]["applications"], json({12}));

  const json& pol = body["data"]["policies"][0];
  EXPECT_EQ(pol["siteConnection"]["policy"]["id"], kPolicyA);
  ASSERT_EQ(pol["deviceConnections"].size(), 2u);
  EXPECT_EQ(pol["deviceConnections"][0]["policy"]["id"], kPolicyA);
  EXPECT_EQ(pol["deviceConnections"][0]["device"]["policyConnections"], json::array());  // without policies
  EXPECT_EQ(pol["deviceConnections"][1]["device"]["__typename"], "OnvifDevice");

  for (const char* secret : {"policy-root-Secret-42", "device-pass-Secret-7", "app-key-Secret-9", "fw-key-Secret-3"})
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace nwtest::dm

namespace nwtest::dm {
namespace {

TEST_F(Queries, SystemSummaryOverTheRegistry) {
  Seed();
  PolicyWithRoot();
  json r = Run("{ systemSummary { deviceTotalCount devicesOffline policyDistributions { policyName deviceCount } "
               "warrantyExpirationDistribution(input: {timeunit: YEAR}) { unknown } } }");
  ASSERT_EQ(Msg(r), "no error") << r.dump();
  // Twelve site devices, three of them lost; the hidden policy left out.
  EXPECT_EQ(r["data"]["systemSummary"], json::parse(R"({"deviceTotalCount":12,"devicesOffline":3,
      "policyDistributions":[{"policyName":"cams","deviceCount":2}],"warrantyExpirationDistribution":{"unknown":12}})"));
}

TEST_F(Queries, SystemLogsAndSnapshots) {
  auto log = nw::systemlog::Handler::New(store, "site-1", nullptr);
  dm::HandlerDeps deps;
  deps.resolver.devicesHandler = registry;
  deps.resolver.systemLogHandler = log;
  auto h = dm::Handler::New(std::move(deps));
  ASSERT_TRUE(h->Routes(ctx));
  auto run = [&](const std::string& q) {
    nw::graphql::GraphQLRequest req;
    req.query = q;
    return json::parse(h->Server()->Run(req, dm::IdentityContext({"user-1", {"orl_admin"}}), ctx));
  };
  for (int i = 0; i < 3; ++i) log->UserAttached(nw::Sprintf("user-%d", i), i + 1);
  json all = run("{ systemLogs(input: {}) { totalCount systemLogs { why who level } } }");
  ASSERT_EQ(all["data"]["systemLogs"]["totalCount"], 3) << all.dump();
  ASSERT_EQ(all["data"]["systemLogs"]["systemLogs"].size(), 3u);
  EXPECT_EQ(all["data"]["systemLogs"]["systemLogs"][0]["why"], "USER_ATTACHED_TO_NW");
  EXPECT_EQ(all["data"]["systemLogs"]["systemLogs"][0]["who"], "user-2");  // newest first
  EXPECT_EQ(run("{ systemLogs(input: {skip: 1, take: 1}) { systemLogs { who } } }")["data"]["systemLogs"]["systemLogs"],
            json::parse(R"([{"who":"user-1"}])"));
  EXPECT_EQ(run("{ systemLogs(input: {skip: 3}) { totalCount systemLogs { who } } }")["data"]["systemLogs"],
            json::parse(R"({"totalCount":3,"systemLogs":[]})"));

  // An unknown device: no picture and no error; a known one asks the
  // registry, whose error is the answer.
  EXPECT_EQ(run("{ fetchSnapshot(input: {deviceId: \"NOPE\", format: CIF4}) { data } }"),
            json::parse(R"({"data":{"fetchSnapshot":{"data":null}}})"));
  Put(nwtest::Dev("ACCC8E000001"));
  json r = run("{ fetchSnapshot(input: {deviceId: \"ACCC8E000001\", format: CIF4}) { data } }");
  EXPECT_EQ(Msg(r), "failed to get a snapshot: device snapshots are not in this build") << r.dump();
  (void)h->Stop(std::chrono::seconds(2));
}

}  // namespace
}  // namespace nwtest::dm

namespace nwtest::dm {
namespace {

// The site query over the site record handler, the proxy handler and a
// device-account policy that the test answers.
TEST_F(Queries, Site) {
  Seed();
  PolicyWithRoot();
  t::Policy other;
  other.ID = "2b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  other.Name = "doors";
  other.Tags = std::vector<std::string>{"east"};
  other.Settings = t::VexoSettings{};
  other.DeviceConnections = std::vector<t::DevicePolicyConnection>{};
  t::Site s;
  s.ID = "9c1d2e3f-0b5f-4a3e-8c2d-4e5f8a9b0c1d";
  s.Name = "Lobby";
  s.HasInternetConnection = true;
  s.IPRanges = std::vector<t::IPRanges>{{"r1", "office", {"10.0.0.0/30"}}, {"r2", "bad", {"10.0.0.300"}}};
  t::SupportedApplication shown, hidden, bundled;
  shown.ID = 1;
  shown.Name = "shown";
  hidden.ID = 2;
  hidden.Hidden = true;
  bundled.ID = 3;
  bundled.IsPrebundled = true;
  s.SupportedApplications = std::vector{shown, hidden, bundled};
  s.ConnectionURLs = "10.0.0.5:37081,10.0.0.6";
  s.OrganizationID = "org-1";
  s.RemoteAccessStatus = t::RemoteAccessStatus::EnabledOnline;
  Put(other, s);

  auto cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "nwhost", {}, dir.path);
  auto proxies = nw::httpproxy::Handler::New(cfg);
  ASSERT_TRUE(proxies->SetProxy("http://px:Proxy-Secret-5@proxy.lan:3128"));
  auto siteHandler = nw::site::Handler::New(db, store, proxies, cfg, "quaybox", 37443, 4144, 1000, nullptr, nullptr,
                                            {.WorkDir = dir.path, .Interfaces = [] {
                                               return nw::Result<std::vector<nw::network::Interface>>(
                                                   std::vector<nw::network::Interface>{});
                                             }});
  ASSERT_TRUE(siteHandler->Init());
  auto accounts = std::make_shared<Accounts>();
  dm::HandlerDeps deps;
  deps.resolver.devicesHandler = registry;
  deps.resolver.policyHandler = std::make_shared<StorePolicies>(store);
  deps.resolver.siteHandler = siteHandler;
  deps.resolver.httpProxyHandler = proxies;
  deps.resolver.configHandler = cfg;
  deps.resolver.deviceAccountHandler = accounts;
  deps.resolver.track = "experimental-foo";
  auto h = dm::Handler::New(std::move(deps));
  ASSERT_TRUE(h->Routes(ctx));
  auto run = [&](const std::string& q, json variables = nullptr) {
    return RunOn(*h, ctx, answers, q, variables, {"orl_viewer"});
  };
  json r = run("{ site { id name comment connectToCloud hasInternet isConnectedToCloud version basicAuthAllowed proxyUrl "
               "updateTrack maxDevices maxParallelFirmwareDeployments maxConfigurableParallelFirmwareDeployments "
               "ipRanges { id name ipCount } supportedApplications { id name } localIPs { count items { ip port } } "
               "organizationID organizationName remoteAccess { status } automaticDeviceDiscovery isUVRO zmoCompat "
               "deviceUsersMaintainedByTheSystem { username appliedSuccessCount appliedFailedCount } "
               "allPolicies { name } sitePolicies { policy { name deviceConnections { device { id } } } } } }");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  json site = r["data"]["site"];
  EXPECT_EQ(site["allPolicies"].size(), 2u);  // the hidden one left out
  site.erase("allPolicies");
  EXPECT_EQ(site, json::parse(R"({"id":"9c1d2e3f-0b5f-4a3e-8c2d-4e5f8a9b0c1d","name":"Lobby","comment":"",
    "connectToCloud":false,"hasInternet":true,"isConnectedToCloud":true,"version":)" +
                              json(site["version"]).dump() + R"(,"basicAuthAllowed":false,
    "proxyUrl":"http://px:xxxxx@proxy.lan:3128","updateTrack":"experimental-foo","maxDevices":1000,
    "maxParallelFirmwareDeployments":1,"maxConfigurableParallelFirmwareDeployments":100,
    "ipRanges":[{"id":"r1","name":"office","ipCount":4},{"id":"r2","name":"bad","ipCount":0}],
    "supportedApplications":[{"id":1,"name":"shown"}],
    "localIPs":{"count":2,"items":[{"ip":"10.0.0.5","port":37081},{"ip":"10.0.0.6","port":37080}]},
    "organizationID":"org-1","organizationName":null,"remoteAccess":{"status":"ENABLED_ONLINE"},
    "automaticDeviceDiscovery":false,"isUVRO":false,"zmoCompat":false,
    "deviceUsersMaintainedByTheSystem":[{"username":"op","appliedSuccessCount":3,"appliedFailedCount":1}],
    "sitePolicies":[{"policy":{"name":"cams","deviceConnections":[{"device":{"id":"ACCC8E000000"}},{"device":{"id":"ACCC8E000003"}}]}}]})"));

  // allPolicies narrowed by its input, written in the query or through a
  // variable; sitePolicies never.
  auto names = [](const json& r) {
    std::vector<std::string> out;
    for (const auto& p : r["data"]["site"]["allPolicies"]) out.push_back(p["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(run("{ site { allPolicies(input: {tags: [\"east\"]}) { name } sitePolicies { policy { name } } } }")),
            std::vector<std::string>{"doors"});
  EXPECT_EQ(names(run("query($p: PoliciesInput) { site { allPolicies(input: $p) { name } } }", {{"p", {{"tags", {"west"}}}}})),
            std::vector<std::string>{"cams"});
  EXPECT_EQ(names(run("query($p: PoliciesInput) { site { allPolicies(input: $p) { name } } }", {{"p", nullptr}})),
            (std::vector<std::string>{"cams", "doors"}));
  EXPECT_EQ(names(run(std::string("{ site { allPolicies(input: {id: \"") + kPolicyA + "\"}) { name } } }")),
            std::vector<std::string>{"cams"});
  EXPECT_EQ(Msg(run("{ site { allPolicies(input: {id: 7}) { name } } }")), "invalid allPolicies input");
  EXPECT_EQ(Msg(run("{ site { allPolicies { a: deviceConnections { status } b: deviceConnections { status } } } }")),
            "more than one device connections in query");
  accounts->fail = true;
  EXPECT_EQ(Msg(run("{ site { id } }")), "failed to run ListAccountsInPasswordPolicy err: store closed");
  EXPECT_EQ(answers.find("Proxy-Secret-5"), std::string::npos);
  EXPECT_EQ(answers.find("policy-root-Secret-42"), std::string::npos);
  (void)h->Stop(std::chrono::seconds(2));
}

}  // namespace
}  // namespace nwtest::dm

namespace nwtest::dm {
namespace {

// The report generator's answer, and what it was asked.
struct Report : dm::SystemReportGenerator {
  nw::Result<std::string> GenerateFromAPI(const std::string& text, std::optional<int64_t> max) override {
    asked.emplace_back(text, max);
    if (max && *max < 10) return nw::Err("encoded file too large: %d bytes, %d maximum", int64_t{10}, *max);
    return base64;
  }
  std::string base64;
  std::vector<std::pair<std::string, std::optional<int64_t>>> asked;
};

TEST_F(Queries, SystemReportAnsweredWholeBeyondTheCommonResponseLimit) {
  auto report = std::make_shared<Report>();
  // More than the 64 MiB every other operation may answer.
  report->base64.assign((size_t{65} << 20) + 3, 'A');
  report->base64.replace(report->base64.size() - 2, 2, "==");
  dm::HandlerDeps deps;
  deps.resolver.systemReport = report;
  auto h = dm::Handler::New(std::move(deps));
  ASSERT_TRUE(h->Routes(ctx));
  auto run = [&](const std::string& q) {
    nw::graphql::GraphQLRequest req;
    req.query = q;
    return h->Server()->Run(req, dm::IdentityContext({"user-1", {"orl_admin"}}), ctx);
  };
  std::string text = run("mutation { generateSystemReport(input: {text: \"broken since noon\"}) { base64 } }");
  json r = json::parse(text);
  ASSERT_FALSE(r.contains("errors")) << text.substr(0, 500);
  EXPECT_EQ(r["data"]["generateSystemReport"]["base64"].get<std::string>(), report->base64);
  json small = json::parse(run("mutation { generateSystemReport(input: {text: \"x\", maxFileSize: 5}) { base64 } }"));
  EXPECT_EQ(Msg(small), "encoded file too large: 10 bytes, 5 maximum");
  ASSERT_EQ(report->asked.size(), 2u);
  EXPECT_EQ(report->asked[0], (std::pair<std::string, std::optional<int64_t>>{"broken since noon", std::nullopt}));
  EXPECT_EQ(report->asked[1].second, 5);
  (void)h->Stop(std::chrono::seconds(2));

  // Without a report generator the mutation says so.
  auto none = dm::Handler::New({});
  ASSERT_TRUE(none->Routes(ctx));
  nw::graphql::GraphQLRequest req;
  req.query = "mutation { generateSystemReport(input: {text: \"x\"}) { base64 } }";
  EXPECT_EQ(Msg(json::parse(none->Server()->Run(req, dm::IdentityContext({"user-1", {"orl_admin"}}), ctx))),
            "the system report is not in this build");
  (void)none->Stop(std::chrono::seconds(2));
}

}  // namespace
}  // namespace nwtest::dm
