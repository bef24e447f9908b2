/*
 * Checks how track names are parsed, printed and kept in the database. The parse cases go through
 * FromString and back through String, while the predicate cases build Track values directly. The
 * storage test runs SetTrack and GetTrack against a database in a temporary directory, and there
 * each step relies on what the one before left under the key "track".
 */
#include <gtest/gtest.h>

#include "host/track/track.hpp"
#include "storage/database/open.hpp"
#include "support/support.hpp"

using nw::track::Track;

// Matching is exact: another case, a leading space or a trailing newline is refused. The error
// quotes the text with escapes, so a newline shows as \n.
TEST(Track, FromString) {
  struct Case {
    std::string text;
    std::string err;  // "" when the text parses
    // Compared only when err is empty; the refused cases leave it at the default track.
    Track want;
  } cases[] = {
      {"stable", "", Track("stable")},
      {"beta", "", Track("beta")},
      {"alpha", "", Track("alpha")},
      {"nightly", "", Track("nightly")},
      {"experimental-fw", "", Track("experimental", "fw")},
      // The name may hold hyphens of its own.
      {"experimental-a-b", "", Track("experimental", "a-b")},
      {"experimental-", "empty name suffix: \"experimental-\"", {}},
      {"experimental", "invalid track name: \"experimental\"", {}},
      {"Stable", "invalid track name: \"Stable\"", {}},
      {" stable", "invalid track name: \" stable\"", {}},
      {"stable\n", "invalid track name: \"stable\\n\"", {}},
      {"", "invalid track name: \"\"", {}},
      {"weekly", "invalid track name: \"weekly\"", {}},
  };
  for (const auto& c : cases) {
    auto t = nw::track::FromString(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(*t, c.want);
      // The text form reads back as the same track.
      EXPECT_EQ(t->String(), c.text);
      EXPECT_EQ(*nw::track::FromString(t->String()), *t);
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
}

// A default Track is none of the kinds and prints as an empty string. It is also the one case here
// without automatic updates.
TEST(Track, Predicates) {
  struct Case {
    Track t;
    bool stable, beta, alpha, nightly, experimental;
    std::string experimentalName;
  } cases[] = {
      {Track(), false, false, false, false, false, ""},
      {Track("stable"), true, false, false, false, false, ""},
      {Track("beta"), false, true, false, false, false, ""},
      {Track("alpha"), false, false, true, false, false, ""},
      {Track("nightly"), false, false, false, true, false, ""},
      {Track("experimental", "x"), false, false, false, false, true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.String());
    EXPECT_EQ(c.t.Stable(), c.stable);
    EXPECT_EQ(c.t.Beta(), c.beta);
    EXPECT_EQ(c.t.Alpha(), c.alpha);
    EXPECT_EQ(c.t.Nightly(), c.nightly);
    EXPECT_EQ(c.t.Experimental(), c.experimental);
    EXPECT_EQ(c.t.ExperimentalName(), c.experimentalName);
    EXPECT_EQ(c.t.AutoUpdateAvailable(), c.stable || c.beta || c.alpha || c.nightly || c.experimental);
  }
  EXPECT_EQ(Track().String(), "");
}

TEST(Track, StoreAndRead) {
  nwtest::TempDir d;
  auto db = nw::database::MustOpenCreateDB(d.path);
  // Starts before the first read, so the check below can show that a missing value is not logged
  // as an error.
  nwtest::LogCapture cap;
  // A missing value gives the empty track, not stable. The fallback to stable is kept for a stored
  // text that does not parse.
  EXPECT_EQ(nw::track::GetTrack(*db), Track{});  // nothing stored yet
  EXPECT_TRUE(cap.Find(nw::log::LogLevel::Error, "track").empty());
  ASSERT_TRUE(nw::track::SetTrack(*db, "experimental-foo"));
  EXPECT_EQ(nw::track::GetTrack(*db), Track("experimental", "foo"));
  {
    auto tx = db->MustBegin(false);
    EXPECT_EQ(*tx.GetValue("track"), "experimental-foo");  // raw text, no JSON
    // Ends this transaction before SetTrack needs one of its own.
    tx.MustRollback();
  }
  // A refused text stores nothing.
  auto bad = nw::track::SetTrack(*db, "weekly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse track name, invalid track name: \"weekly\"");
  EXPECT_EQ(nw::track::GetTrack(*db), Track("experimental", "foo"));
  // A value written by other means that is not a track falls back to stable.
  {
    auto tx = db->MustBegin(true);
    // Writes the key directly, past the check in SetTrack, which would have refused this text.
    ASSERT_TRUE(tx.SetValue("track", "weekly"));
    tx.MustCommit();
  }
  EXPECT_EQ(nw::track::GetTrack(*db), Track("stable"));
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Error, "No valid track in db, fallback to stable: invalid track name: \"weekly\"").size(), 1u);
}
