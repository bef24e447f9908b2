/*
 * Converts trace and span IDs to and from hex, and parses, checks, edits and prints the trace
 * state. Parse and Insert both run ValidKey and ValidValue and keep keys unique within
 * kMaxMembers, so the members they build can be joined by String and parsed again. Insert and
 * Delete work on a copy and leave the object they are called on unchanged. Failures come back as
 * an error Result, never as a partly filled value.
 */
#include "tracing/span_context.hpp"

#include "tracing/text_util.hpp"
#include "util/format.hpp"

namespace nw::tracing {

namespace {

using detail::TrimOWS;

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& b) {
  std::string s(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 0xf];
  }
  return s;
}

// Refuses upper-case digits, unlike detail::Unhex, so "4B" does not parse as part of an ID while
// "4b" does.
int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <size_t N>
bool FromHexInto(std::string_view hex, std::array<uint8_t, N>& out) {
  // The exact length is checked first, which keeps both indexes in the loop within the text. On a
  // bad digit `out` may already be partly written, so callers must discard it, as both FromHex
  // methods do.
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = LowerHexDigit(hex[2 * i]), lo = LowerHexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "4b", hi is 4 and lo is 11, which gives 0x4b.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& b) {
  for (auto x : b)
    if (x) return true;
  return false;
}

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}
bool LcAlpha(char c) { return c >= 'a' && c <= 'z'; }

constexpr size_t kMaxMembers = 32;

}  // namespace

bool TraceID::IsValid() const { return AnyNonZero(Bytes); }
std::string TraceID::String() const { return Hex(Bytes); }
Result<TraceID> TraceID::FromHex(std::string_view hex) {
  TraceID id;
  if (!FromHexInto(hex, id.Bytes)) return Err("invalid trace ID %q", hex);
  return id;
}

bool SpanID::IsValid() const { return AnyNonZero(Bytes); }
std::string SpanID::String() const { return Hex(Bytes); }
Result<SpanID> SpanID::FromHex(std::string_view hex) {
  SpanID id;
  if (!FromHexInto(hex, id.Bytes)) return Err("invalid span ID %q", hex);
  return id;
}

bool TraceState::ValidKey(std::string_view key) {
  // simple-key: lcalpha 0*255(keychar); multi-tenant: (lcalpha/DIGIT)
  // 0*240(keychar) "@" lcalpha 0*13(keychar).
  auto at = key.find('@');
  if (at == std::string_view::npos) {
    // 256 is the first letter plus up to 255 further characters; the limits of 241 and 14 for the
    // two-part form below count their first character in the same way.
    if (key.empty() || key.size() > 256 || !LcAlpha(key[0])) return false;
    for (char c : key)
      if (!KeyChar(c)) return false;
    return true;
  }
  // Only the first '@' splits the key. For "a@b@c" the system part is "b@c", which fails because
  // KeyChar does not accept '@'.
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || system.empty() || system.size() > 14) return false;
  if (!(LcAlpha(tenant[0]) || (tenant[0] >= '0' && tenant[0] <= '9')) || !LcAlpha(system[0])) return false;
  for (char c : tenant)
    if (!KeyChar(c)) return false;
  for (char c : system)
    if (!KeyChar(c)) return false;
  return true;
}

bool TraceState::ValidValue(std::string_view value) {
  // 0*255(chr) nblk-chr; chr = %x20 / nblk-chr; nblk-chr = %x21-2B / %x2D-3C / %x3E-7E
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    // Commas and equals signs are refused because they separate members and keys in the text form.
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7e).
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  // A leading or inner space is allowed, but one at the end would be lost when Parse trims the
  // member.
  return value.back() != ' ';
}

Result<TraceState> TraceState::Parse(std::string_view text) {
  TraceState ts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view member = TrimOWS(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // One past the end stops the loop after the last member. A trailing comma sets pos to
    // text.size(), which gives one more, empty member that is skipped; an empty text likewise
    // yields no members and no error.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (member.empty()) continue;
    auto eq = member.find('=');
    if (eq == std::string_view::npos) return Err("invalid tracestate member %q", member);
    // The split is at the first '=', so "a=1=2" has the value "1=2", which ValidValue refuses.
    // Only the member's outer white space was trimmed, so "a =1" fails on its key.
    std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
    if (!ValidKey(key)) return Err("invalid tracestate key %q", key);
    if (!ValidValue(value)) return Err("invalid tracestate value %q", value);
    for (auto& m : ts.members_)
      if (m.Key == key) return Err("duplicate tracestate key %q", key);
    // Tested before the push, so 32 members pass and the 33rd fails; skipped empty members do not
    // count.
    if (ts.members_.size() == kMaxMembers) return Err("tracestate has more than %d members", kMaxMembers);
    ts.members_.push_back({std::string(key), std::string(value)});
  }
  return ts;
}

std::string TraceState::String() const {
  std::string out;
  for (auto& m : members_) {
    if (!out.empty()) out += ',';
    out += m.Key;
    out += '=';
    out += m.Value;
  }
  return out;
}

std::optional<std::string> TraceState::Get(std::string_view key) const {
  if (auto m = detail::FindKey(members_, key)) return m->Value;
  return std::nullopt;
}

Result<TraceState> TraceState::Insert(std::string_view key, std::string_view value) const {
  if (!ValidKey(key)) return Err("invalid tracestate key %q", key);
  if (!ValidValue(value)) return Err("invalid tracestate value %q", value);
  // Removing the old member before the size test lets a full list of 32 replace one of its own
  // keys. Inserting b=3 into "a=1,b=2" gives "b=3,a=1".
  TraceState out = Delete(key);
  if (out.members_.size() == kMaxMembers) return Err("tracestate has more than %d members", kMaxMembers);
  out.members_.insert(out.members_.begin(), Member{std::string(key), std::string(value)});
  return out;
}

// A key that is not present gives an equal copy, not an error.
TraceState TraceState::Delete(std::string_view key) const {
  TraceState out;
  out.members_ = detail::WithoutKey(members_, key);
  return out;
}

}  // namespace nw::tracing
