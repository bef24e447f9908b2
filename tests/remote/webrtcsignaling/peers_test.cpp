// WebRTC sessions end to end in a loopback-only network namespace: the
// handler against aiortc (answers with its candidates embedded) and
// @roamhq/wrtc (trickles both ways), coturn as STUN and TURN server, and a
// TLS stand-in for the local API (tls_stub.py) on 127.0.0.1:37443 that
// counts each connection's bytes. The clients speak TLS and HTTP/1.1 inside
// the data channels they open.

#include <signal.h>

#include <gtest/gtest.h>

#include "crypto/key.hpp"
#include "harness.hpp"
#include "remote/signaling/liblog.hpp"
#include "remote/signaling/signer.hpp"
#include "remote/signaling/target.hpp"
#include "remote/webrtcsignaling/handler.hpp"
#include "support/netns.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::webrtcsignaling {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using webrtc::testing::PeerProcess;

const std::string kPeers = std::string(NW_SOURCE_DIR) + "/tests/lib/webrtc/peers/";
const std::string kStub = std::string(NW_SOURCE_DIR) + "/tests/remote/webrtcsignaling/peers/tls_stub.py";
constexpr int kAPIPort = 37443;

bool HaveAiortc() { return std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") == 0; }
bool HaveWrtc() {
  return std::filesystem::exists(std::string(NW_SOURCE_DIR) + "/tests/node_modules/@roamhq/wrtc") &&
         nwtest::HaveTool("node");
}

struct Sessions : ::testing::Test {
  void SetUp() override {
    if (!ns.Ready()) NW_PEER_MISSING(ns.Why());
    if (!nwtest::HaveTool("turnserver")) NW_PEER_MISSING("coturn is not installed");
    if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
    // aiortc gathers on every address but 127.0.0.1 and ::1.
    ASSERT_TRUE(ns.AddLoopbackAddress("127.0.0.2/8"));
    int status = 0;
    nwtest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
                "-keyout " + dir.File("key.pem") + " -out " + dir.File("cert.pem") + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    bridge->Attach(nullptr);
    if (h) {
      h->OnDisconnect();
      (void)h->Stop();
    }
  }
  // In the namespace: coturn, the API stand-in, the handler.
  void StartAll(bool forceRelay) {
    turn = std::make_unique<PeerProcess>(ns.Exec(
        "exec turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port=3478 "
        "--allow-loopback-peers --lt-cred-mech --user=remote:turnsecret --realm=test.invalid --no-tls --no-dtls "
        "--no-cli --fingerprint --min-port=50000 --max-port=50200 --log-file=" + dir.File("turn.log") +
        " --simple-log >/dev/null 2>&1"));
    api = std::make_unique<PeerProcess>(ns.Exec("exec /usr/bin/python3 " + kStub + " " +
                                                std::to_string(kAPIPort) + " " + dir.File("cert.pem") + " " +
                                                dir.File("key.pem")));
    ASSERT_TRUE(api->Next("listening", 10s)) << "the API stand-in did not start";
    for (int i = 0; i < 100; i++) {
      if (!nwtest::Run(ns.Exec("ss -Hlnu 'sport = :3478'")).empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    HandlerOptions o;
    o.ForceRelay = forceRelay;
    o.LocalAddresses = {"127.0.0.1"};
    o.DataProxyAddress = "127.0.0.1:" + std::to_string(kAPIPort);
    h = NewMessageHandler(std::move(o));
    ASSERT_TRUE(h->Start(Context::Background()));
    ASSERT_TRUE(h->Setup(Context::Background(), bridge, "org-1", "target-1"));
  }
  std::string Init(const std::string& session, const std::string& client = "client-1") {
    return testing::InitSession(
        session, client,
        json::array({{{"urls", {"turn:127.0.0.1:3478?transport=udp"}}, {"username", "remote"}, {"password", "turnsecret"}}}),
        json::array({{{"urls", {"stun:127.0.0.1:3478"}}, {"username", "ignored"}, {"password", "ignored"}}}));
  }
  // The API stand-in's report of each connection that ended, within `d`.
  std::vector<json> Closed(size_t n, std::chrono::milliseconds d = 20s) {
    std::vector<json> out;
    auto end = std::chrono::steady_clock::now() + d;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      auto c = api->Next("closed", 1s);
      if (c) out.push_back(*c);
    }
    return out;
  }

  // The library's log lines, for a failure's message.
  std::string Dump() {
    std::string out = "\nlog:\n";
    for (const auto& t : logs.rec->Texts()) out += "  " + t.substr(0, 200) + "\n";
    return out;
  }

  nwtest::LoopbackNetns ns;
  nwtest::TempDir dir;
  signaling::testing::LibLog logs;
  std::shared_ptr<testing::Bridge> bridge = std::make_shared<testing::Bridge>();
  std::unique_ptr<PeerProcess> turn, api;
  std::shared_ptr<MessageHandler> h;
};

TEST_F(Sessions, AiortcAnswersAndFetchesOverTLSInsideThreeChannels) {
  if (!HaveAiortc()) NW_PEER_MISSING("python3-aiortc is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    StartAll(false);
    PeerProcess peer(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
    auto failed = testing::AnswerFrom(*h, *bridge, peer, "s1", Init("s1"), false);
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(peer.Next("state", 20s));
    auto setup = bridge->Metric("ConnectionSetupDuration");
    ASSERT_TRUE(setup) << "no set-up duration";
    EXPECT_EQ((*setup)["connType"], "p2p");

    // "first" and our own channel, with a UUID label.
    std::set<std::string> labels;
    for (int i = 0; i < 2; i++) {
      auto c = peer.Next("channel", 20s);
      ASSERT_TRUE(c);
      labels.insert((*c)["channel"].get<std::string>());
    }
    ASSERT_TRUE(labels.contains("first"));
    labels.erase("first");
    EXPECT_EQ(labels.begin()->size(), 36u);

    // One fetch at a time, each channel kept open: concurrent streams in
    // aiortc's SCTP stall now and then (the stand-in has sent everything,
    // aiortc's program never gets the tail), and a stream number that aiortc
    // reuses right after a reset may find ours not free yet. The wrtc test
    // fetches on channels at once and closes them.
    const std::vector<int> sizes = {1000, 300000, 1048576};
    std::map<std::string, json> responses;
    for (size_t i = 0; i < sizes.size(); i++) {
      peer.Send({{"get", "api" + std::to_string(i)}, {"path", "/size/" + std::to_string(sizes[i])}, {"close", false}});
      auto resp = peer.Next("response", 60s);
      ASSERT_TRUE(resp) << "no response; errors: " << json(peer.Take("error")).dump() << Dump()
                        << json(api->Take("answered")).dump();
      responses[(*resp)["response"]] = *resp;
    }
    for (size_t i = 0; i < sizes.size(); i++) {
      const auto& resp = responses["api" + std::to_string(i)];
      EXPECT_EQ(resp["status"], 200);
      EXPECT_EQ(resp["bytes"], sizes[i]);
    }
    EXPECT_EQ(h->DataProxy().Joined(), 4u);

    // The client closes: the session ends; each channel had a connection of
    // its own with its own bytes, our own channel's was never spoken on.
    peer.Send({{"close", true}});
    auto closed = Closed(4);
    ASSERT_EQ(closed.size(), 4u) << Dump();
    std::set<std::string> paths;
    int silent = 0;
    for (const auto& c : closed) {
      if (c["paths"].empty()) {
        silent++;
        EXPECT_EQ(c["in"], 0);
        continue;
      }
      ASSERT_EQ(c["paths"].size(), 1u) << c.dump();
      paths.insert(c["paths"][0].get<std::string>());
    }
    EXPECT_EQ(silent, 1);
    EXPECT_EQ(paths, (std::set<std::string>{"/size/1000", "/size/300000", "/size/1048576"}));
    // The client closes: the session ends, its own channel's connection
    // (never spoken on) ends, and the session reports once.
    auto conn = bridge->Metric("Connection");
    ASSERT_TRUE(conn) << "no Connection message";
    EXPECT_EQ((*conn)["first"], true);
    EXPECT_EQ((*conn)["connType"], "p2p");
    EXPECT_GT((*conn)["bytes"].get<double>(), 1.2);
    EXPECT_TRUE(logs.rec->WaitContains("ICESTAT: Summary conn type: p2p total bytes: "));
    EXPECT_TRUE(peer.Take("error").empty());
    EXPECT_EQ(h->SessionCount(), 0u);
    bridge->Attach(nullptr);
  });
}

TEST_F(Sessions, WrtcTricklesThroughCoturnWithForcedRelayAndAStoppedReaderHoldsTheWriterBack) {
  if (!HaveWrtc()) NW_PEER_MISSING("@roamhq/wrtc is not installed (npm ci in tests/)");
  nwtest::InNetns(ns.Name(), [&] {
    StartAll(true);
    PeerProcess peer(ns.Exec("exec node " + kPeers + "wrtc_peer.js"));
    // Its candidates come by trickle (host ones too; the relay policy is ours).
    auto failed = testing::AnswerFrom(*h, *bridge, peer, "s1", Init("s1"), true);
    ASSERT_EQ(failed, "");
    auto setup = bridge->Metric("ConnectionSetupDuration");
    ASSERT_TRUE(setup) << "no set-up duration; turn log: " << nwtest::Run("tail -5 " + dir.File("turn.log"));
    EXPECT_EQ((*setup)["connType"], "relay");
    for (const auto& m : bridge->Sent()) {
      if (m["type"] == "signaling" && m["data"].contains("candidate")) {
        EXPECT_NE(m["data"]["candidate"]["candidate"].get<std::string>().find(" typ relay"), std::string::npos);
      }
    }

    // Three channels at once, each closed after its answer: three
    // connections, each with its own bytes.
    const std::vector<int> sizes = {1000, 300000, 1048576};
    for (size_t i = 0; i < sizes.size(); i++)
      peer.Send({{"get", "api" + std::to_string(i)}, {"path", "/size/" + std::to_string(sizes[i])}});
    std::map<std::string, json> responses;
    for (size_t i = 0; i < sizes.size(); i++) {
      auto resp = peer.Next("response", 60s);
      ASSERT_TRUE(resp) << "no response; errors: " << json(peer.Take("error")).dump() << Dump();
      responses[(*resp)["response"]] = *resp;
    }
    for (size_t i = 0; i < sizes.size(); i++) EXPECT_EQ(responses["api" + std::to_string(i)]["bytes"], sizes[i]);
    auto closed = Closed(3);
    ASSERT_EQ(closed.size(), 3u) << Dump();
    std::set<std::string> paths;
    for (const auto& c : closed) {
      ASSERT_EQ(c["paths"].size(), 1u) << c.dump();
      paths.insert(c["paths"][0].get<std::string>());
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/size/1000", "/size/300000", "/size/1048576"}));

    // A download the client stops reading: our writer blocks, then resumes.
    constexpr int kSize = 60'000'000;
    peer.Send({{"get", "big"}, {"path", "/size/" + std::to_string(kSize)}, {"progress", 1000000}});
    ASSERT_TRUE(peer.Next("progress", 30s)) << json(peer.Take("error")).dump();
    peer.Signal(SIGSTOP);
    bool blocked = logs.rec->WaitContains("block", 20s);
    peer.Signal(SIGCONT);
    ASSERT_TRUE(blocked) << "the writer never waited";
    ASSERT_TRUE(logs.rec->WaitContains("start write again", 30s));
    auto resp = peer.Next("response", 90s);
    ASSERT_TRUE(resp) << json(peer.Take("error")).dump();
    EXPECT_EQ((*resp)["status"], 200);
    EXPECT_EQ((*resp)["bytes"], kSize);

    peer.Send({{"close", true}});
    auto conn = bridge->Metric("Connection");
    ASSERT_TRUE(conn) << "no Connection message";
    EXPECT_EQ((*conn)["connType"], "relay");
    EXPECT_EQ((*conn)["localConnType"], "relay");
    EXPECT_GT((*conn)["bytes"].get<double>(), 57.0);
    bridge->Attach(nullptr);
  });
}

// Polls (real time, bounded) until `f` holds.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST_F(Sessions, ThroughTheSignalingLinkAndTheSimulatedCloudToAiortc) {
  if (!HaveAiortc()) NW_PEER_MISSING("python3-aiortc is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    // Everything, the simulated cloud too, in the namespace.
    nw::testing::CloudSim cloud;
    auto key = crypto::GenerateRSA(2048);
    ASSERT_TRUE(key);
    cloud.Control("POST", "/control/signaling/targets", {{"targetId", "site-1"}, {"publicKey", key->Public().PEM()}});
    StartAll(false);
    h->OnDisconnect();  // the link sets it up
    signaling::LinkOptions lo;
    lo.ExtraRootsPEM = cloud.CAPEM();
    signaling::Targets targets(lo);
    auto signer = signaling::NewJwtSigner(*key);
    ASSERT_TRUE(signer);
    signaling::Config c{"site-1", "org-1", cloud.State("signaling")["bases"]["prod"].get<std::string>() + "/target",
                        "", "", *signer};
    std::atomic<bool> up{false};
    std::thread link([&] { (void)targets.Connect([&] { up = true; }, nullptr, {h}, c); });
    auto stop = [&] {
      targets.Disconnect();
      link.join();
    };
    ASSERT_TRUE(Eventually([&] { return up.load(); })) << (stop(), "the link did not come up");

    PeerProcess peer(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
    auto client = [&](const json& m) {
      cloud.Control("POST", "/control/signaling/client", {{"targetId", "site-1"}, {"clientId", "client-9"}, {"message", m}});
    };
    auto forClient = [&] { return cloud.State("signaling")["clients"].value("client-9", json::array()); };
    // The cloud fills in the client's ID.
    auto init = json::parse(testing::InitSession("s9"));
    init.erase("clientId");
    client(init);
    // Our offer and candidates reach the client by its ID, with the
    // session's correlation ID; they go on to aiortc.
    size_t forwarded = 0;
    bool answered = false;
    ASSERT_TRUE(Eventually([&] {
      auto msgs = forClient();
      for (; forwarded < msgs.size(); forwarded++) {
        const auto& m = msgs[forwarded];
        EXPECT_EQ(m["correlationId"], "RAS-s9");
        EXPECT_EQ(m["clientId"], "client-9");
        if (m["data"].contains("sdpOffer")) {
          peer.Send({{"offer", m["data"]["sdpOffer"]["sdp"]}});
        } else {
          peer.Send({{"candidate", m["data"]["candidate"]["candidate"]}, {"sdpMid", ""}, {"sdpMLineIndex", 0}});
        }
      }
      if (!answered) {
        if (auto a = peer.Next("answer", 10ms)) {
          client(json::parse(testing::Answer("s9", (*a)["answer"])));
          answered = true;
        }
      }
      auto stats = cloud.State("signaling")["icestats"];
      return !stats.empty() && stats[0]["metricName"] == "ConnectionSetupDuration";
    })) << (stop(), "no set-up duration through the cloud");
    auto setup = cloud.State("signaling")["icestats"][0];
    EXPECT_EQ(setup["connType"], "p2p");
    EXPECT_EQ(setup["targetId"], "site-1");
    EXPECT_EQ(setup["orgId"], "org-1");

    peer.Send({{"get", "api"}, {"path", "/size/65536"}, {"close", false}});
    auto resp = peer.Next("response", 60s);
    EXPECT_TRUE(resp && (*resp)["status"] == 200 && (*resp)["bytes"] == 65536);
    peer.Send({{"close", true}});
    EXPECT_TRUE(Eventually([&] {
      auto stats = cloud.State("signaling")["icestats"];
      for (const auto& m : stats)
        if (m["metricName"] == "Connection") return m["first"] == true && m["bytes"].get<double>() > 0.06;
      return false;
    })) << "no Connection message through the cloud";
    stop();
    EXPECT_EQ(h->SessionCount(), 0u);
  });
}

// The ends that no message announces: a client that vanishes (its process
// killed, its sockets gone) and one whose path goes silent (its process
// frozen, its sockets open). Both sessions end by the loss of ICE consent,
// once each, and the handler still sets up a session that carries a fetch.
TEST_F(Sessions, AVanishedClientAndASilentPathEndTheirSessionsByConsent) {
  if (!HaveAiortc()) NW_PEER_MISSING("python3-aiortc is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    StartAll(false);
    PeerProcess gone(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
    PeerProcess silent(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
    auto connected = [](PeerProcess& p) {
      for (auto st = p.Next("state", 20s); st; st = p.Next("state", 20s))
        if ((*st)["state"] == "connected") return true;
      return false;
    };
    ASSERT_EQ(testing::AnswerFrom(*h, *bridge, gone, "gone", Init("gone", "client-gone"), false), "");
    ASSERT_TRUE(connected(gone));
    ASSERT_EQ(testing::AnswerFrom(*h, *bridge, silent, "silent", Init("silent", "client-silent"), false), "");
    ASSERT_TRUE(connected(silent));
    ASSERT_TRUE(logs.rec->WaitCount("ICE Connection State has changed: connected", 2)) << Dump();
    bridge->Attach(nullptr);
    ASSERT_EQ(h->SessionCount(), 2u);
    gone.Kill();
    silent.Freeze();
    // Neither says goodbye: our checks go unanswered.
    ASSERT_TRUE(logs.rec->WaitContains("Lost connection with client: client-gone, ", 60s)) << Dump();
    ASSERT_TRUE(logs.rec->WaitContains("Lost connection with client: client-silent, ", 60s)) << Dump();
    ASSERT_TRUE(Eventually([&] { return h->SessionCount() == 0; })) << h->SessionCount();
    // Each fails once; our own close then reports "closed", which finds the
    // session ended already.
    auto ends = [&](const std::string& client) {
      std::vector<std::string> out;
      for (const auto& t : logs.rec->Texts())
        if (t.starts_with("Lost connection with client: " + client + ", ")) out.push_back(t.substr(t.rfind(' ') + 1));
      return out;
    };
    EXPECT_EQ(ends("client-gone"), (std::vector<std::string>{"failed", "closed"})) << Dump();
    EXPECT_EQ(ends("client-silent"), (std::vector<std::string>{"failed", "closed"}));
    silent.Kill();

    PeerProcess next(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
    ASSERT_EQ(testing::AnswerFrom(*h, *bridge, next, "next", Init("next", "client-next"), false), "");
    ASSERT_TRUE(next.Next("state", 20s));
    next.Send({{"get", "api"}, {"path", "/size/65536"}, {"close", false}});
    auto resp = next.Next("response", 60s);
    ASSERT_TRUE(resp) << "no fetch after the silent ends; errors: " << json(next.Take("error")).dump() << Dump();
    EXPECT_EQ((*resp)["status"], 200);
    EXPECT_EQ((*resp)["bytes"], 65536);
    bridge->Attach(nullptr);
  });
}

}  // namespace
}  // namespace nw::webrtcsignaling
