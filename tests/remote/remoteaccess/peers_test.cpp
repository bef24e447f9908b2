// Remote access against the simulated signaling service and tinyproxy: the
// key life cycle with the key registered in the service, restarts, the
// redial on a proxy change, the back-off while the service refuses, and the
// second-tier device uplink across links.

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/config/config.hpp"
#include "remote/remoteaccess/client.hpp"
#include "remote/remoteaccess/logger.hpp"
#include "remote/signaling/tinyproxy.hpp"
#include "remote/signaling/uplink.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/sealing.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "test_util.hpp"
#include "testing.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::remoteaccess {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using nw::http::test::WaitFor;
using Status = RemoteAccessStatus;
using signaling::testing::Tinyproxy;
using testing::StoreSite;

// Takes nothing: the link needs one handler.
class Declining : public signaling::MessageHandler {
 public:
  signaling::Handling HandleMessage(std::string_view) override { return signaling::Handling::Declined(); }
  void OnDisconnect() override {}
  Result<void> Setup(const Context&, std::shared_ptr<signaling::SignalingServiceWriter>, const std::string&,
                     const std::string&) override {
    return {};
  }
};


class RemoteAccessPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud = new nw::testing::CloudSim(); }
  static void TearDownTestSuite() { delete cloud; }

  void SetUp() override {
    cloud->Control("DELETE", "/control/signaling");
    db = database::MustOpenCreateDB(dir.path);
    es = eventsource::Handler::New(db);
    es->MustAddEntityType<types::Site>();
    site = std::make_shared<StoreSite>(es, "site-1");
    cfg = config::Handler::NewWith("AABBCCDDEEFF", "nwhost", {}, dir.path);
    proxies = httpproxy::Handler::New(cfg);
    auto sealer = std::make_shared<eventsource::KeyFileSealer>(dir.File(eventsource::kSealingKeyFileName));
    h = Handler::New(db, site, proxies, {.Sealer = sealer});
    signaling::LinkOptions lo;
    lo.ExtraRootsPEM = cloud->CAPEM();
    targets = std::make_shared<signaling::Targets>(lo);
    uplink = std::make_shared<signaling::Uplink>();
  }
  void TearDown() override {
    if (h) h->Shutdown();
    h.reset();
    c.reset();
  }
  // The client, as the start-up builds it, over this test's link.
  void MakeClient(TimeSourcePtr time = nullptr) {
    std::string base = cloud->State("signaling")["bases"]["prod"].get<std::string>();
    c = Client::New({std::make_shared<Declining>()},
                    {.CloudEnv = "prod", .OrgID = "org-1", .ProxyHandler = proxies, .SiteID = "site-1"}, uplink,
                    {.SignalingBase = base,
                     .Firewall = &rules,
                     .SignalingLink = LinkOf(targets),
                     .Time = std::move(time),
                     .Random = [] { return 1.0 - 1e-12; }});
    h->SetClient(c);
  }
  // A key made by the handler and registered with the service.
  std::string RegisteredKey() {
    auto pub = h->ProvisionNewKeys();
    EXPECT_TRUE(pub);
    cloud->Control("POST", "/control/signaling/targets", {{"targetId", "site-1"}, {"publicKey", *pub}});
    return *pub;
  }
  static std::vector<json> OpenLinks() {
    std::vector<json> out;
    json state = cloud->State("signaling");
    for (const auto& t : state["targets"])
      if (t["open"].get<bool>()) out.push_back(t);
    return out;
  }
  static bool WaitOpenLinks(size_t n) {
    return WaitFor([&] { return OpenLinks().size() == n; }, 15s);
  }
  std::string Row(const char* key) {
    auto tx = db->MustBegin(false);
    auto v = tx.GetValue(key);
    tx.MustRollback();
    return v ? *v : std::string("<none>");
  }

  static nw::testing::CloudSim* cloud;
  nwtest::TempDir dir;
  platform::FirewallRules rules{dir.File("rules.json")};
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::Handler> es;
  std::shared_ptr<StoreSite> site;
  std::shared_ptr<config::Handler> cfg;
  std::shared_ptr<httpproxy::Handler> proxies;
  std::shared_ptr<signaling::Targets> targets;
  std::shared_ptr<signaling::Uplink> uplink;
  std::shared_ptr<Client> c;
  std::shared_ptr<Handler> h;
};
nw::testing::CloudSim* RemoteAccessPeers::cloud = nullptr;

TEST_F(RemoteAccessPeers, EnableConnectAndDisable) {
  MakeClient();
  std::string pub = RegisteredKey();
  h->Stop();
  ASSERT_TRUE(h->EnableKey(pub));
  EXPECT_EQ(site->Stored(), Status::EnabledOffline);
  h->Start();
  // The service took the token: it verified with the registered key.
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOnline));
  EXPECT_EQ(site->Stored(), Status::EnabledOnline);
  EXPECT_EQ(h->Status(), Status::EnabledOnline);
  ASSERT_TRUE(WaitOpenLinks(1));
  json link = OpenLinks()[0];
  EXPECT_EQ(link["targetId"], "site-1");
  EXPECT_EQ(link["orgId"], "org-1");
  EXPECT_EQ(link["env"], "prod");
  EXPECT_EQ(link["claims"]["alg"], "RS512");
  // The firewall rules were set at the connect.
  EXPECT_EQ(rules.List()->size(), 4u);

  std::string pending = Row(kPrivateKeyTemp);
  ASSERT_TRUE(h->ProvisionNewKeys());  // a pending key beside the active one
  ASSERT_TRUE(h->DisableKey());
  EXPECT_EQ(site->Stored(), Status::Disabled);
  EXPECT_EQ(Row(kPrivateKey), "<none>");
  EXPECT_NE(Row(kPrivateKeyTemp), "<none>");
  ASSERT_TRUE(WaitOpenLinks(0));
  EXPECT_TRUE(WaitFor([&] { return !targets->Connected(); }, 10s));
  EXPECT_EQ(h->Status(), Status::Disabled);
}

TEST_F(RemoteAccessPeers, AHundredRestartsLeaveOneLink) {
  MakeClient();
  std::string pub = RegisteredKey();
  ASSERT_TRUE(h->EnableKey(pub));
  h->Start();
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOnline));
  for (int i = 0; i < 100; ++i) {
    h->Stop();
    h->Start();
  }
  // The status follows the link's connect: it is written once the target
  // reports it.
  ASSERT_TRUE(WaitFor(
      [&] { return targets->Connected() && OpenLinks().size() == 1 && h->Status() == Status::EnabledOnline; }, 20s));
  // And it stays one: nothing of the old routines ends it later.
  json link = OpenLinks()[0];
  h->Stop();
  h->Start();
  ASSERT_TRUE(WaitFor([&] { return targets->Connected() && OpenLinks().size() == 1; }, 20s));
  EXPECT_NE(OpenLinks()[0]["id"], link["id"]);
}

TEST_F(RemoteAccessPeers, AProxyChangeRedialsThroughTinyproxy) {
  if (!nwtest::HaveTool("tinyproxy")) NW_PEER_MISSING("tinyproxy is not installed");
  Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.ready);
  nwtest::LogCapture log;
  // The library's lines in the log, as at start-up.
  signaling::log::SetCustomLogger(std::make_shared<logger>());
  struct Unset {
    ~Unset() { signaling::log::SetCustomLogger(nullptr); }
  } unset;
  MakeClient();
  ASSERT_TRUE(h->EnableKey(RegisteredKey()));
  h->Start();
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOnline, 1));
  ASSERT_TRUE(WaitOpenLinks(1));
  json direct = OpenLinks()[0];
  // The request line tinyproxy logs for a tunnel to the service.
  std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(cloud->State("signaling")["port"].get<int>());
  EXPECT_EQ(proxy.Log().find(tunnel), std::string::npos) << proxy.Log();
  size_t removed = log.Find(nw::log::LogLevel::Warn, "Failed to remove firewall rule").size();

  ASSERT_TRUE(proxies->SetProxy("http://127.0.0.1:" + std::to_string(proxy.port)));
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOnline, 2));
  ASSERT_TRUE(WaitOpenLinks(1));
  EXPECT_NE(OpenLinks()[0]["id"], direct["id"]);
  EXPECT_NE(proxy.Log().find(tunnel), std::string::npos) << proxy.Log();
  // Status 1 before the new connection, 2 after it.
  auto written = site->Written();
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(written[written.size() - 2], Status::EnabledOffline);
  EXPECT_EQ(written.back(), Status::EnabledOnline);
  // The rules were removed and added again: the same four, no failure.
  EXPECT_EQ(rules.List()->size(), 4u);
  EXPECT_EQ(log.Find(nw::log::LogLevel::Warn, "Failed to remove firewall rule").size(), removed);
  EXPECT_EQ(log.Find(nw::log::LogLevel::Info, "Removed windows firewall rule: VEXO Remote Access Service").size(), 4u);
  EXPECT_EQ(log.Find(nw::log::LogLevel::Info, "Configured windows firewall rule: VEXO Remote Access Service").size(),
            8u);

  // The same proxy again: nothing changes.
  json through = OpenLinks()[0];
  size_t writes = site->Written().size();
  ASSERT_TRUE(proxies->SetProxy("http://127.0.0.1:" + std::to_string(proxy.port)));
  ASSERT_TRUE(WaitOpenLinks(1));
  EXPECT_EQ(OpenLinks()[0]["id"], through["id"]);
  EXPECT_EQ(site->Written().size(), writes);

  // No line names the signaling address's query or the key.
  for (const auto& m : log.Messages()) {
    EXPECT_EQ(m.find("token="), std::string::npos) << m;
    EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos) << m;
  }
}

TEST_F(RemoteAccessPeers, RetriesWhileTheServiceRefusesOnTheFakeClock) {
  nwtest::LogCapture log;
  auto time = std::make_shared<nwtest::FakeTime>();
  MakeClient(time);
  ASSERT_TRUE(h->EnableKey(RegisteredKey()));
  cloud->Control("POST", "/control/signaling/refuse", {{"status", 503}, {"body", "busy"}, {"count", 3}});
  h->Start();
  // 2 s, then up to 2.2 s and 2.42 s (the top of each draw here).
  for (Nanos wait : {Nanos(2s), Nanos(2200ms), Nanos(2420ms)}) {
    ASSERT_TRUE(time->WaitForTimerDueIn(wait, 15s)) << wait.count();
    time->Advance(wait);
  }
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOnline));
  size_t refused = 0;
  json state = cloud->State("signaling");
  for (const auto& hs : state["handshakes"]) refused += hs["outcome"] == "refused";
  EXPECT_EQ(refused, 3u);
  // The refusals are logged without the service's address or the token.
  auto lines = log.Find(nw::log::LogLevel::Debug, "Connection err: ");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("503"), std::string::npos) << l;
    EXPECT_EQ(l.find("wss://"), std::string::npos) << l;
    EXPECT_EQ(l.find("token"), std::string::npos) << l;
    EXPECT_EQ(l.find("127.0.0.1"), std::string::npos) << l;
  }
  // The link drops: the first retry waits 2 s again.
  cloud->Control("POST", "/control/signaling/close", {{"targetId", "site-1"}, {"mode", "abrupt"}});
  ASSERT_TRUE(time->WaitForTimerDueIn(2s, 15s));
  time->Advance(2s);
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOnline, 2));
}

TEST_F(RemoteAccessPeers, SecondTierDeviceListsArriveInOrderAcrossLinks) {
  auto time = std::make_shared<nwtest::FakeTime>();
  MakeClient(time);
  ASSERT_TRUE(h->EnableKey(RegisteredKey()));
  auto msg = [](std::string op, std::string device) {
    return signaling::SecondTierDeviceMsg{"secondtierdevices", std::move(op), {std::move(device)}};
  };
  // Before the first link: kept, written at its set-up.
  ASSERT_TRUE(uplink->PublishMessage(msg("existing", "D1")));
  ASSERT_TRUE(uplink->PublishMessage(msg("add", "D2")));
  ASSERT_TRUE(uplink->PublishMessage(msg("remove", "D1")));
  h->Start();
  ASSERT_TRUE(site->WaitWritten(Status::EnabledOnline));
  auto recorded = [] { return cloud->State("signaling")["secondTierDevices"]; };
  ASSERT_TRUE(WaitFor([&] { return recorded().size() == 3; }, 10s));

  // The service cuts the link at the next message; what is published while
  // no link is up is kept and arrives at the next one.
  cloud->Control("POST", "/control/signaling/drop", {{"targetId", "site-1"}, {"afterMessages", 1}});
  ASSERT_TRUE(uplink->PublishMessage(msg("add", "D3")));
  ASSERT_TRUE(WaitFor([&] { return !targets->Connected(); }, 10s));
  ASSERT_TRUE(time->WaitForTimerDueIn(2s, 15s));
  ASSERT_TRUE(uplink->PublishMessage(msg("add", "D4")));
  ASSERT_TRUE(uplink->PublishMessage(msg("add", "D5")));
  EXPECT_EQ(uplink->Kept(), 2u);
  time->Advance(2s);
  ASSERT_TRUE(WaitFor([&] { return recorded().size() == 6; }, 10s));
  std::vector<std::string> seen;
  std::set<uint64_t> links;
  json all = recorded();
  for (const auto& r : all) {
    seen.push_back(r["operation"].get<std::string>() + " " + r["devices"][0].get<std::string>());
    links.insert(r["link"].get<uint64_t>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"existing D1", "add D2", "remove D1", "add D3", "add D4", "add D5"}));
  EXPECT_EQ(links.size(), 2u);
  EXPECT_EQ(uplink->Kept(), 0u);
}

}  // namespace
}  // namespace nw::remoteaccess
