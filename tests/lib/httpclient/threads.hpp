#pragma once
// The threads of this process with a given name.

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>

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

// The engine threads once joined threads have left /proc: the kernel may
// list a thread for a moment after its join returned. Waits at most 2 s
// for the count to come down to `want`.
inline int EngineThreadsSettled(int want = 0) {
  for (int i = 0; i < 200 && EngineThreads() > want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return EngineThreads();
}

}  // namespace nwtest
