/*
 * Splits a raw request target into path and query, looks up headers and form fields, and builds
 * answers. SplitTarget has to run before path or QueryFields are used, since path and query stay
 * empty until then. The Json, Xml and NotFound builders end in Text, so they differ only in
 * status, body and content type.
 */
#include "devicesim/exchange.hpp"

#include <pugixml.hpp>

#include <sstream>

#include "util/strings.hpp"

namespace nw::devicesim {

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Fields Request::FormFields() const {
  Fields fields = QueryFields();
  if (!body.empty()) {
    Fields more = ParseForm(body);
    fields.insert(fields.end(), more.begin(), more.end());
  }
  return fields;
}

void Request::SplitTarget() {
  std::string_view t = target;
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // Decoding comes after the cut at "?", so an encoded %3F stays in the path, and before the
  // folding, so slashes written as %2F are folded too.
  std::string decoded = PercentDecode(raw_path, false);
  // The web server folds repeated slashes, so "//vexo-cgi//x.cgi" reaches
  // the same CGI as "/vexo-cgi/x.cgi".
  std::string folded;
  for (char c : decoded) {
    // An empty result counts as ending in a slash, which drops the leading ones. One trailing
    // slash stays: "/a//b/" becomes "a/b/".
    if (c == '/' && (folded.empty() || folded.back() == '/')) continue;
    folded.push_back(c);
  }
  path = folded;
}

Response Response::Text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::Json(const std::string& body) { return Text(200, body, "application/json"); }

Response Response::Xml(std::string body) { return Text(200, std::move(body), "text/xml"); }

Response Response::Xml(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ");
  return Xml(out.str());
}

Response Response::NotFound() {
  return Text(404,
              "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1>"
              "<p>The requested URL was not found on this server.</p></body></html>\n",
              "text/html");
}

}  // namespace nw::devicesim
