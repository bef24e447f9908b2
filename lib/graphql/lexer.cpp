/*
 * Turns GraphQL source text into tokens on demand, one per Advance, while Lookahead reads one
 * further without consuming it. Read skips ignored text, picks the token by its first character
 * and passes numbers and strings to their own readers; Make then stamps the position from line_
 * and line_start_. Those two move as line breaks go by, so they must still describe the token's
 * first line when Make runs. Token text is a view into the source or into the caller's strings_
 * deque, so both must outlive the tokens. Malformed input ends in a thrown SyntaxError, whose
 * position LocationOf counts afresh from the start of the source.
 */
#include "graphql/lexer.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "graphql/utf8.hpp"

namespace nw::graphql {

// The names are string literals, so the returned view stays valid for the whole run. A value
// outside the enumeration gives an empty view.
std::string_view TokenKindName(TokenKind k) {
  switch (k) {
    case TokenKind::Sof: return "<SOF>";
    case TokenKind::Eof: return "<EOF>";
    case TokenKind::Bang: return "!";
    case TokenKind::Dollar: return "$";
    case TokenKind::Amp: return "&";
    case TokenKind::ParenL: return "(";
    case TokenKind::ParenR: return ")";
    case TokenKind::Spread: return "...";
    case TokenKind::Colon: return ":";
    case TokenKind::Equals: return "=";
    case TokenKind::At: return "@";
    case TokenKind::BracketL: return "[";
    case TokenKind::BracketR: return "]";
    case TokenKind::BraceL: return "{";
    case TokenKind::Pipe: return "|";
    case TokenKind::BraceR: return "}";
    case TokenKind::Name: return "Name";
    case TokenKind::Int: return "Int";
    case TokenKind::Float: return "Float";
    case TokenKind::String: return "String";
    case TokenKind::BlockString: return "BlockString";
  }
  return "";
}

namespace {

// These tests take int so that ReadNumber can pass -1 for the end of input, which matches none of
// them.
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsNameStart(int c) { return IsLetter(c) || c == '_'; }
// Built at compile time and indexed by byte, so the name loop in Read does one load per character.
// The index must go through unsigned char: a plain char may be negative for bytes from 0x80 up.
struct NameTable {
  bool t[256] = {};
  constexpr NameTable() {
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    t[static_cast<int>('_')] = true;
  }
};
constexpr NameTable kNameTable;

int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Surrogates, 0xD800 to 0xDFFF, are code points but not scalar values, so an escape that names one
// alone is refused.
bool IsScalarValue(uint32_t c) { return c <= 0xD7FF || (c >= 0xE000 && c <= 0x10FFFF); }
bool IsLeadingSurrogate(int c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrailingSurrogate(int c) { return c >= 0xDC00 && c <= 0xDFFF; }

inline bool IsWhiteSpace(char c) { return c == ' ' || c == '\t'; }

// Removes the common indentation and the leading and trailing blank lines
// of a block string's lines, and joins them with "\n".
std::string DedentBlockString(std::vector<std::string>& lines) {
  size_t common = std::numeric_limits<size_t>::max();
  std::optional<size_t> first_non_empty;
  size_t last_non_empty = 0;
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t indent = 0;
    while (indent < line.size() && IsWhiteSpace(line[indent])) ++indent;
    // Lines of only spaces and tabs do not count towards the common indentation, however short
    // they are.
    if (indent == line.size()) continue;
    if (!first_non_empty) first_non_empty = i;
    last_non_empty = i;
    any = true;
    // The first line begins right after the opening quotes, so its indentation says nothing about
    // the block and is left out here and kept in the output. Lines "", "    a", "  ", "      b"
    // give a common indentation of 4 and the result "a\n\n  b".
    if (i != 0 && indent < common) common = indent;
  }
  std::string out;
  if (!any) return out;
  for (size_t i = *first_non_empty; i <= last_non_empty; ++i) {
    if (i != *first_non_empty) out += '\n';
    const std::string& line = lines[i];
    if (i == 0) {
      out += line;
    } else if (common < line.size()) {
      // A blank inner line can be shorter than the common indentation; it then adds nothing but
      // its line break, and append is never given an offset past the end.
      out.append(line, common, std::string::npos);
    }
  }
  return out;
}

}  // namespace

// The start token sits at 0:0, outside the positions of real tokens, which count from 1. The scan
// for non-ASCII bytes is done once here so that Column can use plain subtraction for pure ASCII
// sources.
Lexer::Lexer(std::string_view source, std::deque<std::string>& strings) : src_(source), strings_(strings) {
  token_.kind = TokenKind::Sof;
  token_.loc = {0, 0};
  // Word at a time: any byte with its top bit set ends the pure ASCII case.
  ascii_ = true;
  size_t i = 0;
  for (; i + 8 <= source.size(); i += 8) {
    uint64_t w;
    // memcpy reads the word without needing the source to be aligned.
    std::memcpy(&w, source.data() + i, 8);
    if (w & 0x8080808080808080ULL) {
      ascii_ = false;
      break;
    }
  }
  // Checks the last bytes, fewer than eight, that did not fill a word.
  for (; ascii_ && i < source.size(); ++i) ascii_ = static_cast<unsigned char>(source[i]) < 0x80;
}

// A token already read by Lookahead is taken over together with the line state that followed it;
// otherwise Read resumes at the end of the current token. Once Eof is reached, further calls
// return it again.
const Token& Lexer::Advance() {
  if (has_lookahead_) {
    token_ = lookahead_;
    line_ = lookahead_line_;
    line_start_ = lookahead_line_start_;
    has_lookahead_ = false;
    return token_;
  }
  if (token_.kind != TokenKind::Eof) token_ = Read(token_.end);
  return token_;
}

Token Lexer::Lookahead() {
  if (!has_lookahead_) {
    if (token_.kind == TokenKind::Eof) return token_;
    // Read moves line_ and line_start_, so the values after the peeked token are set aside for
    // Advance and the current ones put back. Repeated calls return the same stored token.
    const size_t line = line_, line_start = line_start_;
    lookahead_ = Read(token_.end);
    lookahead_line_ = line_;
    lookahead_line_start_ = line_start_;
    line_ = line;
    line_start_ = line_start;
    has_lookahead_ = true;
  }
  return lookahead_;
}

// Counts lines from the start of the source instead of trusting line_, which ReadBlockString
// leaves behind while it scans. That costs time proportional to pos, which is fine for errors.
// "\r\n" counts as one line break.
SourceLocation Lexer::LocationOf(size_t pos) const {
  uint32_t line = 1;
  size_t ls = 0;
  for (size_t i = 0; i < pos && i < src_.size(); ++i) {
    if (src_[i] == '\n') {
      ++line;
      ls = i + 1;
    } else if (src_[i] == '\r') {
      if (i + 1 < src_.size() && src_[i + 1] == '\n') ++i;
      ++line;
      ls = i + 1;
    }
  }
  uint32_t units = 0;
  for (size_t i = ls; i < pos && i < src_.size(); ++i) {
    const auto c = static_cast<unsigned char>(src_[i]);
    // Columns count UTF-16 units: continuation bytes (10xxxxxx) add nothing, other bytes add one,
    // and a four-byte lead adds a second.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  // A position beyond the end still moves the column on, one unit per missing byte.
  if (pos > src_.size()) units += static_cast<uint32_t>(pos - src_.size());
  return SourceLocation{line, units + 1};
}

SyntaxError Lexer::Error(size_t pos, std::string message) const { return SyntaxError{std::move(message), LocationOf(pos)}; }

// Needs pos on the line that begins at line_start_. For non-ASCII sources it continues from the
// last position asked for, so a long line with many tokens is not rescanned for each; a new line
// or an earlier pos restarts the count.
uint32_t Lexer::Column(size_t pos) const {
  if (ascii_) return static_cast<uint32_t>(pos - line_start_ + 1);
  if (col_line_start_ != line_start_ || pos < col_pos_) {
    col_line_start_ = line_start_;
    col_pos_ = line_start_;
    col_units_ = 0;
  }
  for (size_t i = col_pos_; i < pos; ++i) {
    const auto c = static_cast<unsigned char>(src_[i]);
    if ((c & 0xC0) != 0x80) ++col_units_;
    if (c >= 0xF0) ++col_units_;  // a supplementary code point is two UTF-16 units
  }
  col_pos_ = pos;
  return col_units_ + 1;
}

Token Lexer::Make(TokenKind k, size_t start, size_t end, std::string_view value) {
  Token t;
  t.kind = k;
  t.start = start;
  t.end = end;
  t.loc = SourceLocation{static_cast<uint32_t>(line_), Column(start)};
  t.value = value;
  return t;
}

// Describes one position for an error message: printable ASCII in quotes, other characters like
// U+000A, a byte that is not valid UTF-8 like byte 0xFF. The double quote is wrapped in single
// quotes to stay readable.
std::string Lexer::PrintCodePointAt(size_t pos) const {
  if (pos >= src_.size()) return "<EOF>";
  uint32_t cp;
  const size_t n = utf8::Decode(src_, pos, &cp);
  if (n == 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(src_[pos]));
    return std::string("byte ") + buf;
  }
  if (cp >= 0x20 && cp <= 0x7E) {
    if (cp == '"') return "'\"'";
    return std::string("\"") + static_cast<char>(cp) + "\"";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

// Inside the switch, continue goes on with the outer loop to skip ignored text, while break falls
// through to the tests for numbers, names and errors below.
Token Lexer::Read(size_t pos) {
  const size_t n = src_.size();
  while (pos < n) {
    const char c = src_[pos];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos;
      while (pos < n && (src_[pos] == ' ' || src_[pos] == '\t' || src_[pos] == ',')) ++pos;
      continue;
    }
    switch (c) {
      case '\t':
      case ' ':
      case ',':
        ++pos;
        continue;
      case '\n':
        ++pos;
        ++line_;
        // Set after the line break has been passed, so that Column gives 1 for the first character
        // of the new line.
        line_start_ = pos;
        continue;
      case '\r':
        if (pos + 1 < n && src_[pos + 1] == '\n') {
          pos += 2;
        } else {
          ++pos;
        }
        ++line_;
        line_start_ = pos;
        continue;
      case '#': {
        ++pos;
        // Stops before the line break and leaves it to the main loop, which keeps the line count.
        while (pos < n && src_[pos] != '\n' && src_[pos] != '\r') {
          if (static_cast<unsigned char>(src_[pos]) < 0x80) {
            ++pos;
            continue;
          }
          uint32_t cp;
          const size_t len = utf8::Decode(src_, pos, &cp);
          if (len == 0) break;  // reported by the main loop
          pos += len;
        }
        continue;
      }
      case '!': return Make(TokenKind::Bang, pos, pos + 1);
      case '$': return Make(TokenKind::Dollar, pos, pos + 1);
      case '&': return Make(TokenKind::Amp, pos, pos + 1);
      case '(': return Make(TokenKind::ParenL, pos, pos + 1);
      case ')': return Make(TokenKind::ParenR, pos, pos + 1);
      case '.':
        // One or two dots are no token and end as an unexpected character.
        if (pos + 2 < n && src_[pos + 1] == '.' && src_[pos + 2] == '.') {
          return Make(TokenKind::Spread, pos, pos + 3);
        }
        break;
      case ':': return Make(TokenKind::Colon, pos, pos + 1);
      case '=': return Make(TokenKind::Equals, pos, pos + 1);
      case '@': return Make(TokenKind::At, pos, pos + 1);
      case '[': return Make(TokenKind::BracketL, pos, pos + 1);
      case ']': return Make(TokenKind::BracketR, pos, pos + 1);
      case '{': return Make(TokenKind::BraceL, pos, pos + 1);
      case '|': return Make(TokenKind::Pipe, pos, pos + 1);
      case '}': return Make(TokenKind::BraceR, pos, pos + 1);
      case '"':
        // Must be tested before ReadString, which would take the first two quotes for an empty
        // string.
        if (pos + 2 < n && src_[pos + 1] == '"' && src_[pos + 2] == '"') return ReadBlockString(pos);
        return ReadString(pos);
      default:
        break;
    }
    if (IsDigit(c) || c == '-') return ReadNumber(pos);
    if (IsNameStart(c)) {
      size_t e = pos + 1;
      while (e < n && kNameTable.t[static_cast<unsigned char>(src_[e])]) ++e;
      return Make(TokenKind::Name, pos, e, src_.substr(pos, e - pos));
    }
    // The byte order mark is ignored wherever it appears.
    if (src_.compare(pos, 3, "\xEF\xBB\xBF") == 0) {
      pos += 3;
      continue;
    }
    if (c == '\'') {
      throw Error(pos, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
    }
    uint32_t cp;
    if (utf8::Decode(src_, pos, &cp) == 0) throw Error(pos, "Invalid character: " + PrintCodePointAt(pos) + ".");
    throw Error(pos, "Unexpected character: " + PrintCodePointAt(pos) + ".");
  }
  return Make(TokenKind::Eof, n, n);
}

// Requires at least one digit at pos and returns the position after the last one.
size_t Lexer::ReadDigits(size_t pos) {
  if (pos >= src_.size() || !IsDigit(src_[pos])) {
    throw Error(pos, "Invalid number, expected digit but got: " + PrintCodePointAt(pos) + ".");
  }
  ++pos;
  while (pos < src_.size() && IsDigit(src_[pos])) ++pos;
  return pos;
}

// Checks the form only and keeps the source text as the value, so no number is too large here.
Token Lexer::ReadNumber(size_t start) {
  const size_t n = src_.size();
  size_t pos = start;
  bool is_float = false;
  auto at = [&](size_t p) -> int { return p < n ? static_cast<unsigned char>(src_[p]) : -1; };
  if (at(pos) == '-') ++pos;
  if (at(pos) == '0') {
    ++pos;
    // A zero must stand alone before any fraction or exponent: 0, -0 and 0.5 pass, 01 throws.
    if (IsDigit(at(pos))) {
      throw Error(pos, "Invalid number, unexpected digit after 0: " + PrintCodePointAt(pos) + ".");
    }
  } else {
    pos = ReadDigits(pos);
  }
  if (at(pos) == '.') {
    is_float = true;
    pos = ReadDigits(pos + 1);
  }
  if (at(pos) == 'e' || at(pos) == 'E') {
    is_float = true;
    ++pos;
    if (at(pos) == '+' || at(pos) == '-') ++pos;
    pos = ReadDigits(pos);
  }
  // A number may not run straight into a name or another dot, so 1a, 0xF and 1.2.3 throw instead
  // of splitting into two tokens.
  if (at(pos) == '.' || IsNameStart(at(pos))) {
    throw Error(pos, "Invalid number, expected digit but got: " + PrintCodePointAt(pos) + ".");
  }
  return Make(is_float ? TokenKind::Float : TokenKind::Int, start, pos, src_.substr(start, pos - start));
}

Token Lexer::ReadString(size_t start) {
  const size_t n = src_.size();
  size_t pos = start + 1;
  // chunk marks the first byte not yet copied to value. Plain text is copied in runs, at the next
  // escape or at the closing quote.
  size_t chunk = pos;
  std::string value;
  bool escaped = false;
  while (pos < n) {
    const auto c = static_cast<unsigned char>(src_[pos]);
    if (c == '"') {
      // Without escapes the token is a view of the source and nothing is copied.
      if (!escaped) return Make(TokenKind::String, start, pos + 1, src_.substr(start + 1, pos - start - 1));
      value.append(src_.data() + chunk, pos - chunk);
      // push_back on a deque leaves existing elements in place, so views held by earlier tokens
      // stay valid.
      strings_.push_back(std::move(value));
      return Make(TokenKind::String, start, pos + 1, strings_.back());
    }
    if (c == '\\') {
      escaped = true;
      value.append(src_.data() + chunk, pos - chunk);
      const int e = pos + 1 < n ? static_cast<unsigned char>(src_[pos + 1]) : -1;
      if (e == 'u') {
        if (pos + 2 < n && src_[pos + 2] == '{') {
          // \u{...}: at most 12 characters in all.
          // The code point accumulates in 32 signed bits, so that the
          // extent reported for a bad escape is the one the JavaScript
          // tools report.
          int32_t point = 0;
          size_t size = 3;
          bool ok = false;
          while (size < 12) {
            const int ch = pos + size < n ? static_cast<unsigned char>(src_[pos + size]) : -1;
            ++size;
            if (ch == '}') {
              ok = size >= 5 && IsScalarValue(static_cast<uint32_t>(point));
              break;
            }
            const int h = HexDigit(ch);
            if (h < 0) break;
            point = static_cast<int32_t>((static_cast<uint32_t>(point) << 4) | static_cast<uint32_t>(h));
            if (point < 0) break;
          }
          if (!ok) {
            throw Error(pos, "Invalid Unicode escape sequence: \"" +
                                 std::string(src_.substr(pos, std::min(size, n - pos))) + "\".");
          }
          utf8::Append(value, static_cast<uint32_t>(point));
          pos += size;
        } else {
          // Reads four hex digits at p, or gives -1 if one is missing or the input ends, so
          // callers need no bounds check for the digits.
          auto hex4 = [&](size_t p) -> int {
            int v = 0;
            for (size_t k = 0; k < 4; ++k) {
              const int h = p + k < n ? HexDigit(static_cast<unsigned char>(src_[p + k])) : -1;
              if (h < 0) return -1;
              v = (v << 4) | h;
            }
            return v;
          };
          const int code = hex4(pos + 2);
          if (code >= 0 && IsScalarValue(static_cast<uint32_t>(code))) {
            utf8::Append(value, static_cast<uint32_t>(code));
            pos += 6;
          } else if (code >= 0 && IsLeadingSurrogate(code) && pos + 7 < n && src_[pos + 6] == '\\' &&
                     src_[pos + 7] == 'u' && IsTrailingSurrogate(hex4(pos + 8))) {
            const int lo = hex4(pos + 8);
            utf8::Append(value, 0x10000 + ((static_cast<uint32_t>(code) - 0xD800) << 10) +
                                  (static_cast<uint32_t>(lo) - 0xDC00));
            pos += 12;
          } else {
            throw Error(pos, "Invalid Unicode escape sequence: \"" + std::string(src_.substr(pos, std::min<size_t>(6, n - pos))) +
                                 "\".");
          }
        }
        chunk = pos;
        continue;
      }
      char out = 0;
      switch (e) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        default: {
          // Sizes the quoted excerpt to the backslash plus one whole character, so that a
          // multi-byte character is not cut; an undecodable byte counts as one.
          size_t len = 1;
          if (pos + 1 < n) {
            uint32_t cp;
            len = utf8::Decode(src_, pos + 1, &cp);
            if (len == 0) len = 1;
            len += 1;
          }
          throw Error(pos, "Invalid character escape sequence: \"" + std::string(src_.substr(pos, len)) + "\".");
        }
      }
      value += out;
      pos += 2;
      chunk = pos;
      continue;
    }
    // A line break may not appear in a plain string, so it ends in the same error as the end of
    // input.
    if (c == '\n' || c == '\r') break;
    pos = SkipStringCharacter(pos);
  }
  throw Error(pos, "Unterminated string.");
}

// Steps over one character and copies nothing; the callers append whole runs later. Throws on
// invalid UTF-8, in block strings too.
size_t Lexer::SkipStringCharacter(size_t pos) const {
  if (static_cast<unsigned char>(src_[pos]) < 0x80) return pos + 1;
  uint32_t cp;
  const size_t len = utf8::Decode(src_, pos, &cp);
  if (len == 0) throw Error(pos, "Invalid character within String: " + PrintCodePointAt(pos) + ".");
  return pos + len;
}

Token Lexer::ReadBlockString(size_t start) {
  const size_t n = src_.size();
  size_t pos = start + 3;
  size_t chunk = pos;
  // Line progress is kept in locals until the token is made, because Make needs the line of the
  // opening quotes.
  size_t line_start = line_start_;
  size_t lines_seen = 0;
  std::string current;
  std::vector<std::string> lines;
  while (pos < n) {
    const char c = src_[pos];
    if (c == '"' && pos + 2 < n && src_[pos + 1] == '"' && src_[pos + 2] == '"') {
      current.append(src_.data() + chunk, pos - chunk);
      lines.push_back(std::move(current));
      strings_.push_back(DedentBlockString(lines));
      Token t = Make(TokenKind::BlockString, start, pos + 3, strings_.back());
      // Only now does the line state move to the line of the closing quotes, where the next token
      // is read.
      line_ += lines_seen;
      line_start_ = line_start;
      return t;
    }
    // An escaped triple quote is the one escape known here; other backslashes stay as text. Moving
    // pos past all four characters keeps these quotes from closing the string.
    if (c == '\\' && pos + 3 < n && src_[pos + 1] == '"' && src_[pos + 2] == '"' && src_[pos + 3] == '"') {
      current.append(src_.data() + chunk, pos - chunk);
      chunk = pos + 1;  // keep the quotes, drop the backslash
      pos += 4;
      continue;
    }
    if (c == '\n' || c == '\r') {
      current.append(src_.data() + chunk, pos - chunk);
      lines.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before reuse.
      current.clear();
      // "\r\n" is consumed as one break, and since lines are stored without their breaks, the
      // value has "\n" throughout.
      if (c == '\r' && pos + 1 < n && src_[pos + 1] == '\n') {
        pos += 2;
      } else {
        ++pos;
      }
      ++lines_seen;
      chunk = pos;
      line_start = pos;
      continue;
    }
    pos = SkipStringCharacter(pos);
  }
  throw Error(pos, "Unterminated string.");
}

}  // namespace nw::graphql
