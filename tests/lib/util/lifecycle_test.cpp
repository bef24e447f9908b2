// Background work: the group type, the worker pool, timers, tickers and the
// fake clock the other tests drive them with.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_time.hpp"
#include "util/clock.hpp"
#include "util/group.hpp"
#include "util/workerpool.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;

TEST(Group, StopCancelsEveryMemberAndReturnsAfterTheyEnded) {
  Group g;
  std::atomic<int> ended{0};
  for (std::string name : {"first", "second", "third"})
    ASSERT_TRUE(g.Go(Context::Background(), name, [&](const Context& ctx) {
      ctx.Wait();
      std::this_thread::yield();
      ended++;
    }));
  EXPECT_EQ(g.Size(), 3u);
  ASSERT_TRUE(g.Stop(5s));
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(g.Size(), 0u);
}

TEST(Group, ParentEndStopsMembersAndBoundNamesTheStuck) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Group g;
  std::atomic<bool> release{false};
  ASSERT_TRUE(g.Go(parent, "obedient", [](const Context& ctx) { ctx.Wait(); }));
  ASSERT_TRUE(g.Go(parent, "stubborn", [&](const Context&) {
    while (!release) std::this_thread::yield();
  }));
  cancel();
  auto r = g.Stop(50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStopTimeout));
  EXPECT_NE(r.error().Message().find("[stubborn]"), std::string::npos) << r.error().Message();
  EXPECT_EQ(g.Running(), std::vector<std::string>{"stubborn"});
  release = true;
  EXPECT_TRUE(g.Stop());
  EXPECT_EQ(g.Size(), 0u);
}

TEST(Group, ReapJoinsOnlyTheMembersThatEnded) {
  Group g;
  ASSERT_TRUE(g.Go(Context::Background(), "brief", [](const Context&) {}));
  ASSERT_TRUE(g.Go(Context::Background(), "lasting", [](const Context& ctx) { ctx.Wait(); }));
  size_t reaped = 0;
  for (int i = 0; i < 1000 && reaped == 0; ++i) {
    reaped = g.Reap();
    if (reaped == 0) std::this_thread::sleep_for(1ms);  // the brief one is on its way out
  }
  EXPECT_EQ(reaped, 1u);
  EXPECT_EQ(g.Running(), std::vector<std::string>{"lasting"});
  EXPECT_EQ(g.Size(), 1u);
  ASSERT_TRUE(g.Stop(5s));
}

TEST(WorkerPool, BoundedQueueRefusesThenSubmitWaitsForRoom) {
  WorkerPool pool({.Name = "t", .Workers = 2, .QueueCapacity = 3});
  ASSERT_TRUE(pool.Start(Context::Background()));
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> done{0};
  auto blocked = [&](const Context&) {
    std::lock_guard l(gate);
    done++;
  };
  // Two run (and wait on the gate), three wait in the queue, the sixth is refused.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(pool.TrySubmit(blocked));
  while (pool.Running() < 2) std::this_thread::yield();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.TrySubmit(blocked));
  auto full = pool.TrySubmit(blocked);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrPoolFull));

  // A submitter with a context that ends gets its error, not a place.
  auto [short_ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] { c(); });
  auto waited = pool.Submit(short_ctx, blocked);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrCanceled));

  std::thread late([&] { EXPECT_TRUE(pool.Submit(Context::Background(), blocked)); });
  hold.unlock();
  late.join();
  while (done < 6) std::this_thread::yield();
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(WorkerPool, WaitReturnsWhenTheLastTaskHasEnded) {
  WorkerPool pool({.Name = "t", .Workers = 3, .QueueCapacity = 100});
  ASSERT_TRUE(pool.Start(Context::Background()));
  EXPECT_TRUE(pool.Wait(Context::Background()));  // nothing to wait for
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; i++)
    ASSERT_TRUE(pool.TrySubmit([&](const Context&) {
      std::this_thread::yield();
      ran++;
    }));
  ASSERT_TRUE(pool.Wait(Context::Background()));
  EXPECT_EQ(ran, 50);
  EXPECT_EQ(pool.Running(), 0u);

  // A task that never ends: the waiter's context bounds the wait, and Stop
  // ends the task.
  ASSERT_TRUE(pool.TrySubmit([](const Context& ctx) { ctx.Wait(); }));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] { c(); });
  auto w = pool.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrCanceled));
  ASSERT_TRUE(pool.Stop(5s));
  auto after = pool.Wait(Context::Background());
  EXPECT_TRUE(after || after.error().Is(ErrPoolStopped));
}

TEST(WorkerPool, KeyedTasksFoldIntoAWaitingOneButNotIntoARunningOne) {
  WorkerPool pool({.Name = "t", .Workers = 1, .QueueCapacity = 2});
  ASSERT_TRUE(pool.Start(Context::Background()));
  std::mutex gate;
  std::unique_lock hold(gate);
  std::mutex mu;
  std::vector<std::string> ran;
  auto task = [&](std::string name) {
    return [&, name](const Context&) {
      std::lock_guard g(gate);
      std::lock_guard l(mu);
      ran.push_back(name);
    };
  };
  ASSERT_TRUE(pool.TrySubmit("a", task("a1")));
  while (pool.Running() < 1) std::this_thread::yield();
  // "a" runs: a new "a" waits behind it; the later ones fold into that one,
  // through either form, even with the queue full.
  ASSERT_TRUE(pool.TrySubmit("a", task("a2")));
  ASSERT_TRUE(pool.TrySubmit("b", task("b1")));
  EXPECT_TRUE(pool.TrySubmit("a", task("a3")));
  EXPECT_TRUE(pool.Submit(Context::Background(), "b", task("b2")));
  EXPECT_EQ(pool.Pending(), 2u);
  EXPECT_EQ(pool.Folded(), 2u);
  // Unkeyed tasks never fold: the queue is full.
  auto full = pool.TrySubmit(task("x"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrPoolFull));
  hold.unlock();
  ASSERT_TRUE(pool.Wait(Context::Background()));
  // Once started, a key is free again.
  ASSERT_TRUE(pool.TrySubmit("a", task("a4")));
  ASSERT_TRUE(pool.Wait(Context::Background()));
  std::lock_guard l(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "b1", "a4"}));
}

TEST(WorkerPool, StopEndsRunningTasksAndDropsQueued) {
  WorkerPool pool({.Name = "t", .Workers = 1, .QueueCapacity = 10});
  ASSERT_TRUE(pool.Start(Context::Background()));
  std::atomic<bool> started{false}, saw_end{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.TrySubmit([&](const Context& ctx) {
    started = true;
    ctx.Wait();
    saw_end = true;
  }));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(pool.TrySubmit([&](const Context&) { ran++; }));
  while (!started) std::this_thread::yield();
  ASSERT_TRUE(pool.Stop(5s));
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(ran, 0);
  auto after = pool.TrySubmit([](const Context&) {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrPoolStopped));
}

TEST(WorkerPool, WorkersAreMadeAsTasksNeedThemUpToTheBound) {
  // Tasks that only end together: each needs a worker of its own, so they
  // finish only if the pool grows to the bound while they wait.
  struct Case {
    size_t workers, queuedBeforeStart, tasks;
  };
  for (const Case c : {Case{1, 0, 1}, Case{4, 0, 4}, Case{6, 3, 6}, Case{3, 5, 3}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.queuedBeforeStart << " queued first");
    WorkerPool pool({.Name = "t", .Workers = c.workers, .QueueCapacity = 100});
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;
    auto together = [&](const Context&) {
      std::unique_lock l(mu);
      if (++arrived == c.tasks) cv.notify_all();
      cv.wait(l, [&] { return arrived >= c.tasks; });
    };
    std::atomic<int> early{0};
    for (size_t i = 0; i < c.queuedBeforeStart; i++) ASSERT_TRUE(pool.TrySubmit([&](const Context&) { early++; }));
    EXPECT_EQ(pool.Threads(), 0u);
    ASSERT_TRUE(pool.Start(Context::Background()));
    EXPECT_EQ(pool.Threads(), std::min(std::max<size_t>(c.queuedBeforeStart, 1), c.workers));
    ASSERT_TRUE(pool.Wait(Context::Background()));
    EXPECT_EQ(early, static_cast<int>(c.queuedBeforeStart));
    for (size_t i = 0; i < c.tasks; i++) ASSERT_TRUE(pool.TrySubmit(together));
    ASSERT_TRUE(pool.Wait(Context::Background()));
    EXPECT_EQ(arrived, c.tasks);
    EXPECT_LE(pool.Threads(), c.workers);
    // A quiet pool makes no more threads for work its free workers can take.
    const size_t made = pool.Threads();
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(pool.TrySubmit([](const Context&) {}));
      ASSERT_TRUE(pool.Wait(Context::Background()));
    }
    EXPECT_EQ(pool.Threads(), made);
    ASSERT_TRUE(pool.Stop(5s));
    EXPECT_FALSE(pool.TrySubmit([](const Context&) {}));
  }
}

TEST(WorkerPool, WorkersWithNothingToDoForTheIdlePeriodEndButOne) {
  nwtest::FakeTime time;
  WorkerPool pool({.Name = "t", .Workers = 4, .QueueCapacity = 100, .IdleEnd = 10s, .Time = &time});
  ASSERT_TRUE(pool.Start(Context::Background()));
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // `n` tasks that end only together: each needs a worker of its own, and
  // once Wait returns every worker has come to rest.
  auto together = [&](int n) {
    {
      std::lock_guard l(mu);
      arrived = 0;
    }
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(pool.TrySubmit([&, n](const Context&) {
        std::unique_lock l(mu);
        if (++arrived == n) cv.notify_all();
        cv.wait(l, [&] { return arrived >= n; });
      }));
    ASSERT_TRUE(pool.Wait(Context::Background()));
  };
  together(4);
  EXPECT_EQ(pool.Threads(), 4u);
  // One of the four takes a task that runs on.
  bool busy = false, release = false;
  ASSERT_TRUE(pool.TrySubmit([&](const Context&) {
    std::unique_lock l(mu);
    busy = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  }));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return busy; }));
  }
  ASSERT_TRUE(time.WaitForTimers(1));
  time.Advance(9s);
  EXPECT_EQ(pool.Threads(), 4u);
  // The three idle for the whole period end; the busy one stays.
  time.Advance(1s);
  EXPECT_EQ(pool.Threads(), 1u);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pool.Wait(Context::Background()));
  // The last worker never ends, and work that needs more makes them again,
  // whether or not those told to end have left yet.
  time.Advance(60s);
  EXPECT_EQ(pool.Threads(), 1u);
  together(4);
  EXPECT_EQ(pool.Threads(), 4u);
  // Two workers that take tasks before the period is out start a new one:
  // at its end only the two idle since the first rest end.
  ASSERT_TRUE(time.WaitForTimers(1));
  time.Advance(5s);
  together(2);
  EXPECT_EQ(pool.Threads(), 4u);
  time.Advance(5s);
  EXPECT_EQ(pool.Threads(), 2u);
  time.Advance(5s);
  EXPECT_EQ(pool.Threads(), 1u);
  ASSERT_TRUE(pool.Stop(5s));
  EXPECT_EQ(time.PendingTimers(), 0u);
}

TEST(WorkerPool, StopWhileTasksMakeWorkersJoinsThemAll) {
  for (int round = 0; round < 20; round++) {
    WorkerPool pool({.Name = "t", .Workers = 16, .QueueCapacity = 1000});
    ASSERT_TRUE(pool.Start(Context::Background()));
    std::atomic<bool> stop{false};
    std::thread submitter([&] {
      while (!stop) (void)pool.TrySubmit([](const Context& ctx) { ctx.Wait(); });
    });
    while (pool.Threads() < 4) std::this_thread::yield();
    ASSERT_TRUE(pool.Stop(5s));
    stop = true;
    submitter.join();
    EXPECT_EQ(pool.Running(), 0u);
  }
}

TEST(SystemTime, AfterFuncRunsOnceAndStopPreventsIt) {
  auto t = SystemTime();
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  auto h = t->AfterFunc(1ms, [&] {
    std::lock_guard l(mu);
    ran = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return ran; }));
  }
  EXPECT_FALSE(h.Stop());
  std::atomic<bool> never{false};
  auto h2 = t->AfterFunc(1h, [&] { never = true; });
  EXPECT_TRUE(h2.Pending());
  EXPECT_TRUE(h2.Stop());
  EXPECT_FALSE(h2.Pending());
  EXPECT_FALSE(h2.Stop());
}

TEST(SystemTime, TimersStoppedWhileTheTimerThreadWaitsForThem) {
  // The timer thread waits for the earliest entry; stopping it meanwhile
  // takes it out of the queue under that wait (AddressSanitizer catches a
  // wait on the erased entry).
  auto time = SystemTime();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto h = time->AfterFunc(1h, [] {});
        std::this_thread::yield();
        EXPECT_TRUE(h.Stop());
      }
    });
  for (auto& t : threads) t.join();
}

TEST(FakeTime, AdvanceRunsDueTimersInOrderAtTheirTime) {
  nwtest::FakeTime ft;
  auto start = ft.Steady();
  std::vector<std::pair<int, Nanos>> runs;
  ft.AfterFunc(3s, [&] { runs.push_back({3, ft.Since(start)}); });
  ft.AfterFunc(1s, [&] {
    runs.push_back({1, ft.Since(start)});
    // A timer set up by a timer runs in the same advance when it falls due.
    ft.AfterFunc(1s, [&] { runs.push_back({2, ft.Since(start)}); });
  });
  auto stopped = ft.AfterFunc(2500ms, [&] { runs.push_back({-1, ft.Since(start)}); });
  EXPECT_TRUE(stopped.Stop());
  ft.Advance(2500ms);
  EXPECT_EQ(runs, (std::vector<std::pair<int, Nanos>>{{1, 1s}, {2, 2s}}));
  EXPECT_EQ(ft.Since(start), 2500ms);
  ft.Advance(1s);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2], (std::pair<int, Nanos>{3, 3s}));
  EXPECT_EQ(ft.PendingTimers(), 0u);
}

TEST(FakeTime, SleepAndTimeoutFollowTheFakeClock) {
  nwtest::FakeTime ft;
  std::atomic<int> outcome{-1};
  std::thread sleeper([&] { outcome = ft.Sleep(Context::Background(), 10min) ? 1 : 0; });
  ASSERT_TRUE(ft.WaitForTimers(1));
  ft.Advance(9min);
  EXPECT_EQ(outcome, -1);
  ft.Advance(1min);
  sleeper.join();
  EXPECT_EQ(outcome, 1);

  // A sleep whose context ends returns false and leaves no timer behind.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread s2([&, c = ctx] { outcome = ft.Sleep(c, 1h) ? 1 : 0; });
  ASSERT_TRUE(ft.WaitForTimers(1));
  cancel();
  s2.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(ft.PendingTimers(), 0u);

  auto [tctx, tcancel] = WithTimeoutOn(Context::Background(), 30s, ft);
  ft.Advance(29s);
  EXPECT_FALSE(tctx.Done());
  ft.Advance(1s);
  ASSERT_TRUE(tctx.Done());
  EXPECT_TRUE(tctx.Err()->Is(ErrDeadlineExceeded));

  // Cancelled early, the time-out's timer is taken out at once.
  auto [ectx, ecancel] = WithTimeoutOn(Context::Background(), 30s, ft);
  EXPECT_EQ(ft.PendingTimers(), 1u);
  ecancel();
  EXPECT_EQ(ft.PendingTimers(), 0u);
  EXPECT_TRUE(ectx.Err()->Is(ErrCanceled));
}

// The wait for one timer among others, and the exact advance that runs it
// with the clock at its own time: the next timer of the loop it wakes
// counts from there, whenever that loop gets to set it.
TEST(FakeTime, WaitsForTheTimerMeantAndAdvancesExactlyToIt) {
  nwtest::FakeTime ft;
  EXPECT_EQ(ft.NextDueIn(), std::nullopt);
  EXPECT_EQ(ft.WaitForTimerDueWithin(1s, 9s, 1ms), std::nullopt);
  auto timeout = ft.AfterFunc(60s, [] {});  // another part's request time-out
  auto retry = ft.AfterFunc(500ms, [] {});  // and its retry
  EXPECT_EQ(ft.NextDueIn(), 500ms);
  EXPECT_EQ(ft.WaitForTimerDueWithin(1s, 9s, 1ms), std::nullopt);  // neither is the pause

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> wakes{0};
  std::thread loop([&, c = ctx] {
    for (Nanos pause = 3s; ft.Sleep(c, pause); pause += 1s) wakes++;
  });
  for (int i = 0; i < 3; ++i) {
    auto due = ft.WaitForTimerDueWithin(1s, 9s);
    ASSERT_TRUE(due) << i;
    EXPECT_EQ(*due, 3s + i * 1s) << i;
    ft.Advance(*due);
    ASSERT_TRUE(ft.WaitForTimerDueIn(4s + i * 1s)) << i;  // set from the wake, not later
    EXPECT_EQ(wakes, i + 1);
  }
  EXPECT_EQ(ft.PendingTimers(), 2u);  // the time-out and the loop's pause; the retry ran
  cancel();
  EXPECT_TRUE(ft.WaitForTimersAtMost(1));  // the loop's sleep took its timer out
  loop.join();
  EXPECT_TRUE(timeout.Stop());
  EXPECT_FALSE(retry.Stop());
  EXPECT_EQ(ft.PendingTimers(), 0u);
}

TEST(FakeTime, TickerAndRunEvery) {
  nwtest::FakeTime ft;
  int ticks = 0;
  Ticker t(ft, 10s, [&] { ticks++; });
  ft.Advance(35s);
  EXPECT_EQ(ticks, 3);
  t.Stop();
  ft.Advance(60s);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(ft.PendingTimers(), 0u);

  // A ticker bound to a context ends with it, and one bound to a context
  // that has ended already never runs.
  {
    auto [tctx, tcancel] = WithCancel(Context::Background());
    Ticker bound(ft, 10s, [&] { ticks++; });
    bound.StopWhenDone(tctx);
    ft.Advance(10s);
    EXPECT_EQ(ticks, 4);
    tcancel();
    EXPECT_FALSE(bound.Running());
    EXPECT_EQ(ft.PendingTimers(), 0u);
    ft.Advance(60s);
    EXPECT_EQ(ticks, 4);
    Ticker late(ft, 10s, [&] { ticks++; });
    late.StopWhenDone(tctx);
    ft.Advance(60s);
    EXPECT_EQ(ticks, 4);
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::thread loop([&, c = ctx] { RunEvery(c, ft, 140s, [&] { runs++; }); });
  ASSERT_TRUE(ft.WaitForTimers(1));
  EXPECT_EQ(runs, 1);  // at once, then every period
  ft.Advance(140s);
  ASSERT_TRUE(ft.WaitForTimers(1));
  EXPECT_EQ(runs, 2);
  cancel();
  loop.join();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace nw
