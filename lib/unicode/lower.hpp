#pragma once
// Case folding of UTF-8 texts for searches and orderings that users see:
// every code point is lower-cased by its simple (one to one) mapping of the
// Unicode character database, as ICU has it. Bytes that do not form valid
// UTF-8 are kept as they are, so that a text that is not UTF-8 still
// compares with itself and with its own substrings.

#include <string>
#include <string_view>

namespace nw::unicode {

std::string ToLower(std::string_view s);

// ToLower(haystack) contains ToLower(needle); an empty needle is contained
// in every text.
bool ContainsFold(std::string_view haystack, std::string_view needle);

}  // namespace nw::unicode
