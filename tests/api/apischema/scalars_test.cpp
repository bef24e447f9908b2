/*
 * Checks the JSON forms of the DayTime and Time scalars directly on their codecs, without the
 * GraphQL engine. Reading is looser than writing: several spellings of one time of day are
 * accepted, but each is written back in a single form. The zone test changes the TZ variable for
 * the whole process and has to restore it before other tests run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "api/schema/scalars.hpp"
#include "util/format.hpp"

using nlohmann::json;
using nw::apischema::DayTime;
using nw::apischema::Time;
using namespace std::chrono_literals;

TEST(DayTime, ReadsHourAndMinute) {
  // Extra zeros and a sign are accepted: 007:05 reads as 7 and 5, and -0:30 as 0 and 30 because
  // minus zero is still zero.
  struct Case {
    const char* in;
    unsigned hour, minute;
  } cases[] = {
      {"00:00", 0, 0}, {"12:30", 12, 30}, {"23:59", 23, 59}, {"24:00", 24, 0},
      {"7:5", 7, 5},   {"+7:05", 7, 5},   {"007:05", 7, 5},  {"-0:30", 0, 30},
  };
  for (const auto& c : cases) {
    auto d = DayTime::UnmarshalGQL(json(c.in));
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, (DayTime{c.hour, c.minute})) << c.in;
  }
}

TEST(DayTime, RefusesOtherForms) {
  // The last entry has an hour too large for 64 bits and must end in the same refusal as plain bad
  // text, not in a wrapped number.
  const char* cases[] = {"24:01", "25:00", "12:60", "-1:30", "12",   "12:00:00", "",    "7 :05", "7: 05",
                         ":",     "12:",   ":30",   "+:30",  "a1:00", "12:3x",   "1e1:00", "99999999999999999999:00"};
  for (const char* c : cases) {
    auto d = DayTime::UnmarshalGQL(json(c));
    ASSERT_FALSE(d) << c;
    EXPECT_EQ(d.error().Message(), "DayTime must be on the form HH:MM") << c;
  }
}

TEST(DayTime, RefusesValuesThatAreNotStrings) {
  // The number 1200 and the array [12, 0] are not taken as times. They get a message of their own,
  // apart from that for a badly formed string.
  for (const json& v : {json(1200), json(12.5), json(nullptr), json(true), json::array({12, 0}), json::object()}) {
    auto d = DayTime::UnmarshalGQL(v);
    ASSERT_FALSE(d) << v.dump();
    EXPECT_EQ(d.error().Message(), "DayTime must be a string") << v.dump();
  }
}

TEST(DayTime, WritesTwoDigitsEach) {
  EXPECT_EQ(DayTime(7, 5).MarshalGQL(), json("07:05"));
  EXPECT_EQ(DayTime(0, 0).MarshalGQL(), json("00:00"));
  EXPECT_EQ(DayTime(24, 0).MarshalGQL(), json("24:00"));
  EXPECT_EQ(nw::Sprintf("%v", DayTime(9, 45)), "09:45");
  // What is read comes back in the written form.
  EXPECT_EQ(DayTime::UnmarshalGQL(json("7:5"))->MarshalGQL(), json("07:05"));
  EXPECT_EQ(DayTime::UnmarshalGQL(json("+7:05"))->MarshalGQL(), json("07:05"));
}

namespace {
// Dereferences the parse result unchecked, so it may be given only valid RFC 3339 text.
nw::TimePoint At(const char* rfc3339) { return *nw::ParseRFC3339(rfc3339); }
}  // namespace

TEST(Time, WritesRFC3339WithTrimmedFraction) {
  struct Case {
    nw::TimePoint t;
    const char* want;
  } cases[] = {
      {At("2024-05-31T12:00:00Z"), "2024-05-31T12:00:00Z"},
      {At("2024-05-31T12:00:01.5Z"), "2024-05-31T12:00:01.5Z"},
      {At("2024-05-31T12:00:01.123456789Z"), "2024-05-31T12:00:01.123456789Z"},
      {At("2024-05-31T12:00:01.100Z"), "2024-05-31T12:00:01.1Z"},
      {At("2002-10-02T10:00:00-05:00"), "2002-10-02T15:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ((Time{c.t}).MarshalGQL(), json(c.want)) << c.want;
}

TEST(Time, WritesTheLocalZoneAsAnOffset) {
  const char* old = std::getenv("TZ");
  // Copied into a string, because the pointer from getenv may no longer hold the old value after
  // setenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "<-05>5", 1);
  ::tzset();
  // In a POSIX TZ value a positive offset lies west of UTC, so 5 means -05:00 and 15:00Z is
  // written as 10:00. The check does not end the test on failure, so the zone below is restored
  // either way.
  EXPECT_EQ((Time{At("2002-10-02T15:00:00Z"), false}).MarshalGQL(), json("2002-10-02T10:00:00-05:00"));
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Time, ZeroTimeIsNull) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.MarshalGQL(), json(nullptr));
}

TEST(Time, Reads) {
  auto t = Time::UnmarshalGQL(json("2024-05-31T12:00:01.5+02:00"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->MarshalGQL(), json("2024-05-31T10:00:01.5Z"));
  auto n = Time::UnmarshalGQL(json(1717156801));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "Time must be a string");
  // A blank in place of the T, no seconds and no offset: the text is not RFC 3339.
  EXPECT_FALSE(Time::UnmarshalGQL(json("2024-05-31 12:00")));
}
