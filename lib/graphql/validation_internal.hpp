#pragma once
// The machinery behind Validate: the context that rules report to and read
// type information from, and the rule interface the walker drives.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "graphql/validation.hpp"

namespace nw::graphql::validation {

// A variable used in a value, with the type expected where it stands.
struct VariableUsage {
  const ast::Value* node = nullptr;
  TypeRef type;
  bool has_location_default = false;
};

// What a list of directives is attached to, for the once-per-location rule.
struct DirectiveOwner {
  enum class Kind : uint8_t { Other, Schema, Type, Directive } kind = Kind::Other;
  std::string_view name;  // type or directive name
};

class Context;

// Hooks a rule subscribes to; the walker calls only those.
enum Hook : uint32_t {
  kDocument = 1u << 0,
  kOperation = 1u << 1,
  kFragment = 1u << 2,
  kVariableDefinition = 1u << 3,
  kSelectionSet = 1u << 4,
  kField = 1u << 5,
  kFragmentSpread = 1u << 6,
  kInlineFragment = 1u << 7,
  kDirective = 1u << 8,
  kDirectivesOf = 1u << 9,
  kArgument = 1u << 10,
  kValue = 1u << 11,
  kObjectField = 1u << 12,
  kNamedType = 1u << 13,
};

// Where a selection set sits.
enum class SelectionSetOwner : uint8_t { Operation, Field, InlineFragment, Fragment };

class Rule {
 public:
  Rule(std::string name, uint32_t hooks) : name_(std::move(name)), hooks_(hooks) {}
  virtual ~Rule() = default;
  const std::string& name() const { return name_; }
  uint32_t hooks() const { return hooks_; }

  // Enter hooks return false to skip the node's children for this rule
  // (the matching leave hook is then not called).
  virtual void EnterDocument(Context&) {}
  virtual void LeaveDocument(Context&) {}
  virtual bool EnterOperation(Context&, const ast::OperationDefinition&) { return true; }
  virtual void LeaveOperation(Context&, const ast::OperationDefinition&) {}
  virtual bool EnterFragment(Context&, const ast::FragmentDefinition&) { return true; }
  virtual void LeaveFragment(Context&, const ast::FragmentDefinition&) {}
  virtual bool EnterVariableDefinition(Context&, const ast::VariableDefinition&) { return true; }
  virtual bool EnterSelectionSet(Context&, const ast::SelectionSet&, SelectionSetOwner) { return true; }
  virtual bool EnterField(Context&, const ast::Field&) { return true; }
  virtual void LeaveField(Context&, const ast::Field&) {}
  virtual bool EnterFragmentSpread(Context&, const ast::FragmentSpread&) { return true; }
  virtual bool EnterInlineFragment(Context&, const ast::InlineFragment&) { return true; }
  virtual bool EnterDirective(Context&, const ast::Directive&, DirectiveLocation) { return true; }
  virtual void LeaveDirective(Context&, const ast::Directive&) {}
  virtual void DirectivesOf(Context&, const std::vector<ast::Directive>&, DirectiveOwner) {}
  virtual bool EnterArgument(Context&, const ast::Argument&) { return true; }
  virtual bool EnterValue(Context&, const ast::Value&) { return true; }
  virtual void LeaveValue(Context&, const ast::Value&) {}
  virtual bool EnterObjectField(Context&, const ast::ObjectField&) { return true; }
  // Every named type reference; `in_sdl` when it belongs to a type-system
  // definition.
  virtual void NamedTypeRef(Context&, const ast::Name&, bool /*in_sdl*/) {}

 private:
  std::string name_;
  uint32_t hooks_;
};

// Raised inside the walk when the error limit is reached.
struct Aborted {};

class Context {
 public:
  Context(const Schema& schema, const Document& doc, const ValidateOptions& opts)
      : schema_(schema), doc_(doc), opts_(opts) {}

  const Schema& schema() const { return schema_; }
  const Document& document() const { return doc_; }
  bool hide_suggestions() const { return opts_.hide_suggestions; }

  void Report(std::string message, std::vector<SourceLocation> locations);
  const std::string* current_rule = nullptr;
  std::vector<GraphQLError>& errors() { return errors_; }

  // Type information at the node being visited.
  const NamedType* ParentType() const { return parent_types_.empty() ? nullptr : parent_types_.back(); }
  TypeRef Type() const { return types_.empty() ? TypeRef() : types_.back(); }
  const FieldDef* FieldDefinition() const { return field_defs_.empty() ? nullptr : field_defs_.back(); }
  TypeRef InputType() const { return input_types_.empty() ? TypeRef() : input_types_.back(); }
  TypeRef ParentInputType() const {
    return input_types_.size() < 2 ? TypeRef() : input_types_[input_types_.size() - 2];
  }
  bool HasDefaultValue() const { return !defaults_.empty() && defaults_.back(); }
  const DirectiveDef* Directive() const { return directive_; }
  const InputValue* Argument() const { return argument_; }
  // Whether the value being visited sits under an argument or input field
  // named like a secret: error texts do not quote it.
  bool InSecretInput() const { return secret_depth_ > 0; }

  // Document helpers, computed once per document.
  const ast::FragmentDefinition* Fragment(std::string_view name) const { return doc_.FindFragment(name); }
  // Fragment spreads directly in a selection set (inline fragments looked into).
  const std::vector<const ast::FragmentSpread*>& Spreads(const ast::SelectionSet& set);
  // Every fragment an operation reaches, each once.
  std::vector<const ast::FragmentDefinition*> RecursivelyReferencedFragments(const ast::OperationDefinition& op);
  // Variable usages of an operation and of every fragment it reaches.
  std::vector<VariableUsage> RecursiveVariableUsages(const ast::OperationDefinition& op);

  // Directive definitions of the schema and of the document itself.
  const DirectiveDef* FindDirective(std::string_view name) const { return schema_.FindDirective(name); }
  const ast::DirectiveDefinition* FindDocumentDirective(std::string_view name) const;

 private:
  friend class Walker;
  const Schema& schema_;
  const Document& doc_;
  const ValidateOptions& opts_;
  std::vector<GraphQLError> errors_;

  std::vector<const NamedType*> parent_types_;
  std::vector<TypeRef> types_;
  std::vector<const FieldDef*> field_defs_;
  std::vector<TypeRef> input_types_;
  std::vector<bool> defaults_;
  const DirectiveDef* directive_ = nullptr;
  const InputValue* argument_ = nullptr;
  int secret_depth_ = 0;

  std::unordered_map<const ast::SelectionSet*, std::vector<const ast::FragmentSpread*>> spreads_;
  std::unordered_map<const void*, std::vector<VariableUsage>> usages_;  // by operation or fragment
};

// The named type inside a possibly wrapped type (null when invalid).
inline const NamedType* NamedOf(TypeRef t) { return t.Named(); }

// The rules, created fresh for each validation.
std::vector<std::unique_ptr<Rule>> MakeSpecifiedRules(const ValidateOptions& opts);
std::vector<std::unique_ptr<Rule>> MakeSDLRules();
std::unique_ptr<Rule> MakeOverlappingFieldsRule();

// Walks the whole document, driving the rules.
void Walk(Context& ctx, const std::vector<Rule*>& rules);

// The schema that holds only the built-in prelude (SDL validation uses it).
const Schema& PreludeSchema();

}  // namespace nw::graphql::validation
