// JSON reading and writing: numbers as JavaScript prints them, strings with
// the escapes and the replacement of invalid UTF-8, and bounded nesting.
#include <gtest/gtest.h>

#include "graphql/json.hpp"

namespace nw::graphql {
namespace {

// The table sits on the points where the notation changes. 1e20 is written out in full and 1e21
// gets an exponent; at the small end -0.000001 stays plain while 1e-7 does not. 9007199254740993
// is 2^53 + 1, which a double cannot hold, so it is already ...992 before printing. Negative zero
// loses its sign.
TEST(JSON, NumbersAsJavaScriptPrintsThem) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123.456, "123.456"},
      {-0.000001, "-0.000001"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5e-5, "0.000025"},
      {1e15, "1000000000000000"},
      {123456789012.34567, "123456789012.34567"},
      {1.005, "1.005"},
      {-42, "-42"},
      {3.14159, "3.14159"},
      {1e20, "100000000000000000000"},
      {0.000123, "0.000123"},
      {9007199254740993.0, "9007199254740992"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.0, "0"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    AppendJSONNumber(out, v);
    EXPECT_EQ(out, want) << v;
  }
}

TEST(JSON, StringsAndRoundTrips) {
  std::string out;
  // The valid pair C3 A9 passes through unescaped, while the lone FF becomes U+FFFD, the bytes EF
  // BF BD.
  AppendJSONString(out, "a\"b\\c\n\x01\xC3\xA9\xFF long enough to take the word path");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\xEF\xBF\xBD long enough to take the word path\"");
  auto v = ParseJSON(R"( {"a": [1, 2.5, -3e2, "x\u00e9\ud83d\ude00", true, null, {}], "a": "last"} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(ToJSON(*v), "{\"a\":\"last\"}");  // a repeated member keeps the last value
  // The first number is 2^63 - 1, the largest int64. The next one no longer fits and falls back to
  // a float.
  v = ParseJSON(R"([9223372036854775807, 9223372036854775808, "\ud83d\ude00"])");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->AsList()[0].IsInt());
  EXPECT_TRUE(v->AsList()[1].IsFloat());
  EXPECT_EQ(v->AsList()[2].AsString(), "\xF0\x9F\x98\x80");
}

TEST(JSON, RefusesMalformedAndTooDeepInput) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"\x01\"", "\"\xC3\"", "tru", "[1] 2", "\"\\x\""}) {
    EXPECT_FALSE(ParseJSON(bad)) << bad;
  }
  // 129 levels are refused. Dropping one bracket at either end with substr(1, 256) leaves 128,
  // which must pass.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(ParseJSON(deep));
  EXPECT_TRUE(ParseJSON(deep.substr(1, 256)));
}

}  // namespace
}  // namespace nw::graphql
