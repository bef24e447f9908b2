// Data channels between two connections of our own stack on loopback (in
// a network namespace with only loopback up): channels made before and
// after the connection is up, on both sides, every message size and kind,
// closing from either side, flow control against a slow reader.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

namespace nw::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::ChannelProbe;
using testing::ChannelSink;
using testing::Pair;

struct DataChannels : ::testing::Test {
  void SetUp() override {
    if (!ns.Ready()) NW_PEER_MISSING(ns.Why());
  }
  nwtest::LoopbackNetns ns;
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

TEST_F(DataChannels, EchoEverySizeBothWaysAndChannelsOfBothSides) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{}};
    ASSERT_TRUE(e.Start(Context::Background()));
    // Channels made before the offer open once the connection is up.
    ChannelSink sinkA, sinkB;
    std::unique_ptr<Pair> p;
    p = std::make_unique<Pair>(e, false, [&](PeerConnection& a, PeerConnection& b) {
      sinkA.Attach(a, false);
      sinkB.Attach(b, true);
    });
    auto first = p->a->CreateDataChannel("first");
    auto api = p->a->CreateDataChannel("api");
    ASSERT_TRUE(first && api);
    ChannelProbe pf(*first), pa(*api);
    ASSERT_TRUE(pa.WaitOpen()) << p->ra.StateText();
    ASSERT_TRUE(pf.WaitOpen());
    EXPECT_EQ((*api)->ReadyState(), DataChannelState::Open);
    // The answerer is the DTLS client here: the offerer's streams are odd.
    ASSERT_TRUE((*first)->ID() && (*api)->ID());
    EXPECT_EQ(*(*first)->ID() % 2, 1);
    EXPECT_NE(*(*first)->ID(), *(*api)->ID());
    auto* echoFirst = sinkB.Wait(0);
    auto* echoApi = sinkB.Wait(1);
    ASSERT_TRUE(echoFirst && echoApi);
    EXPECT_EQ(sinkB.ByLabel("api")->ch->Protocol(), "");

    std::vector<size_t> sizes = {0, 1, 1199, 1200, 65535, 65536, 65537, 262144};
    for (size_t n : sizes) {
      ASSERT_TRUE((*api)->Send(Pattern(n, 'a'))) << n;
      ASSERT_TRUE((*api)->SendText(std::string(n, 'x'))) << n;
    }
    ASSERT_TRUE(pa.WaitMessages(2 * sizes.size()));
    auto got = pa.Messages();
    for (size_t i = 0; i < sizes.size(); i++) {
      EXPECT_EQ(got[2 * i].data, Pattern(sizes[i], 'a')) << sizes[i];
      EXPECT_FALSE(got[2 * i].text);
      EXPECT_EQ(got[2 * i + 1].data, std::string(sizes[i], 'x')) << sizes[i];
      EXPECT_TRUE(got[2 * i + 1].text);
    }
    EXPECT_TRUE(pf.Messages().empty());
    // Above what the peer takes: refused at once, nothing queued.
    auto big = (*api)->Send(std::string(262145, 'z'));
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().Message().find("larger than the peer takes"), std::string::npos) << big.error().Message();
    EXPECT_EQ((*api)->BufferedAmount(), 0u);

    // A channel the answerer opens after the connection is up: even stream.
    auto fromB = p->b->CreateDataChannel("from-b");
    ASSERT_TRUE(fromB);
    ChannelProbe pb(*fromB);
    ASSERT_TRUE(pb.WaitOpen());
    EXPECT_EQ(*(*fromB)->ID() % 2, 0);
    auto* seenByA = sinkA.Wait(0);
    ASSERT_TRUE(seenByA);
    EXPECT_EQ(seenByA->ch->Label(), "from-b");
    ASSERT_TRUE(seenByA->WaitOpen());
    ASSERT_TRUE(seenByA->ch->SendText("to b"));
    ASSERT_TRUE(pb.WaitMessages(1));
    EXPECT_EQ(pb.Messages()[0].data, "to b");

    // Close from the opener and from the other side: both see it.
    (*first)->Close();
    EXPECT_TRUE(pf.WaitClosed());
    EXPECT_TRUE(echoFirst->WaitClosed());
    EXPECT_EQ((*first)->ReadyState(), DataChannelState::Closed);
    EXPECT_FALSE((*first)->Send("late"));
    seenByA->ch->Close();
    EXPECT_TRUE(seenByA->WaitClosed());
    EXPECT_TRUE(pb.WaitClosed());
    // The connection's close ends every channel left, on both sides.
    p->a->Close();
    EXPECT_TRUE(pa.WaitClosed());
    EXPECT_TRUE(echoApi->WaitClosed());
    p.reset();
  });
}

TEST_F(DataChannels, ThreeChannelsOfThePeerKeepTheirOwnBytes) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{}};
    ASSERT_TRUE(e.Start(Context::Background()));
    ChannelSink sinkA;
    Pair p(e, false, [&](PeerConnection& a, PeerConnection&) { sinkA.Attach(a, false); });
    std::vector<std::unique_ptr<ChannelProbe>> ours;
    for (int i = 0; i < 3; i++) {
      auto c = p.b->CreateDataChannel("ch" + std::to_string(i));
      ASSERT_TRUE(c);
      ours.push_back(std::make_unique<ChannelProbe>(*c));
    }
    for (auto& o : ours) ASSERT_TRUE(o->WaitOpen());
    // Interleaved messages, each channel its own pattern.
    for (int round = 0; round < 50; round++)
      for (int i = 0; i < 3; i++) ASSERT_TRUE(ours[i]->ch->Send(Pattern(1000 + round, static_cast<char>('A' + i))));
    for (int i = 0; i < 3; i++) {
      auto* got = sinkA.ByLabel("ch" + std::to_string(i));
      if (!got) got = sinkA.Wait(static_cast<size_t>(i));
      ASSERT_TRUE(got);
    }
    std::set<uint16_t> ids;
    for (int i = 0; i < 3; i++) {
      auto* got = sinkA.ByLabel("ch" + std::to_string(i));
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->WaitMessages(50));
      auto msgs = got->Messages();
      for (int round = 0; round < 50; round++)
        EXPECT_EQ(msgs[round].data, Pattern(1000 + round, static_cast<char>('A' + i))) << i << " " << round;
      ids.insert(*got->ch->ID());
    }
    EXPECT_EQ(ids.size(), 3u);
  });
}

// Two channels at once, right after they open, each more than the send
// buffer holds: messages wait for room in SCTP while later ones come in,
// those above 64 KiB are read in pieces while the other stream's go on, and
// empty ones go as their own payload identifiers. The echo of each channel
// comes back in the order it went.
TEST_F(DataChannels, ABurstBeyondTheSendBufferComesBackInOrderOnEachChannel) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{}};
    ASSERT_TRUE(e.Start(Context::Background()));
    ChannelSink sinkB;
    std::unique_ptr<Pair> p;
    std::vector<std::unique_ptr<ChannelProbe>> ours;
    p = std::make_unique<Pair>(e, false, [&](PeerConnection& a, PeerConnection& b) {
      sinkB.Attach(b, true);
      for (const char* label : {"one", "two"}) {
        auto c = a.CreateDataChannel(label);
        ASSERT_TRUE(c);
        ours.push_back(std::make_unique<ChannelProbe>(*c));
      }
    });
    ASSERT_EQ(ours.size(), 2u);
    for (auto& o : ours) ASSERT_TRUE(o->WaitOpen()) << p->ra.StateText();
    struct Message {
      std::string data;
      bool text;
    };
    const std::vector<std::pair<size_t, bool>> cycle = {{0, false}, {0, true},      {1, false},
                                                        {65537, true}, {262144, false}, {1200, true}};
    std::vector<Message> sent[2];
    uint64_t peak = 0;
    for (int round = 0; round < 4; round++) {
      for (size_t k = 0; k < cycle.size(); k++) {
        for (int c = 0; c < 2; c++) {
          auto [n, text] = cycle[k];
          // Every message its own bytes, so that two of one size cannot swap unseen.
          char seed = static_cast<char>('a' + (round * 6 + static_cast<int>(k) + c * 13) % 26);
          Message m{text ? std::string(n, seed) : Pattern(n, seed), text};
          ASSERT_TRUE(text ? ours[c]->ch->SendText(m.data) : ours[c]->ch->Send(m.data));
          sent[c].push_back(std::move(m));
          peak = std::max(peak, ours[c]->ch->BufferedAmount());
        }
      }
    }
    EXPECT_GT(peak, 0u) << "nothing waited for room";
    for (int c = 0; c < 2; c++) {
      SCOPED_TRACE(ours[c]->ch->Label());
      ASSERT_TRUE(ours[c]->WaitMessages(sent[c].size(), 30s)) << ours[c]->Messages().size();
      auto got = ours[c]->Messages();
      ASSERT_EQ(got.size(), sent[c].size());
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].text, sent[c][i].text) << "message " << i;
        EXPECT_TRUE(got[i].data == sent[c][i].data)
            << "message " << i << ": " << got[i].data.size() << " bytes, sent " << sent[c][i].data.size();
      }
    }
    p.reset();
  });
}

// The writer of the data-channel proxy: it waits whenever more than the
// high-water mark is buffered and goes on at the low event.
TEST_F(DataChannels, FlowControlAgainstASlowReaderNeverExceedsTheMark) {
  nwtest::InNetns(ns.Name(), [&] {
    Engine e{EngineOptions{.Workers = 4}};
    ASSERT_TRUE(e.Start(Context::Background()));
    constexpr uint64_t kHigh = 10'240'000, kLow = 10'240, kChunk = 32'768;
    constexpr uint64_t kTotal = 100'000'000;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> orderOK{true};
    std::atomic<uint64_t> nextSeq{0};
    Pair p(e, false, [&](PeerConnection&, PeerConnection& b) {
      b.OnDataChannel([&](std::shared_ptr<DataChannel> c) {
        c->OnMessage([&](std::string data, bool) {
          uint64_t seq = 0;
          std::memcpy(&seq, data.data(), sizeof seq);
          if (seq != nextSeq++) orderOK = false;
          auto before = received.fetch_add(data.size());
          // Slow at first (the handler blocks), so that the writer's buffer
          // fills past the mark; then at full speed.
          if (before < 24'000'000) std::this_thread::sleep_for(2ms);
        });
      });
    });
    auto made = p.a->CreateDataChannel("bulk");
    ASSERT_TRUE(made);
    auto ch = *made;
    std::mutex mu;
    std::condition_variable cv;
    bool gateUp = false;
    int lows = 0;
    ch->SetBufferedAmountLowThreshold(kLow);
    ch->OnBufferedAmountLow([&] {
      std::lock_guard l(mu);
      lows++;
      gateUp = false;
      cv.notify_all();
    });
    ChannelProbe probe(ch);
    ASSERT_TRUE(probe.WaitOpen());
    uint64_t peak = 0, sent = 0;
    int waits = 0;
    std::string chunk(kChunk, 'd');
    for (uint64_t seq = 0; sent < kTotal; seq++) {
      {
        // A low event may come late (from a fall before this wait began), so
        // the writer looks again once woken, as a real writer must.
        std::unique_lock l(mu);
        while (ch->BufferedAmount() > kHigh) {
          gateUp = true;
          waits++;
          ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !gateUp; })) << "no low event after " << sent << " bytes";
        }
      }
      std::memcpy(chunk.data(), &seq, sizeof seq);
      size_t n = std::min<uint64_t>(kChunk, kTotal - sent);
      ASSERT_TRUE(ch->Send(std::string_view(chunk).substr(0, n)));
      sent += n;
      peak = std::max(peak, ch->BufferedAmount());
    }
    auto end = std::chrono::steady_clock::now() + 60s;
    while (received.load() < kTotal && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(received.load(), kTotal);
    EXPECT_TRUE(orderOK.load());
    EXPECT_LE(peak, kHigh + kChunk);
    EXPECT_GT(waits, 0) << "the reader was never slow enough to fill the buffer";
    std::lock_guard l(mu);
    EXPECT_GE(lows, waits);
    RecordProperty("waits", waits);
  });
}

}  // namespace
}  // namespace nw::webrtc
