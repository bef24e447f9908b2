#pragma once
// Hardware (MAC) addresses as the discovery listeners read them from the
// records devices announce: 48 or 64 bits kept as one number.

#include <cstdint>
#include <string>
#include <string_view>

namespace nw::deviceops::util {

class HardwareAddr {
 public:
  HardwareAddr() = default;
  HardwareAddr(uint64_t addr, int bits) : addr_(addr), bits_(bits) {}

  bool IsValid() const { return bits_ != 0; }
  uint64_t Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // Upper-case hexadecimal, bits/4 digits, no separators ("02005EAABBCC");
  // empty for an invalid address.
  std::string String() const;
  // String in double quotes.
  std::string MarshalJSON() const;
  bool operator==(const HardwareAddr&) const = default;

 private:
  uint64_t addr_ = 0;
  int bits_ = 0;  // 48 or 64; 0: invalid
};

// "02:00:5e:aa:bb:cc", "02-00-5e-aa-bb-cc", "0200.5eaa.bbcc" or
// "02005eaabbcc" (and their 64-bit forms); anything else is invalid.
HardwareAddr ParseMAC(std::string_view text);

}  // namespace nw::deviceops::util
