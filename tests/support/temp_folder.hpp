#pragma once
// A test's own temporary folder, apart from the rest of the test helpers so
// that fixtures of any kind can take it.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nwtest {

// A new folder "<prefix>XXXXXX" under $TMPDIR when set, else /tmp: a run
// that gives the tests a folder of its own removes whatever a killed test
// left behind with it. A folder that can't be made (a full disk) fails the
// test that asked, with the reason.
inline std::string MakeTempFolder(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  return tmpl;
}

}  // namespace nwtest
