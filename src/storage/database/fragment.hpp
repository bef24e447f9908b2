#pragma once
// SQL pieces that callers add to the entity reads: where-clauses, order
// clauses and extra select expressions. A Fragment can only be made by
// checking its text: it may name only the columns and aliases it is allowed,
// the functions and keywords of a fixed list, numbers and "?" placeholders.
// Text literals, quoting other than of allowed names, comments and
// statement separators are refused, so values always travel as bound
// arguments and nothing from outside reaches the statement text.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::database {

// Raises "Invalid SQL identifier '<name>'" unless the name consists of
// 0-9, A-Z, a-z and "_" only.
void MustCheckIdentifier(std::string_view name);
// The name, checked, in double quotes.
std::string Quote(std::string_view name);

class Fragment {
 public:
  Fragment() = default;  // the empty fragment

  // Checks `text` against the allowed names (matched without regard to
  // letter case, as SQLite does).
  static Result<Fragment> Check(std::string_view text, const std::set<std::string>& allowed);

  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  int Placeholders() const { return placeholders_; }
  // Names introduced with AS ("ip2int(IP) AS ipnum" gives "ipnum").
  const std::vector<std::string>& Aliases() const { return aliases_; }

 private:
  std::string text_;
  int placeholders_ = 0;
  std::vector<std::string> aliases_;
};

}  // namespace nw::database
