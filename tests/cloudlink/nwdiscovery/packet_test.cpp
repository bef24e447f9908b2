// The LAN announcement packet: member order and omission as the protocol
// has them (checked with jq as the independent reader), the local time with
// its offset, and what counts as a discover request.

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "cloudlink/nwdiscovery/packet.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

namespace nw::nwdiscovery {
namespace {

// Local time one hour east of UTC for the test's duration.
struct Zone {
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) saved = old;
    had = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved;
  bool had = false;
};

// 2025-03-01T13:05:09.75Z
const TimePoint kAt = FromUnixNano(1740834309LL * 1000000000LL + 750000000LL);

TEST(AnnouncePacket, MembersInOrderAndLeftOutWhenEmpty) {
  Zone zone("XST-1");
  AnnounceInfo provisioned{.ID = "site-1",
                           .Name = "Lobby",
                           .Version = "3.272.0",
                           .APIPort = 37443,
                           .KelPort = 4144,
                           .OrgID = "org-1",
                           .OrgName = "Org",
                           .CloudConnected = true,
                           .GQLVersion = "10.0.2"};
  // What the provisioning handler gives before provisioning.
  AnnounceInfo unprovisioned;
  unprovisioned.ID = "pre-1";
  unprovisioned.Name = "nwhost";
  unprovisioned.Version = "3.272.0";
  unprovisioned.APIPort = 37443;
  unprovisioned.KelPort = 4144;
  AnnounceInfo offline = provisioned;
  offline.CloudConnected = false;
  struct Case {
    std::string name;
    AnnounceInfo info;
    std::string want;
  };
  std::vector<Case> cases = {
      {"provisioned and connected", provisioned,
       R"({"pt":"announce","id":"site-1","name":"Lobby","version":"3.272.0","port":37443,"orgid":"org-1",)"
       R"("orgname":"Org","nwtime":"2025-03-01T14:05:09+01:00","discoverport":37080,"kelport":4144,)"
       R"("cloudconnected":true,"gqlversion":"10.0.2"})"},
      {"not connected", offline,
       R"({"pt":"announce","id":"site-1","name":"Lobby","version":"3.272.0","port":37443,"orgid":"org-1",)"
       R"("orgname":"Org","nwtime":"2025-03-01T14:05:09+01:00","discoverport":37080,"kelport":4144,)"
       R"("gqlversion":"10.0.2"})"},
      {"before provisioning", unprovisioned,
       R"({"pt":"announce","id":"pre-1","name":"nwhost","version":"3.272.0","port":37443,)"
       R"("nwtime":"2025-03-01T14:05:09+01:00","discoverport":37080,"kelport":4144})"},
      {"the default provider", AnnounceInfo{},
       R"({"pt":"announce","nwtime":"2025-03-01T14:05:09+01:00","discoverport":37080})"},
  };
  for (const auto& c : cases) {
    std::string got = EncodeAnnouncePacket(c.info, 37080, kAt);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LT(got.size(), kReadBufferSize) << c.name;
  }

  // jq reads the twelve members in the protocol's order.
  if (!nwtest::HaveTool("jq")) NW_PEER_MISSING("jq is not installed");
  nwtest::TempDir dir;
  std::ofstream(dir.File("p.json")) << EncodeAnnouncePacket(provisioned, 37080, kAt);
  EXPECT_EQ(nwtest::Run("jq -c keys_unsorted " + nwtest::ShellQuote(dir.File("p.json"))),
            R"(["pt","id","name","version","port","orgid","orgname","nwtime","discoverport","kelport",)"
            R"("cloudconnected","gqlversion"])"
            "\n");
  EXPECT_EQ(nwtest::Run("jq -r '.port + .kelport' " + nwtest::ShellQuote(dir.File("p.json"))), "41587\n");
}

TEST(AnnouncePacket, LocalTimeWithItsOffsetAndWholeSeconds) {
  struct Case {
    const char* tz;
    const char* want;
  };
  std::vector<Case> cases = {{"UTC0", "2025-03-01T13:05:09Z"},
                             {"XST-1", "2025-03-01T14:05:09+01:00"},
                             {"YST5", "2025-03-01T08:05:09-05:00"},
                             {"ZST-5:30", "2025-03-01T18:35:09+05:30"}};
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(NwTime(kAt), c.want) << c.tz;
  }
}

TEST(DiscoverRequest, OnlyTheSeventeenBytesAtTheStart) {
  EXPECT_EQ(kDiscoverPacket.size(), 17u);
  struct Case {
    std::string datagram;
    bool request;
  };
  std::vector<Case> cases = {
      {R"({"pt":"discover"})", true},
      {R"({"pt":"discover"}trailing bytes)", true},
      {R"({"pt":"discover"})" + std::string("\n"), true},
      {R"({"pt": "discover"})", false},  // a blank after the colon
      {R"({ "pt":"discover"})", false},
      {R"({"pt":"Discover"})", false},
      {R"({"pt":"discove)", false},
      {R"({"pt":"announce","id":"x"})", false},
      {"", false},
      {std::string("\0{\"pt\":\"discover\"}", 18), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDiscoverRequest(c.datagram), c.request) << c.datagram;
}

TEST(AnnouncePacket, NamesThatAreNoUTF8StillAnnounce) {
  AnnounceInfo info;
  info.Name = std::string("Lobby\xff");
  std::string got = EncodeAnnouncePacket(info, 37080, kAt);
  EXPECT_NE(got.find("\"name\":\"Lobby\xEF\xBF\xBD\""), std::string::npos) << got;
}

}  // namespace
}  // namespace nw::nwdiscovery
