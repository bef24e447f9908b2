#include "api/schema/graphql_schema.hpp"

#include <nlohmann/json.hpp>

#include "api/schema/schema.hpp"
#include "graphql/json.hpp"
#include "util/format.hpp"

namespace nw::apischema {

namespace {

using graphql::Value;

// The JSON value that a variable's value is.
nlohmann::json JSONOf(const Value& v) { return nlohmann::json(graphql::ToNlohmann(v)); }

// The JSON value that a literal of the document stands for. A bare name (an
// enumeration literal) is no string: the scalar codecs see it as a value of
// another kind and refuse it as such.
nlohmann::json ScalarLiteralJSON(const Value& v) { return v.IsEnum() ? nlohmann::json(nullptr) : JSONOf(v); }

template <class T>
Result<Value> Canonical(Result<T> r) {
  if (!r) return Unexpected(std::move(r).error());
  return Value(r->MarshalGQL().template get<std::string>());
}

graphql::ScalarCoercion DayTimeCoercion() {
  graphql::ScalarCoercion c;
  c.parse_value = [](const Value& v) { return Canonical(DayTime::UnmarshalGQL(JSONOf(v))); };
  c.parse_literal = [](const Value& v) { return Canonical(DayTime::UnmarshalGQL(ScalarLiteralJSON(v))); };
  // Results are written in the two-digit form whatever form they came in.
  c.serialize = [](const Value& v) { return Canonical(DayTime::UnmarshalGQL(JSONOf(v))); };
  return c;
}

graphql::ScalarCoercion TimeCoercion() {
  graphql::ScalarCoercion c;
  c.parse_value = [](const Value& v) { return Canonical(Time::UnmarshalGQL(JSONOf(v))); };
  c.parse_literal = [](const Value& v) { return Canonical(Time::UnmarshalGQL(ScalarLiteralJSON(v))); };
  // Results come from ToValue; a text that is no time is a fault of the
  // resolver and fails its field.
  c.serialize = [](const Value& v) -> Result<Value> {
    if (v.IsString() && ParseRFC3339(v.AsString())) return v;
    return Err("Time cannot represent value: %s", graphql::Inspect(v));
  };
  return c;
}

Result<Value> ReadEnum(const EnumTable& e, const nlohmann::json& j) {
  auto index = UnmarshalEnumIndex(e, j);
  if (!index) return Unexpected(std::move(index).error());
  return Value::Enum(std::string(e.Values[*index]));
}

// Results keep the engine's check (the text must name a value exactly).
graphql::ScalarCoercion EnumCoercion(EnumTable e) {
  graphql::ScalarCoercion c;
  c.parse_value = [e](const Value& v) { return ReadEnum(e, JSONOf(v)); };
  c.parse_literal = [e](const Value& v) -> Result<Value> {
    // In a document a value is written as its bare name. A quoted string is
    // not one of the values, and is refused with its quotes, which no value
    // name has.
    if (v.IsEnum()) return ReadEnum(e, v.AsEnum());
    if (v.IsString()) return ReadEnum(e, graphql::Inspect(v));
    return ReadEnum(e, JSONOf(v));
  };
  return c;
}

// The codecs read what the program's tables hold; a schema whose values
// differ would refuse valid values or accept unknown ones.
Result<void> CheckEnums(const graphql::Schema& schema) {
  for (const graphql::NamedType* t : schema.Types()) {
    if (t->kind != graphql::TypeKind::Enum || t->builtin) continue;
    const EnumTable* table = FindEnum(t->name);
    bool same = table != nullptr && table->Values.size() == t->enum_values.size();
    for (size_t i = 0; same && i < t->enum_values.size(); ++i) same = table->Values[i] == t->enum_values[i].name;
    if (!same) return Err("enumeration %s of the schema differs from the program's values", t->name);
  }
  return {};
}

}  // namespace

std::unordered_map<std::string, graphql::ScalarCoercion> Coercions() {
  std::unordered_map<std::string, graphql::ScalarCoercion> out;
  out.emplace("Time", TimeCoercion());
  out.emplace("DayTime", DayTimeCoercion());
  for (const EnumTable& e : AllEnums()) out.emplace(std::string(e.Name), EnumCoercion(e));
  return out;
}

Result<std::shared_ptr<const graphql::Schema>> BuildSchema(std::string_view document) {
  graphql::BuildOptions opts;
  opts.coercions = Coercions();
  auto schema = graphql::BuildSchema(document, opts);
  if (!schema) return Err("failed to build the API schema: %w", std::move(schema).error());
  if (auto ok = CheckEnums(**schema); !ok) return Err("failed to build the API schema: %w", std::move(ok).error());
  return schema;
}

std::shared_ptr<const graphql::Schema> MustBuildSchema() { return Must(BuildSchema(SchemaText())); }

graphql::ExecutionOptions ExecutionDefaults() {
  graphql::ExecutionOptions opts;
  opts.non_null_message = std::string(kNonNullMessage);
  return opts;
}

Value ToValue(const Time& t) {
  if (t.IsZero()) return Value();
  return Value(t.MarshalGQL().get<std::string>());
}

Value ToValue(const DayTime& d) { return Value(d.String()); }

}  // namespace nw::apischema
