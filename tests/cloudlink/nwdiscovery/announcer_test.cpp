// The announcer's schedule, bursts, answers and buckets on the fake clock,
// with the sends recorded instead of put on the wire; discover requests
// reach its listener by unicast over loopback, and "/discovery" is asked
// by curl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloudlink/nwdiscovery/announcer.hpp"
#include "cloudlink/nwdiscovery/udp_peer.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::nwdiscovery {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string host;
  int port;
  std::string packet;
  Nanos at;  // since the test began
};

class Announcer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeUDPPort();
    httpPort_ = nwtest::FreeTCPPort();
    start_ = time_->Steady();
    a_ = ServerHandler::NewServerHandler(
        httpPort_, 4144, site_.Observe(),
        {.Time = time_,
         .MulticastPort = port_,
         .Transmit =
             [this](const Context&, const std::string& host, int port, const std::string& packet) {
               std::lock_guard l(mu_);
               sent_.push_back({host, port, packet, time_->Steady() - start_});
               cv_.notify_all();
             },
         .AnswerDelay = [] { return Nanos(100ms); },
         .Restart =
             [this] {
               std::lock_guard l(mu_);
               ++restarts_;
             },
         .HTTPHost = "127.0.0.1"});
  }
  void TearDown() override { ASSERT_TRUE(a_->Stop(5s)); }

  // Starts it and waits until the announcer and the listener wait for
  // their first time.
  void Start() {
    ASSERT_TRUE(a_->StartAnnouncing(Context::Background()));
    ASSERT_TRUE(time_->WaitForTimers(2));
  }
  // Moves to 2 s, where the listener opens its socket and begins its cycle.
  void StartListening() {
    Start();
    time_->Advance(2s);
    ASSERT_TRUE(time_->WaitForTimerDueIn(60s));  // the cycle's end: the socket is open
  }

  std::vector<Sent> WaitSent(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return sent_.size() >= n; });
    return sent_;
  }
  // The send times of the group, in seconds.
  std::vector<double> GroupTimes(const std::vector<Sent>& s) {
    std::vector<double> t;
    for (const auto& e : s)
      if (e.host == kMulticastAddress) t.push_back(std::chrono::duration<double>(e.at).count());
    return t;
  }
  std::vector<int> UnicastPorts(const std::vector<Sent>& s) {
    std::vector<int> p;
    for (const auto& e : s)
      if (e.host != kMulticastAddress) p.push_back(e.port);
    std::sort(p.begin(), p.end());
    return p;
  }

  std::shared_ptr<nwtest::FakeTime> time_ = std::make_shared<nwtest::FakeTime>();
  observable::Property<eventsource::Event> site_;
  int port_ = 0, httpPort_ = 0;
  SteadyTime start_;
  std::shared_ptr<ServerHandler> a_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  int restarts_ = 0;
};

TEST_F(Announcer, AnnouncesAt3sThenEvery60s) {
  Start();
  for (int k = 1; k <= 3; ++k) {
    // Both the announcer and the listener wait before the clock moves.
    ASSERT_TRUE(time_->WaitForTimers(2));
    time_->Advance(k == 1 ? 3s : 60s);
    auto s = WaitSent(k);
    ASSERT_EQ(s.size(), size_t(k));
    EXPECT_EQ(s.back().host, kMulticastAddress);
    EXPECT_EQ(s.back().port, port_);
  }
  EXPECT_EQ(GroupTimes(WaitSent(3)), (std::vector<double>{3, 63, 123}));
}

TEST_F(Announcer, BurstsSendEvery3sFor10sAsTheBucketAllows) {
  // With a full bucket all four go out.
  a_->StartBurstAnnouncing();
  WaitSent(1);
  for (int i = 0; i < 5; ++i) {
    time_->Advance(3s);
    WaitSent(std::min(i + 2, 4));  // each send recorded at its time
  }
  EXPECT_EQ(GroupTimes(WaitSent(4)), (std::vector<double>{0, 3, 6, 9}));
}

TEST_F(Announcer, ABurstRightAfterAPeriodicAnnouncementLosesItsLastSend) {
  Start();
  time_->Advance(3s);
  ASSERT_EQ(WaitSent(1).size(), 1u);
  a_->StartBurstAnnouncing();
  WaitSent(2);
  for (int i = 0; i < 5; ++i) {  // to 18 s, before the next periodic one
    time_->Advance(3s);
    WaitSent(std::min(i + 3, 4));
  }
  auto s = WaitSent(4);
  EXPECT_EQ(GroupTimes(s), (std::vector<double>{3, 3, 6, 9}));
  // The bucket has refilled by the next burst.
  time_->Advance(10s);
  a_->StartBurstAnnouncing();
  EXPECT_EQ(GroupTimes(WaitSent(5)).back(), 28);
}

TEST_F(Announcer, SiteChangesStartABurstOnlyAfter20s) {
  Start();
  auto change = [&](uint64_t n) {
    eventsource::Event e;
    e.EntityTypeName = "Site";
    site_.Update(e);
    for (int i = 0; i < 1000 && a_->SiteChangesTaken() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(a_->SiteChangesTaken(), n);
  };
  time_->Advance(3s);
  WaitSent(1);  // the periodic one
  time_->Advance(7s);
  change(1);  // at 10 s: none
  time_->Advance(20s);
  change(2);  // at 30 s: a burst
  auto s = WaitSent(2);
  EXPECT_EQ(GroupTimes(s), (std::vector<double>{3, 30}));
}

TEST_F(Announcer, AnswersEachRequesterOncePer5sByGroupAndUnicast) {
  StartListening();  // at 2 s
  Requester a, b, c, blank, trailing, announcer;
  a.Send(port_, kDiscoverPacket);
  a.Send(port_, kDiscoverPacket);                                   // the same address and port: ignored
  blank.Send(port_, R"({"pt": "discover"})");                       // not the 17 bytes: no request
  trailing.Send(port_, std::string(kDiscoverPacket) + "\n{more}");  // still one
  announcer.Send(port_, R"({"pt":"announce","id":"x"})");           // an announcement: ignored
  b.Send(port_, kDiscoverPacket);                                   // another source port: answered
  // The periodic announcer, the cycle's end and three answers wait now.
  ASSERT_TRUE(time_->WaitForTimers(5));
  time_->Advance(100ms);
  auto s = WaitSent(6);
  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(UnicastPorts(s), sorted({a.Port(), trailing.Port(), b.Port()}));
  for (const auto& e : s)
    if (e.host != kMulticastAddress) {
      EXPECT_EQ(e.host, "127.0.0.1");
      EXPECT_EQ(e.at, 2100ms);
    }
  // The three answers took the group bucket's three tokens.
  EXPECT_EQ(GroupTimes(s), (std::vector<double>{2.1, 2.1, 2.1}));

  // At 4.1 s a and b are still within their 5 s; c, asking after them,
  // shows that they were read.
  time_->Advance(2s);
  a.Send(port_, kDiscoverPacket);
  b.Send(port_, kDiscoverPacket);
  c.Send(port_, kDiscoverPacket);
  ASSERT_TRUE(time_->WaitForTimerDueIn(100ms));
  time_->Advance(100ms);
  WaitSent(7);
  // At 7.2 s a is answered again, and the group has a token again.
  time_->Advance(3s);
  a.Send(port_, kDiscoverPacket);
  ASSERT_TRUE(time_->WaitForTimerDueIn(100ms));
  time_->Advance(100ms);
  s = WaitSent(9);
  EXPECT_EQ(UnicastPorts(s), sorted({a.Port(), trailing.Port(), b.Port(), c.Port(), a.Port()}));
  // The periodic announcement of 3 s and c's group answer found no token.
  EXPECT_EQ(GroupTimes(s), (std::vector<double>{2.1, 2.1, 2.1, 7.3}));
}

TEST_F(Announcer, TheBucketsBoundTheAnswersToAFlood) {
  StartListening();
  std::vector<std::unique_ptr<Requester>> rs;
  for (int i = 0; i < 60; ++i) {
    rs.push_back(std::make_unique<Requester>());
    rs.back()->Send(port_, kDiscoverPacket);
  }
  // 50 answers at once, the rest refused; 2 timers besides.
  ASSERT_TRUE(time_->WaitForTimers(52));
  time_->Advance(100ms);
  auto s = WaitSent(53);
  EXPECT_EQ(UnicastPorts(s).size(), 50u);
  EXPECT_EQ(GroupTimes(s).size(), 3u);  // three group answers, then the bucket is empty
  // One more answer a second later.
  time_->Advance(900ms);
  Requester late, later;
  late.Send(port_, kDiscoverPacket);
  later.Send(port_, kDiscoverPacket);
  ASSERT_TRUE(time_->WaitForTimerDueIn(100ms));
  time_->Advance(100ms);
  s = WaitSent(54);
  auto ports = UnicastPorts(s);
  EXPECT_EQ(ports.size(), 51u);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), late.Port()), 1);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), later.Port()), 0);
}

// "/discovery" through curl: the packet of the provider now set, at the
// path and below it, uncompressed, OPTIONS empty.
TEST_F(Announcer, ServesThePacketAtDiscovery) {
  if (!nwtest::HaveTool("curl") || !nwtest::HaveTool("jq")) NW_PEER_MISSING("curl and jq are needed");
  Start();
  std::string base = "http://127.0.0.1:" + std::to_string(httpPort_);
  auto keys = [&](const std::string& path) {
    return nwtest::Run("curl -s " + base + path + " | jq -c keys_unsorted");
  };
  EXPECT_EQ(keys("/discovery"), "[\"pt\",\"nwtime\",\"discoverport\"]\n");  // the default provider
  a_->SetAnnounceInfoProvider([] {
    AnnounceInfo i;
    i.ID = "pre-1";
    i.Name = "host-1";
    i.Version = "3.272.0";
    i.APIPort = 37443;
    i.KelPort = 4144;
    return i;
  });
  EXPECT_EQ(keys("/discovery"),
            "[\"pt\",\"id\",\"name\",\"version\",\"port\",\"nwtime\",\"discoverport\",\"kelport\"]\n");
  std::string body = nwtest::Run("curl -s " + base + "/discovery");
  EXPECT_EQ(nwtest::Run("curl -s " + base + "/discovery/x"), body);
  EXPECT_EQ(nwtest::Run("curl -s " + base + "/discovery/x/y?z=1"), body);
  EXPECT_EQ(nwtest::Run("curl -s " + base + "/discovery | jq -r .discoverport"), std::to_string(httpPort_) + "\n");

  std::string head = nwtest::Run("curl -s -D - -o /dev/null --compressed -H 'Origin: http://tool' " + base + "/discovery");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Origin: http://tool"), std::string::npos) << head;
  EXPECT_EQ(nwtest::Run("curl -s --compressed " + base + "/discovery"), body);

  EXPECT_EQ(nwtest::Run("curl -s -X OPTIONS -w '%{http_code}:%{size_download}' " + base + "/discovery"), "200:0");
  EXPECT_EQ(nwtest::Run("curl -s -X POST -w ' %{http_code}' " + base + "/discovery"), body + " 200");
  EXPECT_EQ(nwtest::Run("curl -s -w '%{http_code}' -o /dev/null " + base + "/other"), "404");
}

// Clients that connect and send nothing do not keep others from their answer.
TEST_F(Announcer, IdleConnectionsDoNotBlockDiscovery) {
  if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  Start();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(httpPort_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  std::string_view head = "GET /discovery HTTP/1.1\r\nHost: x\r\n";  // a head that never ends
  ::send(idle[0], head.data(), head.size(), 0);
  EXPECT_EQ(nwtest::Run("curl -s -m 5 -w ' %{http_code}' http://127.0.0.1:" + std::to_string(httpPort_) + "/discovery")
                .substr(0, 14),
            "{\"pt\":\"announc");
  for (int fd : idle) ::close(fd);
}

TEST_F(Announcer, AServerThatCannotListenRestartsTheServiceAfter300s) {
  nwtest::LogCapture logs;
  auto taken = http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(httpPort_));
  ASSERT_TRUE(taken);
  Start();
  auto errors = logs.Find(log::LogLevel::Error, "Failed to start discovery http server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to start discovery http server " + std::to_string(httpPort_) + " restart in (5m0s), err: ", 0), 0u)
      << errors[0];
  ASSERT_TRUE(time_->WaitForTimerDueIn(300s));
  time_->Advance(299s);
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(restarts_, 0);
  }
  time_->Advance(1s);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(mu_);
      if (restarts_ > 0) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard l(mu_);
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
}  // namespace nw::nwdiscovery
