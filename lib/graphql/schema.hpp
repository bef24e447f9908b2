#pragma once
// The schema model: named types, wrapped type references, fields,
// arguments, enumeration values, directives, and the built-in prelude
// (standard scalars and directives, introspection types).
//
// A schema is built once (from SDL, schema_builder.hpp) and is immutable
// afterwards; every pointer it hands out lives as long as the schema.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/value.hpp"
#include "util/error.hpp"

namespace nw::graphql {

enum class TypeKind : uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };
std::string_view TypeKindName(TypeKind k);  // "SCALAR", "OBJECT", ...

enum class DirectiveLocation : uint8_t {
  QUERY,
  MUTATION,
  SUBSCRIPTION,
  FIELD,
  FRAGMENT_DEFINITION,
  FRAGMENT_SPREAD,
  INLINE_FRAGMENT,
  VARIABLE_DEFINITION,
  SCHEMA,
  SCALAR,
  OBJECT,
  FIELD_DEFINITION,
  ARGUMENT_DEFINITION,
  INTERFACE,
  UNION,
  ENUM,
  ENUM_VALUE,
  INPUT_OBJECT,
  INPUT_FIELD_DEFINITION,
};
std::string_view DirectiveLocationName(DirectiveLocation l);
std::optional<DirectiveLocation> ParseDirectiveLocation(std::string_view name);

// The five scalars every schema has.
enum class BuiltinScalar : uint8_t { None, Int, Float, String, Boolean, ID };

// Coercion of a custom scalar. Each member may be left empty: an empty
// serialize or parse_value passes values through unchanged (a scalar
// declared in SDL with no code of its own), and an empty parse_literal
// lets parse_value read literals too. Literals reach the hooks as values:
// enum literals as Enum, variables already replaced.
struct ScalarCoercion {
  // A resolver's result to the value written into the response.
  std::function<Result<Value>(const Value& result)> serialize;
  // A value from the request's variables (JSON) to the internal value.
  std::function<Result<Value>(const Value& input)> parse_value;
  // A literal of the document to the internal value.
  std::function<Result<Value>(const Value& literal)> parse_literal;
};

// Coercion of an enumeration. Empty members keep the standard behaviour:
// inputs must name one of the values (strings in variables, enum literals
// in documents) and become Enum values; results must be a value's name.
using EnumCoercion = ScalarCoercion;

class NamedType;

// A possibly wrapped type: a named type inside any mix of lists and
// non-nulls, kept as a few bits so that copies and comparisons are cheap.
class TypeRef {
 public:
  TypeRef() = default;
  explicit TypeRef(const NamedType* named) : named_(named) {}

  const NamedType* Named() const { return named_; }
  bool IsNonNull() const { return depth_ > 0 && (mods_ & 1) != 0; }
  bool IsList() const { return depth_ > 0 && (mods_ & 1) == 0; }
  bool IsNamed() const { return depth_ == 0; }
  bool valid() const { return named_ != nullptr; }
  // The type inside the outermost wrapper.
  TypeRef OfType() const {
    TypeRef t = *this;
    t.mods_ >>= 1;
    --t.depth_;
    return t;
  }
  // The type without an outer non-null.
  TypeRef Nullable() const { return IsNonNull() ? OfType() : *this; }
  TypeRef NonNull() const { return Wrap(1); }
  TypeRef ListOf() const { return Wrap(0); }
  int Depth() const { return depth_; }
  static constexpr int kMaxDepth = 63;

  std::string ToString() const;  // "[String!]!"
  friend bool operator==(const TypeRef& a, const TypeRef& b) {
    return a.named_ == b.named_ && a.mods_ == b.mods_ && a.depth_ == b.depth_;
  }

 private:
  TypeRef Wrap(uint64_t bit) const {
    TypeRef t = *this;
    t.mods_ = (t.mods_ << 1) | bit;
    ++t.depth_;
    return t;
  }
  const NamedType* named_ = nullptr;
  uint64_t mods_ = 0;  // bit 0 is the outermost wrapper: 1 non-null, 0 list
  uint8_t depth_ = 0;
};

// A directive applied to a schema element, with its argument values
// coerced (defaults filled in).
struct AppliedDirective {
  std::string name;
  Value arguments;  // object
  SourceLocation loc;
  const Value* Argument(std::string_view n) const { return arguments.Find(n); }
};

// An argument, an input field or a directive argument.
struct InputValue {
  std::string name;
  std::optional<std::string> description;
  TypeRef type;
  std::optional<Value> default_value;  // coerced
  std::optional<std::string> deprecation_reason;
  std::vector<AppliedDirective> directives;
  SourceLocation loc;
  bool IsRequired() const { return type.IsNonNull() && !default_value; }
  const AppliedDirective* FindDirective(std::string_view n) const;
};

struct FieldDef {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> arguments;
  TypeRef type;
  std::optional<std::string> deprecation_reason;
  std::vector<AppliedDirective> directives;
  SourceLocation loc;
  // Unique across the schema; executors index their resolvers by it.
  uint32_t index = 0;
  const InputValue* FindArgument(std::string_view n) const;
  const AppliedDirective* FindDirective(std::string_view n) const;
};

struct EnumValueDef {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> deprecation_reason;
  std::vector<AppliedDirective> directives;
  SourceLocation loc;
};

class NamedType {
 public:
  TypeKind kind = TypeKind::Scalar;
  std::string name;
  std::optional<std::string> description;
  std::vector<AppliedDirective> directives;
  SourceLocation loc;
  // Standard scalars, standard directives' and introspection types are
  // built in: printers leave them out.
  bool builtin = false;

  // Object and interface types.
  std::vector<FieldDef> fields;
  std::vector<const NamedType*> interfaces;
  // Union members; for interfaces the object types that implement them.
  std::vector<const NamedType*> possible_types;
  // Enum types.
  std::vector<EnumValueDef> enum_values;
  // Input object types.
  std::vector<InputValue> input_fields;
  // Scalars.
  std::optional<std::string> specified_by_url;
  BuiltinScalar builtin_scalar = BuiltinScalar::None;
  // Scalars and enums.
  ScalarCoercion coercion;

  bool IsLeaf() const { return kind == TypeKind::Scalar || kind == TypeKind::Enum; }
  bool IsComposite() const { return kind == TypeKind::Object || kind == TypeKind::Interface || kind == TypeKind::Union; }
  bool IsAbstract() const { return kind == TypeKind::Interface || kind == TypeKind::Union; }
  bool IsInputType() const { return IsLeaf() || kind == TypeKind::InputObject; }
  bool IsOutputType() const { return kind != TypeKind::InputObject; }

  const FieldDef* FindField(std::string_view n) const;
  const EnumValueDef* FindEnumValue(std::string_view n) const;
  const InputValue* FindInputField(std::string_view n) const;
  // For abstract types: whether an object type is one of its possible types.
  bool IsPossibleType(const NamedType* object) const;
  bool Implements(const NamedType* iface) const;
  const AppliedDirective* FindDirective(std::string_view n) const;

  // Builds the lookup tables; called once the members are complete.
  void Index();

 private:
  std::unordered_map<std::string_view, uint32_t> field_index_, enum_index_, input_index_;
  std::unordered_map<const NamedType*, bool> possible_index_;
};

struct DirectiveDef {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> arguments;
  uint32_t locations = 0;  // bit set of DirectiveLocation
  std::vector<DirectiveLocation> location_list;  // as declared
  bool repeatable = false;
  bool builtin = false;
  SourceLocation loc;
  bool HasLocation(DirectiveLocation l) const { return (locations >> static_cast<int>(l)) & 1; }
  const InputValue* FindArgument(std::string_view n) const;
};

class Schema {
 public:
  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const NamedType* query_type() const { return query_; }
  const NamedType* mutation_type() const { return mutation_; }
  const NamedType* subscription_type() const { return subscription_; }
  const NamedType* RootType(OperationType op) const;

  const std::optional<std::string>& description() const { return description_; }
  const std::vector<AppliedDirective>& directives() const { return schema_directives_; }

  const NamedType* FindType(std::string_view name) const;
  const DirectiveDef* FindDirective(std::string_view name) const;
  // Every named type: the schema's own in definition order, then the built-in ones.
  const std::vector<const NamedType*>& Types() const { return type_list_; }
  const std::vector<const DirectiveDef*>& Directives() const { return directive_list_; }

  // The field `name` of a composite type, including the meta-fields
  // __typename (every composite type) and __schema and __type (the query
  // type). Null for unknown fields and for unions' own fields.
  const FieldDef* FindFieldDef(const NamedType* parent, std::string_view name) const;
  const FieldDef* TypenameField() const { return typename_field_; }
  const FieldDef* SchemaField() const { return schema_field_; }
  const FieldDef* TypeField() const { return type_field_; }

  // Subtyping: `sub` is an object or interface type that `abstract_type`
  // (an interface or union) admits.
  bool IsSubType(const NamedType* abstract_type, const NamedType* sub) const;
  // Whether two composite types can ever describe the same object.
  bool DoTypesOverlap(const NamedType* a, const NamedType* b) const;
  // TypeIsSubTypeOf for wrapped types (variables in allowed position).
  bool IsTypeSubTypeOf(TypeRef maybe_sub, TypeRef super) const;
  // The object types an abstract type admits (itself for an object type).
  const std::vector<const NamedType*>& PossibleTypes(const NamedType* t) const;

  // The named type of a syntax-tree type reference; invalid when the name
  // is unknown.
  TypeRef TypeFromAST(const ast::Type& t) const;

  // Count of field definitions (FieldDef::index is below it).
  uint32_t FieldCount() const { return field_count_; }

 private:
  friend class SchemaBuilder;
  std::deque<NamedType> types_;
  std::deque<DirectiveDef> directives_;
  std::vector<const NamedType*> type_list_;
  std::vector<const DirectiveDef*> directive_list_;
  std::unordered_map<std::string_view, const NamedType*> type_index_;
  std::unordered_map<std::string_view, const DirectiveDef*> directive_index_;
  const NamedType* query_ = nullptr;
  const NamedType* mutation_ = nullptr;
  const NamedType* subscription_ = nullptr;
  std::optional<std::string> description_;
  std::vector<AppliedDirective> schema_directives_;
  std::deque<FieldDef> meta_fields_;
  const FieldDef* typename_field_ = nullptr;
  const FieldDef* schema_field_ = nullptr;
  const FieldDef* type_field_ = nullptr;
  uint32_t field_count_ = 0;
};

}  // namespace nw::graphql
