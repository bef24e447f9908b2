#pragma once
// Proof-of-possession proofs (RFC 9449, DPoP): a short-lived JWT of "typ"
// "dpop+jwt", signed with the key its "jwk" header carries, that a caller
// sends beside an access token bound to that key ("cnf"."jkt", the RFC 7638
// thumbprint).
//
//   auto proof = jose::ParseProof(text, method, url, {.Now = clock->Now(), .FutureTolerance = 1h});
//   if (proof) ok = proof->Validate(jose::AccessTokenHash(token), bound);
//   if (ok) ok = replays.Check(*proof, clock->Now());
//
// Failures carry the kinds below. Most come joined with ErrInvalidProof:
// the text is both texts on two lines and the error matches both.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jose/jwk.hpp"
#include "jose/jwt.hpp"

namespace nw::jose {

extern const Error ErrInvalidProof;              // "invalid_dpop_proof"
extern const Error ErrProofMissingClaims;        // "missing claims"
extern const Error ErrProofType;                 // "unsupported jwt type"
extern const Error ErrProofTarget;               // "incorrect http target"
extern const Error ErrProofNonce;                // "use_dpop_nonce"
extern const Error ErrProofExpired;              // "proof has expired"
extern const Error ErrProofFuture;               // "proof is issued too far into the future"
extern const Error ErrProofMissingJWK;           // "missing 'jwk' header"
extern const Error ErrProofIncorrectJKT;         // "incorrect 'jkt'"
extern const Error ErrProofKeyAlgorithm;         // "unsupported key algorithm"
extern const Error ErrProofCurve;                // "unsupported curve"
extern const Error ErrProofClaimsType;           // "incorrect claims type"
extern const Error ErrProofMissingATH;           // "missing 'ath' claim"
extern const Error ErrProofATHMismatch;          // "ath mismatch"
extern const Error ErrProofKeyMismatch;          // "key mismatch"
extern const Error ErrAccessTokenClaimsType;     // "incorrect access token claims type"
extern const Error ErrProofReplayed;             // "proof replayed"

// The algorithms a proof may be signed with: RSA, RSA-PSS, ECDSA, EdDSA.
extern const std::vector<Algorithm> kProofAlgorithms;

struct ProofTokenClaims {
  RegisteredClaims Registered;
  std::string Method;           // "htm"
  std::string URL;              // "htu"
  std::string AccessTokenHash;  // "ath", "" when absent
  std::string Nonce;            // "nonce", "" when absent
};

// The claims of an access token bound to a key.
struct BoundAccessTokenClaims {
  RegisteredClaims Registered;
  std::string JWKThumbprint;  // "cnf"."jkt"
  // "jkt" must not be empty.
  Result<void> Validate() const;
  // Reads "cnf"."jkt" of a claims object (absent: empty).
  static Result<BoundAccessTokenClaims> FromJSON(const nlohmann::ordered_json& claims);
};

struct Proof {
  JWT Token;  // signature verified
  ProofTokenClaims Claims;
  std::string HashedPublicKey;  // Base64url SHA-256 thumbprint of the proof's key

  // Ties the proof to a verified bound access token: "ath" equal to
  // `accessTokenHash`, the key's thumbprint equal to "jkt".
  Result<void> Validate(std::string_view accessTokenHash, const BoundAccessTokenClaims& token) const;
};

struct ProofParseOptions {
  TimePoint Now{};
  std::string ExpectedNonce;        // "": not compared
  bool SkipTimeChecks = false;
  std::optional<Nanos> FutureTolerance;  // absent: 0
  std::optional<Nanos> MaxAge;           // absent: 5 minutes
  std::string ExpectedThumbprint;   // "": not checked
  size_t MaxSize = 10000;
};

// Verifies a proof on its own: signature with the "jwk" header's key,
// "htm", "htu", "jti" and "iat" present, "typ" exactly "dpop+jwt", `method`
// equal to "htm" and `url` without query and fragment equal to "htu", the
// nonce, the issue time within [now - MaxAge, now + FutureTolerance], and
// the thumbprint.
Result<Proof> ParseProof(std::string_view proof, std::string_view method, std::string_view url,
                         const ProofParseOptions& opts);

// The public key of a "jwk" proof header (member values Base64url, padded
// or not).
Result<crypto::PublicKey> ProofKey(const nlohmann::ordered_json& jwk);

// Base64url (no padding) of the SHA-256 digest of the token's text: "ath".
std::string AccessTokenHash(std::string_view token);

// Proofs seen, each kept while its issue time keeps it acceptable; a proof
// whose "jti" is held is refused (ErrProofReplayed). Bounded: when full of
// live entries, new proofs are refused rather than old ones forgotten.
class ProofReplayCache {
 public:
  explicit ProofReplayCache(size_t maxEntries = 100000) : max_(maxEntries) {}
  // Records the proof's "jti" until `acceptableUntil`; fails when it is
  // held already (or the cache is full of live entries).
  Result<void> Check(const std::string& jti, TimePoint acceptableUntil, TimePoint now);
  size_t Size() const;

 private:
  void PurgeLocked(TimePoint now);

  const size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, TimePoint, std::less<>> byID_;
  std::multimap<TimePoint, std::string> byExpiry_;
};

}  // namespace nw::jose
