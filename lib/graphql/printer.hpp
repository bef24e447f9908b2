#pragma once
// Printing: literals, strings, type references and whole schemas as SDL.
//
// The schema printer is deterministic: types and directives in definition
// order, built-in ones left out, descriptions as block strings where they
// can be, default values as literals. Its output is the same text that
// graphql-js's printSchema writes for the same schema.

#include <string>
#include <string_view>

#include "graphql/ast.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace nw::graphql {

// A literal as the language writes it: [1, 2], {a: "x"}, $var, ENUM.
std::string PrintValue(const ast::Value& v);
// A literal as an error text quotes it: the literals of object fields named
// like a secret (IsSecretKey), and the whole value when `secret` (the
// argument or field that holds it is so named), print as ***.
std::string PrintInputValue(const ast::Value& v, bool secret);
// Inspect for an error text that quotes input: members named like a secret
// (IsSecretKey), and the whole value when `secret`, show as ***.
std::string InspectInput(const Value& v, bool secret);
// A type reference: [Int!]!.
std::string PrintType(const ast::Type& t);
// A string literal with the escapes the printers use.
std::string PrintString(std::string_view s);
// A block string literal ("""...""") for a description or value.
std::string PrintBlockString(std::string_view s);
// Whether a text survives a round trip through a block string unchanged.
bool IsPrintableAsBlockString(std::string_view s);

// The schema as SDL.
std::string PrintSchema(const Schema& schema);
// The built-in part (standard directives and introspection types) as SDL.
std::string PrintIntrospectionSchema(const Schema& schema);
// One named type as SDL.
std::string PrintNamedType(const NamedType& type);

}  // namespace nw::graphql
