#pragma once
// The JWS signature algorithms of RFC 7518 section 3 and RFC 8037 that the
// project signs and verifies, and which key each one fits.

#include <optional>
#include <string_view>
#include <vector>

#include "crypto/key.hpp"
#include "crypto/signature.hpp"
#include "util/error.hpp"

namespace nw::jose {

enum class Algorithm { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512, EdDSA };

inline constexpr Algorithm kAllAlgorithms[] = {Algorithm::RS256, Algorithm::RS384, Algorithm::RS512, Algorithm::PS256,
                                               Algorithm::PS384, Algorithm::PS512, Algorithm::ES256, Algorithm::ES384,
                                               Algorithm::ES512, Algorithm::EdDSA};

// RSA keys shorter than this are refused for signing and verifying
// (RFC 7518 section 3.3).
inline constexpr int kMinRSABits = 2048;

std::string_view EnumName(Algorithm a);  // the "alg" text: "RS256", ..., "EdDSA"
std::optional<Algorithm> AlgorithmFromName(std::string_view name);

// The signature scheme behind an algorithm (PSS with the salt as long as the
// hash; ECDSA made and read in DER by the crypto layer).
crypto::SignatureScheme SchemeOf(Algorithm a);

// The key family an algorithm needs: RSA for RS* and PS*, EC on the curve
// of its size for ES* (ES256 P-256, ES384 P-384, ES512 P-521), Ed25519 for
// EdDSA. Fails with a text that names the algorithm and the key.
Result<void> CheckKeyFits(Algorithm a, const crypto::PublicKey& key);
// Every algorithm that fits the key, in the order of kAllAlgorithms.
std::vector<Algorithm> AlgorithmsFor(const crypto::PublicKey& key);

}  // namespace nw::jose
