// Datagrams heard by the multicast discovery listeners. The first byte
// picks the reader (even: mDNS, odd: SSDP) and the source family; the rest
// is the datagram.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deviceapi/deviceops/discovery.hpp"

namespace dd = nw::deviceops::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  dd::Candidate c;
  c.IP = data[0] & 2 ? "fe80::1" : "10.0.0.1";
  if (data[0] & 1)
    (void)dd::ssdpParsePacket(in, c);
  else
    (void)dd::mdnsParsePacket(in, c);
  return 0;
}
