/*
 * Checks DPoP proofs: JWTs signed with a key whose public half travels in their own header.
 * ParseProof verifies the signature and the claims against the request and computes the key's
 * thumbprint. Proof::Validate then ties the proof to an access token by the token's hash and its
 * bound thumbprint. ParseProof does not consult ProofReplayCache, so the caller passes the proof's
 * ID to Check itself.
 */
#include "jose/dpop.hpp"

#include "crypto/digest.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::jose {

const Error ErrInvalidProof = Error::Sentinel("invalid_dpop_proof");
const Error ErrProofMissingClaims = Error::Sentinel("missing claims");
const Error ErrProofType = Error::Sentinel("unsupported jwt type");
const Error ErrProofTarget = Error::Sentinel("incorrect http target");
// ParseProof returns this one without ErrInvalidProof, so a caller that tests only for that
// sentinel does not see a nonce failure.
const Error ErrProofNonce = Error::Sentinel("use_dpop_nonce");
const Error ErrProofExpired = Error::Sentinel("proof has expired");
const Error ErrProofFuture = Error::Sentinel("proof is issued too far into the future");
const Error ErrProofMissingJWK = Error::Sentinel("missing 'jwk' header");
const Error ErrProofIncorrectJKT = Error::Sentinel("incorrect 'jkt'");
const Error ErrProofKeyAlgorithm = Error::Sentinel("unsupported key algorithm");
const Error ErrProofCurve = Error::Sentinel("unsupported curve");
const Error ErrProofClaimsType = Error::Sentinel("incorrect claims type");
const Error ErrProofMissingATH = Error::Sentinel("missing 'ath' claim");
const Error ErrProofATHMismatch = Error::Sentinel("ath mismatch");
const Error ErrProofKeyMismatch = Error::Sentinel("key mismatch");
const Error ErrAccessTokenClaimsType = Error::Sentinel("incorrect access token claims type");
const Error ErrProofReplayed = Error::Sentinel("proof replayed");

const std::vector<Algorithm> kProofAlgorithms = {Algorithm::RS256, Algorithm::RS384, Algorithm::RS512, Algorithm::PS256,
                                                 Algorithm::PS384, Algorithm::PS512, Algorithm::ES256, Algorithm::ES384,
                                                 Algorithm::ES512, Algorithm::EdDSA};

namespace {

// Callers can match the result by the general sentinel or by the particular one.
Error Joined(const Error& kind) { return Error::Join({ErrInvalidProof, kind}); }

// A Base64url member of the proof key, padded or not.
Result<std::string> Member(const nlohmann::ordered_json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return Unexpected(ErrInvalidProof);
  std::string_view text = it->get_ref<const std::string&>();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = Base64URLDecode(text);
  if (!bytes) return Err("%w: %q: %w", ErrInvalidProof, name, bytes.error());
  return bytes;
}

// A missing claim comes back as empty text, so later checks treat missing and empty alike. Only a
// claim of another JSON type is an error.
Result<std::string> ClaimText(const nlohmann::ordered_json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return Err("%w: claim %q is not a text", ErrMalformed, name);
  return it->get<std::string>();
}

// The URL without query and fragment, as text.
std::string WithoutQuery(std::string_view url) {
  // Without either character the cut is npos and the whole text stays. "/a?x=1#f" becomes "/a";
  // letter case, ports and escapes are not normalised.
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace

// Builds the key from the members its "kty" calls for. Sentinels such as ErrProofCurve come out
// bare here; ParseProof joins them with ErrInvalidProof.
Result<crypto::PublicKey> ProofKey(const nlohmann::ordered_json& jwk) {
  if (!jwk.is_object()) return Unexpected(ErrProofMissingJWK);
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return Unexpected(ErrInvalidProof);
  const std::string& type = kty->get_ref<const std::string&>();
  if (type == "EC") {
    auto crv = jwk.find("crv");
    if (crv == jwk.end() || !crv->is_string()) return Unexpected(ErrInvalidProof);
    auto x = Member(jwk, "x");
    if (!x) return Unexpected(x.error());
    auto y = Member(jwk, "y");
    if (!y) return Unexpected(y.error());
    auto curve = crypto::CurveFromName(crv->get<std::string>());
    if (!curve) return Unexpected(ErrProofCurve);
    auto key = crypto::ECPublicKeyFromPoint(*curve, *x, *y);
    if (!key) return Err("%w: %w", ErrInvalidProof, key.error());
    return key;
  }
  if (type == "RSA") {
    auto e = Member(jwk, "e");
    if (!e) return Unexpected(e.error());
    auto n = Member(jwk, "n");
    if (!n) return Unexpected(n.error());
    // The sender picks this key, so its size is capped before any RSA work is done with it. The
    // extra byte leaves room for a leading zero in the modulus; the exponent may take up to 64
    // bits.
    if (n->size() > static_cast<size_t>(kMaxJWKRSABits) / 8 + 1 || e->size() > 8)
      return Err("%w: RSA key too large", ErrInvalidProof);
    auto key = crypto::RSAPublicKeyFromComponents(*n, *e);
    if (!key) return Err("%w: %w", ErrInvalidProof, key.error());
    return key;
  }
  if (type == "OKP") {
    auto x = Member(jwk, "x");
    if (!x) return Unexpected(x.error());
    auto key = crypto::Ed25519PublicKeyFromBytes(*x);
    if (!key) return Err("%w: %w", ErrInvalidProof, key.error());
    return key;
  }
  return Unexpected(ErrProofKeyAlgorithm);
}

// Proof::Validate compares the "ath" claim as text with a hash in this form, not with the token
// itself.
std::string AccessTokenHash(std::string_view token) { return Base64URLEncode(crypto::SHA256(token)); }

// A token that is bound to no key cannot be used with a proof.
Result<void> BoundAccessTokenClaims::Validate() const {
  if (JWKThumbprint.empty()) return Unexpected(ErrAccessTokenClaimsType);
  return {};
}

// A missing "cnf" or "jkt" is no error here: the thumbprint stays empty and Validate refuses it
// later. A wrong JSON type fails at once.
Result<BoundAccessTokenClaims> BoundAccessTokenClaims::FromJSON(const nlohmann::ordered_json& claims) {
  BoundAccessTokenClaims out;
  auto reg = RegisteredClaims::FromJSON(claims);
  if (!reg) return Unexpected(reg.error());
  out.Registered = std::move(*reg);
  if (auto cnf = claims.find("cnf"); cnf != claims.end()) {
    if (!cnf->is_object()) return Err("%w: claim \"cnf\" is not an object", ErrMalformed);
    if (auto jkt = cnf->find("jkt"); jkt != cnf->end()) {
      if (!jkt->is_string()) return Err("%w: claim \"cnf\".\"jkt\" is not a text", ErrMalformed);
      out.JWKThumbprint = jkt->get<std::string>();
    }
  }
  return out;
}

// The signature comes first, so the claim checks work on signed data. It shows only that the
// sender holds the key in the header; whether that is the expected key is decided by
// ExpectedThumbprint or by Proof::Validate.
Result<Proof> ParseProof(std::string_view text, std::string_view method, std::string_view url,
                         const ProofParseOptions& opts) {
  // 1. The signature, with the key of the proof's own header.
  auto jws = ParseCompact(text, {.MaxSize = opts.MaxSize});
  if (!jws) return Unexpected(Error::Join({ErrInvalidProof, jws.error()}));
  auto jwkHeader = jws->Header.find("jwk");
  if (jwkHeader == jws->Header.end() || !jwkHeader->is_object()) return Unexpected(ErrProofMissingJWK);
  auto key = ProofKey(*jwkHeader);
  if (!key) return Unexpected(Error::Join({ErrInvalidProof, key.error()}));
  if (auto ok = VerifySignature(*jws, *key, {.Algorithms = kProofAlgorithms, .Parse = {}}); !ok)
    return Unexpected(Error::Join({ErrInvalidProof, ok.error()}));
  // The token is given up here, so jwkHeader, which points into it, must not be used afterwards.
  // The key was built before.
  auto jwt = ParseClaims(std::move(*jws));
  if (!jwt) return Unexpected(Error::Join({ErrInvalidProof, jwt.error()}));
  Proof p;
  p.Claims.Registered = jwt->Registered;
  for (auto [name, dst] : {std::pair{"htm", &p.Claims.Method}, std::pair{"htu", &p.Claims.URL},
                           std::pair{"ath", &p.Claims.AccessTokenHash}, std::pair{"nonce", &p.Claims.Nonce}}) {
    auto v = ClaimText(jwt->Claims, name);
    if (!v) return Unexpected(Error::Join({ErrInvalidProof, v.error()}));
    *dst = std::move(*v);
  }
  // The verifier's own time checks: "exp" and "nbf" when present.
  RegisteredClaims times = p.Claims.Registered;
  // The issue time is taken out of the copy so that step 6 alone judges it, with its own
  // tolerances. SkipTimeChecks therefore skips the issue time but not "exp" and "nbf".
  times.IssuedAt.reset();
  if (auto ok = ValidateTimes(times, {.Now = opts.Now}); !ok) return Unexpected(Error::Join({ErrInvalidProof, ok.error()}));

  // 2. Required claims.
  const auto& reg = p.Claims.Registered;
  // Step 6 dereferences IssuedAt without a test and relies on this check.
  if (p.Claims.Method.empty() || p.Claims.URL.empty() || !reg.ID || reg.ID->empty() || !reg.IssuedAt)
    return Unexpected(Joined(ErrProofMissingClaims));
  // 3. The type, exactly.
  auto typ = jwt->Token.Header.find("typ");
  // The comparison is case-sensitive and takes no "application/" prefix.
  if (typ == jwt->Token.Header.end() || !typ->is_string() || typ->get<std::string>() != "dpop+jwt")
    return Unexpected(Joined(ErrProofType));
  // 4. The target.
  if (method != p.Claims.Method || WithoutQuery(url) != p.Claims.URL) return Unexpected(Joined(ErrProofTarget));
  // 5. The nonce.
  if (!opts.ExpectedNonce.empty() && opts.ExpectedNonce != p.Claims.Nonce) return Unexpected(ErrProofNonce);
  // 6. The issue time.
  if (!opts.SkipTimeChecks) {
    Nanos maxAge = opts.MaxAge.value_or(std::chrono::minutes(5));
    Nanos future = opts.FutureTolerance.value_or(Nanos::zero());
    // With the default of five minutes and Now at 12:00:00, a proof issued at 11:55:00 passes and
    // one from 11:54:59 has expired. With no tolerance set, 12:00:01 is already too far ahead.
    if (*reg.IssuedAt < opts.Now - maxAge) return Unexpected(Joined(ErrProofExpired));
    if (*reg.IssuedAt > opts.Now + future) return Unexpected(Joined(ErrProofFuture));
  }
  // 7. The thumbprint of the key, from its canonical members.
  auto jwk = JWKFromPublicKey(*key);
  if (!jwk) return Unexpected(Error::Join({ErrInvalidProof, jwk.error()}));
  // Computed from the parsed key, not the header's JSON, so extra members or padding there do not
  // change it.
  p.HashedPublicKey = jwk->ThumbprintBase64URL();
  // 8.
  if (!opts.ExpectedThumbprint.empty() && opts.ExpectedThumbprint != p.HashedPublicKey)
    return Unexpected(Joined(ErrProofIncorrectJKT));
  p.Token = std::move(*jwt);
  return p;
}

// Empty values are refused on both sides before the thumbprints are compared, so two missing ones
// never count as a match.
Result<void> Proof::Validate(std::string_view accessTokenHash, const BoundAccessTokenClaims& token) const {
  if (Claims.AccessTokenHash.empty()) return Unexpected(Joined(ErrProofMissingATH));
  if (Claims.AccessTokenHash != accessTokenHash) return Unexpected(Joined(ErrProofATHMismatch));
  if (HashedPublicKey.empty()) return Unexpected(Joined(ErrProofMissingJWK));
  // Passed on without ErrInvalidProof, since the fault lies in the access token and not in the
  // proof.
  if (auto ok = token.Validate(); !ok) return Unexpected(ok.error());
  if (token.JWKThumbprint != HashedPublicKey) return Unexpected(Joined(ErrProofKeyMismatch));
  return {};
}

// The caller holds mu_. Entries leave in order of expiry, and one that expires exactly at `now`
// stays.
void ProofReplayCache::PurgeLocked(TimePoint now) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    auto it = byID_.find(byExpiry_.begin()->second);
    // The ID goes only if its recorded time is the one of this expiry entry.
    if (it != byID_.end() && it->second == byExpiry_.begin()->first) byID_.erase(it);
    byExpiry_.erase(byExpiry_.begin());
  }
}

// Lookup and insertion share one lock, so of two simultaneous calls with the same ID only one
// succeeds. acceptableUntil must reach the last moment ParseProof would take the proof: issued at
// 12:00 with a five-minute age, that is 12:05. An earlier time would let the ID be purged while
// the proof still passes.
Result<void> ProofReplayCache::Check(const std::string& jti, TimePoint acceptableUntil, TimePoint now) {
  std::lock_guard l(mu_);
  PurgeLocked(now);
  if (byID_.contains(jti)) return Unexpected(Joined(ErrProofReplayed));
  // A full cache refuses the new proof; dropping an older ID instead would make that proof usable
  // again.
  if (byID_.size() >= max_) return Err("%w: too many proofs in flight", ErrProofReplayed);
  byID_.emplace(jti, acceptableUntil);
  byExpiry_.emplace(acceptableUntil, jti);
  return {};
}

// Expired IDs count until the next Check purges them.
size_t ProofReplayCache::Size() const {
  std::lock_guard l(mu_);
  return byID_.size();
}

}  // namespace nw::jose
