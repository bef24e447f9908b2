#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/platform/firewall.hpp"
#include "host/platform/registry.hpp"
#include "host/platform/service.hpp"
#include "util/files.hpp"
#include "support/support.hpp"

namespace nw::platform {
namespace {

// Whole numbers are kept as decimal text; everything else is a value of
// another type, told apart from a missing key or value.
TEST(Registry, IntegerValues) {
  nwtest::TempDir dir;
  std::string path = dir.File("registry.json");
  std::ofstream(path) << R"({"K": {"port": "55756", "neg": "-3", "zero": "0", "text": "port", "big": "9223372036854775808",
                                  "num": 55756, "empty": "", "spaced": " 5"}, "L": 3})";
  Registry r(path);
  struct Case {
    std::string key, name;
    std::optional<int64_t> want;
    const Error* err;
  } cases[] = {
      {"K", "port", 55756, nullptr},
      {"K", "neg", -3, nullptr},
      {"K", "zero", 0, nullptr},
      {"K", "text", std::nullopt, &ErrRegistryUnexpectedType},
      {"K", "big", std::nullopt, &ErrRegistryUnexpectedType},
      {"K", "num", std::nullopt, &ErrRegistryUnexpectedType},
      {"K", "empty", std::nullopt, &ErrRegistryUnexpectedType},
      {"K", "spaced", std::nullopt, &ErrRegistryUnexpectedType},
      {"K", "absent", std::nullopt, &ErrRegistryNotFound},
      {"L", "port", std::nullopt, &ErrRegistryNotFound},
      {"M", "port", std::nullopt, &ErrRegistryNotFound},
  };
  for (const auto& c : cases) {
    auto v = r.GetInt(c.key, c.name);
    if (c.want) {
      ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
      EXPECT_EQ(*v, *c.want) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_TRUE(v.error().Is(*c.err)) << c.name << ": " << v.error().Message();
    }
  }
  // No file at all: nothing is there.
  Registry none(dir.File("absent.json"));
  auto v = none.GetInt("K", "port");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrRegistryNotFound));
}

}  // namespace
}  // namespace nw::platform

namespace nw::platform {
namespace {

// A start that the service manager did not make is interactive, terminal
// or not (this test runs without one); the files of the registry values and
// the firewall rules are in the data folder, the working folder then.
namespace fs = std::filesystem;

TEST(DataFolder, InteractiveWithoutTheServiceManagerAndFilesInTheDataFolder) {
  ::unsetenv("INVOCATION_ID");
  EXPECT_TRUE(IsInteractive());
  ::setenv("INVOCATION_ID", "4b2f", 1);
  EXPECT_FALSE(IsInteractive());
  ::unsetenv("INVOCATION_ID");

  nwtest::TempDir dir;
  auto before = Getwd();
  ASSERT_TRUE(before);
  ::unsetenv("NW_REGISTRY_FILE");
  ::unsetenv("NW_FIREWALL_FILE");
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  ASSERT_TRUE(Registry::Default().SetString("K", "v", "x"));
  FirewallRule rule;
  rule.Name = "r";
  ASSERT_TRUE(FirewallRules::Default().Add(rule));
  ASSERT_EQ(::chdir(before->c_str()), 0);
  auto real = fs::canonical(dir.path).string();
  EXPECT_TRUE(fs::exists(real + "/registry.json"));
  EXPECT_TRUE(fs::exists(real + "/firewall-rules.json"));
  // Still there after the working folder changed.
  ASSERT_TRUE(Registry::Default().SetString("K", "w", "y"));
  EXPECT_NE(ReadFile(real + "/registry.json")->find("\"y\""), std::string::npos);
}

}  // namespace
}  // namespace nw::platform
