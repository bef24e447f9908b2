#pragma once
// Runs a cloud request on a thread of its own and ends every retry pause it
// meets on the fake clock; gives the number of pauses.

#include <atomic>
#include <functional>
#include <thread>

#include "support/fake_time.hpp"

namespace nwtest {

inline int EndEveryPause(FakeTime& time, const std::function<void()>& f, nw::Nanos pause = std::chrono::seconds(5)) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  int pauses = 0;
  while (!done) {
    if (time.WaitForTimers(1, std::chrono::milliseconds(20))) {
      time.Advance(pause);
      ++pauses;
    }
  }
  t.join();
  return pauses;
}

}  // namespace nwtest
