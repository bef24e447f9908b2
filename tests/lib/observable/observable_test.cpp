#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "observable/observable.hpp"

using nw::observable::Property;

namespace {

TEST(Observable, StreamsStartAtTheEndAndKeepTheirPlace) {
  Property<int> p("numbers");
  EXPECT_FALSE(p.Value());
  EXPECT_EQ(p.Observe().Value(), nullptr);
  p.Update(1);
  auto s = p.Observe();
  // The position is the current value; 1 itself is not delivered again.
  EXPECT_EQ(*s.Value(), 1);
  EXPECT_FALSE(s.HasNext());
  EXPECT_EQ(s.Backlog(), 0u);
  p.Update(2);
  p.Update(3);
  EXPECT_EQ(*p.Value(), 3);
  ASSERT_TRUE(s.HasNext());
  EXPECT_EQ(s.Backlog(), 2u);
  EXPECT_EQ(s.Next(), 2);
  EXPECT_EQ(s.Backlog(), 1u);
  auto copy = s.Clone();
  EXPECT_EQ(s.Next(), 3);
  EXPECT_EQ(s.Backlog(), 0u);
  EXPECT_EQ(copy.Backlog(), 1u);
  EXPECT_EQ(*s.Value(), 3);
  EXPECT_FALSE(s.HasNext());
  // The copy is independent and still before 3.
  EXPECT_EQ(*copy.Value(), 2);
  EXPECT_EQ(copy.Next(), 3);
}

TEST(Observable, WaitersWakeAndCancel) {
  Property<std::string> p;
  auto s = p.Observe();
  std::thread t([&] { p.Update("hello"); });
  auto v = s.WaitNext(nw::Context::Background());
  t.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "hello");
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::thread c([&] { cancel(); });
  EXPECT_FALSE(s.WaitNext(ctx));
  c.join();
  EXPECT_FALSE(s.WaitChangeFor(std::chrono::milliseconds(1)));
}

TEST(Observable, ManyPublishersNothingLostSlowObserverReportedOnce) {
  std::vector<uint64_t> reports;
  Property<int> p("events", 100, [&](const std::string& name, uint64_t behind) {
    EXPECT_EQ(name, "events");
    reports.push_back(behind);
  });
  auto slow = p.Observe();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) p.Update(i);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(reports, std::vector<uint64_t>{101});
  int n = 0;
  while (slow.HasNext()) {
    slow.Next();
    ++n;
  }
  EXPECT_EQ(n, 20000);
  // Caught up: a new backlog is reported again.
  for (int i = 0; i < 102; ++i) p.Update(i);
  EXPECT_EQ(reports.size(), 2u);
}

TEST(Observable, TheLagReportRunsOutsideTheLockAndPublishHandsItOver) {
  std::mutex mu;
  std::condition_variable cv;
  bool inReport = false, release = false;
  Property<int> p("events", 1, [&](const std::string&, uint64_t) {
    std::unique_lock l(mu);
    inReport = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  auto slow = p.Observe();
  // Publish leaves the report to its caller.
  auto reports = p.Publish(1);
  EXPECT_TRUE(reports.Empty());
  reports = p.Publish(2);
  ASSERT_FALSE(reports.Empty());
  EXPECT_FALSE(inReport);
  // A report that waits (a full log) holds neither the property nor other
  // publishers and readers.
  std::thread reporter([&] { reports.Report(); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inReport; });
  }
  std::atomic<bool> published{false};
  std::thread other([&] {
    p.Update(3);
    published = true;
  });
  for (int i = 0; i < 500 && !published; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(published);
  EXPECT_EQ(p.Value(), 3);
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  other.join();
  reporter.join();
}

TEST(Observable, LongBacklogIsFreedWithoutDeepRecursion) {
  Property<int> p;
  {
    auto s = p.Observe();
    for (int i = 0; i < 300000; ++i) p.Update(i);
  }
  p.Update(1);
  EXPECT_EQ(*p.Value(), 1);
}

// A lagging stream let go frees its backlog while another stream walks
// the same nodes: the freeing takes links out only after the walker read
// them (ThreadSanitizer checks the order).
TEST(Observable, ABacklogFreedWhileAnotherStreamWalksIt) {
  Property<int> p;
  for (int round = 0; round < 20; ++round) {
    auto lagging = std::make_optional(p.Observe());
    auto walker = p.Observe();
    for (int i = 0; i < 2000; ++i) p.Update(i);
    std::thread walk([&] {
      int n = 0;
      while (walker.HasNext()) {
        walker.Next();
        ++n;
      }
      EXPECT_EQ(n, 2000);
    });
    lagging.reset();
    walk.join();
  }
}

}  // namespace
