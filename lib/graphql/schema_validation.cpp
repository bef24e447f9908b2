// The schema validation rules: root types, names, fields and arguments in
// the right positions, interfaces implemented, unions of objects, and no
// input object that requires itself.

#include <unordered_map>
#include <unordered_set>

#include "graphql/schema_builder.hpp"

namespace nw::graphql {

namespace {

// Checks a finished schema and gathers every violation instead of stopping at the first. It only
// reads the schema, which must outlive the validator. Each rule method reports on its own, so a
// type can yield several errors.
class SchemaValidator {
 public:
  explicit SchemaValidator(const Schema& s) : s_(s) {}

  // Root types and directives are checked first, then each type by kind, and input cycles last, as
  // those need a walk over all input objects. The error list is moved out at the end, so a
  // validator is good for one run.
  std::vector<GraphQLError> Run() {
    RootTypes();
    Directives();
    for (const NamedType* t : s_.Types()) {
      // Prelude types legitimately start with "__", so such type names are passed over. User types
      // with that prefix were already refused while the schema was being built.
      if (!t->name.starts_with("__")) Name(t->name, t->loc);
      switch (t->kind) {
        case TypeKind::Object:
        case TypeKind::Interface:
          Fields(*t);
          Interfaces(*t);
          break;
        case TypeKind::Union:
          Union(*t);
          break;
        case TypeKind::Enum:
          if (t->enum_values.empty()) Report("Enum type " + t->name + " must define one or more values.", {t->loc});
          for (const EnumValueDef& v : t->enum_values) Name(v.name, v.loc);
          break;
        case TypeKind::InputObject:
          InputFields(*t);
          break;
        case TypeKind::Scalar:
          break;
      }
    }
    InputCycles();
    return std::move(errors_);
  }

 private:
  void Report(std::string message, std::vector<SourceLocation> locs) {
    GraphQLError e;
    e.message = std::move(message);
    for (const SourceLocation& l : locs) {
      if (l.line != 0) e.locations.push_back(l);
    }
    errors_.push_back(std::move(e));
  }

  void Name(const std::string& name, SourceLocation loc) {
    if (name.starts_with("__")) {
      Report("Name \"" + name + "\" must not begin with \"__\", which is reserved by GraphQL introspection.", {loc});
    }
  }

  // A query root is mandatory, while mutation and subscription may be absent. Whichever are
  // present must be object types.
  void RootTypes() {
    const NamedType* q = s_.query_type();
    if (q == nullptr) {
      Report("Query root type must be provided.", {});
    } else if (q->kind != TypeKind::Object) {
      Report("Query root type must be Object type, it cannot be " + q->name + ".", {q->loc});
    }
    if (const NamedType* m = s_.mutation_type(); m != nullptr && m->kind != TypeKind::Object) {
      Report("Mutation root type must be Object type if provided, it cannot be " + m->name + ".", {m->loc});
    }
    if (const NamedType* sub = s_.subscription_type(); sub != nullptr && sub->kind != TypeKind::Object) {
      Report("Subscription root type must be Object type if provided, it cannot be " + sub->name + ".", {sub->loc});
    }
  }

  void Directives() {
    for (const DirectiveDef* d : s_.Directives()) {
      Name(d->name, d->loc);
      if (d->locations == 0) Report("Directive @" + d->name + " must include 1 or more locations.", {d->loc});
      for (const InputValue& a : d->arguments) {
        Name(a.name, a.loc);
        if (a.type.valid() && !a.type.Named()->IsInputType()) {
          Report("The type of @" + d->name + "(" + a.name + ":) must be Input Type but got: " + a.type.ToString() + ".",
                 {a.loc});
        }
        // Callers cannot leave out a required argument, so deprecating it would ask for something
        // they cannot do. The test is whether a reason is present, so an empty one counts too.
        if (a.IsRequired() && a.deprecation_reason) {
          Report("Required argument @" + d->name + "(" + a.name + ":) cannot be deprecated.", {a.loc});
        }
      }
    }
  }

  // Serves objects and interfaces alike: their fields need output types, while the arguments on
  // those fields need input types. The valid() tests guard the calls to Named().
  void Fields(const NamedType& t) {
    if (t.fields.empty()) Report("Type " + t.name + " must define one or more fields.", {t.loc});
    for (const FieldDef& f : t.fields) {
      Name(f.name, f.loc);
      if (f.type.valid() && !f.type.Named()->IsOutputType()) {
        Report("The type of " + t.name + "." + f.name + " must be Output Type but got: " + f.type.ToString() + ".", {f.loc});
      }
      for (const InputValue& a : f.arguments) {
        Name(a.name, a.loc);
        if (a.type.valid() && !a.type.Named()->IsInputType()) {
          Report("The type of " + t.name + "." + f.name + "(" + a.name + ":) must be Input Type but got: " +
                     a.type.ToString() + ".",
                 {a.loc});
        }
        if (a.IsRequired() && a.deprecation_reason) {
          Report("Required argument " + t.name + "." + f.name + "(" + a.name + ":) cannot be deprecated.", {a.loc});
        }
      }
    }
  }

  // The checks go from kind to self-reference to repetition, and each failure skips the rest for
  // that entry. A repeated interface is therefore compared field by field only once.
  void Interfaces(const NamedType& t) {
    std::unordered_set<const NamedType*> seen;
    for (const NamedType* iface : t.interfaces) {
      if (iface->kind != TypeKind::Interface) {
        Report("Type " + t.name + " must only implement Interface types, it cannot implement " + iface->name + ".", {t.loc});
        continue;
      }
      if (iface == &t) {
        Report("Type " + t.name + " cannot implement itself because it would create a circular reference.", {t.loc});
        continue;
      }
      if (!seen.insert(iface).second) {
        Report("Type " + t.name + " can only implement " + iface->name + " once.", {t.loc});
        continue;
      }
      // If A implements B and B implements C, A must list C itself. If B implements A instead, the
      // missing entry is A, and the message names the circular reference.
      for (const NamedType* transitive : iface->interfaces) {
        if (!t.Implements(transitive)) {
          Report(transitive == &t ? "Type " + t.name + " cannot implement " + iface->name +
                                        " because it would create a circular reference."
                                  : "Type " + t.name + " must implement " + transitive->name +
                                        " because it is implemented by " + iface->name + ".",
                 {t.loc});
        }
      }
      ImplementsInterface(t, *iface);
    }
  }

  // Applies the implementation rules field by field, starting from the interface. Extra fields on
  // the type are allowed and not looked at.
  void ImplementsInterface(const NamedType& t, const NamedType& iface) {
    for (const FieldDef& ifield : iface.fields) {
      const FieldDef* tfield = t.FindField(ifield.name);
      if (tfield == nullptr) {
        Report("Interface field " + iface.name + "." + ifield.name + " expected but " + t.name + " does not provide it.",
               {ifield.loc, t.loc});
        continue;
      }
      // A field may narrow the interface's type: where the interface says Node, an implementing
      // type may return Node! or an object that implements Node.
      if (tfield->type.valid() && ifield.type.valid() && !s_.IsTypeSubTypeOf(tfield->type, ifield.type)) {
        Report("Interface field " + iface.name + "." + ifield.name + " expects type " + ifield.type.ToString() + " but " +
                   t.name + "." + ifield.name + " is type " + tfield->type.ToString() + ".",
               {ifield.loc, tfield->loc});
      }
      for (const InputValue& iarg : ifield.arguments) {
        const InputValue* targ = tfield->FindArgument(iarg.name);
        if (targ == nullptr) {
          Report("Interface field argument " + iface.name + "." + ifield.name + "(" + iarg.name + ":) expected but " +
                     t.name + "." + ifield.name + " does not provide it.",
                 {iarg.loc, tfield->loc});
          continue;
        }
        // Arguments get no such freedom and must match exactly, so Int against Int! is an error in
        // either direction.
        if (!(iarg.type == targ->type)) {
          Report("Interface field argument " + iface.name + "." + ifield.name + "(" + iarg.name + ":) expects type " +
                     iarg.type.ToString() + " but " + t.name + "." + ifield.name + "(" + iarg.name + ":) is type " +
                     targ->type.ToString() + ".",
                 {iarg.loc, targ->loc});
        }
      }
      for (const InputValue& targ : tfield->arguments) {
        // A query written against the interface knows nothing of an extra argument, so it could
        // not supply one that is required. Optional extras are fine.
        if (ifield.FindArgument(targ.name) == nullptr && targ.IsRequired()) {
          Report("Object field " + t.name + "." + ifield.name + " includes required argument " + targ.name +
                     " that is missing from the Interface field " + iface.name + "." + ifield.name + ".",
                 {targ.loc, ifield.loc});
        }
      }
    }
  }

  void Union(const NamedType& u) {
    if (u.possible_types.empty()) Report("Union type " + u.name + " must define one or more member types.", {u.loc});
    std::unordered_set<const NamedType*> seen;
    for (const NamedType* m : u.possible_types) {
      // Repetition is tested before kind, so a non-object member listed twice gives one error of
      // each sort.
      if (!seen.insert(m).second) {
        Report("Union type " + u.name + " can only include type " + m->name + " once.", {u.loc});
        continue;
      }
      if (m->kind != TypeKind::Object) {
        Report("Union type " + u.name + " can only include Object types, it cannot include " + m->name + ".", {u.loc});
      }
    }
  }

  void InputFields(const NamedType& t) {
    if (t.input_fields.empty()) Report("Input Object type " + t.name + " must define one or more fields.", {t.loc});
    for (const InputValue& f : t.input_fields) {
      Name(f.name, f.loc);
      if (f.type.valid() && !f.type.Named()->IsInputType()) {
        Report("The type of " + t.name + "." + f.name + " must be Input Type but got: " + f.type.ToString() + ".", {f.loc});
      }
      if (f.IsRequired() && f.deprecation_reason) {
        Report("Required input field " + t.name + "." + f.name + " cannot be deprecated.", {f.loc});
      }
    }
  }

  // Input objects that cannot be given because a chain of non-null fields
  // leads back to them. Depth-first with an explicit stack, so a long chain
  // of input types cannot exhaust the machine stack.
  void InputCycles() {
    // Shared by all roots, so each input object is expanded once however many chains reach it.
    std::unordered_set<const NamedType*> visited;
    for (const NamedType* root : s_.Types()) {
      if (root->kind != TypeKind::InputObject || visited.count(root)) continue;
      struct Frame {
        const NamedType* type;
        size_t next;
      };
      std::vector<Frame> stack{{root, 0}};
      std::vector<const InputValue*> path;
      // Maps each type on the stack to the position in path where the chain leaving it starts. The
      // path holds the fields followed so far, one fewer than the stack has frames, as the root
      // was reached by none.
      std::unordered_map<const NamedType*, size_t> index_on_path{{root, 0}};
      visited.insert(root);
      while (!stack.empty()) {
        Frame& fr = stack.back();
        if (fr.next >= fr.type->input_fields.size()) {
          // Leaving a type takes it off the path, so meeting it later through another chain is not
          // mistaken for a cycle. Popping the root finds path already empty.
          index_on_path.erase(fr.type);
          stack.pop_back();
          if (!path.empty()) path.pop_back();
          continue;
        }
        const InputValue& f = fr.type->input_fields[fr.next++];
        // Only a non-null field that names an input object directly can force endless nesting. A
        // nullable field can be null, and a list such as [A!]! can be empty, so both break the
        // chain.
        if (!f.type.IsNonNull() || !f.type.OfType().IsNamed() || f.type.Named()->kind != TypeKind::InputObject) continue;
        const NamedType* next = f.type.Named();
        auto on_path = index_on_path.find(next);
        if (on_path != index_on_path.end()) {
          std::string names;
          std::vector<SourceLocation> locs;
          // For A { b: B! }, B { c: C! } and C { b: B! }, starting at A, path is b, c and B has
          // index 1. The field C.b closes the cycle, so the names are "c.b"; the step from A into
          // B is left out.
          for (size_t i = on_path->second; i < path.size(); ++i) {
            names += path[i]->name + ".";
            locs.push_back(path[i]->loc);
          }
          names += f.name;
          locs.push_back(f.loc);
          Report("Cannot reference Input Object \"" + next->name +
                     "\" within itself through a series of non-null fields: \"" + names + "\".",
                 locs);
          continue;
        }
        // Seen earlier but no longer on the path: its own fields were already followed, so going
        // in again would only repeat work and reports.
        if (visited.count(next)) continue;
        visited.insert(next);
        path.push_back(&f);
        // Set after the push, so the index points just past the field that led here, to the first
        // field leaving this type.
        index_on_path[next] = path.size();
        // This may reallocate the stack and invalidate fr, so fr must not be used after it. The
        // pointer to f stays good because it refers to the schema's own field list.
        stack.push_back(Frame{next, 0});
      }
    }
  }

  const Schema& s_;
  std::vector<GraphQLError> errors_;
};

}  // namespace

std::vector<GraphQLError> ValidateSchema(const Schema& schema) { return SchemaValidator(schema).Run(); }

}  // namespace nw::graphql
