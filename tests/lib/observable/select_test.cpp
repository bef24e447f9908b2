// Waiting on several event streams, a hand-off, a signal and the context at
// once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "observable/observable.hpp"
#include "observable/select.hpp"
#include "util/handoff.hpp"
#include "util/signal.hpp"

using nw::Context;
using nw::observable::Property;
using nw::observable::Select;

namespace {

TEST(Select, GivesTheReadySourceAndTakesSeveralReadyOnesInTurn) {
  Property<int> a("a"), b("b");
  auto sa = a.Observe(), sb = b.Observe();
  nw::Signal sig;
  Select sel;
  const size_t ia = sel.Add(sa), ib = sel.Add(sb), is = sel.Add(sig);
  EXPECT_EQ(ia, 0u);
  EXPECT_EQ(is, 2u);

  b.Update(1);
  ASSERT_EQ(sel.Wait(Context::Background()), ib);
  EXPECT_EQ(sb.Next(), 1);

  // Both streams hold many values: neither starves the other.
  for (int i = 0; i < 3; ++i) {
    a.Update(i);
    b.Update(i);
  }
  sig.Raise();
  std::vector<size_t> order;
  for (int n = 0; n < 7; ++n) {
    auto i = sel.Wait(Context::Background());
    ASSERT_TRUE(i);
    order.push_back(*i);
    if (*i == ia) sa.Next();
    if (*i == ib) sb.Next();
    if (*i == is) {
      EXPECT_TRUE(sig.Take());
    }
  }
  EXPECT_EQ(order, (std::vector<size_t>{is, ia, ib, ia, ib, ia, ib}));
}

TEST(Select, WakesForAChangeFromAnotherThread) {
  Property<std::string> p;
  auto s = p.Observe();
  nw::Handoff<int> h;
  Select sel;
  const size_t is = sel.Add(s), ih = sel.Add(h);

  std::thread t([&] { p.Update("x"); });
  EXPECT_EQ(sel.Wait(Context::Background()), is);
  t.join();
  EXPECT_EQ(s.Next(), "x");

  nw::Result<void> sent;
  std::thread sender([&] { sent = h.Send(Context::Background(), 42); });
  EXPECT_EQ(sel.Wait(Context::Background()), ih);
  EXPECT_EQ(h.TryReceive(), std::optional<int>(42));
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Select, AnEndedContextWinsOverReadySourcesAndEndsAWait) {
  Property<int> p;
  auto s = p.Observe();
  Select sel;
  sel.Add(s);
  auto [ctx, cancel] = nw::WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(sel.Wait(ctx));
  t.join();
  p.Update(1);
  EXPECT_FALSE(sel.Wait(ctx));
  EXPECT_TRUE(s.HasNext());
}

TEST(Select, NoLostWakeUpsUnderConcurrentPublishers) {
  Property<int> a, b;
  auto sa = a.Observe(), sb = b.Observe();
  Select sel;
  const size_t ia = sel.Add(sa);
  sel.Add(sb);
  constexpr int kEach = 2000;
  std::thread ta([&] {
    for (int i = 0; i < kEach; ++i) a.Update(i);
  });
  std::thread tb([&] {
    for (int i = 0; i < kEach; ++i) b.Update(i);
  });
  int got = 0;
  while (got < 2 * kEach) {
    auto i = sel.Wait(Context::Background());
    ASSERT_TRUE(i);
    (*i == ia ? sa : sb).Next();
    ++got;
  }
  ta.join();
  tb.join();
  EXPECT_FALSE(sa.HasNext());
  EXPECT_FALSE(sb.HasNext());
}

}  // namespace
