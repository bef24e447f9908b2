// The endpoint behind the user authorization on a loopback port, against
// independent clients: graphql-js introspecting, every root field called
// over POST and graphql-ws under tokens that npm jose mints, the
// deviceDiscoveryResult subscription over graphql-ws and
// subscriptions-transport-ws, raw websockets refused at init, curl with
// persisted queries.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "api/middleware/middleware.hpp"
#include "api/server/server.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "fixture.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "loopback_api.hpp"
#include "support/support.hpp"

namespace nwtest::dm {
namespace {

const std::set<std::string> kViewerRootFields = {"devices",       "policies", "site",  "systemLogs",
                                             "systemSummary", "about",    "tasks", "taskGroup", "firmwarePolicies"};

class Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new nwtest::TempDir;
    ca_ = MakeOrgCA(*dir_, kOrg);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    ca_.reset();
  }

  void SetUp() override {
    if (!ca_) NW_PEER_MISSING("openssl is not installed");
    if (!HaveNodePeers()) NW_PEER_MISSING("node with the npm test peers (tests/node_modules) is not installed");
    api_ = std::make_unique<Api>(false, ca_);
    server_ = std::make_unique<LoopbackAPI>(api_->router, ca_, kOrg, api_->time);
    port_ = server_->port;
    url_ = server_->url;
    ws_ = server_->ws;
  }
  void TearDown() override {
    server_.reset();
    api_.reset();
  }

  std::vector<std::string> Tokens(const std::vector<std::vector<std::string>>& grants) {
    return server_->Tokens(*dir_, grants);
  }
  json Node(const std::string& cmd, const json& args) { return server_->Node(cmd, args); }

  static nwtest::TempDir* dir_;
  static std::shared_ptr<const nw::crypto::Certificate> ca_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<LoopbackAPI> server_;
  uint16_t port_ = 0;
  std::string url_, ws_;
};

nwtest::TempDir* Peer::dir_ = nullptr;
std::shared_ptr<const nw::crypto::Certificate> Peer::ca_;

TEST_F(Peer, IntrospectionReadsBackAsTheSchema) {
  auto tokens = Tokens({{"orl_admin"}});
  json got = Node("introspect", {{"token", tokens[0]}, {"sdl", Source("src/api/schema/schema.graphql")}});
  EXPECT_EQ(got["equal"], true) << got.dump().substr(0, 500);
  EXPECT_EQ(got["breaking"], json::array());
  EXPECT_EQ(got["dangerous"], json::array());
  EXPECT_EQ(got["laterDraft"].size(), 2u);
  EXPECT_EQ(got["roots"].size(), 48u);
}

TEST_F(Peer, EveryRootFieldKeepsItsPermissionRuleOverPostAndWebsocket) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> grants = {
      {"admin", {"orl_admin"}}, {"viewer", {"orl_viewer"}}, {"both", {"orl_admin", "orl_viewer"}}, {"none", {}}};
  std::vector<std::vector<std::string>> lists;
  for (const auto& [n, g] : grants) lists.push_back(g);
  auto tokens = Tokens(lists);
  json args = {{"ws", ws_}, {"tokens", json::array()}, {"timeout", 120000}};
  for (size_t i = 0; i < grants.size(); ++i) args["tokens"].push_back({{"name", grants[i].first}, {"token", tokens[i]}});
  json got = Node("calls", args);
  ASSERT_TRUE(got.contains("results")) << got.dump().substr(0, 2000);

  std::map<std::string, int> allowedCalls;
  std::set<std::string> fields;
  for (const auto& r : got["results"]) {
    const std::string field = r["field"], token = r["token"];
    fields.insert(field);
    std::vector<std::string> granted;
    for (const auto& [n, g] : grants) {
      if (n == token) granted = g;
    }
    const bool admin = std::count(granted.begin(), granted.end(), "orl_admin") > 0;
    const bool viewer = std::count(granted.begin(), granted.end(), "orl_viewer") > 0;
    const bool allowed = field == "triggerDeviceDiscovery" || admin || (viewer && kViewerRootFields.count(field));
    SCOPED_TRACE(field + " as " + token + " over " + r["transport"].get<std::string>() + ": " + r["query"].get<std::string>());
    if (r["transport"] == "post") {
      EXPECT_EQ(r["status"], 200);
    }
    const json& body = r["body"];
    ASSERT_TRUE(body.is_object()) << r.dump();
    if (allowed) {
      ++allowedCalls[field];
      EXPECT_FALSE(body.contains("errors")) << body.dump();
      continue;
    }
    ASSERT_TRUE(body.contains("errors")) << body.dump();
    ASSERT_EQ(body["errors"].size(), 1u) << body.dump();
    const std::string required = kViewerRootFields.count(field) ? "[orl_admin orl_viewer]" : "[orl_admin]";
    EXPECT_EQ(body["errors"][0]["message"],
              "Insufficient privileges. User is " + nw::Sprintf("%v", granted) + ", required " + required);
    EXPECT_EQ(body["errors"][0]["extensions"], json({{"status", 403}, {"code", "FORBIDDEN"}}));
    EXPECT_TRUE(body["data"].is_null() || body["data"][field].is_null()) << body.dump();
  }
  EXPECT_EQ(fields.size(), 47u);
  for (const auto& f : fields) EXPECT_EQ(api_->Count(f), allowedCalls[f]) << f;
  EXPECT_EQ(got["noToken"], json({{"status", 401}, {"text", ""}}));
}

TEST_F(Peer, DiscoverySubscriptionOverBothProtocols) {
  auto tokens = Tokens({{"orl_viewer"}});
  for (const std::string protocol : {"graphql-ws", "transport-ws"}) {
    json got = Node("subscribe", {{"ws", ws_}, {"token", tokens[0]}, {"protocol", protocol}});
    EXPECT_EQ(got["events"], json::parse(R"([{"data":{"deviceDiscoveryResult":{"scanning":false}}}])")) << protocol
                                                                                                          << got.dump();
  }
  // Two subscribers get every round in order.
  auto sub = [&](const std::string& protocol) {
    return std::async(std::launch::async, [this, protocol, t = tokens[0]] {
      return Node("subscribe", {{"ws", ws_}, {"token", t}, {"protocol", protocol}, {"events", 5}});
    });
  };
  auto a = sub("graphql-ws"), b = sub("transport-ws");
  auto fanout = api_->handler->Resolvers()->deviceDiscoveredSubsciberHandler;
  for (int i = 0; i < 10000 && fanout->Subscribers() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fanout->Subscribers(), 2u);
  for (bool d : {false, true, false, true}) api_->discoverDone->Update(d);
  json want = json::array();
  for (bool s : {false, true, false, true, false}) want.push_back({{"data", {{"deviceDiscoveryResult", {{"scanning", s}}}}}});
  EXPECT_EQ(a.get()["events"], want);
  EXPECT_EQ(b.get()["events"], want);
  // Both unsubscribed.
  for (int i = 0; i < 10000 && fanout->Subscribers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(fanout->Subscribers(), 0u);
}

TEST_F(Peer, WebsocketsAreCheckedAtInit) {
  // No token at init: the reason, then 1000 "terminated".
  for (const std::string protocol : {"graphql-ws", "graphql-transport-ws"}) {
    json got = Node("raw", {{"ws", ws_}, {"protocol", protocol}, {"messages", {{{"type", "connection_init"}, {"payload", json::object()}}}}});
    SCOPED_TRACE(protocol + ": " + got.dump());
    EXPECT_EQ(got["code"], 1000);
    EXPECT_EQ(got["reason"], "terminated");
    if (protocol == "graphql-ws") {
      ASSERT_FALSE(got["messages"].empty());
      EXPECT_EQ(got["messages"][0]["type"], "connection_error");
      EXPECT_EQ(got["messages"][0]["payload"]["message"],
                "missing x-vexo-user-permission param in init payload for subscription");
    }
  }
  json got = Node("subscribe", {{"ws", ws_}, {"protocol", "graphql-ws"}});
  EXPECT_EQ(got["events"], json::array());
  // The client gives up on the connection_error it does not expect.
  EXPECT_FALSE(got["error"].is_null()) << got.dump();

  // An operation before init is refused on both protocols.
  const json op = {{"query", "{ about { __typename } }"}};
  got = Node("raw", {{"ws", ws_}, {"protocol", "graphql-transport-ws"},
                     {"messages", {{{"type", "subscribe"}, {"id", "1"}, {"payload", op}}}}});
  EXPECT_EQ(got["code"], 4401) << got.dump();
  got = Node("raw", {{"ws", ws_}, {"protocol", "graphql-ws"},
                     {"messages", {{{"type", "start"}, {"id", "1"}, {"payload", op}}, {{"type", "connection_terminate"}}}}});
  for (const auto& m : got["messages"]) EXPECT_NE(m["type"], "data") << got.dump();
  EXPECT_EQ(api_->Count("about"), 0);
}

TEST_F(Peer, SilentLegacyConnectionsCloseAfterTenSeconds) {
  for (const std::string protocol : {"graphql-ws", ""}) {
    nw::http::WebSocketOptions o;
    if (!protocol.empty()) o.Subprotocols = {protocol};
    auto ws = nw::http::WebSocket::Dial(nw::Context::Background(), ws_, o);
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE(api_->time->WaitForTimers(1));
    api_->time->Advance(std::chrono::seconds(9));
    EXPECT_FALSE((*ws)->CloseCode().has_value());
    api_->time->Advance(std::chrono::seconds(1));
    auto m = (*ws)->Read(nw::Context::Background());
    EXPECT_FALSE(m);
    EXPECT_EQ((*ws)->CloseCode(), 4408) << protocol;
  }
}

TEST_F(Peer, PersistedQueriesAndPaths) {
  if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  auto token = Tokens({{"orl_admin"}})[0];
  api_->Override("about", [](const nw::devicemanagement::Call&) -> nw::Result<nw::devicemanagement::Outcome> {
    nw::graphql::Value v = nw::graphql::Value::MakeObject();
    v.Set("schemaVersion", nw::graphql::Value("10.0.2"));
    return nw::devicemanagement::Outcome{v, {}};
  });
  const std::string query = "{about{schemaVersion}}";
  const std::string hash = nwtest::Run("printf %s " + nwtest::ShellQuote(query) + " | sha256sum | cut -d' ' -f1").substr(0, 64);
  auto curl = [&](const std::string& body, const std::string& path = "/query") {
    return nwtest::Run("curl -s -w '\\n%{http_code}' -H 'Content-Type: application/json' -H 'x-vexo-user-permission: " +
                       token + "' " + (body.empty() ? "" : "--data " + nwtest::ShellQuote(body) + " ") +
                       nwtest::ShellQuote("http://127.0.0.1:" + std::to_string(port_) + path));
  };
  const json ext = {{"persistedQuery", {{"version", 1}, {"sha256Hash", hash}}}};
  EXPECT_NE(curl(json({{"extensions", ext}}).dump()).find("PersistedQueryNotFound"), std::string::npos);
  EXPECT_NE(curl(json({{"extensions", ext}, {"query", query}}).dump()).find("10.0.2"), std::string::npos);
  EXPECT_NE(curl(json({{"extensions", ext}}).dump()).find(R"({"data":{"about":{"schemaVersion":"10.0.2"}}})"),
            std::string::npos);
  // Below "/query" reaches the server; "/" is not served.
  EXPECT_NE(curl("", "/query/v1?query=%7Babout%7BschemaVersion%7D%7D").find("10.0.2"), std::string::npos);
  EXPECT_NE(curl("", "/").rfind("\n404"), std::string::npos);
}

}  // namespace
}  // namespace nwtest::dm
