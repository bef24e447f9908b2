#pragma once
// Digest authentication (RFC 2617, MD5) of the requests that go to a
// device's event stream. Requests with the RTSP-over-HTTP content type go
// into the tunnel (tunnel.hpp); any other request takes the generic path: a
// probe without credentials and one authenticated retry when the device
// answers 401 with a Digest challenge.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The "Content-Length" header's number; the request's own length without
// one; -1 when the header is not a number.
int64_t getContentLength(const httpclient::Request& req);

// A body made of bytes already read and the rest of the original body.
class CombiReader : public httpclient::BodyReader {
 public:
  CombiReader(std::string first, std::shared_ptr<httpclient::BodyReader> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string first_;
  size_t read_ = 0;
  std::shared_ptr<httpclient::BodyReader> rest_;
};

struct DigestHandlerOptions {
  // The generic path's transport; null: the process's one (no redirects
  // followed, no proxy, answer heads of at most 16384 bytes, no
  // certificate check, like every device connection).
  std::shared_ptr<httpclient::RoundTripper> Generic{};
  // The nonce of the challenge assumed before a device has sent one.
  std::string FallbackNonce{};
};

// The nonce of the assumed challenge when no setting gives one.
extern const char* const kDefaultFallbackNonce;

class DigestHandler {
 public:
  explicit DigestHandler(DigestHandlerOptions options = {});

  // Sends `req` with Digest authentication. `deviceID` names the device
  // for the assumed RTSP challenge of a tunnel POST.
  Result<httpclient::Response> DoDigestAuth(httpclient::Request req, const std::string& username,
                                            PasswordFunc password, const std::string& deviceID = "") const;

 private:
  DigestHandlerOptions options_;
};

}  // namespace nw::metadataevents
