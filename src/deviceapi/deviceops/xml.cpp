#include "deviceapi/deviceops/xml.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::xml {

std::string DeclaredEncoding(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text.starts_with("<?xml")) return "";
  std::string_view decl = text.substr(0, text.find("?>"));
  size_t p = decl.find("encoding");
  if (p == std::string_view::npos) return "";
  p += 8;
  auto skip = [&] {
    while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
  };
  skip();
  if (p >= decl.size() || decl[p] != '=') return "";
  ++p;
  skip();
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return "";
  char quote = decl[p++];
  size_t end = decl.find(quote, p);
  if (end == std::string_view::npos) return "";
  return std::string(decl.substr(p, end - p));
}

Result<std::unique_ptr<pugi::xml_document>> Load(std::string_view text, bool latin1Allowed) {
  std::string enc = DeclaredEncoding(text);
  pugi::xml_encoding encoding = pugi::encoding_utf8;
  if (!enc.empty() && !EqualFold(enc, "utf-8")) {
    if (!latin1Allowed) return Err("xml: encoding %q declared but Decoder.CharsetReader is nil", enc);
    if (enc != "iso-8859-1") return Err("unexpected response format");
    encoding = pugi::encoding_latin1;
  }
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result r = doc->load_buffer(text.data(), text.size(), pugi::parse_default, encoding);
  if (!r) return Err("XML syntax error at byte %d: %s", static_cast<int64_t>(r.offset), r.description());
  if (!doc->document_element()) return Err("EOF");
  return doc;
}

}  // namespace nw::deviceops::xml
