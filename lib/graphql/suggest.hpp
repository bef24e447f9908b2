#pragma once
// "Did you mean" suggestions for unknown names: the options within a small
// edit distance of the input, best first.

#include <string>
#include <string_view>
#include <vector>

namespace nw::graphql {

// Options within an edit distance of 40% of the input's length (case
// changes count once, transpositions once), ordered by distance, then in
// natural order (numbers inside names compare by value).
std::vector<std::string> SuggestionList(std::string_view input, const std::vector<std::string_view>& options);

// " Did you mean "a", "b", or "c"?" (at most five), or "" for none. A
// sub-message goes after "mean" ("to use an inline fragment on").
std::string DidYouMean(const std::vector<std::string>& suggestions, std::string_view sub_message = {});

// Natural order: digit runs compare as numbers.
int NaturalCompare(std::string_view a, std::string_view b);

}  // namespace nw::graphql
