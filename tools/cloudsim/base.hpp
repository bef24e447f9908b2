#pragma once
// Small helpers of the simulated cloud. It shares no code with the
// nodeward: only the standard library, OpenSSL, nlohmann/json and zlib.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nw::cloudsim {

// A result or the text of what went wrong.
template <class T>
using Expected = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
inline std::unexpected<std::string> Fail(std::string why) { return std::unexpected<std::string>(std::move(why)); }

// The three cloud environments; each has its own path prefix.
bool KnownEnv(std::string_view env);

// Standard Base64 with padding; decoding refuses anything else.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// The organisation there is when the configuration names none. Site
// programs take organisation and site IDs for UUIDs, as the real cloud
// issues them.
inline constexpr const char* kDefaultOrganizationID = "6f1d2c3b-4a5e-4f70-8a9b-0c1d2e3f4a5b";

// A random version-4 UUID in its 36-character form.
std::string RandomUUID();
// Random bytes as lower-case hex.
std::string RandomHex(size_t bytes);
// Bytes as lower-case hex.
std::string HexText(std::string_view bytes);

// A gzip stream inflated, at most `limit` bytes; none when it is no gzip
// stream or inflates to more.
std::optional<std::string> Gunzip(std::string_view data, size_t limit);

// The current time, RFC 3339 in UTC with milliseconds.
std::string NowText();

// True when the text is valid UTF-8 (so JSON may carry it as a string).
bool ValidUTF8(std::string_view s);

}  // namespace nw::cloudsim
