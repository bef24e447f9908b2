/*
 * Checks how version strings are ordered and how version numbers and booleans are parsed, down to
 * the exact error text.
 */
#include <gtest/gtest.h>

#include "util/format.hpp"
#include "util/version.hpp"

// Parts compare as numbers, so 10.12.1 is above 10.9.5 because 12 exceeds 9. A missing part ranks
// below a zero: 1.2 comes before 1.2.0.
TEST(CompareVersion, Table) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"10.12.1", "10.9.5", 1},   {"1.2", "1.2.0", -1},          {"9.80", "9.80", 0},
      {"CVP-1.2", "CVP-1.10", -1}, {"CVP-1.2", "1.2", 1},          {"11.5_alpha", "11.5", 0},
      {"11.8.61_beta1", "11.8.61", 1}, {"11.8.61_beta1", "11.8.62", -1}, {"10.12.1b", "10.12.10", 1},
      {"", "1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(CompareVersion, Between) {
  // The lower bound itself is outside the range.
  EXPECT_FALSE(nw::Between("1.5", "1.5", "2.0"));
  EXPECT_TRUE(nw::Between("1.6", "1.5", "2.0"));
}

TEST(GetSemanticVersion, StopsAtFirstBadPart) {
  std::vector<int64_t> got;
  auto r = nw::GetSemanticVersion("1.x.3", &got);
  ASSERT_FALSE(r);
  // The 1 parsed before the failure stays in the output; the 3 after it is not added.
  EXPECT_EQ(got, std::vector<int64_t>{1});
  EXPECT_EQ(r.error().Message(), "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_FALSE(nw::IsSemanticVersion(""));
  // A part may carry a sign.
  EXPECT_TRUE(nw::IsSemanticVersion("-1.+2"));
}

TEST(ParseBool, GoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(nw::ParseBool(t).value(), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(nw::ParseBool(f).value(), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    auto r = nw::ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), nw::Sprintf("strconv.ParseBool: parsing %q: invalid syntax", bad));
  }
}
