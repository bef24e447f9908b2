/*
 * Checks when a Batch passes its collected keys to the callback: on reaching the size limit, at
 * the end of the interval, and not after Close. Recorder keeps each hand-over and its thread, and
 * the tests compare batch sizes. A signal is taken from WaitUntilTrigger before the hand-over it
 * has to report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "batching/batch.hpp"

using namespace std::chrono_literals;
using nw::batching::Batch;
using nw::batching::KeyWithData;

namespace {

// Records every hand-over.
struct Recorder {
  // Hand-overs arrive on the adding thread or on another one, so the lists are guarded.
  std::mutex mu;
  std::vector<std::vector<KeyWithData>> batches;
  std::vector<std::thread::id> threads;
  // The callback keeps a pointer to the Recorder, which the tests therefore declare before the
  // batch, so that it is destroyed after it.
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

std::vector<std::string> Keys(int from, int to) {
  std::vector<std::string> k;
  for (int i = from; i < to; ++i) k.push_back("k" + std::to_string(i));
  return k;
}

}  // namespace

TEST(Batch, SizeLimitHandsOverOnTheAddingThread) {
  Recorder r;
  auto b = Batch::NewBatch(50ms, 3, std::any(), r.Func());
  b->Add("a");
  b->Add("b");
  b->Add("c");
  ASSERT_EQ(r.Sizes(), std::vector<size_t>{3});
  EXPECT_EQ(r.threads[0], std::this_thread::get_id());
  auto sig = b->WaitUntilTrigger();
  b->Add("d");
  ASSERT_TRUE(sig->WaitFor(5s));  // by the interval
  EXPECT_EQ(r.Sizes(), (std::vector<size_t>{3, 1}));
  EXPECT_NE(r.threads[1], std::this_thread::get_id());
}

TEST(Batch, RepeatedKeyGoesOnceWithItsLastData) {
  Recorder r;
  auto b = Batch::NewBatch(300ms, 100, std::any(), r.Func());
  auto sig = b->WaitUntilTrigger();
  // 150 additions exceed the limit of 100, yet they are one distinct key, so the size limit is not
  // reached.
  for (int i = 0; i < 150; ++i) b->AddWithData("same", i);
  EXPECT_TRUE(r.Sizes().empty());
  ASSERT_TRUE(sig->WaitFor(5s));
  ASSERT_EQ(r.Sizes(), std::vector<size_t>{1});
  EXPECT_EQ(std::any_cast<int>(r.batches[0][0].AssociatedData), 149);
}

TEST(Batch, AddMultipleSplitsAtTheLimit) {
  struct Case {
    int pending, added;
    // Both lists are cumulative: 250 keys at a limit of 100 give two batches of 100 at once, and
    // the interval adds the remaining 50.
    std::vector<size_t> at_once, after_interval;
  } cases[] = {
      {0, 250, {100, 100}, {100, 100, 50}},
      {30, 70, {}, {100}},  // filled exactly: not handed over at once
  };
  for (const auto& c : cases) {
    Recorder r;
    // Long enough that no interval ends before the checks of what went at once.
    auto b = Batch::NewBatch(400ms, 100, std::any(), r.Func());
    b->AddMultiple(Keys(0, c.pending));
    auto sig = b->WaitUntilTrigger();
    // Numbering from 1000 keeps these keys distinct from the pending ones, so 30 and 70 really
    // make 100.
    b->AddMultiple(Keys(1000, 1000 + c.added));
    EXPECT_EQ(r.Sizes(), c.at_once);
    if (c.at_once.empty()) {
      ASSERT_TRUE(sig->WaitFor(5s));
    }
    // Wait for the interval's hand-over.
    for (int i = 0; i < 1000 && r.Sizes().size() < c.after_interval.size(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.Sizes(), c.after_interval);
  }
}

TEST(Batch, NoSizeLimit) {
  Recorder r;
  // A limit of 0 means none: 500 keys wait for the interval.
  auto b = Batch::NewBatch(300ms, 0, std::any(), r.Func());
  auto sig = b->WaitUntilTrigger();
  b->AddMultiple(Keys(0, 500));
  EXPECT_TRUE(r.Sizes().empty());
  ASSERT_TRUE(sig->WaitFor(5s));
  EXPECT_EQ(r.Sizes(), std::vector<size_t>{500});
}

TEST(Batch, DefaultDataIsAttached) {
  Recorder r;
  // With an interval of an hour, only the size limit of 2 can cause this hand-over.
  auto b = Batch::NewBatch(1h, 2, std::string("dflt"), r.Func());
  b->AddMultiple({"x"});
  b->Add("y");
  ASSERT_EQ(r.Sizes(), std::vector<size_t>{2});
  for (auto& kd : r.batches[0]) EXPECT_EQ(std::any_cast<std::string>(kd.AssociatedData), "dflt");
}

TEST(Batch, CloseSilencesTheCallbackButSignalsStillFire) {
  Recorder r;
  auto b = Batch::NewBatch(30ms, 2, std::any(), r.Func());
  b->Add("held");
  b->Close();
  auto sig = b->WaitUntilTrigger();
  b->Add("a");
  b->Add("b");  // a hand-over to the silent callback
  EXPECT_TRUE(sig->Fired());
  EXPECT_TRUE(r.Sizes().empty());
}
