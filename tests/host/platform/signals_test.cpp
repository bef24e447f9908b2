// The signal watcher: signals sent to the process reach every subscriber on
// the watcher's thread, and the watcher stops with its context.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/platform/signals.hpp"

namespace nw::platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatcher, DeliversToEverySubscriberAndStopsWithItsContext) {
  BlockSignals();  // first, before any thread of this binary starts
  SignalWatcher w;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> got;  // subscriber, signal
  auto record = [&](int who) {
    return [&, who](int sig) {
      std::lock_guard l(mu);
      got.push_back({who, sig});
      cv.notify_all();
    };
  };
  int a = w.Add(record(1));
  w.Add(record(2));
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(w.Start(ctx));
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, SIGHUP}, {2, SIGHUP}}));
  }
  w.Remove(a);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.size() == 3; }));
    EXPECT_EQ(got.back(), (std::pair<int, int>{2, SIGTERM}));
  }
  cancel();
  EXPECT_TRUE(w.Stop(5s));
}

}  // namespace
}  // namespace nw::platform
