#include "storage/database/fragment.hpp"

#include <cctype>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::database {

namespace {

// Keywords of expressions and orderings. Nothing that starts a statement,
// a sub-query or names a table is on the list.
const std::set<std::string> kKeywords = {
    "AND", "OR",  "NOT",  "IS",   "NULL",  "LIKE", "GLOB",  "IN",    "BETWEEN", "ASC",  "DESC",  "COLLATE",
    "NOCASE", "BINARY", "RTRIM", "AS", "ESCAPE", "CASE", "WHEN", "THEN", "ELSE", "END", "TRUE", "FALSE",
    "NULLS", "FIRST", "LAST", "CAST", "INTEGER", "TEXT", "REAL",
};

const std::set<std::string> kFunctions = {
    "IP2INT", "LOWER", "UPPER", "LENGTH", "COALESCE", "IFNULL", "NULLIF", "ABS", "INSTR", "SUBSTR",
    "TRIM", "LTRIM", "RTRIM", "REPLACE", "MIN", "MAX", "COUNT", "TYPEOF",
};

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool Allowed(const std::set<std::string>& allowed, std::string_view name) {
  for (const auto& a : allowed)
    if (EqualFold(a, name)) return true;
  return false;
}

}  // namespace

void MustCheckIdentifier(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name)
    if (!IdentChar(c)) ok = false;
  if (!ok) throw MustError(Error("Invalid SQL identifier '" + std::string(name) + "'"));
}

std::string Quote(std::string_view name) {
  MustCheckIdentifier(name);
  return "\"" + std::string(name) + "\"";
}

Result<Fragment> Fragment::Check(std::string_view text, const std::set<std::string>& allowed) {
  Fragment f;
  auto refuse = [&](std::string_view why) { return Err("SQL fragment %q: %s", std::string(text), why); };
  bool afterAs = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (IdentStart(c)) {
      size_t j = i;
      while (j < text.size() && IdentChar(text[j])) ++j;
      std::string word(text.substr(i, j - i));
      std::string upper = ToUpper(word);
      size_t k = j;
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
      bool call = k < text.size() && text[k] == '(';
      if (afterAs) {
        f.aliases_.push_back(word);
        afterAs = false;
      } else if (call && kFunctions.count(upper)) {
      } else if (kKeywords.count(upper)) {
        afterAs = upper == "AS";
      } else if (call) {
        return refuse("function " + word + " is not allowed");
      } else if (!Allowed(allowed, word)) {
        return refuse("unknown column " + word);
      }
      i = j;
      continue;
    }
    if (c == '"') {
      size_t j = text.find('"', i + 1);
      if (j == std::string_view::npos) return refuse("unterminated quoted name");
      std::string_view name = text.substr(i + 1, j - i - 1);
      bool plain = !name.empty();
      for (char n : name)
        if (!IdentChar(n)) plain = false;
      if (afterAs && plain) {
        f.aliases_.emplace_back(name);
        afterAs = false;
      } else if (!plain || !Allowed(allowed, name)) {
        return refuse("unknown column " + std::string(name));
      }
      i = j + 1;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
      if (j < text.size() && IdentChar(text[j])) return refuse("malformed number");
      i = j;
      continue;
    }
    if (c == '?') {
      if (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
        return refuse("numbered placeholders are not allowed");
      ++f.placeholders_;
      ++i;
      continue;
    }
    if (c == '\'') return refuse("text literals are not allowed, bind values as arguments");
    if (c == ';') return refuse("statement separators are not allowed");
    if ((c == '-' && i + 1 < text.size() && text[i + 1] == '-') || (c == '/' && i + 1 < text.size() && text[i + 1] == '*'))
      return refuse("comments are not allowed");
    if (std::string_view("=<>!+-*/%|(),.").find(c) != std::string_view::npos) {
      ++i;
      continue;
    }
    return refuse(Sprintf("character %q is not allowed", std::string(1, c)));
  }
  f.text_ = std::string(text);
  return f;
}

}  // namespace nw::database
