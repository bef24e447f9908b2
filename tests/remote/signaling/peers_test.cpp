// The signaling link against real peers: the simulated signaling service
// (token check, messages both ways, refusals, stalls, closes, a wildcard
// certificate), npm ws and python3 websockets servers with certificates made
// by openssl, tinyproxy and a SOCKS5 server, and the token verified by npm
// jose and python3-jwt.

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/key.hpp"
#include "http/websocket.hpp"
#include "liblog.hpp"
#include "remote/signaling/connection.hpp"
#include "remote/signaling/proxydialer.hpp"
#include "remote/signaling/signer.hpp"
#include "remote/signaling/target.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "test_util.hpp"
#include "tinyproxy.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::signaling {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::LibLog;
using testing::Tinyproxy;

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

bool HaveNodeModule(const std::string& m) {
  return nwtest::HaveTool("node") && std::filesystem::exists(Source("tests/node_modules/" + m + "/package.json"));
}

// A handler that takes messages of type "mine" (and "mine-fail", with an
// error) and records what the link did with it.
class Handler : public MessageHandler {
 public:
  explicit Handler(std::string failSetup = "") : failSetup_(std::move(failSetup)) {}
  Handling HandleMessage(std::string_view m) override {
    auto j = json::parse(m, nullptr, false);
    std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    // A declining handler's error is ignored: the next one is asked.
    if (type != "mine" && type != "mine-fail") return Handling{false, Error("declined with an error")};
    std::lock_guard l(mu_);
    got_.emplace_back(m);
    cv_.notify_all();
    if (type == "mine-fail") return Handling::Failed(Error("handler failed on purpose"));
    return Handling::Done();
  }
  void OnDisconnect() override {
    std::lock_guard l(mu_);
    ++disconnects_;
  }
  Result<void> Setup(const Context&, std::shared_ptr<SignalingServiceWriter> w, const std::string& org,
                     const std::string& target) override {
    std::lock_guard l(mu_);
    setups_.push_back(org + "/" + target);
    if (!failSetup_.empty()) return Err("%s", failSetup_);
    writer_ = std::move(w);
    return {};
  }
  bool WaitMessages(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::vector<std::string> Setups() {
    std::lock_guard l(mu_);
    return setups_;
  }
  int Disconnects() {
    std::lock_guard l(mu_);
    return disconnects_;
  }
  std::shared_ptr<SignalingServiceWriter> Writer() {
    std::lock_guard l(mu_);
    return writer_;
  }

 private:
  std::string failSetup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_, setups_;
  int disconnects_ = 0;
  std::shared_ptr<SignalingServiceWriter> writer_;
};

// One link run on its own thread.
struct LinkRun {
  std::promise<Result<void>> done;
  std::future<Result<void>> result = done.get_future();
  std::atomic<bool> connected{false};
  std::thread thread;
  Targets* targets;
  LinkRun(Targets& t, std::vector<std::shared_ptr<MessageHandler>> hs, Config c) : targets(&t) {
    thread = std::thread([this, &t, hs = std::move(hs), c = std::move(c)] {
      done.set_value(t.Connect([this] { connected = true; }, nullptr, hs, c));
    });
  }
  ~LinkRun() {
    // A test that failed half-way leaves no link behind.
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) targets->Disconnect();
    if (thread.joinable()) thread.join();
  }
  bool WaitConnected() { return nw::http::test::WaitFor([&] { return connected.load(); }, 15s); }
  std::optional<Result<void>> Wait(std::chrono::milliseconds d = 15s) {
    if (result.wait_for(d) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
  // Why the link ended (waiting for its end); "" when it did not end or
  // ended without an error.
  Error Ended() {
    auto r = Wait();
    if (!r) return Error("the link did not end");
    if (*r) return Error("the link ended without an error");
    return r->error();
  }
};

class Signaling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud = new nw::testing::CloudSim();
    key = new crypto::PrivateKey(*crypto::GenerateRSA(2048));
    cloud->Control("POST", "/control/signaling/targets", {{"targetId", "site-1"}, {"publicKey", key->Public().PEM()}});
  }
  static void TearDownTestSuite() {
    delete cloud;
    delete key;
  }
  void SetUp() override { cloud->Control("DELETE", "/control/signaling"); }

  static std::string Base() { return cloud->State("signaling")["bases"]["prod"].get<std::string>(); }
  static Config MakeConfig(std::string proxy = "") {
    auto signer = NewJwtSigner(*key);
    return Config{"site-1", "org-1", Base() + "/target", std::move(proxy), "", *signer};
  }
  static LinkOptions Options(TimeSourcePtr clock = nullptr) {
    LinkOptions o;
    o.Clock = std::move(clock);
    o.ExtraRootsPEM = cloud->CAPEM();
    return o;
  }
  static json Links() { return cloud->State("signaling")["targets"]; }
  static json OpenLink() {
    for (const auto& t : Links())
      if (t["open"].get<bool>()) return t;
    return nullptr;
  }
  static void Send(const json& body) { cloud->Control("POST", "/control/signaling/send", body); }

  static nw::testing::CloudSim* cloud;
  static crypto::PrivateKey* key;
};
nw::testing::CloudSim* Signaling::cloud = nullptr;
crypto::PrivateKey* Signaling::key = nullptr;

TEST_F(Signaling, LinkCarriesMessagesBothWaysUntilTheServiceCloses) {
  LibLog l;
  Targets targets(Options());
  auto a = std::make_shared<Handler>(), b = std::make_shared<Handler>();
  LinkRun run(targets, {a, b}, MakeConfig());
  ASSERT_TRUE(run.WaitConnected());
  EXPECT_TRUE(targets.Connected());
  EXPECT_EQ(a->Setups(), std::vector<std::string>{"org-1/site-1"});  // organisation first
  EXPECT_TRUE(l.rec->WaitContains("Target site-1, orgId: org-1 connected"));
  json link = OpenLink();
  ASSERT_FALSE(link.is_null());
  EXPECT_EQ(link["claims"]["alg"], "RS512");
  EXPECT_EQ(link["claims"]["claimOrder"], json({"exp", "targetId", "orgId"}));
  EXPECT_FALSE(link["header"].contains("x-vexo-cloudfront-secret"));

  // A second connect while the link is up changes nothing.
  EXPECT_TRUE(targets.Connect(nullptr, nullptr, {a}, MakeConfig()));
  EXPECT_TRUE(l.rec->Has("Infof", "Target already running, leaving..."));

  struct Case {
    json send;  // "message" or "raw"
    std::string log;  // a WARN line it gives, "" for none
  };
  std::vector<Case> cases = {
      {{{"message", {{"type", "hello"}}}}, ""},
      {{{"message", {{"type", "ping"}}}}, ""},
      {{{"message", {{"type", "error"}, {"clientId", "c1"}, {"reason", "r1"}}}}, "got error: r1 from client: c1"},
      {{{"message", {{"type", "error"}}}}, "got error:  from client: "},
      {{{"message", {{"type", "error"}, {"clientId", "c2"}, {"code", 5}}}}, "failed to read error from client: c2"},
      {{{"message", {{"type", "downlinkRequest"}, {"correlationId", "k1"}, {"headers", "Authorization: secret-1"}}}},
       "Message was not handled: type \"downlinkRequest\", correlationId \"k1\", "},
      {{{"raw", "not json secret-2"}}, "Failed to unmarshal baseMsg: invalid JSON at byte 2"},
      {{{"raw", "{\"no\":\"type\"}"}}, "Message was not handled: type \"\", 13 bytes"},
      {{{"raw", "{\"type\":7}"}}, "Failed to unmarshal baseMsg: \"type\" is not a text"},
      {{{"message", {{"type", "mine-fail"}}}}, "handler failed on purpose"},
      {{{"message", {{"type", "mine"}, {"n", 1}}}}, ""},
  };
  for (const auto& c : cases) {
    json body = c.send;
    body["targetId"] = "site-1";
    Send(body);
    if (!c.log.empty()) {
      EXPECT_TRUE(l.rec->WaitContains(c.log)) << c.log;
    }
  }
  ASSERT_TRUE(a->WaitMessages(2));
  EXPECT_EQ(a->Got().size(), 2u);
  EXPECT_TRUE(b->Got().empty());  // the first handler that takes a message ends the search
  // No line shows a message's content.
  EXPECT_FALSE(l.rec->Contains("secret-1"));
  EXPECT_FALSE(l.rec->Contains("secret-2"));
  EXPECT_FALSE(l.rec->Contains("declined with an error"));

  // The handlers write through the link.
  ASSERT_TRUE(a->Writer()->WriteJSON({{"type", "answer"}, {"n", 1}}));
  ASSERT_TRUE(nw::http::test::WaitFor([&] { return OpenLink()["receivedCount"].get<int>() >= 1; }, 10s));
  EXPECT_EQ(OpenLink()["received"][0], "{\"type\":\"answer\",\"n\":1}\n");

  cloud->Control("POST", "/control/signaling/close", {{"targetId", "site-1"}, {"mode", "normal"}});
  auto r = run.Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(targets.Connected());
  EXPECT_EQ(a->Disconnects(), 1);
  EXPECT_EQ(b->Disconnects(), 1);
  // Neither the token nor the URL's query is in any line.
  EXPECT_FALSE(l.rec->Contains("token="));
  EXPECT_FALSE(l.rec->Contains("eyJ"));
}

TEST_F(Signaling, DisconnectEndsTheLinkAndAFailedSetupUndoesItself) {
  LibLog l;
  Targets targets(Options());
  auto ok = std::make_shared<Handler>(), bad = std::make_shared<Handler>("setup refused");
  auto failed = targets.Connect(nullptr, nullptr, {ok, bad}, MakeConfig());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to setup message handler: setup refused");
  EXPECT_EQ(ok->Disconnects(), 1);
  EXPECT_EQ(bad->Disconnects(), 0);
  EXPECT_FALSE(targets.Connected());

  targets.Disconnect();  // nothing current: only the line
  EXPECT_TRUE(l.rec->Has("Infof", "Disconnecting target"));
  auto h = std::make_shared<Handler>();
  LinkRun run(targets, {h}, MakeConfig());
  ASSERT_TRUE(run.WaitConnected());
  targets.Disconnect();
  Error err = run.Ended();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
  EXPECT_EQ(h->Disconnects(), 1);
}

TEST_F(Signaling, RefusalsAreTypedAndNameNoToken) {
  LibLog l;
  Targets targets(Options());
  auto h = std::make_shared<Handler>();
  cloud->Control("POST", "/control/signaling/refuse", {{"status", 403}, {"body", std::string(5000, 'b')}});
  auto r = targets.Connect(nullptr, nullptr, {h}, MakeConfig());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Is(http::ErrHandshakeRefused)) << r.error().Message();
  auto* refusal = r.error().As<http::HandshakeRefusal>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->StatusCode, 403);
  EXPECT_EQ(refusal->Body, std::string(4096, 'b'));
  EXPECT_EQ(r.error().Message().find("eyJ"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("token=xxxxx"), std::string::npos) << r.error().Message();

  // A key the service does not know: 401.
  auto other = NewJwtSigner(*crypto::GenerateRSA(2048));
  Config c = MakeConfig();
  c.Signer = *other;
  r = targets.Connect(nullptr, nullptr, {h}, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<http::HandshakeRefusal>()->StatusCode, 401);

  // A certificate valid for the host only through a wildcard.
  cloud->Control("PUT", "/control/signaling/certificate", {{"wildcard", true}});
  r = targets.Connect(nullptr, nullptr, {h}, MakeConfig());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wrong host in leaf certificate: cloudsim wildcard, [*.localhost]");
  EXPECT_EQ(h->Setups().size(), 0u);
}

TEST_F(Signaling, ReadDeadlineOnTheClock) {
  LibLog l;
  auto clock = std::make_shared<nwtest::FakeTime>();
  Targets targets(Options(clock));
  auto h = std::make_shared<Handler>();
  // The service never reads this link: no pongs, so only messages renew the
  // deadline.
  cloud->Control("PUT", "/control/signaling/pongs", {{"answer", false}});
  LinkRun run(targets, {h}, MakeConfig());
  ASSERT_TRUE(run.WaitConnected());
  ASSERT_TRUE(clock->WaitForTimerDueIn(30s));
  clock->Advance(20s);
  Send({{"targetId", "site-1"}, {"message", {{"type", "hello"}}}});
  ASSERT_TRUE(clock->WaitForTimerDueIn(30s));  // renewed by the message
  clock->Advance(29s);
  EXPECT_FALSE(run.Wait(200ms).has_value());
  clock->Advance(2s);
  Error err = run.Ended();
  EXPECT_TRUE(err.Is(http::ErrWebSocketReadTimeout)) << err.Message();
  cloud->Control("PUT", "/control/signaling/pongs", {{"answer", true}});
}

TEST_F(Signaling, PongsKeepTheLinkUp) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  Targets targets(Options(clock));
  auto h = std::make_shared<Handler>();
  LinkRun run(targets, {h}, MakeConfig());
  ASSERT_TRUE(run.WaitConnected());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->WaitForTimerDueIn(15s));
    clock->Advance(15s);  // a ping goes out; its pong moves the deadline
    ASSERT_TRUE(clock->WaitForTimerDueIn(30s));
  }
  EXPECT_TRUE(targets.Connected());
  targets.Disconnect();
  ASSERT_TRUE(run.Wait().has_value());
}

TEST_F(Signaling, StalledHandshakeEndsAtTheDialBound) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  Targets targets(Options(clock));
  cloud->Control("POST", "/control/signaling/stall", {{"ms", 60000}});
  auto h = std::make_shared<Handler>();
  LinkRun run(targets, {h}, MakeConfig());
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(44s);
  EXPECT_FALSE(run.Wait(300ms).has_value());
  clock->Advance(1s);
  Error err = run.Ended();
  EXPECT_NE(err.Message().find("i/o timeout after 45s"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("eyJ"), std::string::npos);
}

TEST_F(Signaling, OversizedMessageEndsTheLinkWith1009) {
  Targets targets(Options());
  auto h = std::make_shared<Handler>();
  LinkRun run(targets, {h}, MakeConfig());
  ASSERT_TRUE(run.WaitConnected());
  Send({{"targetId", "site-1"}, {"size", kMaxMessageBytes + 1}});
  auto r = run.Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  ASSERT_TRUE(nw::http::test::WaitFor([&] { return Links()[0]["closeCode"].get<int>() != 0; }, 10s));
  EXPECT_EQ(Links()[0]["closeCode"], 1009);
}

// --- proxies ---------------------------------------------------------------


TEST_F(Signaling, ThroughTinyproxyWithBasicCredentials) {
  if (!nwtest::HaveTool("tinyproxy")) NW_PEER_MISSING("tinyproxy is not installed");
  LibLog l;
  nwtest::TempDir dir;
  Tinyproxy proxy(dir, "user s3cret");
  ASSERT_TRUE(proxy.ready);
  Targets targets(Options());
  std::string at = "127.0.0.1:" + std::to_string(proxy.port);
  for (const std::string& p : {"http://user:s3cret@" + at, "//user:s3cret@" + at}) {
    SCOPED_TRACE(p);
    auto h = std::make_shared<Handler>();
    LinkRun run(targets, {h}, MakeConfig(p));
    ASSERT_TRUE(run.WaitConnected());
    targets.Disconnect();
    ASSERT_TRUE(run.Wait().has_value());
  }
  std::string port = std::to_string(cloud->State("signaling")["port"].get<int>());
  EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
  EXPECT_NE(proxy.Log().find(port), std::string::npos) << proxy.Log();
  // Without credentials: the proxy's 407 fails the dial.
  auto h = std::make_shared<Handler>();
  auto r = targets.Connect(nullptr, nullptr, {h}, MakeConfig("http://" + at));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("407"), std::string::npos) << r.error().Message();
  // The credentials appear in no text.
  EXPECT_FALSE(l.rec->Contains("s3cret"));
  EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos);

  // The next dial without a proxy does not go through it.
  size_t before = proxy.Log().size();
  LinkRun direct(targets, {h}, MakeConfig());
  ASSERT_TRUE(direct.WaitConnected());
  targets.Disconnect();
  ASSERT_TRUE(direct.Wait().has_value());
  EXPECT_EQ(proxy.Log().substr(before).find("CONNECT"), std::string::npos);

  // The WebRTC stack's proxy dialer: tunnelled, and refused without credentials.
  auto d = NewDialer("http://" + at, nullptr);
  ASSERT_TRUE(d);
  auto c = (*d)->Dial("tcp", "127.0.0.1:" + port);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("connect via proxy failed: non-OK status: 407")) << c.error().Message();
}

TEST_F(Signaling, ThroughSocks5WithAndWithoutPassword) {
  if (!HaveNodeModule("socksv5")) NW_PEER_MISSING("node with npm socksv5 (tests/node_modules) is not installed");
  Targets targets(Options());
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth);
    nw::http::test::Process socks("exec node " + nwtest::ShellQuote(Source("tests/remote/signaling/peers.js")) + " socks" +
                                  (auth ? " u1 p1" : ""));
    auto line = socks.ReadLine();
    ASSERT_TRUE(line);
    int port = json::parse(*line)["port"];
    std::string url = "socks5://" + std::string(auth ? "u1:p1@" : "") + "127.0.0.1:" + std::to_string(port);
    auto h = std::make_shared<Handler>();
    LinkRun run(targets, {h}, MakeConfig(url));
    ASSERT_TRUE(run.WaitConnected());
    auto seen = socks.ReadLine();
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->find("\"connect\""), std::string::npos);
    targets.Disconnect();
    ASSERT_TRUE(run.Wait().has_value());
    if (auth) {
      auto r = targets.Connect(nullptr, nullptr, {h}, MakeConfig("socks5://u1:wrong@127.0.0.1:" + std::to_string(port)));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("authentication failed"), std::string::npos) << r.error().Message();
    }
  }
}

TEST_F(Signaling, ProxySettingsThatAreNotUsed) {
  LibLog l;
  Targets targets(Options());
  auto h = std::make_shared<Handler>();
  auto r = targets.Connect(nullptr, nullptr, {h}, MakeConfig("https://127.0.0.1:9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proxy: unknown scheme: https");
  // One that does not parse is logged and not used.
  LinkRun run(targets, {h}, MakeConfig("::not a url"));
  ASSERT_TRUE(run.WaitConnected());
  EXPECT_TRUE(l.rec->Contains("Failed to parse proxy url: ::not a url, err: "));
  EXPECT_TRUE(l.rec->Contains(", using no proxy"));
  targets.Disconnect();
  ASSERT_TRUE(run.Wait().has_value());
}

// --- other servers, certificates by openssl ------------------------------------

struct TestPKI {
  explicit TestPKI(const nwtest::TempDir& d) : dir(d) {
    ok = Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + F("ca.key") + " -out " +
            F("ca.pem") + " -days 2 -subj /CN=test-ca");
  }
  // A leaf with that subject and those subjectAltName entries ("" none).
  bool Leaf(const std::string& name, const std::string& cn, const std::string& san) {
    std::string ext = F(name + ".ext");
    std::ofstream(dir.File(name + ".ext")) << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                       << (san.empty() ? "" : "subjectAltName=" + san + "\n");
    return Sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + F(name + ".key") + " -out " +
              F(name + ".csr") + " -subj " + nwtest::ShellQuote("/CN=" + cn)) &&
           Sh("openssl x509 -req -in " + F(name + ".csr") + " -CA " + F("ca.pem") + " -CAkey " + F("ca.key") +
              " -CAcreateserial -days 1 -extfile " + ext + " -out " + F(name + ".pem"));
  }
  std::string F(const std::string& n) const { return nwtest::ShellQuote(dir.File(n)); }
  std::string CA() const {
    std::ifstream in(dir.File("ca.pem"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static bool Sh(const std::string& cmd) {
    int st = 0;
    nwtest::Run(cmd + " 2>&1", &st);
    return st == 0;
  }
  const nwtest::TempDir& dir;
  bool ok = false;
};

TEST(OtherServers, NpmWsHostChecks) {
  if (!HaveNodeModule("ws") || !nwtest::HaveTool("openssl")) NW_PEER_MISSING("node with npm ws, or openssl, is missing");
  nwtest::TempDir dir;
  TestPKI pki(dir);
  ASSERT_TRUE(pki.ok);
  struct Case {
    std::string name, cn, san, host, error;
  };
  std::vector<Case> cases = {
      {"cn", "localhost", "", "localhost", ""},
      {"dns", "someone", "DNS:localhost", "localhost", ""},
      {"ip", "someone", "IP:127.0.0.1", "127.0.0.1", ""},
      {"wild", "someone", "DNS:*.localhost", "localhost", "wrong host in leaf certificate: someone, [*.localhost]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pki.Leaf(c.name, c.cn, c.san));
    nw::http::test::Process server("exec node " + nwtest::ShellQuote(Source("tests/remote/signaling/peers.js")) + " wss " +
                                   pki.F(c.name + ".pem") + " " + pki.F(c.name + ".key"));
    auto line = server.ReadLine();
    ASSERT_TRUE(line);
    int port = json::parse(*line)["port"];
    DialSettings s;
    s.ExtraRootsPEM = pki.CA();
    auto ws = Dial(Context::Background(), "", "wss://" + c.host + ":" + std::to_string(port) + "/target?token=t1", {}, s);
    if (!c.error.empty()) {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().Message();
    Connection conn(*ws, nullptr);
    auto hello = conn.ReadJSON(Context::Background());
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    ASSERT_TRUE(conn.WriteJSON({{"type", "x"}}));
    auto echo = conn.ReadMessage(Context::Background());
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->Data, "{\"type\":\"x\"}\n");
  }
}

TEST(OtherServers, NpmWsWithoutPongsEndsAtTheReadDeadline) {
  if (!HaveNodeModule("ws") || !nwtest::HaveTool("openssl")) NW_PEER_MISSING("node with npm ws, or openssl, is missing");
  nwtest::TempDir dir;
  TestPKI pki(dir);
  ASSERT_TRUE(pki.ok && pki.Leaf("cn", "localhost", ""));
  nw::http::test::Process server("exec node " + nwtest::ShellQuote(Source("tests/remote/signaling/peers.js")) + " wss " +
                                 pki.F("cn.pem") + " " + pki.F("cn.key") + " nopong");
  auto line = server.ReadLine();
  ASSERT_TRUE(line);
  int port = json::parse(*line)["port"];
  auto clock = std::make_shared<nwtest::FakeTime>();
  LinkOptions o;
  o.Clock = clock;
  o.ExtraRootsPEM = pki.CA();
  Targets targets(o);
  struct Fixed : Signer {
    Result<std::string> GenerateSignedToken(const std::string&, const std::string&) override { return std::string("t"); }
  };
  Config c{"site-1", "org-1", "wss://localhost:" + std::to_string(port) + "/target", "", "", std::make_shared<Fixed>()};
  auto h = std::make_shared<Handler>();
  LinkRun run(targets, {h}, c);
  ASSERT_TRUE(run.WaitConnected());
  // Nothing renews the deadline but the greeting (whenever it is read):
  // the link ends 30 s after the last renewal, pings unanswered.
  ASSERT_TRUE(clock->WaitForTimerDueIn(30s));
  clock->Advance(29s);
  EXPECT_FALSE(run.Wait(100ms).has_value());
  for (int i = 0; i < 31 && run.result.wait_for(50ms) != std::future_status::ready; ++i) clock->Advance(1s);
  Error err = run.Ended();
  EXPECT_TRUE(err.Is(http::ErrWebSocketReadTimeout)) << err.Message();
}

TEST(OtherServers, PythonWebsockets) {
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0 || !nwtest::HaveTool("openssl"))
    NW_PEER_MISSING("python3-websockets or openssl is not installed");
  nwtest::TempDir dir;
  TestPKI pki(dir);
  ASSERT_TRUE(pki.ok && pki.Leaf("ip", "x", "IP:127.0.0.1"));
  nw::http::test::Process server("exec /usr/bin/python3 " + nwtest::ShellQuote(Source("tests/remote/signaling/peer_py.py")) +
                                 " wss " + pki.F("ip.pem") + " " + pki.F("ip.key"));
  auto line = server.ReadLine();
  ASSERT_TRUE(line);
  int port = json::parse(*line)["port"];
  DialSettings s;
  s.ExtraRootsPEM = pki.CA();
  auto ws = Dial(Context::Background(), "", "wss://127.0.0.1:" + std::to_string(port) + "/target", {}, s);
  ASSERT_TRUE(ws) << ws.error().Message();
  Connection conn(*ws, nullptr);
  EXPECT_EQ((*conn.ReadJSON(Context::Background()))["type"], "hello");
  ASSERT_TRUE(conn.WriteJSON({{"n", 2}}));
  EXPECT_EQ(conn.ReadMessage(Context::Background())->Data, "{\"n\":2}\n");
  ASSERT_TRUE(conn.WritePing());
}

// --- the token, verified by others --------------------------------------------------

TEST(TokenPeers, NpmJoseAndPythonJwt) {
  bool node = HaveNodeModule("jose");
  bool python = std::system("/usr/bin/python3 -c 'import jwt, cryptography' 2>/dev/null") == 0;
  if (!node || !python) NW_PEER_MISSING("npm jose or python3-jwt is not installed");
  struct Case {
    std::string alg;
    crypto::PrivateKey key;
  };
  std::vector<Case> cases = {{"RS512", *crypto::GenerateRSA(2048)},
                             {"ES256", *crypto::GenerateEC(crypto::Curve::P256)},
                             {"ES384", *crypto::GenerateEC(crypto::Curve::P384)},
                             {"ES512", *crypto::GenerateEC(crypto::Curve::P521)}};
  nwtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    auto signer = NewJwtSigner(c.key);
    ASSERT_TRUE(signer);
    auto token = (*signer)->GenerateSignedToken("site-1", "org-1");
    ASSERT_TRUE(token);
    json in = {{"alg", c.alg}, {"publicKeyPEM", c.key.Public().PEM()}, {"token", *token}};
    std::ofstream(dir.File("in.json"), std::ios::trunc) << in.dump();
    int st = 0;
    auto js = json::parse(nwtest::Run("node " + nwtest::ShellQuote(Source("tests/remote/signaling/peers.js")) + " verify < " +
                                          nwtest::ShellQuote(dir.File("in.json")),
                                      &st),
                          nullptr, false);
    ASSERT_TRUE(js.is_object()) << st;
    EXPECT_TRUE(js["ok"].get<bool>()) << js.dump();
    EXPECT_EQ(js["header"], json({{"alg", c.alg}, {"typ", "JWT"}}));
    std::string text = js["payloadText"];
    EXPECT_TRUE(text.starts_with("{\"exp\":")) << text;
    EXPECT_TRUE(text.ends_with(",\"targetId\":\"site-1\",\"orgId\":\"org-1\"}")) << text;
    int64_t exp = json::parse(text)["exp"];
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(exp - now), 300.0, 5.0);
    auto py = json::parse(nwtest::Run("/usr/bin/python3 " + nwtest::ShellQuote(Source("tests/remote/signaling/peer_py.py")) +
                                          " verify < " + nwtest::ShellQuote(dir.File("in.json")),
                                      &st),
                          nullptr, false);
    ASSERT_TRUE(py.is_object());
    EXPECT_TRUE(py["ok"].get<bool>()) << py.dump();
    EXPECT_FALSE(py["header"].contains("kid"));
    EXPECT_EQ(py["claims"].size(), 3u);
  }
}

}  // namespace
}  // namespace nw::signaling
