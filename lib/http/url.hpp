#pragma once
// URLs as the server layer and its round trippers see them: request targets
// of incoming requests, and the targets that a reverse-proxy director
// writes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace nw::http {

struct Url {
  std::string Scheme;    // "http", "https"; empty for an origin-form target
  std::string User;      // user information, decoded (rarely present)
  std::string Password;
  bool HasPassword = false;
  std::string Host;      // "host", "host:port" or "[v6]:port"; empty for an origin-form target
  std::string Path;      // decoded: "%2F" is "/" here
  std::string RawPath;   // the encoded path as received, kept only when it differs from EscapedPath of Path
  std::string RawQuery;  // without the "?"

  // The path in encoded form: RawPath when it is a valid encoding of Path,
  // else Path escaped.
  std::string EscapedPath() const;
  // EscapedPath and "?" RawQuery: what goes on a request line ("/" when the
  // path is empty).
  std::string RequestURI() const;
  // The whole URL as text ("scheme://host/path?query"); the password is
  // never part of it.
  std::string String() const;
  // Host without the port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port of Host, or "" when it names none.
  std::string Port() const;
  // Sets Path from an encoded path (RawPath kept when needed). Fails on a
  // bad escape.
  Result<void> SetEscapedPath(std::string_view escaped);
};

// Parses an absolute URL ("https://user@host:8443/a%20b?x=1"). Fails with a
// clear error on anything else. Dot segments are kept as written.
Result<Url> ParseURL(std::string_view text);

// Parses the request target of a request line: origin form ("/a?b"),
// absolute form ("http://h/a"), authority form ("host:443", CONNECT only)
// or "*".
Result<Url> ParseRequestTarget(std::string_view target, bool is_connect = false);

// Percent-decoding of a path ("+" stays "+"). Fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query component ("+" is a space).
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);   // escapes "/" too: for one path segment
std::string QueryEscape(std::string_view s);  // for one query key or value

// "a=1&b=x+y" -> [(a, 1), (b, "x y")]. Pairs that fail to decode are left
// out, as are empty pairs.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// The first value of `key` in the raw query, or "".
std::string QueryValue(std::string_view raw, std::string_view key);

// The shortest equivalent of a slash path: doubled slashes, "." and ".."
// segments resolved; a trailing slash is kept; the result begins with "/".
std::string CleanPath(std::string_view p);

}  // namespace nw::http
