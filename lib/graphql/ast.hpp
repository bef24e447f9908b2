#pragma once
// The syntax tree of GraphQL documents, executable and type-system alike.
//
// Names and raw token texts are views into the document's own copy of the
// source; decoded string values that differ from their source text live in
// the document too. A Document is therefore movable but not copyable, and
// every view stays valid as long as the document lives. Nodes keep the line
// and column where they begin.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "graphql/error.hpp"

namespace nw::graphql {

enum class OperationType : uint8_t { Query, Mutation, Subscription };
std::string_view OperationTypeName(OperationType t);  // "query", "mutation", "subscription"

namespace ast {

struct Name {
  std::string_view value;
  SourceLocation loc;
};

enum class ValueKind : uint8_t { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };

struct ObjectField;

// A value literal. `text` is the variable name (without "$"), the raw
// number text, the decoded string or the enum name.
struct Value {
  ValueKind kind = ValueKind::Null;
  bool boolean = false;  // Boolean
  bool block = false;    // String written as a block string
  SourceLocation loc;
  std::string_view text;
  std::vector<Value> list;            // List
  std::vector<ObjectField> fields;    // Object
};

struct ObjectField {
  Name name;
  Value value;
  SourceLocation loc;
};

struct Argument {
  Name name;
  Value value;
  SourceLocation loc;
};

struct Directive {
  Name name;
  std::vector<Argument> arguments;
  SourceLocation loc;
};

// A type reference: Named, [of], or of!.
struct Type {
  enum class Kind : uint8_t { Named, List, NonNull };
  Kind kind = Kind::Named;
  Name name;                  // Named
  std::unique_ptr<Type> of;   // List, NonNull
  SourceLocation loc;
  // The innermost named type.
  const Name& NamedType() const;
};

struct Selection;

// Empty selections means "no selection set" (the grammar asks for at least
// one selection when braces are written).
struct SelectionSet {
  std::vector<Selection> selections;
  SourceLocation loc;
  bool empty() const { return selections.empty(); }
};

struct Field {
  std::optional<Name> alias;
  Name name;
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  SourceLocation loc;
  std::string_view ResponseName() const { return alias ? alias->value : name.value; }
};

struct FragmentSpread {
  Name name;
  std::vector<Directive> directives;
  SourceLocation loc;
};

struct InlineFragment {
  std::optional<Name> type_condition;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  SourceLocation loc;
};

struct Selection {
  std::variant<Field, FragmentSpread, InlineFragment> node;
  const Field* AsField() const { return std::get_if<Field>(&node); }
  const FragmentSpread* AsFragmentSpread() const { return std::get_if<FragmentSpread>(&node); }
  const InlineFragment* AsInlineFragment() const { return std::get_if<InlineFragment>(&node); }
  const std::vector<Directive>& Directives() const;
  SourceLocation Loc() const;
};

struct VariableDefinition {
  Name variable;  // the name without "$"; the definition's loc is that of "$"
  Type type;
  std::optional<Value> default_value;
  std::vector<Directive> directives;
  SourceLocation loc;
};

struct OperationDefinition {
  OperationType operation = OperationType::Query;
  std::optional<Name> name;
  std::vector<VariableDefinition> variables;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  SourceLocation loc;
  bool shorthand = false;  // written as a bare selection set
};

struct FragmentDefinition {
  Name name;
  Name type_condition;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  SourceLocation loc;
};

struct Description {
  std::string_view value;
  bool block = false;
  SourceLocation loc;
};

struct InputValueDefinition {
  std::optional<Description> description;
  Name name;
  Type type;
  std::optional<Value> default_value;
  std::vector<Directive> directives;
  SourceLocation loc;
};

struct FieldDefinition {
  std::optional<Description> description;
  Name name;
  std::vector<InputValueDefinition> arguments;
  Type type;
  std::vector<Directive> directives;
  SourceLocation loc;
};

struct EnumValueDefinition {
  std::optional<Description> description;
  Name name;
  std::vector<Directive> directives;
  SourceLocation loc;
};

struct OperationTypeDefinition {
  OperationType operation = OperationType::Query;
  Name type;
  SourceLocation loc;
};

// `schema { ... }` or `extend schema ...`.
struct SchemaDefinition {
  bool extension = false;
  std::optional<Description> description;
  std::vector<Directive> directives;
  std::vector<OperationTypeDefinition> operation_types;
  SourceLocation loc;
};

enum class TypeDefinitionKind : uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };

// A type definition or extension of any kind; the members that do not
// belong to its kind stay empty.
struct TypeDefinition {
  TypeDefinitionKind kind = TypeDefinitionKind::Scalar;
  bool extension = false;
  std::optional<Description> description;
  Name name;
  std::vector<Name> interfaces;                  // Object, Interface
  std::vector<Directive> directives;
  std::vector<FieldDefinition> fields;           // Object, Interface
  std::vector<Name> members;                     // Union
  std::vector<EnumValueDefinition> values;       // Enum
  std::vector<InputValueDefinition> input_fields;  // InputObject
  SourceLocation loc;
};

struct DirectiveDefinition {
  std::optional<Description> description;
  Name name;
  std::vector<InputValueDefinition> arguments;
  bool repeatable = false;
  std::vector<Name> locations;
  SourceLocation loc;
};

struct Definition {
  std::variant<OperationDefinition, FragmentDefinition, SchemaDefinition, TypeDefinition, DirectiveDefinition> node;
  const OperationDefinition* AsOperation() const { return std::get_if<OperationDefinition>(&node); }
  const FragmentDefinition* AsFragment() const { return std::get_if<FragmentDefinition>(&node); }
  const SchemaDefinition* AsSchema() const { return std::get_if<SchemaDefinition>(&node); }
  const TypeDefinition* AsType() const { return std::get_if<TypeDefinition>(&node); }
  const DirectiveDefinition* AsDirective() const { return std::get_if<DirectiveDefinition>(&node); }
  bool IsExecutable() const { return AsOperation() != nullptr || AsFragment() != nullptr; }
  SourceLocation Loc() const;
};

}  // namespace ast

// A parsed document. Owns its source text and every decoded string.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::vector<ast::Definition> definitions;

  const std::string& Source() const { return *source_; }
  // The fragment definition of that name (the first one when the document
  // repeats a name), or nullptr.
  const ast::FragmentDefinition* FindFragment(std::string_view name) const;
  // The operation to run: the named one, or the only one when name is
  // empty. Null when there is none or the choice is ambiguous.
  const ast::OperationDefinition* FindOperation(std::string_view name) const;
  size_t OperationCount() const;
  // Number of lexical tokens the parser read.
  size_t token_count = 0;

 private:
  friend class Parser;
  std::unique_ptr<const std::string> source_;
  std::deque<std::string> strings_;
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments_;
};

}  // namespace nw::graphql
