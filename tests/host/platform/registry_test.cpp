#include <gtest/gtest.h>

#include <fstream>

#include "host/platform/registry.hpp"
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
