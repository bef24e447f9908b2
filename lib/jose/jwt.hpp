#pragma once
// JSON Web Tokens (RFC 7519): a JWS whose payload is a JSON object of
// claims. The registered claims are read into typed fields; the whole
// object stays available for the caller's own claims.
//
//   auto token = jose::SignJWT(jose::Algorithm::RS512, key, {{"typ", "JWT"}}, {{"exp", exp}, {"orgId", org}});
//   auto jwt = jose::VerifyJWT(text, pub, {.Algorithms = {jose::Algorithm::RS512}});
//   if (auto ok = jose::ValidateTimes(jwt->Registered, {.Now = clock->Now(), .RequireExpiry = true}); !ok) ...

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jose/jws.hpp"
#include "util/timeutil.hpp"

namespace nw::jose {

// "token is expired", "token is not valid yet", "token used before issued",
// "token has no expiry".
extern const Error ErrTokenExpired;
extern const Error ErrTokenNotValidYet;
extern const Error ErrTokenUsedBeforeIssued;
extern const Error ErrTokenMissingExpiry;

struct RegisteredClaims {
  std::optional<std::string> Issuer;                 // "iss"
  std::optional<std::string> Subject;                // "sub"
  std::optional<std::vector<std::string>> Audience;  // "aud": one text or a list
  std::optional<TimePoint> ExpiresAt;                // "exp"
  std::optional<TimePoint> NotBefore;                // "nbf"
  std::optional<TimePoint> IssuedAt;                 // "iat"
  std::optional<std::string> ID;                     // "jti"

  // Reads the registered members of a claims object; a member of the wrong
  // type is malformed.
  static Result<RegisteredClaims> FromJSON(const nlohmann::ordered_json& claims);
  // Appends the present members in the order above ("aud" as a text when it
  // holds one value; times as whole seconds).
  void AppendTo(nlohmann::ordered_json& claims) const;
  bool Empty() const;
};

struct JWT {
  JWS Token;
  nlohmann::ordered_json Claims;  // the payload object, members in token order
  RegisteredClaims Registered;
};

// Signs the claims object with the header as given (see Sign).
Result<std::string> SignJWT(Algorithm alg, const crypto::PrivateKey& key, const nlohmann::ordered_json& header,
                            const nlohmann::ordered_json& claims);

// The claims of a JWS whose payload must be a JSON object.
Result<JWT> ParseClaims(JWS jws);
// Verify, then ParseClaims. The times are not checked: see ValidateTimes.
Result<JWT> VerifyJWT(std::string_view token, const crypto::PublicKey& key, const VerifyOptions& opts = {});

struct TimeValidation {
  TimePoint Now{};
  Nanos Leeway{0};
  bool RequireExpiry = false;
};
// "exp" must lie after Now, "nbf" and "iat" not after it (each give or take
// the leeway); absent ones pass unless RequireExpiry.
Result<void> ValidateTimes(const RegisteredClaims& c, const TimeValidation& v);

}  // namespace nw::jose
