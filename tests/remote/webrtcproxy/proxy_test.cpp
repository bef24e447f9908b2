// The data-channel proxy without a peer: the stream's flow control on a
// channel whose queue the test sets, the joining of a stream and a TCP
// connection, the candidate helpers and the proxy URL checks.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "remote/signaling/liblog.hpp"
#include "remote/webrtcproxy/proxy.hpp"
#include "support/fake_time.hpp"

namespace nw::webrtcproxy {
namespace {

using namespace std::chrono_literals;

// A channel whose queued amount the test sets; what it sends is kept.
struct FakeChannel : DataChannelSendCloseBuffer {
  uint64_t BufferedAmount() const override { return buffered.load(); }
  void Close() override { closed.fetch_add(1); }
  Result<void> Send(std::string_view d) override {
    std::lock_guard l(mu);
    if (closed.load() > 0) return Err("data channel is not open");
    sent.emplace_back(d);
    cv.notify_all();
    return {};
  }
  void Release(size_t n) override { released.fetch_add(n); }
  // Waits until the messages sent hold n bytes in all.
  bool WaitBytes(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] {
      size_t all = 0;
      for (const auto& m : sent) all += m.size();
      return all >= n;
    });
  }
  bool WaitSent(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return sent.size() >= n; });
  }
  std::string All() {
    std::lock_guard l(mu);
    std::string s;
    for (const auto& m : sent) s += m;
    return s;
  }
  std::atomic<uint64_t> buffered{0};
  std::atomic<int> closed{0};
  std::atomic<size_t> released{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
};

TEST(IsLocalLinkAddr, Addresses) {
  struct Case {
    std::string address;
    std::optional<bool> local;  // none: an error
  };
  std::vector<Case> cases = {
      {"169.254.10.20", true}, {"169.254.0.0", true},  {"169.253.255.255", false}, {"fe80::1", true},
      {"febf::1", true},       {"fec0::1", false},     {"10.0.0.1", false},        {"192.168.1.5", false},
      {"2001:db8::1", false},  {"::ffff:169.254.1.1", true}, {"::ffff:10.0.0.1", false}, {"127.0.0.1", false},
      {"host.example", std::nullopt}, {"", std::nullopt}, {"fe80::1%eth0", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = IsLocalLinkAddr(c.address);
    if (!c.local) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Message(), "unable to parse address " + c.address);
    } else {
      ASSERT_TRUE(r) << c.address;
      EXPECT_EQ(*r, *c.local) << c.address;
    }
  }
}

TEST(MarshalICECandidate, EmptyMidAndIndexZeroWithTheCandidatePrefix) {
  EXPECT_EQ(MarshalICECandidate({"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host", "0", 3}, "s-1"),
            R"({"sessionId":"s-1","candidate":{"candidate":"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host",)"
            R"("sdpMLineIndex":0,"sdpMid":""}})");
  EXPECT_EQ(MarshalICECandidate({"2 1 tcp 1 10.0.0.2 9 typ host", "", 0}, "x"),
            R"({"sessionId":"x","candidate":{"candidate":"candidate:2 1 tcp 1 10.0.0.2 9 typ host",)"
            R"("sdpMLineIndex":0,"sdpMid":""}})");
}

TEST(GetUUID, VersionFourText) {
  auto a = GetUUID(), b = GetUUID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(Stream, AWriteAboveTheHighWaterMarkWaitsForTheLowEvent) {
  signaling::testing::LibLog logs;
  auto ch = std::make_shared<FakeChannel>();
  Stream s(ch, "api");
  ASSERT_TRUE(s.Write("a"));
  // A low event with nothing waiting changes nothing.
  s.OnBufferLow();
  EXPECT_TRUE(logs.rec->Has("Infof", "onbufferlow. isblocked 0"));
  EXPECT_FALSE(logs.rec->Has("Infof", "start write again"));

  ch->buffered = kHighWaterMark;  // at the mark: no wait
  ASSERT_TRUE(s.Write("b"));
  ch->buffered = kHighWaterMark + 1;
  auto w1 = std::async(std::launch::async, [&] { return s.Write("c"); });
  ASSERT_TRUE(logs.rec->WaitContains("block"));
  // A second write waits at the same gate without being counted.
  auto w2 = std::async(std::launch::async, [&] { return s.Write("d"); });
  EXPECT_EQ(w1.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(s.WaitBuf(), 1);
  EXPECT_EQ(ch->All(), "ab") << "a waiting write sends nothing";
  ch->buffered = kLowWaterMark;
  s.OnBufferLow();
  ASSERT_TRUE(w1.get());
  ASSERT_TRUE(w2.get());
  EXPECT_TRUE(logs.rec->Has("Infof", "onbufferlow. isblocked 1"));
  EXPECT_TRUE(logs.rec->Has("Infof", "start write again"));
  EXPECT_EQ(ch->All().size(), 4u);
  EXPECT_EQ(s.WaitBuf(), 0);
}

TEST(Stream, CloseReleasesAWaitingWriteWithTheClosedPipeError) {
  auto ch = std::make_shared<FakeChannel>();
  Stream s(ch, "api");
  ch->buffered = kHighWaterMark + 1;
  auto w = std::async(std::launch::async, [&] { return s.Write("x"); });
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  s.Close();
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosedPipe));
  EXPECT_EQ(ch->closed.load(), 1);
  s.Close();
  EXPECT_EQ(ch->closed.load(), 1) << "the channel is closed once";
  EXPECT_FALSE(s.Write("y"));
}

TEST(Stream, ALowEventBeforeTheGateWentUpDoesNotStrandTheWrite) {
  // The queue drained between the write's look at it and its gate.
  struct Draining : FakeChannel {
    uint64_t BufferedAmount() const override { return reads.fetch_add(1) == 0 ? kHighWaterMark + 1 : 0; }
    mutable std::atomic<int> reads{0};
  };
  auto ch = std::make_shared<Draining>();
  Stream s(ch, "api");
  auto w = std::async(std::launch::async, [&] { return s.Write("x"); });
  ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(w.get());
}

// Delivery never waits (the stack's worker that delivers serves other
// connections); the bytes go back to the channel's window as they are read,
// and what a closed stream held or is given goes back at once.
TEST(Stream, DeliveryQueuesForTheReaderAndGivesTheWindowBackAsItIsRead) {
  auto ch = std::make_shared<FakeChannel>();
  auto s = std::make_shared<Stream>(ch, "api");
  s->Deliver("hello");
  s->Deliver("");  // an empty message has nothing for the local side
  s->Deliver("world");
  EXPECT_EQ(s->Queued(), 10u);
  EXPECT_EQ(ch->released.load(), 0u) << "held until read";
  char buf[3];
  std::string got;
  for (size_t want : {3u, 2u, 3u, 2u}) {
    auto n = s->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want) << "one message at a time";
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "helloworld");
  EXPECT_EQ(ch->released.load(), 10u);
  s->Deliver("unread");
  s->Close();
  EXPECT_EQ(ch->released.load(), 16u) << "what a closed stream held goes back";
  s->Deliver("late");
  EXPECT_EQ(ch->released.load(), 20u);
  EXPECT_FALSE(s->Read(buf, sizeof buf));
  EXPECT_EQ(ch->closed.load(), 1);
}

// The peer's close: the local side still gets what came before it, then
// the end; writes fail at once, also one waiting at the gate.
TEST(Stream, ThePeersCloseEndsReadsAfterWhatCameBeforeIt) {
  auto ch = std::make_shared<FakeChannel>();
  Stream s(ch, "api");
  ch->buffered = kHighWaterMark + 1;
  auto w = std::async(std::launch::async, [&] { return s.Write("x"); });
  s.Deliver("last words");
  s.PeerClosed();
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosedPipe));
  char buf[64];
  auto n = s.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "last words");
  n = s.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(s.Write("y"));
}

// A TCP connection's two ends, as the local side of a pair.
std::pair<UniqueFd, UniqueFd> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(JoinConns, CarriesBothWaysAndEndsBothWhenTheLocalSideCloses) {
  signaling::testing::LibLog logs;
  Proxy proxy(ProxyOptions{.MaxJoinedChannels = 1, .Dialer = nullptr});
  ASSERT_TRUE(proxy.Start(Context::Background()));
  auto ch = std::make_shared<FakeChannel>();
  auto stream = std::make_shared<Stream>(ch, "api");
  auto [ours, theirs] = SocketPair();
  std::promise<int64_t> total;
  ASSERT_TRUE(proxy.JoinConns(Context::Background(), "api", std::move(ours), stream,
                              [&](int64_t n) { total.set_value(n); }));
  EXPECT_EQ(proxy.Joined(), 1u);
  // A second pair beyond the limit is refused and its stream closed.
  auto other = std::make_shared<Stream>(std::make_shared<FakeChannel>(), "more");
  auto [a, b] = SocketPair();
  EXPECT_FALSE(proxy.JoinConns(Context::Background(), "more", std::move(a), other, nullptr));
  EXPECT_TRUE(other->IsClosed());

  // Channel to local.
  stream->Deliver(std::string(100000, 'q'));
  std::string got;
  while (got.size() < 100000) {
    char buf[8192];
    ssize_t n = ::read(theirs.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, std::string(100000, 'q'));
  EXPECT_EQ(ch->released.load(), 100000u);
  // Local to channel: each read at most 32,768 bytes, one message each.
  std::string big(100000, 'z');
  ASSERT_EQ(::write(theirs.Get(), big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_TRUE(ch->WaitBytes(big.size()));
  {
    std::lock_guard l(ch->mu);
    for (const auto& m : ch->sent) EXPECT_LE(m.size(), kCopyBuffer);
  }
  EXPECT_EQ(ch->All(), big);
  theirs.Reset();  // the local side ends
  auto f = total.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 200000);
  EXPECT_TRUE(stream->IsClosed());
  EXPECT_GE(ch->closed.load(), 1);
  EXPECT_EQ(proxy.Joined(), 0u);
  EXPECT_TRUE(logs.rec->Has("Debugf", "api joining local and remote conn"));
}

// The site's bound and each client's: a client at its own bound is refused
// while another still joins, and an ended pair gives its place back.
TEST(JoinConns, PlacesPerClientAndForTheSite) {
  Proxy proxy(ProxyOptions{.MaxJoinedChannels = 3, .MaxChannelsPerClient = 2, .Dialer = nullptr});
  ASSERT_TRUE(proxy.Start(Context::Background()));
  std::vector<UniqueFd> theirs;
  // A pair's place is given back before its done callback runs.
  std::promise<void> firstEnded;
  auto join = [&](const std::string& client) {
    auto [a, b] = SocketPair();
    theirs.push_back(std::move(b));
    auto st = std::make_shared<Stream>(std::make_shared<FakeChannel>(), client);
    std::function<void(int64_t)> done;
    if (theirs.size() == 1) done = [&](int64_t) { firstEnded.set_value(); };
    auto r = proxy.JoinConns(Context::Background(), client, std::move(a), st, std::move(done), client);
    return r ? std::string() : r.error().Message();
  };
  EXPECT_EQ(join("alice"), "");
  EXPECT_EQ(join("alice"), "");
  EXPECT_EQ(join("alice"), "client alice has 2 data channels joined already");
  EXPECT_EQ(join("bob"), "");
  EXPECT_EQ(join("carol"), "3 data channels are joined already");
  EXPECT_EQ(proxy.JoinedBy("alice"), 2u);
  EXPECT_EQ(proxy.JoinedBy("carol"), 0u);
  theirs[0].Reset();  // one of alice's pairs ends
  auto ended = firstEnded.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the first pair never ended";
  EXPECT_EQ(proxy.JoinedBy("alice"), 1u);
  EXPECT_EQ(join("carol"), "");
  EXPECT_EQ(proxy.Joined(), 3u);
}

TEST(JoinConns, TheSessionsEndClosesBoth) {
  Proxy proxy(ProxyOptions{});
  ASSERT_TRUE(proxy.Start(Context::Background()));
  auto ch = std::make_shared<FakeChannel>();
  auto stream = std::make_shared<Stream>(ch, "api");
  auto [ours, theirs] = SocketPair();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<int64_t> total;
  ASSERT_TRUE(proxy.JoinConns(ctx, "api", std::move(ours), stream, [&](int64_t n) { total.set_value(n); }));
  cancel();
  auto f = total.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  EXPECT_EQ(ReadAll(theirs.Get()), "") << "the local connection ended";
  EXPECT_TRUE(stream->IsClosed());
}

// The proxy's stop ends the pairs still joined, whose copies wait on their
// stream and their socket, instead of waiting for their sessions to end.
TEST(JoinConns, TheProxysStopEndsThePairsStillJoined) {
  Proxy proxy(ProxyOptions{.MaxJoinedChannels = 2, .Dialer = nullptr});
  ASSERT_TRUE(proxy.Start(Context::Background()));
  auto ch = std::make_shared<FakeChannel>();
  auto stream = std::make_shared<Stream>(ch, "api");
  auto [ours, theirs] = SocketPair();
  ASSERT_TRUE(proxy.JoinConns(Context::Background(), "api", std::move(ours), stream, nullptr));
  // Both copies are under way: one byte each way.
  stream->Deliver("i");
  char c = 0;
  ASSERT_EQ(::read(theirs.Get(), &c, 1), 1);
  ASSERT_EQ(::write(theirs.Get(), "o", 1), 1);
  ASSERT_TRUE(ch->WaitSent(1));
  auto stopped = std::async(std::launch::async, [&] { return proxy.Stop(5s); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop waited for the pair";
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(ReadAll(theirs.Get()), "") << "the local connection ended";
  EXPECT_TRUE(stream->IsClosed());
  EXPECT_EQ(proxy.Joined(), 0u) << "the pair's place was not given back";
}

TEST(TryAddRemoteICECandidate, GivesUpAfterFiveSecondsAndStopsWhenTheContextEnds) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  std::atomic<int> asked{0};
  std::promise<Result<void>> gaveUp;
  TryAddRemoteICECandidate(
      clock, Context::Background(), {"candidate:1 1 udp 1 10.0.0.1 1 typ host", "", 0},
      [&] {
        asked++;
        return std::pair<std::shared_ptr<webrtc::PeerConnection>, bool>{nullptr, false};
      },
      [&](Result<void> r) { gaveUp.set_value(std::move(r)); });
  clock->Advance(4980ms);
  EXPECT_EQ(asked.load(), 249) << "every 20 ms";
  clock->Advance(20ms);
  auto r = gaveUp.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gave up adding ice candidate");
  EXPECT_EQ(clock->PendingTimers(), 0u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<Result<void>> ended;
  TryAddRemoteICECandidate(
      clock, ctx, {"candidate:1 1 udp 1 10.0.0.1 1 typ host", "", 0},
      [] { return std::pair<std::shared_ptr<webrtc::PeerConnection>, bool>{nullptr, false}; },
      [&](Result<void> r) { ended.set_value(std::move(r)); });
  clock->Advance(100ms);
  cancel();
  clock->Advance(20ms);
  EXPECT_TRUE(ended.get_future().get());
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(NewPeerConnection, ProxyURLs) {
  signaling::testing::LibLog logs;
  webrtc::Engine engine(webrtc::EngineOptions{});  // not started: a URL that passes fails at the engine
  struct Case {
    std::string proxy;
    std::string error;  // the start of the error
  };
  std::vector<Case> cases = {
      {"https://proxy.example:3128", "can't create proxy dialer: Dial via proxy: unsupported scheme https"},
      {"socks5://proxy.example:1080", "can't create proxy dialer: Dial via proxy: unsupported scheme socks5"},
      {"not a url", "can't parse http proxy url: not a url, error: "},
      {"//proxy.example:3128", ""},
      {"http://user:secret@proxy.example:3128", ""},
  };
  for (const auto& c : cases) {
    auto r = NewPeerConnection(engine, c.proxy, {});
    ASSERT_FALSE(r) << c.proxy;
    if (c.error.empty()) {
      EXPECT_EQ(r.error().Message().find("proxy"), std::string::npos) << c.proxy << ": " << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << c.proxy;
    }
  }
  EXPECT_TRUE(logs.rec->Has("Debugf", "Dial through http_proxy: //proxy.example:3128"));
  for (const auto& t : logs.rec->Texts()) EXPECT_EQ(t.find("secret"), std::string::npos) << t;
}

}  // namespace
}  // namespace nw::webrtcproxy
