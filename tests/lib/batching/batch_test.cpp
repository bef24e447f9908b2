/*
 * Drives Batch on a fake clock and checks when pending keys are handed over, on which thread and
 * with what data. A full batch is handed over inside the call that adds, while the end of the
 * interval is served by the batch's own thread. For the latter a test takes the signal from
 * WaitUntilTrigger before it advances the clock, and waits for it before it reads the Recorder,
 * since the hand-over runs concurrently. Clocked supplies a started batch, and tests about
 * starting late build theirs by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "batching/batch.hpp"
#include "support/fake_time.hpp"

using namespace std::chrono_literals;
using nw::batching::Batch;
using nw::batching::KeyWithData;

namespace {

// Records every hand-over.
struct Recorder {
  // Guards both vectors, because the callback may run on the adding thread or on the batch's.
  std::mutex mu;
  std::vector<std::vector<KeyWithData>> batches;
  // Entry i is the thread that handed over batches[i].
  std::vector<std::thread::id> threads;
  // The callback holds a plain pointer to this Recorder, so the Recorder has to outlive the batch.
  // The tests declare it first for that reason.
  nw::batching::TriggerFunc Func() {
    return [this](std::vector<KeyWithData> items) {
      std::lock_guard l(mu);
      batches.push_back(std::move(items));
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<size_t> Sizes() {
    std::lock_guard l(mu);
    std::vector<size_t> s;
    for (auto& b : batches) s.push_back(b.size());
    return s;
  }
};

// A batch on a fake clock, with its hand-over thread started.
struct Clocked {
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<Batch> New(std::chrono::nanoseconds interval, size_t maxSize, std::any dflt,
                             nw::batching::TriggerFunc f) {
    auto b = Batch::NewBatch(interval, maxSize, std::move(dflt), std::move(f), time);
    EXPECT_TRUE(b->Start(nw::Context::Background()));
    return b;
  }
};

// The upper bound is left out: Keys(0, 3) gives k0, k1 and k2, and Keys(0, 0) gives nothing.
std::vector<std::string> Keys(int from, int to) {
  std::vector<std::string> k;
  for (int i = from; i < to; ++i) k.push_back("k" + std::to_string(i));
  return k;
}

}  // namespace

TEST(Batch, SizeLimitHandsOverOnTheAddingThread) {
  Recorder r;
  Clocked c;
  auto b = c.New(5s, 3, std::any(), r.Func());
  b->Add("a");
  b->Add("b");
  b->Add("c");
  ASSERT_EQ(r.Sizes(), std::vector<size_t>{3});
  EXPECT_EQ(r.threads[0], std::this_thread::get_id());
  EXPECT_EQ(c.time->PendingTimers(), 0u);  // the size hand-over stopped the timer
  auto sig = b->WaitUntilTrigger();
  b->Add("d");
  // "d" begins a full interval of its own, so one millisecond short of 5s nothing may happen yet.
  c.time->Advance(4999ms);
  EXPECT_FALSE(sig->Fired());
  c.time->Advance(1ms);
  ASSERT_TRUE(sig->WaitFor(5s));  // by the interval, on the batch's thread
  EXPECT_EQ(r.Sizes(), (std::vector<size_t>{3, 1}));
  EXPECT_NE(r.threads[1], std::this_thread::get_id());
}

TEST(Batch, IntervalsWaitForTheStartAndEndWithTheContext) {
  Recorder r;
  auto time = std::make_shared<nwtest::FakeTime>();
  auto b = Batch::NewBatch(5s, 0, std::any(), r.Func(), time);
  auto sig = b->WaitUntilTrigger();
  b->Add("early");
  time->Advance(10s);
  EXPECT_FALSE(sig->Fired());  // not started: the interval's end waits
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  ASSERT_TRUE(b->Start(ctx));
  ASSERT_TRUE(sig->WaitFor(5s));
  EXPECT_EQ(r.Sizes(), std::vector<size_t>{1});
  cancel();
  ASSERT_TRUE(b->Stop(5s));
  b->Add("late");
  time->Advance(10s);
  EXPECT_EQ(r.Sizes(), std::vector<size_t>{1});
}

TEST(Batch, RepeatedKeyGoesOnceWithItsLastData) {
  Recorder r;
  Clocked c;
  auto b = c.New(5s, 100, std::any(), r.Func());
  auto sig = b->WaitUntilTrigger();
  // The limit counts distinct keys: 150 additions pass 100, but only one key is pending.
  for (int i = 0; i < 150; ++i) b->AddWithData("same", i);
  EXPECT_TRUE(r.Sizes().empty());
  c.time->Advance(5s);
  ASSERT_TRUE(sig->WaitFor(5s));
  ASSERT_EQ(r.Sizes(), std::vector<size_t>{1});
  EXPECT_EQ(std::any_cast<int>(r.batches[0][0].AssociatedData), 149);
}

TEST(Batch, AddMultipleSplitsAtTheLimit) {
  struct Case {
    int pending, added;
    // The first list is what AddMultiple hands over before it returns, the second is the total
    // after the interval. With 250 keys two full batches go at once and 50 stay. Add differs: it
    // hands over as soon as the limit is reached.
    std::vector<size_t> at_once, after_interval;
  } cases[] = {
      {0, 250, {100, 100}, {100, 100, 50}},
      {30, 70, {}, {100}},  // filled exactly: not handed over at once
  };
  for (const auto& c : cases) {
    Recorder r;
    Clocked clock;
    auto b = clock.New(5s, 100, std::any(), r.Func());
    b->AddMultiple(Keys(0, c.pending));
    // Numbered from 1000 so that no key repeats a pending one, which would merge the two and lower
    // the count.
    b->AddMultiple(Keys(1000, 1000 + c.added));
    EXPECT_EQ(r.Sizes(), c.at_once);
    // The interval's hand-over, on the batch's own thread.
    auto interval = b->WaitUntilTrigger();
    clock.time->Advance(5s);
    ASSERT_TRUE(interval->WaitFor(5s));
    EXPECT_EQ(r.Sizes(), c.after_interval);
  }
}

TEST(Batch, NoSizeLimit) {
  Recorder r;
  Clocked c;
  auto b = c.New(5s, 0, std::any(), r.Func());
  auto sig = b->WaitUntilTrigger();
  b->AddMultiple(Keys(0, 500));
  EXPECT_TRUE(r.Sizes().empty());
  c.time->Advance(5s);
  ASSERT_TRUE(sig->WaitFor(5s));
  EXPECT_EQ(r.Sizes(), std::vector<size_t>{500});
}

TEST(Batch, DefaultDataIsAttached) {
  Recorder r;
  Clocked c;
  // The interval of an hour never ends here, so only the limit of 2 can cause the hand-over.
  auto b = c.New(1h, 2, std::string("dflt"), r.Func());
  b->AddMultiple({"x"});
  b->Add("y");
  ASSERT_EQ(r.Sizes(), std::vector<size_t>{2});
  for (auto& kd : r.batches[0]) EXPECT_EQ(std::any_cast<std::string>(kd.AssociatedData), "dflt");
}

TEST(Batch, CloseSilencesTheCallbackButSignalsStillFire) {
  Recorder r;
  Clocked c;
  auto b = c.New(5s, 2, std::any(), r.Func());
  b->Add("held");
  b->Close();
  c.time->Advance(10s);
  auto sig = b->WaitUntilTrigger();
  b->Add("a");
  b->Add("b");  // a hand-over to the silent callback
  // Checked without waiting, because a hand-over by size has finished when Add returns.
  EXPECT_TRUE(sig->Fired());
  EXPECT_TRUE(r.Sizes().empty());
}

// A waiter whose hand-over never comes (the batch's thread has ended) is
// released by its context; one whose hand-over comes sees it fired.
TEST(Batch, AWaiterGivesUpWhenItsContextEnds) {
  Recorder r;
  Clocked c;
  auto b = c.New(5s, 0, std::any(), r.Func());
  auto fired = b->WaitUntilTrigger();
  b->Add("a");
  // Wait blocks this thread, so another one has to move the clock, and only once the interval's
  // timer exists.
  std::thread advance([&] {
    c.time->WaitForTimers(1);
    c.time->Advance(5s);
  });
  EXPECT_TRUE(fired->Wait(nw::Context::Background()));
  advance.join();

  ASSERT_TRUE(b->Stop(5s));
  auto never = b->WaitUntilTrigger();
  b->Add("b");
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::thread stop([&] { cancel(); });
  EXPECT_FALSE(never->Wait(ctx));
  stop.join();
  EXPECT_FALSE(never->Fired());
}
