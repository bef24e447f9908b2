/*
 * Turns a parsed type-system document into an immutable, shared Schema layered over the built-in
 * prelude. SchemaBuilder works in stages: it registers every type and directive by name, fills in
 * fields and references, coerces default values and applied directives, then settles root types,
 * possible types and field numbers. The order matters because each stage reads what earlier ones
 * left in the shared Schema and in the builder's lists of syntax-tree pointers. Problems pile up
 * in one error list, which is tested between stages so that later ones don't run on a broken base.
 * The BuildSchema functions are the entry points, and PreludeSchema builds the prelude by itself.
 */
#include "graphql/schema_builder.hpp"

#include <unordered_set>

#include "graphql/coercion.hpp"
#include "graphql/parser.hpp"
#include "graphql/prelude.hpp"
#include "graphql/printer.hpp"
#include "graphql/suggest.hpp"
#include "graphql/validation.hpp"
#include "graphql/validation_internal.hpp"

namespace nw::graphql {

namespace {

// Parsed on first use and kept on the heap without ever being freed, so builders can hold pointers
// into its definitions with no lifetime concern, even during static destruction.
const Document& PreludeDocument() {
  static const Document* doc = [] {
    ParseOptions opts;
    opts.max_tokens = 0;
    auto d = Parse(PreludeSDL(), opts);
    if (!d) std::abort();  // the prelude is part of the program
    return new Document(std::move(*d));
  }();
  return *doc;
}

bool IsStandardScalar(std::string_view n) {
  return n == "String" || n == "Int" || n == "Float" || n == "Boolean" || n == "ID";
}

BuiltinScalar BuiltinScalarOf(std::string_view n) {
  if (n == "String") return BuiltinScalar::String;
  if (n == "Int") return BuiltinScalar::Int;
  if (n == "Float") return BuiltinScalar::Float;
  if (n == "Boolean") return BuiltinScalar::Boolean;
  if (n == "ID") return BuiltinScalar::ID;
  return BuiltinScalar::None;
}

TypeKind KindOf(ast::TypeDefinitionKind k) {
  switch (k) {
    case ast::TypeDefinitionKind::Scalar: return TypeKind::Scalar;
    case ast::TypeDefinitionKind::Object: return TypeKind::Object;
    case ast::TypeDefinitionKind::Interface: return TypeKind::Interface;
    case ast::TypeDefinitionKind::Union: return TypeKind::Union;
    case ast::TypeDefinitionKind::Enum: return TypeKind::Enum;
    case ast::TypeDefinitionKind::InputObject: return TypeKind::InputObject;
  }
  return TypeKind::Scalar;
}

std::optional<std::string> DescriptionOf(const std::optional<ast::Description>& d) {
  if (!d) return std::nullopt;
  return std::string(d->value);
}

}  // namespace

// Holds the working state of one build. Errors, definitions and the schema itself accumulate in
// members and are never reset, and Finish hands out s_ itself, so use a new builder for each
// document.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(const BuildOptions& opts, bool prelude_only = false)
      : opts_(opts), prelude_only_(prelude_only), s_(std::make_shared<Schema>()) {}

  // The document must outlive this call, since the builder keeps pointers to its nodes instead of
  // copies. Each error check ends a stage: a failure reports everything found so far, not just the
  // first problem.
  Result<std::shared_ptr<const Schema>> Build(const Document& user) {
    if (!prelude_only_) {
      for (GraphQLError& e : ValidateSDL(user)) errors_.push_back(std::move(e));
    }
    for (const ast::Definition& d : user.definitions) {
      if (d.IsExecutable()) {
        Fail("A schema document cannot contain operations or fragments.", {d.Loc()});
      }
    }
    // The collecting steps skip duplicates silently and count on the SDL rules having reported
    // them, so they must not run once those rules have failed.
    if (!errors_.empty()) return Finish();

    CollectTypes(user);
    CollectDirectives(user);
    if (!errors_.empty()) return Finish();
    FillTypes();
    for (NamedType& t : s_->types_) t.Index();
    AttachCoercions();
    // FillTypes leaves an invalid TypeRef or drops a reference when a name is unknown. Stopping
    // here keeps those gaps away from default coercion and the schema rules.
    if (!errors_.empty()) return Finish();
    CoerceDefaultsAndDirectives(user);
    RootTypes(user);
    PossibleTypes();
    // PossibleTypes has rewritten possible_types since the first Index call, so the types are
    // indexed again.
    for (NamedType& t : s_->types_) t.Index();
    MetaFields();
    if (errors_.empty() && opts_.validate) {
      for (GraphQLError& e : ValidateSchema(*s_)) errors_.push_back(std::move(e));
    }
    return Finish();
  }

 private:
  // One type's syntax: its base definition, the extensions matched to it in document order, and
  // the schema type made from them. The pointers to syntax are not owned, and type stays null
  // until the last loop of CollectTypes.
  struct TypeDefs {
    const ast::TypeDefinition* def = nullptr;
    std::vector<const ast::TypeDefinition*> extensions;
    NamedType* type = nullptr;
    bool builtin = false;
  };

  // Only records the problem. Callers must skip the bad item themselves and carry on, which lets
  // one build report many errors.
  void Fail(std::string message, std::vector<SourceLocation> locs = {}) {
    GraphQLError e;
    e.message = std::move(message);
    e.locations = std::move(locs);
    errors_.push_back(std::move(e));
  }

  // Success hands out the schema as const. Failure joins the messages with blank lines and also
  // attaches the full error list as payload, so locations are kept.
  Result<std::shared_ptr<const Schema>> Finish() {
    if (errors_.empty()) return std::shared_ptr<const Schema>(s_);
    std::string text;
    for (const GraphQLError& e : errors_) {
      if (!text.empty()) text += "\n\n";
      text += e.message;
    }
    return Unexpected(Error::WithPayload(std::move(text), errors_, {ErrGraphQL}));
  }

  // The returned pointer goes into type_index_, TypeDefs and later into other types' references,
  // so types_ must keep its elements in place as it grows.
  NamedType* Add(const ast::TypeDefinition& def, bool builtin) {
    NamedType& t = s_->types_.emplace_back();
    t.kind = KindOf(def.kind);
    t.name = std::string(def.name.value);
    t.builtin = builtin;
    t.loc = def.loc;
    // Only prelude scalars get a builtin_scalar; a custom scalar keeps the member's initial value.
    if (t.kind == TypeKind::Scalar && builtin) t.builtin_scalar = BuiltinScalarOf(t.name);
    s_->type_index_.emplace(t.name, &t);
    return &t;
  }

  // Runs in passes so that order in the document does not matter: base definitions first, then the
  // prelude, then extensions. An "extend type A" may therefore come before "type A". Schema types
  // are created last, in the order of defs_, user types ahead of prelude ones.
  void CollectTypes(const Document& user) {
    for (const ast::Definition& d : user.definitions) {
      const auto* t = d.AsType();
      if (t == nullptr || t->extension) continue;
      // A schema may declare the standard scalars; the built-in ones serve.
      if (t->kind == ast::TypeDefinitionKind::Scalar && IsStandardScalar(t->name.value)) continue;
      if (t->name.value.starts_with("__")) {
        Fail("Name \"" + std::string(t->name.value) +
                 "\" must not begin with \"__\", which is reserved by GraphQL introspection.",
             {t->name.loc});
        continue;
      }
      if (by_name_.count(t->name.value) != 0) continue;  // reported by the SDL rules
      // Stores a position rather than a pointer, because defs_ may reallocate while it is still
      // growing.
      by_name_[t->name.value] = defs_.size();
      defs_.push_back(TypeDefs{t, {}, nullptr, false});
    }
    for (const ast::Definition& d : PreludeDocument().definitions) {
      const auto* t = d.AsType();
      if (t == nullptr) continue;
      by_name_[t->name.value] = defs_.size();
      defs_.push_back(TypeDefs{t, {}, nullptr, true});
    }
    for (const ast::Definition& d : user.definitions) {
      const auto* t = d.AsType();
      if (t == nullptr || !t->extension) continue;
      auto it = by_name_.find(t->name.value);
      // Prelude types are refused here as well, so extending a built-in scalar gives the same
      // message as extending an unknown name.
      if (it == by_name_.end() || defs_[it->second].builtin) {
        Fail("Cannot extend type \"" + std::string(t->name.value) + "\" because it is not defined.", {t->name.loc});
        continue;
      }
      defs_[it->second].extensions.push_back(t);
    }
    for (TypeDefs& td : defs_) td.type = Add(*td.def, td.builtin);
  }

  // A user definition replaces the prelude directive of the same name, which is why user names are
  // gathered before the prelude is read.
  void CollectDirectives(const Document& user) {
    std::unordered_set<std::string_view> user_names;
    std::vector<std::pair<const ast::DirectiveDefinition*, bool>> defs;
    for (const ast::Definition& d : user.definitions) {
      if (const auto* dd = d.AsDirective()) {
        if (!user_names.insert(dd->name.value).second) continue;  // reported by the SDL rules
        defs.emplace_back(dd, false);
      }
    }
    for (const ast::Definition& d : PreludeDocument().definitions) {
      if (const auto* dd = d.AsDirective()) {
        if (user_names.count(dd->name.value) == 0) defs.emplace_back(dd, true);
      }
    }
    for (auto [dd, builtin] : defs) {
      DirectiveDef& def = s_->directives_.emplace_back();
      def.name = std::string(dd->name.value);
      def.description = DescriptionOf(dd->description);
      def.repeatable = dd->repeatable;
      def.builtin = builtin;
      def.loc = dd->loc;
      for (const ast::Name& l : dd->locations) {
        // Each location sets one bit, so a location with enum value 3 adds 8 to the mask. The list
        // keeps the order written. Names that do not parse as a location are skipped.
        if (auto loc = ParseDirectiveLocation(l.value)) {
          def.locations |= 1u << static_cast<int>(*loc);
          def.location_list.push_back(*loc);
        }
      }
      // Stays parallel to s_->directives_: entry i is the syntax of directive i. FillTypes pairs
      // them by position.
      directive_asts_.push_back(dd);
      s_->directive_index_.emplace(def.name, &def);
      s_->directive_list_.push_back(&def);
    }
  }

  // An invalid result has two possible causes, told apart by looking up the innermost name: if
  // that type exists, the wrapping was the problem. The invalid reference is still returned, so
  // the caller can go on collecting errors.
  TypeRef Resolve(const ast::Type& t) {
    TypeRef r = s_->TypeFromAST(t);
    if (!r.valid()) {
      if (s_->FindType(t.NamedType().value) == nullptr) {
        Fail("Unknown type \"" + std::string(t.NamedType().value) + "\".", {t.NamedType().loc});
      } else {
        Fail("Type \"" + PrintType(t) + "\" is wrapped too deeply.", {t.loc});
      }
    }
    return r;
  }

  InputValue MakeInputValue(const ast::InputValueDefinition& d) {
    InputValue v;
    v.name = std::string(d.name.value);
    v.description = DescriptionOf(d.description);
    v.type = Resolve(d.type);
    v.loc = d.loc;
    // The value will still move as vectors grow, so its address cannot be recorded yet. Only the
    // order of calls is kept, and InputAst must walk the finished schema in that same order.
    input_asts_.push_back(&d);  // matched to the settled values by InputAst
    return v;
  }

  void AddFields(NamedType& t, const std::vector<ast::FieldDefinition>& fields) {
    for (const ast::FieldDefinition& f : fields) {
      FieldDef fd;
      fd.name = std::string(f.name.value);
      fd.description = DescriptionOf(f.description);
      fd.type = Resolve(f.type);
      fd.loc = f.loc;
      for (const ast::InputValueDefinition& a : f.arguments) fd.arguments.push_back(MakeInputValue(a));
      t.fields.push_back(std::move(fd));
    }
  }

  const NamedType* Lookup(const ast::Name& n) {
    const NamedType* t = s_->FindType(n.value);
    if (t == nullptr) Fail("Unknown type \"" + std::string(n.value) + "\".", {n.loc});
    return t;
  }

  // Needs every type registered first, because fields, interfaces and union members may name types
  // defined later. Base and extension contents are appended in order, an order that
  // CoerceDefaultsAndDirectives walks again.
  void FillTypes() {
    for (TypeDefs& td : defs_) {
      NamedType& t = *td.type;
      t.description = DescriptionOf(td.def->description);
      std::vector<const ast::TypeDefinition*> all{td.def};
      all.insert(all.end(), td.extensions.begin(), td.extensions.end());
      for (const ast::TypeDefinition* def : all) {
        if (def->extension && KindOf(def->kind) != t.kind) {
          Fail("Cannot extend non-" + KindWord(t.kind) + " type \"" + t.name + "\".", {def->loc});
          continue;
        }
        // One entry per base or extension, so that directives written on each can be added to the
        // same type later.
        type_directive_asts_.emplace_back(&t, def);
        for (const ast::Name& i : def->interfaces) {
          if (const NamedType* it = Lookup(i)) t.interfaces.push_back(it);
        }
        AddFields(t, def->fields);
        for (const ast::Name& m : def->members) {
          if (const NamedType* mt = Lookup(m)) t.possible_types.push_back(mt);
        }
        for (const ast::EnumValueDefinition& v : def->values) {
          EnumValueDef ev;
          ev.name = std::string(v.name.value);
          ev.description = DescriptionOf(v.description);
          ev.loc = v.loc;
          t.enum_values.push_back(std::move(ev));
        }
        for (const ast::InputValueDefinition& f : def->input_fields) t.input_fields.push_back(MakeInputValue(f));
      }
    }
    // The directive definitions' arguments.
    for (size_t i = 0; i < directive_asts_.size(); ++i) {
      DirectiveDef& d = s_->directives_[i];
      for (const ast::InputValueDefinition& a : directive_asts_[i]->arguments) d.arguments.push_back(MakeInputValue(a));
    }
  }

  static std::string KindWord(TypeKind k) {
    switch (k) {
      case TypeKind::Scalar: return "scalar";
      case TypeKind::Object: return "object";
      case TypeKind::Interface: return "interface";
      case TypeKind::Union: return "union";
      case TypeKind::Enum: return "enum";
      case TypeKind::InputObject: return "input object";
    }
    return "";
  }

  // Accepts only user-defined scalars and enums. An unknown name, a composite type or a prelude
  // type is an error, so a misspelled key does not go unnoticed. Runs before any default is
  // coerced.
  void AttachCoercions() {
    for (const auto& [name, c] : opts_.coercions) {
      auto it = s_->type_index_.find(name);
      NamedType* t = it == s_->type_index_.end() ? nullptr : const_cast<NamedType*>(it->second);
      if (t == nullptr || !t->IsLeaf() || t->builtin) {
        Fail("Coercion given for \"" + name + "\", which is no custom scalar or enum of the schema.");
        continue;
      }
      t->coercion = c;
    }
  }

  // Coerces the arguments of an applied directive.
  AppliedDirective Apply(const ast::Directive& d) {
    AppliedDirective a;
    a.name = std::string(d.name.value);
    a.loc = d.loc;
    a.arguments = Value::MakeObject();
    // The definition drives the loop below, so arguments come out in declared order. An omitted
    // one takes the definition's coerced default, or is left out if there is none. This needs the
    // directive's own argument defaults to be settled already.
    const DirectiveDef* def = s_->FindDirective(d.name.value);
    if (def == nullptr) return a;  // reported by the SDL rules
    for (const InputValue& arg : def->arguments) {
      const ast::Argument* given = nullptr;
      for (const ast::Argument& g : d.arguments) {
        // There is no break, so if a name is repeated the last one counts.
        if (g.name.value == arg.name) given = &g;
      }
      if (given == nullptr) {
        if (arg.default_value) a.arguments.Set(arg.name, *arg.default_value);
        continue;
      }
      std::optional<Value> v = ValueFromAST(given->value, arg.type, nullptr);
      if (!v) {
        Fail("Argument \"" + arg.name + "\" has invalid value " + PrintValue(given->value) + ".", {given->value.loc});
        continue;
      }
      a.arguments.Set(arg.name, std::move(*v));
    }
    return a;
  }

  std::vector<AppliedDirective> ApplyAll(const std::vector<ast::Directive>& ds) {
    std::vector<AppliedDirective> out;
    for (const ast::Directive& d : ds) out.push_back(Apply(d));
    return out;
  }

  // Takes the reason from the coerced arguments, so a bare @deprecated counts only through the
  // default that Apply filled in. A reason that is missing or not a string, such as an explicit
  // null, yields no deprecation.
  static std::optional<std::string> DeprecationOf(const std::vector<AppliedDirective>& ds) {
    for (const AppliedDirective& d : ds) {
      if (d.name != "deprecated") continue;
      const Value* r = d.Argument("reason");
      if (r != nullptr && r->IsString()) return r->AsString();
    }
    return std::nullopt;
  }

  // Coerces the defaults of an input object's fields, after those of the
  // input objects its fields refer to (whose defaults fill in omitted
  // fields of the outer defaults).
  void EnsureInputDefaults(const NamedType* type) {
    if (type == nullptr || type->kind != TypeKind::InputObject) return;
    // Zero means untouched, 1 in progress, 2 done. Marking a type 1 before descending ends the
    // recursion when input types refer to each other. The reference stays valid while recursive
    // calls insert, because unordered_map does not move its elements on rehash.
    int& state = input_state_[type];
    if (state != 0) return;
    state = 1;
    NamedType& t = const_cast<NamedType&>(*type);
    // Given "input A { b: B = {} }" and "input B { x: Int = 3 }", B is finished first, so the
    // default of A.b becomes {x: 3}.
    for (InputValue& f : t.input_fields) EnsureInputDefaults(f.type.Named());
    for (InputValue& f : t.input_fields) CoerceInputValueDef(f, *InputAst(&f), t.name + "." + f.name);
    state = 2;
  }

  void CoerceInputValueDef(InputValue& v, const ast::InputValueDefinition& d, const std::string& owner) {
    // Settles the input object on demand, which lets directive arguments be handled ahead of the
    // loop over all types. A type already done or in progress returns at once.
    EnsureInputDefaults(v.type.Named());
    if (d.default_value && v.type.valid()) {
      std::optional<Value> dv = ValueFromAST(*d.default_value, v.type, nullptr);
      if (!dv) {
        Fail("Default value " + PrintValue(*d.default_value) + " of \"" + owner + "\" is not a valid " +
                 v.type.ToString() + ".",
             {d.default_value->loc});
      } else {
        v.default_value = std::move(*dv);
      }
    }
    v.directives = ApplyAll(d.directives);
    v.deprecation_reason = DeprecationOf(v.directives);
  }

  // Runs after FillTypes, when vectors no longer grow and InputAst can rely on addresses.
  // Directives on types, fields and enum values come after all argument defaults.
  void CoerceDefaultsAndDirectives(const Document& user) {
    // Input fields first: the defaults of arguments may be input objects
    // whose own fields have defaults.
    // Directive arguments first: their defaults fill in the directives
    // applied everywhere else (the reason of a bare @deprecated).
    for (size_t i = 0; i < s_->directives_.size(); ++i) {
      DirectiveDef& d = s_->directives_[i];
      for (InputValue& a : d.arguments) CoerceInputValueDef(a, *InputAst(&a), "@" + d.name + "(" + a.name + ":)");
    }
    for (TypeDefs& td : defs_) EnsureInputDefaults(td.type);
    for (TypeDefs& td : defs_) {
      NamedType& t = *td.type;
      for (FieldDef& f : t.fields) {
        for (InputValue& a : f.arguments) CoerceInputValueDef(a, *InputAst(&a), t.name + "." + f.name + "(" + a.name + ":)");
      }
    }
    // Directives applied to types, fields and enum values.
    for (auto [t, def] : type_directive_asts_) {
      for (AppliedDirective& a : ApplyAll(def->directives)) t->directives.push_back(std::move(a));
    }
    for (TypeDefs& td : defs_) {
      NamedType& t = *td.type;
      std::vector<const ast::TypeDefinition*> all{td.def};
      all.insert(all.end(), td.extensions.begin(), td.extensions.end());
      // These counters run across the base and its extensions, following the order in which
      // FillTypes appended. With fields a and b in the base and c in an extension, c is read when
      // fi is 2. Skipping by kind must match FillTypes, or directives would land on the wrong
      // field.
      size_t fi = 0, vi = 0;
      for (const ast::TypeDefinition* def : all) {
        if (def->extension && KindOf(def->kind) != t.kind) continue;
        for (const ast::FieldDefinition& f : def->fields) {
          FieldDef& fd = t.fields[fi++];
          fd.directives = ApplyAll(f.directives);
          fd.deprecation_reason = DeprecationOf(fd.directives);
        }
        for (const ast::EnumValueDefinition& v : def->values) {
          EnumValueDef& ev = t.enum_values[vi++];
          ev.directives = ApplyAll(v.directives);
          ev.deprecation_reason = DeprecationOf(ev.directives);
        }
      }
      // Reads the type's directives, so it must follow the loop that fills them in.
      if (const AppliedDirective* sb = t.FindDirective("specifiedBy")) {
        const Value* url = sb->Argument("url");
        if (url != nullptr && url->IsString()) t.specified_by_url = url->AsString();
      }
    }
    for (const ast::Definition& d : user.definitions) {
      if (const auto* sd = d.AsSchema()) {
        // An extension adds directives but leaves the description alone.
        if (!sd->extension) s_->description_ = DescriptionOf(sd->description);
        for (AppliedDirective& a : ApplyAll(sd->directives)) s_->schema_directives_.push_back(std::move(a));
      }
    }
  }

  // Builds its map on the first call by replaying the order of MakeInputValue: types in defs_
  // order, then directives. For "type A { f(x: Int, y: Int) }" and "directive @d(z: Int)", entries
  // 0, 1 and 2 are x, y and z. Adding input values in a new place means changing both walks. Once
  // the map exists, the vectors must not grow, as its keys are addresses.
  const ast::InputValueDefinition* InputAst(const InputValue* v) {
    if (input_ast_index_.empty()) {
      // The vectors have settled: map each input value to its definition.
      size_t k = 0;
      auto take = [&](std::vector<InputValue>& list) {
        for (InputValue& iv : list) input_ast_index_.emplace(&iv, input_asts_[k++]);
      };
      for (TypeDefs& td : defs_) {
        for (FieldDef& f : td.type->fields) take(f.arguments);
        take(td.type->input_fields);
      }
      for (DirectiveDef& d : s_->directives_) take(d.arguments);
    }
    return input_ast_index_.at(v);
  }

  void RootTypes(const Document& user) {
    bool explicit_roots = false;
    for (const ast::Definition& d : user.definitions) {
      const auto* sd = d.AsSchema();
      if (sd == nullptr) continue;
      explicit_roots = true;
      for (const ast::OperationTypeDefinition& o : sd->operation_types) {
        const NamedType* t = Lookup(o.type);
        if (t == nullptr) continue;
        switch (o.operation) {
          case OperationType::Query: s_->query_ = t; break;
          case OperationType::Mutation: s_->mutation_ = t; break;
          case OperationType::Subscription: s_->subscription_ = t; break;
        }
      }
    }
    // The default names are consulted only when no schema node was seen, so "schema { query: Q }"
    // leaves a type named Mutation unbound. A type left null here is not an error at this point;
    // ValidateSchema insists on a query root.
    if (!explicit_roots) {
      auto user_type = [&](std::string_view n) -> const NamedType* {
        const NamedType* t = s_->FindType(n);
        return t != nullptr && !t->builtin ? t : nullptr;
      };
      s_->query_ = user_type("Query");
      s_->mutation_ = user_type("Mutation");
      s_->subscription_ = user_type("Subscription");
    }
  }

  // An object's only possible type is itself, and each interface collects the objects that list
  // it. Unions keep the members FillTypes gave them. Only interfaces listed on the object count;
  // the schema rules separately demand that inherited ones be listed too.
  void PossibleTypes() {
    for (NamedType& t : s_->types_) {
      if (t.kind == TypeKind::Interface) t.possible_types.clear();
    }
    for (NamedType& t : s_->types_) {
      if (t.kind == TypeKind::Object) {
        t.possible_types = {&t};
        for (const NamedType* i : t.interfaces) {
          if (i->kind == TypeKind::Interface) const_cast<NamedType*>(i)->possible_types.push_back(&t);
        }
      }
    }
    for (NamedType& t : s_->types_) s_->type_list_.push_back(&t);
  }

  void MetaFields() {
    // One counter numbers every field in the schema without gaps, with the meta fields last. If
    // the types had 5 fields in all, those get 0 to 4, __typename 5, __schema 6, __type 7, and
    // field_count_ becomes 8.
    uint32_t index = 0;
    for (NamedType& t : s_->types_) {
      for (FieldDef& f : t.fields) f.index = index++;
    }
    auto meta = [&](std::string name, std::string description, const char* type_name, bool non_null) -> FieldDef* {
      // The returned pointers are stored in the schema while more meta fields are added, so
      // meta_fields_ must not move its elements.
      FieldDef& f = s_->meta_fields_.emplace_back();
      f.name = std::move(name);
      f.description = std::move(description);
      f.type = TypeRef(s_->FindType(type_name));
      if (non_null) f.type = f.type.NonNull();
      f.index = index++;
      return &f;
    };
    s_->typename_field_ = meta("__typename", "The name of the current Object type at runtime.", "String", true);
    s_->schema_field_ = meta("__schema", "Access the current type schema of this server.", "__Schema", true);
    FieldDef* type_field = meta("__type", "Request the type information of a single type.", "__Type", false);
    InputValue name_arg;
    name_arg.name = "name";
    name_arg.type = TypeRef(s_->FindType("String")).NonNull();
    type_field->arguments.push_back(std::move(name_arg));
    s_->type_field_ = type_field;
    s_->field_count_ = index;
  }

  // Held by reference, so the options must live until Build returns. The callers here construct
  // the builder and build in a single expression.
  const BuildOptions& opts_;
  bool prelude_only_;
  std::shared_ptr<Schema> s_;
  std::vector<GraphQLError> errors_;
  std::vector<TypeDefs> defs_;
  std::unordered_map<std::string_view, size_t> by_name_;
  std::vector<const ast::DirectiveDefinition*> directive_asts_;
  std::vector<const ast::InputValueDefinition*> input_asts_;
  std::unordered_map<const InputValue*, const ast::InputValueDefinition*> input_ast_index_;
  std::vector<std::pair<NamedType*, const ast::TypeDefinition*>> type_directive_asts_;
  std::unordered_map<const NamedType*, int> input_state_;
};

namespace validation {
// Built once, on the first call, and shared afterwards. Validation is off because the prelude has
// no query root, which ValidateSchema would report as an error.
const Schema& PreludeSchema() {
  static const std::shared_ptr<const Schema> schema = [] {
    BuildOptions opts;
    opts.validate = false;
    Document empty;
    auto s = SchemaBuilder(opts, true).Build(empty);
    if (!s) std::abort();  // the prelude is part of the program
    return *s;
  }();
  return *schema;
}
}  // namespace validation

Result<std::shared_ptr<const Schema>> BuildSchema(const Document& sdl, const BuildOptions& opts) {
  return SchemaBuilder(opts).Build(sdl);
}

// The parsed document dies on return. That works because the builder copies names and descriptions
// into strings and keeps its syntax pointers in its own members. Parse errors are passed on
// unchanged.
Result<std::shared_ptr<const Schema>> BuildSchema(std::string_view sdl, const BuildOptions& opts) {
  ParseOptions popts;
  popts.max_tokens = 0;
  auto doc = Parse(sdl, popts);
  if (!doc) return Unexpected(doc.error());
  return BuildSchema(*doc, opts);
}

}  // namespace nw::graphql
