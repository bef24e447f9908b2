#include "util/sync.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

#include "util/cores.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;

struct Box {
  Mutex mu;
  CondVar cv;
  int n NW_GUARDED_BY(mu) = 0;
};

TEST(Sync, WaitsForTheConditionAndTimesOut) {
  Box b;
  std::thread t([&] {
    MutexLock l(b.mu);
    b.n = 1;
    b.cv.NotifyAll();
  });
  {
    MutexLock l(b.mu);
    b.cv.Wait(b.mu, [&]() NW_REQUIRES(b.mu) { return b.n == 1; });
    EXPECT_EQ(b.n, 1);
    // Nobody makes it 2: the bounded wait gives up and says so.
    EXPECT_FALSE(b.cv.WaitFor(b.mu, 20ms, [&]() NW_REQUIRES(b.mu) { return b.n == 2; }));
  }
  t.join();
}

TEST(Sync, LockLetsGoInsideItsScope) {
  Box b;
  MutexLock l(b.mu);
  l.Unlock();
  // Another thread can take the mutex while this scope has let go of it.
  std::thread t([&] {
    MutexLock inner(b.mu);
    b.n = 5;
  });
  t.join();
  l.Lock();
  EXPECT_EQ(b.n, 5);
  bool taken = true;
  std::thread([&] { taken = b.mu.TryLock(); }).join();
  EXPECT_FALSE(taken);  // held here again
}

// The count follows the affinity the process was given, not the machine.
TEST(Cores, CountTheAffinityNotTheMachine) {
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    // This thread's own affinity: the test's other threads keep theirs.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCores(), 1);
  }).join();
}

}  // namespace
}  // namespace nw
