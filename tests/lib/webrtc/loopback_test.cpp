// Two connections of our own stack on loopback, one offering and one
// answering, in a network namespace with only loopback up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <condition_variable>
#include <future>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

#include "support/fake_time.hpp"

namespace nw::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::Pair;
using testing::Recorder;

// The receive buffers of this process's UDP sockets.
std::vector<int> UDPReceiveBuffers() {
  std::vector<int> out;
  for (const auto& f : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(f.path().filename().c_str());
    int type = 0, domain = 0, buf = 0;
    socklen_t n = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_DGRAM) continue;
    n = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) != 0 || (domain != AF_INET && domain != AF_INET6)) continue;
    n = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, &n) == 0) out.push_back(buf);
  }
  return out;
}

long SysctlValue(const char* path) {
  std::ifstream f(path);
  long v = 0;
  f >> v;
  return v;
}

struct Loopback : ::testing::Test {
  void SetUp() override {
    if (!ns.Ready()) NW_PEER_MISSING(ns.Why());
  }
  nwtest::LoopbackNetns ns;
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
    // Each side's selected socket holds more than the system's default, for
    // bursts of a full SCTP window (where the system allows more).
    long def = SysctlValue("/proc/sys/net/core/rmem_default"), max = SysctlValue("/proc/sys/net/core/rmem_max");
    if (max > def) {
      auto bufs = UDPReceiveBuffers();
      EXPECT_GE(std::count_if(bufs.begin(), bufs.end(), [&](int b) { return b > def; }), 2);
    }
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

// Datagrams for a connection that has closed, while its handle lives on:
// its agent must read and drop them (or have closed its sockets), else their
// sockets stay readable and the ICE thread spins and does not end on Stop.
TEST_F(Loopback, DatagramsAfterTheCloseNeitherSpinNorHoldUpStop) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{}};
    ASSERT_TRUE(e.Start(Context::Background()));
    Pair p(e);
    ASSERT_TRUE(p.rb.WaitState(PeerConnectionState::Connected)) << p.rb.StateText();
    p.b->Close();
    ASSERT_TRUE(p.rb.WaitState(PeerConnectionState::Closed));
    // The ICE thread has run the agent's tear-down once it has made an agent
    // asked for after it.
    auto sync = [&] {
      Configuration c;
      c.LocalAddresses = {"127.0.0.1"};
      return e.NewPeerConnection(c);
    };
    auto later = sync();
    ASSERT_TRUE(later);
    std::string junk(200, '\x17');  // looks like DTLS application data
    for (const auto& c : p.rb.Candidates()) {
      auto cand = ParseCandidate(c.Candidate);
      ASSERT_TRUE(cand) << c.Candidate;
      bool v6 = cand->Address.find(':') != std::string::npos;
      int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_storage to{};
      socklen_t len;
      if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&to);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(cand->Port);
        inet_pton(AF_INET6, cand->Address.c_str(), &a6->sin6_addr);
        len = sizeof *a6;
      } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&to);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(cand->Port);
        inet_pton(AF_INET, cand->Address.c_str(), &a4->sin_addr);
        len = sizeof *a4;
      }
      for (int i = 0; i < 20; i++)
        (void)sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
      close(fd);
    }
    ASSERT_TRUE(sync());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(e.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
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

// A name server that never answers costs a new connection the engine's
// bound, not the caller's thread for as long as the system resolver tries:
// the server is passed over, an unanswered proxy name fails the connection,
// and the stuck lookup still ends with the engine.
TEST_F(Loopback, ALookupWithoutAnswerIsBoundedByTheEnginesTimeOut) {
  nwtest::InNetns(ns.Name(), [&] {
    auto clock = std::make_shared<nwtest::FakeTime>();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> asked{0};
    EngineOptions o;
    o.Time = clock;
    o.ResolveTimeout = 5s;
    o.Resolver = [&](const std::string& host) -> Result<std::string> {
      asked++;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
      return Err("cannot resolve %q", host);
    };
    Engine e{o};
    ASSERT_TRUE(e.Start(Context::Background()));
    Configuration c;
    c.LocalAddresses = {"127.0.0.1"};
    c.ICEServers = {ICEServer{{"turn:relay.example:3478", "turn:127.0.0.1:3478"}, "u", "p"}};
    auto made = std::async(std::launch::async, [&] { return e.NewPeerConnection(c); });
    // The caller waits on the engine's clock once the lookup runs.
    while (asked.load() == 0 || clock->PendingTimers() == 0) std::this_thread::yield();
    EXPECT_EQ(made.wait_for(20ms), std::future_status::timeout) << "the lookup is waited for within the bound";
    clock->Advance(5s);
    auto pc = made.get();
    ASSERT_TRUE(pc) << pc.error().Message();
    (*pc)->Close();
    c.ICEServers.clear();
    c.HTTPProxy = "http://proxy.example:3128";
    made = std::async(std::launch::async, [&] { return e.NewPeerConnection(c); });
    while (asked.load() < 2 || clock->PendingTimers() == 0) std::this_thread::yield();
    clock->Advance(5s);
    auto refused = made.get();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("no answer within"), std::string::npos) << refused.error().Message();
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(e.Stop(5s));
  });
}

}  // namespace
}  // namespace nw::webrtc
