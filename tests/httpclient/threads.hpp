#pragma once
// The threads of this process with a given name.

#include <filesystem>
#include <fstream>
#include <string>

namespace nwtest {

inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) ++n;
  }
  return n;
}

// The transports' engine threads.
inline int EngineThreads() { return ThreadsNamed("httpclient"); }

}  // namespace nwtest
