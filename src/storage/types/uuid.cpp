#include "storage/types/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <charconv>

#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::types {

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < Bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[Bytes[i] >> 4];
    out += kHex[Bytes[i] & 15];
  }
  return out;
}

Result<UUID> UUID::Parse(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  // 32 digits without hyphens, or the 36-character form.
  const bool hyphens = s.size() == 36;
  if (!hyphens && s.size() != 32) return Err("invalid UUID length: %d", static_cast<int64_t>(text.size()));
  UUID u;
  size_t b = 0;
  for (size_t i = 0; i < s.size();) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return Err("invalid UUID format");
      ++i;
      continue;
    }
    // Two hexadecimal digits (from_chars takes no sign for unsigned values).
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return Err("invalid UUID format");
    u.Bytes[b++] = static_cast<uint8_t>(v);
    i += 2;
  }
  return u;
}

namespace {

Result<void> ReadRandom(uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("could not read random bytes: %s", ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

void MarkVersion4(UUID& u) {
  u.Bytes[6] = (u.Bytes[6] & 0x0f) | 0x40;
  u.Bytes[8] = (u.Bytes[8] & 0x3f) | 0x80;
}

}  // namespace

Result<UUID> NewRandomUUID() {
  UUID u;
  if (auto r = ReadRandom(u.Bytes.data(), u.Bytes.size()); !r) return Unexpected(r.error());
  MarkVersion4(u);
  return u;
}

Result<std::vector<UUID>> NewRandomUUIDs(size_t n) {
  std::vector<UUID> out(n);
  static_assert(sizeof(UUID) == 16);
  if (auto r = ReadRandom(reinterpret_cast<uint8_t*>(out.data()), n * sizeof(UUID)); !r) return Unexpected(r.error());
  for (auto& u : out) MarkVersion4(u);
  return out;
}

}  // namespace nw::types
