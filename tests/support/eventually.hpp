#pragma once
// Waiting, in real time and bounded, for what another thread or process
// brings about: for tests whose subject runs on its own threads, not on the
// fake clock.

#include <chrono>
#include <thread>

namespace nwtest {

// Whether `pred` holds within `limit`, checked every millisecond.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nwtest
