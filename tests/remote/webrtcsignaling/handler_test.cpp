// The WebRTC signaling handler on loopback: its messages in and out, the
// session table's life (answer, time-out, replacement, removal), the
// candidate rules and the data channels joined to a local TCP service. The
// remote user is a peer connection of our own stack; the cloud's link is a
// writer that records.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>

#include "harness.hpp"
#include "webrtc/sdp.hpp"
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
    // Short, so that a session whose checks find no pair fails soon.
    o.Engine.ICECheckingTimeout = 1s;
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
  void TrickleToPeer(Client& peer, const std::string& session = "") {
    for (const auto& m : w->Sent()) {
      if (!session.empty() && m.value("correlationId", "") != "RAS-" + session) continue;
      if (m["data"].contains("candidate")) {
        EXPECT_TRUE(peer.pc->AddICECandidate({m["data"]["candidate"]["candidate"], "", 0}));
      }
    }
  }
  // A session answered and connected through our own stack.
  std::unique_ptr<Client> Connect(const std::string& session, const std::string& clientID) {
    EXPECT_FALSE(Handle(testing::InitSession(session, clientID)).Err);
    auto peer = std::make_unique<Client>(client, OfferSDP(session));
    EXPECT_FALSE(Handle(testing::Answer(session, peer->answer)).Err);
    for (const auto& c : peer->rec.Candidates()) EXPECT_FALSE(Handle(testing::CandidateMsg(session, c)).Err);
    TrickleToPeer(*peer, session);
    EXPECT_TRUE(peer->rec.WaitState(webrtc::PeerConnectionState::Connected)) << session << ": " << peer->rec.StateText();
    return peer;
  }
  // Ends what is left (a replaced session's successor).
  void RemoveAll() {
    h->OnDisconnect();
    ASSERT_TRUE(h->Setup(link, w, "org-1", "target-1"));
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

// The ways a session ends. Each must end it once, through the one end path,
// and leave the handler serving: an end whose close reports "closed" on the
// same thread must not find the session table locked.
enum class EndBy { ForgedFingerprint, ICEFailure, ClientCloses, NoAnswer, BadAnswer, Replaced };

struct Ending {
  EndBy by;
  std::string state;  // the state the end is seen in; "" for ends before a connection
};

// Starts session `id` and ends it as `e` says.
void EndSession(Handler& t, const std::string& id, const Ending& e) {
  ASSERT_FALSE(t.Handle(testing::InitSession(id)).Err);
  if (e.by == EndBy::NoAnswer) {
    t.clock->Advance(30s);
    return;
  }
  if (e.by == EndBy::BadAnswer) {
    EXPECT_TRUE(t.Handle(testing::Answer(id, "v=0\r\nm=application 9 DTLS/SCTP\r\n")).Err);
    return;
  }
  if (e.by == EndBy::Replaced) {
    ASSERT_FALSE(t.Handle(testing::InitSession(id)).Err);
    return;
  }
  Client peer(t.client, t.OfferSDP(id));
  std::string answer = peer.answer;
  if (e.by == EndBy::ForgedFingerprint) {
    auto at = answer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos) << answer;
    // Another hash of the same form: the DTLS check refuses the certificate.
    for (size_t i = at + 22; i < answer.size() && answer[i] != '\r' && answer[i] != '\n'; i++)
      if (answer[i] != ':') answer[i] = answer[i] == '0' ? '1' : '0';
  }
  ASSERT_FALSE(t.Handle(testing::Answer(id, answer)).Err);
  if (e.by == EndBy::ICEFailure) {
    // Neither side learns a candidate of the other: the checks find no pair
    // within the engine's (short) checking time.
  } else {
    for (const auto& c : peer.rec.Candidates()) ASSERT_FALSE(t.Handle(testing::CandidateMsg(id, c)).Err);
    t.TrickleToPeer(peer, id);
  }
  if (e.by == EndBy::ClientCloses) {
    ASSERT_TRUE(peer.rec.WaitState(webrtc::PeerConnectionState::Connected)) << peer.rec.StateText();
    peer.pc->Close();
  }
}

TEST_F(Handler, EveryEndOfASessionEndsItOnceAndTheNextSessionStillWorks) {
  std::vector<Ending> cases = {
      {EndBy::ForgedFingerprint, "failed"}, {EndBy::ICEFailure, "failed"}, {EndBy::ClientCloses, "closed"},
      {EndBy::NoAnswer, ""},                {EndBy::BadAnswer, ""},        {EndBy::Replaced, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto id = "end" + std::to_string(n++);
    EndSession(*this, id, c);
    if (!c.state.empty()) {
      EXPECT_TRUE(logs.rec->WaitContains("Lost connection with client: client-1, " + c.state));
    }
    ASSERT_TRUE(WaitSessions(c.by == EndBy::Replaced ? 1 : 0)) << h->SessionCount();
    RemoveAll();
    // The next session sets up and carries bytes.
    auto peer = Connect(id + "-next", "client-next");
    webrtc::testing::ChannelProbe p(*peer->pc->CreateDataChannel("c"));
    ASSERT_TRUE(p.WaitOpen());
    ASSERT_TRUE(p.ch->Send("ping"));
    ASSERT_TRUE(p.WaitMessages(1)) << "no echo after a session ended";
    peer->pc->Close();
    ASSERT_TRUE(WaitSessions(0));
  }
}

// Sessions that fail at random points, one after another: none is left in
// the table, every channel's place comes back, and the handler still sets up
// a session and stops within its bound afterwards.
TEST_F(Handler, TwoHundredSessionsFailingAtRandomPointsLeaveNothingBehind) {
  std::vector<Ending> kinds = {
      {EndBy::ForgedFingerprint, ""}, {EndBy::ICEFailure, ""}, {EndBy::ClientCloses, ""},
      {EndBy::NoAnswer, ""},          {EndBy::BadAnswer, ""},  {EndBy::Replaced, ""},
  };
  std::mt19937 rng(20261228);
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    EndSession(*this, "r" + std::to_string(i), kinds[rng() % kinds.size()]);
    if (HasFatalFailure()) return;
  }
  RemoveAll();
  ASSERT_TRUE(WaitSessions(0)) << h->SessionCount();
  auto peer = Connect("after", "client-after");
  webrtc::testing::ChannelProbe p(*peer->pc->CreateDataChannel("c"));
  ASSERT_TRUE(p.WaitOpen());
  ASSERT_TRUE(p.ch->Send("ping"));
  ASSERT_TRUE(p.WaitMessages(1));
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->Stop(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s) << "stop ran past its bound";
  // The stop joined the proxy's workers: every place is back by now.
  EXPECT_EQ(h->DataProxy().Joined(), 0u) << "a channel's place was never given back";
}

// Local endpoints that stop reading hold back their own sessions only: the
// stack's workers, which every connection shares, never wait for a local
// reader, and a fifth session still sets up and echoes.
TEST_F(Handler, StalledLocalReadersHoldBackOnlyTheirOwnSessions) {
  std::vector<std::unique_ptr<Client>> stalled;
  std::vector<std::unique_ptr<webrtc::testing::ChannelProbe>> probes;
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 4; i++) {
    auto id = "stall" + std::to_string(i);
    stalled.push_back(Connect(id, "client-" + id));
    probes.push_back(std::make_unique<webrtc::testing::ChannelProbe>(*stalled.back()->pc->CreateDataChannel("c")));
    ASSERT_TRUE(probes.back()->WaitOpen()) << id;
    ASSERT_TRUE(probes.back()->ch->Send(std::string(1, testing::kStall)));
    // Far more than the local socket, the stream and SCTP's window take.
    for (int k = 0; k < 160; k++) ASSERT_TRUE(probes.back()->ch->Send(chunk));
  }
  ASSERT_TRUE(echo.WaitStalled(4));
  auto busy = std::chrono::steady_clock::now();
  auto fifth = Connect("s5", "client-5");
  webrtc::testing::ChannelProbe p(*fifth->pc->CreateDataChannel("c"));
  ASSERT_TRUE(p.WaitOpen());
  ASSERT_TRUE(p.ch->Send("ping"));
  ASSERT_TRUE(p.WaitMessages(1)) << "the fifth session's echo never came";
  EXPECT_EQ(p.Messages()[0].data, "ping");
  std::cout << "fifth session set up and echoed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - busy).count()
            << " ms beside four stalled ones\n";
  for (auto& pr : probes) EXPECT_GT(pr->ch->BufferedAmount(), 0u) << "a stalled session's sender is held back";
  // Their channels never drain: the connections go first.
  for (auto& c : stalled) c->pc->Close();
  for (auto& pr : probes) EXPECT_TRUE(pr->WaitClosed());
}

// A candidate that names a host (never resolved) is passed over; the
// answer's other candidates are still added.
TEST_F(Handler, AHostNameCandidateLeavesTheOthersOfTheAnswerUsable) {
  ASSERT_FALSE(Handle(testing::InitSession("s1")).Err);
  Client peer(client, OfferSDP("s1"));
  std::string answer = peer.answer;
  if (!answer.ends_with("\r\n")) answer += "\r\n";
  answer += "a=candidate:9 1 udp 2130706431 peer.invalid 9 typ host\r\n";
  // The client's candidates travel in the answer, not trickled.
  auto theirs = peer.rec.Candidates();
  ASSERT_FALSE(theirs.empty());
  std::set<uint16_t> ports;
  for (const auto& c : theirs) {
    answer += "a=" + c.Candidate + "\r\n";
    auto parsed = webrtc::ParseCandidate(c.Candidate);
    ASSERT_TRUE(parsed) << c.Candidate;
    ports.insert(parsed->Port);
  }
  auto r = Handle(testing::Answer("s1", answer));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  auto s = h->Lookup("s1");
  ASSERT_TRUE(s && s->connection);
  auto stats = s->connection->GetStats();
  ASSERT_TRUE(stats) << stats.error().Message();
  size_t added = 0;
  for (const auto& c : stats->Candidates)
    if (c.Remote && c.Type == webrtc::CandidateType::Host && ports.count(c.Port)) ++added;
  EXPECT_EQ(added, ports.size());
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

  // A client that floods candidates before its answer finds a bound.
  ASSERT_FALSE(Handle(testing::InitSession("s3")).Err);
  auto one = peer.rec.Candidates().front();
  int refused = 0;
  for (int i = 0; i < 300; i++) {
    auto r = Handle(testing::CandidateMsg("s3", one));
    if (r.Err) {
      refused++;
      EXPECT_EQ(r.Err->Message(), "failed to add ice candidate: 256 candidates wait for their answers already");
    }
  }
  EXPECT_EQ(refused, 44);
  clock->Advance(5s);  // they give up, and their places come back
  EXPECT_FALSE(Handle(testing::CandidateMsg("s3", one)).Err);
  clock->Advance(5s);  // and the last one too (its timer holds it)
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

TEST_F(Handler, TheSessionIsKnownWhenItsOfferLeaves) {
  bool known = false;
  w->onWrite = [&](const nlohmann::ordered_json& v) {
    if (v.dump().find("sdpOffer") != std::string::npos) known = h->Lookup("s1").has_value();
  };
  ASSERT_FALSE(Handle(testing::InitSession("s1")).Err);
  w->onWrite = nullptr;
  EXPECT_TRUE(known);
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
