#pragma once
// Which device addresses count as the machine the nodeward runs on. Such a
// device is not probed over the network and never marked lost. The setting
// NW_LOOPBACK_DEVICE_ADDRESSES (addresses or blocks, comma-separated)
// decides; its default is every loopback address, "127.0.0.0/8,::1".
// Simulated fleets live on 127.0.0.0/8 and set it to one address, so that
// their devices take the road of LAN devices.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::types {

inline constexpr std::string_view kLoopbackDeviceAddressesVariable = "NW_LOOPBACK_DEVICE_ADDRESSES";
inline constexpr std::string_view kDefaultLoopbackDeviceAddresses = "127.0.0.0/8,::1";

// A set of IPv4 and IPv6 address blocks.
class AddressBlocks {
 public:
  // "a.b.c.d", "a.b.c.d/n", an IPv6 address, "x::y/n"; comma-separated,
  // blanks around the items ignored; an empty text is the empty set.
  static Result<AddressBlocks> Parse(std::string_view text);
  // Whether `ip` is an address (no host name) inside one of the blocks. An
  // IPv4 address in its IPv6 form counts as the IPv4 address.
  bool Contains(std::string_view ip) const;

 private:
  struct Block {
    bool v4 = true;
    std::array<uint8_t, 16> addr{};
    int bits = 0;
  };
  std::vector<Block> blocks_;
};

// The process's set: the variable when it reads, else the default (a text
// that does not read is logged once). Read on first use.
const AddressBlocks& LoopbackDeviceAddresses();

}  // namespace nw::types
