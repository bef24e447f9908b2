#pragma once
// HTTP authentication as the devices' web server does it: Digest (RFC 2617,
// MD5, qop "auth") and Basic, with the realm "VEXO_" and the serial. Nonces
// are stateless: a time stamp and a keyed hash, so any number of devices and
// clients can use them without a table, and an old nonce is recognised as
// stale rather than forged.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nw::devicesim {

enum class AuthScheme { kDigest, kBasic };

// The parameters of an Authorization or WWW-Authenticate value after the
// scheme word. Names are lower-cased; values lose their quotes. Accepts
// quoted and unquoted values alike.
std::map<std::string, std::string> ParseAuthParams(std::string_view text);

class NonceSource {
 public:
  using Clock = std::chrono::system_clock;
  NonceSource();
  std::string Make(std::string_view realm, Clock::time_point now) const;
  enum class Check { kValid, kStale, kInvalid };
  // lifetime <= 0 means nonces never expire.
  Check Verify(std::string_view nonce, std::string_view realm, Clock::time_point now,
               std::chrono::seconds lifetime) const;

 private:
  std::string Mac(std::string_view realm, std::string_view stamp) const;
  std::string key_;
};

struct AuthOutcome {
  enum class Kind { kNone, kOk, kRejected, kStale };
  Kind kind = Kind::kNone;  // kNone: the request carried no usable credentials
  std::string user;
};

struct AuthInput {
  std::string_view method;
  std::string_view target;  // request target as sent (path and query)
  const std::string* authorization = nullptr;
};

// Looks up an account's password; null when there is no such account.
using PasswordLookup = std::function<std::optional<std::string>(std::string_view user)>;

AuthOutcome Authenticate(const AuthInput& in, std::string_view realm, const std::vector<AuthScheme>& offered,
                         const PasswordLookup& lookup, const NonceSource& nonces, NonceSource::Clock::time_point now,
                         std::chrono::seconds nonce_lifetime);

// The WWW-Authenticate values of a 401 answer, in the order offered.
std::vector<std::string> Challenges(std::string_view realm, const std::vector<AuthScheme>& offered,
                                    const NonceSource& nonces, NonceSource::Clock::time_point now, bool stale);

}  // namespace nw::devicesim
