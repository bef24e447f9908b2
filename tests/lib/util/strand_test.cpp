// The serial executor on the worker pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "util/strand.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;

struct Pool {
  explicit Pool(size_t workers) : pool({.Name = "strandtest", .Workers = workers, .QueueCapacity = 64}) {
    EXPECT_TRUE(pool.Start(Context::Background()));
  }
  WorkerPool pool;
};

template <class P>
bool WaitUntil(P pred) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(Strand, RunsTasksOneAtATimeInOrderOnAManyWorkerPool) {
  Pool p(8);
  auto s = Strand::New(p.pool, {.QueueCapacity = 10000});
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<int> seen;
  for (int i = 0; i < 2000; i++) {
    ASSERT_TRUE(s->TryPost([&, i](const Context&) {
      if (inside.fetch_add(1) != 0) overlaps++;
      EXPECT_TRUE(s->InStrand());
      seen.push_back(i);  // no lock: the strand is the lock
      inside.fetch_sub(1);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return s->Pending() == 0 && inside == 0 && seen.size() == 2000; }));
  EXPECT_EQ(overlaps, 0);
  for (int i = 0; i < 2000; i++) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(s->InStrand());
}

TEST(Strand, TryPostIsBoundedAndPostIsNot) {
  Pool p(1);
  auto s = Strand::New(p.pool, {.QueueCapacity = 2});
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(s->TryPost([&](const Context&) {
    while (!release) std::this_thread::yield();
    ran++;
  }));
  ASSERT_TRUE(WaitUntil([&] { return s->Pending() == 0; }));  // the first one runs
  ASSERT_TRUE(s->TryPost([&](const Context&) { ran++; }));
  ASSERT_TRUE(s->TryPost([&](const Context&) { ran++; }));
  auto full = s->TryPost([&](const Context&) { ran++; });
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrStrandFull));
  ASSERT_TRUE(s->Post([&](const Context&) { ran++; }));
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return ran == 4; }));
}

TEST(Strand, ABusyStrandSharesAOneWorkerPool) {
  Pool p(1);
  auto busy = Strand::New(p.pool, {.QueueCapacity = 1000, .Batch = 4});
  auto other = Strand::New(p.pool);
  std::atomic<int> busyRan{0}, busyWhenOtherRan{-1};
  std::atomic<bool> gate{false};
  ASSERT_TRUE(busy->TryPost([&](const Context&) {
    while (!gate) std::this_thread::yield();
  }));
  for (int i = 0; i < 100; i++) ASSERT_TRUE(busy->TryPost([&](const Context&) { busyRan++; }));
  ASSERT_TRUE(other->TryPost([&](const Context&) { busyWhenOtherRan = busyRan.load(); }));
  gate = true;
  ASSERT_TRUE(WaitUntil([&] { return busyRan == 100 && busyWhenOtherRan >= 0; }));
  EXPECT_LT(busyWhenOtherRan, 100) << "the other strand waited for the whole backlog";
}

TEST(Strand, CloseDropsWhatWaitsWaitsForTheRunningTaskAndRefusesMore) {
  Pool p(2);
  auto s = Strand::New(p.pool);
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<int> later{0};
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  ASSERT_TRUE(s->TryPost([&](const Context&) {
    started = true;
    while (!release) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    finished = true;
  }));
  ASSERT_TRUE(s->TryPost([&, token](const Context&) { later++; }));
  token.reset();
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release = true;
  });
  s->Close();
  EXPECT_TRUE(finished) << "Close returned while a task still ran";
  releaser.join();
  EXPECT_TRUE(watch.expired()) << "a dropped task kept its captures";
  auto r = s->Post([&](const Context&) { later++; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStrandClosed));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(later, 0);
}

TEST(Strand, CloseFromInsideATaskDoesNotWaitForItself) {
  Pool p(1);
  auto s = Strand::New(p.pool);
  std::atomic<bool> done{false};
  std::atomic<int> after{0};
  ASSERT_TRUE(s->TryPost([&](const Context&) {
    s->Close();
    done = true;
  }));
  ASSERT_TRUE(s->TryPost([&](const Context&) { after++; }) || true);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(after, 0);
  EXPECT_TRUE(s->Closed());
}

TEST(Strand, AStoppedPoolClosesTheStrand) {
  auto pool = std::make_unique<Pool>(1);
  auto s = Strand::New(pool->pool);
  ASSERT_TRUE(pool->pool.Stop());
  auto r = s->Post([](const Context&) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(s->Closed());
}

// A pool that stops with the strand's drain still in its queue: the strand
// closes and lets go of its waiting tasks, even one that holds what holds
// the strand (a transport and its strand, say).
TEST(Strand, APoolThatStopsWithTheDrainQueuedLetsGoOfTheWaitingTasks) {
  Pool p(1);
  std::atomic<bool> busy{false};
  // The one worker is taken until the stop, so the drain waits.
  ASSERT_TRUE(p.pool.TrySubmit([&](const Context& ctx) {
    busy = true;
    ctx.Wait();
  }));
  ASSERT_TRUE(WaitUntil([&] { return busy.load(); }));
  struct Holder {
    std::shared_ptr<Strand> strand;
  };
  auto strand = Strand::New(p.pool);
  auto holder = std::make_shared<Holder>(Holder{strand});
  std::weak_ptr<Holder> watch = holder;
  ASSERT_TRUE(strand->Post([holder](const Context&) {}));
  holder.reset();
  ASSERT_TRUE(p.pool.Stop());
  EXPECT_TRUE(strand->Closed());
  strand.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace nw
