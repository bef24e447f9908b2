#pragma once
// The system's network interfaces as the kernel lists them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace nw::platform {

struct NetInterface {
  std::string Name;
  int Index = 0;
  unsigned Flags = 0;                  // IFF_UP, IFF_LOOPBACK, IFF_MULTICAST, ...
  std::vector<uint8_t> HardwareAddr;   // empty when the interface has none
  std::vector<std::pair<uint32_t, uint32_t>> IPv4;  // (address, netmask), host order
  std::vector<std::array<uint8_t, 16>> IPv6{};       // addresses, network order
};

// In index order, the order the system reports them.
Result<std::vector<NetInterface>> ListInterfaces();

}  // namespace nw::platform
