#pragma once
// Coercion of input values (variables, literals, defaults) to their types,
// and of leaf results to the values a response carries.
//
// Absent, null and given stay apart: an input object field that was not
// given is not a member of the coerced object unless it has a default; an
// explicit null is kept as null.

#include <optional>
#include <string>
#include <vector>

#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace nw::graphql {

// One fault found while coercing a value: where inside the value, the
// value at fault, and why.
struct InputError {
  std::vector<PathSegment> path;
  Value invalid;
  std::string message;
  std::optional<Error> cause;  // the hook's own error, when a hook refused
};

// Coerces a value from the request's variables (JSON) to `type`; each
// fault is appended to `errors` (the result is then meaningless).
Value CoerceInputValue(const Value& input, TypeRef type, std::vector<InputError>& errors, bool hide_suggestions = false);

// The value of a literal for `type`, with variables taken from `variables`
// (an object of coerced values; a variable that is not a member counts as
// not given). Nullopt when the literal is not valid for the type.
std::optional<Value> ValueFromAST(const ast::Value& literal, TypeRef type, const Value* variables);

// The value of a literal without a type: numbers, strings, booleans, null,
// Enum for enum literals, lists, objects, variables replaced (absent ones
// left out of objects and null in lists).
Value ValueFromASTUntyped(const ast::Value& literal, const Value* variables);

// A leaf type's reading of a literal, for validation: the value, or the
// message of the refusal. `from_hook` tells a refusal by a custom hook
// (whose text the caller frames) from the engine's own, complete texts.
struct LeafLiteralResult {
  std::optional<Value> value;
  std::string message;
  bool from_hook = false;
  std::optional<Error> cause;
};
LeafLiteralResult ParseLeafLiteral(const NamedType& type, const ast::Value& literal, const Value* variables,
                                   bool hide_suggestions = false);

// A leaf type's reading of a variable value. Errors carry the complete
// text (hooks' texts as they are; `cause` keeps the hook's error).
struct LeafValueError {
  std::string message;
  bool from_hook = false;
  std::optional<Error> cause;
};
std::optional<Value> ParseLeafValue(const NamedType& type, const Value& input, LeafValueError* err,
                                    bool hide_suggestions = false);

// A resolver's result for a leaf type, as the response writes it.
Result<Value> SerializeLeaf(const NamedType& type, const Value& result);

// The literal text of a coerced input value ("[1, 2]", "{a: \"x\"}", "RED"),
// as introspection's defaultValue and the SDL printer write it. Nullopt
// when the value has no literal form.
std::optional<std::string> PrintInputValueLiteral(const Value& v, TypeRef type);

}  // namespace nw::graphql
