#pragma once
// Small text and hashing helpers of the simulated devices: form fields,
// percent decoding, MD5 and Base64 as the device's web server needs them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nw::devicesim {

// Form or query fields in the order sent; a name may repeat.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (a malformed escape stays as it is); with
// plus_as_blank a "+" becomes a blank, as in form encoding.
std::string PercentDecode(std::string_view s, bool plus_as_blank);

// Splits "a=1&b=2" into decoded fields. A piece without "=" is a field with
// an empty value; empty pieces are skipped.
Fields ParseForm(std::string_view s);

// The first value of a field, or null.
const std::string* FindField(const Fields& fields, std::string_view name);

// Percent-encodes everything but letters, digits and "-_.~".
std::string QueryEscape(std::string_view s);

std::string HexEncode(const unsigned char* data, size_t n);
std::string Md5Hex(std::string_view s);
std::optional<std::string> Base64Decode(std::string_view s);
// n random bytes from the system's cryptographic source, as hexadecimal.
std::string RandomHex(size_t n);
// Equality that takes the same time whatever the texts hold.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// True when the text begins with the prefix, ignoring ASCII letter case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace nw::devicesim
