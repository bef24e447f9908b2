#include "deviceapi/deviceops/hwaddr.hpp"

#include "util/strings.hpp"

namespace nw::deviceops::util {

std::string HardwareAddr::String() const {
  if (!IsValid()) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(bits_ / 4), '0');
  uint64_t v = addr_;
  for (size_t i = out.size(); i-- > 0; v >>= 4) out[i] = kHex[v & 15];
  return out;
}

std::string HardwareAddr::MarshalJSON() const { return "\"" + String() + "\""; }

HardwareAddr ParseMAC(std::string_view s) {
  if (s.size() < 5) return {};
  // The separator and how many hex digits stand between two of them.
  char sep = 0;
  size_t group = 0;
  int bits = 0;
  if (s[4] == '.') {
    sep = '.', group = 4;
    bits = s.size() == 14 ? 48 : s.size() == 19 ? 64 : 0;
  } else if (s[2] == ':' || s[2] == '-') {
    sep = s[2], group = 2;
    bits = s.size() == 17 ? 48 : s.size() == 23 ? 64 : 0;
  } else {
    bits = s.size() == 12 ? 48 : s.size() == 16 ? 64 : 0;
  }
  if (bits == 0) return {};
  uint64_t addr = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sep && (i + 1) % (group + 1) == 0) {
      if (s[i] != sep) return {};
      continue;
    }
    int d = HexDigitValue(s[i]);
    if (d < 0) return {};
    addr = addr << 4 | static_cast<uint64_t>(d);
  }
  return HardwareAddr(addr, bits);
}

}  // namespace nw::deviceops::util
