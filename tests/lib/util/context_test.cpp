#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/context.hpp"

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWaiters) {
  auto [root, cancel] = nw::WithCancel(nw::Context::Background());
  auto [child, child_cancel] = nw::WithCancel(root);
  std::atomic<bool> woke{false};
  std::thread t([&, c = child] {
    c.Wait();
    woke = true;
  });
  EXPECT_FALSE(child.Done());
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(nw::ErrCanceled));
  child_cancel();  // idempotent
}

TEST(Context, ChildCancelDoesNotTouchParent) {
  auto [root, cancel] = nw::WithCancel(nw::Context::Background());
  auto [child, child_cancel] = nw::WithCancel(root);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
  cancel();
}

TEST(Context, DeadlineEndsTheContext) {
  auto [ctx, cancel] = nw::WithTimeout(nw::Context::Background(), 20ms);
  ctx.Wait();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(nw::ErrDeadlineExceeded));
  auto [late, c2] = nw::WithCancel(ctx);  // made from an ended parent: ended at once
  EXPECT_TRUE(late.Done());
}

TEST(Context, SleepReportsWhetherTheFullTimePassed) {
  EXPECT_TRUE(nw::Sleep(nw::Context::Background(), 1ms));
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  cancel();
  EXPECT_FALSE(nw::Sleep(ctx, 1h));
}

TEST(Context, OnDoneRunsOnceAndCanBeDropped) {
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  int runs = 0, dropped = 0;
  auto keep = ctx.OnDone([&] { ++runs; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  auto after = ctx.OnDone([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}
