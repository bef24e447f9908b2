// The validation rules (all but the overlapping-fields rule, which has a
// file of its own). Each is a small class subscribing to the walker's hooks;
// messages are those of the JavaScript reference, so that clients see the
// same texts from either.

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "graphql/coercion.hpp"
#include "graphql/printer.hpp"
#include "graphql/suggest.hpp"
#include "graphql/validation_internal.hpp"
#include "util/strings.hpp"

namespace nw::graphql::validation {

namespace {

std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The variable rules look at whole operations with the fragments they
// spread, which may come later in the document: they run at its end, once
// every definition's variable usages are known.
template <class F>
void ForEachOperation(Context& ctx, F&& f) {
  for (const ast::Definition& d : ctx.document().definitions) {
    if (const auto* op = d.AsOperation()) f(*op);
  }
}

// The locations of each name, in order of first appearance.
template <class Items, class NameOf>
std::vector<std::pair<std::string_view, std::vector<SourceLocation>>> GroupByName(const Items& items, NameOf name_of) {
  std::vector<std::pair<std::string_view, std::vector<SourceLocation>>> groups;
  for (const auto& item : items) {
    const ast::Name& n = name_of(item);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == n.value; });
    if (it == groups.end()) {
      groups.emplace_back(n.value, std::vector<SourceLocation>{n.loc});
    } else {
      it->second.push_back(n.loc);
    }
  }
  return groups;
}

std::vector<std::string_view> TypeNames(const Schema& s) {
  std::vector<std::string_view> out;
  for (const NamedType* t : s.Types()) out.push_back(t->name);
  return out;
}

// ---------------------------------------------------------------------------

class ExecutableDefinitionsRule : public Rule {
 public:
  ExecutableDefinitionsRule() : Rule("ExecutableDefinitionsRule", kDocument) {}
  void EnterDocument(Context& ctx) override {
    for (const ast::Definition& d : ctx.document().definitions) {
      if (d.IsExecutable()) continue;
      std::string name;
      if (d.AsSchema() != nullptr) {
        name = "schema";
      } else if (const auto* t = d.AsType()) {
        name = Q(t->name.value);
      } else if (const auto* dd = d.AsDirective()) {
        name = Q(dd->name.value);
      }
      ctx.Report("The " + name + " definition is not executable.", {d.Loc()});
    }
  }
};

class UniqueOperationNamesRule : public Rule {
 public:
  UniqueOperationNamesRule() : Rule("UniqueOperationNamesRule", kOperation | kFragment) {}
  bool EnterOperation(Context& ctx, const ast::OperationDefinition& op) override {
    if (op.name) {
      auto [it, fresh] = known_.emplace(op.name->value, op.name->loc);
      if (!fresh) ctx.Report("There can be only one operation named " + Q(op.name->value) + ".", {it->second, op.name->loc});
    }
    return false;
  }
  bool EnterFragment(Context&, const ast::FragmentDefinition&) override { return false; }

 private:
  std::unordered_map<std::string_view, SourceLocation> known_;
};

class LoneAnonymousOperationRule : public Rule {
 public:
  LoneAnonymousOperationRule() : Rule("LoneAnonymousOperationRule", kDocument | kOperation) {}
  void EnterDocument(Context& ctx) override { count_ = ctx.document().OperationCount(); }
  bool EnterOperation(Context& ctx, const ast::OperationDefinition& op) override {
    if (!op.name && count_ > 1) ctx.Report("This anonymous operation must be the only defined operation.", {op.loc});
    return true;
  }

 private:
  size_t count_ = 0;
};

// The root fields a subscription selects, collected the way execution
// collects them (with no variables given).
class SingleFieldSubscriptionsRule : public Rule {
 public:
  SingleFieldSubscriptionsRule() : Rule("SingleFieldSubscriptionsRule", kOperation) {}
  bool EnterOperation(Context& ctx, const ast::OperationDefinition& op) override {
    if (op.operation != OperationType::Subscription) return true;
    const NamedType* root = ctx.schema().subscription_type();
    if (root == nullptr) return true;
    std::vector<std::pair<std::string_view, std::vector<const ast::Field*>>> groups;
    std::unordered_set<std::string_view> visited;
    Collect(ctx, root, op.selection_set, groups, visited);
    const std::string prefix =
        op.name ? "Subscription " + Q(op.name->value) : std::string("Anonymous Subscription");
    if (groups.size() > 1) {
      std::vector<SourceLocation> locs;
      for (size_t i = 1; i < groups.size(); ++i) {
        for (const ast::Field* f : groups[i].second) locs.push_back(f->loc);
      }
      ctx.Report(prefix + " must select only one top level field.", locs);
    }
    for (const auto& [name, fields] : groups) {
      if (fields[0]->name.value.starts_with("__")) {
        std::vector<SourceLocation> locs;
        for (const ast::Field* f : fields) locs.push_back(f->loc);
        ctx.Report(prefix + " must not select an introspection top level field.", locs);
      }
    }
    return true;
  }

 private:
  // With no variables given, @skip(if: $v) does not skip and
  // @include(if: $v) does not include.
  static bool Included(const std::vector<ast::Directive>& ds) {
    for (const ast::Directive& d : ds) {
      const bool skip = d.name.value == "skip";
      if (!skip && d.name.value != "include") continue;
      for (const ast::Argument& a : d.arguments) {
        if (a.name.value != "if") continue;
        const bool value = a.value.kind == ast::ValueKind::Boolean && a.value.boolean;
        if (skip && value) return false;
        if (!skip && !value) return false;
      }
    }
    return true;
  }

  static void Collect(Context& ctx, const NamedType* type, const ast::SelectionSet& set,
                      std::vector<std::pair<std::string_view, std::vector<const ast::Field*>>>& groups,
                      std::unordered_set<std::string_view>& visited) {
    for (const ast::Selection& sel : set.selections) {
      if (!Included(sel.Directives())) continue;
      if (const auto* f = sel.AsField()) {
        const std::string_view key = f->ResponseName();
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (it == groups.end()) {
          groups.emplace_back(key, std::vector<const ast::Field*>{f});
        } else {
          it->second.push_back(f);
        }
      } else if (const auto* s = sel.AsFragmentSpread()) {
        if (!visited.insert(s->name.value).second) continue;
        const ast::FragmentDefinition* frag = ctx.Fragment(s->name.value);
        if (frag == nullptr || !Applies(ctx, frag->type_condition.value, type)) continue;
        Collect(ctx, type, frag->selection_set, groups, visited);
      } else {
        const auto* i = sel.AsInlineFragment();
        if (i->type_condition && !Applies(ctx, i->type_condition->value, type)) continue;
        Collect(ctx, type, i->selection_set, groups, visited);
      }
    }
  }

  static bool Applies(Context& ctx, std::string_view condition, const NamedType* type) {
    const NamedType* c = ctx.schema().FindType(condition);
    if (c == nullptr) return false;
    if (c == type) return true;
    return c->IsAbstract() && c->IsPossibleType(type);
  }
};

class KnownTypeNamesRule : public Rule {
 public:
  KnownTypeNamesRule() : Rule("KnownTypeNamesRule", kDocument | kNamedType) {}
  void EnterDocument(Context& ctx) override {
    for (const ast::Definition& d : ctx.document().definitions) {
      if (const auto* t = d.AsType(); t != nullptr && !t->extension) defined_.insert(t->name.value);
    }
  }
  void NamedTypeRef(Context& ctx, const ast::Name& n, bool in_sdl) override {
    if (ctx.schema().FindType(n.value) != nullptr || defined_.count(n.value)) return;
    if (in_sdl && IsStandard(n.value)) return;
    std::string msg = "Unknown type " + Q(n.value) + ".";
    if (!ctx.hide_suggestions()) {
      std::vector<std::string_view> names = TypeNames(ctx.schema());
      names.insert(names.end(), defined_.begin(), defined_.end());
      msg += DidYouMean(SuggestionList(n.value, names));
    }
    ctx.Report(std::move(msg), {n.loc});
  }

 private:
  static bool IsStandard(std::string_view n) {
    static const char* const kNames[] = {"String",  "Int",          "Float",       "Boolean",           "ID",
                                         "__Schema", "__Directive", "__DirectiveLocation", "__Type", "__Field",
                                         "__InputValue", "__EnumValue", "__TypeKind"};
    for (const char* k : kNames) {
      if (n == k) return true;
    }
    return false;
  }
  std::unordered_set<std::string_view> defined_;
};

class FragmentsOnCompositeTypesRule : public Rule {
 public:
  FragmentsOnCompositeTypesRule() : Rule("FragmentsOnCompositeTypesRule", kInlineFragment | kFragment) {}
  bool EnterInlineFragment(Context& ctx, const ast::InlineFragment& f) override {
    if (!f.type_condition) return true;
    const NamedType* t = ctx.schema().FindType(f.type_condition->value);
    if (t != nullptr && !t->IsComposite()) {
      ctx.Report("Fragment cannot condition on non composite type " + Q(f.type_condition->value) + ".",
                 {f.type_condition->loc});
    }
    return true;
  }
  bool EnterFragment(Context& ctx, const ast::FragmentDefinition& f) override {
    const NamedType* t = ctx.schema().FindType(f.type_condition.value);
    if (t != nullptr && !t->IsComposite()) {
      ctx.Report("Fragment " + Q(f.name.value) + " cannot condition on non composite type " + Q(f.type_condition.value) + ".",
                 {f.type_condition.loc});
    }
    return true;
  }
};

class VariablesAreInputTypesRule : public Rule {
 public:
  VariablesAreInputTypesRule() : Rule("VariablesAreInputTypesRule", kVariableDefinition) {}
  bool EnterVariableDefinition(Context& ctx, const ast::VariableDefinition& v) override {
    TypeRef t = ctx.schema().TypeFromAST(v.type);
    if (t.valid() && !t.Named()->IsInputType()) {
      ctx.Report("Variable \"$" + std::string(v.variable.value) + "\" cannot be non-input type " + Q(PrintType(v.type)) + ".",
                 {v.type.loc});
    }
    return true;
  }
};

class ScalarLeafsRule : public Rule {
 public:
  ScalarLeafsRule() : Rule("ScalarLeafsRule", kField) {}
  bool EnterField(Context& ctx, const ast::Field& f) override {
    TypeRef t = ctx.Type();
    if (!t.valid()) return true;
    if (t.Named()->IsLeaf()) {
      if (!f.selection_set.empty()) {
        ctx.Report("Field " + Q(f.name.value) + " must not have a selection since type " + Q(t.ToString()) +
                       " has no subfields.",
                   {f.selection_set.loc});
      }
    } else if (f.selection_set.empty()) {
      ctx.Report("Field " + Q(f.name.value) + " of type " + Q(t.ToString()) +
                     " must have a selection of subfields. Did you mean \"" + std::string(f.name.value) + " { ... }\"?",
                 {f.loc});
    }
    return true;
  }
};

// The sort of V8 for arrays shorter than 64: the leading run (reversed
// when strictly descending), then binary insertion of the rest.
template <class T, class Cmp>
void JsSort(std::vector<T>& a, Cmp cmp) {
  const size_t n = a.size();
  if (n < 2) return;
  if (n >= 64) {
    std::stable_sort(a.begin(), a.end(), [&](const T& x, const T& y) { return cmp(x, y) < 0; });
    return;
  }
  size_t run = 2;
  const bool descending = cmp(a[1], a[0]) < 0;
  for (size_t i = 2; i < n; ++i) {
    const int order = cmp(a[i], a[i - 1]);
    if (descending ? order >= 0 : order < 0) break;
    ++run;
  }
  if (descending) std::reverse(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(run));
  for (size_t start = run; start < n; ++start) {
    T pivot = a[start];
    size_t left = 0, right = start;
    while (left < right) {
      const size_t mid = left + ((right - left) >> 1);
      if (cmp(pivot, a[mid]) < 0) {
        right = mid;
      } else {
        left = mid + 1;
      }
    }
    for (size_t p = start; p > left; --p) a[p] = a[p - 1];
    a[left] = pivot;
  }
}

class FieldsOnCorrectTypeRule : public Rule {
 public:
  FieldsOnCorrectTypeRule() : Rule("FieldsOnCorrectTypeRule", kField) {}
  bool EnterField(Context& ctx, const ast::Field& f) override {
    const NamedType* parent = ctx.ParentType();
    if (parent == nullptr || ctx.FieldDefinition() != nullptr) return true;
    std::string suggestion;
    if (!ctx.hide_suggestions()) {
      suggestion = DidYouMean(SuggestedTypes(ctx.schema(), parent, f.name.value), "to use an inline fragment on");
      if (suggestion.empty() && parent->kind != TypeKind::Union) {
        std::vector<std::string_view> names;
        for (const FieldDef& d : parent->fields) names.push_back(d.name);
        suggestion = DidYouMean(SuggestionList(f.name.value, names));
      }
    }
    ctx.Report("Cannot query field " + Q(f.name.value) + " on type " + Q(parent->name) + "." + suggestion, {f.loc});
    return true;
  }

 private:
  static std::vector<std::string> SuggestedTypes(const Schema& schema, const NamedType* type, std::string_view field) {
    if (!type->IsAbstract()) return {};
    std::vector<const NamedType*> suggested;
    std::unordered_map<const NamedType*, int> usage;
    for (const NamedType* possible : type->possible_types) {
      if (possible->FindField(field) == nullptr) continue;
      if (!usage.count(possible)) suggested.push_back(possible);
      usage[possible] = 1;
      for (const NamedType* iface : possible->interfaces) {
        if (iface->FindField(field) == nullptr) continue;
        if (!usage.count(iface)) suggested.push_back(iface);
        usage[iface] += 1;
      }
    }
    // This order is not transitive (sub-interfaces first, else by name),
    // so the result depends on the sorting algorithm: sort as the
    // JavaScript engine does for short arrays, so the suggestions read the
    // same.
    JsSort(suggested, [&](const NamedType* a, const NamedType* b) {
      const int diff = usage[b] - usage[a];
      if (diff != 0) return diff;
      if (a->kind == TypeKind::Interface && schema.IsSubType(a, b)) return -1;
      if (b->kind == TypeKind::Interface && schema.IsSubType(b, a)) return 1;
      return NaturalCompare(a->name, b->name);
    });
    std::vector<std::string> out;
    for (const NamedType* t : suggested) out.push_back(t->name);
    return out;
  }
};

class UniqueFragmentNamesRule : public Rule {
 public:
  UniqueFragmentNamesRule() : Rule("UniqueFragmentNamesRule", kOperation | kFragment) {}
  bool EnterOperation(Context&, const ast::OperationDefinition&) override { return false; }
  bool EnterFragment(Context& ctx, const ast::FragmentDefinition& f) override {
    auto [it, fresh] = known_.emplace(f.name.value, f.name.loc);
    if (!fresh) ctx.Report("There can be only one fragment named " + Q(f.name.value) + ".", {it->second, f.name.loc});
    return false;
  }

 private:
  std::unordered_map<std::string_view, SourceLocation> known_;
};

class KnownFragmentNamesRule : public Rule {
 public:
  KnownFragmentNamesRule() : Rule("KnownFragmentNamesRule", kFragmentSpread) {}
  bool EnterFragmentSpread(Context& ctx, const ast::FragmentSpread& s) override {
    if (ctx.Fragment(s.name.value) == nullptr) ctx.Report("Unknown fragment " + Q(s.name.value) + ".", {s.name.loc});
    return true;
  }
};

class NoUnusedFragmentsRule : public Rule {
 public:
  NoUnusedFragmentsRule() : Rule("NoUnusedFragmentsRule", kDocument) {}
  void LeaveDocument(Context& ctx) override {
    std::unordered_set<std::string_view> used;
    for (const ast::Definition& d : ctx.document().definitions) {
      if (const auto* op = d.AsOperation()) {
        for (const ast::FragmentDefinition* f : ctx.RecursivelyReferencedFragments(*op)) used.insert(f->name.value);
      }
    }
    for (const ast::Definition& d : ctx.document().definitions) {
      if (const auto* f = d.AsFragment(); f != nullptr && !used.count(f->name.value)) {
        ctx.Report("Fragment " + Q(f->name.value) + " is never used.", {f->loc});
      }
    }
  }
};

class PossibleFragmentSpreadsRule : public Rule {
 public:
  PossibleFragmentSpreadsRule() : Rule("PossibleFragmentSpreadsRule", kInlineFragment | kFragmentSpread) {}
  bool EnterInlineFragment(Context& ctx, const ast::InlineFragment& f) override {
    const NamedType* frag = ctx.Type().Named();
    const NamedType* parent = ctx.ParentType();
    if (frag != nullptr && frag->IsComposite() && parent != nullptr && !ctx.schema().DoTypesOverlap(frag, parent)) {
      ctx.Report("Fragment cannot be spread here as objects of type " + Q(parent->name) + " can never be of type " +
                     Q(frag->name) + ".",
                 {f.loc});
    }
    return true;
  }
  bool EnterFragmentSpread(Context& ctx, const ast::FragmentSpread& s) override {
    const ast::FragmentDefinition* def = ctx.Fragment(s.name.value);
    if (def == nullptr) return true;
    const NamedType* frag = ctx.schema().FindType(def->type_condition.value);
    const NamedType* parent = ctx.ParentType();
    if (frag != nullptr && frag->IsComposite() && parent != nullptr && !ctx.schema().DoTypesOverlap(frag, parent)) {
      ctx.Report("Fragment " + Q(s.name.value) + " cannot be spread here as objects of type " + Q(parent->name) +
                     " can never be of type " + Q(frag->name) + ".",
                 {s.loc});
    }
    return true;
  }
};

// Depth-first search over the spreads with an explicit stack: it reports
// every cycle once and never recurses, however long a chain of fragments.
class NoFragmentCyclesRule : public Rule {
 public:
  NoFragmentCyclesRule() : Rule("NoFragmentCyclesRule", kOperation | kFragment) {}
  bool EnterOperation(Context&, const ast::OperationDefinition&) override { return false; }
  bool EnterFragment(Context& ctx, const ast::FragmentDefinition& f) override {
    Detect(ctx, f);
    return false;
  }

 private:
  void Detect(Context& ctx, const ast::FragmentDefinition& root) {
    if (visited_.count(root.name.value)) return;
    struct Frame {
      const ast::FragmentDefinition* fragment;
      const std::vector<const ast::FragmentSpread*>* spreads;
      size_t next;
    };
    std::vector<Frame> stack;
    std::vector<const ast::FragmentSpread*> path;
    std::unordered_map<std::string_view, size_t> index_by_name;
    auto enter = [&](const ast::FragmentDefinition* f) {
      visited_.insert(f->name.value);
      const auto& spreads = ctx.Spreads(f->selection_set);
      if (spreads.empty()) return;
      index_by_name[f->name.value] = path.size();
      stack.push_back(Frame{f, &spreads, 0});
    };
    enter(&root);
    while (!stack.empty()) {
      Frame& fr = stack.back();
      if (fr.next > 0) path.pop_back();  // the spread visited last
      if (fr.next >= fr.spreads->size()) {
        index_by_name.erase(fr.fragment->name.value);
        stack.pop_back();
        continue;
      }
      const ast::FragmentSpread* spread = (*fr.spreads)[fr.next++];
      path.push_back(spread);
      auto cycle = index_by_name.find(spread->name.value);
      if (cycle == index_by_name.end()) {
        const ast::FragmentDefinition* next = ctx.Fragment(spread->name.value);
        if (next != nullptr && !visited_.count(next->name.value)) {
          const size_t before = stack.size();
          enter(next);
          if (stack.size() > before) continue;
        }
        continue;
      }
      std::string via;
      std::vector<SourceLocation> locs;
      for (size_t i = cycle->second; i < path.size(); ++i) {
        locs.push_back(path[i]->loc);
        if (i + 1 < path.size()) {
          if (!via.empty()) via += ", ";
          via += Q(path[i]->name.value);
        }
      }
      ctx.Report("Cannot spread fragment " + Q(spread->name.value) + " within itself" +
                     (via.empty() ? std::string(".") : " via " + via + "."),
                 locs);
    }
  }

  std::unordered_set<std::string_view> visited_;
};

class UniqueVariableNamesRule : public Rule {
 public:
  UniqueVariableNamesRule() : Rule("UniqueVariableNamesRule", kOperation) {}
  bool EnterOperation(Context& ctx, const ast::OperationDefinition& op) override {
    for (const auto& [name, locs] : GroupByName(op.variables, [](const ast::VariableDefinition& v) -> const ast::Name& { return v.variable; })) {
      if (locs.size() > 1) ctx.Report("There can be only one variable named \"$" + std::string(name) + "\".", locs);
    }
    return true;
  }
};

class NoUndefinedVariablesRule : public Rule {
 public:
  NoUndefinedVariablesRule() : Rule("NoUndefinedVariablesRule", kDocument) {}
  void LeaveDocument(Context& ctx) override { ForEachOperation(ctx, [&](const auto& op) { Check(ctx, op); }); }

 private:
  void Check(Context& ctx, const ast::OperationDefinition& op) {
    std::unordered_set<std::string_view> defined;
    for (const ast::VariableDefinition& v : op.variables) defined.insert(v.variable.value);
    for (const VariableUsage& u : ctx.RecursiveVariableUsages(op)) {
      if (defined.count(u.node->text)) continue;
      const std::string name = "\"$" + std::string(u.node->text) + "\"";
      ctx.Report(op.name ? "Variable " + name + " is not defined by operation " + Q(op.name->value) + "."
                         : "Variable " + name + " is not defined.",
                 {u.node->loc, op.loc});
    }
  }
};

class NoUnusedVariablesRule : public Rule {
 public:
  NoUnusedVariablesRule() : Rule("NoUnusedVariablesRule", kDocument) {}
  void LeaveDocument(Context& ctx) override { ForEachOperation(ctx, [&](const auto& op) { Check(ctx, op); }); }

 private:
  void Check(Context& ctx, const ast::OperationDefinition& op) {
    std::unordered_set<std::string_view> used;
    for (const VariableUsage& u : ctx.RecursiveVariableUsages(op)) used.insert(u.node->text);
    for (const ast::VariableDefinition& v : op.variables) {
      if (used.count(v.variable.value)) continue;
      const std::string name = "\"$" + std::string(v.variable.value) + "\"";
      ctx.Report(op.name ? "Variable " + name + " is never used in operation " + Q(op.name->value) + "."
                         : "Variable " + name + " is never used.",
                 {v.loc});
    }
  }
};

// The locations a directive may be used at, from the schema or from a
// definition in the document itself.
bool DirectiveKnown(Context& ctx, std::string_view name, DirectiveLocation loc, bool* allowed) {
  if (const ast::DirectiveDefinition* dd = ctx.FindDocumentDirective(name)) {
    *allowed = false;
    for (const ast::Name& l : dd->locations) *allowed = *allowed || l.value == DirectiveLocationName(loc);
    return true;
  }
  if (const DirectiveDef* d = ctx.FindDirective(name)) {
    *allowed = d->HasLocation(loc);
    return true;
  }
  return false;
}

class KnownDirectivesRule : public Rule {
 public:
  KnownDirectivesRule() : Rule("KnownDirectivesRule", kDirective) {}
  bool EnterDirective(Context& ctx, const ast::Directive& d, DirectiveLocation loc) override {
    bool allowed = false;
    if (!DirectiveKnown(ctx, d.name.value, loc, &allowed)) {
      ctx.Report("Unknown directive \"@" + std::string(d.name.value) + "\".", {d.loc});
    } else if (!allowed) {
      ctx.Report("Directive \"@" + std::string(d.name.value) + "\" may not be used on " +
                     std::string(DirectiveLocationName(loc)) + ".",
                 {d.loc});
    }
    return true;
  }
};

class UniqueDirectivesPerLocationRule : public Rule {
 public:
  UniqueDirectivesPerLocationRule() : Rule("UniqueDirectivesPerLocationRule", kDirectivesOf) {}
  void DirectivesOf(Context& ctx, const std::vector<ast::Directive>& ds, DirectiveOwner owner) override {
    std::unordered_map<std::string_view, SourceLocation> local;
    std::unordered_map<std::string_view, SourceLocation>* seen = &local;
    if (owner.kind == DirectiveOwner::Kind::Schema) {
      seen = &schema_;
    } else if (owner.kind == DirectiveOwner::Kind::Type) {
      seen = &types_[owner.name];
    } else if (owner.kind == DirectiveOwner::Kind::Directive) {
      seen = &directives_[owner.name];
    }
    for (const ast::Directive& d : ds) {
      if (!Unique(ctx, d.name.value)) continue;
      auto [it, fresh] = seen->emplace(d.name.value, d.loc);
      if (!fresh) {
        ctx.Report("The directive \"@" + std::string(d.name.value) + "\" can only be used once at this location.",
                   {it->second, d.loc});
      }
    }
  }

 private:
  static bool Unique(Context& ctx, std::string_view name) {
    if (const ast::DirectiveDefinition* dd = ctx.FindDocumentDirective(name)) return !dd->repeatable;
    if (const DirectiveDef* d = ctx.FindDirective(name)) return !d->repeatable;
    return false;
  }
  std::unordered_map<std::string_view, SourceLocation> schema_;
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, SourceLocation>> types_, directives_;
};

// The argument names a directive accepts (schema or document definition).
bool DirectiveArgNames(Context& ctx, std::string_view name, std::vector<std::string_view>* out) {
  if (const ast::DirectiveDefinition* dd = ctx.FindDocumentDirective(name)) {
    for (const ast::InputValueDefinition& a : dd->arguments) out->push_back(a.name.value);
    return true;
  }
  if (const DirectiveDef* d = ctx.FindDirective(name)) {
    for (const InputValue& a : d->arguments) out->push_back(a.name);
    return true;
  }
  return false;
}

class KnownArgumentNamesRule : public Rule {
 public:
  explicit KnownArgumentNamesRule(bool on_fields = true)
      : Rule(on_fields ? "KnownArgumentNamesRule" : "KnownArgumentNamesOnDirectivesRule",
             on_fields ? (kDirective | kArgument) : kDirective),
        on_fields_(on_fields) {}
  bool EnterDirective(Context& ctx, const ast::Directive& d, DirectiveLocation) override {
    std::vector<std::string_view> known;
    if (!DirectiveArgNames(ctx, d.name.value, &known)) return false;
    for (const ast::Argument& a : d.arguments) {
      if (std::find(known.begin(), known.end(), a.name.value) != known.end()) continue;
      std::string msg = "Unknown argument " + Q(a.name.value) + " on directive \"@" + std::string(d.name.value) + "\".";
      if (!ctx.hide_suggestions()) msg += DidYouMean(SuggestionList(a.name.value, known));
      ctx.Report(std::move(msg), {a.loc});
    }
    return false;
  }
  bool EnterArgument(Context& ctx, const ast::Argument& a) override {
    if (!on_fields_) return true;
    const FieldDef* field = ctx.FieldDefinition();
    const NamedType* parent = ctx.ParentType();
    if (ctx.Argument() != nullptr || field == nullptr || parent == nullptr) return true;
    std::string msg = "Unknown argument " + Q(a.name.value) + " on field " + Q(parent->name + "." + field->name) + ".";
    if (!ctx.hide_suggestions()) {
      std::vector<std::string_view> names;
      for (const InputValue& arg : field->arguments) names.push_back(arg.name);
      msg += DidYouMean(SuggestionList(a.name.value, names));
    }
    ctx.Report(std::move(msg), {a.loc});
    return true;
  }

 private:
  bool on_fields_;
};

class UniqueArgumentNamesRule : public Rule {
 public:
  UniqueArgumentNamesRule() : Rule("UniqueArgumentNamesRule", kField | kDirective) {}
  bool EnterField(Context& ctx, const ast::Field& f) override {
    Check(ctx, f.arguments);
    return true;
  }
  bool EnterDirective(Context& ctx, const ast::Directive& d, DirectiveLocation) override {
    Check(ctx, d.arguments);
    return true;
  }

 private:
  static void Check(Context& ctx, const std::vector<ast::Argument>& args) {
    if (args.size() < 2) return;
    for (const auto& [name, locs] : GroupByName(args, [](const ast::Argument& a) -> const ast::Name& { return a.name; })) {
      if (locs.size() > 1) ctx.Report("There can be only one argument named " + Q(name) + ".", locs);
    }
  }
};

class ValuesOfCorrectTypeRule : public Rule {
 public:
  ValuesOfCorrectTypeRule() : Rule("ValuesOfCorrectTypeRule", kValue | kObjectField) {}
  bool EnterValue(Context& ctx, const ast::Value& v) override {
    switch (v.kind) {
      case ast::ValueKind::List: {
        // The walker has stepped into the item type; the list's own type
        // is the parent.
        TypeRef t = ctx.ParentInputType().Nullable();
        if (!t.IsList()) {
          IsValid(ctx, v);
          return false;
        }
        return true;
      }
      case ast::ValueKind::Object: {
        const NamedType* t = ctx.InputType().Named();
        if (t == nullptr || t->kind != TypeKind::InputObject) {
          IsValid(ctx, v);
          return false;
        }
        for (const InputValue& f : t->input_fields) {
          if (!f.IsRequired()) continue;
          bool given = false;
          for (const ast::ObjectField& of : v.fields) given = given || of.name.value == f.name;
          if (!given) {
            ctx.Report("Field " + Q(t->name + "." + f.name) + " of required type " + Q(f.type.ToString()) +
                           " was not provided.",
                       {v.loc});
          }
        }
        return true;
      }
      case ast::ValueKind::Null: {
        TypeRef t = ctx.InputType();
        if (t.valid() && t.IsNonNull()) {
          ctx.Report("Expected value of type " + Q(t.ToString()) + ", found null.", {v.loc});
        }
        return true;
      }
      case ast::ValueKind::Variable:
        return true;
      default:
        IsValid(ctx, v);
        return true;
    }
  }
  bool EnterObjectField(Context& ctx, const ast::ObjectField& f) override {
    const NamedType* parent = ctx.ParentInputType().Named();
    if (ctx.InputType().valid() || parent == nullptr || parent->kind != TypeKind::InputObject) return true;
    std::string msg = "Field " + Q(f.name.value) + " is not defined by type " + Q(parent->name) + ".";
    if (!ctx.hide_suggestions()) {
      std::vector<std::string_view> names;
      for (const InputValue& iv : parent->input_fields) names.push_back(iv.name);
      msg += DidYouMean(SuggestionList(f.name.value, names));
    }
    ctx.Report(std::move(msg), {f.loc});
    return true;
  }

 private:
  static void IsValid(Context& ctx, const ast::Value& v) {
    TypeRef location = ctx.InputType();
    if (!location.valid()) return;
    const NamedType* t = location.Named();
    const bool secret = ctx.InSecretInput();
    if (!t->IsLeaf()) {
      ctx.Report("Expected value of type " + Q(location.ToString()) + ", found " + PrintInputValue(v, secret) + ".",
                 {v.loc});
      return;
    }
    LeafLiteralResult r = ParseLeafLiteral(*t, v, nullptr, ctx.hide_suggestions());
    if (r.value) return;
    // The scalar's own message quotes the literal too: as masked.
    r.message = ReplaceAll(r.message, PrintValue(v), PrintInputValue(v, secret));
    if (r.from_hook) {
      ctx.Report("Expected value of type " + Q(location.ToString()) + ", found " + PrintInputValue(v, secret) + "; " +
                     r.message,
                 {v.loc});
    } else {
      ctx.Report(r.message, {v.loc});
    }
  }
};

class ProvidedRequiredArgumentsRule : public Rule {
 public:
  explicit ProvidedRequiredArgumentsRule(bool on_fields = true)
      : Rule(on_fields ? "ProvidedRequiredArgumentsRule" : "ProvidedRequiredArgumentsOnDirectivesRule",
             on_fields ? (kField | kDirective) : kDirective),
        on_fields_(on_fields) {}
  void LeaveField(Context& ctx, const ast::Field& f) override {
    if (!on_fields_) return;
    const FieldDef* def = ctx.FieldDefinition();
    if (def == nullptr) return;
    for (const InputValue& a : def->arguments) {
      if (!a.IsRequired() || Given(f.arguments, a.name)) continue;
      ctx.Report("Field " + Q(def->name) + " argument " + Q(a.name) + " of type " + Q(a.type.ToString()) +
                     " is required, but it was not provided.",
                 {f.loc});
    }
  }
  void LeaveDirective(Context& ctx, const ast::Directive& d) override {
    const std::string head = "Directive \"@" + std::string(d.name.value) + "\" argument ";
    if (const ast::DirectiveDefinition* dd = ctx.FindDocumentDirective(d.name.value)) {
      for (const ast::InputValueDefinition& a : dd->arguments) {
        if (a.type.kind != ast::Type::Kind::NonNull || a.default_value || Given(d.arguments, a.name.value)) continue;
        ctx.Report(head + Q(a.name.value) + " of type " + Q(PrintType(a.type)) + " is required, but it was not provided.",
                   {d.loc});
      }
      return;
    }
    if (const DirectiveDef* def = ctx.FindDirective(d.name.value)) {
      for (const InputValue& a : def->arguments) {
        if (!a.IsRequired() || Given(d.arguments, a.name)) continue;
        ctx.Report(head + Q(a.name) + " of type " + Q(a.type.ToString()) + " is required, but it was not provided.",
                   {d.loc});
      }
    }
  }

 private:
  static bool Given(const std::vector<ast::Argument>& args, std::string_view name) {
    for (const ast::Argument& a : args) {
      if (a.name.value == name) return true;
    }
    return false;
  }
  bool on_fields_;
};

class VariablesInAllowedPositionRule : public Rule {
 public:
  VariablesInAllowedPositionRule() : Rule("VariablesInAllowedPositionRule", kDocument) {}
  void LeaveDocument(Context& ctx) override { ForEachOperation(ctx, [&](const auto& op) { Check(ctx, op); }); }

 private:
  void Check(Context& ctx, const ast::OperationDefinition& op) {
    for (const VariableUsage& u : ctx.RecursiveVariableUsages(op)) {
      if (!u.type.valid()) continue;
      const ast::VariableDefinition* def = nullptr;
      for (const ast::VariableDefinition& v : op.variables) {
        if (v.variable.value == u.node->text) def = &v;
      }
      if (def == nullptr) continue;
      TypeRef var_type = ctx.schema().TypeFromAST(def->type);
      if (!var_type.valid() || Allowed(ctx.schema(), var_type, *def, u)) continue;
      ctx.Report("Variable \"$" + std::string(u.node->text) + "\" of type " + Q(var_type.ToString()) +
                     " used in position expecting type " + Q(u.type.ToString()) + ".",
                 {def->loc, u.node->loc});
    }
  }

  static bool Allowed(const Schema& s, TypeRef var_type, const ast::VariableDefinition& def, const VariableUsage& u) {
    if (u.type.IsNonNull() && !var_type.IsNonNull()) {
      const bool non_null_default = def.default_value && def.default_value->kind != ast::ValueKind::Null;
      if (!non_null_default && !u.has_location_default) return false;
      return s.IsTypeSubTypeOf(var_type, u.type.OfType());
    }
    return s.IsTypeSubTypeOf(var_type, u.type);
  }
};

class UniqueInputFieldNamesRule : public Rule {
 public:
  UniqueInputFieldNamesRule() : Rule("UniqueInputFieldNamesRule", kValue | kObjectField) {}
  bool EnterValue(Context&, const ast::Value& v) override {
    if (v.kind == ast::ValueKind::Object) stack_.emplace_back();
    return true;
  }
  void LeaveValue(Context&, const ast::Value& v) override {
    if (v.kind == ast::ValueKind::Object) stack_.pop_back();
  }
  bool EnterObjectField(Context& ctx, const ast::ObjectField& f) override {
    auto [it, fresh] = stack_.back().emplace(f.name.value, f.name.loc);
    if (!fresh) ctx.Report("There can be only one input field named " + Q(f.name.value) + ".", {it->second, f.name.loc});
    return true;
  }

 private:
  std::vector<std::unordered_map<std::string_view, SourceLocation>> stack_;
};

// Introspection that nests the lists of types three deep (fields of types
// of fields ...) costs exponentially more to answer; it is refused.
class MaxIntrospectionDepthRule : public Rule {
 public:
  MaxIntrospectionDepthRule() : Rule("MaxIntrospectionDepthRule", kField) {}
  bool EnterField(Context& ctx, const ast::Field& f) override {
    if (f.name.value != "__schema" && f.name.value != "__type") return true;
    std::unordered_map<std::string_view, int> visited;
    if (CheckField(ctx, f, visited, 0)) {
      ctx.Report("Maximum introspection depth exceeded", {f.loc});
      return false;
    }
    return true;
  }

 private:
  static constexpr int kMaxListsDepth = 3;

  bool CheckSet(Context& ctx, const ast::SelectionSet& set, std::unordered_map<std::string_view, int>& visited, int depth) {
    for (const ast::Selection& sel : set.selections) {
      if (const auto* f = sel.AsField()) {
        if (CheckField(ctx, *f, visited, depth)) return true;
      } else if (const auto* s = sel.AsFragmentSpread()) {
        if (CheckSpread(ctx, *s, visited, depth)) return true;
      } else if (CheckSet(ctx, sel.AsInlineFragment()->selection_set, visited, depth)) {
        return true;
      }
    }
    return false;
  }

  bool CheckField(Context& ctx, const ast::Field& f, std::unordered_map<std::string_view, int>& visited, int depth) {
    const std::string_view n = f.name.value;
    if (n == "fields" || n == "interfaces" || n == "possibleTypes" || n == "inputFields") {
      if (++depth >= kMaxListsDepth) return true;
    }
    return !f.selection_set.empty() && CheckSet(ctx, f.selection_set, visited, depth);
  }

  bool CheckSpread(Context& ctx, const ast::FragmentSpread& s, std::unordered_map<std::string_view, int>& visited, int depth) {
    const std::string_view name = s.name.value;
    if (auto e = exceeded_.find(name); e != exceeded_.end() && e->second <= depth) return true;
    auto v = visited.find(name);
    auto c = checked_.find(name);
    if ((v != visited.end() && v->second >= depth) || (c != checked_.end() && c->second >= depth)) return false;
    const ast::FragmentDefinition* frag = ctx.Fragment(name);
    if (frag == nullptr) return false;
    visited[name] = depth;
    if (CheckSet(ctx, frag->selection_set, visited, depth)) {
      exceeded_[name] = depth;
      return true;
    }
    checked_[name] = depth;
    return false;
  }

  std::unordered_map<std::string_view, int> checked_, exceeded_;
};

// ---------------------------------------------------------------------------
// Rules of SDL documents.

class SDLDefinitionsRule : public Rule {
 public:
  // One rule object for the SDL-only checks, each reported under its own
  // rule name.
  SDLDefinitionsRule() : Rule("SDLDefinitionsRule", kDocument) {}
  void EnterDocument(Context& ctx) override {
    const auto& defs = ctx.document().definitions;
    // LoneSchemaDefinitionRule and UniqueOperationTypesRule
    bool schema_seen = false;
    std::map<OperationType, SourceLocation> op_types;
    for (const ast::Definition& d : defs) {
      const auto* s = d.AsSchema();
      if (s == nullptr) continue;
      if (!s->extension) {
        if (schema_seen) As(ctx, "LoneSchemaDefinitionRule", "Must provide only one schema definition.", {s->loc});
        schema_seen = true;
      }
      for (const ast::OperationTypeDefinition& o : s->operation_types) {
        auto [it, fresh] = op_types.emplace(o.operation, o.loc);
        if (!fresh) {
          As(ctx, "UniqueOperationTypesRule",
             "There can be only one " + std::string(OperationTypeName(o.operation)) + " type in schema.",
             {it->second, o.loc});
        }
      }
    }
    // UniqueTypeNamesRule, UniqueDirectiveNamesRule
    std::unordered_map<std::string_view, SourceLocation> types, directives;
    std::unordered_map<std::string_view, const ast::TypeDefinition*> type_defs;
    for (const ast::Definition& d : defs) {
      if (const auto* t = d.AsType(); t != nullptr && !t->extension) {
        auto [it, fresh] = types.emplace(t->name.value, t->name.loc);
        if (!fresh) {
          As(ctx, "UniqueTypeNamesRule", "There can be only one type named " + Q(t->name.value) + ".",
             {it->second, t->name.loc});
        } else {
          type_defs[t->name.value] = t;
        }
      } else if (const auto* dd = d.AsDirective()) {
        auto [it, fresh] = directives.emplace(dd->name.value, dd->name.loc);
        if (!fresh) {
          As(ctx, "UniqueDirectiveNamesRule", "There can be only one directive named \"@" + std::string(dd->name.value) + "\".",
             {it->second, dd->name.loc});
        }
        UniqueArgs(ctx, "@" + std::string(dd->name.value), dd->arguments);
      }
    }
    // UniqueEnumValueNamesRule, UniqueFieldDefinitionNamesRule,
    // UniqueArgumentDefinitionNamesRule, PossibleTypeExtensionsRule
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, SourceLocation>> values, fields;
    for (const ast::Definition& d : defs) {
      const auto* t = d.AsType();
      if (t == nullptr) continue;
      const std::string tn(t->name.value);
      if (t->extension) {
        auto def = type_defs.find(t->name.value);
        if (def == type_defs.end()) {
          std::string msg = "Cannot extend type " + Q(t->name.value) + " because it is not defined.";
          std::vector<std::string_view> names = TypeNames(ctx.schema());
          for (const auto& [n, _] : type_defs) names.push_back(n);
          msg += DidYouMean(SuggestionList(t->name.value, names));
          As(ctx, "PossibleTypeExtensionsRule", std::move(msg), {t->name.loc});
        } else if (def->second->kind != t->kind) {
          As(ctx, "PossibleTypeExtensionsRule", "Cannot extend non-" + KindWord(t->kind) + " type " + Q(t->name.value) + ".",
             {def->second->loc, t->loc});
        }
      }
      for (const ast::EnumValueDefinition& v : t->values) {
        auto [it, fresh] = values[t->name.value].emplace(v.name.value, v.name.loc);
        if (!fresh) {
          As(ctx, "UniqueEnumValueNamesRule", "Enum value " + Q(tn + "." + std::string(v.name.value)) + " can only be defined once.",
             {it->second, v.name.loc});
        }
      }
      auto field_name = [&](const ast::Name& n) {
        auto [it, fresh] = fields[t->name.value].emplace(n.value, n.loc);
        if (!fresh) {
          As(ctx, "UniqueFieldDefinitionNamesRule", "Field " + Q(tn + "." + std::string(n.value)) + " can only be defined once.",
             {it->second, n.loc});
        }
      };
      for (const ast::FieldDefinition& f : t->fields) {
        field_name(f.name);
        UniqueArgs(ctx, tn + "." + std::string(f.name.value), f.arguments);
      }
      for (const ast::InputValueDefinition& f : t->input_fields) field_name(f.name);
    }
  }

 private:
  static std::string KindWord(ast::TypeDefinitionKind k) {
    switch (k) {
      case ast::TypeDefinitionKind::Scalar: return "scalar";
      case ast::TypeDefinitionKind::Object: return "object";
      case ast::TypeDefinitionKind::Interface: return "interface";
      case ast::TypeDefinitionKind::Union: return "union";
      case ast::TypeDefinitionKind::Enum: return "enum";
      case ast::TypeDefinitionKind::InputObject: return "input object";
    }
    return "";
  }

  void UniqueArgs(Context& ctx, const std::string& parent, const std::vector<ast::InputValueDefinition>& args) {
    for (const auto& [name, locs] :
         GroupByName(args, [](const ast::InputValueDefinition& a) -> const ast::Name& { return a.name; })) {
      if (locs.size() > 1) {
        As(ctx, "UniqueArgumentDefinitionNamesRule",
           "Argument " + Q(parent + "(" + std::string(name) + ":)") + " can only be defined once.", locs);
      }
    }
  }

  void As(Context& ctx, const std::string& rule, std::string msg, std::vector<SourceLocation> locs) {
    ctx.current_rule = &rule;
    ctx.Report(std::move(msg), std::move(locs));
    ctx.current_rule = &name();
  }
};

}  // namespace

std::vector<std::unique_ptr<Rule>> MakeSpecifiedRules(const ValidateOptions&) {
  std::vector<std::unique_ptr<Rule>> r;
  r.push_back(std::make_unique<ExecutableDefinitionsRule>());
  r.push_back(std::make_unique<UniqueOperationNamesRule>());
  r.push_back(std::make_unique<LoneAnonymousOperationRule>());
  r.push_back(std::make_unique<SingleFieldSubscriptionsRule>());
  r.push_back(std::make_unique<KnownTypeNamesRule>());
  r.push_back(std::make_unique<FragmentsOnCompositeTypesRule>());
  r.push_back(std::make_unique<VariablesAreInputTypesRule>());
  r.push_back(std::make_unique<ScalarLeafsRule>());
  r.push_back(std::make_unique<FieldsOnCorrectTypeRule>());
  r.push_back(std::make_unique<UniqueFragmentNamesRule>());
  r.push_back(std::make_unique<KnownFragmentNamesRule>());
  r.push_back(std::make_unique<NoUnusedFragmentsRule>());
  r.push_back(std::make_unique<PossibleFragmentSpreadsRule>());
  r.push_back(std::make_unique<NoFragmentCyclesRule>());
  r.push_back(std::make_unique<UniqueVariableNamesRule>());
  r.push_back(std::make_unique<NoUndefinedVariablesRule>());
  r.push_back(std::make_unique<NoUnusedVariablesRule>());
  r.push_back(std::make_unique<KnownDirectivesRule>());
  r.push_back(std::make_unique<UniqueDirectivesPerLocationRule>());
  r.push_back(std::make_unique<KnownArgumentNamesRule>());
  r.push_back(std::make_unique<UniqueArgumentNamesRule>());
  r.push_back(std::make_unique<ValuesOfCorrectTypeRule>());
  r.push_back(std::make_unique<ProvidedRequiredArgumentsRule>());
  r.push_back(std::make_unique<VariablesInAllowedPositionRule>());
  r.push_back(MakeOverlappingFieldsRule());
  r.push_back(std::make_unique<UniqueInputFieldNamesRule>());
  r.push_back(std::make_unique<MaxIntrospectionDepthRule>());
  return r;
}

std::vector<std::unique_ptr<Rule>> MakeSDLRules() {
  std::vector<std::unique_ptr<Rule>> r;
  r.push_back(std::make_unique<SDLDefinitionsRule>());
  r.push_back(std::make_unique<KnownTypeNamesRule>());
  r.push_back(std::make_unique<KnownDirectivesRule>());
  r.push_back(std::make_unique<UniqueDirectivesPerLocationRule>());
  r.push_back(std::make_unique<KnownArgumentNamesRule>(false));
  r.push_back(std::make_unique<UniqueArgumentNamesRule>());
  r.push_back(std::make_unique<UniqueInputFieldNamesRule>());
  r.push_back(std::make_unique<ProvidedRequiredArgumentsRule>(false));
  return r;
}

}  // namespace nw::graphql::validation
