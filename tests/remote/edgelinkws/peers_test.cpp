// The websocket tunnel end to end: the simulated cloud's signaling service
// sends the tunnel's messages over a real link; the tunnel dials a relay
// stand-in for the device-access proxy (the HTTP layer's reverse proxy with
// its websocket relay, whose director picks the device by its serial and
// adds the device's Basic credentials), which relays to a simulated
// device's websocket endpoint, an npm ws device and a python3-websockets
// device.

#include <gtest/gtest.h>

#include <thread>

#include "crypto/key.hpp"
#include "http/reverse_proxy.hpp"
#include "http/server.hpp"
#include "httpclient/curl_transport.hpp"
#include "remote/edgelinkws/handler.hpp"
#include "remote/signaling/liblog.hpp"
#include "remote/signaling/signer.hpp"
#include "remote/signaling/target.hpp"
#include "support/peer.hpp"
#include "test_util.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::edgelinkws {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

// The device-access proxy's part here: a websocket relay to the device
// that "X-Vexo-Device-Serial" names, with the device's credentials.
class Relay {
 public:
  explicit Relay(std::map<std::string, std::string> devices) : devices_(std::move(devices)) {
    auto p = std::make_shared<http::ReverseProxy>();
    p->Transport = httpclient::MustNewCurlTransport({});
    p->Upgrader = http::NewUpgradeDialer();
    p->Director = [this](http::ProxyRequest& out, http::Request& in) {
      std::string serial(in.Header.Get("X-Vexo-Device-Serial"));
      auto it = devices_.find(serial);
      out.URL.Scheme = "http";
      out.URL.Host = it == devices_.end() ? devices_.at("NODE00000001") : it->second;
      out.Host = out.URL.Host;
      // A serial the relay does not know goes to the npm ws device with the
      // cloud's credentials, which it refuses.
      if (it != devices_.end()) out.Header.Set("Authorization", "Basic " + Base64Encode("root:pass"));
    };
    srv_ = std::make_unique<http::test::TestServer>(http::ReverseProxy::AsHandler(p));
  }
  std::string Kel() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }

 private:
  std::map<std::string, std::string> devices_;
  std::unique_ptr<http::test::TestServer> srv_;
};

class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    have = nwtest::HaveTool("node") && std::filesystem::exists(Source("tests/node_modules/ws")) &&
           nwtest::Run("/usr/bin/python3 -c 'import websockets' 2>&1 && echo ok").find("ok") != std::string::npos;
    if (!have) return;
    node = new http::test::Process("exec node " + nwtest::ShellQuote(Source("tests/remote/edgelinkws/device.js")));
    python = new http::test::Process("exec /usr/bin/python3 " + nwtest::ShellQuote(Source("tests/remote/edgelinkws/device.py")));
    int nodePort = 0, pyPort = 0;
    if (auto l = node->ReadLine()) nodePort = json::parse(*l)["port"];
    if (auto l = python->ReadLine()) pyPort = json::parse(*l)["port"];
    sim = new nw::testing::DeviceSim({.fleet = {{"count", 1}, {"rootPassword", "pass"}, {"variants", {{"auth", "basic"}}}}});
    const auto& d = sim->Device(0);
    simSerial = d.serial;
    relay = new Relay({{"NODE00000001", "127.0.0.1:" + std::to_string(nodePort)},
                       {"PYTHON000001", "127.0.0.1:" + std::to_string(pyPort)},
                       {d.serial, d.address + ":" + std::to_string(d.http_port)}});
    cloud = new nw::testing::CloudSim();
    key = new crypto::PrivateKey(*crypto::GenerateRSA(2048));
    cloud->Control("POST", "/control/signaling/targets", {{"targetId", "site-1"}, {"publicKey", key->Public().PEM()}});
  }
  static void TearDownTestSuite() {
    delete cloud;
    delete key;
    delete relay;
    delete sim;
    delete node;
    delete python;
  }
  void SetUp() override {
    if (!have) NW_PEER_MISSING("node with npm ws (tests/package.json) and python3-websockets are needed");
    cloud->Control("DELETE", "/control/signaling");
    signaling::LinkOptions o;
    o.ExtraRootsPEM = cloud->CAPEM();
    targets = std::make_unique<signaling::Targets>(o);
    h = NewMessageHandler(NewQuiraConnector({WithKel(relay->Kel())}));
    auto signer = signaling::NewJwtSigner(*key);
    signaling::Config c{"site-1", "org-1", cloud->State("signaling")["bases"]["prod"].get<std::string>() + "/target",
                        "", "", *signer};
    link = std::thread([this, c] { (void)targets->Connect([this] { connected = true; }, nullptr, {h}, c); });
    ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return connected.load(); }, 15s));
  }
  void TearDown() override {
    if (targets) targets->Disconnect();
    if (link.joinable()) link.join();
    h.reset();
  }

  // A list of messages, never a braced json: json{m} is m itself with clang
  // and [m] with GCC.
  static void WS(const std::vector<json>& messages) {
    auto r = cloud->Control("POST", "/control/signaling/ws", {{"targetId", "site-1"}, {"messages", json(messages)}});
    ASSERT_TRUE(r.contains("sent")) << r.dump();
  }
  static json Init(const std::string& client, const std::string& serial, const std::string& url = "/vexo-cgi/ws.cgi") {
    return {{"kind", "init"},
            {"clientId", client},
            {"url", url},
            {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
            {"headers", {{"Authorization", {"Bearer cloud-token"}}, {"X-Vexo-Device-Serial", {serial}}}}};
  }
  static json Data(const std::string& client, std::optional<std::string> raw) {
    json m = {{"kind", "data"}, {"clientId", client}};
    if (raw) m["dataRaw"] = *raw;
    return m;
  }
  // The decoded "data" of the client's responses, "<closed>" for close
  // messages; waits until there are `n`.
  static std::vector<std::string> Responses(const std::string& client, size_t n) {
    std::vector<std::string> out;
    nw::testing::CloudSim::WaitFor(
        [&] {
          out.clear();
          auto r = cloud->Control("POST", "/control/signaling/ws/responses", {{"clientId", client}});
          for (const auto& e : r["responses"])
            out.push_back(e["closed"] == true ? "<closed>" : e["data"].is_string() ? e["data"].get<std::string>() : "<null>");
          return out.size() >= n;
        },
        10s);
    return out;
  }
  bool Open(const std::string& client, const std::string& serial, const std::string& url = "/vexo-cgi/ws.cgi") {
    WS({Init(client, serial, url)});
    // Each message is handled on its own thread: the first frame waits
    // until the session is there.
    if (!nw::testing::CloudSim::WaitFor(
            [&] {
              auto ids = h->SessionIDs();
              return std::find(ids.begin(), ids.end(), client) != ids.end();
            },
            10s))
      return false;
    WS({Data(client, R"("hello")")});
    auto r = Responses(client, 1);
    return !r.empty() && r[0] == R"("hello")";
  }

  static inline bool have = false;
  static inline http::test::Process* node = nullptr;
  static inline http::test::Process* python = nullptr;
  static inline Relay* relay = nullptr;
  static inline nw::testing::DeviceSim* sim = nullptr;
  static inline std::string simSerial;
  static inline nw::testing::CloudSim* cloud = nullptr;
  static inline crypto::PrivateKey* key = nullptr;
  signaling::testing::LibLog logs;
  std::unique_ptr<signaling::Targets> targets;
  std::shared_ptr<MessageHandler> h;
  std::atomic<bool> connected{false};
  std::thread link;
};

TEST_F(Peers, FramesReachEachDeviceAsTheyStand) {
  for (const std::string serial : {"NODE00000001", "PYTHON000001"}) {
    SCOPED_TRACE(serial);
    std::string c = "client-" + serial;
    // The data message's own text is kept, spaces, quotes and escapes
    // included; no "data" is an empty frame.
    ASSERT_TRUE(Open(c, serial));
    const std::vector<std::optional<std::string>> frames = {R"({ "a" : 1 })", R"("q\"u\u00e9 \\ ")", "null",
                                                            std::nullopt, R"("binary")", R"("empty")"};
    size_t answered = 1;
    for (const auto& f : frames) {
      WS({Data(c, f)});
      // One at a time: each data message is handled on its own thread. A
      // binary frame from the device is not forwarded.
      if (f != R"("binary")") {
        ASSERT_EQ(Responses(c, ++answered).size(), answered);
      }
    }
    auto got = Responses(c, 6);
    EXPECT_EQ(got, (std::vector<std::string>{R"("hello")", R"({ "a" : 1 })", R"("q\"u\u00e9 \\ ")", "null", "", ""}));
    auto r = cloud->Control("POST", "/control/signaling/ws/responses", {{"clientId", c}});
    EXPECT_EQ(r["responses"][0]["traceparent"], "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  }
}

TEST_F(Peers, ASimulatedDeviceBehindTheRelay) {
  ASSERT_TRUE(Open("s", simSerial, "/vexo-cgi/ws-echo.cgi"));
  WS({Data("s", R"({ "a" : 1 })"), Data("s", R"("binary")")});
  sim->Control("POST", "/devices/" + simSerial + "/ws", {{"push", 2}});
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Responses("s", 4).size() >= 4; }, 10s));
  auto got = Responses("s", 4);
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"("hello")", "t0", "t1", R"({ "a" : 1 })"}));
  // The device authenticated the relay's credentials; a path it has no
  // endpoint for is refused.
  WS({Init("n", simSerial, "/vexo-cgi/none.cgi")});
  EXPECT_EQ(Responses("n", 1), (std::vector<std::string>{"<closed>"}));
  WS({Data("s", R"("close")")});
  EXPECT_EQ(Responses("s", 5).back(), "<closed>");
}

TEST_F(Peers, ManyFramesAtOnceAllArrive) {
  ASSERT_TRUE(Open("c", "NODE00000001"));
  std::vector<json> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(Data("c", "\"f" + std::to_string(i) + "\""));
  WS(batch);
  auto got = Responses("c", 51);
  ASSERT_EQ(got.size(), 51u);
  std::sort(got.begin() + 1, got.end());
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) want.push_back("\"f" + std::to_string(i) + "\"");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
}

TEST_F(Peers, ARefusingDeviceGivesOneCloseMessageAndFreesTheID) {
  WS({Init("r", "UNKNOWN00001")});
  EXPECT_EQ(Responses("r", 1), (std::vector<std::string>{"<closed>"}));
  ASSERT_TRUE(logs.rec->WaitContains("failed to connect to websocket, status code: 401, body: bad credentials"));
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return h->SessionIDs().empty(); }, 5s));
  WS({Init("r", "NODE00000001")});
  WS({Data("r", R"("again")")});
  EXPECT_EQ(Responses("r", 2), (std::vector<std::string>{"<closed>", R"("again")"}));
}

TEST_F(Peers, EndsAndDeviceClosesReachTheOtherSide) {
  ASSERT_TRUE(Open("e", "NODE00000001"));
  WS({json{{"kind", "end"}, {"clientId", "e"}}});
  // The device hears a close 1000 at once.
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    auto l = node->ReadLine(5s);
    if (!l) break;
    auto j = json::parse(*l);
    closed = j["event"] == "close" && j["code"] == 1000;
  }
  EXPECT_TRUE(closed);
  ASSERT_TRUE(Open("d", "NODE00000001"));
  WS({Data("d", R"("close")")});
  EXPECT_EQ(Responses("d", 2).back(), "<closed>");
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return h->SessionIDs().empty(); }, 5s));
}

}  // namespace
}  // namespace nw::edgelinkws
