#pragma once
// JSON Web Keys (RFC 7517, 7518 section 6, RFC 8037) for the key types the
// project uses: "RSA", "EC" on P-256, P-384 and P-521, "OKP" Ed25519;
// public or private. RFC 7638 thumbprints.
//
//   auto set = jose::ParseJWKSet(body);              // unusable keys are skipped
//   if (const jose::JWK* k = set->Find(kid)) jose::Verify(token, k->Public, ...);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "jose/algorithm.hpp"
#include "util/error.hpp"

namespace nw::jose {

// "jose: malformed key": a JWK or JWK Set that cannot be read.
extern const Error ErrMalformedKey;
// "jose: unsupported key": a key type or curve this component does not use.
extern const Error ErrUnsupportedKey;

// RSA moduli of JWKs are bounded: larger keys are refused.
inline constexpr int kMaxJWKRSABits = 8192;

struct JWK {
  std::string Kty;                    // "RSA", "EC", "OKP"
  std::string Kid, Alg, Use;          // "" when absent
  std::vector<std::string> KeyOps;    // "key_ops"
  crypto::PublicKey Public;           // always set
  std::optional<crypto::PrivateKey> Private;  // when the JWK carries "d"

  // The RFC 7638 thumbprint: the hash of the required public members in
  // lexicographic order without white space, as the key's text gives them.
  std::string Thumbprint(crypto::Hash h = crypto::Hash::SHA256) const;
  std::string ThumbprintBase64URL(crypto::Hash h = crypto::Hash::SHA256) const;
  // The public JWK: "kty", the key's members, then "kid", "alg", "use" when set.
  nlohmann::ordered_json PublicJSON() const;
  // The key may verify `a`: its "use" is absent or "sig", its "alg" absent
  // or `a`, and `a` fits the key.
  bool UsableFor(Algorithm a) const;

  // The required members as text, in the order of the thumbprint.
  nlohmann::json Required;
};

// A JWK already read as JSON.
Result<JWK> JWKFromJSON(const nlohmann::json& j);
Result<JWK> ParseJWK(std::string_view text, size_t maxSize = 64 * 1024);
// The JWK of a public key, with an optional key ID.
Result<JWK> JWKFromPublicKey(const crypto::PublicKey& key, std::string kid = {});

struct JWKSet {
  std::vector<JWK> Keys;
  // How many members of "keys" were passed over (unsupported or unreadable,
  // as RFC 7517 section 5 asks).
  size_t Skipped = 0;

  // The first key with that "kid"; null when there is none.
  const JWK* Find(std::string_view kid) const;
};

struct JWKSetOptions {
  size_t MaxSize = 1 << 20;  // bytes of the text
  size_t MaxKeys = 256;      // members of "keys"
};

// A JSON object with a "keys" list; a text that is not one fails, a member
// that cannot be used is skipped.
Result<JWKSet> ParseJWKSet(std::string_view text, const JWKSetOptions& opts = {});

}  // namespace nw::jose
