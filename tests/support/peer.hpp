#pragma once
// A test whose peer tool is missing skips on a developer's machine and fails
// under CI (the environment variable CI set), so a green CI means every peer
// ran. Use inside a test body or fixture SetUp:
//   if (!nwtest::HaveTool("lighttpd")) NW_PEER_MISSING("lighttpd is not installed");
// Apart from support.hpp, so that tests with helpers of their own (the
// real servers of tests/lib/httpclient/peers.hpp) can use it too.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A port the system called free a moment ago (servers that need the number in
// their configuration; the server's start is retried if it was taken).
inline int FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// How often `part` stands in `text` (a line of a peer's log, say).
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

}  // namespace nwtest
