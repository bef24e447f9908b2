#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/flags.hpp"

using nw::app::Flags;
using nw::app::ParseFlags;
using nw::app::ParseOutcome;

TEST(Flags, Forms) {
  Flags f;
  auto r = ParseFlags({"--install", "-upgradedb=40", "-track", "beta", "--autoupdate=false", "-set_proxy=", "rest", "-version"}, &f);
  ASSERT_EQ(r.kind, ParseOutcome::Ok) << r.message;
  EXPECT_TRUE(f.install);
  EXPECT_EQ(f.upgradedb, 40);
  EXPECT_EQ(f.track, "beta");
  EXPECT_FALSE(f.autoupdate);
  EXPECT_EQ(f.set_proxy, "");  // given, and empty
  EXPECT_FALSE(f.version);     // parsing stopped at "rest"
  EXPECT_EQ(f.rest, (std::vector<std::string>{"rest", "-version"}));
}

TEST(Flags, Defaults) {
  Flags f;
  ASSERT_EQ(ParseFlags({}, &f).kind, ParseOutcome::Ok);
  EXPECT_TRUE(f.autoupdate);
  EXPECT_EQ(f.deltapublishtimeoute, 10);
  EXPECT_EQ(f.cloudenv, "prod");
  EXPECT_EQ(f.set_proxy, nw::app::kNoValue);
  EXPECT_EQ(f.publish_log, nw::app::kNoValue);
}

TEST(Flags, Refusals) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string message;
  } cases[] = {
      {{"-nope"}, ParseOutcome::Bad, "flag provided but not defined: -nope"},
      {{"-upgradedb=x"}, ParseOutcome::Bad, "invalid value \"x\" for flag -upgradedb: parse error"},
      {{"-version=maybe"}, ParseOutcome::Bad, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-track"}, ParseOutcome::Bad, "flag needs an argument: -track"},
      {{"-h"}, ParseOutcome::Help, ""},
      {{"--help"}, ParseOutcome::Help, ""},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = ParseFlags(c.args, &f);
    EXPECT_EQ(r.kind, c.kind) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Flags, UsageListsEveryOptionWithItsHelp) {
  std::string u = nw::app::Usage("nodeward");
  for (const char* s : {"-autoupdate\n    \tAuto updates this program if true (default true)",
                        "-track string\n    \tSet a specific track (stable|beta|alpha|nightly|experimental-*)",
                        "-upgradedb int\n    \tUpgrade the database to the specified version",
                        "-set_proxy string\n    \tSet proxy in config file (default \"_NO_VALUE_\")"})
    EXPECT_NE(u.find(s), std::string::npos) << s;
}

TEST(Commands, PrecedenceRunsExactlyOne) {
  std::vector<std::string> ran;
  auto rec = [&](const char* n, int code) { return [&ran, n, code](const Flags&) { ran.push_back(n); return code; }; };
  nw::app::CommandSet c;
  c.mdns = rec("mdns", 0);
  c.ssdp = rec("ssdp", 0);
  c.install = rec("install", 0);
  c.upgradedb = rec("upgradedb", 0);
  c.vercheck = rec("vercheck", 1);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" = none ran
    int code;
  } cases[] = {
      {{"-install", "-version"}, "install", 0},
      {{"-mdns", "-ssdp", "-install"}, "mdns", 0},
      {{"-upgradedb=0"}, "", 0},
      {{"-upgradedb=-3"}, "", 0},
      {{"-upgradedb=40", "-vercheck"}, "upgradedb", 0},
      {{"-vercheck"}, "vercheck", 1},
      {{}, "", 0},
  };
  for (const auto& k : cases) {
    ran.clear();
    Flags f;
    ASSERT_EQ(ParseFlags(k.args, &f).kind, ParseOutcome::Ok);
    auto r = nw::app::RunDiscoveryCommands(f, c);
    if (!r.ran) r = nw::app::ExecuteFlagCommands(f, c);
    EXPECT_EQ(r.ran, !k.want.empty());
    EXPECT_EQ(r.exitCode, k.code);
    EXPECT_EQ(ran, k.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.want});
  }
}

TEST(Commands, MissingActionsFail) {
  Flags f;
  f.stop = true;
  auto r = nw::app::ExecuteFlagCommands(f, nw::app::CommandSet{});
  EXPECT_TRUE(r.ran);
  EXPECT_NE(r.exitCode, 0);
}
