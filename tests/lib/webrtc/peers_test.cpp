// Our offering stack against independent peers on loopback, in a network
// namespace with only loopback up: aiortc (answers with its candidates
// embedded), @roamhq/wrtc (the browsers' engine; trickles both ways),
// coturn as STUN and TURN server, tinyproxy for TURN over TCP.

#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

namespace nw::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;
using testing::Recorder;

const std::string kPeers = std::string(NW_SOURCE_DIR) + "/tests/lib/webrtc/peers/";

bool HaveAiortc() { return std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") == 0; }

struct Peers : ::testing::Test {
  void SetUp() override {
    if (!ns.Ready()) NW_PEER_MISSING(ns.Why());
    // aiortc gathers on every address but 127.0.0.1 and ::1.
    ASSERT_TRUE(ns.AddLoopbackAddress("127.0.0.2/8"));
  }
  // The answering peer `cmd`, our offer, its answer, our candidates to it.
  void Connect(PeerProcess& peer, Configuration config = {}, std::function<void()> before = nullptr) {
    if (config.LocalAddresses.empty()) config.LocalAddresses = {"127.0.0.1"};
    auto made = engine->NewPeerConnection(config);
    ASSERT_TRUE(made) << made.error().Message();
    pc = *made;
    rec.Attach(*pc);
    if (before) before();
    // Gathering starts with the local description: candidates found before
    // the peer has the offer wait for it (a peer refuses them before).
    auto offerSent = std::make_shared<bool>(false);
    auto send = [&peer](const ICECandidateInit& c) {
      peer.Send({{"candidate", c.Candidate}, {"sdpMid", c.SDPMid}, {"sdpMLineIndex", c.SDPMLineIndex}});
    };
    pc->OnICECandidate([this, offerSent, send](std::optional<ICECandidateInit> c) {
      std::lock_guard l(rec.mu);
      if (c) {
        rec.candidates.push_back(*c);
        if (*offerSent) send(*c);
      } else {
        rec.gatheringDone = true;
      }
      rec.cv.notify_all();
    });
    auto offer = pc->CreateOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(pc->SetLocalDescription(*offer));
    peer.Send({{"offer", offer->SDP}});
    {
      std::lock_guard l(rec.mu);
      *offerSent = true;
      for (const auto& c : rec.candidates) send(c);
    }
    auto answer = peer.Next("answer", 30s);
    ASSERT_TRUE(answer) << "the peer gave no answer";
    answerSDP = (*answer)["answer"].get<std::string>();
  }
  void Start() {
    engine = std::make_unique<Engine>(EngineOptions{});
    ASSERT_TRUE(engine->Start(Context::Background()));
  }
  void TearDown() override {
    if (pc) {
      pc->Close();
      rec.WaitState(PeerConnectionState::Closed, 5s);
    }
    pc.reset();
    if (engine) (void)engine->Stop();
  }

  nwtest::LoopbackNetns ns;
  Recorder rec;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<PeerConnection> pc;
  std::string answerSDP;
};

TEST_F(Peers, AiortcAnswersAndConnectsThenATamperedFingerprintFails) {
  if (!HaveAiortc()) NW_PEER_MISSING("python3-aiortc is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    Start();
    {
      PeerProcess peer(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
      Connect(peer);
      EXPECT_NE(answerSDP.find("a=candidate:"), std::string::npos) << "aiortc embeds its candidates";
      EXPECT_NE(answerSDP.find("a=setup:active"), std::string::npos);
      ASSERT_TRUE(pc->SetRemoteDescription({SDPType::Answer, answerSDP}));
      EXPECT_TRUE(pc->RemoteDescription());
      ASSERT_TRUE(rec.WaitState(PeerConnectionState::Connected, 20s)) << rec.StateText();
      auto stats = pc->GetStats();
      ASSERT_TRUE(stats);
      ASSERT_EQ(stats->CandidatePairs.size(), 1u);
      EXPECT_TRUE(stats->CandidatePairs[0].Nominated);
      // aiortc closes: close_notify ends ours as "closed". On a busy machine
      // its ICE may go before ours has read the close_notify; the consent
      // checks then end ours as "failed". Either way the peer's close ends
      // the connection, and "closed" comes at most once.
      peer.Send({{"close", true}});
      auto ended = [&] {
        return rec.WaitState(PeerConnectionState::Closed, 1ms) || rec.WaitState(PeerConnectionState::Failed, 1ms);
      };
      for (int i = 0; i < 400 && !ended(); i++) rec.WaitState(PeerConnectionState::Closed, 50ms);
      ASSERT_TRUE(ended()) << rec.StateText();
      auto st = rec.States();
      EXPECT_LE(std::count(st.begin(), st.end(), PeerConnectionState::Closed), 1);
      EXPECT_TRUE(peer.Take("error").empty());
    }
    pc.reset();
    rec.states.clear();
    {
      PeerProcess peer(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
      Recorder fresh;
      Connect(peer);
      auto at = answerSDP.find("a=fingerprint:sha-256 ") + 22;
      answerSDP[at] = answerSDP[at] == 'A' ? 'B' : 'A';
      ASSERT_TRUE(pc->SetRemoteDescription({SDPType::Answer, answerSDP}));
      ASSERT_TRUE(rec.WaitState(PeerConnectionState::Failed, 20s)) << rec.StateText();
      auto st = rec.States();
      EXPECT_EQ(std::count(st.begin(), st.end(), PeerConnectionState::Connected), 0);
    }
  });
}

}  // namespace
}  // namespace nw::webrtc

namespace nw::webrtc {
namespace {

bool HaveWrtc() {
  return std::filesystem::exists(std::string(NW_SOURCE_DIR) + "/tests/node_modules/@roamhq/wrtc-linux-x64") &&
         nwtest::HaveTool("node");
}

// The candidates the peer has trickled so far, added to ours.
int AddPeerCandidates(PeerProcess& peer, PeerConnection& pc) {
  int n = 0;
  for (const auto& c : peer.Take("candidate")) {
    if (c["candidate"].is_null()) {
      EXPECT_TRUE(pc.AddICECandidate({"", "", 0}));
      continue;
    }
    auto r = pc.AddICECandidate({c["candidate"].get<std::string>(), c["sdpMid"].get<std::string>(),
                                 c["sdpMLineIndex"].get<uint16_t>()});
    EXPECT_TRUE(r) << r.error().Message();
    n++;
  }
  return n;
}

TEST_F(Peers, WrtcTricklesBothWaysAndCloses) {
  if (!HaveWrtc()) NW_PEER_MISSING("npm @roamhq/wrtc is not installed (tests/package.json)");
  nwtest::InNetns(ns.Name(), [&] {
    Start();
    PeerProcess peer(ns.Exec("exec node " + kPeers + "wrtc_peer.js"));
    Connect(peer);
    // A candidate of the peer before its answer is applied is refused.
    auto first = peer.Next("candidate", 10s);
    ASSERT_TRUE(first);
    ASSERT_FALSE((*first)["candidate"].is_null());
    auto early = pc->AddICECandidate({(*first)["candidate"].get<std::string>(), "0", 0});
    ASSERT_FALSE(early);
    EXPECT_NE(early.error().Message().find("before the remote description"), std::string::npos);
    ASSERT_TRUE(pc->SetRemoteDescription({SDPType::Answer, answerSDP}));
    ASSERT_TRUE(pc->AddICECandidate({(*first)["candidate"].get<std::string>(), (*first)["sdpMid"].get<std::string>(), 0}));
    auto end = std::chrono::steady_clock::now() + 20s;
    int added = 1;
    while (!rec.WaitState(PeerConnectionState::Connected, 50ms) && std::chrono::steady_clock::now() < end)
      added += AddPeerCandidates(peer, *pc);
    ASSERT_TRUE(rec.WaitState(PeerConnectionState::Connected, 1s)) << rec.StateText();
    EXPECT_GE(added, 1);
    auto theirs = peer.Next("state", 10s);
    for (; theirs && (*theirs)["state"] != "connected"; theirs = peer.Next("state", 10s)) {
    }
    ASSERT_TRUE(theirs) << "wrtc did not report connected";
    // Their view of the selected pair is ours turned round.
    peer.Send({{"stats", true}});
    auto s = peer.Next("stats", 10s);
    auto mine = pc->GetStats();
    ASSERT_TRUE(s && mine);
    ASSERT_FALSE((*s)["stats"].is_null());
    ASSERT_EQ(mine->CandidatePairs.size(), 1u);
    for (const auto& c : mine->Candidates) {
      if (c.ID == mine->CandidatePairs[0].RemoteCandidateID) {
        EXPECT_EQ(c.Port, (*s)["stats"]["local"]["port"].get<int>());
      }
    }
    EXPECT_TRUE(peer.Take("error").empty());
    peer.Send({{"close", true}});
    ASSERT_TRUE(rec.WaitState(PeerConnectionState::Closed, 40s)) << rec.StateText();
  });
}

}  // namespace
}  // namespace nw::webrtc

namespace nw::webrtc {
namespace {

// coturn on loopback with long-term credentials, UDP and TCP listeners.
struct Coturn {
  Coturn(const nwtest::LoopbackNetns& ns, const nwtest::TempDir& dir)
      : proc(ns.Exec("exec turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port=3478 "
                     "--allow-loopback-peers --lt-cred-mech --user=nodeward:turnsecret --realm=test.invalid "
                     "--no-tls --no-dtls --no-cli --fingerprint --min-port=50000 --max-port=50200 "
                     "--log-file=" + dir.File("turn.log") + " --simple-log >/dev/null 2>&1")) {}
  testing::PeerProcess proc;
};

struct Tinyproxy {
  Tinyproxy(const nwtest::LoopbackNetns& ns, const nwtest::TempDir& dir) : log(dir.File("tinyproxy.log")) {
    std::string conf = dir.File("tinyproxy.conf");
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f, "Port 8888\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nConnectPort 3478\nLogLevel Info\nLogFile \"%s\"\n",
                 log.c_str());
    std::fclose(f);
    proc = std::make_unique<testing::PeerProcess>(ns.Exec("exec tinyproxy -d -c " + conf + " >/dev/null 2>&1"));
  }
  std::string log;
  std::unique_ptr<testing::PeerProcess> proc;
};

bool WaitPort(const std::string& ns, int port, const char* proto) {
  for (int i = 0; i < 100; i++) {
    std::string out = nwtest::Run(nwtest::NetnsPair::Exec(ns, std::string("ss -Hln") + proto + " 'sport = :" +
                                                                  std::to_string(port) + "'"));
    if (!out.empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(Peers, RelayOnlyThroughCoturnOverUDPAndOverTCPThroughTinyproxy) {
  if (!HaveAiortc()) NW_PEER_MISSING("python3-aiortc is not installed");
  if (!nwtest::HaveTool("turnserver")) NW_PEER_MISSING("coturn is not installed");
  if (!nwtest::HaveTool("tinyproxy")) NW_PEER_MISSING("tinyproxy is not installed");
  nwtest::TempDir dir;
  nwtest::InNetns(ns.Name(), [&] {
    Coturn turn(ns, dir);
    Tinyproxy proxy(ns, dir);
    ASSERT_TRUE(WaitPort(ns.Name(), 3478, "u")) << "coturn did not listen";
    ASSERT_TRUE(WaitPort(ns.Name(), 8888, "t")) << "tinyproxy did not listen";
    Start();
    struct Case {
      std::string name, url, proxy;
    } cases[] = {
        {"udp", "turn:127.0.0.1:3478?transport=udp", ""},
        {"tcp via proxy", "turn:127.0.0.1:3478?transport=tcp", "http://127.0.0.1:8888"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      rec.states.clear();
      rec.candidates.clear();
      rec.gatheringDone = false;
      PeerProcess peer(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
      Configuration config;
      config.ICEServers = {ICEServer{{c.url, "stun:127.0.0.1:3478"}, "nodeward", "turnsecret"}};
      config.TransportPolicy = ICETransportPolicy::Relay;
      config.HTTPProxy = c.proxy;
      Connect(peer, config);
      ASSERT_TRUE(pc->SetRemoteDescription({SDPType::Answer, answerSDP}));
      ASSERT_TRUE(rec.WaitState(PeerConnectionState::Connected, 20s)) << rec.StateText();
      ASSERT_TRUE(rec.WaitGathered());
      auto cands = rec.Candidates();
      ASSERT_FALSE(cands.empty());
      for (const auto& k : cands) EXPECT_NE(k.Candidate.find(" typ relay"), std::string::npos) << k.Candidate;
      auto stats = pc->GetStats();
      ASSERT_TRUE(stats);
      ASSERT_EQ(stats->CandidatePairs.size(), 1u);
      bool relay = false;
      for (const auto& s : stats->Candidates)
        if (s.ID == stats->CandidatePairs[0].LocalCandidateID) relay = s.Type == CandidateType::Relay;
      EXPECT_TRUE(relay) << "the selected local candidate is not a relay";
      pc->Close();
      ASSERT_TRUE(rec.WaitState(PeerConnectionState::Closed, 5s));
      pc.reset();
    }
    std::string log = nwtest::Run("cat " + proxy.log);
    EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1:3478"), std::string::npos) << log;
  });
}

}  // namespace
}  // namespace nw::webrtc

namespace nw::webrtc {
namespace {

TEST_F(Peers, APeerKilledEndsFailedByConsentChecks) {
  if (!HaveAiortc()) NW_PEER_MISSING("python3-aiortc is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    Start();
    PeerProcess peer(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
    Connect(peer);
    ASSERT_TRUE(pc->SetRemoteDescription({SDPType::Answer, answerSDP}));
    ASSERT_TRUE(rec.WaitState(PeerConnectionState::Connected, 20s)) << rec.StateText();
    peer.Kill();
    // libnice's consent checks go unanswered: the pair fails (about 9 s
    // here), with no "disconnected" on the way.
    ASSERT_TRUE(rec.WaitState(PeerConnectionState::Failed, 45s)) << rec.StateText();
    auto st = rec.States();
    EXPECT_EQ(std::count(st.begin(), st.end(), PeerConnectionState::Closed), 0);
  });
}

}  // namespace
}  // namespace nw::webrtc

// Data channels against each peer: echo of every size and kind, channels
// of both sides, three channels of the peer apart, close from either side
// and by the connection's close.
namespace nw::webrtc {
namespace {

using testing::ChannelProbe;
using testing::ChannelSink;

bool HaveNodeDataChannel() {
  return std::filesystem::exists(std::string(NW_SOURCE_DIR) +
                                 "/tests/node_modules/@node-datachannel/linux-x64-gnu/node_datachannel.node") &&
         nwtest::HaveTool("node");
}

struct PeerChannels : Peers {
  // Connects to `peer`, feeding its trickled candidates until connected;
  // "first" and "api" are made before the offer.
  void Open(PeerProcess& peer) {
    Connect(peer, {}, [&] {
      sink.Attach(*pc, false);
      auto f = pc->CreateDataChannel("first");
      auto a = pc->CreateDataChannel("api");
      ASSERT_TRUE(f && a);
      first = std::make_unique<ChannelProbe>(*f);
      api = std::make_unique<ChannelProbe>(*a);
    });
    ASSERT_TRUE(pc);
    ASSERT_TRUE(pc->SetRemoteDescription({SDPType::Answer, answerSDP}));
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!rec.WaitState(PeerConnectionState::Connected, 50ms) && std::chrono::steady_clock::now() < end)
      FeedCandidates(peer);
    ASSERT_TRUE(rec.WaitState(PeerConnectionState::Connected, 1ms)) << rec.StateText();
    ASSERT_TRUE(api->WaitOpen());
    ASSERT_TRUE(first->WaitOpen());
    // Ours opens on the peer's acknowledgement, which its stack sends before
    // its program has the channel. @roamhq/wrtc's binding may hand the
    // messages that arrive while it makes the program's channel object to
    // the program ahead of those it held until then, so the echo of what
    // was sent in that gap comes back reordered, though it went out in order
    // (the stream sequence numbers on the wire say so). Each peer says when
    // its program has the channel, and the test sends from then on.
    for (const char* label : {"first", "api"}) {
      bool announced = false;
      auto end = std::chrono::steady_clock::now() + 10s;
      while (!announced && std::chrono::steady_clock::now() < end) {
        auto c = peer.Next("channel", 200ms);
        announced = c && (*c)["channel"] == label;
      }
      ASSERT_TRUE(announced) << "the peer did not announce channel " << label;
    }
  }
  void FeedCandidates(PeerProcess& peer) {
    for (const auto& c : peer.Take("candidate")) {
      if (c["candidate"].is_null()) continue;
      std::string mid = c.contains("sdpMid") && c["sdpMid"].is_string() ? c["sdpMid"].get<std::string>() : "";
      (void)pc->AddICECandidate({c["candidate"].get<std::string>(), mid, 0});
    }
  }
  void Run(PeerProcess& peer, size_t peerMax) {
    Open(peer);
    if (HasFatalFailure()) return;
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Connected);
    // A burst of small messages at once, then every size and kind: the
    // echo keeps the order they went in.
    struct Want {
      std::string data;
      bool text;
    };
    std::vector<Want> want;
    for (int i = 0; i < 100; i++) want.push_back({"m" + std::to_string(i), true});
    std::vector<size_t> sizes = {0, 1, 1200, 16384, 65536};
    if (peerMax >= 262144) sizes.push_back(262144);
    for (size_t n : sizes) {
      want.push_back({std::string(n, static_cast<char>(n % 251)), false});
      want.push_back({std::string(n, 'x'), true});
    }
    for (const auto& w : want) ASSERT_TRUE(w.text ? api->ch->SendText(w.data) : api->ch->Send(w.data)) << w.data.size();
    ASSERT_TRUE(api->WaitMessages(want.size())) << api->Messages().size();
    auto got = api->Messages();
    std::string order;  // what came back, in order: short texts as they are, else size and b(inary) or t(ext)
    for (const auto& m : got)
      order += (m.text && m.data.size() < 8 && !m.data.empty() ? m.data : std::to_string(m.data.size()) + (m.text ? "t" : "b")) + " ";
    SCOPED_TRACE(order);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_TRUE(got[i].data == want[i].data)
          << "message " << i << ": " << got[i].data.size() << " bytes, sent " << want[i].data.size();
      EXPECT_EQ(got[i].text, want[i].text) << "message " << i;
    }
    EXPECT_FALSE(api->ch->Send(std::string(peerMax + 1, 'z'))) << "above the peer's max-message-size";
    EXPECT_TRUE(first->Messages().empty());

    // Three channels of the peer, each greeting with its own bytes.
    std::vector<std::string> labels = {"peer-a", "peer-bb", "peer-ccc"};
    for (const auto& l : labels) peer.Send({{"open", l}, {"greet", 5000}});
    std::set<uint16_t> ids;
    for (const auto& l : labels) {
      ChannelProbe* p = nullptr;
      for (size_t i = 0; i < 3 && !(p = sink.ByLabel(l)); i++) sink.Wait(i);
      ASSERT_TRUE(p) << l;
      ASSERT_TRUE(p->WaitMessages(1)) << l;
      std::string want;
      while (want.size() < 5000) want += l;
      want.resize(5000);
      EXPECT_EQ(p->Messages()[0].data, want) << l;
      ASSERT_TRUE(p->ch->ID());
      ids.insert(*p->ch->ID());
      // Ours sends back on it: the peer echoes.
      ASSERT_TRUE(p->ch->SendText("back on " + l));
      ASSERT_TRUE(p->WaitMessages(2)) << l;
      EXPECT_EQ(p->Messages()[1].data, "back on " + l);
    }
    EXPECT_EQ(ids.size(), 3u);

    // The peer closes one, we close another: both sides see it.
    peer.Send({{"closeChannel", "peer-a"}});
    EXPECT_TRUE(sink.ByLabel("peer-a")->WaitClosed()) << "the peer's close";
    sink.ByLabel("peer-bb")->ch->Close();
    EXPECT_TRUE(sink.ByLabel("peer-bb")->WaitClosed());
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!seen && std::chrono::steady_clock::now() < end) {
      auto c = peer.Next("closed", 200ms);
      if (c && (*c)["closed"] == "peer-bb") seen = true;
    }
    EXPECT_TRUE(seen) << "the peer saw no close of peer-bb";
    // Ours closes the connection: every channel left ends.
    pc->Close();
    EXPECT_TRUE(api->WaitClosed());
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_TRUE(sink.ByLabel("peer-ccc")->WaitClosed());
    for (const auto& e : peer.Take("error")) ADD_FAILURE() << e.dump();
  }
  void TearDown() override {
    api.reset();
    first.reset();
    Peers::TearDown();
    sink.probes.clear();
  }
  ChannelSink sink;
  std::unique_ptr<ChannelProbe> first, api;
};

TEST_F(PeerChannels, Aiortc) {
  if (!HaveAiortc()) NW_PEER_MISSING("python3-aiortc is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    Start();
    PeerProcess peer(ns.Exec("exec /usr/bin/python3 " + kPeers + "aiortc_peer.py"));
    Run(peer, 65536);
  });
}

TEST_F(PeerChannels, Wrtc) {
  if (!HaveWrtc()) NW_PEER_MISSING("npm @roamhq/wrtc is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    Start();
    PeerProcess peer(ns.Exec("exec node " + kPeers + "wrtc_peer.js"));
    Run(peer, 262144);
  });
}

TEST_F(PeerChannels, NodeDataChannel) {
  if (!HaveNodeDataChannel()) NW_PEER_MISSING("npm node-datachannel is not installed");
  nwtest::InNetns(ns.Name(), [&] {
    Start();
    PeerProcess peer(ns.Exec("exec node " + kPeers + "ndc_peer.js"));
    Run(peer, 262144);
  });
}

}  // namespace
}  // namespace nw::webrtc
