#pragma once
// Document validation: every rule of the GraphQL validation
// section, run in one walk over the document, each error with the rule
// that found it and its locations.

#include <string>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace nw::graphql {

struct ValidateOptions {
  // Validation stops after this many errors with a last error saying so.
  size_t max_errors = 100;
  // Leave "Did you mean ...?" out of messages (for servers that do not
  // want to reveal the schema's names).
  bool hide_suggestions = false;
  // Deepest nesting of selections, fragment spreads counted as a level; 0
  // means no limit. A deeper document gets only this one error.
  int max_depth = 128;
  // The cost bound of an operation, checked once the rules found nothing:
  // the aliased fields it selects (each fragment counted at every spread),
  // and the values it asks for, estimated as
  // the sum over its fields of the product of the sizes of the lists above
  // them (a list field's size is its "first", "take", "last" or "limit"
  // literal, else default_list_size); fragments count at every spread. 0
  // means no limit. Over a bound the document gets only this one error and
  // nothing is executed.
  size_t max_aliases = 0;
  double max_cost = 0;
  double default_list_size = 100;
  // Rules to run, by name ("FieldsOnCorrectTypeRule"); empty means all.
  std::vector<std::string> rules;
};

std::vector<GraphQLError> Validate(const Schema& schema, const Document& doc, const ValidateOptions& opts = {});

// The names of the rules Validate runs by default, in their order.
const std::vector<std::string>& SpecifiedRuleNames();

// The rules that an SDL document must pass before a schema is built from it.
std::vector<GraphQLError> ValidateSDL(const Document& sdl);

}  // namespace nw::graphql
