#include "tracing/baggage.hpp"

#include "tracing/text_util.hpp"
#include "util/format.hpp"

namespace nw::tracing {

namespace {

using detail::TrimOWS;

bool TChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// baggage-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool BaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

Result<std::string> DecodeValue(std::string_view v) {
  for (unsigned char c : v)
    if (!BaggageOctet(c)) return Err("invalid baggage value %q", v);
  auto out = detail::PercentDecode(v);
  if (!out) return Err("invalid baggage value %q", v);
  return out;
}

std::string EncodeValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (BaggageOctet(c) && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

bool ValidPropertyValue(std::string_view v) {
  for (unsigned char c : v)
    if (!BaggageOctet(c)) return false;
  return true;
}

Result<Baggage::Property> ParseProperty(std::string_view text) {
  text = TrimOWS(text);
  auto eq = text.find('=');
  Baggage::Property p;
  std::string_view key = TrimOWS(text.substr(0, eq));
  if (!Baggage::ValidKey(key)) return Err("invalid baggage property %q", text);
  p.Key = std::string(key);
  if (eq != std::string_view::npos) {
    std::string_view value = TrimOWS(text.substr(eq + 1));
    if (!ValidPropertyValue(value)) return Err("invalid baggage property %q", text);
    p.Value = std::string(value);
  }
  return p;
}

std::string MemberText(const Baggage::Member& m) {
  std::string out = m.Key + "=" + EncodeValue(m.Value);
  for (auto& p : m.Properties) {
    out += ';';
    out += p.Key;
    if (p.Value) {
      out += '=';
      out += *p.Value;
    }
  }
  return out;
}

void Put(std::vector<Baggage::Member>& members, Baggage::Member m) {
  for (auto& old : members) {
    if (old.Key == m.Key) {
      old = std::move(m);
      return;
    }
  }
  members.push_back(std::move(m));
}

}  // namespace

bool Baggage::ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!TChar(c)) return false;
  return true;
}

Result<Baggage> Baggage::Parse(std::string_view text) {
  Baggage b;
  if (TrimOWS(text).empty()) return b;
  if (text.size() > kMaxBytes) return Err("invalid baggage: more than %d bytes", kMaxBytes);
  size_t pos = 0, count = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.size() > kMaxBytesPerMember) return Err("invalid baggage: a member has more than %d bytes", kMaxBytesPerMember);
    if (++count > kMaxMembers) return Err("invalid baggage: more than %d members", kMaxMembers);
    // key OWS "=" OWS value *( OWS ";" OWS property )
    size_t semi = item.find(';');
    std::string_view kv = item.substr(0, semi);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) return Err("invalid baggage member %q", TrimOWS(item));
    std::string_view key = TrimOWS(kv.substr(0, eq));
    if (!ValidKey(key)) return Err("invalid baggage key %q", key);
    auto value = DecodeValue(TrimOWS(kv.substr(eq + 1)));
    if (!value) return Unexpected(value.error());
    Member m{std::string(key), std::move(*value), {}};
    while (semi != std::string_view::npos) {
      size_t next = item.find(';', semi + 1);
      auto prop = ParseProperty(item.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos : next - semi - 1));
      if (!prop) return Unexpected(prop.error());
      m.Properties.push_back(std::move(*prop));
      semi = next;
    }
    Put(b.members_, std::move(m));
  }
  return b;
}

std::string Baggage::String() const {
  std::string out;
  size_t n = 0;
  for (auto& m : members_) {
    std::string text = MemberText(m);
    if (text.size() > kMaxBytesPerMember || n == kMaxMembers) continue;
    if (out.size() + (out.empty() ? 0 : 1) + text.size() > kMaxBytes) continue;
    if (!out.empty()) out += ',';
    out += text;
    ++n;
  }
  return out;
}

std::optional<Baggage::Member> Baggage::Get(std::string_view key) const {
  if (auto m = detail::FindKey(members_, key)) return *m;
  return std::nullopt;
}

Result<Baggage> Baggage::SetMember(Member m) const {
  if (!ValidKey(m.Key)) return Err("invalid baggage key %q", m.Key);
  for (auto& p : m.Properties)
    if (!ValidKey(p.Key) || (p.Value && !ValidPropertyValue(*p.Value))) return Err("invalid baggage property %q", p.Key);
  Baggage out = *this;
  Put(out.members_, std::move(m));
  return out;
}

Baggage Baggage::DeleteMember(std::string_view key) const {
  Baggage out;
  out.members_ = detail::WithoutKey(members_, key);
  return out;
}

}  // namespace nw::tracing
