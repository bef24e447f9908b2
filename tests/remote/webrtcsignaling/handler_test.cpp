// The WebRTC signaling handler on loopback: its messages in and out, the
// session table's life (answer, time-out, replacement, removal), the
// candidate rules and the data channels joined to a local TCP service. The
// remote user is a peer connection of our own stack; the cloud's link is a
// writer that records.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "remote/signaling/liblog.hpp"
#include "remote/webrtcsignaling/handler.hpp"
#include "support/fake_time.hpp"

namespace nw::webrtcsignaling {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Writer;
using nlohmann::json;

struct Handler : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(client.Start(Context::Background()));
    Make();
  }
  void Make(std::function<std::string()> proxy = nullptr) {
    HandlerOptions o;
    o.Clock = clock;
    o.LocalAddresses = {"127.0.0.1"};
    o.DataProxyAddress = echo.Address();
    o.NetworkProxy = std::move(proxy);
    h = NewMessageHandler(std::move(o));
    ASSERT_TRUE(h->Start(Context::Background()));
    ASSERT_TRUE(h->Setup(link, w, "org-1", "target-1"));
  }
  void TearDown() override {
    if (h) h->OnDisconnect();
    h.reset();
    (void)client.Stop();
  }
  signaling::Handling Handle(const std::string& m) { return h->HandleMessage(m); }
  std::string OfferSDP(const std::string& session) {
    auto o = w->Offer(session);
    EXPECT_TRUE(o) << "no offer for " << session;
    return o ? (*o)["data"]["sdpOffer"]["sdp"].get<std::string>() : "";
  }
  // Our candidates sent so far, to the client.
  void TrickleToPeer(Client& peer) {
    for (const auto& m : w->Sent()) {
      if (m["data"].contains("candidate")) {
        EXPECT_TRUE(peer.pc->AddICECandidate({m["data"]["candidate"]["candidate"], "", 0}));
      }
    }
  }
  bool WaitSessions(size_t n) {
    for (int i = 0; i < 2000; i++) {
      if (h->SessionCount() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  signaling::testing::LibLog logs;
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<Writer> w = std::make_shared<Writer>();
  Context link = Context::Background();
  testing::EchoService echo;
  webrtc::Engine client{webrtc::EngineOptions{}};
  std::shared_ptr<MessageHandler> h;
};

TEST_F(Handler, SetupOncePerLinkAndTheLinksEndClosesEverySession) {
  auto again = h->Setup(link, w, "org-1", "target-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "webrtc message handler is already in use");
  ASSERT_TRUE(Handle(testing::InitSession("s1")).Handled);
  ASSERT_TRUE(Handle(testing::InitSession("s2")).Handled);
  EXPECT_EQ(h->SessionCount(), 2u);
  auto pc = h->Lookup("s1")->connection;
  h->OnDisconnect();
  EXPECT_EQ(h->SessionCount(), 0u);
  ASSERT_TRUE(h->Setup(link, w, "org-1", "target-1"));
  for (int i = 0; i < 400 && pc->ConnectionState() != webrtc::PeerConnectionState::Closed; i++)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pc->ConnectionState(), webrtc::PeerConnectionState::Closed);
}

TEST_F(Handler, BadAndUnsupportedMessages) {
  struct Case {
    std::string name;
    std::string message;
    bool handled;
    std::string error;  // "" for none
    std::string line;   // a log line it must write, "" for none
  };
  const std::string sig = R"({"type":"signaling","clientId":"c",)";
  std::vector<Case> cases = {
      {"other type", R"({"type":"downlinkRequest"})", false, "", ""},
      {"no type", R"({"x":1})", false, "", ""},
      {"not JSON", "{nope", false, "", "Failed to unmarshal baseMsg: invalid character at offset "},
      {"type not a text", R"({"type":5})", false, "",
       "Failed to unmarshal baseMsg: json: cannot unmarshal number into field type of type string"},
      {"another session type",
       R"({"type":"initSession","clientId":"c","data":{"sessionId":"s","sessionRequest":{"sessionType":"video"}}})",
       true, "", "Received unsupported init session data: {SessionID:s SessionRequest:{SessionType:video}}"},
      {"no session type", R"({"type":"initSession","data":{"sessionId":"s"}})", true, "",
       "Received unsupported init session data: {SessionID:s SessionRequest:{SessionType:}}"},
      {"empty session ID", R"({"type":"initSession","data":{"sessionId":"","sessionRequest":{"sessionType":"data"}}})",
       true, "", "Received unsupported init session data: {SessionID: SessionRequest:{SessionType:data}}"},
      {"init session of the wrong shape", R"({"type":"initSession","turnServers":{"urls":"turn:x"}})", true,
       "failed to read init session: json: cannot unmarshal object into field turnServers of type array", ""},
      {"signaling without data", sig + R"("correlationId":"x"})", true,
       "failed to read signaling data: unexpected end of JSON input", ""},
      {"signaling with data null", sig + R"("data":null})", true, "",
       "Received unsupported signal data: {SessionID: SdpAnswer:{Sdp:} Candidate:{Candidate: SDPMLineIndex:0 "
       "SDPMid:}}"},
      {"signaling with neither", sig + R"("data":{"sessionId":"s9"}})", true, "",
       "Received unsupported signal data: {SessionID:s9 SdpAnswer:{Sdp:} Candidate:{Candidate: SDPMLineIndex:0 "
       "SDPMid:}}"},
      {"signaling data not an object", sig + R"("data":[1]})", true,
       "failed to read signaling data: json: cannot unmarshal array into field data of type clientData", ""},
      {"signaling envelope of the wrong shape", R"({"type":"signaling","clientId":7})", true,
       "failed to read signal: json: cannot unmarshal number into field clientId of type string", ""},
      {"index beyond 16 bits", sig + R"("data":{"sessionId":"s","candidate":{"candidate":"x","sdpMLineIndex":70000}}})",
       true,
       "failed to read signaling data: json: cannot unmarshal number into field candidate.sdpMLineIndex of type "
       "uint16",
       ""},
      {"answer for an unknown session", testing::Answer("nope", "v=0"), true, "",
       "Received answer for a non-existing session: nope"},
      {"candidate for an unknown session", testing::CandidateMsg("nope", {"candidate:1 1 udp 1 127.0.0.1 9 typ host", "", 0}),
       true, "", "Received ice candidate for a non-existing session: nope"},
  };
  for (const auto& c : cases) {
    auto r = Handle(c.message);
    EXPECT_EQ(r.Handled, c.handled) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(r.Err) << c.name << ": " << r.Err->Message();
    } else {
      ASSERT_TRUE(r.Err) << c.name;
      EXPECT_EQ(r.Err->Message(), c.error) << c.name;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.rec->Contains(c.line)) << c.name << ": " << c.line;
    }
  }
  EXPECT_EQ(h->SessionCount(), 0u);
  EXPECT_TRUE(w->Sent().empty()) << "nothing goes back to the client";
}

TEST_F(Handler, ICEServersTakeTURNCredentialsAndSTUNURLsOnly) {
  auto m = UnmarshalInitSessionMsg(testing::InitSession(
      "s", "c", json::array({{{"urls", {"turn:t.example:3478?transport=tcp"}}, {"username", "u"}, {"password", "p"}}}),
      json::array({{{"urls", {"stun:s.example"}}, {"username", "su"}, {"password", "sp"}}})));
  ASSERT_TRUE(m);
  auto servers = ConvertToICEServers(*m);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].URLs, std::vector<std::string>{"turn:t.example:3478?transport=tcp"});
  EXPECT_EQ(servers[0].Username, "u");
  EXPECT_EQ(servers[0].Credential, "p");
  EXPECT_EQ(servers[1].URLs, std::vector<std::string>{"stun:s.example"});
  EXPECT_EQ(servers[1].Username, "");
  EXPECT_EQ(servers[1].Credential, "");
  EXPECT_TRUE(ConvertToICEServers(*UnmarshalInitSessionMsg(testing::InitSession("s"))).empty());
}

TEST_F(Handler, ASessionOffersConnectsJoinsItsChannelsAndReportsItself) {
  auto r = Handle(testing::InitSession("s1", "client-7"));
  ASSERT_TRUE(r.Handled);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_TRUE(logs.rec->Has("Debugf", "Added new session: s1"));
  auto raw = w->Raw();
  ASSERT_FALSE(raw.empty());
  // The offer goes out first, keys in order, with the session's IDs.
  EXPECT_TRUE(raw[0].starts_with(
      R"({"type":"signaling","clientId":"client-7","data":{"sessionId":"s1","sdpOffer":{"sdp":"v=0)"))
      << raw[0];
  EXPECT_NE(raw[0].find(R"(},"correlationId":"RAS-s1"})"), std::string::npos);
  auto offer = OfferSDP("s1");
  // The offer's ICE password reaches no log line.
  auto pwdAt = offer.find("a=ice-pwd:");
  ASSERT_NE(pwdAt, std::string::npos);
  std::string pwd = offer.substr(pwdAt + 10, offer.find('\r', pwdAt) - pwdAt - 10);
  EXPECT_TRUE(logs.rec->Contains("writing offer: webrtcsignaling.Offer{SessionID:\"s1\""));
  EXPECT_TRUE(logs.rec->Contains("a=ice-pwd:***"));
  for (const auto& t : logs.rec->Texts()) EXPECT_EQ(t.find(pwd), std::string::npos) << t;

  Client peer(client, offer);
  auto candidates = w->WaitFor([](const json& j) { return j["data"].contains("candidate"); });
  ASSERT_TRUE(candidates);
  EXPECT_EQ((*candidates)["clientId"], "client-7");
  EXPECT_EQ((*candidates)["correlationId"], "RAS-s1");
  EXPECT_EQ((*candidates)["data"]["candidate"]["sdpMid"], "");
  EXPECT_EQ((*candidates)["data"]["candidate"]["sdpMLineIndex"], 0);
  // Both in one payload: only the answer is applied.
  auto both = json::parse(testing::Answer("s1", peer.answer));
  both["data"]["candidate"] = {{"candidate", "candidate:garbage"}};
  r = Handle(both.dump());
  ASSERT_FALSE(r.Err) << r.Err->Message();
  for (const auto& c : peer.rec.Candidates()) ASSERT_FALSE(Handle(testing::CandidateMsg("s1", c)).Err);
  TrickleToPeer(peer);
  ASSERT_TRUE(peer.rec.WaitState(webrtc::PeerConnectionState::Connected)) << peer.rec.StateText();

  auto setup = w->Metric("ConnectionSetupDuration");
  ASSERT_TRUE(setup);
  EXPECT_EQ((*setup)["connType"], "p2p");
  EXPECT_EQ((*setup)["targetId"], "target-1");
  EXPECT_EQ((*setup)["orgId"], "org-1");

  // Our two channels: "first" (not joined) and one with a UUID label.
  auto ours = peer.WaitChannels(2);
  ASSERT_EQ(ours.size(), 2u);
  std::shared_ptr<webrtc::DataChannel> own;
  for (const auto& dc : ours) {
    if (dc->Label() != "first") own = dc;
  }
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Label().size(), 36u);
  ASSERT_TRUE(echo.WaitConnections(1));
  // Three channels of the client: three connections, each its own bytes.
  std::vector<std::unique_ptr<webrtc::testing::ChannelProbe>> probes;
  for (int i = 0; i < 3; i++)
    probes.push_back(std::make_unique<webrtc::testing::ChannelProbe>(*peer.pc->CreateDataChannel("c" + std::to_string(i))));
  for (auto& p : probes) ASSERT_TRUE(p->WaitOpen());
  for (size_t i = 0; i < probes.size(); i++) ASSERT_TRUE(probes[i]->ch->Send(std::string(1000 * (i + 1), 'a' + i)));
  auto waitBytes = [](webrtc::testing::ChannelProbe& p, size_t n) {
    std::unique_lock l(p.mu);
    return p.cv.wait_for(l, 20s, [&] { return p.bytes >= n; });
  };
  for (size_t i = 0; i < probes.size(); i++) ASSERT_TRUE(waitBytes(*probes[i], 1000 * (i + 1))) << i;
  ASSERT_TRUE(echo.WaitConnections(4));
  auto counts = echo.Counts();
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<size_t>{0, 1000, 2000, 3000})) << "our own channel's connection waits for the client";
  EXPECT_EQ(h->DataProxy().Joined(), 4u);

  // The client goes: the session ends and reports its bytes (sent + echoed).
  peer.pc->Close();
  ASSERT_TRUE(WaitSessions(0));
  auto conn = w->Metric("Connection");
  ASSERT_TRUE(conn) << "no Connection message";
  EXPECT_EQ((*conn)["first"], true);
  EXPECT_NEAR((*conn)["bytes"].get<double>(), 12000.0 / 1048576, 1e-9);
  EXPECT_EQ((*conn)["localConnType"], "host");
  EXPECT_TRUE(logs.rec->WaitContains("ICESTAT: Summary conn type: p2p total bytes: 0.011444"));
}

TEST_F(Handler, ARejectedAnswerRemovesTheSession) {
  ASSERT_FALSE(Handle(testing::InitSession("s1")).Err);
  auto r = Handle(testing::Answer("s1", "v=0\r\nnot an answer\r\n"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message().substr(0, 21), "failed to set answer:");
  EXPECT_TRUE(logs.rec->Contains("Failed to handle answer, removing session: failed to set answer:"));
  EXPECT_EQ(h->SessionCount(), 0u);
}

TEST_F(Handler, CandidatesBeforeTheAnswerAreAddedOnceItIsAppliedOrGivenUp) {
  ASSERT_FALSE(Handle(testing::InitSession("s1")).Err);
  Client peer(client, OfferSDP("s1"));
  // Our stack's answer carries no candidates: only the early ones connect.
  for (const auto& c : peer.rec.Candidates()) ASSERT_FALSE(Handle(testing::CandidateMsg("s1", c)).Err);
  clock->Advance(100ms);
  ASSERT_FALSE(Handle(testing::Answer("s1", peer.answer)).Err);
  TrickleToPeer(peer);
  clock->Advance(20ms);
  ASSERT_TRUE(peer.rec.WaitState(webrtc::PeerConnectionState::Connected)) << peer.rec.StateText();

  ASSERT_FALSE(Handle(testing::InitSession("s2")).Err);
  ASSERT_FALSE(Handle(testing::CandidateMsg("s2", peer.rec.Candidates().front())).Err);
  clock->Advance(5s);
  EXPECT_TRUE(logs.rec->Has("Warnf", "Failed to try and add ice candidate: gave up adding ice candidate"));
}

TEST_F(Handler, ASessionWithoutAnAnswerIsRemovedAfterThirtySeconds) {
  ASSERT_FALSE(Handle(testing::InitSession("lonely")).Err);
  ASSERT_FALSE(Handle(testing::InitSession("answered")).Err);
  Client peer(client, OfferSDP("answered"));
  ASSERT_FALSE(Handle(testing::Answer("answered", peer.answer)).Err);
  clock->Advance(29s);
  EXPECT_EQ(h->SessionCount(), 2u);
  clock->Advance(1s);
  EXPECT_TRUE(logs.rec->Has("Infof", "Connection was not established, removing session: lonely"));
  ASSERT_TRUE(WaitSessions(1));
  EXPECT_TRUE(h->Lookup("answered"));
}

TEST_F(Handler, ASecondInitSessionReplacesTheFirstAndItsCloseLeavesTheReplacement) {
  ASSERT_FALSE(Handle(testing::InitSession("s1")).Err);
  auto first = h->Lookup("s1")->connection;
  ASSERT_FALSE(Handle(testing::InitSession("s1")).Err);
  auto second = h->Lookup("s1")->connection;
  EXPECT_NE(first, second);
  ASSERT_TRUE(logs.rec->WaitContains("Lost connection with client: client-1, closed"));
  EXPECT_EQ(first->ConnectionState(), webrtc::PeerConnectionState::Closed);
  EXPECT_EQ(h->SessionCount(), 1u);
  EXPECT_EQ(h->Lookup("s1")->connection, second);
}

TEST_F(Handler, AFailedOfferWriteClosesTheConnection) {
  w->failOffers = true;
  auto r = Handle(testing::InitSession("s1"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "signaling routine failed to add session: failed to add new session: write offer error: link is down");
  EXPECT_EQ(h->SessionCount(), 0u);
}

TEST_F(Handler, TheProxyIsReadAsEachSessionStarts) {
  auto proxy = std::make_shared<std::string>("https://proxy.example:3128");
  h->OnDisconnect();
  Make([proxy] { return *proxy; });
  auto r = Handle(testing::InitSession("s1"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "signaling routine failed to add session: failed to add new session: failed to create session connection: "
            "failed to create peer connection: can't create proxy dialer: Dial via proxy: unsupported scheme https");
  *proxy = "";
  r = Handle(testing::InitSession("s2"));
  EXPECT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(h->SessionCount(), 1u);
}

TEST(StartupOptions, TheLocalAPIAndTheSettingsOfTheStartUp) {
  auto o = StartupOptions(37443, [] { return std::string("http://proxy.example:3128"); });
  EXPECT_EQ(o.DataProxyAddress, "127.0.0.1:37443");
  EXPECT_EQ(o.NetworkProxy(), "http://proxy.example:3128");
  EXPECT_EQ(o.ICELogInterval, std::chrono::hours(1));
  EXPECT_FALSE(o.ForceRelay);
  EXPECT_EQ(o.SetupTimeout, std::chrono::seconds(30));
}

TEST(WriteICECandidate, LinkLocalAddressesStayHome) {
  signaling::testing::LibLog logs;
  struct Case {
    std::string candidate;
    bool sent;
    std::string line;
  };
  std::vector<Case> cases = {
      {"candidate:1 1 udp 2130706431 169.254.3.4 5000 typ host", false,
       "Address 169.254.3.4 was a link local address, prevented it from being sent as an ice candidate"},
      {"candidate:1 1 udp 2130706431 fe80::1 5000 typ host", false,
       "Address fe80::1 was a link local address, prevented it from being sent as an ice candidate"},
      {"candidate:1 1 udp 2130706431 host.example 5000 typ host", true,
       "Unable to check if address 'host.example' is a local link address, err: unable to parse address host.example"},
      {"candidate:1 1 udp 2130706431 10.1.2.3 5000 typ host", true,
       "Trickle ICEcandidates: \"candidate:1 1 udp 2130706431 10.1.2.3 5000 typ host\""},
  };
  for (const auto& c : cases) {
    Writer w;
    WriteICECandidate(w, "s", "c", {c.candidate, "", 0});
    auto sent = w.Sent();
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.candidate;
    if (c.sent) {
      EXPECT_EQ(sent[0]["data"]["candidate"]["candidate"], c.candidate);
      EXPECT_EQ(sent[0]["correlationId"], "RAS-s");
    }
    EXPECT_TRUE(logs.rec->Contains(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace nw::webrtcsignaling
