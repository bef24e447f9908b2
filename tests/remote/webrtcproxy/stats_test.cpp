// The statistics of a session: pairs out of the stack's report, the items
// and their report with its "first" flag and megabytes, the "icestats"
// messages and the routine on the fake clock.

#include <gtest/gtest.h>

#include "remote/signaling/liblog.hpp"
#include "remote/webrtcproxy/stats.hpp"
#include "support/fake_time.hpp"

namespace nw::webrtcproxy {
namespace {

using namespace std::chrono_literals;
using webrtc::CandidateType;

struct Writer : signaling::SignalingServiceWriter {
  Result<void> WriteJSON(const nlohmann::ordered_json& v) override {
    std::lock_guard l(mu);
    sent.push_back(v.dump());
    if (fail) return Err("broken pipe");
    return {};
  }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;
  bool fail = false;
};

webrtc::CandidateStats Cand(std::string id, CandidateType t, std::string net, std::string ip) {
  webrtc::CandidateStats c;
  c.ID = std::move(id);
  c.Type = t;
  c.NetworkType = std::move(net);
  c.IP = std::move(ip);
  return c;
}

webrtc::StatsReport Report(std::vector<webrtc::CandidatePairStats> pairs) {
  webrtc::StatsReport r;
  r.CandidatePairs = std::move(pairs);
  r.Candidates = {Cand("L1", CandidateType::Host, "udp4", "10.0.0.1"),
                  Cand("R1", CandidateType::Srflx, "udp6", "2001:db8::1"),
                  Cand("L2", CandidateType::Relay, "tcp4", "192.0.2.7"),
                  Cand("R2", CandidateType::Prflx, "sctp", "198.51.100.2")};
  return r;
}

TEST(Collect, KeepsNominatedSucceededPairsWithTheirCandidates) {
  struct Case {
    std::string name;
    std::vector<webrtc::CandidatePairStats> pairs;
    std::vector<std::string> ids;  // item IDs, sorted
    std::string connType;          // of the first pair, "" when none
  };
  std::vector<Case> cases = {
      {"host pair", {{"p", "succeeded", true, "L1", "R1"}}, {"L1_R1"}, "p2p"},
      {"relay pair", {{"p", "succeeded", true, "L2", "R2"}}, {"L2_R2"}, "relay"},
      {"not nominated", {{"p", "succeeded", false, "L1", "R1"}}, {}, ""},
      {"in progress", {{"p", "in-progress", true, "L1", "R1"}}, {}, ""},
      {"two pairs, one ID", {{"a", "succeeded", true, "L1", "R1"}, {"b", "succeeded", true, "L1", "R1"}}, {"L1_R1"},
       "p2p"},
      {"unknown candidate IDs", {{"p", "succeeded", true, "X", "Y"}}, {"_"}, "p2p"},
  };
  for (const auto& c : cases) {
    auto items = GetItems(Collect([&] { return Result<webrtc::StatsReport>(Report(c.pairs)); })
                              .value_or(std::vector<NominatedICECandidates>{}));
    std::vector<std::string> ids;
    for (const auto& [id, _] : items) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.name;
    auto logger = NewPeerConnectionLogger([&] { return Result<webrtc::StatsReport>(Report(c.pairs)); }, nullptr, {});
    auto type = logger->GetConnType();
    if (c.connType.empty()) {
      ASSERT_FALSE(type) << c.name;
      EXPECT_EQ(type.error().Message(), "failed to getConnType");
    } else {
      ASSERT_TRUE(type) << c.name;
      EXPECT_EQ(*type, c.connType) << c.name;
    }
  }
  EXPECT_FALSE(Collect(nullptr));
  EXPECT_FALSE(Collect([] { return Result<webrtc::StatsReport>(Err("closed")); }));
}

TEST(Collect, NamesOutsideTheListsAreUnknown) {
  auto items = GetItems(*Collect([] { return Result<webrtc::StatsReport>(Report({{"p", "succeeded", true, "L2", "R2"}})); }));
  ASSERT_EQ(items.size(), 1u);
  const auto& it = items.begin()->second;
  EXPECT_EQ(it.ConnType, "relay");
  EXPECT_EQ(it.LocalConnType, "relay");
  EXPECT_EQ(it.LocalInterface, "tcp4");
  EXPECT_EQ(it.RemoteConnType, "prflx");
  EXPECT_EQ(it.RemoteInterface, "unknown");
  EXPECT_EQ(it.LocalIP, "192.0.2.7");
  EXPECT_EQ(it.RemoteIP, "198.51.100.2");
}

TEST(CloudLogger, MessagesCarryTheirKeysInOrder) {
  auto w = std::make_shared<Writer>();
  CloudLogger cl(w, "org-1", "target-1");
  cl.LogConnectionSetupDuration(1234, "relay");
  LogItem it{"p2p", "host", "udp4", "srflx", "udp6", "10.0.0.1", "2001:db8::1", 2.5, "L_R", true};
  cl.Log(it);
  auto sent = w->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            R"({"type":"icestats","targetId":"target-1","orgId":"org-1","metricName":"ConnectionSetupDuration",)"
            R"("connType":"relay","localConnType":"","localInterface":"","remoteConnType":"","remoteInterface":"",)"
            R"("bytes":0,"first":false,"connectionSetupDuration":1234})");
  EXPECT_EQ(sent[1],
            R"({"type":"icestats","targetId":"target-1","orgId":"org-1","metricName":"Connection","connType":"p2p",)"
            R"("localConnType":"host","localInterface":"udp4","remoteConnType":"srflx","remoteInterface":"udp6",)"
            R"("bytes":2.5,"first":true,"connectionSetupDuration":0})");

  signaling::testing::LibLog logs;
  w->fail = true;
  cl.Log(it);
  cl.LogConnectionSetupDuration(1, "p2p");
  EXPECT_TRUE(logs.rec->Has("Warnf", "Failed to log cloud stats: broken pipe"));
  EXPECT_TRUE(logs.rec->Has("Warnf", "Failed to log connectionSetupDuration: broken pipe"));
}

// A session with two pairs reported to the cloud and the local log.
struct Session {
  Session() {
    report = Report({{"a", "succeeded", true, "L1", "R1"}, {"b", "succeeded", true, "L2", "R2"}});
    logger = NewPeerConnectionLogger(
        [this]() -> Result<webrtc::StatsReport> {
          std::lock_guard l(mu);
          if (gone) return Err("peer connection is closed");
          return report;
        },
        collector, {[this](const LogItem& i) { cloud.Log(i); }, [](const LogItem& i) { LocalLog(i); }},
        LoggerOptions{.Clock = clock, .FirstCollection = 10s, .JoinedWait = 2s, .Run = nullptr});
  }
  std::vector<nlohmann::json> Connections() {
    std::vector<nlohmann::json> out;
    for (const auto& s : w->Sent()) out.push_back(nlohmann::json::parse(s));
    return out;
  }
  std::mutex mu;
  bool gone = false;
  webrtc::StatsReport report;
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<Writer> w = std::make_shared<Writer>();
  CloudLogger cloud{w, "o", "t"};
  std::shared_ptr<Collector> collector = NewCollector();
  std::shared_ptr<PeerConnectionLogger> logger;
};

TEST(PeerConnectionLogger, OnlyTheFirstCloudItemOfTheFirstReportIsFirstAndEveryItemCarriesTheTotal) {
  signaling::testing::LibLog logs;
  Session s;
  s.logger->CollectBytes(2 * 1048576);
  s.logger->CollectBytes(1048576);  // 3,145,728 bytes
  s.logger->Log();
  s.logger->Log();
  auto msgs = s.Connections();
  ASSERT_EQ(msgs.size(), 4u);
  int first = 0;
  for (const auto& m : msgs) first += m["first"].get<bool>();
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(msgs[0]["first"].get<bool>());
  EXPECT_EQ(msgs[0].dump().find("\"bytes\":3,") != std::string::npos, true) << msgs[0].dump();
  EXPECT_EQ(msgs[1]["bytes"], 3);
  EXPECT_EQ(msgs[2]["bytes"], 0) << "the count was taken by the first report";
  EXPECT_TRUE(logs.rec->Has("Infof", "ICESTAT: Summary conn type: p2p total bytes: 3.000000"));
  EXPECT_TRUE(logs.rec->Has("Infof", "ICESTAT: Summary conn type: relay total bytes: 3.000000"));
  EXPECT_TRUE(logs.rec->Has(
      "Infof", "ICESTAT: Local candidate type: host, interface: udp4, ip: 10.0.0.1, Remote candidate srflx, interface: "
               "udp6, ip: 2001:db8::1"));
  EXPECT_TRUE(logs.rec->Has("Debugf", "Collected 3 MB"));
  EXPECT_TRUE(logs.rec->Has("Debugf", "No bytes to report"));
}

TEST(PeerConnectionLogger, TheLastKnownPairsAreReportedAfterTheConnectionWent) {
  Session s;
  ASSERT_TRUE(s.logger->GetConnType());
  {
    std::lock_guard l(s.mu);
    s.gone = true;
  }
  s.logger->Log();
  EXPECT_EQ(s.Connections().size(), 2u);
}

struct RoutineCase {
  std::string name;
  bool endLink;         // the link ends (and with it the session) instead of the session alone
  int pairsOpen;        // joined pairs that have not handed over their count
  bool pairsFinish;     // they hand it over before the 2 s bound
  size_t messages;      // "Connection" messages sent
  int64_t expectBytes;  // megabytes in them
};

TEST(PeerConnectionLogger, TheRoutineReportsOnceWhenTheSessionEndsAndWaitsForItsChannels) {
  std::vector<RoutineCase> cases = {
      {"session ends", false, 0, false, 2, 0},
      {"link ends", true, 0, false, 0, 0},
      {"a channel hands over its bytes late", false, 1, true, 2, 3},
      {"a channel never hands over", false, 1, false, 2, 0},
  };
  for (const auto& c : cases) {
    signaling::testing::LibLog logs;
    Session s;
    auto [link, cancelLink] = WithCancel(Context::Background());
    auto [session, cancelSession] = WithCancel(link);
    for (int i = 0; i < c.pairsOpen; i++) s.logger->JoinStarted();
    s.logger->LogRoutine(link, session, 1h);
    // The first collection 10 s after "connected", then hourly.
    s.clock->Advance(10s);
    EXPECT_EQ(s.logger->Items().size(), 2u) << c.name;
    // The report runs on the thread that ends the session here.
    std::thread ender([&] { c.endLink ? cancelLink() : cancelSession(); });
    if (c.pairsOpen > 0) {
      // The report waits for the pair, on the clock.
      EXPECT_TRUE(s.clock->WaitForTimerDueIn(2s)) << c.name;
      EXPECT_TRUE(s.w->Sent().empty()) << c.name;
      if (c.pairsFinish) {
        s.logger->CollectBytes(3 * 1048576);
      } else {
        s.clock->Advance(2s);
      }
    }
    ender.join();
    ASSERT_TRUE(logs.rec->WaitContains("Leaving log routine")) << c.name;
    auto msgs = s.Connections();
    EXPECT_EQ(msgs.size(), c.messages) << c.name;
    for (const auto& m : msgs) EXPECT_EQ(m["bytes"], c.expectBytes) << c.name;
    EXPECT_TRUE(logs.rec->Has("Debugf", c.endLink ? "Websocket context canceled" : "Peer context canceled")) << c.name;
  }
}

}  // namespace
}  // namespace nw::webrtcproxy
