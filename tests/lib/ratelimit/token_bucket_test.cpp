// The token bucket: full at start, refilled at its rate up to its burst,
// refusing without waiting, and safe under concurrent takers.

#include "ratelimit/token_bucket.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_time.hpp"

namespace nw::ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstThenRefillAtRate) {
  auto t = std::make_shared<nwtest::FakeTime>();
  TokenBucket b(0.1, 3, t);  // one token every 10 s
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  t->Advance(9s);
  EXPECT_FALSE(b.Allow());
  t->Advance(1s);  // exactly ten seconds: one token
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  // A long pause fills it to the burst, never beyond.
  t->Advance(1h);
  EXPECT_DOUBLE_EQ(b.Tokens(), 3.0);
  EXPECT_TRUE(b.AllowN(3));
  EXPECT_FALSE(b.Allow());
}

TEST(TokenBucket, AllowNTakesAllOrNothing) {
  auto t = std::make_shared<nwtest::FakeTime>();
  TokenBucket b(1, 5, t);
  EXPECT_FALSE(b.AllowN(6));
  EXPECT_DOUBLE_EQ(b.Tokens(), 5.0);
  EXPECT_TRUE(b.AllowN(4));
  EXPECT_FALSE(b.AllowN(2));
  EXPECT_TRUE(b.AllowN(1));
  EXPECT_TRUE(b.AllowN(0));
}

TEST(TokenBucket, EdgeSizes) {
  auto t = std::make_shared<nwtest::FakeTime>();
  TokenBucket none(10, 0, t);  // no burst: nothing ever passes
  EXPECT_FALSE(none.Allow());
  t->Advance(1h);
  EXPECT_FALSE(none.Allow());
  TokenBucket fixed(0, 2, t);  // no refill: the start tokens only
  EXPECT_TRUE(fixed.Allow());
  EXPECT_TRUE(fixed.Allow());
  t->Advance(1h);
  EXPECT_FALSE(fixed.Allow());
}

TEST(TokenBucket, ConcurrentTakersNeverExceedTheBurst) {
  auto t = std::make_shared<nwtest::FakeTime>();
  TokenBucket b(0, 100, t);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        if (b.Allow()) ++passed;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed.load(), 100);
}

}  // namespace
}  // namespace nw::ratelimit
