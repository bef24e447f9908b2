// The HTTP tunnel end to end: the simulated cloud's signaling service sends
// "downlinkRequest" messages over a real link, the tunnel performs them
// against Node servers (the GraphQL API and video server stand-ins over
// TLS with self-signed certificates, a plain device-access stand-in that
// echoes what it got), and the simulated cloud puts the answers together.
// Bodies are checked with base64 -d and sha256sum against curl straight to
// the same servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "crypto/key.hpp"
#include "fixture.hpp"
#include "host/platform/registry.hpp"
#include "httpclient/curl_transport.hpp"
#include "remote/edgelink/handler.hpp"
#include "remote/signaling/signer.hpp"
#include "remote/signaling/target.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "test_util.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::edgelink {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace hc = httpclient;

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

std::string Sh(const std::string& cmd) { return nwtest::Run(cmd); }

struct LinkRun {
  std::promise<Result<void>> done;
  std::future<Result<void>> result = done.get_future();
  std::atomic<bool> connected{false};
  signaling::Targets* targets;
  std::thread thread;
  LinkRun(signaling::Targets& t, std::shared_ptr<signaling::MessageHandler> h, signaling::Config c) : targets(&t) {
    thread = std::thread([this, &t, h, c = std::move(c)] {
      done.set_value(t.Connect([this] { connected = true; }, nullptr, {h}, c));
    });
  }
  ~LinkRun() {
    if (result.wait_for(0s) != std::future_status::ready) targets->Disconnect();
    thread.join();
  }
  bool WaitConnected() { return nw::testing::CloudSim::WaitFor([&] { return connected.load(); }, 15s); }
};

class Tunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    have = nwtest::HaveTool("node") && nwtest::HaveTool("curl") && nwtest::HaveTool("openssl") &&
           nwtest::HaveTool("sha256sum") && nwtest::HaveTool("base64");
    if (!have) return;
    dir = new nwtest::TempDir();
    ::setenv("NW_REGISTRY_FILE", dir->File("registry.json").c_str(), 1);
    std::string cert = dir->File("local.crt"), keyFile = dir->File("local.key");
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
       "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + keyFile + " -out " + cert + " 2>/dev/null");
    certPEM = new std::string(nwtest::Run("cat " + cert));
    std::string js = nwtest::ShellQuote(Source("tests/remote/edgelink/peers.js"));
    auto start = [&](const std::string& args, int* port) {
      auto* p = new nw::http::test::Process("exec node " + js + " " + args);
      auto line = p->ReadLine();
      if (line) *port = json::parse(*line)["port"];
      return p;
    };
    gql = start("https " + cert + " " + keyFile, &gqlPort);
    vms = start("https " + cert + " " + keyFile, &vmsPort);
    stub = start("http", &stubPort);
    cloud = new nw::testing::CloudSim();
    key = new crypto::PrivateKey(*crypto::GenerateRSA(2048));
    cloud->Control("POST", "/control/signaling/targets", {{"targetId", "site-1"}, {"publicKey", key->Public().PEM()}});
  }
  static void TearDownTestSuite() {
    delete cloud;
    delete key;
    delete gql;
    delete vms;
    delete stub;
    delete certPEM;
    delete dir;
  }
  void SetUp() override {
    if (!have) NW_PEER_MISSING("node, curl, openssl, sha256sum and base64 are needed");
    ASSERT_TRUE(gqlPort > 0 && vmsPort > 0 && stubPort > 0) << "a Node server did not start";
    cloud->Control("DELETE", "/control/signaling");
    SetRegistry({});
  }

  static void SetRegistry(const std::map<std::string, std::string>& values) {
    std::filesystem::remove(dir->File("registry.json"));
    platform::Registry r(dir->File("registry.json"));
    for (const auto& [n, v] : values) ASSERT_TRUE(r.SetString(std::string(kVMSRegistryKey), n, v));
  }

  struct Run {
    signaling::Targets targets;
    std::shared_ptr<MessageHandler> h;
    std::unique_ptr<LinkRun> link;
    explicit Run(signaling::LinkOptions o) : targets(std::move(o)) {}
  };

  std::unique_ptr<Run> Start(std::optional<std::string> graphQL = std::nullopt) {
    signaling::LinkOptions o;
    o.ExtraRootsPEM = cloud->CAPEM();
    auto r = std::make_unique<Run>(o);
    hc::TransportOptions t;
    t.TLS.RootCAsPEM = *certPEM;  // the video server keeps the default checks
    ResetLastDisconnectTime();
    r->h = NewMessageHandler(graphQL.value_or("https://127.0.0.1:" + std::to_string(gqlPort)),
                             "http://127.0.0.1:" + std::to_string(stubPort), schedules, {},
                             {WithVMSHTTPClient(hc::Client(hc::MustNewCurlTransport(t)))});
    Connect(*r);
    return r;
  }
  void Connect(Run& r) {
    auto signer = signaling::NewJwtSigner(*key);
    signaling::Config c{"site-1", "org-1", cloud->State("signaling")["bases"]["prod"].get<std::string>() + "/target",
                        "", "", *signer};
    r.link.reset();
    r.link = std::make_unique<LinkRun>(r.targets, r.h, c);
    ASSERT_TRUE(r.link->WaitConnected());
  }

  // Sends a request through the cloud and waits for its whole answer.
  static json Do(json req, std::chrono::milliseconds limit = 30s) {
    req["targetId"] = "site-1";
    std::string corr = cloud->Control("POST", "/control/signaling/downlink", req)["correlationId"];
    json a;
    nw::testing::CloudSim::WaitFor(
        [&] {
          a = cloud->Control("POST", "/control/signaling/responses", {{"correlationId", corr}});
          return a["complete"].get<bool>();
        },
        limit);
    return a;
  }
  static std::string Body(const json& a) {
    auto b = Base64Decode(a.value("bodyBase64", ""));
    return b ? *b : "<not base64>";
  }
  // The answer's body through base64 -d and sha256sum, beside curl's.
  static void SameAsCurl(const json& a, const std::string& url) {
    std::ofstream(dir->File("b64")) << a["bodyBase64"].get<std::string>();
    std::string tunnelled = Sh("base64 -d " + dir->File("b64") + " | sha256sum");
    std::string direct = Sh("curl -sk " + nwtest::ShellQuote(url) + " | sha256sum");
    EXPECT_EQ(tunnelled, direct) << url;
    EXPECT_EQ(tunnelled.substr(0, 64), a["sha256"].get<std::string>());
  }

  static inline bool have = false;
  static inline nwtest::TempDir* dir = nullptr;
  static inline std::string* certPEM = nullptr;
  static inline nw::http::test::Process *gql = nullptr, *vms = nullptr, *stub = nullptr;
  static inline int gqlPort = 0, vmsPort = 0, stubPort = 0;
  static inline nw::testing::CloudSim* cloud = nullptr;
  static inline crypto::PrivateKey* key = nullptr;
  std::shared_ptr<testing::Schedules> schedules = std::make_shared<testing::Schedules>();
};

TEST_F(Tunnel, AnswerSizesThroughEveryRoute) {
  auto r = Start();
  SetRegistry({{"ReverseProxyPort", std::to_string(vmsPort)}});
  struct Case {
    size_t size;
    size_t pieces;
  } cases[] = {{92159, 1}, {92160, 2}, {200000, 4}, {1000000, 12}};
  for (const auto& c : cases) {
    for (std::string kind : {"size", "stream"}) {
      std::string path = "/" + kind + "/" + std::to_string(c.size);
      for (auto [url, direct] : {std::pair{"zmo" + path, "https://localhost:" + std::to_string(vmsPort) + path},
                                 std::pair{"quira" + path, "http://127.0.0.1:" + std::to_string(stubPort) + path},
                                 std::pair{path.substr(1), "https://127.0.0.1:" + std::to_string(gqlPort) + path}}) {
        auto a = Do({{"url", url}});
        ASSERT_TRUE(a["complete"].get<bool>()) << url;
        EXPECT_EQ(a["status"], 200) << url;
        EXPECT_EQ(a["size"], c.size) << url;
        EXPECT_EQ(a["pieces"], c.pieces) << url;
        EXPECT_TRUE(a["ordered"].get<bool>()) << url;
        EXPECT_EQ(a["errors"], json::array()) << url;
        EXPECT_EQ(a["headers"]["X-Vexo-Remote-Access-Success"], json({"200"})) << url;
        SameAsCurl(a, direct);
      }
    }
  }
  auto a = Do({{"url", "quira/status/404"}});
  EXPECT_EQ(a["status"], 404);
  EXPECT_EQ(a["headers"]["X-Vexo-Remote-Access-Success"], json({"404"}));
  EXPECT_EQ(Body(a), "status 404");
}

TEST_F(Tunnel, LargestAnswers) {
  auto r = Start();
  for (std::string kind : {"size", "stream"}) {
    auto a = Do({{"url", "quira/" + kind + "/10240000"}});
    EXPECT_EQ(a["status"], 200) << kind;
    EXPECT_EQ(a["size"], 10240000) << kind;
    EXPECT_EQ(a["pieces"], 113) << kind;  // 111 full, one of 10,240 bytes, an empty final
    EXPECT_EQ(a["sha256"].get<std::string>() + "  -\n",
              Sh("curl -s http://127.0.0.1:" + std::to_string(stubPort) + "/" + kind + "/10240000 | sha256sum"));
    auto big = Do({{"url", "quira/" + kind + "/10240001"}});
    EXPECT_EQ(big["status"], 502) << kind;
    EXPECT_EQ(big["headers"], json({{"X-Vexo-Remote-Access-Error", {"unexpected"}}})) << kind;
    EXPECT_EQ(Body(big), "request failed");
  }
}

TEST_F(Tunnel, DeviceRequestsReachTheStubAsSent) {
  auto r = Start();
  json headers = {{"Authorization", {"Bearer abc"}},
                  {"x-vexo-device-serial", {"ACCC8E000001"}},
                  {"traceparent", {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}},
                  {"Cookie", {"a=1"}},
                  {"Content-Length", {"5"}},
                  {"Transfer-Encoding", {"chunked"}},
                  {"Host", {"other.example"}},
                  {"Connection", {"keep-alive"}}};
  // A second request hidden in the body stays body.
  std::string body = "0\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  int before = json::parse(Sh("curl -s http://127.0.0.1:" + std::to_string(stubPort) + "/count"))["requests"];
  auto a = Do({{"url", "quira/vexo-cgi/param.cgi?action=list"}, {"method", "POST"}, {"headers", headers}, {"body", body}});
  ASSERT_EQ(a["status"], 200);
  json echo = json::parse(Body(a));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["url"], "/vexo-cgi/param.cgi?action=list");
  EXPECT_EQ(echo["body"], body);
  EXPECT_FALSE(echo["chunked"].get<bool>());
  std::map<std::string, std::vector<std::string>> got;
  for (size_t i = 0; i + 1 < echo["rawHeaders"].size(); i += 2)
    got[ToLower(echo["rawHeaders"][i].get<std::string>())].push_back(echo["rawHeaders"][i + 1]);
  EXPECT_EQ(got["authorization"], std::vector<std::string>{"Bearer abc"});
  EXPECT_EQ(got["x-vexo-device-serial"], std::vector<std::string>{"ACCC8E000001"});
  EXPECT_EQ(got["traceparent"], std::vector<std::string>{"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"});
  EXPECT_EQ(got["cookie"], std::vector<std::string>{"a=1"});
  EXPECT_EQ(got["content-length"], std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(got["host"], std::vector<std::string>{"127.0.0.1:" + std::to_string(stubPort)});
  EXPECT_FALSE(got.count("transfer-encoding"));
  int after = json::parse(Sh("curl -s http://127.0.0.1:" + std::to_string(stubPort) + "/count"))["requests"];
  EXPECT_EQ(after - before, 2);  // the tunnelled one and the first count

  auto refused = Do({{"url", "quira/vexo-cgi/mjpg/video.cgi?resolution=640x480"}});
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(Body(refused), "Request vexo-cgi/mjpg/video.cgi is restricted");
}

TEST_F(Tunnel, VideoServerPortFromTheRegistryFile) {
  auto r = Start();
  std::string port = std::to_string(vmsPort);
  struct Case {
    std::map<std::string, std::string> values;
    bool reaches;
  } cases[] = {
      {{}, false},
      {{{"ReverseProxyPortInternal", "0"}, {"ReverseProxyPort", port}}, false},
      {{{"ReverseProxyPort", port}}, true},
      {{{"ReverseProxyPortInternal", port}}, true},
      {{{"ReverseProxyPortInternal", "port"}, {"ReverseProxyPort", port}}, true},
  };
  for (const auto& c : cases) {
    SetRegistry(c.values);
    auto a = Do({{"url", "zmo/size/10"}});
    if (c.reaches) {
      EXPECT_EQ(a["status"], 200);
      EXPECT_EQ(Body(a), "abcdefghij");
    } else {
      // Nothing listens at the default port here.
      EXPECT_EQ(a["status"], 502);
      EXPECT_EQ(a["headers"], json({{"X-Vexo-Remote-Access-Error", {"connection-refused"}}}));
    }
  }
}

TEST_F(Tunnel, ChunkedRequestsInAnyOrder) {
  auto r = Start();
  auto a = Do({{"url", "quira/vexo-cgi/upload.cgi"}, {"method", "POST"}, {"body", "AAAABBBBCCCCDDDD"}, {"pieces", 4},
               {"order", {3, 1, 0, 2}}});
  ASSERT_EQ(a["status"], 200);
  json echo = json::parse(Body(a));
  EXPECT_EQ(echo["body"], "AAAABBBBCCCCDDDD");
  EXPECT_TRUE(echo["chunked"].get<bool>());

  std::vector<int> order(110);
  for (int i = 0; i < 110; ++i) order[i] = i;
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  json req = {{"targetId", "site-1"}, {"url", "quira/upload"}, {"method", "PUT"}, {"randomBytes", 10000000},
              {"seed", 7}, {"pieces", 110}, {"order", order}};
  json sent = cloud->Control("POST", "/control/signaling/downlink", req);
  json b;
  nw::testing::CloudSim::WaitFor(
      [&] {
        b = cloud->Control("POST", "/control/signaling/responses", {{"correlationId", sent["correlationId"]}});
        return b["complete"].get<bool>();
      },
      60s);
  std::string want = sent["sentSha256"];
  ASSERT_EQ(b["status"], 200);
  json e2 = json::parse(Body(b));
  EXPECT_EQ(e2["length"], 10000000);
  EXPECT_EQ(e2["sha256"], want);
  EXPECT_EQ(e2["method"], "PUT");
}

TEST_F(Tunnel, FailuresAndMessagesNotTaken) {
  auto r = Start("https://127.0.0.1:" + std::to_string(nwtest::FreeTCPPort()));
  auto a = Do({{"url", "query"}, {"method", "POST"}, {"body", "{}"}});
  EXPECT_EQ(a["status"], 502);
  EXPECT_EQ(a["headers"], json({{"X-Vexo-Remote-Access-Error", {"connection-refused"}}}));
  auto bad = Do({{"url", "query"}, {"extra", {{"seqNumber", "zero"}}}});
  EXPECT_EQ(bad["status"], 502);
  EXPECT_EQ(bad["headers"], json({{"X-Vexo-Remote-Access-Error", {"unexpected"}}}));
  // Not for this handler, not JSON: nothing comes back, the link stays.
  for (json send : {json{{"raw", "{not json"}}, json{{"message", {{"type", "downlinkWSInitRequest"}, {"correlationId", "w"}}}}}) {
    send["targetId"] = "site-1";
    cloud->Control("POST", "/control/signaling/send", send);
  }
  auto quiet = Do({{"url", "quira/size/5"}, {"skipResponse", true}}, 2s);
  EXPECT_FALSE(quiet["complete"].get<bool>());
  EXPECT_EQ(quiet["pieces"], 0);
  auto reload = Do({{"url", "metadata-events/reload"}, {"method", "POST"}, {"body", R"({"serialNumber":"S1"})"}});
  EXPECT_EQ(reload["status"], 204);
  EXPECT_EQ(reload["hasPayload"], false);
  ASSERT_EQ(schedules->One().size(), 1u);
  EXPECT_EQ(schedules->One()[0].SerialNumber, "S1");
  EXPECT_EQ(schedules->All(), 1);
}

// The link goes in the middle of an answer: the rest of it is lost, and the
// next link works at once.
TEST_F(Tunnel, LinkDroppedInTheMiddleOfAnAnswer) {
  auto r = Start();
  json req = {{"targetId", "site-1"}, {"url", "quira/size/5000000"}, {"dropAfterPieces", 3}};
  std::string corr = cloud->Control("POST", "/control/signaling/downlink", req)["correlationId"];
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return r->link->result.wait_for(0s) == std::future_status::ready; }, 15s));
  auto part = cloud->Control("POST", "/control/signaling/responses", {{"correlationId", corr}});
  EXPECT_FALSE(part["complete"].get<bool>());
  Connect(*r);
  auto a = Do({{"url", "quira/size/300000"}});
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["size"], 300000);
}

}  // namespace
}  // namespace nw::edgelink
