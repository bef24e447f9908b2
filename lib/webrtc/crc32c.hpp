#pragma once
// CRC-32C (Castagnoli), the checksum of every SCTP packet (RFC 9260
// appendix B), with the processor's CRC32 instruction where it has one: the
// SCTP stack's own table code cost as much as a tenth of a data channel's
// time on the network strand.

#include <cstdint>
#include <string_view>

namespace nw::webrtc {

// Continues a CRC-32C over `data` from `crc` (the register, not inverted):
// start with 0xffffffff and invert at the end, or use CRC32C.
uint32_t ExtendCRC32C(uint32_t crc, std::string_view data);

// ExtendCRC32C without the processor's instruction: what a machine that
// lacks it runs; for the tests on one that has it.
uint32_t ExtendCRC32CPortable(uint32_t crc, std::string_view data);

// The CRC-32C of `data`.
inline uint32_t CRC32C(std::string_view data) { return ~ExtendCRC32C(0xffffffffu, data); }

// The checksum of an SCTP packet (whatever its checksum field holds, it is
// taken as zero), as the field holds it: little-endian on the wire.
uint32_t SCTPChecksum(std::string_view packet);

// Fills in the checksum field of an SCTP packet of at least 12 bytes.
void SetSCTPChecksum(char* packet, size_t length);

// True when the packet's checksum field holds its checksum.
bool SCTPChecksumValid(std::string_view packet);

}  // namespace nw::webrtc
