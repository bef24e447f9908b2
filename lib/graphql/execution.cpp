#include "graphql/execution.hpp"

#include <deque>

#include "graphql/coercion.hpp"
#include "graphql/introspection.hpp"
#include "graphql/json.hpp"
#include "graphql/printer.hpp"
#include "util/strings.hpp"
#include "util/sync.hpp"

namespace nw::graphql {

// ---------------------------------------------------------------------------
// Registry

Resolvers& Resolvers::Field(std::string type, std::string field, Resolver r) {
  fields_[{std::move(type), std::move(field)}] = std::move(r);
  return *this;
}
Resolvers& Resolvers::Subscription(std::string field, Subscriber s) {
  subscriptions_[std::move(field)] = std::move(s);
  return *this;
}
Resolvers& Resolvers::Directive(std::string name, DirectiveHook hook) {
  directives_[std::move(name)] = std::move(hook);
  return *this;
}
Resolvers& Resolvers::Type(std::string abstract_type, TypeResolver r) {
  types_[std::move(abstract_type)] = std::move(r);
  return *this;
}

struct Executor::Slot {
  Resolver resolver;  // empty: read the parent's member
  std::vector<std::pair<const AppliedDirective*, const DirectiveHook*>> hooks;
  Subscriber subscriber;
};

Executor::Executor(std::shared_ptr<const Schema> schema, Resolvers resolvers, ExecutionOptions opts)
    : schema_(std::move(schema)), resolvers_(std::move(resolvers)), opts_(std::move(opts)) {
  slots_.resize(schema_->FieldCount());
  for (const NamedType* t : schema_->Types()) {
    for (const FieldDef& f : t->fields) {
      Slot& slot = slots_[f.index];
      auto it = resolvers_.fields_.find({t->name, f.name});
      if (it != resolvers_.fields_.end()) slot.resolver = it->second;
      if (t == schema_->subscription_type()) {
        auto s = resolvers_.subscriptions_.find(f.name);
        if (s != resolvers_.subscriptions_.end()) slot.subscriber = s->second;
      }
      for (const AppliedDirective& d : f.directives) {
        auto h = resolvers_.directives_.find(d.name);
        if (h != resolvers_.directives_.end()) slot.hooks.emplace_back(&d, &h->second);
      }
    }
  }
  InstallIntrospection(*schema_, [&](const FieldDef* f, Resolver r) { slots_[f->index].resolver = std::move(r); });
  for (const auto& [name, r] : resolvers_.types_) {
    if (const NamedType* t = schema_->FindType(name)) type_resolvers_[t] = r;
  }
  for (const auto& [ti, name] : resolvers_.native_types_) {
    if (const NamedType* t = schema_->FindType(name)) native_types_[ti] = t;
  }
}

Executor::~Executor() = default;

Result<std::shared_ptr<const Executor>> Executor::Make(std::shared_ptr<const Schema> schema, Resolvers resolvers,
                                                       ExecutionOptions opts) {
  std::vector<std::string> problems;
  for (const auto& [key, r] : resolvers.fields_) {
    const NamedType* t = schema->FindType(key.first);
    if (t == nullptr || (t->kind != TypeKind::Object && t->kind != TypeKind::Interface)) {
      problems.push_back("no object type " + key.first);
    } else if (t->FindField(key.second) == nullptr) {
      problems.push_back("no field " + key.first + "." + key.second);
    }
  }
  for (const auto& [field, s] : resolvers.subscriptions_) {
    if (schema->subscription_type() == nullptr || schema->subscription_type()->FindField(field) == nullptr) {
      problems.push_back("no subscription field " + field);
    }
  }
  for (const auto& [name, r] : resolvers.types_) {
    const NamedType* t = schema->FindType(name);
    if (t == nullptr || !t->IsAbstract()) problems.push_back("no interface or union " + name);
  }
  for (const auto& [ti, name] : resolvers.native_types_) {
    const NamedType* t = schema->FindType(name);
    if (t == nullptr || t->kind != TypeKind::Object) problems.push_back("no object type " + name);
  }
  if (!problems.empty()) {
    std::string text;
    for (const std::string& p : problems) text += (text.empty() ? "" : ", ") + p;
    return Err("resolvers do not fit the schema: %s", text);
  }
  return std::shared_ptr<const Executor>(new Executor(std::move(schema), std::move(resolvers), std::move(opts)));
}

// ---------------------------------------------------------------------------
// Field collection

namespace {

bool BoolArgument(const ast::Directive& d, const Value* variables) {
  for (const ast::Argument& a : d.arguments) {
    if (a.name.value != "if") continue;
    if (a.value.kind == ast::ValueKind::Boolean) return a.value.boolean;
    if (a.value.kind == ast::ValueKind::Variable && variables != nullptr) {
      const Value* v = variables->Find(a.value.text);
      return v != nullptr && v->IsBool() && v->AsBool();
    }
  }
  return false;
}

bool ShouldInclude(const std::vector<ast::Directive>& ds, const Value* variables) {
  for (const ast::Directive& d : ds) {
    if (d.name.value == "skip" && BoolArgument(d, variables)) return false;
    if (d.name.value == "include" && !BoolArgument(d, variables)) return false;
  }
  return true;
}

bool FragmentApplies(const Schema& schema, const NamedType& object, std::string_view condition) {
  const NamedType* t = schema.FindType(condition);
  if (t == nullptr) return false;
  if (t == &object) return true;
  return t->IsAbstract() && t->IsPossibleType(&object);
}

// Appends the fields of one selection set to `out` (grouped by response
// name, in order).
template <class Group, class MakeGroup>
void CollectInto(const Schema& schema, const Document& doc, const Value* variables, const NamedType& object,
                 const ast::SelectionSet& set, std::vector<std::string_view>& visited, std::vector<Group>& out,
                 std::unordered_map<std::string_view, size_t>* index, MakeGroup&& make) {
  for (const ast::Selection& sel : set.selections) {
    if (!ShouldInclude(sel.Directives(), variables)) continue;
    if (const auto* f = sel.AsField()) {
      const std::string_view key = f->ResponseName();
      size_t i = out.size();
      if (index != nullptr) {
        auto [it, fresh] = index->emplace(key, out.size());
        i = it->second;
      } else {
        for (size_t k = 0; k < out.size(); ++k) {
          if (out[k].response_name == key) {
            i = k;
            break;
          }
        }
      }
      if (i == out.size()) out.push_back(make(key, f));
      out[i].nodes.push_back(f);
    } else if (const auto* s = sel.AsFragmentSpread()) {
      if (std::find(visited.begin(), visited.end(), s->name.value) != visited.end()) continue;
      visited.push_back(s->name.value);
      const ast::FragmentDefinition* frag = doc.FindFragment(s->name.value);
      if (frag == nullptr || !FragmentApplies(schema, object, frag->type_condition.value)) continue;
      CollectInto(schema, doc, variables, object, frag->selection_set, visited, out, index, make);
    } else {
      const auto* i = sel.AsInlineFragment();
      if (i->type_condition && !FragmentApplies(schema, object, i->type_condition->value)) continue;
      CollectInto(schema, doc, variables, object, i->selection_set, visited, out, index, make);
    }
  }
}

}  // namespace

std::vector<SelectedField> CollectFields(const OperationContext& op, const NamedType& object_type,
                                         const std::vector<const ast::Field*>& nodes) {
  std::vector<SelectedField> out;
  auto make = [&](std::string_view key, const ast::Field* f) {
    SelectedField s;
    s.response_name = key;
    s.name = f->name.value;
    s.def = op.schema->FindFieldDef(&object_type, f->name.value);
    return s;
  };
  for (const ast::Field* n : nodes) {
    std::vector<std::string_view> visited;
    CollectInto(*op.schema, *op.document, op.variables, object_type, n->selection_set, visited, out, nullptr, make);
  }
  return out;
}

std::vector<SelectedField> ResolveContext::Selection(const NamedType* object_type) const {
  if (object_type == nullptr) object_type = field_->type.Named();
  if (object_type == nullptr || object_type->kind != TypeKind::Object) return {};
  return CollectFields(*op_, *object_type, *nodes_);
}

// ---------------------------------------------------------------------------
// Execution

namespace {

struct PathNode {
  const PathNode* parent;
  std::string_view key;  // empty for a list index
  int64_t index;
};

std::vector<PathSegment> PathOf(const PathNode* p) {
  std::vector<PathSegment> out;
  for (; p != nullptr; p = p->parent) {
    if (!p->key.empty()) {
      out.emplace_back(std::string(p->key));
    } else {
      out.emplace_back(p->index);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct Aborted {
  GraphQLError error;
};

// The field's directive hooks around `call`, the first directive outermost.
std::function<Result<Value>()> WithHooks(ResolveContext& rc, const Executor::Slot& slot, std::function<Result<Value>()> call) {
  for (size_t i = slot.hooks.size(); i-- > 0;) {
    const auto [directive, hook] = slot.hooks[i];
    call = [&rc, directive = directive, hook = hook, next = std::move(call)]() { return (*hook)(rc, *directive, next); };
  }
  return call;
}

}  // namespace

std::vector<PathSegment> ResolveContext::Path() const { return PathOf(static_cast<const PathNode*>(path_)); }

class Execution {
 public:
  Execution(const Executor& ex, OperationContext& op)
      : ex_(ex),
        s_(*ex.schema_),
        op_(op),
        max_response_bytes_(ex.opts_.response_limit ? ex.opts_.response_limit(op) : ex.opts_.max_response_bytes) {
    if (ex.opts_.timeout.count() > 0) {
      auto [ctx, cancel] = WithTimeoutOn(op.ctx, ex.opts_.timeout, ex.opts_.time ? *ex.opts_.time : *SystemTime());
      op_.ctx = ctx;
      cancel_ = cancel;
    }
  }
  ~Execution() { cancel_(); }

  struct Collected;

  // One response name of a collected selection set, with what every object
  // of the list shares: the field's resolver, its coerced arguments and the
  // collected sub-selections per object type.
  struct Group {
    std::string_view response_name;
    std::vector<const ast::Field*> nodes;
    const FieldDef* def = nullptr;
    const Executor::Slot* slot = nullptr;
    std::string key_json;  // "name":
    bool args_done = false;
    Value args;
    std::optional<GraphQLError> args_error;
    std::vector<std::pair<const NamedType*, const Collected*>> sub;
    size_t member_hint = 0;  // where the member was in the last parent
  };
  struct Collected {
    std::vector<Group> groups;
  };

  // Runs the root selection set; `root` is the initial value.
  void Run(const NamedType& root_type, const ast::SelectionSet& set, const Value& root, ExecutionResult& result) {
    try {
      const Collected& c = CollectRoot(root_type, set);
      if (!SelectionSet(root_type, c, root, nullptr)) {
        out_.clear();
        out_ = "null";
      }
      ticks_ = 127;  // the bounds are checked once more at the end
      Tick();
      result.data = std::move(out_);
    } catch (const Aborted& a) {
      result.data.clear();
      errors_.push_back(a.error);
    }
    result.errors = std::move(errors_);
  }

  // For subscriptions: the root field with a given value.
  void RunRootField(const NamedType& root_type, const ast::SelectionSet& set, const Value& root_value,
                    const Value& field_value, bool resolve, ExecutionResult& result) {
    try {
      const Collected& c = CollectRoot(root_type, set);
      out_ += '{';
      bool ok = true;
      bool first = true;
      for (const Group& g : c.groups) {
        if (g.def == nullptr) continue;
        if (!first) out_ += ',';
        first = false;
        out_ += g.key_json;
        PathNode path{nullptr, g.response_name, 0};
        if (resolve) {
          ok = Field(root_type, const_cast<Group&>(g), root_value, &path);
        } else {
          ok = Complete(g.def->type, root_type, g, field_value, &path);
        }
        break;  // a subscription selects one root field
      }
      out_ += '}';
      if (!ok) out_ = "null";
      result.data = std::move(out_);
    } catch (const Aborted& a) {
      result.data.clear();
      errors_.push_back(a.error);
    }
    result.errors = std::move(errors_);
  }

  const Collected& CollectRoot(const NamedType& type, const ast::SelectionSet& set) {
    std::vector<const ast::SelectionSet*> sets{&set};
    return Collect(type, sets);
  }

  std::vector<GraphQLError>& errors() { return errors_; }

  // Coerces a field's arguments (once per field of a collected set).
  void Arguments(Group& g) {
    if (g.args_done) return;
    g.args_done = true;
    g.args = Value::MakeObject();
    const ast::Field& node = *g.nodes[0];
    for (const InputValue& def : g.def->arguments) {
      const ast::Argument* given = nullptr;
      for (const ast::Argument& a : node.arguments) {
        if (a.name.value == def.name) {
          given = &a;
          break;
        }
      }
      auto fail = [&](std::string msg, SourceLocation loc) {
        GraphQLError e;
        e.message = std::move(msg);
        e.locations.push_back(loc);
        g.args_error = std::move(e);
      };
      if (given == nullptr) {
        if (def.default_value) {
          g.args.Set(def.name, *def.default_value);
        } else if (def.type.IsNonNull()) {
          return fail("Argument \"" + def.name + "\" of required type \"" + def.type.ToString() + "\" was not provided.",
                      node.loc);
        }
        continue;
      }
      const ast::Value& v = given->value;
      bool is_null = v.kind == ast::ValueKind::Null;
      if (v.kind == ast::ValueKind::Variable) {
        const Value* var = op_.variables->Find(v.text);
        if (var == nullptr) {
          if (def.default_value) {
            g.args.Set(def.name, *def.default_value);
          } else if (def.type.IsNonNull()) {
            return fail("Argument \"" + def.name + "\" of required type \"" + def.type.ToString() +
                            "\" was provided the variable \"$" + std::string(v.text) +
                            "\" which was not provided a runtime value.",
                        v.loc);
          }
          continue;
        }
        is_null = var->IsNull();
      }
      if (is_null && def.type.IsNonNull()) {
        return fail("Argument \"" + def.name + "\" of non-null type \"" + def.type.ToString() + "\" must not be null.",
                    v.loc);
      }
      std::optional<Value> coerced = ValueFromAST(v, def.type, op_.variables);
      if (!coerced)
        return fail("Argument \"" + def.name + "\" has invalid value " + PrintInputValue(v, IsSecretKey(def.name)) + ".",
                    v.loc);
      g.args.Set(def.name, std::move(*coerced));
    }
  }

 private:
  const Collected& Collect(const NamedType& type, const std::vector<const ast::SelectionSet*>& sets) {
    Collected& c = store_.emplace_back();
    std::unordered_map<std::string_view, size_t> index;
    auto make = [&](std::string_view key, const ast::Field* f) {
      Group g;
      g.response_name = key;
      g.def = s_.FindFieldDef(&type, f->name.value);
      if (g.def != nullptr) g.slot = &ex_.slots_[g.def->index];
      g.key_json.reserve(key.size() + 3);
      AppendJSONString(g.key_json, key);
      g.key_json += ':';
      return g;
    };
    for (const ast::SelectionSet* set : sets) {
      std::vector<std::string_view> visited;
      CollectInto(s_, *op_.document, op_.variables, type, *set, visited, c.groups, &index, make);
    }
    return c;
  }

  const Collected& SubFields(const NamedType& type, const Group& g) {
    for (const auto& [t, c] : g.sub) {
      if (t == &type) return *c;
    }
    std::vector<const ast::SelectionSet*> sets;
    for (const ast::Field* n : g.nodes) sets.push_back(&n->selection_set);
    const Collected& c = Collect(type, sets);
    const_cast<Group&>(g).sub.emplace_back(&type, &c);
    return c;
  }

  // The member of an object; the objects of a list usually share one
  // layout, so the place of the last find is tried first.
  static const Value* Member(const Value& source, std::string_view name, size_t& hint) {
    if (!source.IsObject()) return nullptr;
    const Value::Object& members = source.AsObject();
    if (hint < members.size() && members[hint].name == name) return &members[hint].value;
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].name == name) {
        hint = i;
        return &members[i].value;
      }
    }
    return nullptr;
  }

  void Tick() {
    if ((++ticks_ & 127) != 0) return;
    if (op_.ctx.Done()) {
      GraphQLError e;
      e.message = op_.ctx.Err() && op_.ctx.Err()->Is(ErrDeadlineExceeded) ? "Execution took too long and was stopped."
                                                                          : "Execution was canceled.";
      throw Aborted{std::move(e)};
    }
    if (max_response_bytes_ != 0 && out_.size() > max_response_bytes_) {
      GraphQLError e;
      e.message = "The response would be larger than " + std::to_string(max_response_bytes_) + " bytes.";
      throw Aborted{std::move(e)};
    }
  }

  void FieldError(const Group& g, const PathNode* path, std::string message, std::optional<Error> cause = std::nullopt) {
    GraphQLError e;
    e.message = std::move(message);
    for (const ast::Field* n : g.nodes) e.locations.push_back(n->loc);
    e.path = PathOf(path);
    e.cause = std::move(cause);
    errors_.push_back(std::move(e));
  }

  // Writes {"key":value,...}; false when a non-null field failed, so that
  // the object is null in the response.
  bool SelectionSet(const NamedType& type, const Collected& c, const Value& source, const PathNode* path) {
    out_ += '{';
    bool first = true;
    for (const Group& cg : c.groups) {
      if (cg.def == nullptr) continue;  // not a field of this type
      Group& g = const_cast<Group&>(cg);
      if (!first) out_ += ',';
      first = false;
      out_ += g.key_json;
      PathNode node{path, g.response_name, 0};
      if (!Field(type, g, source, &node)) return false;
    }
    out_ += '}';
    return true;
  }

  bool Field(const NamedType& type, Group& g, const Value& source, const PathNode* path) {
    Tick();
    const FieldDef& def = *g.def;
    if (&def == s_.TypenameField()) {
      AppendJSONString(out_, type.name);
      return true;
    }
    Arguments(g);
    if (g.args_error) {
      GraphQLError e = *g.args_error;
      e.path = PathOf(path);
      errors_.push_back(std::move(e));
      return NullOrFail(def.type);
    }
    const Executor::Slot& slot = *g.slot;
    if (!slot.resolver && slot.hooks.empty()) {
      // The parent's member of the field's name, read in place.
      if (source.IsNative()) {
        FieldError(g, path, "No resolver for " + type.name + "." + def.name + ".");
        return NullOrFail(def.type);
      }
      static const Value kNull;
      const Value* v = Member(source, def.name, g.member_hint);
      return Complete(def.type, type, g, v != nullptr ? *v : kNull, path);
    }
    ResolveContext rc;
    rc.op_ = &op_;
    rc.source_ = &source;
    rc.args_ = &g.args;
    rc.field_ = &def;
    rc.parent_type_ = &type;
    rc.nodes_ = &g.nodes;
    rc.path_ = path;
    Result<Value> r = Resolve(rc, slot);
    if (!r) {
      FieldError(g, path, r.error().Message(), r.error());
      return NullOrFail(def.type);
    }
    return Complete(def.type, type, g, *r, path);
  }

  Result<Value> Resolve(ResolveContext& rc, const Executor::Slot& slot) {
    try {
      std::function<Result<Value>()> call = [&]() -> Result<Value> {
        if (slot.resolver) return slot.resolver(rc);
        if (rc.source().IsNative()) {
          return Err("No resolver for %s.%s.", rc.parent_type().name, rc.field().name);
        }
        const Value* v = rc.source().Find(rc.field().name);
        return v != nullptr ? *v : Value();
      };
      return WithHooks(rc, slot, std::move(call))();
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      if (ex_.opts_.recover) return Unexpected(ex_.opts_.recover(rc, e));
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        return Err("%s", x.what());
      } catch (...) {
        return Err("unknown exception");
      }
    }
  }

  bool NullOrFail(TypeRef t) {
    if (t.IsNonNull()) return false;
    out_ += "null";
    return true;
  }

  std::string NonNullMessage(const NamedType& parent, const FieldDef& def) const {
    const std::string where = parent.name + "." + def.name;
    const std::string& custom = ex_.opts_.non_null_message;
    if (custom.empty()) return "Cannot return null for non-nullable field " + where + ".";
    std::string out = custom;
    if (auto p = out.find("%s"); p != std::string::npos) out.replace(p, 2, where);
    return out;
  }

  // Writes the value for a position of type `t`; false when it failed and
  // the failure must reach the enclosing nullable position (its error is
  // recorded already).
  bool Complete(TypeRef t, const NamedType& parent, const Group& g, const Value& v, const PathNode* path) {
    // A shared value stands for the value it points to; `v` keeps it alive
    // while its subtree is written.
    if (const Value* shared = v.AsNative<Value>()) return Complete(t, parent, g, *shared, path);
    if (t.IsNonNull()) {
      if (v.IsNull()) {
        FieldError(g, path, NonNullMessage(parent, *g.def));
        return false;
      }
      return CompleteInner(t.OfType(), parent, g, v, path);
    }
    if (v.IsNull()) {
      out_ += "null";
      return true;
    }
    const size_t start = out_.size();
    if (!CompleteInner(t, parent, g, v, path)) {
      out_.resize(start);
      out_ += "null";
    }
    return true;
  }

  // The value of a non-null value for a type without an outer non-null.
  bool CompleteInner(TypeRef t, const NamedType& parent, const Group& g, const Value& v, const PathNode* path) {
    if (t.IsList()) {
      if (!v.IsList()) {
        FieldError(g, path,
                   "Expected Iterable, but did not find one for field \"" + parent.name + "." + g.def->name + "\".");
        return false;
      }
      const TypeRef item = t.OfType();
      out_ += '[';
      int64_t i = 0;
      for (const Value& e : v.AsList()) {
        if (i > 0) out_ += ',';
        Tick();
        PathNode node{path, {}, i++};
        if (!Complete(item, parent, g, e, &node)) return false;
      }
      out_ += ']';
      return true;
    }
    const NamedType& named = *t.Named();
    switch (named.kind) {
      case TypeKind::Scalar:
      case TypeKind::Enum:
        return Leaf(named, g, v, path);
      case TypeKind::Object:
        return SelectionSet(named, SubFields(named, g), v, path);
      case TypeKind::Interface:
      case TypeKind::Union: {
        const NamedType* object = RuntimeType(named, parent, g, v, path);
        if (object == nullptr) return false;
        return SelectionSet(*object, SubFields(*object, g), v, path);
      }
      case TypeKind::InputObject:
        break;
    }
    FieldError(g, path, "Field \"" + parent.name + "." + g.def->name + "\" has an input type.");
    return false;
  }

  bool Leaf(const NamedType& t, const Group& g, const Value& v, const PathNode* path) {
    // The common cases are written directly.
    if (!t.coercion.serialize) {
      switch (t.builtin_scalar) {
        case BuiltinScalar::String:
        case BuiltinScalar::ID:
          if (v.IsString()) {
            AppendJSONString(out_, v.AsString());
            return true;
          }
          break;
        case BuiltinScalar::Int:
          if (v.IsInt() && v.AsInt() <= 2147483647 && v.AsInt() >= -2147483648LL) {
            AppendJSON(out_, v);
            return true;
          }
          break;
        case BuiltinScalar::Boolean:
          if (v.IsBool()) {
            out_ += v.AsBool() ? "true" : "false";
            return true;
          }
          break;
        case BuiltinScalar::Float:
          if (v.IsNumber()) {
            AppendJSONNumber(out_, v.AsDouble());
            return true;
          }
          break;
        case BuiltinScalar::None:
          break;
      }
    }
    Result<Value> s = SerializeLeaf(t, v);
    if (!s) {
      FieldError(g, path, s.error().Message(), s.error());
      return false;
    }
    if (s->IsNull()) {
      FieldError(g, path, "Expected a value of type \"" + t.name + "\", but the serialization returned null.");
      return false;
    }
    AppendJSON(out_, *s);
    return true;
  }

  const NamedType* RuntimeType(const NamedType& abstract, const NamedType& parent, const Group& g, const Value& v,
                               const PathNode* path) {
    const NamedType* t = nullptr;
    std::string name;
    auto it = ex_.type_resolvers_.find(&abstract);
    if (it != ex_.type_resolvers_.end()) {
      ResolveContext rc;
      rc.op_ = &op_;
      rc.source_ = &v;
      rc.args_ = &g.args;
      rc.field_ = g.def;
      rc.parent_type_ = &parent;
      rc.nodes_ = &g.nodes;
      rc.path_ = path;
      t = it->second(v, rc);
      if (t != nullptr) name = t->name;
    } else if (v.IsNative()) {
      auto n = ex_.native_types_.find(std::type_index(*v.AsNativeRef().type));
      if (n != ex_.native_types_.end()) t = n->second;
      if (t != nullptr) name = t->name;
    } else if (const Value* tn = v.Find("__typename"); tn != nullptr && tn->IsString()) {
      name = tn->AsString();
      t = s_.FindType(name);
      if (t == nullptr) {
        FieldError(g, path, "Abstract type \"" + abstract.name + "\" was resolved to a type \"" + name +
                                "\" that does not exist inside the schema.");
        return nullptr;
      }
    }
    if (t == nullptr) {
      FieldError(g, path,
                 "Abstract type \"" + abstract.name + "\" must resolve to an Object type at runtime for field \"" +
                     parent.name + "." + g.def->name + "\". Either the \"" + abstract.name +
                     "\" type should provide a \"resolveType\" function or each possible type should provide an "
                     "\"isTypeOf\" function.");
      return nullptr;
    }
    if (t->kind != TypeKind::Object) {
      FieldError(g, path, "Abstract type \"" + abstract.name + "\" was resolved to a non-object type \"" + name + "\".");
      return nullptr;
    }
    if (!abstract.IsPossibleType(t)) {
      FieldError(g, path, "Runtime Object type \"" + name + "\" is not a possible type for \"" + abstract.name + "\".");
      return nullptr;
    }
    return t;
  }

  const Executor& ex_;
  const Schema& s_;
  OperationContext& op_;
  CancelFunc cancel_;
  std::string out_;
  std::vector<GraphQLError> errors_;
  std::deque<Collected> store_;
  uint32_t ticks_ = 0;
  const size_t max_response_bytes_;
};

// ---------------------------------------------------------------------------
// Requests

namespace {

GraphQLError RequestError(std::string message, std::vector<SourceLocation> locs = {}) {
  GraphQLError e;
  e.message = std::move(message);
  e.locations = std::move(locs);
  return e;
}

// Picks the operation and coerces the variables; on failure fills `result`.
bool Prepare(const Schema& schema, const ExecuteParams& p, const ExecutionOptions& opts,
             const ast::OperationDefinition** op_out, Value* vars_out, ExecutionResult& result) {
  const Document& doc = *p.document;
  const ast::OperationDefinition* op = nullptr;
  size_t count = 0;
  for (const ast::Definition& d : doc.definitions) {
    const auto* o = d.AsOperation();
    if (o == nullptr) continue;
    ++count;
    if (p.operation_name.empty()) {
      op = o;
    } else if (o->name && o->name->value == p.operation_name) {
      op = o;
    }
  }
  if (!p.operation_name.empty() && op == nullptr) {
    result.errors.push_back(RequestError("Unknown operation named \"" + std::string(p.operation_name) + "\"."));
    return false;
  }
  if (p.operation_name.empty() && count > 1) {
    result.errors.push_back(RequestError("Must provide operation name if query contains multiple operations."));
    return false;
  }
  if (op == nullptr) {
    result.errors.push_back(RequestError("Must provide an operation."));
    return false;
  }
  *op_out = op;
  const Value empty = Value::MakeObject();
  const Value& inputs = p.variables.IsObject() ? p.variables : empty;
  Value coerced = Value::MakeObject();
  for (const ast::VariableDefinition& v : op->variables) {
    const std::string name(v.variable.value);
    TypeRef type = schema.TypeFromAST(v.type);
    if (!type.valid() || !type.Named()->IsInputType()) {
      result.errors.push_back(RequestError("Variable \"$" + name + "\" expected value of type \"" + PrintType(v.type) +
                                               "\" which cannot be used as an input type.",
                                           {v.type.loc}));
      continue;
    }
    const Value* given = inputs.Find(name);
    if (given == nullptr) {
      if (v.default_value) {
        if (auto d = ValueFromAST(*v.default_value, type, nullptr)) coerced.Set(name, std::move(*d));
      } else if (type.IsNonNull()) {
        result.errors.push_back(RequestError(
            "Variable \"$" + name + "\" of required type \"" + type.ToString() + "\" was not provided.", {v.loc}));
      }
      continue;
    }
    if (given->IsNull() && type.IsNonNull()) {
      result.errors.push_back(RequestError(
          "Variable \"$" + name + "\" of non-null type \"" + type.ToString() + "\" must not be null.", {v.loc}));
      continue;
    }
    std::vector<InputError> errs;
    Value c = CoerceInputValue(*given, type, errs, opts.hide_suggestions);
    for (InputError& e : errs) {
      // A value under a secret's name is not quoted, neither here nor in the
      // coercion's own message.
      bool secret = IsSecretKey(name);
      for (const PathSegment& seg : e.path)
        if (const auto* s = std::get_if<std::string>(&seg)) secret = secret || IsSecretKey(*s);
      if (secret) e.message = ReplaceAll(e.message, Inspect(e.invalid), "***");
      std::string prefix = "Variable \"$" + name + "\" got invalid value " + InspectInput(e.invalid, secret);
      if (!e.path.empty()) {
        prefix += " at \"" + name;
        for (const PathSegment& seg : e.path) {
          if (const auto* s = std::get_if<std::string>(&seg)) {
            prefix += "." + *s;
          } else {
            prefix += "[" + std::to_string(std::get<int64_t>(seg)) + "]";
          }
        }
        prefix += "\"";
      }
      GraphQLError ge = RequestError(prefix + "; " + e.message, {v.loc});
      ge.cause = std::move(e.cause);
      result.errors.push_back(std::move(ge));
    }
    if (errs.empty()) coerced.Set(name, std::move(c));
  }
  if (!result.errors.empty()) return false;
  *vars_out = std::move(coerced);
  return true;
}

const NamedType* RootOrError(const Schema& schema, const ast::OperationDefinition& op, ExecutionResult& result) {
  const NamedType* root = schema.RootType(op.operation);
  if (root == nullptr) {
    result.errors.push_back(RequestError(
        "Schema is not configured to execute " + std::string(OperationTypeName(op.operation)) + " operation.", {op.loc}));
  }
  return root;
}

}  // namespace

ExecutionResult Executor::Execute(const ExecuteParams& p) const {
  ExecutionResult result;
  const ast::OperationDefinition* op = nullptr;
  Value vars;
  if (!Prepare(*schema_, p, opts_, &op, &vars, result)) return result;
  const NamedType* root = RootOrError(*schema_, *op, result);
  if (root == nullptr) {
    result.data = "null";  // the operation ran, with nothing to run it on
    return result;
  }
  static const RequestContext kNoRequest;
  OperationContext octx;
  octx.schema = schema_.get();
  octx.raw_query = p.raw_query;
  octx.document = p.document;
  octx.operation = op;
  octx.variables = &vars;
  octx.request = p.request != nullptr ? p.request : &kNoRequest;
  octx.ctx = p.ctx;
  Execution ex(*this, octx);
  ex.Run(*root, op->selection_set, p.root_value, result);
  return result;
}

// ---------------------------------------------------------------------------
// Subscriptions

struct Subscription::State {
  const Executor* executor = nullptr;
  std::shared_ptr<const Document> document_owner;
  const Document* document = nullptr;
  std::string raw_query;
  const ast::OperationDefinition* operation = nullptr;
  Value variables;
  Value root_value;
  const RequestContext* request = nullptr;
  std::unique_ptr<SourceStream> stream;
  bool resolve = false;  // the field has a resolver that maps events
};

Subscription::~Subscription() {
  if (s_ && s_->stream) s_->stream->Close();
}

void Subscription::Close() {
  if (s_ && s_->stream) s_->stream->Close();
}

bool Subscription::Ready(std::function<void()> wake) { return s_->stream->Ready(std::move(wake)); }

std::optional<ExecutionResult> Subscription::Next(const Context& ctx) {
  std::optional<Result<Value>> ev = s_->stream->Next(ctx);
  if (!ev) return std::nullopt;
  static const RequestContext kNoRequest;
  OperationContext octx;
  octx.schema = s_->executor->schema_.get();
  octx.raw_query = s_->raw_query;
  octx.document = s_->document;
  octx.operation = s_->operation;
  octx.variables = &s_->variables;
  octx.request = s_->request != nullptr ? s_->request : &kNoRequest;
  octx.ctx = ctx;
  ExecutionResult result;
  Execution ex(*s_->executor, octx);
  const NamedType& root = *octx.schema->subscription_type();
  if (!*ev) {
    // A failed event is the root field's error.
    GraphQLError e;
    e.message = ev->error().Message();
    e.cause = ev->error();
    ExecutionResult r;
    for (const ast::Selection& sel : s_->operation->selection_set.selections) {
      if (const auto* f = sel.AsField()) {
        e.locations.push_back(f->loc);
        e.path.emplace_back(std::string(f->ResponseName()));
        break;
      }
    }
    r.errors.push_back(std::move(e));
    r.data = "null";
    return r;
  }
  ex.RunRootField(root, s_->operation->selection_set, **ev, **ev, s_->resolve, result);
  return result;
}

std::variant<std::unique_ptr<Subscription>, ExecutionResult> Executor::Subscribe(const ExecuteParams& p) const {
  ExecutionResult result;
  auto state = std::make_unique<Subscription::State>();
  const ast::OperationDefinition* op = nullptr;
  if (!Prepare(*schema_, p, opts_, &op, &state->variables, result)) return result;
  if (op->operation != OperationType::Subscription) {
    result.errors.push_back(RequestError("The operation is not a subscription.", {op->loc}));
    return result;
  }
  const NamedType* root = RootOrError(*schema_, *op, result);
  if (root == nullptr) return result;
  state->executor = this;
  state->document_owner = p.document_owner;
  state->document = p.document;
  state->raw_query = std::string(p.raw_query);
  state->operation = op;
  state->root_value = p.root_value;
  state->request = p.request;

  static const RequestContext kNoRequest;
  OperationContext octx;
  octx.schema = schema_.get();
  octx.raw_query = state->raw_query;
  octx.document = p.document;
  octx.operation = op;
  octx.variables = &state->variables;
  octx.request = p.request != nullptr ? p.request : &kNoRequest;
  octx.ctx = p.ctx;
  Execution ex(*this, octx);
  const auto& collected = ex.CollectRoot(*root, op->selection_set);
  Execution::Group* group = nullptr;
  for (const auto& g : collected.groups) {
    if (g.def != nullptr) {
      group = const_cast<Execution::Group*>(&g);
      break;
    }
  }
  if (group == nullptr) {
    result.errors.push_back(RequestError("The subscription selects no field.", {op->loc}));
    return result;
  }
  auto field_error = [&](std::string msg, std::optional<Error> cause) {
    GraphQLError e = RequestError(std::move(msg));
    for (const ast::Field* n : group->nodes) e.locations.push_back(n->loc);
    e.path.emplace_back(std::string(group->response_name));
    e.cause = std::move(cause);
    result.errors.push_back(std::move(e));
    return result;
  };
  ex.Arguments(*group);
  if (group->args_error) {
    GraphQLError e = *group->args_error;
    e.path.emplace_back(std::string(group->response_name));
    result.errors.push_back(std::move(e));
    return result;
  }
  const Slot& slot = slots_[group->def->index];
  if (!slot.subscriber) return field_error("No source stream for " + root->name + "." + group->def->name + ".", {});
  state->resolve = static_cast<bool>(slot.resolver);

  ResolveContext rc;
  rc.op_ = &octx;
  rc.source_ = &state->root_value;
  rc.args_ = &group->args;
  rc.field_ = group->def;
  rc.parent_type_ = root;
  rc.nodes_ = &group->nodes;
  PathNode path{nullptr, group->response_name, 0};
  rc.path_ = &path;
  std::unique_ptr<SourceStream> stream;
  try {
    // The field's directive hooks guard the subscription as they guard a
    // resolver.
    std::function<Result<Value>()> call = [&]() -> Result<Value> {
      auto s = slot.subscriber(rc);
      if (!s) return Unexpected(s.error());
      stream = std::move(*s);
      return Value();
    };
    Result<Value> r = WithHooks(rc, slot, std::move(call))();
    if (!r) return field_error(r.error().Message(), r.error());
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (opts_.recover) {
      Error err = opts_.recover(rc, e);
      return field_error(err.Message(), err);
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return field_error(x.what(), {});
    } catch (...) {
      return field_error("unknown exception", {});
    }
  }
  if (stream == nullptr) return field_error("The subscription gave no source stream.", {});
  state->stream = std::move(stream);
  auto sub = std::unique_ptr<Subscription>(new Subscription());
  sub->s_ = std::move(state);
  return sub;
}

// ---------------------------------------------------------------------------
// Results

std::string ExecutionResult::ToJSON(const std::function<std::string(const GraphQLError&)>& present) const {
  std::string out = "{";
  if (!errors.empty()) {
    out += "\"errors\":[";
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) out += ',';
      out += present ? present(errors[i]) : ErrorJSON(errors[i]);
    }
    out += ']';
  }
  if (has_data()) {
    if (!errors.empty()) out += ',';
    out += "\"data\":";
    out += data;
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Channel streams

struct ChannelStream::State {
  Mutex mu;
  CondVar cv;
  std::deque<Value> queue NW_GUARDED_BY(mu);
  size_t capacity = 0;
  bool ended NW_GUARDED_BY(mu) = false;
  bool closed NW_GUARDED_BY(mu) = false;
  std::function<void()> on_close NW_GUARDED_BY(mu);
  std::function<void()> wake NW_GUARDED_BY(mu);  // a Ready that found nothing

  // Under mu: the waiter to tell, taken out (called once mu is let go).
  std::function<void()> TakeWake() NW_REQUIRES(mu) {
    std::function<void()> w = std::move(wake);
    wake = nullptr;
    return w;
  }
};

ChannelStream::ChannelStream(std::function<void()> on_close, size_t capacity) : s_(std::make_shared<State>()) {
  MutexLock l(s_->mu);
  s_->on_close = std::move(on_close);
  s_->capacity = capacity;
}

bool ChannelStream::Push(Value event) {
  std::function<void()> wake;
  Value dropped;  // released outside the lock
  {
    MutexLock l(s_->mu);
    if (s_->closed || s_->ended) return false;
    // A consumer that falls this far behind loses the oldest events rather
    // than growing memory without bound.
    if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) {
      dropped = std::move(s_->queue.front());
      s_->queue.pop_front();
    }
    s_->queue.push_back(std::move(event));
    s_->cv.NotifyAll();
    wake = s_->TakeWake();
  }
  if (wake) wake();
  return true;
}

void ChannelStream::End() {
  std::function<void()> wake;
  {
    MutexLock l(s_->mu);
    s_->ended = true;
    s_->cv.NotifyAll();
    wake = s_->TakeWake();
  }
  if (wake) wake();
}

bool ChannelStream::closed() const {
  MutexLock l(s_->mu);
  return s_->closed;
}

bool ChannelStream::Ready(std::function<void()> wake) {
  std::function<void()> old;  // a replaced waiter goes outside the lock
  MutexLock l(s_->mu);
  if (!s_->queue.empty() || s_->ended || s_->closed) return true;
  old = std::move(s_->wake);
  s_->wake = std::move(wake);
  l.Unlock();
  return false;
}

std::optional<Result<Value>> ChannelStream::Next(const Context& ctx) {
  auto state = s_;
  DoneRegistration reg = ctx.OnDone([state] {
    MutexLock l(state->mu);
    state->cv.NotifyAll();
  });
  auto& st = *s_;
  MutexLock l(st.mu);
  st.cv.Wait(st.mu, [&]() NW_REQUIRES(st.mu) { return !st.queue.empty() || st.ended || st.closed || ctx.Done(); });
  if (st.queue.empty() || st.closed) return std::nullopt;
  Value v = std::move(st.queue.front());
  st.queue.pop_front();
  return Result<Value>(std::move(v));
}

void ChannelStream::Close() {
  std::function<void()> cb, wake;
  {
    MutexLock l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    cb = std::move(s_->on_close);
    s_->cv.NotifyAll();
    wake = s_->TakeWake();
  }
  if (cb) cb();
  if (wake) wake();
}

}  // namespace nw::graphql
