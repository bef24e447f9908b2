#pragma once
// Digest authentication (RFC 2617, MD5) of the requests that go to a
// device's event stream: the parameters of a device's challenge and the
// Authorization value built from them, for the tunnel's HTTP legs
// (tunnel.hpp) and, through the POST rewriter, for the RTSP requests inside
// the tunnel (rewriter.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"
#include "util/error.hpp"

namespace nw::metadataevents {

// "nonce", "realm", and "qop", "opaque" when the challenge has them; the
// caller adds "uri", "method", "username" and "password" before building.
using DigestParams = std::map<std::string, std::string>;

// Returns the device password; asked only when a credential is built.
using PasswordFunc = std::function<std::string()>;

inline constexpr std::string_view kTunnelContentType = "application/x-rtsp-tunneled";

// The 32 lower-case hexadecimal digits of the MD5 digest of `text`.
std::string md5Hex(std::string_view text);

// A client nonce: 8 random bytes as 16 lower-case hexadecimal digits.
Result<std::string> getNonce();

// The Digest parameters of an answer's "Www-Authenticate" values that begin
// with "Digest"; a later value replaces an earlier one. From a qop list,
// "auth" is chosen. Fails with "could not find %s in digest authentication
// header" (nonce, then realm).
Result<DigestParams> getResponseDigestComponents(const httpclient::Header& header);

// The Authorization value for the parameters, with the next nonce count of
// the process (decimal, quoted: what the devices take) and a new cnonce.
Result<std::string> buildAuthHeader(const DigestParams& params);

// The next value of the process-wide nonce count (the first is 1).
int64_t NextNonceCount();

// The nonce of the assumed challenge when no setting gives one.
extern const char* const kDefaultFallbackNonce;

}  // namespace nw::metadataevents
