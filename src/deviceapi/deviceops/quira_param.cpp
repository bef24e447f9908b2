// The parameter interface: list, update and add over text lines, and the
// definitions as an XML schema.

#include <pugixml.hpp>

#include "deviceapi/deviceops/quira.hpp"
#include "deviceapi/deviceops/xml.hpp"
#include "deviceapi/quira/form.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::quira {

namespace {

constexpr const char* kParam = "/vexo-cgi/param.cgi";
// Deeper group nesting than any parameter name has is refused.
constexpr int kMaxGroupDepth = 64;

// An error answer of the parameter interface: it begins with "#" and speaks
// of an error or a failure.
bool IsErrorAnswer(std::string_view s) {
  std::string lower = ToLower(s);
  return lower.starts_with("#") &&
         (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos);
}

// An error whose text is the device's answer as it stands.
Error AnswerError(std::string_view answer) { return Error(std::string(answer)); }

Result<std::string> ParamRequest(const Context& ctx, const Client& c, const Values& values) {
  auto resp = c.Fetch(ctx, std::string(kParam) + "?" + EncodeValues(values), "GET");
  if (!resp) return Unexpected(resp.error());
  return std::move(resp->Body);
}

Result<void> ParamChange(const Context& ctx, const Client& c, std::string_view action, const Values& values) {
  Values v = values;
  v.emplace("action", std::string(action));
  auto answer = ParamRequest(ctx, c, v);
  if (!answer) return Unexpected(answer.error());
  if (IsErrorAnswer(*answer)) return Unexpected(AnswerError(*answer));
  return {};
}

Result<ParamGroup> ReadGroup(const pugi::xml_node& node, int depth) {
  if (depth > kMaxGroupDepth) return Err("XML groups nested deeper than %d levels", kMaxGroupDepth);
  ParamGroup g;
  g.Name = node.attribute("name").value();
  if (pugi::xml_node child = node.child("group")) {
    auto sub = ReadGroup(child, depth + 1);
    if (!sub) return Unexpected(sub.error());
    g.Group.push_back(std::move(*sub));
  }
  if (pugi::xml_node p = node.child("parameter")) {
    Parameter param;
    param.Name = p.attribute("name").value();
    if (pugi::xml_attribute v = p.attribute("value")) param.Value = v.value();
    if (pugi::xml_node t = p.child("type")) {
      ParamType type;
      if (pugi::xml_node e = t.child("enum")) {
        std::vector<std::string> entries;
        for (pugi::xml_node entry = e.child("entry"); entry; entry = entry.next_sibling("entry"))
          entries.emplace_back(entry.attribute("value").value());
        type.Enum = std::move(entries);
      }
      if (pugi::xml_node b = t.child("int"))
        type.Bounds = ParamBounds{b.attribute("min").value(), b.attribute("max").value()};
      param.Type = std::move(type);
    }
    g.Param = std::move(param);
  }
  return g;
}

}  // namespace

std::string EncodeValues(const Values& values) {
  nw::quira::Form form;
  for (const auto& [name, value] : values) form.Add(name, value);
  return form.EncodeSorted();
}

Result<std::pair<std::string, std::string>> paramKeyValue(std::string_view line) {
  if (IsErrorAnswer(line)) return Unexpected(AnswerError(line));
  std::string_view t = TrimSpace(line);
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return Err("missing separator");
  return std::pair<std::string, std::string>(t.substr(0, eq), t.substr(eq + 1));
}

Result<std::map<std::string, std::string>> paramLines(std::string_view answer) {
  std::map<std::string, std::string> out;
  for (auto& line : Split(TrimSpace(answer), "\n")) {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    auto kv = paramKeyValue(l);
    if (!kv) return Unexpected(kv.error());
    out[kv->first] = std::move(kv->second);
  }
  return out;
}

Result<std::string> ParamListValue(const Context& ctx, const Client& c, std::string_view name) {
  auto answer = ParamRequest(ctx, c, {{"action", "list"}, {"group", std::string(name)}});
  if (!answer) return Unexpected(answer.error());
  auto kv = paramKeyValue(*answer);
  if (!kv) return Unexpected(kv.error());
  if (kv->first != name) return Unexpected(AnswerError(*answer));
  return std::move(kv->second);
}

Result<std::map<std::string, std::string>> ParamListValues(const Context& ctx, const Client& c,
                                                           const std::vector<std::string>& names) {
  auto answer = ParamRequest(ctx, c, {{"action", "list"}, {"group", Join(names, ",")}});
  if (!answer) return Unexpected(answer.error());
  if (IsErrorAnswer(*answer)) return Unexpected(AnswerError(*answer));
  auto values = paramLines(*answer);
  if (!values) return Unexpected(values.error());
  for (const auto& name : names)
    if (!values->count(name)) return Unexpected(AnswerError(*answer));
  return values;
}

Result<std::map<std::string, std::string>> ParamListValuesFromGroup(const Context& ctx, const Client& c,
                                                                    std::string_view group) {
  auto answer = ParamRequest(ctx, c, {{"action", "list"}, {"group", std::string(group)}});
  if (!answer) return Unexpected(answer.error());
  if (IsErrorAnswer(*answer)) return Unexpected(AnswerError(*answer));
  return paramLines(*answer);
}

Result<void> ParamUpdate(const Context& ctx, const Client& c, const Values& values) {
  return ParamChange(ctx, c, "update", values);
}

Result<void> ParamAdd(const Context& ctx, const Client& c, const Values& values) {
  return ParamChange(ctx, c, "add", values);
}

std::optional<std::vector<std::string>> Parameter::Options() const {
  if (!Type || !Type->Enum) return std::nullopt;
  return Type->Enum;
}

std::optional<ParamBounds> Parameter::Bounds() const {
  if (!Type || !Type->Bounds) return std::nullopt;
  return Type->Bounds;
}

Result<ParameterDefinitions> ParseParameterDefinitions(std::string_view xml) {
  auto doc = xml::Load(xml, /*latin1Allowed=*/true);
  if (!doc) return Unexpected(doc.error());
  ParameterDefinitions defs;
  if (pugi::xml_node g = (*doc)->document_element().child("group")) {
    auto group = ReadGroup(g, 1);
    if (!group) return Unexpected(group.error());
    defs.Group = std::move(*group);
  }
  return defs;
}

Result<Parameter> FindParameter(const ParameterDefinitions& defs, std::string_view name) {
  std::vector<std::string> parts = Split(name, ".");
  if (parts.size() < 2 || !defs.Group || defs.Group->Name != parts[0]) return Err("parameter not found");
  const ParamGroup* g = &*defs.Group;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (g->Group.empty() || g->Group.front().Name != parts[i]) return Err("parameter not found");
    g = &g->Group.front();
  }
  if (!g->Param || g->Param->Name != parts.back()) return Err("parameter not found");
  return *g->Param;
}

Result<Parameter> ParamListDefinitions(const Context& ctx, const Client& c, std::string_view name) {
  auto answer = ParamRequest(ctx, c, {{"action", "listdefinitions"}, {"listformat", "xmlschema"}, {"group", std::string(name)}});
  if (!answer) return Unexpected(answer.error());
  auto defs = ParseParameterDefinitions(*answer);
  if (!defs) return Unexpected(defs.error());
  return FindParameter(*defs, name);
}

Result<std::vector<std::string>> ParamListDefinitionsEntries(const Context& ctx, const Client& c,
                                                             std::string_view name) {
  auto p = ParamListDefinitions(ctx, c, name);
  if (!p) return Unexpected(p.error());
  auto options = p->Options();
  if (!options) return Err("parameter value not found");
  return std::move(*options);
}

Result<ParamBounds> ParamListDefinitionsBounds(const Context& ctx, const Client& c, std::string_view name) {
  auto p = ParamListDefinitions(ctx, c, name);
  if (!p) return Unexpected(p.error());
  auto bounds = p->Bounds();
  if (!bounds) return Err("values not found");
  return std::move(*bounds);
}

}  // namespace nw::deviceops::quira
