// The discovery socket between two network namespaces of the test's own,
// joined by two veth pairs; the host's interfaces are never touched.
//
//   namespace A: nwa1 10.77.1.1/24  <->  namespace B: nwb1 10.77.1.2/24
//                nwa2 10.77.2.1/24  <->               nwb2 10.77.2.2/24
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host/network/discovery_socket.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "support/netns.hpp"

namespace nn = nw::network;
using namespace std::chrono_literals;

namespace {

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

template <class F>
auto InNS(const std::string& ns, F f) -> decltype(f()) {
  return nwtest::InNetns(ns, std::move(f));
}

constexpr const char* kGroup = "239.255.255.21";

class Discovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = std::make_unique<nwtest::NetnsPair>(nwtest::NetnsPair::Options{.links = 2});
    a_ = net_->Nodeward();
    b_ = net_->Devices();
  }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_->Ready()) NW_PEER_MISSING(net_->Why());
  }

  static std::unique_ptr<nn::DiscoverySocket> Open(const std::string& ns, const std::string& address,
                                                   const std::string& local = "") {
    return InNS(ns, [&] {
      auto s = nn::DiscoverySocket::NewDiscoverySocket(address, local, 0);
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      return s ? std::move(*s) : nullptr;
    });
  }

  // Datagrams until `quiet` passes without one.
  static std::vector<std::string> Drain(nn::DiscoverySocket& s, std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> got;
    char buf[1500];
    for (;;) {
      auto d = s.ReadIntoBuffer(buf, std::chrono::system_clock::now() + quiet);
      if (!d) return got;
      got.push_back(std::string(d->Data) + " from " + d->Sender.substr(0, d->Sender.find(':')));
    }
  }

  static std::unique_ptr<nwtest::NetnsPair> net_;
  static std::string a_, b_;
};
std::unique_ptr<nwtest::NetnsPair> Discovery::net_;
std::string Discovery::a_, Discovery::b_;

}  // namespace

TEST_F(Discovery, ChoosesTheVethInterfaces) {
  auto names = InNS(a_, [] {
    std::vector<std::string> n;
    auto ifs = nn::Interfaces();
    EXPECT_TRUE(ifs);
    for (auto& i : *ifs) n.push_back(i.Name);
    return n;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"nwa1", "nwa2"}));  // lo cannot multicast
  EXPECT_EQ(InNS(a_, [] { return nn::LocalAddresses(); }), (std::vector<std::string>{"10.77.1.1", "10.77.2.1"}));
  auto texts = InNS(a_, [] { return nn::InterfaceTexts(); });
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(" nwa1            10.77.1.1/24(255.255.255.0)"), std::string::npos) << texts[0];
}

TEST_F(Discovery, OneDatagramPerInterface) {
  auto rx = Open(b_, kGroup);
  auto tx = Open(a_, kGroup);
  ASSERT_TRUE(rx && tx);
  ASSERT_TRUE(tx->Write(kGroup, rx->LocalPort(), "hello"));
  auto got = Drain(*rx);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"hello from 10.77.1.1", "hello from 10.77.2.1"}));
}

// A searcher sends from its group socket and the answers come back by
// unicast to that socket's port (SSDP): the group socket must hear them.
TEST_F(Discovery, AGroupSocketHearsUnicastAnswersToItsPort) {
  auto searcher = Open(a_, kGroup, "10.77.1.1");
  auto responder = Open(b_, "10.77.1.2", "10.77.1.2");
  ASSERT_TRUE(searcher && responder);
  ASSERT_TRUE(responder->Write("10.77.1.1", searcher->LocalPort(), "answer"));
  auto got = Drain(*searcher);
  ASSERT_FALSE(got.empty());
  for (auto& g : got) EXPECT_EQ(g, "answer from 10.77.1.2");
}

TEST_F(Discovery, LocalAddressLimitsTheJoins) {
  auto rx = Open(b_, kGroup, "10.77.2.2");
  auto tx = Open(a_, kGroup);
  ASSERT_TRUE(rx && tx);
  ASSERT_TRUE(tx->Write(kGroup, rx->LocalPort(), "only two"));
  EXPECT_EQ(Drain(*rx), (std::vector<std::string>{"only two from 10.77.2.1"}));
}

TEST_F(Discovery, NoJoinIsLoggedAndTheSocketStillWorks) {
  auto mem = nw::log::MemLogger::New();
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Debug, {mem}));
  // A unicast address is no group: the joins fail, unicast still arrives.
  auto rx = Open(b_, "10.77.1.2", "10.77.1.2");
  auto none = Open(b_, kGroup, "10.9.9.9");
  nw::log::Default()->Drain(2s);
  ASSERT_TRUE(rx && none);
  std::vector<std::string> lines;
  for (auto& e : mem->Logs(100)) lines.push_back(e.Message);
  auto count = [&](const std::string& s) {
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_EQ(count("Failed to join multicast: could not join multicast on any interface"), 2);
  EXPECT_EQ(count("Problem joining group for interface {Index:"), 1);  // nwb1 only: it carries 10.77.1.2
  auto tx = Open(a_, kGroup);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Write("10.77.1.2", rx->LocalPort(), "direct"));
  auto got = Drain(*rx);
  EXPECT_FALSE(got.empty());
  for (auto& g : got) EXPECT_EQ(g.substr(0, 6), "direct");
}

TEST_F(Discovery, AFailingInterfaceDoesNotStopTheOthers) {
  auto rx = Open(b_, kGroup);
  auto tx = Open(a_, kGroup);
  ASSERT_TRUE(rx && tx);
  ASSERT_EQ(Sh("ip -n " + a_ + " link set nwa1 down"), 0);
  auto w = tx->Write(kGroup, rx->LocalPort(), "half");
  Sh("ip -n " + a_ + " link set nwa1 up");
  EXPECT_FALSE(w);
  EXPECT_EQ(Drain(*rx), (std::vector<std::string>{"half from 10.77.2.1"}));
}

TEST_F(Discovery, DeadlineAndCloseEndReads) {
  auto s = Open(b_, kGroup);
  ASSERT_TRUE(s);
  char buf[100];
  auto start = std::chrono::steady_clock::now();
  auto d = s->ReadIntoBuffer(buf, std::chrono::system_clock::now() + 100ms);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("i/o timeout"), std::string::npos) << d.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A read without deadline ends when another thread closes the socket.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(s->Close());
  });
  auto blocked = s->ReadIntoBuffer(buf);
  closer.join();
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_FALSE(s->Write(kGroup, 1, "x"));
  EXPECT_TRUE(s->Interfaces().empty());
}
