/*
 * Checks an event counter whose text shows the sums of the last 1, 5 and 15 minutes, by manual
 * shifts, on a fake clock and from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "eventstat/eventstat.hpp"
#include "support/fake_time.hpp"

namespace {

using namespace std::chrono_literals;

TEST(EventStatistics, SumsFollowTheShifts) {
  auto s = nw::eventstat::EventStatistics::New();
  EXPECT_EQ(s->LoadString(), "0:0:0");
  for (int i = 0; i < 5; ++i) s->AddEvent();
  EXPECT_EQ(s->LoadString(), "5:5:5");
  s->Shift();
  EXPECT_EQ(s->LoadString(), "0:5:5");
  s->AddEvent();
  for (int i = 0; i < 4; ++i) s->Shift();
  // The first five events are five shifts old and have left the middle sum; the sixth, four shifts
  // old, is still in it. The last sum holds all 6.
  EXPECT_EQ(s->LoadString(), "0:1:6");
  for (int i = 0; i < 10; ++i) s->Shift();
  EXPECT_EQ(s->LoadString(), "0:0:1");
  s->Shift();
  EXPECT_EQ(s->LoadString(), "0:0:0");
}

TEST(EventStatistics, MinutesMoveOnTheClockUntilTheContextEnds) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto s = nw::eventstat::EventStatistics::New({.Time = time});
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  s->Start(ctx);
  s->AddEvent();
  time->Advance(59s);
  EXPECT_EQ(s->LoadString(), "1:1:1");
  time->Advance(1s);
  EXPECT_EQ(s->LoadString(), "0:1:1");
  time->Advance(4min);
  EXPECT_EQ(s->LoadString(), "0:0:1");
  cancel();
  // Cancelling must remove the timer at once, or the next Advance would age the event.
  EXPECT_EQ(time->PendingTimers(), 0u);
  time->Advance(20min);
  EXPECT_EQ(s->LoadString(), "0:0:1");
}

TEST(EventStatistics, CountsFromManyThreads) {
  auto s = nw::eventstat::EventStatistics::New();
  s->Start(nw::Context::Background());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) s->AddEvent();
    });
  for (auto& t : ts) t.join();
  // The widest sum is read, so a real minute passing during the run cannot drop events from it.
  EXPECT_EQ(s->Last15Minutes(), 4000);
  s.reset();  // stops the ticker
}

}  // namespace
