/*
 * Provides lookups over a parsed GraphQL document and uniform access to its variant nodes. Results
 * are mostly pointers or references into the tree, so they depend on its lifetime.
 */
#include "graphql/ast.hpp"

namespace nw::graphql {

std::string_view OperationTypeName(OperationType t) {
  switch (t) {
    case OperationType::Query: return "query";
    case OperationType::Mutation: return "mutation";
    case OperationType::Subscription: return "subscription";
  }
  return "query";
}

namespace ast {

const Name& Type::NamedType() const {
  // For [Int!]! this steps through NonNull, List and NonNull to Int; each wrapper must have its
  // inner type set.
  const Type* t = this;
  while (t->kind != Kind::Named) t = t->of.get();
  return t->name;
}

const std::vector<Directive>& Selection::Directives() const {
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // would dangle.
  return std::visit([](const auto& n) -> const std::vector<Directive>& { return n.directives; }, node);
}

SourceLocation Selection::Loc() const {
  return std::visit([](const auto& n) { return n.loc; }, node);
}

SourceLocation Definition::Loc() const {
  return std::visit([](const auto& n) { return n.loc; }, node);
}

}  // namespace ast

const ast::FragmentDefinition* Document::FindFragment(std::string_view name) const {
  auto it = fragments_.find(name);
  return it == fragments_.end() ? nullptr : it->second;
}

const ast::OperationDefinition* Document::FindOperation(std::string_view name) const {
  const ast::OperationDefinition* found = nullptr;
  for (const ast::Definition& d : definitions) {
    const auto* op = d.AsOperation();
    if (op == nullptr) continue;
    if (name.empty()) {
      // A second operation makes an empty name ambiguous. With a name given, found stays null, so
      // no match returns null.
      if (found != nullptr) return nullptr;
      found = op;
    } else if (op->name && op->name->value == name) {
      return op;
    }
  }
  return found;
}

size_t Document::OperationCount() const {
  size_t n = 0;
  for (const ast::Definition& d : definitions) {
    if (d.AsOperation() != nullptr) ++n;
  }
  return n;
}

}  // namespace nw::graphql
