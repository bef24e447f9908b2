// The SCTP checksum against published CRC-32C values and against the SCTP
// stack's own code, which checks what real peers send.

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <string>

#include "webrtc/crc32c.hpp"

namespace nw::webrtc {
namespace {

TEST(CRC32C, PublishedValues) {
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; i++) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  // RFC 3720 appendix B.4, and the common check value.
  struct Case {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {std::string(32, '\0'), 0x8a9136aa}, {std::string(32, '\xff'), 0x62a8ab43}, {ascending, 0x46dd794e},
      {descending, 0x113fdb5c},            {"123456789", 0xe3069283},              {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CRC32C(c.data), c.crc) << c.data.size();
    EXPECT_EQ(~ExtendCRC32CPortable(0xffffffffu, c.data), c.crc) << c.data.size();
  }
}

// Every length and offset through the word loop and its tail, whole and in
// pieces, as the stack computes it over the packet with a zero field.
TEST(CRC32C, SCTPChecksumMatchesTheStackForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::string buf(2100, '\0');
  for (auto& ch : buf) ch = static_cast<char>(rng());
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t len = 12; len < 1300; len += (len < 64 ? 1 : 37)) {
      std::string packet = buf.substr(offset, len);
      std::string zeroed = packet;
      std::memset(zeroed.data() + 8, 0, 4);
      uint32_t want = usrsctp_crc32c(zeroed.data(), zeroed.size());
      ASSERT_EQ(SCTPChecksum(std::string_view(buf).substr(offset, len)), want) << offset << " " << len;
      size_t cut = len / 3;
      uint32_t split = ~ExtendCRC32C(ExtendCRC32C(0xffffffffu, std::string_view(zeroed).substr(0, cut)),
                                     std::string_view(zeroed).substr(cut));
      ASSERT_EQ(split, CRC32C(zeroed)) << len;
      ASSERT_EQ(~ExtendCRC32CPortable(0xffffffffu, zeroed), CRC32C(zeroed)) << len;
    }
  }
}

TEST(CRC32C, ValidOnlyAsSetAndNeverForAShortPacket) {
  std::string packet(200, '\0');
  for (size_t i = 0; i < packet.size(); i++) packet[i] = static_cast<char>(i * 7);
  SetSCTPChecksum(packet.data(), packet.size());
  EXPECT_TRUE(SCTPChecksumValid(packet));
  for (size_t i : {size_t{0}, size_t{8}, size_t{11}, size_t{12}, packet.size() - 1}) {
    std::string bad = packet;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(SCTPChecksumValid(bad)) << i;
  }
  EXPECT_FALSE(SCTPChecksumValid(std::string(11, '\0')));
  EXPECT_FALSE(SCTPChecksumValid(""));
}

}  // namespace
}  // namespace nw::webrtc
