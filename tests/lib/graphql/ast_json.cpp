/*
 * Turns a parsed GraphQL document into a JSON tree by recursive descent. AstJSON hands each
 * definition to DefinitionJ, which tests for the kinds of definition in turn and calls the smaller
 * builders for selections, types, values and directives. Nodes are objects with a "kind" and, with
 * few exceptions, a "loc" of [line, column]. Lists are written even when empty, while an absent
 * optional part leaves its key out. The builders share no state and copy text into the JSON, so
 * the result does not refer back to the document.
 */
#include "lib/graphql/ast_json.hpp"

namespace nw::graphql::testing {

using nlohmann::json;

namespace {

json Loc(SourceLocation l) { return json::array({l.line, l.column}); }

json NameJ(const ast::Name& n, bool with_loc = true) {
  json j{{"kind", "Name"}, {"value", std::string(n.value)}};
  if (with_loc) j["loc"] = Loc(n.loc);
  return j;
}

// A named type is nothing but its name, so the outer node and the Name inside it carry the same
// location.
json NamedTypeJ(const ast::Name& n) { return json{{"kind", "NamedType"}, {"name", NameJ(n)}, {"loc", Loc(n.loc)}}; }

// Declared early because lists nest: ValueJ calls ValuesJ, which calls ValueJ again.
json ValueJ(const ast::Value& v);

json ValuesJ(const std::vector<ast::Value>& vs) {
  // A default json is null, so starting from an explicit array is what makes an empty list come
  // out as []. The other list builders do the same.
  json a = json::array();
  for (const auto& v : vs) a.push_back(ValueJ(v));
  return a;
}

// Each case assigns the whole of j, so the location can only be added after the switch; set
// earlier, it would be overwritten.
json ValueJ(const ast::Value& v) {
  json j;
  switch (v.kind) {
    case ast::ValueKind::Variable:
      // The Name is built by hand instead of with NameJ because it gets no loc here; the Variable
      // alone receives one, after the switch.
      j = {{"kind", "Variable"}, {"name", {{"kind", "Name"}, {"value", std::string(v.text)}}}};
      break;
    case ast::ValueKind::Int:
      // Numbers are kept as text, not as JSON numbers, so no digit is rounded away before the
      // comparison.
      j = {{"kind", "IntValue"}, {"value", std::string(v.text)}};
      break;
    case ast::ValueKind::Float:
      j = {{"kind", "FloatValue"}, {"value", std::string(v.text)}};
      break;
    case ast::ValueKind::String:
      j = {{"kind", "StringValue"}, {"value", std::string(v.text)}, {"block", v.block}};
      break;
    case ast::ValueKind::Boolean:
      j = {{"kind", "BooleanValue"}, {"value", v.boolean}};
      break;
    case ast::ValueKind::Null:
      j = {{"kind", "NullValue"}};
      break;
    case ast::ValueKind::Enum:
      j = {{"kind", "EnumValue"}, {"value", std::string(v.text)}};
      break;
    case ast::ValueKind::List:
      j = {{"kind", "ListValue"}, {"values", ValuesJ(v.list)}};
      break;
    case ast::ValueKind::Object: {
      json fields = json::array();
      for (const auto& f : v.fields) {
        fields.push_back({{"kind", "ObjectField"}, {"name", NameJ(f.name)}, {"value", ValueJ(f.value)}, {"loc", Loc(f.loc)}});
      }
      j = {{"kind", "ObjectValue"}, {"fields", fields}};
      break;
    }
  }
  j["loc"] = Loc(v.loc);
  return j;
}

json ArgumentsJ(const std::vector<ast::Argument>& args) {
  json a = json::array();
  for (const auto& arg : args) {
    // nlohmann reads a brace list as an object when each element is a pair that starts with a
    // string, and as an array otherwise. A bare value slipped in among the pairs would silently
    // turn the node into an array.
    a.push_back({{"kind", "Argument"}, {"name", NameJ(arg.name)}, {"value", ValueJ(arg.value)}, {"loc", Loc(arg.loc)}});
  }
  return a;
}

json DirectivesJ(const std::vector<ast::Directive>& ds) {
  json a = json::array();
  for (const auto& d : ds) {
    a.push_back({{"kind", "Directive"}, {"name", NameJ(d.name)}, {"arguments", ArgumentsJ(d.arguments)}, {"loc", Loc(d.loc)}});
  }
  return a;
}

// Wrappers are followed from the outside in: [String!]! gives NonNullType, ListType, NonNullType
// and then NamedType. List and NonNull types must have their inner type set, since it is
// dereferenced without a test.
json TypeJ(const ast::Type& t) {
  switch (t.kind) {
    case ast::Type::Kind::Named:
      return NamedTypeJ(t.name);
    case ast::Type::Kind::List:
      return {{"kind", "ListType"}, {"type", TypeJ(*t.of)}, {"loc", Loc(t.loc)}};
    case ast::Type::Kind::NonNull:
      return {{"kind", "NonNullType"}, {"type", TypeJ(*t.of)}, {"loc", Loc(t.loc)}};
  }
  // Reached only for a kind outside the enum, and gives a JSON null.
  return {};
}

// Declared early because fields and inline fragments hold selection sets of their own.
json SelectionSetJ(const ast::SelectionSet& s);

// Whatever is neither a field nor a spread is taken to be an inline fragment and dereferenced. A
// new kind of selection would need its branch before that point.
json SelectionJ(const ast::Selection& sel) {
  if (const auto* f = sel.AsField()) {
    json j{{"kind", "Field"},
           {"name", NameJ(f->name)},
           {"arguments", ArgumentsJ(f->arguments)},
           {"directives", DirectivesJ(f->directives)},
           {"loc", Loc(f->loc)}};
    if (f->alias) j["alias"] = NameJ(*f->alias);
    // A leaf field such as id has no selectionSet key at all, instead of one with an empty list.
    if (!f->selection_set.empty()) j["selectionSet"] = SelectionSetJ(f->selection_set);
    return j;
  }
  if (const auto* s = sel.AsFragmentSpread()) {
    return {{"kind", "FragmentSpread"}, {"name", NameJ(s->name)}, {"directives", DirectivesJ(s->directives)}, {"loc", Loc(s->loc)}};
  }
  const auto* i = sel.AsInlineFragment();
  json j{{"kind", "InlineFragment"},
         {"directives", DirectivesJ(i->directives)},
         {"selectionSet", SelectionSetJ(i->selection_set)},
         {"loc", Loc(i->loc)}};
  // The condition may be missing, as in "... @include(if: $x) { a }", and then so is the key.
  if (i->type_condition) j["typeCondition"] = NamedTypeJ(*i->type_condition);
  return j;
}

json SelectionSetJ(const ast::SelectionSet& s) {
  json a = json::array();
  for (const auto& sel : s.selections) a.push_back(SelectionJ(sel));
  return {{"kind", "SelectionSet"}, {"selections", a}, {"loc", Loc(s.loc)}};
}

// Adds the key only if there is a description. nlohmann::json sorts object keys by default, so
// adding it after the others does not change the result.
void Describe(json& j, const std::optional<ast::Description>& d) {
  if (d) j["description"] = {{"kind", "StringValue"}, {"value", std::string(d->value)}, {"block", d->block}, {"loc", Loc(d->loc)}};
}

// Serves arguments of fields and directives as well as the fields of input objects, which share
// one node kind in GraphQL.
json InputValuesJ(const std::vector<ast::InputValueDefinition>& vs) {
  json a = json::array();
  for (const auto& v : vs) {
    json j{{"kind", "InputValueDefinition"},
           {"name", NameJ(v.name)},
           {"type", TypeJ(v.type)},
           {"directives", DirectivesJ(v.directives)},
           {"loc", Loc(v.loc)}};
    Describe(j, v.description);
    if (v.default_value) j["defaultValue"] = ValueJ(*v.default_value);
    a.push_back(j);
  }
  return a;
}

json NamedTypesJ(const std::vector<ast::Name>& ns) {
  json a = json::array();
  for (const auto& n : ns) a.push_back(NamedTypeJ(n));
  return a;
}

// The extension flag only changes the name: "extend type" gives ObjectTypeExtension, with the same
// members as ObjectTypeDefinition.
const char* TypeKindName(ast::TypeDefinitionKind k, bool ext) {
  switch (k) {
    case ast::TypeDefinitionKind::Scalar: return ext ? "ScalarTypeExtension" : "ScalarTypeDefinition";
    case ast::TypeDefinitionKind::Object: return ext ? "ObjectTypeExtension" : "ObjectTypeDefinition";
    case ast::TypeDefinitionKind::Interface: return ext ? "InterfaceTypeExtension" : "InterfaceTypeDefinition";
    case ast::TypeDefinitionKind::Union: return ext ? "UnionTypeExtension" : "UnionTypeDefinition";
    case ast::TypeDefinitionKind::Enum: return ext ? "EnumTypeExtension" : "EnumTypeDefinition";
    case ast::TypeDefinitionKind::InputObject: return ext ? "InputObjectTypeExtension" : "InputObjectTypeDefinition";
  }
  return "";
}

json OperationTypesJ(const std::vector<ast::OperationTypeDefinition>& ops) {
  json a = json::array();
  for (const auto& o : ops) {
    a.push_back({{"kind", "OperationTypeDefinition"},
                 {"operation", std::string(OperationTypeName(o.operation))},
                 {"type", NamedTypeJ(o.type)},
                 {"loc", Loc(o.loc)}});
  }
  return a;
}

// The As calls are tried in turn, and what is left over is treated as a directive definition
// without a null test, so a new kind of definition must be handled before the end.
json DefinitionJ(const ast::Definition& d) {
  if (const auto* op = d.AsOperation()) {
    json vars = json::array();
    for (const auto& v : op->variables) {
      // The inner Variable takes the location of the whole definition, which begins at the
      // variable itself, and its Name has none.
      json vj{{"kind", "VariableDefinition"},
              {"variable", {{"kind", "Variable"}, {"name", {{"kind", "Name"}, {"value", std::string(v.variable.value)}}}, {"loc", Loc(v.loc)}}},
              {"type", TypeJ(v.type)},
              {"directives", DirectivesJ(v.directives)},
              {"loc", Loc(v.loc)}};
      if (v.default_value) vj["defaultValue"] = ValueJ(*v.default_value);
      vars.push_back(vj);
    }
    json j{{"kind", "OperationDefinition"},
           {"operation", std::string(OperationTypeName(op->operation))},
           {"variableDefinitions", vars},
           {"directives", DirectivesJ(op->directives)},
           {"selectionSet", SelectionSetJ(op->selection_set)},
           {"loc", Loc(op->loc)}};
    // An anonymous operation gets no name key.
    if (op->name) j["name"] = NameJ(*op->name);
    return j;
  }
  if (const auto* f = d.AsFragment()) {
    return {{"kind", "FragmentDefinition"},
            {"name", NameJ(f->name)},
            {"typeCondition", NamedTypeJ(f->type_condition)},
            {"directives", DirectivesJ(f->directives)},
            {"selectionSet", SelectionSetJ(f->selection_set)},
            {"loc", Loc(f->loc)}};
  }
  if (const auto* s = d.AsSchema()) {
    json j{{"kind", s->extension ? "SchemaExtension" : "SchemaDefinition"},
           {"directives", DirectivesJ(s->directives)},
           {"operationTypes", OperationTypesJ(s->operation_types)},
           {"loc", Loc(s->loc)}};
    Describe(j, s->description);
    return j;
  }
  if (const auto* t = d.AsType()) {
    json j{{"kind", TypeKindName(t->kind, t->extension)}, {"name", NameJ(t->name)}, {"directives", DirectivesJ(t->directives)}, {"loc", Loc(t->loc)}};
    Describe(j, t->description);
    // The kind decides which lists the node has; a scalar has none beyond its directives.
    switch (t->kind) {
      case ast::TypeDefinitionKind::Object:
      case ast::TypeDefinitionKind::Interface: {
        j["interfaces"] = NamedTypesJ(t->interfaces);
        json fields = json::array();
        for (const auto& f : t->fields) {
          json fj{{"kind", "FieldDefinition"},
                  {"name", NameJ(f.name)},
                  {"arguments", InputValuesJ(f.arguments)},
                  {"type", TypeJ(f.type)},
                  {"directives", DirectivesJ(f.directives)},
                  {"loc", Loc(f.loc)}};
          Describe(fj, f.description);
          fields.push_back(fj);
        }
        j["fields"] = fields;
        break;
      }
      case ast::TypeDefinitionKind::Union:
        j["types"] = NamedTypesJ(t->members);
        break;
      case ast::TypeDefinitionKind::Enum: {
        json values = json::array();
        for (const auto& v : t->values) {
          json vj{{"kind", "EnumValueDefinition"}, {"name", NameJ(v.name)}, {"directives", DirectivesJ(v.directives)}, {"loc", Loc(v.loc)}};
          Describe(vj, v.description);
          values.push_back(vj);
        }
        j["values"] = values;
        break;
      }
      case ast::TypeDefinitionKind::InputObject:
        // The key is the same as for object types, but the entries are InputValueDefinition nodes,
        // without arguments and with an optional default.
        j["fields"] = InputValuesJ(t->input_fields);
        break;
      case ast::TypeDefinitionKind::Scalar:
        break;
    }
    return j;
  }
  const auto* dd = d.AsDirective();
  json locs = json::array();
  // Locations such as FIELD are plain Name nodes, not NamedType nodes, because they are not types.
  for (const auto& l : dd->locations) locs.push_back(NameJ(l));
  json j{{"kind", "DirectiveDefinition"},
         {"name", NameJ(dd->name)},
         {"arguments", InputValuesJ(dd->arguments)},
         {"repeatable", dd->repeatable},
         {"locations", locs},
         {"loc", Loc(dd->loc)}};
  Describe(j, dd->description);
  return j;
}

}  // namespace

// Definitions keep their source order, and the Document node itself carries no loc.
json AstJSON(const Document& doc) {
  json defs = json::array();
  for (const auto& d : doc.definitions) defs.push_back(DefinitionJ(d));
  return {{"kind", "Document"}, {"definitions", defs}};
}

}  // namespace nw::graphql::testing
