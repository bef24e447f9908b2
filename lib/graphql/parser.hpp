#pragma once
// Parsing GraphQL documents (executable and type-system) into the syntax tree.

#include <cstddef>
#include <string_view>

#include "graphql/ast.hpp"
#include "util/error.hpp"

namespace nw::graphql {

struct ParseOptions {
  // Most lexical tokens (comments excluded) a document may have; 0 means no
  // limit. With the nesting limit this bounds the work and the stack any
  // body can cost.
  size_t max_tokens = 100000;
  // Deepest nesting of selection sets, list and object values and list
  // types; 0 means no limit.
  int max_depth = 128;
};

// Parses a document. A syntax error is a failed result whose error carries
// a GraphQLError (message starting "Syntax Error: " and one location).
Result<Document> Parse(std::string_view source, const ParseOptions& opts = {});

}  // namespace nw::graphql
