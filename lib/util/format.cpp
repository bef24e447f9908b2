/*
 * Formats text in the manner of Go's fmt package. Format walks the format string, fills a Spec
 * from the flags, width, precision and verb of each directive, and passes it to the print function
 * of the next argument; the Append functions here render the basic kinds of value. They append to
 * the caller's string and mostly finish in Pad, which applies the width. Mistakes in a format
 * never fail: they show up in the output as "%!" marks.
 */
#include "util/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/timeutil.hpp"

namespace nw::fmtx {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Widths count characters, not bytes. Numeric callers put their zeros in beforehand, after the
// sign, so for them the fill here is always spaces; zeros in front of a finished "-42" would give
// "00-42".
void Pad(std::string& out, const Spec& spec, std::string_view body, bool numeric) {
  size_t len = RuneCount(body);
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - len;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && !numeric) {
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  unsigned char c = s[i];
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check also keeps the loop below
  // within `s`.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. The bytes C0 80, for
  // example, decode to 0, which is below the two-byte minimum of 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// Excludes control characters, the soft hyphen, line and paragraph separators, the byte order mark
// and a few specials. Everything else counts as printable, unassigned code points included.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFD + 1) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

// Writes a double-quoted text with Go-style escapes. Printable characters beyond ASCII stay as
// they are, and bytes that are not valid UTF-8 are kept visible as \x escapes instead of being
// dropped or replaced.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      unsigned char b = s[i];
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      // Steps over one byte only, so decoding picks up again at the next byte, which may start a
      // valid character.
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int k = 12; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
        } else {
          out += "\\U";
          for (int k = 28; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
        }
    }
    i += n;
  }
  out += '"';
}

void AppendUint(std::string& out, const Spec& spec, uint64_t v) {
  // Base 2 needs up to 64 digits, so to_chars cannot run out of room here.
  char buf[80];
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      // A rune.
      uint32_t r = static_cast<uint32_t>(v);
      std::string tmp;
      if (r < 0x80) tmp += static_cast<char>(r);
      else if (r < 0x800) { tmp += static_cast<char>(0xC0 | (r >> 6)); tmp += static_cast<char>(0x80 | (r & 0x3F)); }
      else if (r < 0x10000) { tmp += static_cast<char>(0xE0 | (r >> 12)); tmp += static_cast<char>(0x80 | ((r >> 6) & 0x3F)); tmp += static_cast<char>(0x80 | (r & 0x3F)); }
      else { tmp += static_cast<char>(0xF0 | (r >> 18)); tmp += static_cast<char>(0x80 | ((r >> 12) & 0x3F)); tmp += static_cast<char>(0x80 | ((r >> 6) & 0x3F)); tmp += static_cast<char>(0x80 | (r & 0x3F)); }
      Pad(out, spec, tmp, false);
      return;
    }
    case 'v': case 'd': break;
    default: {
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
      (void)ec;
      AppendBad(out, spec, "uint", std::string_view(buf, p - buf));
      return;
    }
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  (void)ec;
  std::string digits(buf, p);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum count of digits: "%.5d" of 42 gives 00042.
  if (spec.prec >= 0 && digits.size() < static_cast<size_t>(spec.prec)) digits.insert(0, spec.prec - digits.size(), '0');
  if (spec.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  // Under %+v the plus flag asks for field names, not signs.
  std::string sign = (spec.plus && spec.verb != 'v') ? "+" : (spec.space && spec.verb != 'v' ? " " : "");
  // Zeros go between sign and digits: "%+05d" of 42 has a sign and two digits, so two zeros are
  // added to give +0042. A precision or a minus flag turns this off.
  if (spec.zero && !spec.minus && spec.width > 0 && spec.prec < 0) {
    size_t total = sign.size() + digits.size();
    if (total < static_cast<size_t>(spec.width)) digits.insert(0, spec.width - total, '0');
  }
  Pad(out, spec, sign + digits, true);
}

// Renders a negative number as a minus and its magnitude, so "%x" of -255 gives -ff and not the
// two's complement bits.
void AppendInt(std::string& out, const Spec& spec, int64_t v) {
  if (v >= 0 || spec.verb == 'c') {
    AppendUint(out, spec, static_cast<uint64_t>(v));
    return;
  }
  if (spec.verb != 'v' && spec.verb != 'd' && spec.verb != 'x' && spec.verb != 'X' && spec.verb != 'o' &&
      spec.verb != 'b') {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    AppendBad(out, spec, "int", std::string_view(buf, p - buf));
    return;
  }
  // Negating `v` directly would overflow for the smallest int64. For -5 this computes 4 + 1; for
  // the smallest value the last step to 2^63 happens in unsigned arithmetic, where it fits.
  uint64_t mag = static_cast<uint64_t>(-(v + 1)) + 1;
  Spec s = spec;
  s.plus = false;
  s.space = false;
  std::string tmp;
  Spec inner = s;
  // The magnitude is rendered without width or zero flag because the minus is not there yet; both
  // are applied below, to the whole. "%05d" of -42 gives -0042.
  inner.width = -1;
  inner.zero = false;
  AppendUint(tmp, inner, mag);
  std::string body = "-" + tmp;
  if (spec.zero && !spec.minus && spec.width > 0 && spec.prec < 0 && body.size() < static_cast<size_t>(spec.width))
    body.insert(1, spec.width - body.size(), '0');
  Pad(out, spec, body, true);
}

void AppendFloat(std::string& out, const Spec& spec, double v) {
  std::string body;
  char verb = spec.verb;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
  } else if ((verb == 'v' || verb == 'g' || verb == 'G') && spec.prec < 0) {
    // Shortest representation that reads back, laid out like Go's %g.
    char buf[64];
    // to_chars yields the fewest digits that read back as the same value, in the form d.ddde+XX.
    // The code below takes the digits and the exponent apart and lays them out anew.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string sci(buf, p);
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
      if (c != '.') digits += c;
    const int eprec = 6;  // shortest form: Go decides with precision 6
    // Very small and large values keep an exponent: 1000000 has exponent 6 and becomes 1e+06,
    // while 100000 is written out.
    if (exp < -4 || exp >= eprec) {
      std::string m = digits.substr(0, 1);
      if (digits.size() > 1) m += "." + digits.substr(1);
      char eb[16];
      std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
      body = m + eb;
      if (verb == 'G') body[body.find('e')] = 'E';
    } else if (exp < 0) {
      // 0.00025 arrives as 2.5e-04: the exponent -4 gives three zeros after the point, followed by
      // the digits 25.
      body = "0." + std::string(-exp - 1, '0') + digits;
    } else {
      // The integer part has exp + 1 digits. 100 has the single digit 1 and exponent 2, so two
      // zeros are appended; 1234.5 has digits 12345 and exponent 3, so the point goes after the
      // fourth.
      if (static_cast<int>(digits.size()) <= exp + 1) {
        body = digits + std::string(exp + 1 - digits.size(), '0');
      } else {
        body = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
      }
    }
    if (neg) body.insert(0, "-");
  } else {
    char f = verb;
    if (f == 'v') f = 'g';
    if (f != 'e' && f != 'E' && f != 'f' && f != 'F' && f != 'g' && f != 'G') {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", v);
      AppendBad(out, spec, "float64", buf);
      return;
    }
    // Without a precision the explicit verbs use 6, as in C, so "%f" of 1.5 gives 1.500000.
    int prec = spec.prec < 0 ? 6 : spec.prec;
    char fmtbuf[16];
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, f);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, v);
    body = buf;
  }
  if (spec.plus && spec.verb != 'v' && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  // NaN and infinities are never filled with zeros; Pad gives them spaces.
  if (spec.zero && !spec.minus && spec.width > 0 && body.size() < static_cast<size_t>(spec.width) &&
      std::isfinite(v)) {
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    body.insert(at, spec.width - body.size(), '0');
  }
  Pad(out, spec, body, true);
}

void AppendString(std::string& out, const Spec& spec, std::string_view s) {
  if (spec.verb == 'x' || spec.verb == 'X') {
    std::string hex;
    const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    for (size_t i = 0; i < s.size(); ++i) {
      // The space flag separates the bytes: "% x" of "hi" gives 68 69.
      if (spec.space && i) hex += ' ';
      unsigned char b = s[i];
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    Pad(out, spec, hex, false);
    return;
  }
  if (spec.verb != 'v' && spec.verb != 's' && spec.verb != 'w') {
    AppendBad(out, spec, "string", s);
    return;
  }
  if (spec.prec >= 0) {
    // Precision truncates to that many runes.
    size_t runes = 0, i = 0;
    // Stops at the first byte of the character after the last one wanted, so no character is cut.
    // With precision 2, "héllo" ends at byte 3 and gives "hé".
    for (; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        if (runes == static_cast<size_t>(spec.prec)) break;
        ++runes;
      }
    }
    s = s.substr(0, i);
  }
  Pad(out, spec, s, false);
}

// The mark for a verb that does not suit its value: "%d" with the text hi gives %!d(string=hi).
void AppendBad(std::string& out, const Spec& spec, std::string_view type_name, std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type_name;
  out += '=';
  out += value;
  out += ')';
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) { out += FormatDuration(d); }

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) { out += FormatStdTime(t); }

// Puts a space between two neighbours only when neither is text, so text arguments carry their own
// spacing.
void Sprint(std::string& out, std::span<const Arg> args) {
  Spec spec;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i].is_text && !args[i - 1].is_text) out += ' ';
    args[i].print(out, spec, args[i].p);
  }
}

// Errors met under %w are appended to `wrapped`, in order, when the caller passes it; a null
// `wrapped` keeps only their text. Arguments are consumed from left to right, and a "*" takes one
// before the value it applies to.
void Format(std::string& out, std::string_view f, std::span<const Arg> args, std::vector<Error>* wrapped) {
  size_t argi = 0;
  size_t i = 0;
  const size_t n = f.size();
  out.reserve(out.size() + f.size() + 16 * args.size());
  while (i < n) {
    size_t start = i;
    while (i < n && f[i] != '%') ++i;
    if (i > start) out.append(f.substr(start, i - start));
    if (i >= n) break;
    ++i;  // '%'
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags come in any order and may repeat. A leading 0 is taken here, so "%05d" sets the zero
    // flag and then reads width 5.
    for (; i < n; ++i) {
      char c = f[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    auto read_num = [&](int* dst) {
      if (i < n && f[i] == '*') {
        ++i;
        int64_t v = 0;
        if (argi < args.size() && args[argi].as_int(args[argi].p, &v)) {
          *dst = static_cast<int>(v);
          if (dst == &spec.width && v < 0) {
            // A negative width from "*" means left alignment: -8 acts like "%-8".
            spec.minus = true;
            *dst = static_cast<int>(-v);
          }
        } else {
          out += "%!(BADWIDTH)";
        }
        ++argi;
        return;
      }
      int v = 0;
      bool any = false;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        v = v * 10 + (f[i] - '0');
        // The cap keeps `v` from overflowing on a long run of digits, as the next step reaches at
        // most 10000009.
        if (v > 1000000) v = 1000000;
        ++i;
        any = true;
      }
      // With no digits the old value stays: -1 for an absent width, or the 0 set below for a bare
      // point, so "%.f" means precision 0.
      if (any) *dst = v;
    };
    read_num(&spec.width);
    if (i < n && f[i] == '.') {
      ++i;
      spec.prec = 0;
      read_num(&spec.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one UTF-8 character.
    char verb = f[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    spec.verb = verb;
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (verb == 'T') {
      std::string tn(a.type_name());
      Pad(out, spec, tn, false);
      continue;
    }
    if (verb == 'w') {
      const Error* e = a.as_error(a.p);
      if (e) {
        if (wrapped) wrapped->push_back(*e);
        // The message is printed like %v, so width and precision work for %w as well.
        spec.verb = 'v';
        AppendString(out, spec, e->Message());
      } else {
        // A %w of something that is not an error (an absent error included).
        std::string tmp;
        Spec v;
        a.print(tmp, v, a.p);
        if (tmp == "<nil>")
          out += "%!w(<nil>)";
        else
          AppendBad(out, spec, a.type_name(), tmp);
      }
      continue;
    }
    // These verbs pass the width on, since number printers must place zeros after the sign. For
    // the others the width is held back and applied once to the finished text.
    if (spec.width < 0 || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'f' || verb == 'e' || verb == 'g') {
      a.print(out, spec, a.p);
    } else {
      // Print unpadded, then pad the whole value.
      std::string tmp;
      Spec inner = spec;
      inner.width = -1;
      a.print(tmp, inner, a.p);
      Pad(out, spec, tmp, false);
    }
  }
  // Leftover arguments are listed with type and value at the end, so a directive that was
  // forgotten shows up in the output.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name();
      out += '=';
      Spec v;
      args[k].print(out, v, args[k].p);
    }
    out += ')';
  }
}

}  // namespace nw::fmtx
