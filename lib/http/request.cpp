/*
 * Implements what handlers ask of a request, the stock answers (errors, not found, redirects) and
 * the assembly of middleware chains. Body and context follow one pattern: a middleware's override
 * wins, then the source that delivered the request, then an empty default. The stock answers set
 * their fields before WriteHeader and write the body after it.
 */
#include "http/request.hpp"

#include "http/handler.hpp"
#include "http/response.hpp"
#include "util/strings.hpp"

namespace nw::http {

BodyReader& Request::Body() {
  if (body_override_) return *body_override_;
  if (source_) return source_->Body();
  // The default is stored in the request, so the returned reference stays valid and later calls
  // read from the same body.
  body_override_ = httpclient::StringBody(std::string());
  return *body_override_;
}

void Request::SetBodyLimit(uint64_t n) {
  if (source_) source_->SetBodyLimit(n);
}

const Context& Request::Ctx() {
  if (ctx_override_) return *ctx_override_;
  if (source_) return source_->Ctx();
  ctx_override_ = Context::Background();
  return *ctx_override_;
}

const std::any* Request::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string_view a = Header.Get("Authorization");
  if (a.size() < 6 || !EqualFold(a.substr(0, 6), "Basic ")) return std::nullopt;
  auto dec = Base64Decode(a.substr(6));
  if (!dec) return std::nullopt;
  // Only the first colon separates, so a password may contain more: "user:a:b" gives "user" and
  // "a:b".
  size_t colon = dec->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(dec->substr(0, colon), dec->substr(colon + 1));
}

bool Request::IsWebSocketUpgrade() const {
  return Method == "GET" && HasToken(Header, "Upgrade", "websocket") && HasToken(Header, "Connection", "upgrade");
}

// True means that the connection ends after this request. HTTP/1.0 closes unless the client asks
// for keep-alive; other versions stay open unless it names "close".
bool Request::WantsClose() const {
  if (ProtoMajor == 1 && ProtoMinor == 0) return !HasToken(Header, "Connection", "keep-alive");
  return HasToken(Header, "Connection", "close");
}

std::string Request::RemoteIP() const {
  std::string_view a = RemoteAddr;
  // IPv6 addresses hold colons themselves, so the brackets mark the end: in "[::1]:53211" the "]"
  // is at 4, and 3 characters from index 1 give "::1".
  if (!a.empty() && a[0] == '[') {
    size_t e = a.find(']');
    return std::string(a.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  size_t c = a.rfind(':');
  return std::string(c == std::string_view::npos ? a : a.substr(0, c));
}

const Error ErrBodyNotAllowed = Error::Sentinel("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::Sentinel("http: wrote more than the declared Content-Length");
const Error ErrHijacked = Error::Sentinel("http: connection has been hijacked");
const Error ErrNotHijackable = Error::Sentinel("http: hijack not supported by this response writer");

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  // A length set for the answer that this one replaces would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, StatusNotFound, "404 page not found"); }

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  std::string loc(location);
  // Only a location with neither "://" nor a leading slash is resolved. For the request path
  // "/a/b" and location "c", the directory is "/a/" and CleanPath receives "/a/c".
  if (loc.find("://") == std::string::npos && (loc.empty() || loc[0] != '/')) {
    std::string dir = r.URL.Path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    loc = CleanPath(dir + loc);
  }
  // Noted before the fields change: a content type that is already set means the caller supplies
  // its own body, so neither the type nor the HTML link is added. HEAD gets the type but no body.
  bool had_ct = w.Header().Has("Content-Type");
  w.Header().Set("Location", loc);
  if (!had_ct && (r.Method == "GET" || r.Method == "HEAD")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_ct && r.Method == "GET") {
    std::string esc;
    // The location goes into a quoted HTML attribute, so characters that could end the attribute
    // or open a tag are escaped.
    for (char c : loc) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    (void)w.Write("<a href=\"" + esc + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

Handler Chain(const std::vector<Middleware>& middleware, Handler h) {
  // Wrapping runs from the last entry to the first, so the list {A, B} becomes A(B(h)) and A sees
  // the request first.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace nw::http
