#pragma once
// What the benchmark servers' main routines share: their "--name value"
// command line, the stop signals they wait for, a quiet log and reading the
// files they are given.
//
//   nwbench::StopSignals stop;  // first, before any thread starts
//   nwbench::Options o(argc, argv, "--port N --tls CERT KEY");
//   o.Int("--port", port).Pair("--tls", cert, key);
//   if (!o.Parse()) return 2;
//   ... serve ...
//   stop.Wait();

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/sinks.hpp"

namespace nwbench {

class Options {
 public:
  Options(int argc, char** argv, std::string usage) : argc_(argc), argv_(argv), usage_(std::move(usage)) {}

  Options& Int(const char* name, int& out) {
    return add(name, 1, [&out](char** v) { out = std::atoi(v[0]); });
  }
  Options& Size(const char* name, size_t& out) {
    return add(name, 1, [&out](char** v) { out = static_cast<size_t>(std::atoi(v[0])); });
  }
  Options& Text(const char* name, const char*& out) {
    return add(name, 1, [&out](char** v) { out = v[0]; });
  }
  Options& Text(const char* name, std::string& out) {
    return add(name, 1, [&out](char** v) { out = v[0]; });
  }
  Options& Pair(const char* name, const char*& a, const char*& b) {
    return add(name, 2, [&a, &b](char** v) { a = v[0], b = v[1]; });
  }

  // False, with the usage on standard error, for anything not declared.
  bool Parse() {
    for (int i = 1; i < argc_; ++i) {
      const Option* o = find(argv_[i]);
      if (!o || i + o->values >= argc_) {
        std::fprintf(stderr, "usage: %s %s\n", argv_[0], usage_.c_str());
        return false;
      }
      o->take(argv_ + i + 1);
      i += o->values;
    }
    return true;
  }

 private:
  struct Option {
    const char* name;
    int values;
    std::function<void(char**)> take;
  };
  Options& add(const char* name, int values, std::function<void(char**)> take) {
    options_.push_back({name, values, std::move(take)});
    return *this;
  }
  const Option* find(const char* arg) const {
    for (const auto& o : options_)
      if (!std::strcmp(o.name, arg)) return &o;
    return nullptr;
  }
  int argc_;
  char** argv_;
  std::string usage_;
  std::vector<Option> options_;
};

// SIGINT and SIGTERM blocked in this thread and every thread made after it,
// so that Wait() alone takes them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void Wait() {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_{};
};

// Only what is at `level` or above reaches the console.
inline void QuietLog(nw::log::LogLevel level) {
  nw::log::SetDefault(nw::log::Handler::New(level, {std::make_shared<nw::log::ConsoleLogger>()}));
}

inline std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace nwbench
