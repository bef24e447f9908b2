/*
 * Implements lookups and type relations over a schema graph whose nodes are compared by address,
 * so two types are the same only when their pointers are equal. NamedType::Index() fills hash
 * tables that the by-name finders and IsPossibleType() read, so it has to run before them. Schema
 * builds on those: FindFieldDef() adds the meta-fields, and IsTypeSubTypeOf() peels wrappers until
 * IsSubType() can decide on bare names. Lookups that miss return null or an empty optional, and
 * TypeFromAST() returns an invalid TypeRef.
 */
#include "graphql/schema.hpp"

namespace nw::graphql {

std::string_view TypeKindName(TypeKind k) {
  switch (k) {
    case TypeKind::Scalar: return "SCALAR";
    case TypeKind::Object: return "OBJECT";
    case TypeKind::Interface: return "INTERFACE";
    case TypeKind::Union: return "UNION";
    case TypeKind::Enum: return "ENUM";
    case TypeKind::InputObject: return "INPUT_OBJECT";
  }
  return "";
}

namespace {
// Indexed by the numeric value of DirectiveLocation, so the order must match the enumerators
// exactly. Inserting a location in only one of the two shifts every later name.
constexpr std::string_view kLocationNames[] = {"QUERY",
                                              "MUTATION",
                                              "SUBSCRIPTION",
                                              "FIELD",
                                              "FRAGMENT_DEFINITION",
                                              "FRAGMENT_SPREAD",
                                              "INLINE_FRAGMENT",
                                              "VARIABLE_DEFINITION",
                                              "SCHEMA",
                                              "SCALAR",
                                              "OBJECT",
                                              "FIELD_DEFINITION",
                                              "ARGUMENT_DEFINITION",
                                              "INTERFACE",
                                              "UNION",
                                              "ENUM",
                                              "ENUM_VALUE",
                                              "INPUT_OBJECT",
                                              "INPUT_FIELD_DEFINITION"};
}  // namespace

std::string_view DirectiveLocationName(DirectiveLocation l) { return kLocationNames[static_cast<int>(l)]; }

// The position of the match is the enumerator's value: "FIELD" sits at index 3 and becomes
// DirectiveLocation::FIELD. Matching is case-sensitive.
std::optional<DirectiveLocation> ParseDirectiveLocation(std::string_view name) {
  for (size_t i = 0; i < std::size(kLocationNames); ++i) {
    if (kLocationNames[i] == name) return static_cast<DirectiveLocation>(i);
  }
  return std::nullopt;
}

// Bit 0 is the outermost wrapper, so brackets open from bit 0 up and suffixes are written from the
// highest bit down. For [String!]! the depth is 3 and the bits are 101: bit 1 opens "[", then
// after the name bits 2, 1 and 0 give "!", "]" and "!".
std::string TypeRef::ToString() const {
  if (named_ == nullptr) return "";
  std::string out;
  // Outermost wrapper first: open the lists, then close from the inside.
  for (int i = 0; i < depth_; ++i) {
    if (((mods_ >> i) & 1) == 0) out += '[';
  }
  out += named_->name;
  for (int i = depth_ - 1; i >= 0; --i) {
    out += ((mods_ >> i) & 1) != 0 ? "!" : "]";
  }
  return out;
}

namespace {
// Returns the first match, so when a directive is applied several times the later ones are reached
// only by walking the vector. The pointer refers into that vector.
const AppliedDirective* FindIn(const std::vector<AppliedDirective>& ds, std::string_view n) {
  for (const AppliedDirective& d : ds) {
    if (d.name == n) return &d;
  }
  return nullptr;
}
const InputValue* FindArg(const std::vector<InputValue>& args, std::string_view n) {
  for (const InputValue& a : args) {
    if (a.name == n) return &a;
  }
  return nullptr;
}
}  // namespace

const AppliedDirective* InputValue::FindDirective(std::string_view n) const { return FindIn(directives, n); }
const InputValue* FieldDef::FindArgument(std::string_view n) const { return FindArg(arguments, n); }
const AppliedDirective* FieldDef::FindDirective(std::string_view n) const { return FindIn(directives, n); }
const InputValue* DirectiveDef::FindArgument(std::string_view n) const { return FindArg(arguments, n); }
const AppliedDirective* NamedType::FindDirective(std::string_view n) const { return FindIn(directives, n); }

// The string_view keys point into the names held by the member vectors, and the values are
// positions in them. Changing those vectors or names afterwards requires another call. emplace
// keeps the first entry when a name occurs twice.
void NamedType::Index() {
  field_index_.clear();
  enum_index_.clear();
  input_index_.clear();
  possible_index_.clear();
  for (uint32_t i = 0; i < fields.size(); ++i) field_index_.emplace(fields[i].name, i);
  for (uint32_t i = 0; i < enum_values.size(); ++i) enum_index_.emplace(enum_values[i].name, i);
  for (uint32_t i = 0; i < input_fields.size(); ++i) input_index_.emplace(input_fields[i].name, i);
  for (const NamedType* t : possible_types) possible_index_.emplace(t, true);
}

const FieldDef* NamedType::FindField(std::string_view n) const {
  auto it = field_index_.find(n);
  return it == field_index_.end() ? nullptr : &fields[it->second];
}

const EnumValueDef* NamedType::FindEnumValue(std::string_view n) const {
  auto it = enum_index_.find(n);
  return it == enum_index_.end() ? nullptr : &enum_values[it->second];
}

const InputValue* NamedType::FindInputField(std::string_view n) const {
  auto it = input_index_.find(n);
  return it == input_index_.end() ? nullptr : &input_fields[it->second];
}

// An object type admits just itself, without consulting the table. Other kinds look in
// possible_index_, where only the presence of a key matters.
bool NamedType::IsPossibleType(const NamedType* object) const {
  if (kind == TypeKind::Object) return object == this;
  return possible_index_.count(object) != 0;
}

// Checks only the interfaces listed on this type; it doesn't follow the interfaces of those
// interfaces.
bool NamedType::Implements(const NamedType* iface) const {
  for (const NamedType* i : interfaces) {
    if (i == iface) return true;
  }
  return false;
}

const NamedType* Schema::RootType(OperationType op) const {
  switch (op) {
    case OperationType::Query: return query_;
    case OperationType::Mutation: return mutation_;
    case OperationType::Subscription: return subscription_;
  }
  return nullptr;
}

const NamedType* Schema::FindType(std::string_view name) const {
  auto it = type_index_.find(name);
  return it == type_index_.end() ? nullptr : it->second;
}

const DirectiveDef* Schema::FindDirective(std::string_view name) const {
  auto it = directive_index_.find(name);
  return it == directive_index_.end() ? nullptr : it->second;
}

const FieldDef* Schema::FindFieldDef(const NamedType* parent, std::string_view name) const {
  if (parent == nullptr) return nullptr;
  // A name with the prefix that matches no meta-field here, such as __schema on a type other than
  // the query type, falls through to the ordinary lookup.
  if (name.size() > 2 && name[0] == '_' && name[1] == '_') {
    if (name == "__typename" && parent->IsComposite()) return typename_field_;
    if (parent == query_) {
      if (name == "__schema") return schema_field_;
      if (name == "__type") return type_field_;
    }
  }
  // Unions get this far only for names other than __typename, and they have no fields of their
  // own.
  if (parent->kind != TypeKind::Object && parent->kind != TypeKind::Interface) return nullptr;
  return parent->FindField(name);
}

// Strict: a type isn't its own subtype here, so callers test equality first. An object is checked
// through the abstract type's possible types, but an interface through its own interfaces list,
// since possible types hold objects.
bool Schema::IsSubType(const NamedType* abstract_type, const NamedType* sub) const {
  if (abstract_type == nullptr || sub == nullptr) return false;
  if (abstract_type->kind == TypeKind::Union) return abstract_type->IsPossibleType(sub);
  if (abstract_type->kind == TypeKind::Interface) {
    if (sub->kind == TypeKind::Object) return abstract_type->IsPossibleType(sub);
    if (sub->kind == TypeKind::Interface) return sub->Implements(abstract_type);
  }
  return false;
}

const std::vector<const NamedType*>& Schema::PossibleTypes(const NamedType* t) const { return t->possible_types; }

// Two abstract types overlap when they share at least one possible type. The equality test comes
// first, so an interface that nothing implements still overlaps itself.
bool Schema::DoTypesOverlap(const NamedType* a, const NamedType* b) const {
  if (a == b) return true;
  if (a->IsAbstract()) {
    if (b->IsAbstract()) {
      for (const NamedType* t : a->possible_types) {
        if (b->IsPossibleType(t)) return true;
      }
      return false;
    }
    return IsSubType(a, b);
  }
  if (b->IsAbstract()) return IsSubType(b, a);
  return false;
}

// Strips one wrapper per pass. With [Dog!]! against [Animal], the outer non-null of the first is
// dropped, both lists are opened, Dog! loses its non-null, and IsSubType(Animal, Dog) decides. The
// reverse direction fails, because a non-null super demands a non-null sub.
bool Schema::IsTypeSubTypeOf(TypeRef maybe_sub, TypeRef super) const {
  for (;;) {
    if (maybe_sub == super) return true;
    if (super.IsNonNull()) {
      if (!maybe_sub.IsNonNull()) return false;
      maybe_sub = maybe_sub.OfType();
      super = super.OfType();
      continue;
    }
    // Super is nullable at this point, and a non-null value always fits a nullable position.
    if (maybe_sub.IsNonNull()) {
      maybe_sub = maybe_sub.OfType();
      continue;
    }
    if (super.IsList()) {
      if (!maybe_sub.IsList()) return false;
      maybe_sub = maybe_sub.OfType();
      super = super.OfType();
      continue;
    }
    if (maybe_sub.IsList()) return false;
    return super.Named()->IsAbstract() &&
           (maybe_sub.Named()->kind == TypeKind::Interface || maybe_sub.Named()->kind == TypeKind::Object) &&
           IsSubType(super.Named(), maybe_sub.Named());
  }
}

// Recurses to the name first and wraps on the way out, which leaves the outermost wrapper in bit
// 0. An unknown name makes the whole reference invalid at every level.
TypeRef Schema::TypeFromAST(const ast::Type& t) const {
  switch (t.kind) {
    case ast::Type::Kind::Named:
      return TypeRef(FindType(t.name.value));
    case ast::Type::Kind::List: {
      TypeRef inner = TypeFromAST(*t.of);
      // Refuses a 64th wrapper, so the depth stays within kMaxDepth and the bits within the 64-bit
      // mods_.
      if (!inner.valid() || inner.Depth() >= TypeRef::kMaxDepth) return TypeRef();
      return inner.ListOf();
    }
    case ast::Type::Kind::NonNull: {
      TypeRef inner = TypeFromAST(*t.of);
      if (!inner.valid() || inner.Depth() >= TypeRef::kMaxDepth) return TypeRef();
      return inner.NonNull();
    }
  }
  return TypeRef();
}

}  // namespace nw::graphql
