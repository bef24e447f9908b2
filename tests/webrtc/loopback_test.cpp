// Two connections of our own stack on loopback, one offering and one
// answering, in a network namespace with only loopback up.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

namespace nw::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

struct Loopback : ::testing::Test {
  void SetUp() override {
    if (!ns.Ready()) NW_PEER_MISSING(ns.Why());
  }
  nwtest::LoopbackNetns ns;
};

// Offer, answer and trickle both ways between two of our connections.
struct Pair {
  explicit Pair(Engine& e, bool tamper = false) {
    Configuration c;
    c.LocalAddresses = {"127.0.0.1", "::1"};
    a = *e.NewPeerConnection(c);
    b = *e.NewPeerConnection(c);
    ra.Attach(*a);
    rb.Attach(*b);
    auto offer = a->CreateOffer();
    EXPECT_TRUE(offer);
    EXPECT_TRUE(a->SetLocalDescription(*offer));
    EXPECT_TRUE(b->SetRemoteDescription(*offer));
    auto answer = b->CreateAnswer();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(b->SetLocalDescription(*answer));
    auto text = answer->SDP;
    if (tamper) {
      auto at = text.find("a=fingerprint:sha-256 ") + 22;
      text[at] = text[at] == 'A' ? 'B' : 'A';
    }
    EXPECT_TRUE(a->SetRemoteDescription({SDPType::Answer, text}));
    EXPECT_TRUE(ra.WaitGathered());
    EXPECT_TRUE(rb.WaitGathered());
    for (const auto& c : ra.Candidates()) EXPECT_TRUE(b->AddICECandidate(c)) << c.Candidate;
    for (const auto& c : rb.Candidates()) EXPECT_TRUE(a->AddICECandidate(c)) << c.Candidate;
  }
  // The handlers outlive the connections: both have reported "closed".
  ~Pair() {
    a->Close();
    b->Close();
    EXPECT_TRUE(ra.WaitState(PeerConnectionState::Closed));
    EXPECT_TRUE(rb.WaitState(PeerConnectionState::Closed));
  }
  Recorder ra, rb;
  std::shared_ptr<PeerConnection> a, b;
};

TEST_F(Loopback, OfferAnswerTrickleConnectStatsAndClose) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{}};
    ASSERT_TRUE(e.Start(Context::Background()));
    Pair p(e);
    ASSERT_TRUE(p.ra.WaitState(PeerConnectionState::Connected)) << p.ra.StateText();
    ASSERT_TRUE(p.rb.WaitState(PeerConnectionState::Connected)) << p.rb.StateText();
    EXPECT_EQ(p.ra.States(), (std::vector<PeerConnectionState>{PeerConnectionState::Connecting,
                                                                 PeerConnectionState::Connected}));
    for (const auto& c : p.ra.Candidates()) {
      EXPECT_TRUE(c.Candidate.starts_with("candidate:")) << c.Candidate;
      EXPECT_EQ(c.SDPMid, "");
      EXPECT_EQ(c.SDPMLineIndex, 0);
    }
    auto stats = p.a->GetStats();
    ASSERT_TRUE(stats) << stats.error().Message();
    ASSERT_EQ(stats->CandidatePairs.size(), 1u);
    const auto& pair = stats->CandidatePairs[0];
    EXPECT_EQ(pair.State, "succeeded");
    EXPECT_TRUE(pair.Nominated);
    int found = 0;
    for (const auto& c : stats->Candidates) {
      if (c.ID == pair.LocalCandidateID || c.ID == pair.RemoteCandidateID) {
        found++;
        EXPECT_TRUE(c.IP == "127.0.0.1" || c.IP == "::1") << c.IP;
        EXPECT_TRUE(c.NetworkType == "udp4" || c.NetworkType == "udp6") << c.NetworkType;
        EXPECT_TRUE(c.Type == CandidateType::Host || c.Type == CandidateType::Prflx);
      }
    }
    EXPECT_EQ(found, 2);
    // The answerer closes: the offerer hears close_notify and ends too.
    p.b->Close();
    EXPECT_TRUE(p.rb.WaitState(PeerConnectionState::Closed));
    EXPECT_TRUE(p.ra.WaitState(PeerConnectionState::Closed)) << p.ra.StateText();
    auto st = p.ra.States();
    EXPECT_EQ(std::count(st.begin(), st.end(), PeerConnectionState::Closed), 1);
    p.a->Close();
    EXPECT_FALSE(p.a->AddICECandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "", 0}));
    EXPECT_TRUE(e.Stop());
  });
}

TEST_F(Loopback, AFingerprintThatDoesNotMatchFails) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{}};
    ASSERT_TRUE(e.Start(Context::Background()));
    Pair p(e, true);
    ASSERT_TRUE(p.ra.WaitState(PeerConnectionState::Failed)) << p.ra.StateText();
    auto st = p.ra.States();
    EXPECT_EQ(std::count(st.begin(), st.end(), PeerConnectionState::Connected), 0);
  });
}

TEST_F(Loopback, CandidatesBeforeTheRemoteDescriptionAndBadDescriptionsAreRefused) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{}};
    ASSERT_TRUE(e.Start(Context::Background()));
    Configuration local;
    local.LocalAddresses = {"127.0.0.1"};
    auto pc = e.NewPeerConnection(local);
    ASSERT_TRUE(pc);
    auto r = (*pc)->AddICECandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "", 0});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("before the remote description"), std::string::npos);
    EXPECT_FALSE((*pc)->RemoteDescription());
    auto offer = (*pc)->CreateOffer();
    ASSERT_TRUE((*pc)->SetLocalDescription(*offer));
    auto bad = (*pc)->SetRemoteDescription({SDPType::Answer, "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("no ice-ufrag"), std::string::npos) << bad.error().Message();
    EXPECT_FALSE((*pc)->RemoteDescription());
    EXPECT_FALSE((*pc)->SetLocalDescription({SDPType::Offer, "v=0\r\n"}));
    Configuration stuns;
    stuns.ICEServers = {ICEServer{{"stuns:x"}, "", ""}};
    EXPECT_FALSE(e.NewPeerConnection(stuns));
    EXPECT_EQ(e.Connections(), 1u);
    (*pc)->Close();
  });
}

}  // namespace
}  // namespace nw::webrtc
