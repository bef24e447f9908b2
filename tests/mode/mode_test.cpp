#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mode/mode.hpp"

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

TEST(PreventSleep, CallsUntilTheContextEnds) {
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::atomic<int> calls{0};
  nw::mode::PreventSleepWith(ctx, 5ms, [&] { ++calls; });
  while (calls < 3) std::this_thread::sleep_for(1ms);
  cancel();
  std::this_thread::sleep_for(20ms);
  int after = calls;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls, after);
}
