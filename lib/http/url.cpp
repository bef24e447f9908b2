/*
 * Splits URLs and request targets into a Url and puts them together again. Absolute URLs go
 * through libcurl's parser, request targets through a parser written here, and both store the path
 * with SetEscapedPath. That method keeps Path decoded and adds RawPath only when escaping Path
 * again would not give back the received text, so EscapedPath, RequestURI and String can reproduce
 * the original spelling. Query strings stay raw until ParseQuery decodes them.
 */
#include "http/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::http {
namespace {

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A "%" needs two hex digits behind it:
// "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end of the text is an error that quotes just
// those two characters.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        size_t n = std::min<size_t>(3, s.size() - i);
        return Err("invalid URL escape %q", std::string(s.substr(i, n)));
      }
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// What the text is escaped for. Path and Segment differ only in "/", which Path leaves alone and
// Segment turns into "%2F". Query escapes everything that is not unreserved, with a space written
// as "+".
enum class Mode { Path, Segment, Query };

bool ShouldEscape(unsigned char c, Mode m) {
  if (Unreserved(c)) return false;
  switch (m) {
    case Mode::Path:
      return !(c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '@');
    case Mode::Segment:
      return !(c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@');
    case Mode::Query:
      return true;
  }
  return true;
}

std::string Escape(std::string_view s, Mode m) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned: a negative char would give a negative index into hex. The
  // UTF-8 letter C3 A9 becomes "%C3%A9".
  for (unsigned char c : s) {
    if (m == Mode::Query && c == ' ') {
      out += '+';
    } else if (ShouldEscape(c, m)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A raw path is kept as written when it only holds characters that may stand
// unescaped in a path (sub-delimiters included) and valid escapes.
bool ValidEncodedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '/':
        continue;
      // Only the form is checked here. The two digits are then visited by the loop as ordinary
      // unreserved characters.
      case '%':
        if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) return false;
        continue;
      default:
        if (!Unreserved(c)) return false;
    }
  }
  return true;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns "" for a part the URL does not have as well as for a failed call; the caller cannot tell
// the two apart. The text belongs to libcurl, so it is copied and then released with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::Segment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::Query); }

std::string Url::EscapedPath() const {
  // RawPath is a public field and may be out of step after a caller changed Path, so it is used
  // only if it still decodes to Path. With Path "/a/b", a RawPath of "/a%2Fb" is returned as it
  // is; once Path is "/c", the result is "/c".
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    auto p = PathUnescape(RawPath);
    if (p && *p == Path) return RawPath;
  }
  return Escape(Path, Mode::Path);
}

std::string Url::RequestURI() const {
  std::string r = EscapedPath();
  if (r.empty()) r = "/";
  if (!RawQuery.empty()) {
    r += '?';
    r += RawQuery;
  }
  return r;
}

std::string Url::String() const {
  std::string r;
  if (!Scheme.empty()) {
    r += Scheme;
    r += "://";
  }
  if (!User.empty()) {
    r += Escape(User, Mode::Segment);
    r += '@';
  }
  r += Host;
  std::string p = EscapedPath();
  // Keeps a relative path from running into the host: host "h" and path "a" give "h/a".
  if (!p.empty() && p[0] != '/' && !Host.empty()) r += '/';
  r += p;
  if (!RawQuery.empty()) {
    r += '?';
    r += RawQuery;
  }
  return r;
}

std::string Url::Hostname() const {
  std::string_view h = Host;
  // An IPv6 address holds colons itself, so the brackets decide: "[::1]:8443" gives "::1". Without
  // brackets the text is cut at the last colon.
  if (!h.empty() && h[0] == '[') {
    size_t e = h.find(']');
    return std::string(h.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string Url::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t e = h.find(']');
    if (e == std::string_view::npos) return {};
    // The search for the port starts at the closing bracket, past the colons of the address.
    start = e;
  }
  size_t c = h.find(':', start);
  return c == std::string_view::npos ? std::string() : std::string(h.substr(c + 1));
}

Result<void> Url::SetEscapedPath(std::string_view escaped) {
  // Decoded before a field is touched, so a bad escape leaves the Url as it was.
  auto p = PathUnescape(escaped);
  if (!p) return Unexpected(p.error());
  Path = std::move(*p);
  RawPath.clear();
  // "/a%20b" comes back unchanged from Escape and needs no RawPath. "/a%2Fb" decodes to "/a/b",
  // which Escape writes with a plain slash, so the received form is kept.
  if (Escape(Path, Mode::Path) != escaped) RawPath.assign(escaped);
  return {};
}

Result<Url> ParseURL(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Err("parse %q: out of memory", std::string(text));
  std::string s(text);
  // Schemes that libcurl itself cannot transfer must pass, and dot segments must stay in the path.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Err("parse %q: %s", s, curl_url_strerror(rc));
  Url url;
  url.Scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  url.User = UrlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  char* pw = nullptr;
  // Read by hand rather than through UrlPart, since an empty password and no password have to be
  // told apart.
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &pw, CURLU_URLDECODE) == CURLUE_OK && pw) {
    url.Password = pw;
    url.HasPassword = true;
    curl_free(pw);
  }
  url.Host = UrlPart(u.get(), CURLUPART_HOST);
  std::string port = UrlPart(u.get(), CURLUPART_PORT);
  // libcurl gives the port only when the URL names one, so Host gets no default port.
  if (!port.empty()) url.Host += ":" + port;
  if (auto r = url.SetEscapedPath(UrlPart(u.get(), CURLUPART_PATH)); !r) return Err("parse %q: %w", s, r.error());
  url.RawQuery = UrlPart(u.get(), CURLUPART_QUERY);
  return url;
}

Result<Url> ParseRequestTarget(std::string_view target, bool is_connect) {
  Url url;
  if (target.empty()) return Err("empty request target");
  if (target.find('#') != std::string_view::npos) return Err("request target %q holds a fragment", std::string(target));
  if (target == "*") {
    url.Path = "*";
    return url;
  }
  // A CONNECT target that does not start with "/" is a bare authority and goes into Host
  // unchanged, as in "host:443".
  if (is_connect && target[0] != '/') {
    if (target.find_first_of("/?@") != std::string_view::npos) return Err("bad CONNECT target %q", std::string(target));
    url.Host.assign(target);
    return url;
  }
  std::string_view rest = target;
  if (target[0] != '/') {
    size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return Err("bad request target %q", std::string(target));
    url.Scheme = ToLower(target.substr(0, sep));
    rest = target.substr(sep + 3);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return Err("request target %q holds user information", std::string(target));
    url.Host.assign(authority);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest[0] == '?') {
      url.Path = "/";
      url.RawQuery.assign(rest.substr(1));
      return url;
    }
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (auto r = url.SetEscapedPath(rest); !r) return Unexpected(r.error());
  return url;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives the value "b=c". A pair without one, such as "b",
    // has an empty value.
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string QueryValue(std::string_view raw, std::string_view key) {
  for (auto& [k, v] : ParseQuery(raw))
    if (k == key) return v;
  return {};
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t s = p.find('/', i);
    std::string_view seg = p.substr(i, s == std::string_view::npos ? std::string_view::npos : s - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a" and the result cannot
      // climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (s == std::string_view::npos) break;
    i = s + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // Read from the input, since parts no longer shows how the path ended. A final "." or ".." names
  // a directory and counts as a trailing slash: "/a/../b//c/." gives "/b/c/".
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..") || p == "." || p == "..";
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

}  // namespace nw::http
