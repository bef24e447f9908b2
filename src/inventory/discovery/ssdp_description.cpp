#include "inventory/discovery/ssdp_description.hpp"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <vector>

#include <pugixml.hpp>

#include "util/format.hpp"

namespace nw::discovery::ssdp {

namespace {

constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxPathBytes = 1 << 20;

// The local part of "prefix:name"; a name with an empty side keeps its
// colon.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

// The element's last piece of character data (text or CDATA).
std::string_view LastCharacterData(const pugi::xml_node& element) {
  for (pugi::xml_node c = element.last_child(); c; c = c.previous_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return c.value();
  return {};
}

std::unique_ptr<RE2> Pattern(std::string_view p) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // device texts are bytes, not always UTF-8
  o.set_log_errors(false);
  return std::make_unique<RE2>(p, o);
}

// One entry of the field table.
struct parser {
  std::string path;
  std::unique_ptr<RE2> fieldValidationParser;  // none: any value
  std::string fieldName;
  std::string xmlDevice::*field;
};

// Built once, in field order.
const std::vector<parser>& compileParsers() {
  static const std::vector<parser> table = [] {
    std::vector<parser> t;
    auto add = [&](std::string path, std::string_view pattern, std::string name, std::string xmlDevice::*field) {
      t.push_back({std::move(path), pattern.empty() ? nullptr : Pattern(pattern), std::move(name), field});
    };
    add("/root/device/friendlyName", "", "FriendlyName", &xmlDevice::FriendlyName);
    add("/root/device/manufacturer", "", "Manufacturer", &xmlDevice::Manufacturer);
    add("/root/device/modelDescription", "", "ModelDescription", &xmlDevice::ModelDescription);
    add("/root/device/modelName", "", "ModelName", &xmlDevice::ModelName);
    add("/root/device/modelNumber", "", "ModelNumber", &xmlDevice::ModelNumber);
    add("/root/device/serialNumber", "([0-9A-Fa-f]){12}", "SerialNumber", &xmlDevice::SerialNumber);
    add("/root/device/presentationURL", "https?://.*/", "PresentationURL", &xmlDevice::PresentationURL);
    return t;
  }();
  return table;
}

}  // namespace

Result<std::map<std::string, std::string>> parseXMLForXPath(std::string_view document) {
  pugi::xml_document doc;
  // Whitespace-only text is kept: it is character data like any other.
  unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
  std::map<std::string, std::string> values;
  // Text without any element is a document without paths.
  if (parsed.status == pugi::status_no_document_element) return values;
  if (!parsed) return Err("XML syntax error at offset %d: %s", static_cast<int64_t>(parsed.offset), parsed.description());

  size_t pathBytes = 0;
  std::string path;
  std::vector<size_t> open;  // length of `path` before each open element
  auto leave = [&] {
    path.resize(open.back());
    open.pop_back();
  };
  // Document order, without recursion: elements of the same path replace
  // each other in the order they end, which for elements that do not nest
  // is the order they start.
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      open.push_back(path.size());
      if (open.size() > kMaxDepth) return Err("XML nesting deeper than %d elements", static_cast<int64_t>(kMaxDepth));
      path += '/';
      path += LocalName(n.name());
      auto [it, added] = values.insert_or_assign(path, std::string(LastCharacterData(n)));
      if (added) pathBytes += it->first.size();
      if (pathBytes > kMaxPathBytes)
        return Err("XML names more than %d bytes of element paths", static_cast<int64_t>(kMaxPathBytes));
      if (pugi::xml_node c = n.first_child()) {
        n = c;
        continue;
      }
      leave();
    }
    while (n) {
      if (pugi::xml_node s = n.next_sibling()) {
        n = s;
        break;
      }
      n = n.parent();
      if (!n || n.type() != pugi::node_element) {
        n = pugi::xml_node();
        break;
      }
      leave();
    }
  }
  return values;
}

Result<xmlDevice> parseSSDPXml(std::string_view document) {
  auto values = parseXMLForXPath(document);
  if (!values) return Unexpected(values.error());
  xmlDevice d;
  for (const auto& e : compileParsers()) {
    auto it = values->find(e.path);
    if (it == values->end()) return Err("missing value for field %s in XML", e.fieldName);
    if (e.fieldValidationParser && !RE2::PartialMatch(it->second, *e.fieldValidationParser))
      return Err("invalid value %s for field %s in XML", it->second, e.fieldName);
    d.*e.field = it->second;
  }
  return d;
}

}  // namespace nw::discovery::ssdp
