/*
 * Checks durations and times against exact text and exact nanosecond counts, in both directions.
 * The environment test sets, reads and unsets one process-wide variable, so its steps depend on
 * their order.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/files.hpp"
#include "util/timeutil.hpp"

using namespace std::chrono_literals;

// Zero units inside a duration stay, as in 24h0m0s, while trailing zeros of a fraction go, so
// 3500ms ends as 3.5s.
TEST(Duration, GoText) {
  struct Case {
    nw::Nanos d;
    const char* want;
  } cases[] = {
      {0ns, "0s"}, {1h + 2min + 3500ms, "1h2m3.5s"}, {5min, "5m0s"}, {24h, "24h0m0s"},
      {1500us, "1.5ms"}, {100us, "100\xC2\xB5s"}, {10ns, "10ns"}, {-90s, "-1m30s"}, {62500ms, "1m2.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::FormatDuration(c.d), c.want);
}

TEST(Duration, Parse) {
  EXPECT_EQ(*nw::ParseDuration("90s"), 90s);
  EXPECT_EQ(*nw::ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*nw::ParseDuration("2.5s"), 2500ms);
  // Zero needs no unit, while 90 without one is refused below.
  EXPECT_EQ(*nw::ParseDuration("0"), 0ns);
  EXPECT_EQ(*nw::ParseDuration("-1.5h"), -90min);
  EXPECT_FALSE(nw::ParseDuration("90"));
  EXPECT_FALSE(nw::ParseDuration(""));
  EXPECT_FALSE(nw::ParseDuration("1x"));
}

TEST(EnvVarTime, UnsetSetAndBad) {
  ::unsetenv("NW_TEST_DUR");
  EXPECT_EQ(*nw::EnvVarTime("NW_TEST_DUR", 7s), 7s);
  ::setenv("NW_TEST_DUR", "90s", 1);
  EXPECT_EQ(*nw::EnvVarTime("NW_TEST_DUR", 7s), 90s);
  ::setenv("NW_TEST_DUR", "90", 1);
  try {
    nw::MustEnvVarTime("NW_TEST_DUR", 7s);
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_EQ(std::string(e.what()), "Couldn't parse string '90' as a duration: time: missing unit in duration \"90\"");
  }
  ::unsetenv("NW_TEST_DUR");
}

TEST(TimeText, StandardAndRFC3339) {
  auto t = nw::FromUnixNano(1714564800'050000000LL);  // 2024-05-01 12:00:00.05 UTC
  EXPECT_EQ(nw::FormatStdTime(t, true), "2024-05-01 12:00:00.05 +0000 UTC");
  EXPECT_EQ(nw::FormatRFC3339Nano(t), "2024-05-01T12:00:00.05Z");
  // This form drops the 50 ms.
  EXPECT_EQ(nw::FormatRFC3339(t), "2024-05-01T12:00:00Z");
  EXPECT_EQ(nw::FormatStdTime(nw::FromUnixNano(1714564800'000000000LL), true), "2024-05-01 12:00:00 +0000 UTC");
  // 14:00 at two hours east is 12:00 UTC, the same instant as t.
  auto p = nw::ParseRFC3339("2024-05-01T14:00:00.05+02:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t);
  EXPECT_FALSE(nw::ParseRFC3339("2024-02-30T00:00:00Z"));
  EXPECT_FALSE(nw::ParseRFC3339("2024-05-01 garbage"));
}
