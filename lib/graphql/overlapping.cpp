// OverlappingFieldsCanBeMergedRule: fields that share a response name must
// be mergeable.
//
// Comparing the fields pairwise, as the rule is stated, costs the square of
// the number of fields sharing a name and, through nested fragments, can
// grow exponentially with the document. This implementation merges instead:
//
//  * Fields that are structurally identical (same parent type, name,
//    arguments and sub-selections) are one entry.
//  * Response shapes (SameResponseShape): all fields of a response name fall
//    into classes of equal shape; more than one class is a conflict. Their
//    sub-selections are merged into one set and checked the same way.
//  * Same field and arguments (FieldsInSetCanMerge): fields whose parents are
//    not distinct object types must agree. The fields are partitioned by
//    object parent (fields of abstract parents join every partition); each
//    partition must form one class, and its merged sub-selections are
//    checked in turn.
//  * Every merged set is checked once (memoized by its members), so repeated
//    fragments cost nothing more.
//
// A conflict is reported at the selection set that owns it, as the
// reference implementation does: each entry remembers which field of the
// visited selection set (or which fragment spread there) it comes from, and
// only pairs of different origins are reported here; the others belong to
// the visit of a deeper selection set or of a fragment definition.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "graphql/printer.hpp"
#include "graphql/validation_internal.hpp"

namespace nw::graphql::validation {

namespace {

constexpr size_t kWorkBudget = 4'000'000;

struct Entry {
  const ast::Field* node = nullptr;
  const NamedType* parent = nullptr;
  const FieldDef* def = nullptr;
  int keys[2] = {0, 0};
  int nkeys = 0;
  const Entry* up = nullptr;
  uint64_t hash = 0;

  void AddKey(int k) {
    for (int i = 0; i < nkeys; ++i) {
      if (keys[i] == k) return;
    }
    if (nkeys < 2) keys[nkeys++] = k;
  }
  void AddKeys(const Entry& o) {
    for (int i = 0; i < o.nkeys; ++i) AddKey(o.keys[i]);
  }
};

bool Reportable(const Entry& a, const Entry& b) {
  for (int i = 0; i < a.nkeys; ++i) {
    for (int j = 0; j < b.nkeys; ++j) {
      if (a.keys[i] != b.keys[j]) return true;
    }
  }
  return false;
}

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

class OverlappingFieldsCanBeMergedRule : public Rule {
 public:
  OverlappingFieldsCanBeMergedRule() : Rule("OverlappingFieldsCanBeMergedRule", kSelectionSet) {}

  bool EnterSelectionSet(Context& ctx, const ast::SelectionSet& set, SelectionSetOwner owner) override {
    if (aborted_ || owner == SelectionSetOwner::InlineFragment) return true;
    if (set.selections.size() <= 1 && (set.selections.empty() || set.selections[0].AsInlineFragment() == nullptr)) {
      return true;
    }
    ctx_ = &ctx;
    next_key_ = -1;
    fragment_keys_.clear();
    Set entries;
    std::vector<std::string_view> visited;
    Collect(nullptr, ctx.ParentType(), set, entries, visited);
    CheckSet(entries);
    return true;
  }

 private:
  using Set = std::vector<Entry*>;

  // ---- collection ----

  static bool FirstVisit(std::vector<std::string_view>& visited, std::string_view name) {
    if (std::find(visited.begin(), visited.end(), name) != visited.end()) return false;
    visited.push_back(name);
    return true;
  }

  // Adds the fields of a selection set (inline fragments and fragment
  // spreads looked into) to `out`. Sub-selections (`from` set) take their
  // origins from the field they belong to. In the visited set itself
  // (`from` null), `key` 0 gives each direct field an origin of its own and
  // each fragment spread one for all it reaches.
  void Collect(const Entry* from, const NamedType* parent, const ast::SelectionSet& set, Set& out,
               std::vector<std::string_view>& visited, int key = 0) {
    for (const ast::Selection& sel : set.selections) {
      if (const auto* f = sel.AsField()) {
        Entry e;
        e.node = f;
        e.parent = parent;
        e.def = FieldOf(parent, f->name.value);
        if (from != nullptr) {
          e.AddKeys(*from);
          e.up = from;
        } else {
          e.AddKey(key != 0 ? key : next_key_--);
        }
        Add(out, e);
      } else if (const auto* s = sel.AsFragmentSpread()) {
        if (!FirstVisit(visited, s->name.value)) continue;
        const ast::FragmentDefinition* frag = ctx_->Fragment(s->name.value);
        if (frag == nullptr) continue;
        int k = key;
        if (from == nullptr && k == 0) {
          auto [it, fresh] = fragment_keys_.emplace(s->name.value, static_cast<int>(fragment_keys_.size()) + 1);
          k = it->second;
        }
        Collect(from, ctx_->schema().FindType(frag->type_condition.value), frag->selection_set, out, visited, k);
      } else {
        const auto* i = sel.AsInlineFragment();
        const NamedType* p = i->type_condition ? ctx_->schema().FindType(i->type_condition->value) : parent;
        Collect(from, p, i->selection_set, out, visited, key);
      }
    }
  }

  static const FieldDef* FieldOf(const NamedType* parent, std::string_view name) {
    if (parent == nullptr || (parent->kind != TypeKind::Object && parent->kind != TypeKind::Interface)) return nullptr;
    return parent->FindField(name);
  }

  void Add(Set& out, const Entry& e) {
    Spend(1);
    out.push_back(&arena_.emplace_back(e));
  }

  // Merges the structurally identical entries of a group (same parent type,
  // name, arguments and sub-selections) into one that keeps their origins.
  Set Dedupe(const Set& group) {
    Set out;
    std::unordered_multimap<uint64_t, Entry*> index;
    for (Entry* e : group) {
      Spend(1);
      if (e->hash == 0) e->hash = Mix(Hash(*e->node), reinterpret_cast<uintptr_t>(e->parent)) | 1;
      bool merged = false;
      auto [lo, hi] = index.equal_range(e->hash);
      for (auto it = lo; it != hi; ++it) {
        Entry* o = it->second;
        if (o->parent == e->parent && Same(*o->node, *e->node)) {
          o->AddKeys(*e);
          merged = true;
          break;
        }
      }
      if (merged) continue;
      out.push_back(e);
      index.emplace(e->hash, e);
    }
    return out;
  }

  // ---- structure of fields, ignoring aliases and directives ----

  const std::string& ArgsText(const ast::Field& f) {
    auto it = args_text_.find(&f);
    if (it != args_text_.end()) return it->second;
    std::vector<std::pair<std::string_view, std::string>> args;
    for (const ast::Argument& a : f.arguments) args.emplace_back(a.name.value, ValueText(a.value));
    std::sort(args.begin(), args.end());
    std::string out;
    for (const auto& [n, v] : args) {
      out += n;
      out += '=';
      out += v;
      out += ';';
    }
    return args_text_.emplace(&f, std::move(out)).first->second;
  }

  // Values compare as the reference compares them: object fields in name
  // order, and a block string differs from a plain one.
  static std::string ValueText(const ast::Value& v) {
    switch (v.kind) {
      case ast::ValueKind::Object: {
        std::vector<std::pair<std::string_view, std::string>> fields;
        for (const ast::ObjectField& f : v.fields) fields.emplace_back(f.name.value, ValueText(f.value));
        std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out = "{";
        for (const auto& [n, t] : fields) out += std::string(n) + ":" + t + ",";
        return out + "}";
      }
      case ast::ValueKind::List: {
        std::string out = "[";
        for (const ast::Value& e : v.list) out += ValueText(e) + ",";
        return out + "]";
      }
      case ast::ValueKind::String:
        return (v.block ? "B" : "S") + PrintString(v.text);
      case ast::ValueKind::Variable:
        return "$" + std::string(v.text);
      default:
        return PrintValue(v);
    }
  }

  uint64_t Hash(const ast::Field& f) {
    auto it = hashes_.find(&f);
    if (it != hashes_.end()) return it->second;
    uint64_t h = Mix(HashText(f.name.value), HashText(ArgsText(f)));
    h = Mix(h, HashSet(f.selection_set));
    hashes_.emplace(&f, h);
    return h;
  }

  uint64_t HashSet(const ast::SelectionSet& set) {
    uint64_t h = set.selections.size();
    for (const ast::Selection& sel : set.selections) {
      if (const auto* f = sel.AsField()) {
        h = Mix(h, Mix(HashText(f->ResponseName()), Hash(*f)));
      } else if (const auto* s = sel.AsFragmentSpread()) {
        h = Mix(h, Mix(1, HashText(s->name.value)));
      } else {
        const auto* i = sel.AsInlineFragment();
        h = Mix(h, Mix(2, i->type_condition ? HashText(i->type_condition->value) : 3));
        h = Mix(h, HashSet(i->selection_set));
      }
    }
    return h;
  }

  bool Same(const ast::Field& a, const ast::Field& b) {
    if (&a == &b) return true;
    return a.name.value == b.name.value && ArgsText(a) == ArgsText(b) && SameSet(a.selection_set, b.selection_set);
  }

  bool SameSet(const ast::SelectionSet& a, const ast::SelectionSet& b) {
    if (a.selections.size() != b.selections.size()) return false;
    for (size_t i = 0; i < a.selections.size(); ++i) {
      const ast::Selection& x = a.selections[i];
      const ast::Selection& y = b.selections[i];
      if (x.node.index() != y.node.index()) return false;
      if (const auto* f = x.AsField()) {
        const auto* g = y.AsField();
        if (f->ResponseName() != g->ResponseName() || Hash(*f) != Hash(*g) || !Same(*f, *g)) return false;
      } else if (const auto* s = x.AsFragmentSpread()) {
        if (s->name.value != y.AsFragmentSpread()->name.value) return false;
      } else {
        const auto* i1 = x.AsInlineFragment();
        const auto* i2 = y.AsInlineFragment();
        if (i1->type_condition.has_value() != i2->type_condition.has_value()) return false;
        if (i1->type_condition && i1->type_condition->value != i2->type_condition->value) return false;
        if (!SameSet(i1->selection_set, i2->selection_set)) return false;
      }
    }
    return true;
  }

  // ---- checks ----

  // Groups of a merged set by response name, in order of first appearance,
  // each with its identical entries merged. Only groups of two or more
  // entries are kept: a lone field cannot conflict.
  std::vector<Set> Groups(const Set& set) {
    // Most selections name each response once: find that out without
    // building anything.
    if (set.size() <= 16) {
      bool repeated = false;
      for (size_t i = 1; i < set.size() && !repeated; ++i) {
        const std::string_view n = set[i]->node->ResponseName();
        for (size_t k = 0; k < i; ++k) {
          if (set[k]->node->ResponseName() == n) {
            repeated = true;
            break;
          }
        }
      }
      if (!repeated) return {};
    }
    std::vector<std::pair<std::string_view, Set>> groups;
    std::unordered_map<std::string_view, size_t> index;
    const bool large = set.size() > 16;
    for (Entry* e : set) {
      const std::string_view name = e->node->ResponseName();
      size_t i = groups.size();
      if (large) {
        auto [it, fresh] = index.emplace(name, groups.size());
        i = it->second;
      } else {
        for (size_t k = 0; k < groups.size(); ++k) {
          if (groups[k].first == name) {
            i = k;
            break;
          }
        }
      }
      if (i == groups.size()) groups.emplace_back(name, Set{});
      groups[i].second.push_back(e);
    }
    std::vector<Set> out;
    for (auto& [name, g] : groups) {
      if (g.size() < 2) continue;
      Set d = Dedupe(g);
      if (d.size() >= 2) out.push_back(std::move(d));
    }
    return out;
  }

  static bool MultipleOrigins(const Set& group) {
    int first = 0;
    bool have = false;
    for (const Entry* e : group) {
      for (int i = 0; i < e->nkeys; ++i) {
        if (!have) {
          first = e->keys[i];
          have = true;
        } else if (e->keys[i] != first) {
          return true;
        }
      }
    }
    return false;
  }

  void CheckSet(const Set& set) {
    for (const Set& g : Groups(set)) {
      if (aborted_) return;
      if (!MultipleOrigins(g)) continue;
      // Field and argument differences first: a pair that differs in both
      // is reported for its fields, as the reference reports it.
      Merge(g);
      Shape(g);
    }
  }

  // A memo key: the members of a group with their origins renumbered.
  std::string MemoKey(char mode, const Set& group) {
    std::vector<std::pair<const Entry*, std::pair<int, int>>> members;
    std::unordered_map<int, int> renumber;
    Set sorted = group;
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) {
      return a->node != b->node ? a->node < b->node : a->parent < b->parent;
    });
    for (const Entry* e : sorted) {
      int k[2] = {0, 0};
      for (int i = 0; i < e->nkeys; ++i) {
        auto [it, fresh] = renumber.emplace(e->keys[i], static_cast<int>(renumber.size()) + 1);
        k[i] = it->second;
      }
      members.push_back({e, {k[0], k[1]}});
    }
    std::string key(1, mode);
    for (const auto& [e, k] : members) {
      key.append(reinterpret_cast<const char*>(&e->node), sizeof e->node);
      key.append(reinterpret_cast<const char*>(&e->parent), sizeof e->parent);
      key += static_cast<char>(k.first);
      key += static_cast<char>(k.second);
    }
    return key;
  }

  // Merged sub-selections of a group's entries.
  Set Sub(const Set& group) {
    Set out;
    std::vector<std::string_view> visited;
    for (const Entry* e : group) {
      if (e->node->selection_set.empty()) continue;
      visited.clear();
      Collect(e, e->def != nullptr ? e->def->type.Named() : nullptr, e->node->selection_set, out, visited);
    }
    return out;
  }

  struct ShapeKey {
    uint64_t mods = 0;
    int depth = 0;
    const NamedType* leaf = nullptr;
    bool operator==(const ShapeKey& o) const { return mods == o.mods && depth == o.depth && leaf == o.leaf; }
  };

  static ShapeKey ShapeOf(TypeRef t) {
    ShapeKey k;
    k.depth = t.Depth();
    TypeRef u = t;
    for (int i = 0; i < k.depth; ++i) {
      k.mods |= static_cast<uint64_t>(u.IsNonNull() ? 1 : 0) << i;
      u = u.OfType();
    }
    k.leaf = t.Named()->IsLeaf() ? t.Named() : nullptr;
    return k;
  }

  // Responses of fields sharing a name must have one shape, whatever the
  // parents.
  void Shape(const Set& group) {
    if (!memo_.insert(MemoKey('S', group)).second) return;
    Spend(group.size());
    std::vector<std::pair<ShapeKey, std::vector<const Entry*>>> classes;
    for (const Entry* e : group) {
      if (e->def == nullptr || !e->def->type.valid()) continue;
      ShapeKey k = ShapeOf(e->def->type);
      auto it = std::find_if(classes.begin(), classes.end(), [&](const auto& c) { return c.first == k; });
      if (it == classes.end()) {
        classes.push_back({k, {e}});
      } else {
        it->second.push_back(e);
      }
    }
    ReportClasses(classes, [](const Entry& a, const Entry& b) {
      return "they return conflicting types \"" + a.def->type.ToString() + "\" and \"" + b.def->type.ToString() + "\"";
    });
    for (const Set& g : Groups(Sub(group))) {
      if (aborted_) return;
      if (g.size() >= 2 && MultipleOrigins(g)) Shape(g);
    }
  }

  // Fields whose parents may be the same object must be the same field
  // with the same arguments.
  void Merge(const Set& group) {
    // Fields of one object parent, plus those of abstract (or unknown)
    // parents, which may be any object.
    std::vector<const NamedType*> objects;
    std::unordered_set<const NamedType*> seen_objects;
    bool any_wild = false;
    for (Entry* e : group) {
      if (e->parent != nullptr && e->parent->kind == TypeKind::Object) {
        if (seen_objects.insert(e->parent).second) objects.push_back(e->parent);
      } else {
        any_wild = true;
      }
    }
    auto wild = [](const Entry* e) { return e->parent == nullptr || e->parent->kind != TypeKind::Object; };
    std::vector<Set> partitions;
    if (objects.empty()) {
      partitions.push_back(group);
    } else {
      for (const NamedType* t : objects) {
        Set p;
        for (Entry* e : group) {
          if (e->parent == t || (any_wild && wild(e))) p.push_back(e);
        }
        partitions.push_back(std::move(p));
      }
    }
    for (const Set& p : partitions) {
      if (aborted_) return;
      if (p.size() < 2 || !MultipleOrigins(p)) continue;
      if (!memo_.insert(MemoKey('M', p)).second) continue;
      Spend(p.size());
      std::vector<std::pair<std::string, std::vector<const Entry*>>> classes;
      for (const Entry* e : p) {
        std::string k = std::string(e->node->name.value) + "(" + ArgsText(*e->node) + ")";
        auto it = std::find_if(classes.begin(), classes.end(), [&](const auto& c) { return c.first == k; });
        if (it == classes.end()) {
          classes.push_back({std::move(k), {e}});
        } else {
          it->second.push_back(e);
        }
      }
      ReportClasses(classes, [](const Entry& a, const Entry& b) -> std::string {
        if (a.node->name.value != b.node->name.value) {
          return "\"" + std::string(a.node->name.value) + "\" and \"" + std::string(b.node->name.value) +
                 "\" are different fields";
        }
        return "they have differing arguments";
      });
      for (const Set& g : Groups(Sub(p))) {
        if (aborted_) return;
        if (g.size() >= 2 && MultipleOrigins(g)) Merge(g);
      }
    }
  }

  // One error for each class after the first, against an earlier class,
  // through a pair of entries that this selection set owns.
  template <class K, class Reason>
  void ReportClasses(const std::vector<std::pair<K, std::vector<const Entry*>>>& classes, Reason reason) {
    for (size_t j = 1; j < classes.size(); ++j) {
      bool done = false;
      for (size_t i = 0; i < j && !done; ++i) {
        for (const Entry* a : classes[i].second) {
          for (const Entry* b : classes[j].second) {
            if (!Reportable(*a, *b)) continue;
            Report(*a, *b, reason(*a, *b));
            done = true;
            break;
          }
          if (done) break;
        }
      }
    }
  }

  void Report(const Entry& a, const Entry& b, std::string reason) {
    const auto pair = a.node < b.node ? std::make_pair(a.node, b.node) : std::make_pair(b.node, a.node);
    if (!reported_.insert(pair).second) return;
    std::vector<const Entry*> chain_a, chain_b;
    for (const Entry* e = &a; e != nullptr; e = e->up) chain_a.push_back(e);
    for (const Entry* e = &b; e != nullptr; e = e->up) chain_b.push_back(e);
    std::reverse(chain_a.begin(), chain_a.end());
    std::reverse(chain_b.begin(), chain_b.end());
    for (size_t i = chain_a.size(); i-- > 1;) {
      reason = "subfields \"" + std::string(chain_a[i]->node->ResponseName()) + "\" conflict because " + reason;
    }
    std::vector<SourceLocation> locs;
    for (const Entry* e : chain_a) locs.push_back(e->node->loc);
    for (const Entry* e : chain_b) locs.push_back(e->node->loc);
    ctx_->Report("Fields \"" + std::string(chain_a[0]->node->ResponseName()) + "\" conflict because " + reason +
                     ". Use different aliases on the fields to fetch both if this was intentional.",
                 std::move(locs));
  }

  void Spend(size_t n) {
    work_ += n;
    if (work_ > kWorkBudget && !aborted_) {
      aborted_ = true;
      ctx_->Report("The document is too complex to check its fields for conflicts.", {});
    }
  }

  Context* ctx_ = nullptr;
  std::deque<Entry> arena_;
  std::unordered_map<const ast::Field*, uint64_t> hashes_;
  std::unordered_map<const ast::Field*, std::string> args_text_;
  std::unordered_set<std::string> memo_;
  std::set<std::pair<const ast::Field*, const ast::Field*>> reported_;
  std::unordered_map<std::string_view, int> fragment_keys_;
  int next_key_ = -1;
  size_t work_ = 0;
  bool aborted_ = false;
};

}  // namespace

std::unique_ptr<Rule> MakeOverlappingFieldsRule() { return std::make_unique<OverlappingFieldsCanBeMergedRule>(); }

}  // namespace nw::graphql::validation
