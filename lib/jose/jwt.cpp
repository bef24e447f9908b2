/*
 * Reads, writes and checks the claims of JSON Web Tokens on top of the JWS functions. VerifyJWT
 * checks the signature first and then lets ParseClaims parse the payload, keeping both the whole
 * object and the typed registered claims. Times are left to the caller, who passes the result to
 * ValidateTimes with a clock value. SignJWT serializes a claims object, which AppendTo can help
 * fill, and signs it.
 */
#include "jose/jwt.hpp"

#include <cmath>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::jose {

const Error ErrTokenExpired = Error::Sentinel("token is expired");
const Error ErrTokenNotValidYet = Error::Sentinel("token is not valid yet");
const Error ErrTokenUsedBeforeIssued = Error::Sentinel("token used before issued");
const Error ErrTokenMissingExpiry = Error::Sentinel("token has no expiry");

namespace {

// Three outcomes: an error for a wrong type, an empty optional for an absent claim, otherwise the
// text. A JSON null counts as a wrong type, not as absent.
Result<std::optional<std::string>> Text(const nlohmann::ordered_json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end()) return std::optional<std::string>();
  if (!it->is_string()) return Err("%w: claim %q is not a text", ErrMalformed, name);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<TimePoint>> Time(const nlohmann::ordered_json& c, const char* name) {
  auto it = c.find(name);
  if (it == c.end()) return std::optional<TimePoint>();
  // Integers and fractions are both accepted, so 1.5 means one and a half seconds after the epoch.
  if (!it->is_number()) return Err("%w: claim %q is not a number", ErrMalformed, name);
  double s = it->get<double>();
  // Far outside any real date: refused rather than overflowing the clock.
  if (!std::isfinite(s) || std::fabs(s) > 9e9) return Err("%w: claim %q is out of range", ErrMalformed, name);
  // The cast truncates toward zero whatever is finer than the clock's unit.
  auto d = std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(s));
  return std::optional<TimePoint>(TimePoint(d));
}

// Drops the fraction toward zero: 10.9 seconds becomes 10, so a written time can be slightly
// earlier than the one held.
int64_t Seconds(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

Result<RegisteredClaims> RegisteredClaims::FromJSON(const nlohmann::ordered_json& c) {
  if (!c.is_object()) return Err("%w: claims are not a JSON object", ErrMalformed);
  RegisteredClaims r;
  auto iss = Text(c, "iss");
  auto sub = Text(c, "sub");
  auto jti = Text(c, "jti");
  auto exp = Time(c, "exp");
  auto nbf = Time(c, "nbf");
  auto iat = Time(c, "iat");
  // All six are read before errors are looked at, and texts are reported ahead of times: with both
  // "exp" and "jti" of a wrong type, the error names "jti".
  for (const auto* e : {&iss, &sub, &jti})
    if (!*e) return Unexpected(e->error());
  for (const auto* e : {&exp, &nbf, &iat})
    if (!*e) return Unexpected(e->error());
  r.Issuer = *iss;
  r.Subject = *sub;
  r.ID = *jti;
  r.ExpiresAt = *exp;
  r.NotBefore = *nbf;
  r.IssuedAt = *iat;
  if (auto it = c.find("aud"); it != c.end()) {
    std::vector<std::string> aud;
    if (it->is_string()) {
      aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Err("%w: claim \"aud\" holds a value that is not a text", ErrMalformed);
        aud.push_back(a.get<std::string>());
      }
    } else {
      return Err("%w: claim \"aud\" is neither a text nor a list", ErrMalformed);
    }
    // One text becomes a list of one. An empty list is still stored, so Audience is then present
    // but holds nothing, which differs from an absent "aud".
    r.Audience = std::move(aud);
  }
  return r;
}

void RegisteredClaims::AppendTo(nlohmann::ordered_json& c) const {
  if (Issuer) c["iss"] = *Issuer;
  if (Subject) c["sub"] = *Subject;
  if (Audience) {
    // A list of one is written as a plain text, so ["a"] read by FromJSON comes out as "a"; an
    // empty list stays a list.
    if (Audience->size() == 1)
      c["aud"] = Audience->front();
    else
      c["aud"] = *Audience;
  }
  if (ExpiresAt) c["exp"] = Seconds(*ExpiresAt);
  if (NotBefore) c["nbf"] = Seconds(*NotBefore);
  if (IssuedAt) c["iat"] = Seconds(*IssuedAt);
  if (ID) c["jti"] = *ID;
}

bool RegisteredClaims::Empty() const {
  return !Issuer && !Subject && !Audience && !ExpiresAt && !NotBefore && !IssuedAt && !ID;
}

Result<std::string> SignJWT(Algorithm alg, const crypto::PrivateKey& key, const nlohmann::ordered_json& header,
                            const nlohmann::ordered_json& claims) {
  if (!claims.is_object()) return Err("JWT claims must be an object");
  return Sign(alg, key, header, JSONText(claims));
}

// Checks no signature: a caller that did not come through VerifyJWT must have verified `jws`
// itself before relying on the claims.
Result<JWT> ParseClaims(JWS jws) {
  JWT out;
  out.Claims = nlohmann::ordered_json::parse(jws.Payload, nullptr, false);
  if (out.Claims.is_discarded() || !out.Claims.is_object())
    return Err("%w: claims are not a JSON object", ErrMalformed);
  auto reg = RegisteredClaims::FromJSON(out.Claims);
  if (!reg) return Unexpected(reg.error());
  out.Registered = std::move(*reg);
  // Moved last, after the payload has been parsed from it.
  out.Token = std::move(jws);
  return out;
}

Result<JWT> VerifyJWT(std::string_view token, const crypto::PublicKey& key, const VerifyOptions& opts) {
  auto jws = Verify(token, key, opts);
  if (!jws) return Unexpected(jws.error());
  return ParseClaims(std::move(*jws));
}

Result<void> ValidateTimes(const RegisteredClaims& c, const TimeValidation& v) {
  if (c.ExpiresAt) {
    // The end is exclusive: with "exp" at 100 and a leeway of 10, a Now of 109 passes and 110 is
    // expired.
    if (v.Now >= *c.ExpiresAt + v.Leeway) return Unexpected(ErrTokenExpired);
  } else if (v.RequireExpiry) {
    return Unexpected(ErrTokenMissingExpiry);
  }
  // The start is inclusive: with "nbf" at 100 and a leeway of 10, a Now of 90 passes and 89 does
  // not. Expiry was tested first, so it wins when both fail.
  if (c.NotBefore && v.Now + v.Leeway < *c.NotBefore) return Unexpected(ErrTokenNotValidYet);
  if (c.IssuedAt && v.Now + v.Leeway < *c.IssuedAt) return Unexpected(ErrTokenUsedBeforeIssued);
  return {};
}

}  // namespace nw::jose
