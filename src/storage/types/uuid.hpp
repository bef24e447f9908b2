#pragma once
// UUIDs as 16-byte values with their 36-character text form.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::types {

struct UUID {
  std::array<uint8_t, 16> Bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
  std::string String() const;
  bool IsNil() const { return Bytes == std::array<uint8_t, 16>{}; }
  auto operator<=>(const UUID&) const = default;

  // The 36-character form (either letter case), the same wrapped in braces
  // or prefixed "urn:uuid:", or its 32 digits without hyphens; anything
  // else is refused.
  static Result<UUID> Parse(std::string_view text);
};

// A random (version 4) UUID; fails when the system's random source does.
Result<UUID> NewRandomUUID();
// `n` of them, from one read of the random source.
Result<std::vector<UUID>> NewRandomUUIDs(size_t n);

}  // namespace nw::types
