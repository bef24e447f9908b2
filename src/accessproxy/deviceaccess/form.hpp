#pragma once
// Form encoding ("application/x-www-form-urlencoded") as device requests
// carry it in the query and in bodies.
//
// ParseForm reads a query or form body the lenient way web servers do: pairs
// separated by "&", each cut at its first "=", key and value unescaped
// separately; a pair that does not decode (or holds a ";") is left out and
// its failure reported beside the values. FormEncode writes the canonical
// form: keys in sorted order, each value escaped, pairs joined by "&".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deviceapi/quira/form.hpp"
#include "util/error.hpp"

namespace nw::deviceaccess {

// Key to values, in the order met.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of `key`, or "" when absent.
std::string FirstValue(const FormValues& v, std::string_view key);

struct ParsedForm {
  FormValues Values;
  // The first failure ("invalid URL escape \"%zz\"", "invalid semicolon
  // separator in query"); the pairs that decoded are in Values all the same.
  std::optional<Error> Err;
};
ParsedForm ParseForm(std::string_view raw);

// "+" is a space, "%" and two hex digits a byte; a malformed escape fails
// with "invalid URL escape %q".
Result<std::string> FormUnescape(std::string_view s);
// Letters, digits and "-_.~" stay; a space is "+"; every other byte "%XX":
// the device client's own escape.
using quira::FormEscape;
// The canonical encoding: keys sorted, "key=value" per value in order,
// joined by "&".
std::string FormEncode(const FormValues& v);

}  // namespace nw::deviceaccess
