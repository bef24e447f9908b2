/*
 * Converts between Value and JSON text, and between Value and the trees of the nlohmann library.
 * Reading is a recursive descent in one pass: the methods of Reader share one position, return
 * false on failure and leave the reason in a shared field, which is turned into an error with the
 * offset. Writing appends to the caller's string and walks the value recursively, with strings and
 * doubles handled by functions of their own. The trip is not exact in both directions: enums come
 * back as strings, native objects as null, and the double 1.0 is written as 1 and read as an
 * integer.
 */
#include "graphql/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "graphql/utf8.hpp"
#include "util/format.hpp"

namespace nw::graphql {

namespace {

// Serves one parse: the position and the error are never reset. The text is viewed and not copied,
// so it must stay alive until Run returns.
class Reader {
 public:
  Reader(std::string_view text, const JSONReadOptions& opts) : s_(text), opts_(opts) {}

  // Exactly one value may stand in the text, with white space around it. Empty text fails at
  // offset 0, and "1 2" fails at offset 2, where the second value starts.
  Result<Value> Run() {
    SkipSpace();
    Value v;
    if (!ReadValue(v, 0)) return Fail();
    SkipSpace();
    if (pos_ != s_.size()) {
      err_ = "unexpected text after the JSON value";
      return Fail();
    }
    return v;
  }

 private:
  // The offset is where reading stopped, which need not be the start of the faulty token: a bad
  // literal is reported at its first letter, an unknown escape just after it.
  unexpected<Error> Fail() { return Err("invalid JSON at offset %d: %s", pos_, err_); }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Expects white space to be skipped already and, on success, leaves the position just behind the
  // value. The depth is the number of containers around the value, so scalars add nothing to it.
  bool ReadValue(Value& out, int depth) {
    if (pos_ >= s_.size()) {
      err_ = "unexpected end of input";
      return false;
    }
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ReadObject(out, depth + 1);
      case '[':
        return ReadArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!ReadString(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        return Literal("true", Value(true), out);
      case 'f':
        return Literal("false", Value(false), out);
      case 'n':
        return Literal("null", Value(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber(out);
        err_ = "unexpected character";
        return false;
    }
  }

  // Near the end of the text substr returns fewer characters, which compare unequal, so no length
  // check is needed. Only the prefix is compared: in "truex" the word matches and the caller then
  // rejects the x.
  bool Literal(std::string_view word, Value v, Value& out) {
    if (s_.substr(pos_, word.size()) != word) {
      err_ = "invalid literal";
      return false;
    }
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool ReadObject(Value& out, int depth) {
    // This bounds the recursion and with it the use of the stack. With a limit of 2, [[1]] is
    // accepted and a third level fails.
    if (depth > opts_.max_depth) {
      err_ = "nesting too deep";
      return false;
    }
    ++pos_;
    Value::Object members;
    std::unordered_map<std::string, size_t> index;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    // The empty object is handled before the loop, so each round demands a member. That is what
    // rejects a comma before the closing brace.
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        err_ = "expected a member name";
        return false;
      }
      std::string name;
      if (!ReadString(name)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') {
        err_ = "expected ':'";
        return false;
      }
      ++pos_;
      SkipSpace();
      Value v;
      if (!ReadValue(v, depth)) return false;
      // A repeated member name keeps the last value, as JavaScript does.
      // Large objects get an index so that hostile input stays linear.
      if (members.size() == 16 && index.empty()) {
        // The index stores positions and not pointers, because the vector may move its elements
        // when it grows. It is built when a member arrives after 16 distinct ones, and is kept
        // complete from then on.
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].name, i);
      }
      bool replaced = false;
      if (!index.empty()) {
        auto it = index.find(name);
        if (it != index.end()) {
          // The new value takes the place of the old one, so {"a":1,"b":2,"a":3} yields a = 3
          // followed by b = 2.
          members[it->second].value = std::move(v);
          replaced = true;
        } else {
          // The current size is the position that the push_back below will give this member. The
          // name is copied here and may be moved only afterwards.
          index.emplace(name, members.size());
        }
      } else {
        for (Member& m : members) {
          if (m.name == name) {
            m.value = std::move(v);
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) members.push_back(Member{std::move(name), std::move(v)});
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        out = Value(std::move(members));
        return true;
      }
      err_ = "expected ',' or '}'";
      return false;
    }
  }

  bool ReadArray(Value& out, int depth) {
    if (depth > opts_.max_depth) {
      err_ = "nesting too deep";
      return false;
    }
    ++pos_;
    Value::List items;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      SkipSpace();
      Value v;
      // After a comma a value must follow, so [1,] fails here on the closing bracket with
      // "unexpected character".
      if (!ReadValue(v, depth)) return false;
      items.push_back(std::move(v));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(items));
        return true;
      }
      err_ = "expected ',' or ']'";
      return false;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits into a value from 0 to 0xFFFF. The position moves only on success, so a
  // failed call leaves it at the first digit.
  bool Read4(uint32_t* v) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(s_[pos_ + i]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *v = r;
    return true;
  }

  bool ReadString(std::string& out) {
    ++pos_;  // opening quote
    // Marks the start of the text not yet copied. Plain characters are only passed over and then
    // appended as one run, at the closing quote or before an escape.
    size_t chunk = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        out.append(s_.data() + chunk, pos_ - chunk);
        ++pos_;
        return true;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        err_ = "control character in string";
        return false;
      }
      if (c == '\\') {
        out.append(s_.data() + chunk, pos_ - chunk);
        ++pos_;
        // A backslash as the last character leaves the loop and is reported as an unterminated
        // string.
        if (pos_ >= s_.size()) break;
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!Read4(&cp)) {
              err_ = "invalid \\u escape";
              return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t lo;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                if (Read4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              // A low half without a high one before it cannot be encoded in UTF-8, so it is
              // replaced and the string goes on.
              cp = 0xFFFD;
            }
            utf8::Append(out, cp);
            break;
          }
          default:
            err_ = "invalid escape";
            return false;
        }
        // The next run starts behind the escape, whose decoded form has already been appended.
        chunk = pos_;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        uint32_t cp;
        // The sequence is only checked here. Its bytes stay part of the current run and are copied
        // unchanged with it.
        size_t n = utf8::Decode(s_, pos_, &cp);
        if (n == 0) {
          err_ = "invalid UTF-8";
          return false;
        }
        pos_ += n;
        continue;
      }
      ++pos_;
    }
    err_ = "unterminated string";
    return false;
  }

  // Checks the JSON grammar by hand before converting, since from_chars on its own would accept
  // forms such as 01 that JSON forbids.
  bool ReadNumber(Value& out) {
    const size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) {
      err_ = "invalid number";
      return false;
    }
    // A leading zero ends the integer part. In "01" the number is 0, and the 1 is left for the
    // caller to reject.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) {
        err_ = "invalid number";
        return false;
      }
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // The spelling decides the type, not the value: 1 becomes an integer, while 1.0 and 1e2
      // become doubles.
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) {
        err_ = "invalid number";
        return false;
      }
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    // An integer beyond the 64-bit range falls through and is read as a double, so
    // 9223372036854775808 loses precision at worst but does not fail.
    if (!is_float) {
      int64_t i;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) {
        out = Value(i);
        return true;
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    // 1e999 becomes an infinity and 1e-999 a zero. The text is copied for strtod because a view
    // has no terminating zero.
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars refuses what JavaScript reads as an infinity or zero.
      d = std::strtod(std::string(b, e).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != e) {
      err_ = "invalid number";
      return false;
    }
    out = Value(d);
    return true;
  }

  std::string_view s_;
  JSONReadOptions opts_;
  size_t pos_ = 0;
  // Points to string literals only, so setting it allocates nothing and no one has to free it.
  const char* err_ = "";
};

}  // namespace

Result<Value> ParseJSON(std::string_view text, const JSONReadOptions& opts) { return Reader(text, opts).Run(); }

namespace {
// Whether any of the 8 bytes needs a look: a control character, '"', '\\'
// or a byte of a multi-byte sequence.
inline bool NeedsLook(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // A byte below 0x20 wraps around and gets its high bit set: 0x0A - 0x20 gives 0xEA, while 0x41 -
  // 0x20 gives 0x21. A borrow can wrongly mark the byte above, but only next to a byte that truly
  // matched, so the answer for the whole word stays right.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t quote = w ^ (kOnes * 0x22);
  const uint64_t backslash = w ^ (kOnes * 0x5C);
  // The exclusive or has turned a matching byte into zero, and subtracting one from zero sets the
  // high bit. The same step finds the backslash.
  const uint64_t zero_quote = (quote - kOnes) & ~quote;
  const uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | zero_quote | zero_backslash | w) & kHigh) != 0;
}
}  // namespace

// Never fails: where ParseJSON refuses invalid UTF-8, this writes a replacement character. The
// text must not be a view into the output string, whose buffer may move while it grows.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t chunk = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII goes by in words.
    while (i + 8 <= s.size()) {
      uint64_t w;
      // memcpy reads the word from any address without alignment trouble. The byte order does not
      // matter, as the test only asks whether some byte matches.
      std::memcpy(&w, s.data() + i, 8);
      if (NeedsLook(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    // Reached when the word holds a special byte or fewer than 8 bytes remain. Plain bytes before
    // the special one are stepped over singly.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = utf8::Decode(s, i, &cp);
      if (n != 0) {
        i += n;
        continue;
      }
      out.append(s.data() + chunk, i - chunk);
      // The replacement character U+FFFD in UTF-8. It stands for a single bad byte, and decoding
      // starts again at the next one.
      out += "\xEF\xBF\xBD";
      ++i;
      chunk = i;
      continue;
    }
    out.append(s.data() + chunk, i - chunk);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    chunk = i;
  }
  out.append(s.data() + chunk, s.size() - chunk);
  out += '"';
}

void AppendJSONNumber(std::string& out, double d) {
  // JSON has no spelling for infinities and NaN, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Negative zero compares equal to 0 as well and loses its sign here, as in JavaScript.
  if (d == 0) {
    out += '0';
    return;
  }
  // Numbers with a few decimals, the common case, without the general
  // shortest-digits search: the fewest decimals k for which v / 10^k (both
  // exact, the division correctly rounded) gives back d are the digits
  // JavaScript prints.
  const double a = std::fabs(d);
  if (a >= 1e-5 && a < 1e15) {
    static const double kPow[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    for (int k = 0; k <= 8; ++k) {
      const double scaled = a * kPow[k];
      // This is 2^53, up to which a double holds every integer exactly. Beyond it the check below
      // would prove nothing, so the general path takes over.
      if (scaled >= 9007199254740992.0) break;
      const double v = std::nearbyint(scaled);
      // For 0.25 the tries are 0, then 2 / 10, then 25 / 100, which gives the number back with k =
      // 2. Rounding in the multiplication does no harm, as only an exact match is accepted.
      if (v / kPow[k] != a) continue;
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
      std::string_view digits(buf, static_cast<size_t>(r.ptr - buf));
      if (d < 0) out += '-';
      if (k == 0) {
        out += digits;
      } else if (digits.size() > static_cast<size_t>(k)) {
        out.append(digits.substr(0, digits.size() - k));
        out += '.';
        out.append(digits.substr(digits.size() - k));
      } else {
        out += "0.";
        // Puts back the zeros that the integer lacks: 0.05 is found as 5 with k = 2, so one zero
        // goes between the point and the digit.
        out.append(static_cast<size_t>(k) - digits.size(), '0');
        out += digits;
      }
      return;
    }
  }
  // Shortest digits in scientific form, then laid out the way ECMAScript's
  // Number::toString does.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // position of the decimal point
  if (neg) out += '-';
  // The digits end before the decimal point, so zeros fill the gap: 1e20 has one digit and n = 21,
  // which gives a 1 and 20 zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 123456.789012345 has 15 of them and n = 6, so six go
    // before the point.
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n), std::string::npos);
  } else if (-6 < n && n <= 0) {
    // Small numbers keep the plain form down to 1e-6, where n = -5 puts five zeros between the
    // point and the 1.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // The rest takes an exponent with an explicit sign. 1e21 has n = 22 and becomes 1e+21, and
    // 1.5e-7 has n = -6 and becomes 1.5e-7.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

void AppendJSON(std::string& out, const Value& v) {
  // A native that wraps another Value is a shared subtree and is written as that value. This must
  // come before the switch, where other natives become null.
  if (const Value* shared = v.AsNative<Value>()) return AppendJSON(out, *shared);
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Native:
      out += "null";
      return;
    case Value::Kind::Boolean:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int: {
      // The longest 64-bit integer takes 20 characters with its sign, so the buffer cannot run
      // out. to_chars writes no terminating zero, hence the end pointer.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::Float:
      AppendJSONNumber(out, v.AsDouble());
      return;
    case Value::Kind::String:
      AppendJSONString(out, v.AsString());
      return;
    case Value::Kind::Enum:
      AppendJSONString(out, v.AsEnum());
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      // Members are written in their stored order, and no check is made for repeated names.
      for (const Member& m : v.AsObject()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, m.name);
        out += ':';
        AppendJSON(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

std::string ToJSON(const Value& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

namespace {
// A template because the library's sorted and ordered trees are different types. Members follow
// the iteration order of the tree: by key for json, by insertion for ordered_json.
template <class J>
Value FromNl(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.template get<uint64_t>();
      // The library parses non-negative integers as unsigned, so ordinary numbers come this way
      // and must become Int. Those above INT64_MAX become doubles, as ReadNumber treats them.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromNl(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Object o;
      o.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) o.push_back(Member{it.key(), FromNl(it.value())});
      return Value(std::move(o));
    }
    // Binary data has no counterpart in JSON text and is dropped to null.
    case nlohmann::json::value_t::binary:
      return Value();
  }
  return Value();
}
}  // namespace

Value FromNlohmann(const nlohmann::json& j) { return FromNl(j); }
Value FromNlohmann(const nlohmann::ordered_json& j) { return FromNl(j); }

// Follows the same rules as AppendJSON for wrapped values, natives and enums. The ordered tree is
// used so that members keep their order.
nlohmann::ordered_json ToNlohmann(const Value& v) {
  if (const Value* shared = v.AsNative<Value>()) return ToNlohmann(*shared);
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Native:
      return nullptr;
    case Value::Kind::Boolean:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt();
    case Value::Kind::Float:
      return v.AsDouble();
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::Enum:
      return v.AsEnum();
    case Value::Kind::List: {
      auto a = nlohmann::ordered_json::array();
      for (const Value& e : v.AsList()) a.push_back(ToNlohmann(e));
      return a;
    }
    case Value::Kind::Object: {
      auto o = nlohmann::ordered_json::object();
      // Assignment by name means that a repeated member keeps its first place and takes the last
      // value, whereas AppendJSON would write both.
      for (const Member& m : v.AsObject()) o[m.name] = ToNlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace nw::graphql
