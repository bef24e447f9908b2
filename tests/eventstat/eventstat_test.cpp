/*
 * Checks an event counter whose three sums cover the newest 1, 5 and 15 slots, with a shift
 * opening a new slot. One test shifts by hand to get exact sums; the other counts from several
 * threads while the counter shifts by itself.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "eventstat/eventstat.hpp"

namespace {

TEST(EventStatistics, SumsFollowTheShifts) {
  auto s = nw::eventstat::EventStatistics::New(false);
  EXPECT_EQ(s->LoadString(), "0:0:0");
  for (int i = 0; i < 5; ++i) s->AddEvent();
  EXPECT_EQ(s->LoadString(), "5:5:5");
  s->Shift();
  EXPECT_EQ(s->LoadString(), "0:5:5");
  s->AddEvent();
  // The five events are now five shifts old and leave the middle sum; the single one, four shifts
  // old, stays: 0:1:6.
  for (int i = 0; i < 4; ++i) s->Shift();
  EXPECT_EQ(s->LoadString(), "0:1:6");
  for (int i = 0; i < 10; ++i) s->Shift();
  EXPECT_EQ(s->LoadString(), "0:0:1");
  s->Shift();
  EXPECT_EQ(s->LoadString(), "0:0:0");
}

TEST(EventStatistics, CountsFromManyThreadsAndStopsItsThread) {
  auto s = nw::eventstat::EventStatistics::New();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) s->AddEvent();
    });
  for (auto& t : ts) t.join();
  // Only the longest sum is compared, as a shift during the test could already have emptied the
  // newest slot.
  EXPECT_EQ(s->Last15Minutes(), 4000);
  s.reset();  // joins the shift thread
}

}  // namespace
