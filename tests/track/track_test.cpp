#include <gtest/gtest.h>

#include "database/open.hpp"
#include "support/support.hpp"
#include "track/track.hpp"

using nw::track::Track;

TEST(Track, Parse) {
  struct Case {
    const char* text;
    bool ok;
    Track want;
  } cases[] = {
      {"stable", true, {"stable", ""}},  {"nightly", true, {"nightly", ""}},
      {"experimental-fw", true, {"experimental", "fw"}}, {"experimental-", false, {}},
      {"experimental", false, {}},       {"Stable", false, {}}, {"", false, {}},
  };
  for (const auto& c : cases) {
    auto t = nw::track::ParseTrack(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (t) {
      EXPECT_EQ(*t, c.want);
      EXPECT_EQ(t->String(), c.text);
    }
  }
}

TEST(Track, StoreAndRead) {
  nwtest::TempDir d;
  auto db = nw::database::MustOpenCreateDB(d.path);
  nwtest::LogCapture cap;
  EXPECT_EQ(nw::track::GetTrack(*db), Track{});  // nothing stored yet
  auto bad = nw::track::SetTrack(*db, "weekly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse track name, ", 0), 0u);
  ASSERT_TRUE(nw::track::SetTrack(*db, "experimental-x"));
  EXPECT_EQ(nw::track::GetTrack(*db), (Track{"experimental", "x"}));
  // A value written by other means that is not a track falls back to stable.
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SetValue("track", "weekly"));
    tx.MustCommit();
  }
  EXPECT_EQ(nw::track::GetTrack(*db), (Track{"stable", ""}));
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Error, "No valid track in db, fallback to stable: ").size(), 1u);
}
