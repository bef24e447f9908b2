#include "graphql/validation.hpp"

#include <array>
#include <cstdlib>
#include <unordered_set>

#include "graphql/validation_internal.hpp"
#include "util/strings.hpp"

namespace nw::graphql {

namespace validation {

void Context::Report(std::string message, std::vector<SourceLocation> locations) {
  if (errors_.size() >= opts_.max_errors) {
    GraphQLError e;
    e.message = "Too many validation errors, error limit reached. Validation aborted.";
    errors_.push_back(std::move(e));
    throw Aborted{};
  }
  GraphQLError e;
  e.message = std::move(message);
  e.locations = std::move(locations);
  if (current_rule != nullptr) e.rule = *current_rule;
  errors_.push_back(std::move(e));
}

const std::vector<const ast::FragmentSpread*>& Context::Spreads(const ast::SelectionSet& set) {
  auto it = spreads_.find(&set);
  if (it != spreads_.end()) return it->second;
  // The order of the JavaScript reference (a stack of selection sets,
  // selections in order), so that cycles are reported along the same path.
  std::vector<const ast::FragmentSpread*> out;
  std::vector<const ast::SelectionSet*> stack{&set};
  while (!stack.empty()) {
    const ast::SelectionSet* s = stack.back();
    stack.pop_back();
    for (const ast::Selection& sel : s->selections) {
      if (const auto* spread = sel.AsFragmentSpread()) {
        out.push_back(spread);
      } else if (const auto* f = sel.AsField()) {
        if (!f->selection_set.empty()) stack.push_back(&f->selection_set);
      } else {
        stack.push_back(&sel.AsInlineFragment()->selection_set);
      }
    }
  }
  return spreads_.emplace(&set, std::move(out)).first->second;
}

std::vector<const ast::FragmentDefinition*> Context::RecursivelyReferencedFragments(const ast::OperationDefinition& op) {
  std::vector<const ast::FragmentDefinition*> out;
  std::unordered_set<std::string_view> seen;
  std::vector<const ast::SelectionSet*> sets{&op.selection_set};
  for (size_t i = 0; i < sets.size(); ++i) {
    for (const ast::FragmentSpread* s : Spreads(*sets[i])) {
      if (!seen.insert(s->name.value).second) continue;
      const ast::FragmentDefinition* f = Fragment(s->name.value);
      if (f == nullptr) continue;
      out.push_back(f);
      sets.push_back(&f->selection_set);
    }
  }
  return out;
}

std::vector<VariableUsage> Context::RecursiveVariableUsages(const ast::OperationDefinition& op) {
  std::vector<VariableUsage> out = usages_[&op];
  for (const ast::FragmentDefinition* f : RecursivelyReferencedFragments(op)) {
    const auto& u = usages_[f];
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const ast::DirectiveDefinition* Context::FindDocumentDirective(std::string_view name) const {
  for (const ast::Definition& d : doc_.definitions) {
    if (const auto* dd = d.AsDirective(); dd != nullptr && dd->name.value == name) return dd;
  }
  return nullptr;
}

namespace {

constexpr int HookIndex(Hook h) { return __builtin_ctz(static_cast<uint32_t>(h)); }
constexpr int kHookCount = 14;

DirectiveLocation OperationLocation(OperationType t) {
  switch (t) {
    case OperationType::Query: return DirectiveLocation::QUERY;
    case OperationType::Mutation: return DirectiveLocation::MUTATION;
    case OperationType::Subscription: return DirectiveLocation::SUBSCRIPTION;
  }
  return DirectiveLocation::QUERY;
}

DirectiveLocation TypeLocation(ast::TypeDefinitionKind k) {
  switch (k) {
    case ast::TypeDefinitionKind::Scalar: return DirectiveLocation::SCALAR;
    case ast::TypeDefinitionKind::Object: return DirectiveLocation::OBJECT;
    case ast::TypeDefinitionKind::Interface: return DirectiveLocation::INTERFACE;
    case ast::TypeDefinitionKind::Union: return DirectiveLocation::UNION;
    case ast::TypeDefinitionKind::Enum: return DirectiveLocation::ENUM;
    case ast::TypeDefinitionKind::InputObject: return DirectiveLocation::INPUT_OBJECT;
  }
  return DirectiveLocation::SCALAR;
}

}  // namespace

class Walker {
 public:
  Walker(Context& ctx, const std::vector<Rule*>& rules) : ctx_(ctx) {
    states_.reserve(rules.size());
    for (Rule* r : rules) states_.push_back(State{r, 0});
    for (State& s : states_) {
      for (int h = 0; h < kHookCount; ++h) {
        if (s.rule->hooks() & (1u << h)) lists_[h].push_back(&s);
      }
    }
  }

  void Run() {
    for (State* s : lists_[HookIndex(kDocument)]) {
      ctx_.current_rule = &s->rule->name();
      s->rule->EnterDocument(ctx_);
    }
    for (const ast::Definition& d : ctx_.doc_.definitions) {
      if (const auto* op = d.AsOperation()) {
        Operation(*op);
      } else if (const auto* f = d.AsFragment()) {
        Fragment(*f);
      } else if (const auto* s = d.AsSchema()) {
        SchemaDef(*s);
      } else if (const auto* t = d.AsType()) {
        TypeDef(*t);
      } else if (const auto* dd = d.AsDirective()) {
        DirectiveDef(*dd);
      }
    }
    for (State* s : lists_[HookIndex(kDocument)]) {
      ctx_.current_rule = &s->rule->name();
      s->rule->LeaveDocument(ctx_);
    }
  }

 private:
  struct State {
    Rule* rule;
    int skip;  // depth at which this rule skips the subtree; 0 when active
  };

  template <class Enter, class Body, class Leave>
  void Node(Hook h, Enter&& enter, Body&& body, Leave&& leave) {
    ++depth_;
    auto& list = lists_[HookIndex(h)];
    for (State* s : list) {
      if (s->skip != 0) continue;
      ctx_.current_rule = &s->rule->name();
      if (!enter(*s->rule)) s->skip = depth_;
    }
    body();
    for (State* s : list) {
      if (s->skip == depth_) {
        s->skip = 0;
      } else if (s->skip == 0) {
        ctx_.current_rule = &s->rule->name();
        leave(*s->rule);
      }
    }
    --depth_;
  }

  template <class F>
  void Each(Hook h, F&& f) {
    for (State* s : lists_[HookIndex(h)]) {
      if (s->skip != 0) continue;
      ctx_.current_rule = &s->rule->name();
      f(*s->rule);
    }
  }

  static constexpr auto kNoLeave = [](Rule&) {};

  void NamedRef(const ast::Name& n, bool in_sdl) {
    Each(kNamedType, [&](Rule& r) { r.NamedTypeRef(ctx_, n, in_sdl); });
  }

  void TypeRefAst(const ast::Type& t, bool in_sdl) { NamedRef(t.NamedType(), in_sdl); }

  void Directives(const std::vector<ast::Directive>& ds, DirectiveLocation loc, DirectiveOwner owner = {}) {
    if (ds.empty()) return;
    Each(kDirectivesOf, [&](Rule& r) { r.DirectivesOf(ctx_, ds, owner); });
    for (const ast::Directive& d : ds) Directive(d, loc);
  }

  void Directive(const ast::Directive& d, DirectiveLocation loc) {
    const graphql::DirectiveDef* saved = ctx_.directive_;
    ctx_.directive_ = ctx_.schema_.FindDirective(d.name.value);
    Node(
        kDirective, [&](Rule& r) { return r.EnterDirective(ctx_, d, loc); },
        [&] {
          for (const ast::Argument& a : d.arguments) Argument(a);
        },
        [&](Rule& r) { r.LeaveDirective(ctx_, d); });
    ctx_.directive_ = saved;
  }

  void Argument(const ast::Argument& a) {
    // The directive's argument, or else the field's (as the reference does
    // for unknown directives).
    const InputValue* def = nullptr;
    if (ctx_.directive_ != nullptr) {
      def = ctx_.directive_->FindArgument(a.name.value);
    } else if (const FieldDef* f = ctx_.FieldDefinition()) {
      def = f->FindArgument(a.name.value);
    }
    ctx_.argument_ = def;
    ctx_.defaults_.push_back(def != nullptr && def->default_value.has_value());
    ctx_.input_types_.push_back(def != nullptr ? def->type : TypeRef());
    const int secret = IsSecretKey(a.name.value) ? 1 : 0;
    ctx_.secret_depth_ += secret;
    Node(
        kArgument, [&](Rule& r) { return r.EnterArgument(ctx_, a); }, [&] { Value(a.value); }, kNoLeave);
    ctx_.secret_depth_ -= secret;
    ctx_.input_types_.pop_back();
    ctx_.defaults_.pop_back();
    ctx_.argument_ = nullptr;
  }

  void Value(const ast::Value& v) {
    switch (v.kind) {
      case ast::ValueKind::List: {
        TypeRef t = ctx_.InputType().Nullable();
        TypeRef item = t.IsList() ? t.OfType() : t;
        ctx_.defaults_.push_back(false);
        ctx_.input_types_.push_back(item.valid() && item.Named()->IsInputType() ? item : TypeRef());
        Node(
            kValue, [&](Rule& r) { return r.EnterValue(ctx_, v); },
            [&] {
              for (const ast::Value& e : v.list) Value(e);
            },
            [&](Rule& r) { r.LeaveValue(ctx_, v); });
        ctx_.input_types_.pop_back();
        ctx_.defaults_.pop_back();
        return;
      }
      case ast::ValueKind::Object:
        Node(
            kValue, [&](Rule& r) { return r.EnterValue(ctx_, v); },
            [&] {
              for (const ast::ObjectField& f : v.fields) ObjectField(f);
            },
            [&](Rule& r) { r.LeaveValue(ctx_, v); });
        return;
      case ast::ValueKind::Variable:
        if (definition_ != nullptr) {
          ctx_.usages_[definition_].push_back(VariableUsage{&v, ctx_.InputType(), ctx_.HasDefaultValue()});
        }
        [[fallthrough]];
      default:
        Node(
            kValue, [&](Rule& r) { return r.EnterValue(ctx_, v); }, [] {}, [&](Rule& r) { r.LeaveValue(ctx_, v); });
    }
  }

  void ObjectField(const ast::ObjectField& f) {
    const NamedType* object = ctx_.InputType().Named();
    const InputValue* def = object != nullptr && object->kind == TypeKind::InputObject ? object->FindInputField(f.name.value)
                                                                                         : nullptr;
    ctx_.defaults_.push_back(def != nullptr && def->default_value.has_value());
    ctx_.input_types_.push_back(def != nullptr ? def->type : TypeRef());
    const int secret = IsSecretKey(f.name.value) ? 1 : 0;
    ctx_.secret_depth_ += secret;
    Node(
        kObjectField, [&](Rule& r) { return r.EnterObjectField(ctx_, f); }, [&] { Value(f.value); }, kNoLeave);
    ctx_.secret_depth_ -= secret;
    ctx_.input_types_.pop_back();
    ctx_.defaults_.pop_back();
  }

  void SelectionSet(const ast::SelectionSet& set, SelectionSetOwner owner) {
    const NamedType* t = ctx_.Type().Named();
    ctx_.parent_types_.push_back(t != nullptr && t->IsComposite() ? t : nullptr);
    Node(
        kSelectionSet, [&](Rule& r) { return r.EnterSelectionSet(ctx_, set, owner); },
        [&] {
          for (const ast::Selection& sel : set.selections) {
            if (const auto* f = sel.AsField()) {
              Field(*f);
            } else if (const auto* s = sel.AsFragmentSpread()) {
              Node(
                  kFragmentSpread, [&](Rule& r) { return r.EnterFragmentSpread(ctx_, *s); },
                  [&] { Directives(s->directives, DirectiveLocation::FRAGMENT_SPREAD); }, kNoLeave);
            } else {
              InlineFragment(*sel.AsInlineFragment());
            }
          }
        },
        kNoLeave);
    ctx_.parent_types_.pop_back();
  }

  void Field(const ast::Field& f) {
    const FieldDef* def = ctx_.schema_.FindFieldDef(ctx_.ParentType(), f.name.value);
    ctx_.field_defs_.push_back(def);
    ctx_.types_.push_back(def != nullptr ? def->type : TypeRef());
    Node(
        kField, [&](Rule& r) { return r.EnterField(ctx_, f); },
        [&] {
          for (const ast::Argument& a : f.arguments) Argument(a);
          Directives(f.directives, DirectiveLocation::FIELD);
          if (!f.selection_set.empty()) SelectionSet(f.selection_set, SelectionSetOwner::Field);
        },
        [&](Rule& r) { r.LeaveField(ctx_, f); });
    ctx_.types_.pop_back();
    ctx_.field_defs_.pop_back();
  }

  TypeRef OutputTypeOf(const ast::Name& n) {
    const NamedType* t = ctx_.schema_.FindType(n.value);
    return t != nullptr && t->IsOutputType() ? TypeRef(t) : TypeRef();
  }

  void InlineFragment(const ast::InlineFragment& f) {
    TypeRef t;
    if (f.type_condition) {
      t = OutputTypeOf(*f.type_condition);
    } else if (const NamedType* n = ctx_.Type().Named(); n != nullptr && n->IsOutputType()) {
      t = TypeRef(n);
    }
    ctx_.types_.push_back(t);
    Node(
        kInlineFragment, [&](Rule& r) { return r.EnterInlineFragment(ctx_, f); },
        [&] {
          if (f.type_condition) NamedRef(*f.type_condition, false);
          Directives(f.directives, DirectiveLocation::INLINE_FRAGMENT);
          SelectionSet(f.selection_set, SelectionSetOwner::InlineFragment);
        },
        kNoLeave);
    ctx_.types_.pop_back();
  }

  void Operation(const ast::OperationDefinition& op) {
    definition_ = &op;
    ctx_.usages_[&op];
    const NamedType* root = ctx_.schema_.RootType(op.operation);
    ctx_.types_.push_back(TypeRef(root));
    Node(
        kOperation, [&](Rule& r) { return r.EnterOperation(ctx_, op); },
        [&] {
          for (const ast::VariableDefinition& v : op.variables) VariableDefinition(v);
          Directives(op.directives, OperationLocation(op.operation));
          SelectionSet(op.selection_set, SelectionSetOwner::Operation);
        },
        [&](Rule& r) { r.LeaveOperation(ctx_, op); });
    ctx_.types_.pop_back();
    definition_ = nullptr;
  }

  void VariableDefinition(const ast::VariableDefinition& v) {
    TypeRef t = ctx_.schema_.TypeFromAST(v.type);
    ctx_.input_types_.push_back(t.valid() && t.Named()->IsInputType() ? t : TypeRef());
    Node(
        kVariableDefinition, [&](Rule& r) { return r.EnterVariableDefinition(ctx_, v); },
        [&] {
          TypeRefAst(v.type, false);
          if (v.default_value) Value(*v.default_value);
          Directives(v.directives, DirectiveLocation::VARIABLE_DEFINITION);
        },
        kNoLeave);
    ctx_.input_types_.pop_back();
  }

  void Fragment(const ast::FragmentDefinition& f) {
    definition_ = &f;
    ctx_.usages_[&f];
    ctx_.types_.push_back(OutputTypeOf(f.type_condition));
    Node(
        kFragment, [&](Rule& r) { return r.EnterFragment(ctx_, f); },
        [&] {
          NamedRef(f.type_condition, false);
          Directives(f.directives, DirectiveLocation::FRAGMENT_DEFINITION);
          SelectionSet(f.selection_set, SelectionSetOwner::Fragment);
        },
        [&](Rule& r) { r.LeaveFragment(ctx_, f); });
    ctx_.types_.pop_back();
    definition_ = nullptr;
  }

  // ---- type-system definitions ----
  void InputValueDef(const ast::InputValueDefinition& v, DirectiveLocation loc) {
    TypeRefAst(v.type, true);
    ctx_.input_types_.push_back(TypeRef());
    if (v.default_value) Value(*v.default_value);
    ctx_.input_types_.pop_back();
    Directives(v.directives, loc);
  }

  void SchemaDef(const ast::SchemaDefinition& s) {
    Directives(s.directives, DirectiveLocation::SCHEMA, DirectiveOwner{DirectiveOwner::Kind::Schema, {}});
    for (const ast::OperationTypeDefinition& o : s.operation_types) NamedRef(o.type, true);
  }

  void TypeDef(const ast::TypeDefinition& t) {
    Directives(t.directives, TypeLocation(t.kind), DirectiveOwner{DirectiveOwner::Kind::Type, t.name.value});
    for (const ast::Name& i : t.interfaces) NamedRef(i, true);
    for (const ast::FieldDefinition& f : t.fields) {
      for (const ast::InputValueDefinition& a : f.arguments) InputValueDef(a, DirectiveLocation::ARGUMENT_DEFINITION);
      TypeRefAst(f.type, true);
      Directives(f.directives, DirectiveLocation::FIELD_DEFINITION);
    }
    for (const ast::Name& m : t.members) NamedRef(m, true);
    for (const ast::EnumValueDefinition& v : t.values) Directives(v.directives, DirectiveLocation::ENUM_VALUE);
    for (const ast::InputValueDefinition& f : t.input_fields) InputValueDef(f, DirectiveLocation::INPUT_FIELD_DEFINITION);
  }

  void DirectiveDef(const ast::DirectiveDefinition& d) {
    for (const ast::InputValueDefinition& a : d.arguments) InputValueDef(a, DirectiveLocation::ARGUMENT_DEFINITION);
  }

  Context& ctx_;
  std::vector<State> states_;
  std::array<std::vector<State*>, kHookCount> lists_;
  int depth_ = 0;
  const void* definition_ = nullptr;
};

void Walk(Context& ctx, const std::vector<Rule*>& rules) { Walker(ctx, rules).Run(); }

namespace {

// The deepest nesting of fields and fragment spreads in the document, per
// operation and fragment; fragments are measured once each, in dependency
// order, so that neither the time nor the stack depends on how often they
// are spread.
class DepthCheck {
 public:
  DepthCheck(const Document& doc, int limit) : doc_(doc), limit_(limit) {}

  std::optional<GraphQLError> Run() {
    // Order the fragments so that each comes after those it spreads
    // (iterative depth-first search; spreads into a cycle count as leaves).
    std::unordered_map<std::string_view, int> state;  // 1 on the stack, 2 done
    for (const ast::Definition& d : doc_.definitions) {
      const auto* f = d.AsFragment();
      if (f == nullptr || state[f->name.value] != 0) continue;
      struct Frame {
        const ast::FragmentDefinition* f;
        std::vector<std::string_view> spreads;
        size_t next;
      };
      std::vector<Frame> stack;
      stack.push_back(Frame{f, SpreadNames(f->selection_set), 0});
      state[f->name.value] = 1;
      while (!stack.empty()) {
        Frame& fr = stack.back();
        if (fr.next < fr.spreads.size()) {
          std::string_view n = fr.spreads[fr.next++];
          const ast::FragmentDefinition* g = doc_.FindFragment(n);
          if (g == nullptr || state[n] != 0) continue;
          state[n] = 1;
          stack.push_back(Frame{g, SpreadNames(g->selection_set), 0});
          continue;
        }
        state[fr.f->name.value] = 2;
        depth_[fr.f->name.value] = Depth(fr.f->selection_set);
        stack.pop_back();
      }
    }
    for (const ast::Definition& d : doc_.definitions) {
      int depth = 0;
      SourceLocation loc;
      if (const auto* op = d.AsOperation()) {
        depth = Depth(op->selection_set);
        loc = op->loc;
      } else if (const auto* f = d.AsFragment()) {
        depth = depth_[f->name.value];
        loc = f->loc;
      } else {
        continue;
      }
      if (depth > limit_) {
        GraphQLError e;
        e.message = "The document is nested deeper than " + std::to_string(limit_) +
                    " levels (fields and fragment spreads).";
        e.locations.push_back(loc);
        e.rule = "MaxDepthRule";
        return e;
      }
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string_view> SpreadNames(const ast::SelectionSet& set) {
    std::vector<std::string_view> out;
    std::vector<const ast::SelectionSet*> stack{&set};
    while (!stack.empty()) {
      const ast::SelectionSet* s = stack.back();
      stack.pop_back();
      for (const ast::Selection& sel : s->selections) {
        if (const auto* sp = sel.AsFragmentSpread()) {
          out.push_back(sp->name.value);
        } else if (const auto* f = sel.AsField()) {
          if (!f->selection_set.empty()) stack.push_back(&f->selection_set);
        } else {
          stack.push_back(&sel.AsInlineFragment()->selection_set);
        }
      }
    }
    return out;
  }

  // Recursion here follows the syntax tree only, which the parser bounds.
  int Depth(const ast::SelectionSet& set) {
    int best = 0;
    for (const ast::Selection& sel : set.selections) {
      int d = 0;
      if (const auto* f = sel.AsField()) {
        d = 1 + (f->selection_set.empty() ? 0 : Depth(f->selection_set));
      } else if (const auto* sp = sel.AsFragmentSpread()) {
        auto it = depth_.find(sp->name.value);
        d = 1 + (it == depth_.end() ? 0 : it->second);
      } else {
        d = Depth(sel.AsInlineFragment()->selection_set);
      }
      best = std::max(best, d);
    }
    return best;
  }

  const Document& doc_;
  int limit_;
  std::unordered_map<std::string_view, int> depth_;
};

// The aliases (per field written, fragments counted at every spread) and the
// estimated values an operation asks for, fragments expanded: each fragment is measured once per type it is read at and
// scaled at every spread (the estimate is linear in the lists above it), so
// nesting spreads costs no exponential time. Numbers saturate as doubles.
class CostCheck {
 public:
  CostCheck(const Schema& schema, const Document& doc, const ValidateOptions& opts)
      : schema_(schema), doc_(doc), opts_(opts) {}

  std::optional<GraphQLError> Run() {
    for (const ast::Definition& d : doc_.definitions) {
      const auto* op = d.AsOperation();
      if (op == nullptr) continue;
      Measure m = Of(op->selection_set, schema_.RootType(op->operation));
      GraphQLError e;
      e.locations.push_back(op->loc);
      e.rule = "MaxCostRule";
      if (opts_.max_aliases > 0 && m.aliases > static_cast<double>(opts_.max_aliases)) {
        e.message = "The operation selects more than " + std::to_string(opts_.max_aliases) + " aliased fields.";
        return e;
      }
      if (opts_.max_cost > 0 && m.cost > opts_.max_cost) {
        e.message = "The operation asks for more than " + std::to_string(static_cast<int64_t>(opts_.max_cost)) +
                    " values (fields times the sizes of the lists above them).";
        return e;
      }
    }
    return std::nullopt;
  }

 private:
  struct Measure {
    double aliases = 0;
    double cost = 0;
  };

  double ListSize(const ast::Field& f) const {
    for (const ast::Argument& a : f.arguments) {
      const std::string_view n = a.name.value;
      if ((n == "first" || n == "take" || n == "last" || n == "limit") && a.value.kind == ast::ValueKind::Int) {
        double v = std::strtod(std::string(a.value.text).c_str(), nullptr);
        if (v > 0) return v;
      }
    }
    return opts_.default_list_size;
  }

  static bool IsListType(TypeRef t) {
    for (; t.valid(); t = t.OfType()) {
      if (t.IsList()) return true;
      if (!t.IsNonNull()) return false;
    }
    return false;
  }

  // Recursion follows the syntax tree (bounded by the parser and the depth
  // check) and each fragment once per type (memoised).
  Measure Of(const ast::SelectionSet& set, const NamedType* parent) {
    Measure out;
    for (const ast::Selection& sel : set.selections) {
      if (const auto* f = sel.AsField()) {
        if (f->alias) out.aliases += 1;
        out.cost += 1;
        // Introspection answers from the schema, which bounds it: one value.
        if (f->selection_set.empty() || f->name.value.starts_with("__")) continue;
        const FieldDef* def = parent != nullptr ? schema_.FindFieldDef(parent, f->name.value) : nullptr;
        const NamedType* inner = def != nullptr ? def->type.Named() : nullptr;
        const double n = def != nullptr && IsListType(def->type) ? ListSize(*f) : 1;
        // Aliases are the document's own: a list repeats their values (the
        // cost), not the work of resolving them apart.
        Measure m = Of(f->selection_set, inner);
        out.aliases += m.aliases;
        out.cost += n * m.cost;
      } else if (const auto* sp = sel.AsFragmentSpread()) {
        Measure m = Fragment(sp->name.value);
        out.aliases += m.aliases;
        out.cost += m.cost;
      } else {
        const auto* in = sel.AsInlineFragment();
        const NamedType* t = in->type_condition ? schema_.FindType(in->type_condition->value) : parent;
        Measure m = Of(in->selection_set, t);
        out.aliases += m.aliases;
        out.cost += m.cost;
      }
    }
    return out;
  }

  Measure Fragment(std::string_view name) {
    if (auto it = fragments_.find(name); it != fragments_.end()) return it->second;
    const ast::FragmentDefinition* f = doc_.FindFragment(name);
    if (f == nullptr || !visiting_.insert(name).second) return {};
    Measure m = Of(f->selection_set, schema_.FindType(f->type_condition.value));
    visiting_.erase(name);
    fragments_[name] = m;
    return m;
  }

  const Schema& schema_;
  const Document& doc_;
  const ValidateOptions& opts_;
  std::unordered_map<std::string_view, Measure> fragments_;
  std::unordered_set<std::string_view> visiting_;
};

}  // namespace

}  // namespace validation

const std::vector<std::string>& SpecifiedRuleNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    ValidateOptions opts;
    for (const auto& r : validation::MakeSpecifiedRules(opts)) out.push_back(r->name());
    return out;
  }();
  return names;
}

std::vector<GraphQLError> Validate(const Schema& schema, const Document& doc, const ValidateOptions& opts) {
  auto wanted = [&](std::string_view name) {
    if (opts.rules.empty()) return true;
    for (const std::string& r : opts.rules) {
      if (r == name) return true;
    }
    return false;
  };
  if (opts.max_depth > 0 && wanted("MaxDepthRule")) {
    if (auto e = validation::DepthCheck(doc, opts.max_depth).Run()) return {std::move(*e)};
  }
  validation::Context ctx(schema, doc, opts);
  std::vector<std::unique_ptr<validation::Rule>> rules = validation::MakeSpecifiedRules(opts);
  std::vector<validation::Rule*> active;
  for (auto& r : rules) {
    if (wanted(r->name())) active.push_back(r.get());
  }
  try {
    validation::Walk(ctx, active);
  } catch (const validation::Aborted&) {
  }
  if (ctx.errors().empty() && (opts.max_aliases > 0 || opts.max_cost > 0) && wanted("MaxCostRule")) {
    if (auto e = validation::CostCheck(schema, doc, opts).Run()) return {std::move(*e)};
  }
  return std::move(ctx.errors());
}

std::vector<GraphQLError> ValidateSDL(const Document& sdl) {
  ValidateOptions opts;
  opts.max_errors = 1000;
  validation::Context ctx(validation::PreludeSchema(), sdl, opts);
  std::vector<std::unique_ptr<validation::Rule>> rules = validation::MakeSDLRules();
  std::vector<validation::Rule*> active;
  for (auto& r : rules) active.push_back(r.get());
  try {
    validation::Walk(ctx, active);
  } catch (const validation::Aborted&) {
  }
  return std::move(ctx.errors());
}

}  // namespace nw::graphql
