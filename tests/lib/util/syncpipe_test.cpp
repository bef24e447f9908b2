// The synchronous pipe: a write ends only when the reader has taken all of
// it, and closing either end fails what waits and what comes later.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "util/syncpipe.hpp"

namespace nw {
namespace {

TEST(SyncPipe, AWriteWaitsForTheReaderAndWritesDoNotInterleave) {
  SyncPipe p;
  auto a = std::async(std::launch::async, [&] { return p.Write("aaaa"); });
  auto b = std::async(std::launch::async, [&] { return p.Write("bbbb"); });
  std::string got;
  char buf[3];
  while (got.size() < 8) {
    auto n = p.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(got == "aaaabbbb" || got == "bbbbaaaa") << got;
  p.CloseWrite();
  auto end = p.Read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE(p.Write("late"));
}

TEST(SyncPipe, ClosingTheReadEndFailsAWaitingWrite) {
  SyncPipe p;
  auto w = std::async(std::launch::async, [&] { return p.Write("never read"); });
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  p.CloseRead();
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosedPipe));
  char buf[4];
  auto n = p.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace nw
