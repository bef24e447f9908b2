#include "storage/types/logentry.hpp"

#include <arpa/inet.h>

#include <re2/re2.h>

namespace nw::types {

bool IsValidSerialNumber(std::string_view serial) {
  static const RE2 pattern{std::string(kSerialNumberPattern)};
  return RE2::FullMatch(serial, pattern);
}

bool IsValidIP(std::string_view text) {
  // inet_pton wants a terminated text; a NUL inside is no address.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace nw::types
