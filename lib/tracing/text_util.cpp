/*
 * Decodes percent escapes in one pass and copies other characters unchanged, '+' included.
 */
#include "tracing/text_util.hpp"

#include "util/format.hpp"

namespace nw::tracing::detail {

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // In "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so it fails before reading past the
    // end.
    if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0)
      return Err("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i)));
    out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace nw::tracing::detail
