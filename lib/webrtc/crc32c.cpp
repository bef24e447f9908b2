#include "webrtc/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace nw::webrtc {

namespace {

// The common header: ports (4), verification tag (4), checksum (4).
constexpr size_t kChecksumOffset = 8;
constexpr size_t kSCTPCommonHeader = 12;

// The reflected polynomial 0x1EDC6F41.
constexpr uint32_t kPoly = 0x82f63b78u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = MakeTable();

uint32_t ExtendTable(uint32_t crc, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i++) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; n--, p++) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

const bool kHardware = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t ExtendCRC32CPortable(uint32_t crc, std::string_view data) {
  return ExtendTable(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

uint32_t ExtendCRC32C(uint32_t crc, std::string_view data) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
#if defined(__x86_64__)
  if (kHardware) return ExtendHardware(crc, p, data.size());
#endif
  return ExtendTable(crc, p, data.size());
}

uint32_t SCTPChecksum(std::string_view packet) {
  if (packet.size() < kSCTPCommonHeader) return 0;
  static constexpr char kZero[4] = {};
  uint32_t c = ExtendCRC32C(0xffffffffu, packet.substr(0, kChecksumOffset));
  c = ExtendCRC32C(c, std::string_view(kZero, sizeof kZero));
  c = ~ExtendCRC32C(c, packet.substr(kSCTPCommonHeader));
  // The field carries the CRC's low byte first.
  unsigned char b[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                        static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 24)};
  uint32_t field;
  std::memcpy(&field, b, 4);
  return field;
}

void SetSCTPChecksum(char* packet, size_t length) {
  if (length < kSCTPCommonHeader) return;
  uint32_t field = SCTPChecksum(std::string_view(packet, length));
  std::memcpy(packet + kChecksumOffset, &field, 4);
}

bool SCTPChecksumValid(std::string_view packet) {
  if (packet.size() < kSCTPCommonHeader) return false;
  uint32_t field;
  std::memcpy(&field, packet.data() + kChecksumOffset, 4);
  return field == SCTPChecksum(packet);
}

}  // namespace nw::webrtc
