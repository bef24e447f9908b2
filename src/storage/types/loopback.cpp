#include "storage/types/loopback.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "log/log.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::types {

namespace {

// The 4 or 16 bytes of an address text; an IPv4-mapped IPv6 address gives
// its IPv4 bytes.
bool ParseAddress(std::string_view text, bool& v4, std::array<uint8_t, 16>& out) {
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v4 = true;
    out = {};
    std::memcpy(out.data(), &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    v4 = true;
    out = {};
    std::memcpy(out.data(), &a6.s6_addr[12], 4);
    return true;
  }
  v4 = false;
  std::memcpy(out.data(), a6.s6_addr, 16);
  return true;
}

bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

Result<AddressBlocks> AddressBlocks::Parse(std::string_view text) {
  AddressBlocks out;
  for (std::string_view item : Split(text, ",")) {
    item = TrimSpace(item);
    if (item.empty()) continue;
    std::string_view addr = item;
    std::optional<int> bits;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      auto n = Atoi(item.substr(slash + 1));
      if (!n) return Err("invalid address block %q", std::string(item));
      bits = static_cast<int>(*n);
    }
    Block b;
    if (!ParseAddress(addr, b.v4, b.addr)) return Err("invalid address block %q", std::string(item));
    int max = b.v4 ? 32 : 128;
    b.bits = bits.value_or(max);
    if (b.bits < 0 || b.bits > max) return Err("invalid address block %q", std::string(item));
    out.blocks_.push_back(b);
  }
  return out;
}

bool AddressBlocks::Contains(std::string_view ip) const {
  bool v4 = false;
  std::array<uint8_t, 16> a{};
  if (!ParseAddress(ip, v4, a)) return false;
  for (const auto& b : blocks_)
    if (b.v4 == v4 && PrefixMatches(a, b.addr, b.bits)) return true;
  return false;
}

const AddressBlocks& LoopbackDeviceAddresses() {
  static const AddressBlocks blocks = [] {
    const char* env = std::getenv(std::string(kLoopbackDeviceAddressesVariable).c_str());
    if (env != nullptr) {
      if (auto b = AddressBlocks::Parse(env)) return *b;
      else
        nw::log::Warnf("%s: %v; the loopback addresses %s count as this machine",
                       std::string(kLoopbackDeviceAddressesVariable), b.error(),
                       std::string(kDefaultLoopbackDeviceAddresses));
    }
    return *AddressBlocks::Parse(kDefaultLoopbackDeviceAddresses);
  }();
  return blocks;
}

}  // namespace nw::types
