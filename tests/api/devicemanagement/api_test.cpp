// The endpoint in process: the permission rule and the forbidden answer,
// the entries and their user events, the recovery of a raise, the steps
// this build lacks, the limits, and what the log shows of a query.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "graphql/json.hpp"
#include "support/support.hpp"

namespace nwtest::dm {
namespace {

using nw::graphql::Value;

// The root fields a viewer may call: every other one needs orl_admin, and
// triggerDeviceDiscovery needs nothing.
const std::set<std::string> kViewerFields = {"devices",  "policies", "site",      "systemLogs",       "systemSummary",
                                             "about",    "tasks",    "taskGroup", "firmwarePolicies", "deviceDiscoveryResult"};

TEST(RootFields, EveryRootFieldOfTheSchemaHasItsEntryAndPermissionRule) {
  auto schema = nw::apischema::MustBuildSchema();
  std::set<std::pair<std::string, std::string>> inSchema;
  for (const auto* t : {schema->query_type(), schema->mutation_type(), schema->subscription_type()}) {
    for (const auto& f : t->fields) {
      inSchema.insert({t->name, f.name});
      const auto* d = f.FindDirective("permissions");
      if (f.name == "triggerDeviceDiscovery") {
        EXPECT_EQ(d, nullptr);
        continue;
      }
      ASSERT_NE(d, nullptr) << f.name;
      std::vector<std::string> ops;
      for (const auto& v : d->Argument("operations")->AsList()) ops.push_back(v.Text());
      std::vector<std::string> want = {"orl_admin"};
      if (kViewerFields.count(f.name)) want.push_back("orl_viewer");
      EXPECT_EQ(ops, want) << f.name;
    }
  }
  EXPECT_EQ(inSchema.size(), 48u);
  std::set<std::pair<std::string, std::string>> entries;
  for (const auto& rf : nw::devicemanagement::RootFields()) {
    entries.insert({std::string(rf.type), std::string(rf.field)});
    // The entry is the field in upper camel case ("Ip" is written "IP").
    std::string want(rf.field);
    want[0] = static_cast<char>(std::toupper(want[0]));
    if (auto at = want.find("Ip"); at != std::string::npos) want.replace(at, 2, "IP");
    EXPECT_EQ(rf.entry, want);
  }
  entries.insert({"Subscription", "deviceDiscoveryResult"});
  EXPECT_EQ(entries, inSchema);
}

TEST(Permissions, ForbiddenAnswerNullsTheFieldAndNeverCallsItsStep) {
  Api api;
  json got = api.Run("mutation { restartDevice(input: {id: \"A\"}) { __typename } }", {"orl_viewer"});
  ASSERT_EQ(got["errors"].size(), 1u) << got.dump();
  EXPECT_EQ(got["errors"][0]["message"], "Insufficient privileges. User is [orl_viewer], required [orl_admin]");
  EXPECT_EQ(got["errors"][0]["extensions"], json({{"status", 403}, {"code", "FORBIDDEN"}}));
  EXPECT_EQ(got["errors"][0]["path"], json({"restartDevice"}));
  EXPECT_TRUE(got["data"].is_null());
  EXPECT_EQ(api.Count("restartDevice"), 0);
  EXPECT_TRUE(api.events->Calls().empty());

  // An empty grant lists []; other fields of the same request are
  // unaffected.
  got = api.Run("{ about { __typename } }", {});
  EXPECT_EQ(got["errors"][0]["message"], "Insufficient privileges. User is [], required [orl_admin orl_viewer]");
  got = api.Run("{ about { __typename } fetchSnapshot(input: {deviceId: \"A\", format: CIF4}) { __typename } }", {"orl_viewer"});
  ASSERT_EQ(got["errors"].size(), 1u) << got.dump();
  EXPECT_EQ(got["data"], json({{"about", {{"__typename", "AboutPayload"}}}, {"fetchSnapshot", nullptr}}));
  EXPECT_EQ(api.Count("about"), 1);
}

TEST(OwnSteps, AboutAndTriggerDeviceDiscovery) {
  Api api(/*own=*/true);
  EXPECT_EQ(api.Run("{ about { schemaVersion } }", {"orl_viewer"})["data"], json::parse(R"({"about":{"schemaVersion":"10.0.2"}})"));
  json got = api.Run("mutation { triggerDeviceDiscovery { empty } }", {}, "user-7");
  EXPECT_EQ(got, json::parse(R"({"data":{"triggerDeviceDiscovery":{"empty":null}}})"));
  EXPECT_EQ(api.discovery->calls.load(), 1);
  auto calls = api.events->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0].Operation, "device-discovery-triggered");
  EXPECT_EQ(calls[0][0].UserID, "user-7");
  EXPECT_EQ(calls[0][0].Timestamp, api.time->Now());
  EXPECT_EQ(calls[0][0].Data, nw::devicemanagement::UserEventData{});
}

TEST(Entries, StepsNotInThisBuildAnswerSo) {
  // A handler without steps: only its own.
  nw::devicemanagement::HandlerDeps deps;
  auto h = nw::devicemanagement::Handler::New(std::move(deps));
  ASSERT_TRUE(h->Routes(nw::Context::Background()));
  auto text = h->Server()->Run({"{ site { __typename } }", "", {}, {}},
                               nw::devicemanagement::IdentityContext({"u", {"orl_admin"}}), nw::Context::Background());
  json got = json::parse(text);
  EXPECT_EQ(got["errors"][0]["message"], "not available in this build yet") << got.dump();
  text = h->Server()->Run({"mutation { triggerDeviceDiscovery { empty } }", "", {}, {}},
                          nw::devicemanagement::IdentityContext({"u", {}}), nw::Context::Background());
  EXPECT_EQ(json::parse(text)["errors"][0]["message"], "not available in this build yet");
}

using D = nw::devicemanagement::UserEventData;

struct EventCase {
  std::string name;
  std::string mutation;
  std::string field;
  std::vector<std::string> deviceIDs;  // what the step answers
  std::string operation;
  std::vector<D> want;
};

TEST(Entries, UserEventsFollowTheTable) {
  const std::vector<EventCase> cases = {
      {"per removed device, in the step's order", R"(removeDevicesFromSite(input: {selection: {restrict: ["C","A","B"]}}))",
       "removeDevicesFromSite", {"C", "A", "B"}, "device-removed-from-site",
       {{.DeviceID = "C"}, {.DeviceID = "A"}, {.DeviceID = "B"}}},
      {"none removed registers nothing", R"(removeDevicesFromSite(input: {selection: {}}))", "removeDevicesFromSite", {},
       "", {}},
      {"applications per entry and app", R"(deployApplications(input: {deviceApps: [{deviceId: "A", appIds: [1, 2]}, {deviceId: "B", appIds: [3]}]}))",
       "deployApplications", {}, "application-deployments-started",
       {{.DeviceID = "A", .AppID = "1"}, {.DeviceID = "A", .AppID = "2"}, {.DeviceID = "B", .AppID = "3"}}},
      {"application state per entry and device", R"(setApplicationState(input: {appStates: [{deviceIds: ["A","B"], appId: 7, state: Stopped}]}))",
       "setApplicationState", {}, "application-state-set",
       {{.DeviceID = "A", .AppID = "7", .AppState = "Stopped"}, {.DeviceID = "B", .AppID = "7", .AppState = "Stopped"}}},
      {"removal per entry and device", R"(removeApplication(input: {removeApps: [{deviceIds: ["B"], appId: 9}]}))",
       "removeApplication", {}, "application-removed", {{.DeviceID = "B", .AppID = "9"}}},
      {"policy name", R"(updatePolicyV2(input: {id: "P1"}))", "updatePolicyV2", {}, "policy-updated", {{.PolicyName = ""}}},
      {"policy ID", R"(applySitePolicy(input: {id: "P1"}))", "applySitePolicy", {}, "site-policy-applied",
       {{.PolicyID = "P1"}}},
      {"the device and its user name", R"(setDevicePassword(input: {id: "A", name: "root", password: "pw"}))",
       "setDevicePassword", {}, "device-password-set", {{.DeviceID = "A", .DeviceUserName = "root"}}},
      {"per input serial", R"(discoverAndAddDevices(input: {listOfDevices: [{serialNumber: "S2", ip: "10.0.0.2", username: "u", password: "p"}, {serialNumber: "S1", ip: "10.0.0.1", username: "u", password: "p"}]}))",
       "discoverAndAddDevices", {}, "devices-discovered-and-added", {{.DeviceID = "S2"}, {.DeviceID = "S1"}}},
      {"no data", "restartNodeward", "restartNodeward", {}, "nodeward-restarted", {{}}},
      {"registers none", R"(setDevicePolicyConnections(input: {deviceSelection: {restrict: ["A"]}, removePolicyIds: [], addPolicyIds: []}))",
       "setDevicePolicyConnections", {"A"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    api.Override(c.field, [ids = c.deviceIDs](const nw::devicemanagement::Call&) -> nw::Result<nw::devicemanagement::Outcome> {
      return nw::devicemanagement::Outcome{Value::MakeObject(), ids};
    });
    json got = api.Run("mutation { " + c.mutation + " { __typename } }", {"orl_admin"}, "user-2");
    EXPECT_FALSE(got.contains("errors")) << got.dump();
    EXPECT_EQ(api.Count(c.field), 1);
    auto calls = api.events->Calls();
    if (c.want.empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);  // one registration per request
    ASSERT_EQ(calls[0].size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(calls[0][i].Operation, c.operation);
      EXPECT_EQ(calls[0][i].UserID, "user-2");
      EXPECT_EQ(calls[0][i].Data, c.want[i]) << i;
    }
  }
}

TEST(Entries, AFailedStepRegistersNothingAndARaiseIsRecovered) {
  LogCapture logs;
  Api api;
  api.Override("restartDevice", [](const nw::devicemanagement::Call&) -> nw::Result<nw::devicemanagement::Outcome> {
    return nw::Err("failed to restart device: %s", "no access to device");
  });
  json got = api.Run(R"(mutation { restartDevice(input: {id: "A"}) { __typename } })");
  EXPECT_EQ(got["errors"][0]["message"], "failed to restart device: no access to device");
  EXPECT_TRUE(api.events->Calls().empty());

  api.Override("updateDevice", [](const nw::devicemanagement::Call&) -> nw::Result<nw::devicemanagement::Outcome> {
    throw std::runtime_error("boom");
  });
  got = api.Run(R"(mutation { updateDevice(input: {id: "A"}) { __typename } })");
  EXPECT_EQ(got["errors"][0]["message"], "internal system error: boom") << got.dump();
  EXPECT_TRUE(api.events->Calls().empty());
  EXPECT_FALSE(logs.Find(nw::log::LogLevel::Warn, "API panic error:boom Stack trace: ").empty());
  // The next request is served.
  got = api.Run(R"(mutation { restartNodeward { __typename } })");
  EXPECT_FALSE(got.contains("errors")) << got.dump();
  EXPECT_EQ(api.events->Calls().size(), 1u);
}

TEST(Entries, UserFirstMutationsWarnWithoutAUser) {
  LogCapture logs;
  Api api;
  api.Override("addDevicesToSiteV2", [](const nw::devicemanagement::Call& c) -> nw::Result<nw::devicemanagement::Outcome> {
    EXPECT_EQ(c.userID, "");
    return nw::devicemanagement::Outcome{Value::MakeObject(), {"A"}};
  });
  json got = api.Run(R"(mutation { addDevicesToSiteV2(input: {selection: {restrict: ["A"]}}) { __typename } })",
                     {"orl_admin"}, "");
  EXPECT_FALSE(got.contains("errors")) << got.dump();
  EXPECT_TRUE(logs.Has("getUserIDFromContext: no user id in context"));
  auto calls = api.events->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0].UserID, "");
  EXPECT_EQ(calls[0][0].Operation, "devices-added-to-site");
}

TEST(Log, QueriesAreLoggedWithoutLiteralsOrVariables) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"mutation { setDeviceRootPassword(input: {id: \"A\", password: \"s3cr\\\"et\"}) { __typename } }",
       "mutation{setDeviceRootPassword(input:{id:\"***\",password:\"***\"}){__typename}}"},
      {"{ a(x: \"\"\"multi\n line secret\"\"\") }", "{a(x:\"***\")}"},
      {"{ a(x: 1, y: ENUM) }\n", "{a(x:1,y:ENUM)}"},
      {"{ a(x: \"unterminated secret", "{a(x:***"},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::devicemanagement::RedactQuery(c.in), c.want) << c.in;

  LogCapture logs;
  Api api;
  const std::string secret = "Sup3rSecretPW";
  // A field error, a validation error quoting a literal, and a variable
  // that does not coerce: the password shows in none of the log lines.
  api.Override("setDeviceRootPassword", [](const nw::devicemanagement::Call&) -> nw::Result<nw::devicemanagement::Outcome> {
    return nw::Err("password refused");
  });
  (void)api.Run("mutation { setDeviceRootPassword(input: {id: \"A\", password: \"" + secret + "\"}) { __typename } }");
  (void)api.Run("mutation { setDeviceRootPassword(input: {id: \"A\", password: \"" + secret + "\", x: 1}) { __typename } }");
  (void)api.Run("mutation ($i: SetDeviceRootPasswordInput!) { setDeviceRootPassword(input: $i) { __typename } }",
                {"orl_admin"}, "u", json{{"i", {{"id", "A"}, {"password", secret}, {"extra", 1}}}});
  auto entries = logs.Entries();
  int warnings = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e.Message.find(secret), std::string::npos) << e.Message;
    if (e.Message.rfind("API call error '", 0) == 0) ++warnings;
  }
  EXPECT_EQ(warnings, 3);
  EXPECT_FALSE(logs.Find(nw::log::LogLevel::Warn,
                         "API call error 'mutation{setDeviceRootPassword(input:{id:\"***\",password:\"***\"}){__typename}}' "
                         "error: password refused")
                   .empty());
}

// Malformed secret literals: the log shows the message of each error, never
// the literal.
TEST(Log, MalformedSecretLiteralsAreNotLogged) {
  EXPECT_EQ(nw::devicemanagement::RedactQuery("{ a(input: {password: 1234, pin: 5.5, pwd: ENUM, take: 5}) }"),
            "{a(input:{password:***,pin:5.5,pwd:***,take:5})}");
  LogCapture logs;
  Api api;
  const std::vector<std::string> queries = {
      "mutation { setDeviceRootPassword(input: {id: \"A\", password: 98765432}) { __typename } }",
      "mutation { setDeviceRootPassword(input: {id: \"A\", password: {p: \"Sup3rSecretPW\"}}) { __typename } }",
      "mutation { setDeviceRootPassword(input: \"Sup3rSecretPW\") { __typename } }",
  };
  for (const auto& q : queries) {
    json got = api.Run(q);
    ASSERT_TRUE(got.contains("errors")) << q;
    for (const auto& e : got["errors"]) {
      const std::string m = e["message"];
      EXPECT_EQ(m.find("98765432"), std::string::npos) << m;
      EXPECT_EQ(m.find("Sup3rSecretPW") != std::string::npos, q.find("input: \"") != std::string::npos) << m;
    }
  }
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.Message.find("98765432"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find("Sup3rSecretPW"), std::string::npos) << e.Message;
  }
}

// Thousands of aliases of a list: one error, nothing resolved.
TEST(Limits, CostlyQueriesAreRefusedBeforeAnythingRuns) {
  Api api;
  int calls = 0;
  api.Override("devices", [&](const nw::devicemanagement::Call&) -> nw::Result<nw::devicemanagement::Outcome> {
    ++calls;
    return nw::Err("not here");
  });
  std::string q = "{";
  for (int i = 0; i < 3000; ++i)
    q += " a" + std::to_string(i) + ": devices(input: {selectionPartOfSite: {}}) { totalCount devices { id } }";
  q += " }";
  json got = api.Run(q);
  ASSERT_TRUE(got.contains("errors")) << got.dump().substr(0, 200);
  EXPECT_EQ(got["errors"].size(), 1u);
  EXPECT_EQ(got["errors"][0]["message"], "The operation selects more than 500 aliased fields.");
  EXPECT_FALSE(got.contains("data"));
  EXPECT_EQ(calls, 0);
  // The same query once is answered.
  (void)api.Run("{ devices(input: {selectionPartOfSite: {}}) { totalCount devices { id } } }");
  EXPECT_EQ(calls, 1);
}

TEST(Limits, DeepQueriesAreRefused) {
  Api api;
  // 35 levels of fields.
  std::string q = "{ __schema { types { fields { type { ";
  for (int i = 0; i < 30; ++i) q += "ofType { ";
  q += "name";
  for (int i = 0; i < 30; ++i) q += " }";
  q += " } } } } }";
  json got = api.Run(q);
  ASSERT_TRUE(got.contains("errors")) << got.dump().substr(0, 200);
  EXPECT_EQ(got["errors"][0]["message"], "The document is nested deeper than 32 levels (fields and fragment spreads).");
  EXPECT_FALSE(got.contains("data"));
}

}  // namespace
}  // namespace nwtest::dm
