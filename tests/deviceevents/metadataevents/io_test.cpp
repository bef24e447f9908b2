// The streams' I/O threads and what a stop leaves behind.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "deviceevents/metadataevents/stream.hpp"

namespace nw::metadataevents {
namespace {

// A stream suspended in the context holds the context's owner; the stop must
// let both go rather than keep them (and the stream's connection) for good.
TEST(StreamIO, StopReleasesWhatStillWaitsInIt) {
  auto io = std::make_shared<StreamIO>(StreamIOOptions{.Threads = 1, .CheckWorkers = 1, .CheckQueue = 1});
  ASSERT_TRUE(io->Start(Context::Background()));
  std::weak_ptr<StreamIO> owner = io;
  auto never = std::make_shared<boost::asio::steady_timer>(io->IOContext(), std::chrono::hours(1));
  never->async_wait([io, never](const boost::system::error_code&) {});
  never.reset();

  ASSERT_TRUE(io->Stop());
  auto again = io->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "the streams' I/O was stopped");
  io.reset();
  EXPECT_TRUE(owner.expired());
}

}  // namespace
}  // namespace nw::metadataevents
