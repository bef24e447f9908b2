/*
 * Parses version texts into numbers, pre-release and build parts, and orders two parsed versions.
 * Parsing goes left to right and stops at the first error; comparing relies on the parser having
 * left only non-empty, valid identifiers. The functions keep no state.
 */
#include "devicemetrics/metrics/semver.hpp"

#include <algorithm>

#include "util/format.hpp"

namespace nw::metrics {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IdentChar(char c) { return Digit(c) || Letter(c) || c == '-'; }

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
Result<void> CheckIdentifiers(std::string_view s, const char* emptyText) {
  if (s.empty()) return Err("%s", emptyText);
  size_t start = 0;
  // Runs one step past the end so the last identifier is checked like the others: "a..b", ".a" and
  // "a." all fail.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return Err("%s", emptyText);
      start = i + 1;
    } else if (!IdentChar(s[i])) {
      return Err("invalid character %q", std::string(1, s[i]));
    }
  }
  return {};
}

// An empty text gives one empty piece, so two versions without a pre-release part come out equal.
// The views point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '.') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

bool Numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), Digit); }

// Works on the digits as text, so identifiers too long for 64 bits still compare. Without leading
// zeros the longer one is larger: "007" against "12" becomes "7" against "12", giving -1.
int CompareNumericText(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

Result<Semver> ParseSemver(std::string_view text) {
  if (text.empty()) return Err("empty version");
  if (text.size() > kMaxVersionText) return Err("version text too long");
  Semver v;
  size_t i = 0;
  if (text[0] == 'v') i = 1;
  for (;;) {
    size_t start = i;
    uint64_t n = 0;
    while (i < text.size() && Digit(text[i])) {
      uint64_t d = static_cast<uint64_t>(text[i] - '0');
      // Tests before multiplying, as n would wrap silently. 18446744073709551615 still passes;
      // with a final 6 the bound drops to 1844674407370955160 and the number is refused.
      if (n > (UINT64_MAX - d) / 10) return Err("number too large at %d", static_cast<int>(start));
      n = n * 10 + d;
      ++i;
    }
    // Also catches a trailing or doubled dot: "9." fails at 2. Positions count the leading "v".
    if (i == start) return Err("number expected at %d", static_cast<int>(start));
    v.Numbers.push_back(n);
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  std::string_view rest = text.substr(i);
  // Only the first plus divides; a second one lands in the build part and fails as an invalid
  // character.
  size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (!pre.empty()) {
    if (pre[0] == '-') {
      pre.remove_prefix(1);
    } else if (!Letter(pre[0])) {
      // Letters may follow the numbers directly: "6.50.1b3" has the pre-release "b3", just as
      // "6.50.1-b3" does.
      return Err("invalid character %q", std::string(1, pre[0]));
    }
    if (auto r = CheckIdentifiers(pre, "empty pre-release identifier"); !r) return Unexpected(r.error());
    v.PreRelease = std::string(pre);
  } else if (!rest.empty() && rest[0] == '-') {
    return Err("empty pre-release identifier");
  }
  if (plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (auto r = CheckIdentifiers(build, "empty build metadata"); !r) return Unexpected(r.error());
    v.Build = std::string(build);
  }
  return v;
}

int CompareSemver(const Semver& a, const Semver& b) {
  size_t n = std::max(a.Numbers.size(), b.Numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.Numbers.size() ? a.Numbers[i] : 0;
    uint64_t y = i < b.Numbers.size() ? b.Numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.PreRelease.empty() != b.PreRelease.empty()) return a.PreRelease.empty() ? 1 : -1;
  // Both views refer to the arguments' own strings, which stay alive for the call.
  auto pa = Split(a.PreRelease), pb = Split(b.PreRelease);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    // "beta.2" is below "beta.10" because 2 and 10 are identifiers of their own; "rc10" is below
    // "rc2", since mixed identifiers compare as text.
    bool na = Numeric(pa[i]), nb = Numeric(pb[i]);
    int c = 0;
    if (na && nb) c = CompareNumericText(pa[i], pb[i]);
    else if (na != nb) c = na ? -1 : 1;
    else c = pa[i] < pb[i] ? -1 : pa[i] > pb[i] ? 1 : 0;
    if (c != 0) return c;
  }
  if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
  return 0;
}

}  // namespace nw::metrics
