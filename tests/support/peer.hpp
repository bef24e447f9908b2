#pragma once
// A test whose peer tool is missing skips on a developer's machine and fails
// under CI (the environment variable CI set), so a green CI means every peer
// ran. Use inside a test body or fixture SetUp:
//   if (!nwtest::HaveTool("lighttpd")) NW_PEER_MISSING("lighttpd is not installed");
// Apart from support.hpp, so that tests with helpers of their own (the
// real servers of tests/httpclient/peers.hpp) can use it too.

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#define NW_PEER_MISSING(why)                                                  \
  do {                                                                        \
    if (::nwtest::UnderCI()) {                                                \
      GTEST_FAIL() << "peer missing under CI: " << (why);                     \
    } else {                                                                  \
      GTEST_SKIP() << (why);                                                  \
    }                                                                         \
  } while (0)

namespace nwtest {

// True when `name` is on PATH or in /usr/sbin.
inline bool HaveTool(const std::string& name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1 || test -x '/usr/sbin/" + name + "'";
  return std::system(cmd.c_str()) == 0;
}

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

}  // namespace nwtest
