#include "semver/semver.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::semver {

const Error ErrInvalidSemVer = Error::Sentinel("invalid semantic version");

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// A decimal number without a leading zero that fits 64 bits.
bool ParseNumber(std::string_view s, uint64_t* out) {
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t dot = s.find('.', from);
    out.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return out;
    from = dot + 1;
  }
}

// Identifiers of a pre-release (numbers without leading zeros) or build part.
bool ParseIdentifiers(std::string_view s, bool prerelease, std::vector<std::string>* out) {
  for (auto id : SplitDots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentChar)) return false;
    if (prerelease && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
    out->emplace_back(id);
  }
  return true;
}

std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "." : "") + ids[i];
  return out;
}

// Numeric identifiers compare as numbers and precede alphanumeric ones,
// which compare in ASCII order. Digit runs may exceed 64 bits: compare them
// by length first (no leading zeros), then as text.
int CompareIdentifier(const std::string& a, const std::string& b) {
  bool na = AllDigits(a), nb = AllDigits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

std::string Version::String() const {
  std::string out = Sprintf("%d.%d.%d", Major, Minor, Patch);
  if (!Prerelease.empty()) out += "-" + Join(Prerelease);
  if (!Metadata.empty()) out += "+" + Join(Metadata);
  return out;
}

Result<Version> Parse(std::string_view text) {
  auto bad = [&] { return Err("%w %q", ErrInvalidSemVer, text); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    if (!ParseIdentifiers(s.substr(plus + 1), false, &v.Metadata)) return bad();
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    if (!ParseIdentifiers(s.substr(dash + 1), true, &v.Prerelease)) return bad();
    s = s.substr(0, dash);
  }
  auto core = SplitDots(s);
  if (core.size() != 3 || !ParseNumber(core[0], &v.Major) || !ParseNumber(core[1], &v.Minor) ||
      !ParseNumber(core[2], &v.Patch))
    return bad();
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (int c = Cmp(a.Major, b.Major)) return c;
  if (int c = Cmp(a.Minor, b.Minor)) return c;
  if (int c = Cmp(a.Patch, b.Patch)) return c;
  // A release follows its pre-releases.
  if (a.Prerelease.empty() || b.Prerelease.empty())
    return a.Prerelease.empty() == b.Prerelease.empty() ? 0 : (a.Prerelease.empty() ? 1 : -1);
  for (size_t i = 0; i < a.Prerelease.size() && i < b.Prerelease.size(); ++i)
    if (int c = CompareIdentifier(a.Prerelease[i], b.Prerelease[i])) return c;
  return Cmp(a.Prerelease.size(), b.Prerelease.size());
}

Result<std::array<uint64_t, 4>> NewOldVersion(std::string_view text) {
  // A run that fails to start a match fails from any later start inside
  // it too (the same text follows), so only the starts of runs are tried.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i]) || (i > 0 && IsDigit(text[i - 1]))) continue;
    std::array<uint64_t, 4> out{};
    size_t at = i;
    bool ok = true;
    for (int n = 0; n < 4 && ok; ++n) {
      if (n > 0) {
        if (at >= text.size() || text[at] != '.') {
          ok = false;
          break;
        }
        ++at;
      }
      size_t end = at;
      while (end < text.size() && IsDigit(text[end])) ++end;
      if (end == at) {
        ok = false;
        break;
      }
      uint64_t v = 0;
      for (size_t k = at; k < end && ok; ++k) {
        uint64_t d = static_cast<uint64_t>(text[k] - '0');
        if (v > (UINT64_MAX - d) / 10) ok = false;
        v = v * 10 + d;
      }
      out[n] = v;
      at = end;
    }
    if (ok) return out;
  }
  return Err("no matching version");
}

int CompareVersions(std::string_view local, std::string_view remote) {
  if (auto r = Parse(remote)) {
    auto l = Parse(local);
    if (!l) return 2;
    return Compare(*r, *l) + 1;
  }
  auto r = NewOldVersion(remote);
  if (!r) {
    nw::log::Errorf("was not able to parse remote version %s, %v", remote, r.error());
    return 1;
  }
  auto l = NewOldVersion(local);
  // Nothing known of the local one: anything known counts as newer, as a
  // semantic remote does against a local text that is not semantic.
  if (!l) return 2;
  for (int i = 0; i < 2; ++i)
    if ((*r)[i] != (*l)[i]) return (*r)[i] > (*l)[i] ? 2 : 0;
  return 1;
}

}  // namespace nw::semver
