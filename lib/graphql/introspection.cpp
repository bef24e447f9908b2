// The resolvers of the introspection types (__Schema, __Type, ...) and of
// the meta-fields __schema and __type, over the schema model itself.

#include "graphql/introspection.hpp"

#include "graphql/coercion.hpp"

namespace nw::graphql {

namespace {

// Schema elements travel as native values that point into the schema (which
// outlives every execution) without owning it; only wrapped type
// references need storage of their own.
template <class T>
Value Ref(const T* p) {
  // The shared_ptr is built with the aliasing constructor from an empty owner, so it holds the
  // pointer but counts and deletes nothing. The pointer must therefore lead to an element inside
  // the schema: the address of a local copy would dangle as soon as the resolver returns, which is
  // why the loops below iterate by reference.
  return Value::Native(std::shared_ptr<const T>(std::shared_ptr<const T>(), p));
}

// The parent value of the __Type resolvers in this file. A wrapped type such as [Int!] is passed
// on by value in a box, as it may have no object in the schema to point at.
struct TypeBox {
  TypeRef type;
};

// Every __Type value has to be made here, because the resolvers of that type read a TypeBox and
// not a NamedType. An invalid reference gives null instead of a box.
Value TypeValue(TypeRef t) {
  if (!t.valid()) return Value();
  return Value::Native(std::make_shared<const TypeBox>(TypeBox{t}));
}

Value Text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// An argument that is absent, null or not a boolean counts as false, so deprecated elements stay
// hidden unless the query asks for them with true.
bool IncludeDeprecated(const ResolveContext& c) {
  const Value* v = c.Arg("includeDeprecated");
  return v != nullptr && v->IsBool() && v->AsBool();
}

// The pointer is dereferenced without a check, so this may be called only from resolvers of
// __Type, whose parents come from TypeValue.
const TypeBox& Box(const ResolveContext& c) { return *c.source().AsNative<TypeBox>(); }

// T has to be the type that the producing resolver gave to Ref: FieldDef for __Field, InputValue
// for __InputValue, EnumValueDef for __EnumValue and DirectiveDef for __Directive. A mismatch is
// not reported, since the result is dereferenced at once.
template <class T>
const T& Of(const ResolveContext& c) {
  return *c.source().AsNative<T>();
}

// Shared by field arguments, directive arguments and input fields. The values point at the
// elements of the list, so the list must belong to the schema and not be a temporary.
Value InputValues(const std::vector<InputValue>& list, bool include_deprecated) {
  Value::List out;
  for (const InputValue& v : list) {
    // The test is for a reason being present, not for its text, so an element deprecated with an
    // empty reason is skipped too. The isDeprecated resolvers use the same rule.
    if (!include_deprecated && v.deprecation_reason) continue;
    out.push_back(Ref(&v));
  }
  return Value(std::move(out));
}

}  // namespace

// Hands a resolver for each introspection field to the callback, which decides where it is stored.
// The resolvers keep the address of the schema, so the schema must outlive them.
void InstallIntrospection(const Schema& schema, const std::function<void(const FieldDef*, Resolver)>& install) {
  // A type or field that the schema does not define is passed over silently. A misspelt name below
  // therefore shows up as a field without its resolver, not as an error here.
  auto on = [&](const char* type, const char* field, Resolver r) {
    const NamedType* t = schema.FindType(type);
    const FieldDef* f = t != nullptr ? t->FindField(field) : nullptr;
    if (f != nullptr) install(f, std::move(r));
  };
  // The lambdas run long after this function has returned, so they capture this pointer by value.
  const Schema* s = &schema;

  // These two fields come from accessors of the schema and not from a lookup by type name, so they
  // bypass the helper above.
  install(schema.SchemaField(), [s](ResolveContext&) -> Result<Value> { return Ref(s); });
  install(schema.TypeField(), [s](ResolveContext& c) -> Result<Value> {
    const Value* name = c.Arg("name");
    // An unknown name answers null and not an error, as does a missing or non-string argument.
    const NamedType* t = name != nullptr && name->IsString() ? s->FindType(name->AsString()) : nullptr;
    return t != nullptr ? TypeValue(TypeRef(t)) : Value();
  });

  // __Schema
  on("__Schema", "description", [s](ResolveContext&) -> Result<Value> { return Text(s->description()); });
  on("__Schema", "types", [s](ResolveContext&) -> Result<Value> {
    Value::List out;
    for (const NamedType* t : s->Types()) out.push_back(TypeValue(TypeRef(t)));
    return Value(std::move(out));
  });
  on("__Schema", "queryType", [s](ResolveContext&) -> Result<Value> { return TypeValue(TypeRef(s->query_type())); });
  on("__Schema", "mutationType", [s](ResolveContext&) -> Result<Value> { return TypeValue(TypeRef(s->mutation_type())); });
  on("__Schema", "subscriptionType",
     [s](ResolveContext&) -> Result<Value> { return TypeValue(TypeRef(s->subscription_type())); });
  // Directives have no wrapped form, so unlike types they travel as plain pointers to their
  // definitions.
  on("__Schema", "directives", [s](ResolveContext&) -> Result<Value> {
    Value::List out;
    for (const DirectiveDef* d : s->Directives()) out.push_back(Ref(d));
    return Value(std::move(out));
  });

  // __Type
  on("__Type", "kind", [](ResolveContext& c) -> Result<Value> {
    // The wrappers are tested before the named type is touched. Following ofType from [Int!]!
    // gives NON_NULL, LIST, NON_NULL and then the kind of Int itself.
    const TypeRef t = Box(c).type;
    if (t.IsNonNull()) return Value::Enum("NON_NULL");
    if (t.IsList()) return Value::Enum("LIST");
    return Value::Enum(std::string(TypeKindName(t.Named()->kind)));
  });
  // Gives null for list and non-null wrappers, so the fields below that describe a named type
  // answer null on a wrapper. The lambda is copied into each resolver that uses it.
  auto named = [](const ResolveContext& c) -> const NamedType* {
    const TypeRef t = Box(c).type;
    return t.IsNamed() ? t.Named() : nullptr;
  };
  on("__Type", "name", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    return t != nullptr ? Value(t->name) : Value();
  });
  on("__Type", "description", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    return t != nullptr ? Text(t->description) : Value();
  });
  on("__Type", "specifiedByURL", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    return t != nullptr && t->kind == TypeKind::Scalar ? Text(t->specified_by_url) : Value();
  });
  on("__Type", "fields", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    // Kinds without fields answer null, while an object type whose fields are all deprecated
    // answers an empty list. Clients can tell the two apart.
    if (t == nullptr || (t->kind != TypeKind::Object && t->kind != TypeKind::Interface)) return Value();
    const bool all = IncludeDeprecated(c);
    Value::List out;
    for (const FieldDef& f : t->fields) {
      if (!all && f.deprecation_reason) continue;
      out.push_back(Ref(&f));
    }
    return Value(std::move(out));
  });
  on("__Type", "interfaces", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    // An object or interface that implements nothing gives an empty list; the other kinds give
    // null.
    if (t == nullptr || (t->kind != TypeKind::Object && t->kind != TypeKind::Interface)) return Value();
    Value::List out;
    for (const NamedType* i : t->interfaces) out.push_back(TypeValue(TypeRef(i)));
    return Value(std::move(out));
  });
  on("__Type", "possibleTypes", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    // Only abstract types have possible types; a concrete object type answers null and does not
    // list itself.
    if (t == nullptr || !t->IsAbstract()) return Value();
    Value::List out;
    for (const NamedType* p : t->possible_types) out.push_back(TypeValue(TypeRef(p)));
    return Value(std::move(out));
  });
  on("__Type", "enumValues", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    if (t == nullptr || t->kind != TypeKind::Enum) return Value();
    const bool all = IncludeDeprecated(c);
    Value::List out;
    for (const EnumValueDef& v : t->enum_values) {
      if (!all && v.deprecation_reason) continue;
      out.push_back(Ref(&v));
    }
    return Value(std::move(out));
  });
  on("__Type", "inputFields", [named](ResolveContext& c) -> Result<Value> {
    const NamedType* t = named(c);
    if (t == nullptr || t->kind != TypeKind::InputObject) return Value();
    return InputValues(t->input_fields, IncludeDeprecated(c));
  });
  // Removes one wrapper per step and ends with null at the named type, so a client can walk a type
  // of any nesting by repeating the field.
  on("__Type", "ofType", [](ResolveContext& c) -> Result<Value> {
    const TypeRef t = Box(c).type;
    return t.IsNamed() ? Value() : TypeValue(t.OfType());
  });

  // __Field
  on("__Field", "name", [](ResolveContext& c) -> Result<Value> { return Value(Of<FieldDef>(c).name); });
  on("__Field", "description", [](ResolveContext& c) -> Result<Value> { return Text(Of<FieldDef>(c).description); });
  on("__Field", "args", [](ResolveContext& c) -> Result<Value> {
    return InputValues(Of<FieldDef>(c).arguments, IncludeDeprecated(c));
  });
  on("__Field", "type", [](ResolveContext& c) -> Result<Value> { return TypeValue(Of<FieldDef>(c).type); });
  on("__Field", "isDeprecated",
     [](ResolveContext& c) -> Result<Value> { return Value(Of<FieldDef>(c).deprecation_reason.has_value()); });
  on("__Field", "deprecationReason",
     [](ResolveContext& c) -> Result<Value> { return Text(Of<FieldDef>(c).deprecation_reason); });

  // __InputValue
  on("__InputValue", "name", [](ResolveContext& c) -> Result<Value> { return Value(Of<InputValue>(c).name); });
  on("__InputValue", "description",
     [](ResolveContext& c) -> Result<Value> { return Text(Of<InputValue>(c).description); });
  on("__InputValue", "type", [](ResolveContext& c) -> Result<Value> { return TypeValue(Of<InputValue>(c).type); });
  // The default is answered as literal text, printed according to the declared type. A default
  // that cannot be printed gives null, the same answer as having no default at all.
  on("__InputValue", "defaultValue", [](ResolveContext& c) -> Result<Value> {
    const InputValue& v = Of<InputValue>(c);
    if (!v.default_value) return Value();
    auto lit = PrintInputValueLiteral(*v.default_value, v.type);
    return lit ? Value(*lit) : Value();
  });
  on("__InputValue", "isDeprecated",
     [](ResolveContext& c) -> Result<Value> { return Value(Of<InputValue>(c).deprecation_reason.has_value()); });
  on("__InputValue", "deprecationReason",
     [](ResolveContext& c) -> Result<Value> { return Text(Of<InputValue>(c).deprecation_reason); });

  // __EnumValue
  on("__EnumValue", "name", [](ResolveContext& c) -> Result<Value> { return Value(Of<EnumValueDef>(c).name); });
  on("__EnumValue", "description",
     [](ResolveContext& c) -> Result<Value> { return Text(Of<EnumValueDef>(c).description); });
  on("__EnumValue", "isDeprecated",
     [](ResolveContext& c) -> Result<Value> { return Value(Of<EnumValueDef>(c).deprecation_reason.has_value()); });
  on("__EnumValue", "deprecationReason",
     [](ResolveContext& c) -> Result<Value> { return Text(Of<EnumValueDef>(c).deprecation_reason); });

  // __Directive
  on("__Directive", "name", [](ResolveContext& c) -> Result<Value> { return Value(Of<DirectiveDef>(c).name); });
  on("__Directive", "description",
     [](ResolveContext& c) -> Result<Value> { return Text(Of<DirectiveDef>(c).description); });
  on("__Directive", "isRepeatable", [](ResolveContext& c) -> Result<Value> { return Value(Of<DirectiveDef>(c).repeatable); });
  // Locations are emitted as enum values in the order of the definition's list, one for each
  // entry.
  on("__Directive", "locations", [](ResolveContext& c) -> Result<Value> {
    Value::List out;
    for (DirectiveLocation l : Of<DirectiveDef>(c).location_list) out.push_back(Value::Enum(std::string(DirectiveLocationName(l))));
    return Value(std::move(out));
  });
  on("__Directive", "args", [](ResolveContext& c) -> Result<Value> {
    return InputValues(Of<DirectiveDef>(c).arguments, IncludeDeprecated(c));
  });
}

}  // namespace nw::graphql
