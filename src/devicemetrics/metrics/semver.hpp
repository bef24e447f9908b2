#pragma once
// Version texts of device firmware and of the cloud's version rules:
// an optional leading "v", one or more dot-separated decimal numbers, then
// optionally a pre-release part (after "-", or letters directly after the
// numbers) and build metadata after "+".
//
//   auto v = metrics::ParseSemver("v9.80.1-beta.2+b7");
//   if (v && metrics::CompareSemver(*v, kMinimum) >= 0) ...
//
// Numbers compare one by one from the left, a missing number counting as 0
// (6.50 equals 6.50.0); with equal numbers a version with a pre-release part
// is lower than the same version without one; two pre-release parts compare
// identifier by identifier (numeric ones as numbers and below text ones, a
// shorter list of equal identifiers lower). Build metadata never counts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/format.hpp"

namespace nw::metrics {

struct Semver {
  std::vector<uint64_t> Numbers;
  std::string PreRelease;  // without its "-"
  std::string Build;       // without its "+"
};

// Longest version text taken.
inline constexpr size_t kMaxVersionText = 256;

// The reasons: "empty version", "version text too long", "invalid character
// %q", "number expected at %d", "number too large at %d", "empty pre-release
// identifier", "empty build metadata".
Result<Semver> ParseSemver(std::string_view text);
// < 0, 0, > 0.
int CompareSemver(const Semver& a, const Semver& b);

}  // namespace nw::metrics
