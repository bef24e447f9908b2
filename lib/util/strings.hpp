#pragma once
// Small text helpers shared by every component.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace nw {

class StringSet {
 public:
  void Set(std::string s) { items_.insert(std::move(s)); }
  void Clear(const std::string& s) { items_.erase(s); }
  bool Has(const std::string& s) const { return items_.count(s) != 0; }
  size_t Size() const { return items_.size(); }
  const std::unordered_set<std::string>& Items() const { return items_; }

 private:
  std::unordered_set<std::string> items_;
};

bool HasString(const std::vector<std::string>& list, std::string_view s);

// The value of a hexadecimal digit (either case); -1 for any other character.
int HexDigitValue(char c);

// A decimal integer: an optional sign, then digits only, within int64.
std::optional<int64_t> ParseDecimal(std::string_view s);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Refuses characters outside the alphabet and a wrong length or padding.
Result<std::string> Base64Decode(std::string_view text);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as
// JOSE writes it (RFC 4648 section 5, RFC 7515 section 2).
std::string Base64URLEncode(std::string_view bytes);
// Refuses padding, characters outside the alphabet, an impossible length and
// unused low bits that are not zero, so one value has exactly one text.
Result<std::string> Base64URLDecode(std::string_view text);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool EqualFold(std::string_view a, std::string_view b);
// The longest prefix of `s` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence (a sequence that the cut would split is left out
// whole).
std::string_view UTF8Prefix(std::string_view s, size_t maxBytes);

// A URL with the password of its user information replaced by "xxxxx"
// (Go's url.Redacted form), and with the values of query keys that name a
// password replaced likewise (RedactQuery). Texts that are not URLs come
// back unchanged.
std::string RedactURL(std::string_view url);
// A query or form text ("action=add&user=a&pwd=b") with the values of secret
// keys replaced by "xxxxx": "pass", "secret", "token", and keys that end in
// "pwd", "password", "passwd" or "passphrase", in any case, also when
// percent-encoded or with a dotted prefix ("root.Users.Password").
std::string RedactQuery(std::string_view query);
// Whether a query or JSON key names a secret, by RedactQuery's rules.
bool IsSecretKey(std::string_view key);
// A request body of any kind with the values of secret keys replaced by
// "xxxxx", by RedactQuery's key rules: "key=value" pairs of form text and
// "key": "value" members of JSON text (the string value masked, its quotes
// kept).
std::string RedactBody(std::string_view body);

// JSON text as the system writes it on the wire and in files: keys in the
// order of the value (use ordered_json to keep declaration order), "<", ">"
// and "&" written as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD. indent < 0 is compact.
std::string JSONText(const nlohmann::ordered_json& v, int indent = -1);
std::string JSONText(const nlohmann::json& v, int indent = -1);

}  // namespace nw
