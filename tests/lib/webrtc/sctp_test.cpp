// Two SCTP associations wired to each other without DTLS or ICE, each
// packet handed to the other's network strand: what goes on the wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/strand.hpp"
#include "util/workerpool.hpp"
#include "webrtc/sctp.hpp"

namespace nw::webrtc {
namespace {

using namespace std::chrono_literals;

struct End {
  std::shared_ptr<Strand> net, events;
  std::shared_ptr<SCTPTransport> t;
  size_t largest = 0, packets = 0;  // of what this end sent
};

struct Wire {
  explicit Wire(uint32_t mtu) : pool({.Name = "sctp-test", .Workers = 2}) {
    EXPECT_TRUE(pool.Start(Context::Background()));
    for (End* e : {&a, &b}) {
      End* peer = e == &a ? &b : &a;
      e->net = Strand::New(pool);
      e->events = Strand::New(pool);
      e->t = SCTPTransport::New({.Net = e->net, .Events = e->events, .Output = [this, e, peer](std::string_view p) {
                                   std::weak_ptr<SCTPTransport> to;
                                   {
                                     std::lock_guard l(mu);
                                     e->largest = std::max(e->largest, p.size());
                                     e->packets++;
                                     to = peer->t;
                                   }
                                   (void)peer->net->Post([to, d = std::string(p)](const Context&) {
                                     if (auto t = to.lock()) t->HandlePacket(d);
                                   });
                                 }});
    }
    for (End* e : {&a, &b}) {
      bool client = e == &a;
      (void)e->net->Post([e, client, mtu](const Context&) {
        SCTPStartOptions o;
        o.DTLSClient = client;
        o.MTU = mtu;
        o.RemoteMaxMessageSize = 0;
        EXPECT_TRUE(e->t->Start(o));
      });
    }
  }
  ~Wire() {
    for (End* e : {&a, &b}) {
      auto t = e->t;
      (void)e->net->Post([t](const Context&) { t->Close(); });
    }
    // The strands let go of the transports once they have run the closes.
    for (End* e : {&a, &b}) Until([&] { return !e->t->Up(); });
    // A closing end may still send (its abort) and read the peer's handle:
    // the handles are taken under the lock, and let go outside it.
    std::shared_ptr<SCTPTransport> ta, tb;
    {
      std::lock_guard l(mu);
      ta = std::move(a.t);
      tb = std::move(b.t);
    }
    ta.reset();
    tb.reset();
    (void)pool.Stop();
  }
  // Waits for `done`, running SCTP's timers as an engine's loop does.
  template <class F>
  bool Until(F done) {
    auto end = std::chrono::steady_clock::now() + 10s;
    std::unique_lock l(mu);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      cv.wait_for(l, 5ms);
      l.unlock();
      SCTPTransport::HandleTimers();
      l.lock();
    }
    return true;
  }
  WorkerPool pool;
  std::mutex mu;
  std::condition_variable cv;
  End a, b;
};

TEST(SCTP, MessagesAreCutIntoPacketsAsLargeAsTheMTUAndNoLarger) {
  for (uint32_t mtu : {kSCTPMTU, 1160u, 1162u, 1200u}) {
    SCOPED_TRACE(mtu);
    // Outlives the wire, whose strands may still run the handlers.
    std::shared_ptr<DataChannel> theirs;
    std::vector<std::string> got;
    Wire w(mtu);
    w.b.t->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
      ch->OnMessage([&](std::string m, bool) {
        std::lock_guard l(w.mu);
        got.push_back(std::move(m));
        w.cv.notify_all();
      });
      std::lock_guard l(w.mu);
      theirs = ch;
      w.cv.notify_all();
    });
    auto ours = w.a.t->CreateDataChannel("bulk");
    ASSERT_TRUE(ours);
    bool open = false;
    (*ours)->OnOpen([&] {
      std::lock_guard l(w.mu);
      open = true;
      w.cv.notify_all();
    });
    ASSERT_TRUE(w.Until([&] { return open && theirs; }));
    const std::string message(200'000, 'q');
    {
      std::lock_guard l(w.mu);
      w.a.largest = 0;
      w.a.packets = 0;
    }
    ASSERT_TRUE((*ours)->Send(message));
    ASSERT_TRUE(w.Until([&] { return got.size() == 1; }));
    EXPECT_TRUE(got[0] == message);
    std::lock_guard l(w.mu);
    // Within the MTU, and filling it but for the rounding to whole words.
    EXPECT_LE(w.a.largest, mtu);
    EXPECT_GT(w.a.largest + 4, mtu);
    // Data chunks carry all but the packet's and the chunk's headers.
    EXPECT_LE(w.a.packets, message.size() / (mtu - 4 - 12 - 16) + 8);
    theirs->OnMessage(nullptr);
  }
}

}  // namespace
}  // namespace nw::webrtc
