#pragma once
// Building a schema from SDL: the document's type-system definitions and
// extensions on top of the built-in prelude, checked by the SDL rules and
// the schema validation rules.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace nw::graphql {

struct BuildOptions {
  // Coercion of custom scalars and enumerations, by type name.
  std::unordered_map<std::string, ScalarCoercion> coercions;
  // Run the schema validation rules (interfaces implemented, input and
  // output positions, ...). A schema that fails them cannot be served.
  bool validate = true;
};

// A failed build's error carries every problem as a std::vector<GraphQLError>
// payload; its text lists them one per paragraph.
Result<std::shared_ptr<const Schema>> BuildSchema(std::string_view sdl, const BuildOptions& opts = {});
Result<std::shared_ptr<const Schema>> BuildSchema(const Document& sdl, const BuildOptions& opts = {});

// The schema validation rules on a built schema.
std::vector<GraphQLError> ValidateSchema(const Schema& schema);

}  // namespace nw::graphql
