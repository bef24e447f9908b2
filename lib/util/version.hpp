#pragma once
// Dotted version texts: "10.12.1" > "10.9.5", "1.2" < "1.2.0".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw {

// Go's strconv.Atoi: an optional sign, then decimal digits, as a signed
// 64-bit number. Its errors carry Go's texts, which callers' messages quote:
// "strconv.Atoi: parsing \"x\": invalid syntax" (or "value out of range").
Result<int64_t> Atoi(std::string_view s);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true" and "True" are
// true, "0", "f", "F", "FALSE", "false" and "False" false; any other text
// fails with "strconv.ParseBool: parsing \"x\": invalid syntax".
Result<bool> ParseBool(std::string_view s);

// Splits at every "." and converts each part as a decimal integer (optional
// sign). On the first part that does not convert, returns the numbers so
// far in `parsed` (when given) and that part's error.
Result<std::vector<int64_t>> GetSemanticVersion(std::string_view v, std::vector<int64_t>* parsed = nullptr);
bool IsSemanticVersion(std::string_view v);

// -1, 0 or 1. Strips "CVP-" when both sides have it, drops "_alpha", turns
// "_beta" forms into an extra number; text order when either side does not
// parse.
int CompareVersion(std::string_view a, std::string_view b);

inline bool GreaterThan(std::string_view a, std::string_view b) { return CompareVersion(a, b) == 1; }
inline bool GreaterOrEqual(std::string_view a, std::string_view b) { return CompareVersion(a, b) != -1; }
inline bool LessThan(std::string_view a, std::string_view b) { return CompareVersion(a, b) == -1; }
inline bool LessOrEqual(std::string_view a, std::string_view b) { return CompareVersion(a, b) != 1; }
// Both bounds excluded.
inline bool Between(std::string_view v, std::string_view low, std::string_view high) {
  return CompareVersion(v, low) == 1 && CompareVersion(v, high) == -1;
}

}  // namespace nw
