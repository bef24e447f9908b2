#pragma once
// HTTP Digest (MD5) and Basic authentication towards devices, written here
// rather than left to libcurl: the device tells which one it wants in its
// 401 answer, and the answer is built per request.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/http.hpp"
#include "util/error.hpp"

namespace nw::deviceauth {

// Keys from the challenge: "nonce", "realm", "qop" (always "auth" when the
// device offers it), "opaque", "stale"; keys the request side adds: "uri",
// "method", "username", "password".
using DigestComponents = std::map<std::string, std::string>;

enum class AuthMethod { Basic = 0, Digest = 1 };
std::string_view EnumName(AuthMethod m);

// One challenge of a WWW-Authenticate value: its scheme as written and its
// parameters (names in lower case, values unquoted) in order.
struct Challenge {
  std::string Scheme;
  std::vector<std::pair<std::string, std::string>> Params;
  const std::string* Param(std::string_view name) const;
};

// Parses a WWW-Authenticate value: one or more challenges, each a scheme
// followed by auth-params whose values are tokens or quoted strings (a
// quoted value may hold commas and escaped quotes). Fails with
// "digest header malformed" when the text does not follow that grammar.
Result<std::vector<Challenge>> ParseChallenges(std::string_view value);

extern const Error ErrDigestMalformed;

// The method of the first "WWW-Authenticate" value: Basic or Digest (any
// letter case), or none.
std::optional<AuthMethod> GetAuthMethod(const httpclient::Response& response);

// The Digest challenge of the answer: the first Digest challenge over all
// "WWW-Authenticate" values that uses MD5 (the only algorithm built here).
// Errors: "digest header malformed", "could not find nonce in digest
// authentication header" (then realm), a qop list without "auth", or no MD5
// challenge.
Result<DigestComponents> GetResponseDigestComponents(const httpclient::Header& header);
inline Result<DigestComponents> GetResponseDigestComponents(const httpclient::Response& r) {
  return GetResponseDigestComponents(r.Header);
}

// Adds "uri" (the request target: path and query), "method", "username" and
// "password".
void AddRequestDigestComponents(DigestComponents& c, const httpclient::Request& request, std::string_view username,
                                std::string_view password);

// The "Authorization" value for the components, with a fresh nonce count
// and cnonce. Values are written as quoted strings with escapes; a value with
// CR, LF or NUL is refused.
Result<std::string> BuildAuthHeaderDigest(const DigestComponents& c);
// The same with the given nonce count ("00000001") and cnonce.
Result<std::string> BuildAuthHeaderDigestWith(const DigestComponents& c, std::string_view nc, std::string_view cnonce);

// The Digest "response" value (RFC 7616 with MD5, RFC 2069 without qop).
std::string DigestResponse(const DigestComponents& c, std::string_view nc, std::string_view cnonce);

// A directive value as a quoted-string ("\"" and "\\" escaped). A value with
// CR, LF or NUL cannot be sent in a header field: "digest <name> contains a
// line break or NUL".
Result<std::string> QuoteDigestValue(std::string_view name, std::string_view value);

// A client nonce: 8 bytes of the system's random source as 16 lower-case
// hexadecimal digits; empty (and a warning logged) when the source fails.
std::string NewCnonce();

// "Basic " and the Base64 of user ":" password.
std::string BasicAuthorization(std::string_view username, std::string_view password);

// The next value of the process-wide nonce count (2 for the first header).
int64_t NextNonceCount();

}  // namespace nw::deviceauth
