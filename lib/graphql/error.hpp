#pragma once
// Errors of the GraphQL engine: syntax errors, validation errors, request
// errors and field errors share one shape (message, locations, path,
// extensions), the shape of the "errors" entries of a response.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graphql/value.hpp"
#include "util/error.hpp"

namespace nw::graphql {

// A position in a source text; line and column count from 1. Columns count
// UTF-16 code units, as the editors and the JavaScript tools do.
struct SourceLocation {
  uint32_t line = 0;
  uint32_t column = 0;
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// One step of a response path: a response name or a list index.
using PathSegment = std::variant<std::string, int64_t>;

struct GraphQLError {
  std::string message;
  std::vector<SourceLocation> locations;
  std::vector<PathSegment> path;
  // An object value, or null when the error has no extensions.
  Value extensions;
  // The error a resolver, a hook or a coercion returned, when there is one;
  // an error presenter looks at it to recognise its own errors.
  std::optional<Error> cause;
  // For validation errors: the rule that found it ("FieldsOnCorrectTypeRule").
  std::string rule;
};

// The sentinel that every error made from a GraphQLError wraps, so callers
// can tell engine errors apart: err.Is(ErrGraphQL).
extern const Error ErrGraphQL;

// A nw::Error that carries the GraphQLError (find it with err.As<GraphQLError>()).
Error ToError(GraphQLError e);

// The response form of one error: {"message":..., "locations":[...], "path":[...], "extensions":{...}}.
std::string ErrorJSON(const GraphQLError& e);

// "message (line:column)" for logs and tests.
std::string ErrorText(const GraphQLError& e);

}  // namespace nw::graphql
