// The LAN announcements on a real wire, in real time: the announcer (and
// the finder) in one network namespace, socat as the independent peer in
// the other, joined by a veth pair.
//
//   nodeward side: nwa1 10.77.1.1/24  <->  peer side: nwb1 10.77.1.2/24

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cloudlink/discover/nodewards.hpp"
#include "cloudlink/nwdiscovery/announcer.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

namespace nw::nwdiscovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// A datagram as the peer's receiver saw it.
struct Arrival {
  double at;           // seconds since the epoch
  std::string sender;  // "10.77.1.1:40000"
  std::string data;
};

// socat in the peer namespace, joined to the group on port 6801, writing a
// line per datagram: arrival time, sender, the datagram.
class GroupReceiver {
 public:
  GroupReceiver(const nwtest::NetnsPair& net, const std::string& dir) {
    std::string script = dir + "/arrival.sh";
    // socat forks a child per datagram and the children share one pipe: each
    // writes its whole line with one printf (one write, below PIPE_BUF), so
    // that lines of children running at once do not interleave.
    std::ofstream(script) << "#!/bin/sh\nd=$(cat)\n"
                             "printf '%s %s:%s %s\\n' \"$(date +%s.%N)\" \"$SOCAT_PEERADDR\" \"$SOCAT_PEERPORT\" \"$d\"\n";
    ::chmod(script.c_str(), 0755);
    // Ends when its input closes.
    peer_ = std::make_unique<nwtest::NetnsPeer>(
        net.Devices(), "socat -u UDP4-RECVFROM:6801,ip-add-membership=239.255.255.21:nwb1,reuseaddr,fork EXEC:" +
                           script + " & p=$!; cat >/dev/null; kill $p");
    reader_ = std::thread([this] {
      for (std::string l = peer_->Line(); !l.empty(); l = peer_->Line()) {
        if (l.back() == '\n') l.pop_back();
        size_t a = l.find(' '), b = l.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string at = l.substr(0, a);
        char* end = nullptr;
        double t = std::strtod(at.c_str(), &end);
        if (end == at.c_str() || *end != '\0') continue;
        std::lock_guard g(mu_);
        got_.push_back({t, l.substr(a + 1, b - a - 1), l.substr(b + 1)});
      }
    });
  }
  ~GroupReceiver() {
    peer_->Finish();
    reader_.join();
  }
  std::vector<Arrival> Got() {
    std::lock_guard g(mu_);
    return got_;
  }
  // The announcements only.
  std::vector<Arrival> Announcements() {
    std::vector<Arrival> out;
    for (auto& a : Got())
      if (a.data.rfind(R"({"pt":"announce")", 0) == 0) out.push_back(a);
    return out;
  }
  // Waits until a datagram holding `text` has arrived.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& a : Got())
        if (a.data.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::unique_ptr<nwtest::NetnsPeer> peer_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Arrival> got_;
};

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

AnnounceInfo Provisioned(const std::string& id, const std::string& name) {
  AnnounceInfo i;
  i.ID = id;
  i.Name = name;
  i.Version = "3.272.0";
  i.APIPort = 37443;
  i.KelPort = 4144;
  i.OrgID = "org-1";
  i.OrgName = "Org";
  i.CloudConnected = true;
  i.GQLVersion = "10.0.2";
  return i;
}

class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = std::make_unique<nwtest::NetnsPair>(); }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->Ready()) NW_PEER_MISSING(net_->Why());
    if (!nwtest::HaveTool("socat")) NW_PEER_MISSING("socat is not installed");
  }
  void TearDown() override {
    if (announcer_) {
      EXPECT_TRUE(announcer_->Stop(5s));
    }
  }

  // Every thread of the announcer lives in the nodeward namespace.
  void StartAnnouncer(AnnounceInfo info, const std::string& ns = "") {
    announcer_ = nwtest::InNetns(ns.empty() ? net_->Nodeward() : ns, [&] {
      auto a = ServerHandler::NewServerHandler(37080, 4144, site_.Observe());
      a->SetAnnounceInfoProvider([info] { return info; });
      EXPECT_TRUE(a->StartAnnouncing(Context::Background()));
      return a;
    });
  }
  // A probe from the nodeward side until the receiver has it: it listens.
  void WaitReady(GroupReceiver& r) {
    for (int i = 0; i < 100; ++i) {
      nwtest::InNetns(net_->Nodeward(), [] {
        auto s = network::DiscoverySocket::NewDiscoverySocket(kMulticastAddress, "", 0);
        if (s) (void)(*s)->Write(kMulticastAddress, kMulticastPort, "ready");
      });
      if (r.WaitFor("ready", 100ms)) return;
    }
    FAIL() << "the receiver never heard the group";
  }
  std::string PeerRun(const std::string& cmd) { return nwtest::Run(nwtest::NetnsPair::Exec(net_->Devices(), cmd)); }

  static std::unique_ptr<nwtest::NetnsPair> net_;
  nwtest::TempDir dir_;
  observable::Property<eventsource::Event> site_;
  std::shared_ptr<ServerHandler> announcer_;
};
std::unique_ptr<nwtest::NetnsPair> Wire::net_;

// The first announcement 3 s after the start, three copies 300 ms apart; a
// burst right after it sends three times, 3 s apart, and its fourth send
// finds the bucket empty.
TEST_F(Wire, PeriodicAnnouncementAndBurstAsTheBucketAllows) {
  GroupReceiver rx(*net_, dir_.path);
  WaitReady(rx);
  double t0 = Now();
  StartAnnouncer(Provisioned("site-1", "Lobby"));
  while (Now() < t0 + 3.2) std::this_thread::sleep_for(20ms);
  announcer_->StartBurstAnnouncing();  // at 3.2 s: sends at 3.2, 6.2, 9.2 and (dropped) 12.2
  while (Now() < t0 + 13.5) std::this_thread::sleep_for(50ms);
  auto got = rx.Announcements();
  ASSERT_EQ(got.size(), 12u) << "4 sends of 3 copies";
  EXPECT_GE(got[0].at - t0, 2.9);
  EXPECT_LE(got[0].at - t0, 4.0);
  for (const auto& a : got) {
    EXPECT_EQ(a.sender.substr(0, a.sender.find(':')), "10.77.1.1");
    EXPECT_EQ(Count(a.data, "\"discoverport\":37080"), 1u) << a.data;
  }
  // The burst's second and third sends stand alone: their copies 300 ms apart.
  for (double at : {6.2, 9.2}) {
    std::vector<double> times;
    for (const auto& a : got)
      if (a.at - t0 > at - 0.2 && a.at - t0 < at + 1.1) times.push_back(a.at - t0);
    ASSERT_EQ(times.size(), 3u) << "near " << at;
    EXPECT_NEAR(times[1] - times[0], 0.3, 0.15);
    EXPECT_NEAR(times[2] - times[1], 0.3, 0.15);
  }
  EXPECT_LT(got.back().at - t0, 12.0) << "the fourth burst send went out";
}

// Requests by socat: answered to the group and by unicast to the sender's
// port, once per address and port per 5 s; a blank after the colon is no
// request, bytes after the 17 are.
TEST_F(Wire, AnswersDiscoverRequests) {
  GroupReceiver rx(*net_, dir_.path);
  WaitReady(rx);
  StartAnnouncer(Provisioned("site-1", "Lobby"));
  std::this_thread::sleep_for(2500ms);  // the listener starts at 2 s
  auto ask = [&](int port, const std::string& input) {
    return std::async(std::launch::async, [=, this] {
      return PeerRun("(" + input + ") | socat -t 1.5 - UDP4-DATAGRAM:239.255.255.21:6801,ip-multicast-if=10.77.1.2,bind=:" +
                     std::to_string(port));
    });
  };
  auto twice = ask(40001, R"(printf '{"pt":"discover"}'; sleep 0.3; printf '{"pt":"discover"}')");
  auto other = ask(40002, R"(printf '{"pt":"discover"}')");
  auto blank = ask(40003, R"(printf '{"pt": "discover"}')");
  auto trailing = ask(40004, R"(printf '{"pt":"discover"}and more')");
  EXPECT_EQ(Count(twice.get(), R"({"pt":"announce")"), 3u) << "one answer of three copies";
  EXPECT_EQ(Count(other.get(), R"({"pt":"announce")"), 3u);
  EXPECT_EQ(Count(blank.get(), R"({"pt":"announce")"), 0u);
  EXPECT_EQ(Count(trailing.get(), R"({"pt":"announce")"), 3u);
  // The group heard answers too (the periodic announcement of 3 s may
  // have gone out or found the bucket empty).
  EXPECT_GE(rx.Announcements().size(), 3u);
  EXPECT_LE(rx.Announcements().size(), 12u);
}

// A flood of requests from many source ports: at most 50 answers at once,
// then about one a second, at most three group announcements then one per
// 5 s; "/discovery" still answers.
TEST_F(Wire, AFloodOfRequestsIsBounded) {
  if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  GroupReceiver rx(*net_, dir_.path);
  WaitReady(rx);
  StartAnnouncer(Provisioned("site-1", "Lobby"));
  std::this_thread::sleep_for(2500ms);
  // 200 sockets of the peer side, 10,000 requests a second among them, 3 s.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = nwtest::SocketIn(net_->Devices(), AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    int nb = 1;
    ::ioctl(fd, FIONBIO, &nb);
    // To the group out of the peer's link; not back to the peer's own
    // receiver.
    in_addr out{};
    ::inet_pton(AF_INET, "10.77.1.2", &out);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    unsigned char loop = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    fds.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMulticastPort);
  ::inet_pton(AF_INET, kMulticastAddress, &to.sin_addr);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; flooding; ++n) {
      ::sendto(fds[n % fds.size()], kDiscoverPacket.data(), kDiscoverPacket.size(), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
      next += 100us;
      std::this_thread::sleep_until(next);
    }
  });
  double t0 = Now();
  double cpu0 = CPUSeconds();
  std::this_thread::sleep_for(1500ms);
  std::string page = PeerRun("curl -s -m 5 http://10.77.1.1:37080/discovery");
  std::this_thread::sleep_for(1500ms);
  flooding = false;
  flood.join();
  double t1 = Now();
  double cpu = CPUSeconds() - cpu0;
  std::this_thread::sleep_for(1500ms);  // the answers' copies arrive
  EXPECT_EQ(page.rfind(R"({"pt":"announce")", 0), 0u) << page;
  size_t answered = 0, copies = 0;
  char buf[2048];
  for (int fd : fds) {
    int n = 0;
    while (::recv(fd, buf, sizeof buf, 0) > 0) ++n;
    copies += n;
    if (n > 0) ++answered;
    ::close(fd);
  }
  double seconds = t1 - t0;
  EXPECT_GE(answered, 50u);
  EXPECT_LE(answered, 50u + static_cast<size_t>(seconds) + 2);
  EXPECT_LE(copies, 3 * answered);
  // Group announcements: three at once, one per 5 s after (3 copies each).
  EXPECT_LE(rx.Announcements().size(), 3u * (3 + static_cast<size_t>(seconds / 5) + 1));
  // The process (the flooding thread included) stays well below one core.
  EXPECT_LT(cpu, seconds);
  std::printf("flood of %.1f s: %zu requesters answered, %zu copies, %zu group datagrams, %.2f s CPU\n", seconds,
              answered, copies, rx.Announcements().size(), cpu);
}

// The finder in the nodeward namespace hears two announcers of the peer
// side, a provisioned and an unprovisioned one, each printed once within
// 5 s; a datagram that is not JSON is a warning.
TEST_F(Wire, TheFinderFindsTheNodewardsOfTheLAN) {
  nwtest::LogCapture logs(log::LogLevel::Warn);
  AnnounceInfo pre;
  pre.ID = "pre-2";
  pre.Name = "host-2";
  pre.Version = "3.272.0";
  pre.APIPort = 37444;
  pre.KelPort = 4144;
  StartAnnouncer(Provisioned("site-1", "Lobby"), net_->Devices());
  auto second = nwtest::InNetns(net_->Devices(), [&] {
    auto a = ServerHandler::NewServerHandler(37081, 4144, site_.Observe());
    a->SetAnnounceInfoProvider([pre] { return pre; });
    EXPECT_TRUE(a->StartAnnouncing(Context::Background()));
    return a;
  });
  std::this_thread::sleep_for(2200ms);  // both listen

  std::mutex mu;
  std::string out;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread finder([&, ctx = ctx] {
    nwtest::InNetns(net_->Nodeward(), [&] {
      discover::Nodewards(ctx, {.Out = [&](std::string_view s) {
                                  std::lock_guard l(mu);
                                  out += s;
                                }});
      return 0;
    });
  });
  std::this_thread::sleep_for(2s);
  PeerRun("printf 'not json' | socat - UDP4-DATAGRAM:239.255.255.21:6801,ip-multicast-if=10.77.1.2");
  std::this_thread::sleep_for(2500ms);
  cancel();
  finder.join();
  EXPECT_TRUE(second->Stop(5s));

  std::lock_guard l(mu);
  EXPECT_EQ(out.rfind("Discovering Nodewards (every 10s) ...\nSend discovery request ...\n", 0), 0u) << out;
  EXPECT_EQ(Count(out, "Discovered: "), 2u) << out;
  EXPECT_EQ(Count(out, "Discovered: 10.77.1.2:37443:  \tLobby, 3.272.0 "), 1u) << out;
  EXPECT_EQ(Count(out, "Discovered: 10.77.1.2:37444:  \thost-2, 3.272.0 "), 1u) << out;
  EXPECT_EQ(Count(out, " 10.0.2\n"), 1u) << out;  // only the provisioned one has a schema version
  EXPECT_EQ(out.substr(out.size() - 5), "done\n");
  bool warned = false;
  for (const auto& m : logs.Find(log::LogLevel::Warn, "Failed to parse packet: ")) warned |= m.rfind("Failed", 0) == 0;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace nw::nwdiscovery
