#include "util/strings.hpp"

#include "util/redact.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstring>

#include "util/format.hpp"

namespace nw {

bool HasString(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string r;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    r.append(s.substr(start, p - start));
    r.append(to);
    start = p + from.size();
  }
  r.append(s.substr(start));
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a minus sign (so the smallest value parses) but no plus.
  const std::string_view text = s.front() == '-' ? s : digits;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Written in place: tunnelled bodies of megabytes go through here.
  auto at = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    o[0] = kBase64Alphabet[(n >> 18) & 63];
    o[1] = kBase64Alphabet[(n >> 12) & 63];
    o[2] = kBase64Alphabet[(n >> 6) & 63];
    o[3] = kBase64Alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    o[0] = kBase64Alphabet[(n >> 18) & 63];
    o[1] = kBase64Alphabet[(n >> 12) & 63];
    if (rest == 2) o[2] = kBase64Alphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Err("illegal base64 data: length %d is not a multiple of 4", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        n <<= 6;
        continue;
      }
      int d = Base64Value(c);
      if (d < 0 || pad) return Err("illegal base64 data at input byte %d", i + k);
      n = (n << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return Err("illegal base64url data: length %d is impossible", text.size());
  std::string std_text(text);
  for (size_t i = 0; i < std_text.size(); ++i) {
    char& c = std_text[i];
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || Base64Value(c) < 0) return Err("illegal base64url data at input byte %d", i);
  }
  // The last character of a partial group carries bits that encode nothing.
  if (size_t rest = text.size() % 4; rest != 0) {
    int unused = Base64Value(std_text.back()) & (rest == 2 ? 0x0f : 0x03);
    if (unused != 0) return Err("illegal base64url data at input byte %d", text.size() - 1);
    std_text.append(4 - rest, '=');
  }
  return Base64Decode(std_text);
}

namespace {

// The key as the peer reads it: percent escapes and "+" decoded.
std::string DecodeQueryKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] == '%' && i + 2 < k.size() && HexDigitValue(k[i + 1]) >= 0 && HexDigitValue(k[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(k[i + 1]) * 16 + HexDigitValue(k[i + 2]));
      i += 2;
    } else {
      out += k[i] == '+' ? ' ' : k[i];
    }
  }
  return out;
}

// "pass", "secret", "token", and keys that end in a password's name, as
// device parameters do ("root.Users.Password", "newPwd").
bool SecretQueryKey(std::string_view raw) {
  std::string l = ToLower(DecodeQueryKey(raw));
  for (const char* exact : {"secret", "token", "pass"})
    if (l == exact) return true;
  for (const char* tail : {"pwd", "password", "passwd", "passphrase"})
    if (l.size() >= std::strlen(tail) && l.compare(l.size() - std::strlen(tail), std::string::npos, tail) == 0)
      return true;
  return false;
}
}  // namespace

std::string RedactQuery(std::string_view query) {
  std::string rebuilt;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string part(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    size_t eq = part.find('=');
    if (eq != std::string::npos && SecretQueryKey(std::string_view(part).substr(0, eq)))
      part = part.substr(0, eq + 1) + "xxxxx";
    if (start > 0) rebuilt += '&';
    rebuilt += part;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return rebuilt;
}

bool IsSecretKey(std::string_view key) { return SecretQueryKey(key); }

std::string RedactBody(std::string_view body) {
  std::string out = RedactQuery(body);
  // JSON members: a quoted key, optional blanks, ":", optional blanks and
  // a quoted value.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The end of the string that starts at `q` (its closing quote), or npos.
  auto close = [&out](size_t q) {
    for (size_t i = q + 1; i < out.size(); ++i) {
      if (out[i] == '\\') {
        ++i;
        continue;
      }
      if (out[i] == '"') return i;
    }
    return std::string::npos;
  };
  for (size_t q = out.find('"'); q != std::string::npos;) {
    size_t e = close(q);
    if (e == std::string::npos) break;
    size_t i = e + 1;
    while (i < out.size() && blank(out[i])) ++i;
    if (i >= out.size() || out[i] != ':') {
      q = out.find('"', e + 1);
      continue;
    }
    ++i;
    while (i < out.size() && blank(out[i])) ++i;
    if (i >= out.size() || out[i] != '"') {
      q = out.find('"', i);
      continue;
    }
    size_t ve = close(i);
    std::string key = out.substr(q + 1, e - q - 1);
    if (ve == std::string::npos) {
      if (SecretQueryKey(key)) out.replace(i + 1, std::string::npos, "xxxxx");
      break;
    }
    if (SecretQueryKey(key)) {
      out.replace(i + 1, ve - i - 1, "xxxxx");
      ve = i + 6;
    }
    q = out.find('"', ve + 1);
  }
  return out;
}

namespace {

// Masks the password of every user information in `out`: for each "@", the
// text from the first ":" after the start of its user information up to
// the "@". The user information starts after the first "//" of the word
// that holds the "@" (with or without a scheme), or at the start of a bare
// "user:password@host" and of a word in a message that quotes a URL. A
// password may hold "/", "?", "#" and "//": those do not end it, so a
// query value with an "@" after a "host:port" is masked too (too much
// rather than too little).
void MaskUserInfo(std::string& out) {
  auto boundary = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '(' || c == ')' || c == ',' || c == '[' || c == ']' || c == '`';
  };
  for (size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + 1)) {
    size_t word = at;
    while (word > 0 && !boundary(out[word - 1])) --word;
    size_t start = word;
    if (size_t slashes = out.find("//", word); slashes != std::string::npos && slashes < at) start = slashes + 2;
    size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon >= at) continue;
    // A ":" that begins a "://" is the scheme's, not the password's.
    if (out.compare(colon, 3, "://") == 0) continue;
    out.replace(colon + 1, at - colon - 1, "xxxxx");
    at = colon + 1 + 5;
  }
}

}  // namespace

std::string RedactUserInfoInText(std::string_view text) {
  std::string out(text);
  MaskUserInfo(out);
  return out;
}

std::string RedactUserInfo(std::string_view url) {
  std::string out(url);
  size_t start = 0;
  if (size_t slashes = out.find("//"); slashes != std::string::npos) start = slashes + 2;
  size_t at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon >= at) return out;
  out.replace(colon + 1, at - colon - 1, "xxxxx");
  return out;
}

std::string RedactArgs(const std::vector<std::string>& argv, const std::vector<std::string>& secretOptions) {
  auto secret = [&](std::string_view name) {
    return IsSecretKey(name) || std::find(secretOptions.begin(), secretOptions.end(), name) != secretOptions.end();
  };
  std::string out;
  bool mask_next = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    std::string_view a = argv[i];
    if (mask_next) {
      out += "xxxxx";
      mask_next = false;
      continue;
    }
    if (i > 0 && a.size() > 1 && a[0] == '-') {
      std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
      size_t eq = body.find('=');
      if (secret(body.substr(0, eq))) {
        if (eq == std::string_view::npos) {
          out += a;
          mask_next = true;
        } else {
          out += a.substr(0, a.size() - body.size() + eq + 1);
          out += "xxxxx";
        }
        continue;
      }
    }
    // Any other value may still be a URL with a password (a proxy).
    out += RedactUserInfo(RedactURL(a));
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  // User information, in every form a proxy setting is accepted in:
  // scheme://user:password@host, //user:password@host, user:password@host.
  MaskUserInfo(out);
  // Query values of secret keys.
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t frag = out.find('#', q);
  size_t qlen = frag == std::string::npos ? std::string::npos : frag - q - 1;
  std::string query = out.substr(q + 1, qlen);
  out.replace(q + 1, query.size(), RedactQuery(query));
  return out;
}

namespace {
template <class J>
std::string JSONTextImpl(const J& v, int indent) {
  std::string s = v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  // The characters below can only occur inside JSON strings, so a plain
  // replacement over the whole text is safe. Most texts hold none of them.
  if (std::none_of(s.begin(), s.end(), [](char c) { return c == '<' || c == '>' || c == '&' || c == '\xE2'; }))
    return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}
}  // namespace

std::string JSONText(const nlohmann::ordered_json& v, int indent) { return JSONTextImpl(v, indent); }
std::string JSONText(const nlohmann::json& v, int indent) { return JSONTextImpl(v, indent); }

std::string_view UTF8Prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // Back over continuation bytes (10xxxxxx) to the lead byte of the
  // sequence that the cut falls into; at most three steps in valid text.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 && maxBytes - cut < 3) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = maxBytes;  // not UTF-8 here: cut by bytes
  return s.substr(0, cut);
}

}  // namespace nw
