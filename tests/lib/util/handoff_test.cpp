// The hand-off between threads, the signal, and the waker that lets one
// waiter watch several sources.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/handoff.hpp"
#include "util/signal.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, bounded) until `pred` holds.
template <class P>
bool Eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Handoff, SendReturnsOnlyOnceTheValueIsTakenInArrivalOrder) {
  Handoff<std::string> h;
  std::atomic<int> returned{0};
  std::thread first([&] {
    EXPECT_TRUE(h.Send(Context::Background(), "first"));
    returned++;
  });
  ASSERT_TRUE(Eventually([&] { return h.Ready(); }));
  std::thread second([&] {
    EXPECT_TRUE(h.Send(Context::Background(), "second"));
    returned++;
  });
  EXPECT_EQ(returned, 0);
  auto a = h.Receive(Context::Background());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "first");
  ASSERT_TRUE(Eventually([&] { return returned == 1; }));
  first.join();
  // The second sender still waits: nothing took its value.
  ASSERT_TRUE(Eventually([&] { return h.Ready(); }));
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(h.TryReceive(), std::optional<std::string>("second"));
  second.join();
  EXPECT_EQ(returned, 2);
  EXPECT_FALSE(h.TryReceive());
  EXPECT_FALSE(h.Ready());
}

TEST(Handoff, ClosedRefusesAtOnceAndCloseReleasesWaitingSenders) {
  Handoff<int> h(/*open=*/false);
  auto r = h.Send(Context::Background(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHandoffClosed));
  EXPECT_FALSE(h.Ready());

  h.Open();
  Result<void> waited;
  std::thread t([&] { waited = h.Send(Context::Background(), 2); });
  ASSERT_TRUE(Eventually([&] { return h.Ready(); }));
  h.Close();
  t.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrHandoffClosed));
  // The refused value is gone, and later sends fail at once.
  EXPECT_FALSE(h.TryReceive());
  EXPECT_FALSE(h.Send(Context::Background(), 3));
}

TEST(Handoff, SenderContextEndsTheWaitAndWithdrawsTheValue) {
  Handoff<int> h;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> r;
  std::thread t([&, c = ctx] { r = h.Send(c, 7); });
  ASSERT_TRUE(Eventually([&] { return h.Ready(); }));
  cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_FALSE(h.TryReceive());
  // An ended context refuses before anything is offered.
  EXPECT_FALSE(h.Send(ctx, 8));
  EXPECT_FALSE(h.Ready());
}

TEST(Handoff, ReceiveEndsWithItsContext) {
  Handoff<int> h;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] { c(); });
  EXPECT_FALSE(h.Receive(ctx));
  t.join();
}

TEST(Handoff, ManySendersEachDeliverOnce) {
  Handoff<int> h;
  constexpr int kSenders = 8, kEach = 200;
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; ++s)
    ts.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(h.Send(Context::Background(), s * kEach + i));
    });
  std::vector<int> seen(kSenders * kEach, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto v = h.Receive(Context::Background());
    ASSERT_TRUE(v);
    seen[*v]++;
  }
  for (auto& t : ts) t.join();
  for (int c : seen) EXPECT_EQ(c, 1);
}

TEST(Handoff, CapacityBuffersThatManyAndTheNextSenderWaitsForRoom) {
  Handoff<int> h(/*open=*/true, /*capacity=*/2);
  // Two sends return at once: their values are buffered.
  ASSERT_TRUE(h.Send(Context::Background(), 1));
  ASSERT_TRUE(h.Send(Context::Background(), 2));
  EXPECT_EQ(h.Len(), 2u);
  std::atomic<bool> third{false};
  std::thread t([&] {
    EXPECT_TRUE(h.Send(Context::Background(), 3));
    third = true;
  });
  ASSERT_TRUE(Eventually([&] { return h.Len() == 3; }));
  EXPECT_FALSE(third);
  // Taking one makes room: the third sender's value moves into the buffer.
  EXPECT_EQ(h.TryReceive(), std::optional<int>(1));
  ASSERT_TRUE(Eventually([&] { return third.load(); }));
  t.join();
  EXPECT_EQ(h.TryReceive(), std::optional<int>(2));
  EXPECT_EQ(h.TryReceive(), std::optional<int>(3));
  EXPECT_FALSE(h.Ready());
  // A waiting sender beyond the buffer still ends with its context, and
  // withdraws its value.
  ASSERT_TRUE(h.Send(Context::Background(), 4));
  ASSERT_TRUE(h.Send(Context::Background(), 5));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread late([&, c = ctx] { EXPECT_FALSE(h.Send(c, 6)); });
  ASSERT_TRUE(Eventually([&] { return h.Len() == 3; }));
  cancel();
  late.join();
  EXPECT_EQ(h.Len(), 2u);
}

TEST(Signal, RaisesFoldUntilTakenAndWaitEndsWithTheContext) {
  Signal s;
  EXPECT_FALSE(s.Take());
  s.Raise();
  s.Raise();
  EXPECT_TRUE(s.Ready());
  EXPECT_TRUE(s.Take());
  EXPECT_FALSE(s.Take());

  std::thread t([&] { s.Raise(); });
  EXPECT_TRUE(s.Wait(Context::Background()));
  t.join();
  EXPECT_FALSE(s.Ready());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread c([c = cancel] { c(); });
  EXPECT_FALSE(s.Wait(ctx));
  c.join();
}

TEST(Waker, WatchersWakeRegisteredWakersUntilTheRegistrationGoes) {
  Signal a;
  auto w = std::make_shared<Waker>();
  {
    auto reg = a.Watch(w);
    uint64_t seen = w->Count();
    std::thread t([&] { a.Raise(); });
    EXPECT_TRUE(w->WaitPast(Context::Background(), seen));
    t.join();
    EXPECT_TRUE(a.Take());
  }
  // Registration gone: raising no longer counts on the waker.
  uint64_t before = w->Count();
  a.Raise();
  EXPECT_EQ(w->Count(), before);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(w->WaitPast(ctx, before));
}

}  // namespace
}  // namespace nw
