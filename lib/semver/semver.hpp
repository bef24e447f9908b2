#pragma once
// Semantic Versioning 2.0.0: parsing, canonical text and precedence, and the
// release-version comparison that self-update and the installer share.
//
//   auto v = semver::Parse("3.273.0-rc.1+build.5");   // Result<Version>
//   v->String();                                        // "3.273.0-rc.1+build.5"
//   semver::Compare(*a, *b);                            // -1, 0, 1 (build ignored)
//   semver::CompareVersions("3.272.0", "3.273.0");      // 2: remote newer
//
// Parsing is strict (no leading zeros, no empty identifiers, three numbers);
// one leading "v" is accepted and dropped from the canonical text. No state:
// any thread may call any function.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::semver {

struct Version {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  // Dot-separated identifiers of the pre-release and build parts.
  std::vector<std::string> Prerelease;
  std::vector<std::string> Metadata;

  // "1.2.3", with "-pre" and "+build" when present.
  std::string String() const;
};

// "invalid semantic version" is wrapped by every failure of Parse.
extern const Error ErrInvalidSemVer;

Result<Version> Parse(std::string_view text);

// Precedence: -1 when a precedes b, 0 when equal, 1 when a follows b.
// Build metadata does not count.
int Compare(const Version& a, const Version& b);

// The four-number form of a version that is not semantic: the first four
// runs of digits joined by dots anywhere in the text, each a decimal number.
// "no matching version" when there is none (or a number does not fit).
Result<std::array<uint64_t, 4>> NewOldVersion(std::string_view text);

// 0 when `remote` is older than `local`, 1 when equal or undecided, 2 when
// newer. A semantic remote is compared by precedence (and is newer than a
// local text that is not semantic). Otherwise both are read in the
// four-number form and only the first two numbers count; a remote in
// neither form logs an ERROR and gives 1, a local in neither form against a
// four-number remote gives 2.
int CompareVersions(std::string_view local, std::string_view remote);

}  // namespace nw::semver
