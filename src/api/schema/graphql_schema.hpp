#pragma once
// The schema document on the GraphQL engine: the coercion hooks that put the
// scalar and enumeration codecs in the engine's path, and the one build of the
// embedded document that the API serves.
//
// Inputs: a variable's value reaches the codec as its JSON value; a literal of
// the document as what it stands for, so that clients see the codecs' texts in
// both places ("enums must be strings", "x is not a valid TaskStatus",
// "DayTime must be on the form HH:MM", ...), inside the engine's framing of an
// input error. Coerced values are the engine's plain kinds: an enumeration
// value is an Enum of its name, a DayTime the text "HH:MM", a Time its RFC 3339
// text in UTC.
//
// Results: resolvers hand Time and DayTime values through ToValue; enumeration
// results must name a value exactly, as the engine checks by default.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/schema/enums.hpp"
#include "api/schema/scalars.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "graphql/schema_builder.hpp"
#include "util/error.hpp"

namespace nw::apischema {

// The text of the field error that a null in a non-null position gives (a
// zero Time on a `Time!` field, a resolver that answers nothing).
inline constexpr std::string_view kNonNullMessage = "the requested element is null which the schema does not allow";

// The hooks of `Time`, `DayTime` and every enumeration, by schema name.
std::unordered_map<std::string, graphql::ScalarCoercion> Coercions();

// Builds a schema document with the API's hooks. Fails when the document does
// not parse or build, or when an enumeration's values differ from the
// program's table of it.
Result<std::shared_ptr<const graphql::Schema>> BuildSchema(std::string_view document);

// Parses and builds the embedded schema document. Called once at process
// start; raises MustError when the document does not parse or build, which
// stops the process.
std::shared_ptr<const graphql::Schema> MustBuildSchema();

// The execution options the API's executor starts from: the API's non-null
// text. The caller adds its own recovery.
graphql::ExecutionOptions ExecutionDefaults();

// Resolver results. A zero Time is null, so that a nullable field answers
// null and a non-null one the non-null error.
graphql::Value ToValue(const Time& t);
graphql::Value ToValue(const DayTime& d);
template <SchemaEnum E>
graphql::Value ToValue(E e) {
  return graphql::Value::Enum(std::string(EnumName(e)));
}

}  // namespace nw::apischema
