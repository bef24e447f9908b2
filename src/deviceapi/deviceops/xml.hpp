#pragma once
// Device answers in XML: a document parsed in memory (pugixml resolves no
// external entities and nests no recursion of its own) after a look at the
// declared character set.

#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "util/error.hpp"

namespace nw::deviceops::xml {

// The encoding named in the XML declaration, as written; empty when there
// is none.
std::string DeclaredEncoding(std::string_view text);

// Parses a document declared UTF-8 (in any letter case) or undeclared;
// with `latin1Allowed` also one declared exactly "iso-8859-1", decoded as
// ISO 8859-1 ("unexpected response format" for any other declaration).
Result<std::unique_ptr<pugi::xml_document>> Load(std::string_view text, bool latin1Allowed);

}  // namespace nw::deviceops::xml
