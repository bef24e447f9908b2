#pragma once
// Helpers shared by the tests of every component: temporary folders, log
// capture, and running peer tools.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "log/sinks.hpp"
#include "support/peer.hpp"
#include "support/temp_folder.hpp"

namespace nwtest {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() : path(MakeTempFolder("nwtest")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

class Capture : public nw::log::Logger {
 public:
  void Close() override {}
  void Log(const nw::log::LogEntry& e) override {
    std::lock_guard l(mu);
    entries.push_back(e);
  }
  std::mutex mu;
  std::vector<nw::log::LogEntry> entries;
};

// Installs a capturing log handler for the test's duration.
struct LogCapture {
  explicit LogCapture(nw::log::LogLevel level = nw::log::LogLevel::Debug) {
    sink = std::make_shared<Capture>();
    nw::log::SetDefault(nw::log::Handler::New(level, {sink}));
  }
  ~LogCapture() {
    nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()}));
  }
  std::vector<nw::log::LogEntry> Entries() {
    nw::log::Default()->Drain(std::chrono::seconds(5));
    std::lock_guard l(sink->mu);
    return sink->entries;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.Message);
    return out;
  }
  // True when some message begins with `prefix`.
  bool Has(const std::string& prefix) {
    for (const auto& e : Entries())
      if (e.Message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The messages at `level` that contain `part`.
  std::vector<std::string> Find(nw::log::LogLevel level, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : Entries())
      if (e.Level == level && e.Message.find(part) != std::string::npos) out.push_back(e.Message);
    return out;
  }
  std::shared_ptr<Capture> sink;
};

// Runs a command through the shell and returns its standard output.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Lower-case hexadecimal text of bytes.
inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace nwtest
