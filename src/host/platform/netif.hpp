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
  std::vector<int> IPv6Prefix{};                     // prefix length of each IPv6 address
};

// The interface's addresses in prefix notation ("192.168.1.5/24",
// "fe80::1/64"): the IPv4 ones, then the IPv6 ones.
std::vector<std::string> PrefixAddresses(const NetInterface& ni);

// In index order, the order the system reports them.
Result<std::vector<NetInterface>> ListInterfaces();

}  // namespace nw::platform
