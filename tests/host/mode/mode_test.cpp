#include <gtest/gtest.h>

#include "host/mode/mode.hpp"
#include "support/fake_time.hpp"

using namespace std::chrono_literals;

TEST(Mode, ExactTexts) {
  EXPECT_TRUE(nw::mode::Mode("quaybox").Quaybox());
  EXPECT_TRUE(nw::mode::Mode("cellbox").Cellbox());
  nw::mode::Mode other("Quaybox");
  EXPECT_FALSE(other.Quaybox());
  EXPECT_FALSE(other.Cellbox());
  EXPECT_EQ(nw::mode::Current().String(), "quaybox");
  EXPECT_EQ(nw::mode::kVersion, "3.272.0");
  EXPECT_EQ(nw::mode::kAPISchemaVersion, "10.0.2");
}

TEST(PreventSleep, CallsEveryMinuteUntilTheContextEnds) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  int calls = 0;
  nw::mode::SleepPrevention p({.Time = time, .SystemRequired = [&] { ++calls; }});
  p.Start(ctx);
  time->Advance(59s);
  EXPECT_EQ(calls, 0);  // the first call comes a full period after the start
  time->Advance(1s);
  EXPECT_EQ(calls, 1);
  time->Advance(120s);
  EXPECT_EQ(calls, 3);
  cancel();
  time->Advance(10min);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(time->PendingTimers(), 0u);
}
