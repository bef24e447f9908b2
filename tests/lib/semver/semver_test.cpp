/*
 * Checks parsing and ordering of versions, first with fixed tables and then against an independent
 * implementation. CompareVersions answers for a local and a remote version: 2 when the remote is
 * newer, 1 when they rank equal or the remote cannot be read, 0 when it is older. The last test
 * builds a list of versions, lets a node script rank every pair, and expects both Compare and
 * CompareVersions to agree with it.
 */
#include "semver/semver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/peer.hpp"
#include "support/support.hpp"

namespace {

using nw::semver::CompareVersions;

// The accepted forms are printed back without a leading v. The largest core number is
// 18446744073709551615, the maximum of uint64_t; one more is refused instead of wrapping round to
// 0.
TEST(Parse, AcceptsTheStandardsFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"1.0.0-alpha.10+build.5", "1.0.0-alpha.10+build.5"},
      {"1.0.0+001", "1.0.0+001"},  // build identifiers may have leading zeros
      {"1.0.0-0a.-", "1.0.0-0a.-"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", nullptr},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a_b", nullptr},
      {" 1.2.3", nullptr},
      {"", nullptr},
      {"vv1.2.3", nullptr},
  };
  for (const auto& c : cases) {
    auto v = nw::semver::Parse(c.text);
    if (!c.canonical) {
      ASSERT_FALSE(v) << c.text;
      // Every refusal must carry the same sentinel error, so callers can test for it without
      // reading the message.
      EXPECT_TRUE(v.error().Is(nw::semver::ErrInvalidSemVer)) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.canonical);
  }
}

TEST(NewOldVersion, FindsTheFirstFourNumbers) {
  // "7.1" has too few numbers and is passed over. Of the two full matches the first wins, and the
  // "-x" after it does not matter.
  auto v = nw::semver::NewOldVersion("build 7.1 of 10.2.3.44-x 5.6.7.8");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::array<uint64_t, 4>{10, 2, 3, 44}));
  auto w = nw::semver::NewOldVersion("1.2.3");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "no matching version");
}

TEST(CompareVersions, ReleaseTable) {
  // Must exist before the comparisons run, as the errors they log are checked at the end.
  nwtest::LogCapture logs;
  struct Case {
    const char *local, *remote;
    int want;
  } cases[] = {
      {"3.272.0", "3.273.0", 2},
      {"3.273.0", "3.272.0", 0},
      {"3.272.0", "3.272.0", 1},
      {"3.272.0", "3.272.0+other", 1},      // build metadata does not count
      {"3.272.0", "3.273.0-alpha.1", 2},    // a pre-release of a higher version is newer
      {"3.272.0", "3.272.0-rc.1", 0},       // a pre-release precedes its release
      {"1.0.0-alpha.2", "1.0.0-alpha.10", 2},  // numeric identifiers as numbers
      {"not a version", "3.272.0", 2},
      {"2.5.0.0", "3.1.0.0", 2},
      {"3.1.0.0", "2.5.0.0", 0},
      {"3.1.7.7", "3.1.0.0", 1},  // only the first two numbers count
      {"3.1.0.0", "3.2.0.0", 2},
      {"garbage", "3.1.0.0", 2},
      {"3.272.0", "garbage", 1},
      {"3.272.0", "1.2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.local, c.remote), c.want) << c.local << " vs " << c.remote;
  auto errors = logs.Find(nw::log::LogLevel::Error, "was not able to parse remote version");
  // Two rows have an unreadable remote, "garbage" and "1.2". The rows with an unreadable local
  // version add nothing to this count.
  ASSERT_EQ(errors.size(), 2u);
  // The reason at the end is the one NewOldVersion gives, so the four-number form was tried before
  // giving up.
  EXPECT_EQ(errors[0], "was not able to parse remote version garbage, no matching version");
}

// Versions with every kind of part: cores that differ in each number, and
// pre-release identifiers that are numeric, alphanumeric, of several
// lengths and counts, with and without build metadata.
std::vector<std::string> GeneratedVersions() {
  const char* cores[] = {"0.0.0", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0", "10.0.0"};
  const char* pres[] = {"",        "-alpha",  "-alpha.1", "-alpha.2", "-alpha.10", "-alpha.beta", "-beta",
                        "-beta.2", "-beta.11", "-rc.1",   "-1",       "-2",        "-10",         "-0a",
                        "-a-b",    "-alpha.-", "-alpha.1.1", "-A", "-Z.z"};
  const char* builds[] = {"", "+build.5", "+001"};
  std::vector<std::string> out;
  // Each of the 7 cores is joined with each of the 19 pre-release parts, and 1.0.0 also gets the
  // two build parts: 7 * 19 + 2 * 19 = 171 versions, hence 29241 ordered pairs for the oracle.
  for (const char* c : cores)
    for (const char* p : pres)
      for (size_t b = 0; b < std::size(builds); ++b)
        // Build parts on a third of them keep the table small.
        if (b == 0 || (std::string(c) == "1.0.0")) out.push_back(std::string(c) + p + builds[b]);
  return out;
}

TEST(CompareVersions, AgreesWithNpmSemver) {
  if (!nwtest::HaveTool("node") ||
      !std::ifstream(std::string(NW_SOURCE_DIR) + "/tests/node_modules/semver/package.json").good())
    NW_PEER_MISSING("node with npm semver (tests/node_modules) is not installed");
  auto versions = GeneratedVersions();
  nwtest::TempDir dir;
  std::ofstream(dir.File("in.json")) << nlohmann::json(versions).dump();
  int st = 0;
  // The command changes to the tests directory first, so that the relative script path resolves
  // there. The versions go in as a JSON list on standard input and the verdicts come back as JSON
  // on standard output.
  std::string out = nwtest::Run("cd " + nwtest::ShellQuote(std::string(NW_SOURCE_DIR) + "/tests") + " && node " +
                                    nwtest::ShellQuote("lib/semver/oracle.js") + " < " + nwtest::ShellQuote(dir.File("in.json")),
                                &st);
  ASSERT_EQ(st, 0) << out;
  auto oracle = nlohmann::json::parse(out);
  for (size_t i = 0; i < versions.size(); ++i) {
    // The oracle must accept the version too; otherwise its row would say nothing about the order.
    ASSERT_TRUE(oracle["valid"][i].get<bool>()) << versions[i];
    auto a = nw::semver::Parse(versions[i]);
    ASSERT_TRUE(a) << versions[i];
    for (size_t j = 0; j < versions.size(); ++j) {
      // Row i, column j holds -1, 0 or 1 for versions i and j. CompareVersions counts the other
      // way and from 0, hence 1 - want: -1 becomes 2 (remote newer), 0 becomes 1 and 1 becomes 0.
      int want = oracle["rows"][i][j].get<int>();
      auto b = nw::semver::Parse(versions[j]);
      ASSERT_EQ(nw::semver::Compare(*a, *b), want) << versions[i] << " vs " << versions[j];
      // local a, remote b: 2 when b follows a.
      ASSERT_EQ(CompareVersions(versions[i], versions[j]), 1 - want) << versions[i] << " vs " << versions[j];
    }
  }
}

}  // namespace
