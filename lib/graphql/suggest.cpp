#include "graphql/suggest.hpp"

#include <algorithm>
#include <optional>

namespace nw::graphql {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Damerau-Levenshtein distance with an early exit above `threshold`.
std::optional<size_t> LexicalDistance(std::string_view input, const std::string& input_lower, std::string_view option,
                                      size_t threshold) {
  if (input == option) return 0;
  const std::string option_lower = Lower(option);
  if (input_lower == option_lower) return 1;
  std::string_view a = option_lower, b = input_lower;
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > threshold) return std::nullopt;
  std::vector<size_t> rows[3];
  for (auto& r : rows) r.assign(b.size() + 1, 0);
  for (size_t j = 0; j <= b.size(); ++j) rows[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    auto& up = rows[(i - 1) % 3];
    auto& cur = rows[i % 3];
    size_t smallest = cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t cell = std::min({up[j] + 1, cur[j - 1] + 1, up[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cell = std::min(cell, rows[(i - 2) % 3][j - 2] + 1);
      }
      smallest = std::min(smallest, cell);
      cur[j] = cell;
    }
    if (smallest > threshold) return std::nullopt;
  }
  const size_t d = rows[a.size() % 3][b.size()];
  if (d <= threshold) return d;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      // Leading zeros end a number, as in the JavaScript tools.
      uint64_t an = 0, bn = 0;
      do {
        an = an * 10 + static_cast<uint64_t>(a[i] - '0');
        ++i;
      } while (i < a.size() && IsDigit(a[i]) && an > 0);
      do {
        bn = bn * 10 + static_cast<uint64_t>(b[j] - '0');
        ++j;
      } while (j < b.size() && IsDigit(b[j]) && bn > 0);
      if (an < bn) return -1;
      if (an > bn) return 1;
    } else {
      if (a[i] < b[j]) return -1;
      if (a[i] > b[j]) return 1;
      ++i;
      ++j;
    }
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

std::vector<std::string> SuggestionList(std::string_view input, const std::vector<std::string_view>& options) {
  const std::string input_lower = Lower(input);
  const size_t threshold = input.size() * 4 / 10 + 1;
  std::vector<std::pair<size_t, std::string_view>> found;
  for (std::string_view o : options) {
    bool dup = false;
    for (const auto& f : found) dup = dup || f.second == o;
    if (dup) continue;
    if (auto d = LexicalDistance(input, input_lower, o, threshold)) found.emplace_back(*d, o);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return NaturalCompare(x.second, y.second) < 0;
  });
  std::vector<std::string> out;
  for (const auto& f : found) out.emplace_back(f.second);
  return out;
}

std::string DidYouMean(const std::vector<std::string>& suggestions, std::string_view sub_message) {
  if (suggestions.empty()) return "";
  std::string msg = " Did you mean ";
  if (!sub_message.empty()) {
    msg += sub_message;
    msg += ' ';
  }
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  if (suggestions.size() == 1) return msg + q(suggestions[0]) + "?";
  if (suggestions.size() == 2) return msg + q(suggestions[0]) + " or " + q(suggestions[1]) + "?";
  const size_t n = std::min<size_t>(suggestions.size(), 5);
  for (size_t i = 0; i + 1 < n; ++i) msg += q(suggestions[i]) + ", ";
  return msg + "or " + q(suggestions[n - 1]) + "?";
}

}  // namespace nw::graphql
