// The parameter CGI ("vexo-cgi/param.cgi" and "vexo-cgi/admin/param.cgi"):
// list, update, add (from a template), remove and listdefinitions. Answers
// are text lines "name=value"; refusals begin with "# Error: ".

#include <pugixml.hpp>

#include <sstream>

#include "devicesim/cgi.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

constexpr const char* kStreamProfile = "StreamProfile";

Response ParamError(const std::string& text) { return Response::Text(200, "# Error: " + text + "\n"); }

// A listed group or parameter item: a parameter named as asked answers with
// that name; a group answers with the full "root." names of its members; an
// unknown item answers with an error line in its place.
Response List(const Device& dev, const std::string* group) {
  std::string out;
  if (group == nullptr || group->empty()) {
    for (const auto& p : dev.params.All()) out += "root." + p.name + "=" + p.value + "\n";
    return Response::Text(200, out);
  }
  for (const auto& item : Split(*group, ",")) {
    std::string key(StripRoot(item));
    if (const Param* p = key.empty() ? nullptr : dev.params.Find(key)) {
      out += item + "=" + p->value + "\n";
      continue;
    }
    auto members = key.empty() ? std::vector<const Param*>{} : dev.params.Group(key == "root" ? "" : key);
    if (members.empty()) out += "# Error: Error -1 getting param in group '" + item + "'\n";
    for (const Param* p : members) out += "root." + p->name + "=" + p->value + "\n";
  }
  return Response::Text(200, out);
}

bool IgnoredField(const std::string& name) { return name == "action" || name == "usergroup" || name == "responseformat"; }

Response Update(Device& dev, const Fields& fields) {
  bool any = false;
  for (const auto& [name, value] : fields) {
    if (IgnoredField(name)) continue;
    any = true;
    std::string key(StripRoot(name));
    if (dev.params.Set(key, value) != ParamStore::SetResult::kOk) {
      return ParamError("Error setting 'root." + key + "' to '" + value + "'!");
    }
  }
  if (!any) return ParamError("No parameters to update");
  return Response::Text(200, "OK\n");
}

// "add" with the stream profile template: the device picks the next free
// group S<n> and fills it from the "StreamProfile.S.<field>" values.
Response Add(Device& dev, const Fields& fields) {
  const std::string* tmpl = FindField(fields, "template");
  const std::string* group = FindField(fields, "group");
  if (tmpl == nullptr || *tmpl != "streamprofile" || group == nullptr || StripRoot(*group) != kStreamProfile ||
      !dev.GetModel().has_image) {
    return ParamError("Error -1 adding group '" + (group != nullptr ? *group : std::string()) + "'");
  }
  std::string name, description, parameters;
  for (const auto& [k, v] : fields) {
    std::string key(StripRoot(k));
    if (key == "StreamProfile.S.Name") name = v;
    if (key == "StreamProfile.S.Description") description = v;
    if (key == "StreamProfile.S.Parameters") parameters = v;
  }
  int max = std::stoi(dev.params.Value("StreamProfile.MaxGroups").empty() ? "26" : dev.params.Value("StreamProfile.MaxGroups"));
  int free_group = -1, used = 0;
  for (int n = 0; n < 1000; ++n) {
    if (dev.params.Find("StreamProfile.S" + std::to_string(n) + ".Name") != nullptr) {
      ++used;
      if (dev.params.Value("StreamProfile.S" + std::to_string(n) + ".Name") == name) {
        return ParamError("Error adding group 'StreamProfile': the name " + name + " is already used");
      }
    } else if (free_group < 0) {
      free_group = n;
    }
  }
  if (name.empty() || name.size() > 25) return ParamError("Error adding group 'StreamProfile': invalid name");
  if (used >= max) return ParamError("Error adding group 'StreamProfile': the maximum number of groups is reached");
  std::string g = "StreamProfile.S" + std::to_string(free_group);
  dev.params.Put(g + ".Name", name, ParamDef::String(25));
  dev.params.Put(g + ".Description", description, ParamDef::String(64));
  dev.params.Put(g + ".Parameters", parameters, ParamDef::String(1024));
  return Response::Text(200, "S" + std::to_string(free_group) + " OK\n");
}

Response Remove(Device& dev, const std::string* group) {
  if (group == nullptr) return ParamError("Error -1 removing group ''");
  std::string key(StripRoot(*group));
  // Only instances of a template can be removed.
  if (key.rfind("StreamProfile.S", 0) != 0 || !dev.params.HasGroup(key)) {
    return ParamError("Error -1 removing group '" + *group + "'");
  }
  dev.params.RemoveGroup(key);
  return Response::Text(200, "OK\n");
}

void AddType(pugi::xml_node param, const ParamDef& def) {
  pugi::xml_node type = param.append_child("type");
  if (def.readonly) type.append_attribute("readonly") = "true";
  switch (def.kind) {
    case ParamDef::Kind::kString: {
      pugi::xml_node s = type.append_child("string");
      s.append_attribute("maxlen") = static_cast<unsigned long long>(def.max_len);
      break;
    }
    case ParamDef::Kind::kEnum: {
      pugi::xml_node e = type.append_child("enum");
      for (const auto& v : def.entries) e.append_child("entry").append_attribute("value") = v.c_str();
      break;
    }
    case ParamDef::Kind::kInt: {
      pugi::xml_node i = type.append_child("int");
      i.append_attribute("min") = std::to_string(def.min).c_str();
      i.append_attribute("max") = std::to_string(def.max).c_str();
      break;
    }
  }
}

pugi::xml_node ChildGroup(pugi::xml_node parent, const std::string& name) {
  for (pugi::xml_node g = parent.child("group"); g; g = g.next_sibling("group")) {
    if (name == g.attribute("name").value()) return g;
  }
  pugi::xml_node g = parent.append_child("group");
  g.append_attribute("name") = name.c_str();
  return g;
}

// Adds one parameter under the groups of its dotted name. The tree starts
// at "root" when the request named it, otherwise at the first part of the
// name asked for.
void AddDefinition(pugi::xml_node top, const Param& p, bool with_root) {
  std::vector<std::string> parts = Split(p.name, ".");
  pugi::xml_node node = with_root ? ChildGroup(top, "root") : top;
  for (size_t i = 0; i + 1 < parts.size(); ++i) node = ChildGroup(node, parts[i]);
  pugi::xml_node param = node.append_child("parameter");
  param.append_attribute("name") = parts.back().c_str();
  param.append_attribute("value") = p.value.c_str();
  AddType(param, p.def);
}

Response ListDefinitions(const Device& dev, const std::string* format, const std::string* group) {
  if (format == nullptr || *format != "xmlschema") return ParamError("Error -1 unsupported list format");
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("parameterDefinitions");
  root.append_attribute("version") = "1.0";
  root.append_attribute("model") = dev.GetModel().prod_nbr.c_str();
  root.append_attribute("firmwareVersion") = dev.firmware.active.c_str();
  std::vector<std::string> items = group == nullptr || group->empty() ? std::vector<std::string>{"root"} : Split(*group, ",");
  for (const auto& item : items) {
    std::string key(StripRoot(item));
    bool with_root = item == "root" || item.rfind("root.", 0) == 0;
    if (const Param* p = dev.params.Find(key)) {
      AddDefinition(root, *p, with_root);
      continue;
    }
    auto members = dev.params.Group(key == "root" ? "" : key);
    if (members.empty()) return ParamError("Error -1 getting param in group '" + item + "'");
    for (const Param* p : members) AddDefinition(root, *p, with_root);
  }
  const std::string& enc = dev.variants.param_encoding;
  bool latin1 = EqualFold(enc, "iso-8859-1");
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"" << enc << "\"?>\n";
  doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration,
           latin1 ? pugi::encoding_latin1 : pugi::encoding_utf8);
  return Response::Xml(out.str());
}

}  // namespace

Response ParamCgi(CgiCall& c) {
  Fields f = c.req.FormFields();
  const std::string* action = FindField(f, "action");
  if (action == nullptr) return ParamError("No action specified");
  if (*action == "list") return List(c.dev, FindField(f, "group"));
  if (*action == "listdefinitions") return ListDefinitions(c.dev, FindField(f, "listformat"), FindField(f, "group"));
  if (c.level < Level::kAdmin) return Forbidden();
  if (*action == "update") return Update(c.dev, f);
  if (*action == "add") return Add(c.dev, f);
  if (*action == "remove") return Remove(c.dev, FindField(f, "group"));
  return ParamError("Unknown action");
}

}  // namespace nw::devicesim
