// The announcement listener: what it reports of the datagrams it reads,
// once per announcer per 5 s, and the finder's line.

#include <gtest/gtest.h>

#include "cloudlink/discover/nodewards.hpp"
#include "cloudlink/nwdiscovery/listener.hpp"
#include "cloudlink/nwdiscovery/udp_peer.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::nwdiscovery {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProvisioned =
    R"({"pt":"announce","id":"site-1","name":"Lobby","version":"3.272.0","port":37443,"orgid":"org-1",)"
    R"("orgname":"Org","nwtime":"2025-03-01T14:05:09+01:00","discoverport":37080,"kelport":4144,)"
    R"("cloudconnected":true,"gqlversion":"10.0.2"})";

std::vector<NwAnnouncement> Drain(observable::Stream<NwAnnouncement>& s) {
  std::vector<NwAnnouncement> out;
  while (s.HasNext()) out.push_back(s.Next());
  return out;
}

TEST(Listener, ReportsAnnouncementsWithTheirSource) {
  auto l = ClientHandler::New({.Time = std::make_shared<nwtest::FakeTime>()});
  auto found = l->Observe();
  l->HandlePacket(kProvisioned, "10.0.0.5:6801");
  auto got = Drain(found);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (NwAnnouncement{.ID = "site-1",
                                    .Name = "Lobby",
                                    .Version = "3.272.0",
                                    .OrgID = "org-1",
                                    .OrgName = "Org",
                                    .Source = "10.0.0.5",
                                    .APIPort = 37443,
                                    .NWTime = "2025-03-01T14:05:09+01:00",
                                    .GQLVersion = "10.0.2"}));
  EXPECT_EQ(discover::DiscoveredLine(got[0]),
            "Discovered: 10.0.0.5:37443:  \tLobby, 3.272.0 2025-03-01T14:05:09+01:00 10.0.2\n");
}

TEST(Listener, WhatIsNotAnAnnouncementIsLoggedOrIgnored) {
  struct Case {
    const char* name;
    std::string datagram;
    const char* warn;  // the WARN line's beginning; "" for none
  };
  const Case cases[] = {
      {"not JSON", "hello", "Failed to parse packet: "},
      {"cut short", std::string(kProvisioned).substr(0, 40), "Failed to parse packet: "},
      {"not an object", "[1,2]", "Failed to parse packet: "},
      {"a text where a number belongs", R"({"pt":"announce","port":"37443"})", "Failed to parse packet: "},
      {"a fraction where a number belongs", R"({"pt":"announce","port":1.5})", "Failed to parse packet: "},
      {"a request of another finder", R"({"pt":"discover"})", ""},
      {"another kind", R"({"pt":"hello","id":"a"})", "Unknown package type: {PacketType:hello ID:a Name: "},
      {"no kind", R"({"id":"a"})", "Unknown package type: {PacketType: ID:a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nwtest::LogCapture logs;
    auto l = ClientHandler::New({.Time = std::make_shared<nwtest::FakeTime>()});
    auto found = l->Observe();
    l->HandlePacket(c.datagram, "10.0.0.5:6801");
    EXPECT_TRUE(Drain(found).empty());
    auto warns = logs.Find(log::LogLevel::Warn, "");
    if (*c.warn) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].rfind(c.warn, 0), 0u) << warns[0];
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

TEST(Listener, OneReportPerAnnouncerPer5s) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto l = ClientHandler::New({.Time = time});
  auto found = l->Observe();
  auto names = [&] {
    std::vector<std::string> n;
    for (const auto& a : Drain(found)) n.push_back(a.Name.empty() ? a.Source : a.Name);
    return n;
  };
  const std::string a = R"({"pt":"announce","id":"a","name":"A"})";
  const std::string b = R"({"pt":"announce","id":"b","name":"B"})";
  // Three copies by the group and one by unicast: one report each.
  for (int i = 0; i < 3; ++i) l->HandlePacket(a, "10.0.0.5:6801");
  l->HandlePacket(a, "10.0.0.5:41000");
  l->HandlePacket(b, "10.0.0.6:6801");
  // Unidentified announcers share one entry.
  l->HandlePacket(R"({"pt":"announce"})", "10.0.0.7:6801");
  l->HandlePacket(R"({"pt":"announce"})", "10.0.0.8:6801");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "10.0.0.7"}));
  time->Advance(4900ms);
  l->HandlePacket(a, "10.0.0.5:6801");
  EXPECT_TRUE(names().empty());
  time->Advance(100ms);
  l->HandlePacket(a, "10.0.0.5:6801");
  l->HandlePacket(R"({"pt":"announce"})", "10.0.0.8:6801");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "10.0.0.8"}));
}

TEST(Listener, PassiveListeningReadsTheGroupPort) {
  // A port of the test's own, reached by unicast over loopback.
  int port = FreeUDPPort();
  Requester r;
  auto l = ClientHandler::New({.MulticastPort = port});
  auto found = l->Observe();
  auto [ctx, cancel] = WithCancel(Context::Background());
  l->StartPassiveListen(ctx);
  // Sent until the socket is there to read it.
  std::optional<NwAnnouncement> got;
  for (int i = 0; i < 200 && !got; ++i) {
    r.Send(port, kProvisioned);
    if (found.WaitChangeFor(20ms)) got = found.Next();
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "127.0.0.1");
  EXPECT_EQ(got->ID, "site-1");
  cancel();
  EXPECT_TRUE(l->Stop(5s));
}

}  // namespace
}  // namespace nw::nwdiscovery
