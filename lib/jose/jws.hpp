#pragma once
// Compact JWS (RFC 7515): three Base64url parts without padding, joined by
// ".": protected header, payload, signature over the first two.
//
//   auto token = jose::Sign(jose::Algorithm::PS512, key, {{"typ", "JWT"}, {"alg", "PS512"}, {"kid", id}}, payload);
//   auto jws = jose::Verify(*token, key.Public(), {.Algorithms = {jose::Algorithm::PS512}});
//
// Header members are written in the order the caller gives them. Verifying
// refuses, before any signature check: a "crit" header (no extension is
// understood), "none", HMAC and unknown algorithms, an algorithm outside
// the caller's allow-list or one that does not fit the key's family (RSA:
// RS* and PS*; EC: the ES* of its curve; Ed25519: EdDSA), RSA keys under
// 2048 bits, and ECDSA signatures that are not exactly R||S of the curve's
// width (a DER signature included).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/key.hpp"
#include "jose/algorithm.hpp"
#include "util/error.hpp"

namespace nw::jose {

// "jose: malformed token": the text is not a compact JWS of the accepted
// form (parts, Base64url, JSON header object with a text "alg", size).
extern const Error ErrMalformed;
// "jose: algorithm not allowed": none, HMAC, unknown, not in the allow-list,
// or not fitting the key.
extern const Error ErrAlgorithm;
// "jose: critical header parameters are not supported".
extern const Error ErrCritical;
// "jose: signature invalid": the signature does not verify.
extern const Error ErrSignature;

struct JWS {
  nlohmann::ordered_json Header;  // the protected header, members in token order
  std::string Payload;            // decoded
  std::string Signature;          // decoded
  std::string SigningInput;       // the first two parts as they stand in the token

  std::string Alg() const;  // "alg"
  std::string Kid() const;  // "kid", "" when absent or not a text
  std::string Typ() const;  // "typ", likewise
};

struct ParseOptions {
  // Longest token accepted.
  size_t MaxSize = 64 * 1024;
};

// Splits and decodes a compact JWS; checks nothing but its form.
Result<JWS> ParseCompact(std::string_view token, const ParseOptions& opts = {});

struct VerifyOptions {
  // The algorithms accepted; empty: every algorithm that fits the key.
  std::vector<Algorithm> Algorithms;
  ParseOptions Parse;
};

// Checks the signature of a parsed JWS with a key.
Result<void> VerifySignature(const JWS& jws, const crypto::PublicKey& key, const VerifyOptions& opts = {});
// ParseCompact, then VerifySignature.
Result<JWS> Verify(std::string_view token, const crypto::PublicKey& key, const VerifyOptions& opts = {});

// Signs `payload` with the header as given; "alg" must be absent (it is put
// first) or equal to the algorithm's name.
Result<std::string> Sign(Algorithm alg, const crypto::PrivateKey& key, const nlohmann::ordered_json& header,
                         std::string_view payload);

}  // namespace nw::jose
