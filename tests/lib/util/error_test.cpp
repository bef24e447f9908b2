#include <gtest/gtest.h>

#include "util/format.hpp"

namespace {
struct DeviceFailure {
  int status;
};
const nw::Error ErrA = nw::Error::Sentinel("a");
const nw::Error ErrB = nw::Error::Sentinel("b");
}  // namespace

TEST(Error, JoinedTextAndSearch) {
  nw::Error j = nw::Error::Join({nw::Errorf("one: %w", ErrA), nw::Error("two")});
  EXPECT_EQ(j.Message(), "one: a\ntwo");
  EXPECT_TRUE(j.Is(ErrA));
  EXPECT_FALSE(j.Is(ErrB));
}

TEST(Error, PayloadFoundThroughWrapping) {
  nw::Error dev = nw::Error::WithPayload("device answered 401", DeviceFailure{401});
  nw::Error wrapped = nw::Errorf("failed to list users: %w", dev);
  ASSERT_NE(wrapped.As<DeviceFailure>(), nullptr);
  EXPECT_EQ(wrapped.As<DeviceFailure>()->status, 401);
  EXPECT_EQ(nw::Error("x").As<DeviceFailure>(), nullptr);
}

TEST(Result, MustRaisesTheError) {
  nw::Result<int> bad = nw::Err("failed: %w", ErrA);
  try {
    nw::Must(std::move(bad));
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_TRUE(e.error().Is(ErrA));
    EXPECT_STREQ(e.what(), "failed: a");
  }
  EXPECT_EQ(nw::Must(nw::Result<int>(4)), 4);
}
