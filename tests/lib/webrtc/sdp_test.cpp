// Descriptions, candidates, fingerprints and ICE server URLs: what the
// remote peer and the configuration hand the stack.

#include <gtest/gtest.h>

#include "webrtc/config.hpp"
#include "webrtc/sdp.hpp"

namespace nw::webrtc {
namespace {

const char* kFP =
    "sha-256 7B:8A:2E:5B:DA:12:8C:44:91:0E:AF:66:58:09:11:C3:21:4D:62:63:41:62:6C:90:8E:83:39:B1:38:F5:2A:4C";

std::string Answer(const std::string& extra = "", const std::string& media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel") {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n" + media +
         "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\na=fingerprint:" + kFP +
         "\r\na=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\n" + extra;
}

TEST(Candidate, ParsesAndFormatsTheForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"},
      {"a=candidate:abc 1 UDP 1 ::1 9 typ host generation 0", "candidate:abc 1 udp 1 ::1 9 typ host generation 0"},
      {"candidate:7 1 udp 16777215 10.0.0.5 40000 typ relay raddr 1.2.3.4 rport 5555",
       "candidate:7 1 udp 16777215 10.0.0.5 40000 typ relay raddr 1.2.3.4 rport 5555"},
      {"candidate:3 1 tcp 1518280447 192.168.1.2 9 typ host tcptype active",
       "candidate:3 1 tcp 1518280447 192.168.1.2 9 typ host tcptype active"},
      {"1 1 udp 5 127.0.0.1 1 typ srflx raddr 0.0.0.0 rport 0 ufrag x network-cost 999",
       "candidate:1 1 udp 5 127.0.0.1 1 typ srflx raddr 0.0.0.0 rport 0 ufrag x network-cost 999"},
      // A related port without its address is kept (the fuzz target found it lost).
      {"candidate:7 1 udp 167 10.0.0.5 40000 typ relay rport 5555 genn 0",
       "candidate:7 1 udp 167 10.0.0.5 40000 typ relay rport 5555 genn 0"},
  };
  for (const auto& c : cases) {
    auto p = ParseCandidate(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
    EXPECT_EQ(FormatCandidate(*p), c.out);
    auto again = ParseCandidate(FormatCandidate(*p));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
  }
  auto relay = ParseCandidate(cases[2].in);
  EXPECT_EQ(relay->Type, CandidateType::Relay);
  EXPECT_EQ(relay->RelatedPort, 5555);
}

TEST(Candidate, RefusesMalformed) {
  for (std::string bad : std::vector<std::string>{
           "", "candidate:", "candidate:1 1 udp 1 127.0.0.1 5000 typ",          // too few
           "candidate:1 0 udp 1 127.0.0.1 5000 typ host",                       // component 0
           "candidate:1 1 sctp 1 127.0.0.1 5000 typ host",                      // transport
           "candidate:1 1 udp 4294967296 127.0.0.1 5000 typ host",              // priority
           "candidate:1 1 udp 1 127.0.0.1 65536 typ host",                      // port
           "candidate:1 1 udp 1 127.0.0.1 -1 typ host",                         //
           "candidate:1 1 udp 1 127.0.0.1 5 type host",                         // typ
           "candidate:1 1 udp 1 127.0.0.1 5 typ magic",                         // type
           "candidate:1 1 udp 1 bad_host! 5 typ host",                          // address
           "candidate:1 1 tcp 1 127.0.0.1 5 typ host",                          // tcp without tcptype
           "candidate:1 1 udp 1 127.0.0.1 5 typ host generation",               // extension without value
           "candidate:f\xc3\xa9 1 udp 1 127.0.0.1 5 typ host",                 // foundation
           "candidate:1 1 udp 1 127.0.0.1 5 typ host raddr ?? rport 1",
       }) {
    EXPECT_FALSE(ParseCandidate(bad)) << bad;
  }
  EXPECT_FALSE(ParseCandidate("candidate:1 1 udp 1 127.0.0.1 5 typ host " + std::string(2000, 'x')));
}

TEST(Candidate, MulticastDNSNames) {
  EXPECT_TRUE(IsMDNSAddress("1f4712db-ea17-4bcf-a596-105139dfd8bf.local"));
  EXPECT_TRUE(IsMDNSAddress("x.LOCAL"));
  EXPECT_FALSE(IsMDNSAddress("127.0.0.1"));
  EXPECT_FALSE(IsMDNSAddress(".local"));
}

TEST(Fingerprint, BothWaysAndStrict) {
  auto fp = ParseFingerprint(kFP);
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(fp->Algorithm, "sha-256");
  EXPECT_EQ(fp->Digest.size(), 32u);
  EXPECT_EQ(FormatFingerprint(*fp), kFP);
  EXPECT_TRUE(ParseFingerprint("SHA-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33"));
  for (std::string bad : std::vector<std::string>{"sha-256", "sha-256 7B:8A", "md5 00:11", "sha-256 7B-8A-2E", std::string("sha-256 ") + std::string(95, 'Z')})
    EXPECT_FALSE(ParseFingerprint(bad)) << bad;
}

TEST(Description, ReadsTheDataSection) {
  auto d = ParseDescription(Answer(
      "a=max-message-size:65536\r\na=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
      "a=candidate:2 1 udp 2130706431 abcd.local 5001 typ host\r\na=end-of-candidates\r\n"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ICEUfrag, "abcd");
  EXPECT_EQ(d->Setup, SetupRole::Active);
  EXPECT_EQ(d->Mid, "0");
  EXPECT_EQ(d->SCTPPort, 5000);
  EXPECT_EQ(d->MaxMessageSize, 65536u);
  ASSERT_EQ(d->Candidates.size(), 1u);
  EXPECT_EQ(d->SkippedCandidates.size(), 1u);
  EXPECT_TRUE(d->EndOfCandidates);
  EXPECT_FALSE(d->Trickle);
  ASSERT_EQ(d->Fingerprints.size(), 1u);
}

TEST(Description, TakesTheOlderSCTPFormAndSessionLevelAttributes) {
  std::string sdp =
      "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"
      "a=fingerprint:" + std::string(kFP) + "\na=ice-options:trickle renomination\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\n"
      "m=application 9 DTLS/SCTP 5001\na=sctpmap:5001 webrtc-datachannel 1024\na=setup:passive\n";
  auto d = ParseDescription(sdp);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->LegacySCTP);
  EXPECT_EQ(d->SCTPPort, 5001);
  EXPECT_EQ(d->MLineIndex, 1u);
  EXPECT_EQ(d->Mid, "1");
  EXPECT_TRUE(d->Trickle);
  EXPECT_EQ(d->Setup, SetupRole::Passive);
}

TEST(Description, RefusesWhatCannotConnectWithAClearError) {
  struct Case {
    std::string sdp, error;
  } cases[] = {
      {"", "description is empty"},
      {"o=- 1 2 IN IP4 0.0.0.0\r\n", "does not begin with \"v=0\""},
      {"v=0\r\nbroken\r\n", "malformed description line"},
      {Answer("", "m=audio 9 RTP/AVP 0"), "no data channel section"},
      {Answer("", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"), "rejected"},
      // The legacy form without its port field: read past the end once.
      {Answer("", "m=application 9 DTLS/SCTP"), "DTLS/SCTP without its port"},
      {Answer("", "m=application 9"), "malformed media line"},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-pwd:0123456789abcdefghijkl\r\n", "no ice-ufrag"},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\n", "no ice-pwd"},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n",
       "no fingerprint"},
      {Answer("a=setup:holdconn\r\n").replace(Answer().find("a=setup:active"), 14, ""), "unsupported setup"},
      {Answer("a=candidate:1 1 udp 1 127.0.0.1 x typ host\r\n"), "bad candidate"},
      {Answer(std::string(70000, 'a')), "longer than"},
  };
  for (const auto& c : cases) {
    auto d = ParseDescription(c.sdp);
    ASSERT_FALSE(d) << c.sdp;
    EXPECT_NE(d.error().Message().find(c.error), std::string::npos) << d.error().Message();
  }
  std::string many;
  for (int i = 0; i < 200; i++) many += "a=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(i + 1) + " typ host\r\n";
  auto d = ParseDescription(Answer(many));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("more than"), std::string::npos);
}

TEST(Description, OurOfferReadsBack) {
  Description d;
  d.ICEUfrag = "wxyz";
  d.ICEPwd = "abcdefghijklmnopqrstuvwx";
  d.Trickle = true;
  d.Fingerprints = {*ParseFingerprint(kFP)};
  d.MaxMessageSize = 262144;
  std::string text = FormatDescription(d, 42, 2);
  for (std::string want : std::vector<std::string>{"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=group:BUNDLE 0\r\n",
                           "a=ice-options:trickle\r\n", "a=setup:actpass\r\n", "a=mid:0\r\n", "a=sctp-port:5000\r\n",
                           "a=max-message-size:262144\r\n", std::string("a=fingerprint:") + kFP + "\r\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  auto back = ParseDescription(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ICEPwd, d.ICEPwd);
  EXPECT_EQ(back->Setup, SetupRole::ActPass);
}

TEST(ICEURL, ParsesStrictly) {
  struct Case {
    std::string in;
    ICEURL want;
  } good[] = {
      {"stun:stun.example.org", {ICEURLScheme::STUN, "stun.example.org", 3478, "udp"}},
      {"stun:127.0.0.1:19302", {ICEURLScheme::STUN, "127.0.0.1", 19302, "udp"}},
      {"turn:[::1]:3479?transport=tcp", {ICEURLScheme::TURN, "::1", 3479, "tcp"}},
      {"turn:turn.example.org?transport=udp", {ICEURLScheme::TURN, "turn.example.org", 3478, "udp"}},
      {"turns:turn.example.org", {ICEURLScheme::TURNS, "turn.example.org", 5349, "tcp"}},
      {"TURN:host:1", {ICEURLScheme::TURN, "host", 1, "udp"}},
  };
  for (const auto& c : good) {
    auto u = ParseICEURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(*u, c.want) << c.in;
  }
  for (std::string bad : std::vector<std::string>{"", "stun", "http://x", "stuns:x", "stun://x", "stun:x:", "stun:x:0", "stun:x:65536",
                          "stun:x?transport=udp", "turn:x?transport=sctp", "turn:x?foo=bar", "turns:x?transport=udp",
                          "turn:[::1", "turn:[zz]:1", "stun:a b", "turn:user@host"})
    EXPECT_FALSE(ParseICEURL(bad)) << bad;
}

TEST(HTTPProxy, OnlyHTTPWithHost) {
  auto p = ParseHTTPProxy("http://u:p%40ss@127.0.0.1:8888");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Host, "127.0.0.1");
  EXPECT_EQ(p->Port, 8888);
  EXPECT_EQ(p->Username, "u");
  EXPECT_EQ(p->Password, "p@ss");
  EXPECT_EQ(ParseHTTPProxy("http://proxy")->Port, 1080);
  EXPECT_FALSE(ParseHTTPProxy("https://proxy:1"));
  EXPECT_FALSE(ParseHTTPProxy("socks5://proxy:1"));
  EXPECT_FALSE(ParseHTTPProxy("proxy:1"));
}

}  // namespace
}  // namespace nw::webrtc
