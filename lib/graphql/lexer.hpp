#pragma once
// The GraphQL lexer: source text (UTF-8) to tokens, ignoring white space,
// commas, comments and the byte order mark.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "graphql/error.hpp"

namespace nw::graphql {

enum class TokenKind : uint8_t {
  Sof,
  Eof,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString,
};

// "<EOF>", "{", "Name", "BlockString", ...
std::string_view TokenKindName(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::Sof;
  size_t start = 0;  // byte offsets into the source
  size_t end = 0;
  SourceLocation loc;
  // Names and numbers: their text; strings: the decoded value.
  std::string_view value;
  bool HasValue() const { return kind >= TokenKind::Name; }
};

struct SyntaxError {
  std::string message;  // without the "Syntax Error: " prefix
  SourceLocation loc;
};

class Lexer {
 public:
  // `strings` receives decoded string values that differ from their source
  // text; tokens point into it or into `source`, both of which must outlive
  // the tokens.
  Lexer(std::string_view source, std::deque<std::string>& strings);

  const Token& token() const { return token_; }
  // Reads the next token (throws SyntaxError).
  const Token& Advance();
  // The token after the current one, without advancing.
  Token Lookahead();

  // A syntax error at a byte offset.
  SyntaxError Error(size_t pos, std::string message) const;
  SourceLocation LocationOf(size_t pos) const;

 private:
  Token Read(size_t pos);
  Token Make(TokenKind k, size_t start, size_t end, std::string_view value = {});
  Token ReadNumber(size_t start);
  size_t ReadDigits(size_t pos);
  Token ReadString(size_t start);
  Token ReadBlockString(size_t start);
  // The position after one source character inside a string.
  size_t SkipStringCharacter(size_t pos) const;
  std::string PrintCodePointAt(size_t pos) const;
  uint32_t Column(size_t pos) const;

  std::string_view src_;
  std::deque<std::string>& strings_;
  Token token_;
  bool has_lookahead_ = false;
  Token lookahead_;
  size_t lookahead_line_ = 0, lookahead_line_start_ = 0;
  // Line bookkeeping for the position where the next token starts.
  size_t line_ = 1;
  size_t line_start_ = 0;
  // Pure ASCII sources count columns in bytes.
  bool ascii_ = true;
  // Column cache: UTF-16 units from line_start_ to col_pos_.
  mutable size_t col_line_start_ = 0;
  mutable size_t col_pos_ = 0;
  mutable uint32_t col_units_ = 0;
};

}  // namespace nw::graphql
