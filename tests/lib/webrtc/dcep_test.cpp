/*
 * Checks data channel control messages at the byte level. An open message and an acknowledgement
 * go through format and then parse, while hand-built bytes, valid and malformed, go through parse
 * alone.
 */
#include "webrtc/dcep.hpp"

#include <gtest/gtest.h>

namespace nw::webrtc {
namespace {

// Appends byte by byte, so zero bytes stay in the string, where a plain C literal would end at the
// first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(ControlMessage, OpenAndAckRoundTrip) {
  DataChannelOpen o{ChannelType::PartialReliableRexmit, true, 256, 3, "api", "chat"};
  auto text = FormatControlMessage(o);
  // Numbers are big-endian: 256 is 01 00. The 0x81 is the channel type 0x01 with the top bit set
  // by the true flag, and the lengths 3 and 4 precede the joined texts.
  EXPECT_EQ(text, Bytes({0x03, 0x81, 0x01, 0x00, 0, 0, 0, 3, 0, 3, 0, 4}) + "apichat");
  auto back = ParseControlMessage(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(std::get<DataChannelOpen>(*back), o);
  auto ack = ParseControlMessage(FormatControlMessage(DataChannelAck{}));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<DataChannelAck>(*ack));
  // A reliable channel carries no reliability parameter, whatever was sent.
  auto r = ParseControlMessage(Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<DataChannelOpen>(*r).ReliabilityParameter, 0u);
  EXPECT_EQ(std::get<DataChannelOpen>(*r).Label, "");
}

TEST(ControlMessage, MalformedAreRefused) {
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  };
  // Each error is only a fragment of the expected message. In the overflow case the two lengths
  // add up to 131070, which does not fit in 16 bits.
  std::vector<Case> cases = {
      {"empty", "", "empty"},
      {"unknown type", Bytes({0x07}), "unknown control message type 0x07"},
      {"short open", Bytes({0x03, 0x00, 0, 0}), "too short"},
      {"label longer than the message", Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0}) + "ab", "does not match"},
      {"bytes after label and protocol", Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}) + "ab", "does not match"},
      {"lengths that overflow", Bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), "does not match"},
      {"unknown channel type", Bytes({0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "unknown channel type"},
  };
  for (const auto& c : cases) {
    auto r = ParseControlMessage(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace nw::webrtc
