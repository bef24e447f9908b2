// DTLS between two transports wired through queues: the handshake, the
// fingerprint check, retransmission, close and junk.

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "webrtc/dtls.hpp"

namespace nw::webrtc {
namespace {

// One end of the connection with a record of what its callbacks were given. Datagrams wait in out
// until Pump hands them to the other end.
struct Side {
  std::unique_ptr<DTLSTransport> t;
  std::deque<std::string> out;
  std::vector<std::string> data;
  std::vector<DTLSState> states;
  // The last non-empty reason given with a state change; later changes without a reason leave it
  // in place.
  std::string why;
};

// The callbacks hold references to the client and server members, so a Pair must stay where it was
// built.
struct Pair {
  explicit Pair(bool tamperServerFingerprint = false) {
    auto cc = GenerateDTLSCertificate(std::chrono::system_clock::now());
    auto sc = GenerateDTLSCertificate(std::chrono::system_clock::now());
    EXPECT_TRUE(cc && sc);
    Fingerprint sfp = sc->SHA256;
    // One flipped bit makes the client expect a certificate the server does not have. The server
    // still gets the client's true fingerprint.
    if (tamperServerFingerprint) sfp.Digest[0] ^= 1;
    client.t = Make(client, DTLSRole::Client, *cc, {sfp});
    server.t = Make(server, DTLSRole::Server, *sc, {cc->SHA256});
  }
  std::unique_ptr<DTLSTransport> Make(Side& s, DTLSRole role, DTLSCertificate cert, std::vector<Fingerprint> remote) {
    DTLSOptions o;
    o.Role = role;
    o.Certificate = std::move(cert);
    o.RemoteFingerprints = std::move(remote);
    // Queues a copy instead of delivering at once, so one transport is never called from inside
    // the other's send, and a test can count or drop datagrams.
    o.Send = [&s](std::string_view d) {
      EXPECT_LE(d.size(), 1200u);
      s.out.emplace_back(d);
    };
    o.Data = [&s](std::string_view d) { s.data.emplace_back(d); };
    o.State = [&s](DTLSState st, const std::string& why) {
      s.states.push_back(st);
      if (!why.empty()) s.why = why;
    };
    auto t = DTLSTransport::New(std::move(o));
    EXPECT_TRUE(t) << t.error().Message();
    return t ? std::move(*t) : nullptr;
  }
  // Delivers what each side sent until both are quiet; `drop` loses the
  // first n datagrams of the client.
  void Pump(int dropClient = 0) {
    // Handling a datagram may queue an answer on the other side, so the rounds go on until both
    // queues are empty. The limit of 100 ends an exchange that never settles.
    for (int i = 0; i < 100 && (!client.out.empty() || !server.out.empty()); i++) {
      while (!client.out.empty()) {
        auto d = client.out.front();
        client.out.pop_front();
        // The count falls with each client datagram: with 1, the first is lost and the later ones
        // pass.
        if (dropClient-- > 0) continue;
        server.t->HandleDatagram(d);
      }
      while (!server.out.empty()) {
        auto d = server.out.front();
        server.out.pop_front();
        client.t->HandleDatagram(d);
      }
    }
  }
  Side client, server;
};

TEST(DTLS, HandshakeThenDataBothWays) {
  Pair p;
  EXPECT_FALSE(p.client.t->DataMTU()) << "no cipher before the handshake";
  p.client.t->Start();
  p.Pump();
  ASSERT_EQ(p.client.t->State(), DTLSState::Connected) << p.client.why;
  ASSERT_EQ(p.server.t->State(), DTLSState::Connected) << p.server.why;
  EXPECT_TRUE(p.client.t->RemoteCertificate());
  ASSERT_TRUE(p.client.t->Write("hello server"));
  ASSERT_TRUE(p.server.t->Write(std::string(1000, 'x')));
  p.Pump();
  EXPECT_EQ(p.server.data, std::vector<std::string>{"hello server"});
  EXPECT_EQ(p.client.data, std::vector<std::string>{std::string(1000, 'x')});
  // A record of the whole data MTU is one datagram within 1200 bytes (the
  // send callback checks), and the AEAD ciphers leave more than the fixed
  // worst case of 1104.
  auto mtu = p.server.t->DataMTU();
  ASSERT_TRUE(mtu);
  EXPECT_GT(*mtu, 1104u);
  EXPECT_EQ(p.client.t->DataMTU(), mtu);
  // Leaves only the full-size record for the comparison below.
  p.client.data.clear();
  ASSERT_TRUE(p.server.t->Write(std::string(*mtu, 'm')));
  // Must be checked before Pump, which empties the queue.
  ASSERT_EQ(p.server.out.size(), 1u);
  p.Pump();
  EXPECT_EQ(p.client.data, std::vector<std::string>{std::string(*mtu, 'm')});
  // The whole history is compared, so a repeated or extra state change fails too.
  EXPECT_EQ(p.client.states, (std::vector<DTLSState>{DTLSState::Connecting, DTLSState::Connected}));
}

TEST(DTLS, ACertificateThatDoesNotMatchTheFingerprintFails) {
  Pair p(true);
  p.client.t->Start();
  p.Pump();
  EXPECT_EQ(p.client.t->State(), DTLSState::Failed);
  EXPECT_NE(p.client.why.find("does not match the fingerprint"), std::string::npos) << p.client.why;
  // Only the client sees the mismatch itself, so the server is asked for no more than not being
  // connected.
  EXPECT_NE(p.server.t->State(), DTLSState::Connected);
  EXPECT_FALSE(p.client.t->Write("x"));
}

TEST(DTLS, ALostFlightIsSentAgainWhenTheTimerRuns) {
  Pair p;
  p.client.t->Start();
  // With the hello gone nothing reaches the server, both queues are empty and Pump returns.
  p.Pump(1);  // the hello is lost
  EXPECT_EQ(p.client.t->State(), DTLSState::Connecting);
  auto t = p.client.t->Timeout();
  ASSERT_TRUE(t);
  EXPECT_LE(*t, std::chrono::seconds(1));
  // The timer is due once its time has passed.
  for (int i = 0; i < 50 && p.client.out.empty(); i++) {
    // Sleeps for the time left plus 1 ms so that the timer has surely run out, then lets the
    // transport resend. The loop ends as soon as a datagram is queued.
    std::this_thread::sleep_for(*p.client.t->Timeout() + std::chrono::milliseconds(1));
    p.client.t->HandleTimeout();
  }
  p.Pump();
  EXPECT_EQ(p.client.t->State(), DTLSState::Connected);
}

TEST(DTLS, CloseNotifyClosesThePeer) {
  Pair p;
  p.client.t->Start();
  p.Pump();
  // Closing queues a notice for the client, which learns of it only through the Pump that follows.
  p.server.t->Close();
  p.Pump();
  EXPECT_EQ(p.server.t->State(), DTLSState::Closed);
  EXPECT_EQ(p.client.t->State(), DTLSState::Closed);
}

TEST(DTLS, JunkNeitherCrashesNorConnects) {
  Pair p;
  // The inputs are empty, shorter than a 13-byte record header, exactly that long, a header
  // claiming 65535 bytes with only 50 behind it, longer than a UDP datagram can be, and all zeros.
  // The explicit length 13 keeps the zero bytes of the literal.
  for (std::string junk : std::vector<std::string>{std::string(), std::string(1, '\x16'), std::string(13, '\x16'),
                           std::string("\x16\xfe\xfd\0\0\0\0\0\0\0\0\xff\xff", 13) + std::string(50, 'a'),
                           std::string(70000, '\x17'), std::string(500, '\x00')})
    p.server.t->HandleDatagram(junk);
  EXPECT_NE(p.server.t->State(), DTLSState::Connected);
  // A client that starts now still gets through unless the junk failed the server.
  if (p.server.t->State() == DTLSState::Failed) return;
  p.client.t->Start();
  p.Pump();
  EXPECT_EQ(p.client.t->State(), DTLSState::Connected);
}

}  // namespace
}  // namespace nw::webrtc
