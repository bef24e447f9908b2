/*
 * Ties each JWS algorithm to its name, its signature scheme and the keys it can work with.
 * CheckKeyFits is the gate: it takes the key family from SchemeOf and the curve from CurveOf, and
 * AlgorithmsFor runs it over the whole table. Nothing here keeps state.
 */
#include "jose/algorithm.hpp"

#include "util/format.hpp"

namespace nw::jose {

std::string_view EnumName(Algorithm a) {
  switch (a) {
    case Algorithm::RS256: return "RS256";
    case Algorithm::RS384: return "RS384";
    case Algorithm::RS512: return "RS512";
    case Algorithm::PS256: return "PS256";
    case Algorithm::PS384: return "PS384";
    case Algorithm::PS512: return "PS512";
    case Algorithm::ES256: return "ES256";
    case Algorithm::ES384: return "ES384";
    case Algorithm::ES512: return "ES512";
    case Algorithm::EdDSA: return "EdDSA";
  }
  return "?";
}

// The match is exact, so "rs256" finds nothing, and neither does "none", which is not in the
// table.
std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  for (Algorithm a : kAllAlgorithms)
    if (EnumName(a) == name) return a;
  return std::nullopt;
}

crypto::SignatureScheme SchemeOf(Algorithm a) {
  using crypto::Hash;
  using crypto::SignatureScheme;
  switch (a) {
    case Algorithm::RS256: return SignatureScheme::RSAPKCS1(Hash::SHA256);
    case Algorithm::RS384: return SignatureScheme::RSAPKCS1(Hash::SHA384);
    case Algorithm::RS512: return SignatureScheme::RSAPKCS1(Hash::SHA512);
    case Algorithm::PS256: return SignatureScheme::RSAPSS(Hash::SHA256);
    case Algorithm::PS384: return SignatureScheme::RSAPSS(Hash::SHA384);
    case Algorithm::PS512: return SignatureScheme::RSAPSS(Hash::SHA512);
    case Algorithm::ES256: return SignatureScheme::ECDSA(Hash::SHA256);
    case Algorithm::ES384: return SignatureScheme::ECDSA(Hash::SHA384);
    case Algorithm::ES512: return SignatureScheme::ECDSA(Hash::SHA512);
    case Algorithm::EdDSA: return SignatureScheme::Ed25519();
  }
  return SignatureScheme::RSAPKCS1(Hash::SHA256);
}

namespace {

// No value means that the algorithm sets no curve condition. The digits of an ES name are the hash
// size, which is why ES512 goes with P-521.
std::optional<crypto::Curve> CurveOf(Algorithm a) {
  switch (a) {
    case Algorithm::ES256: return crypto::Curve::P256;
    case Algorithm::ES384: return crypto::Curve::P384;
    case Algorithm::ES512: return crypto::Curve::P521;
    default: return std::nullopt;
  }
}

std::string KeyText(const crypto::PublicKey& k) {
  if (k.Type() == crypto::KeyType::EC && k.ECCurve()) return Sprintf("EC %s", EnumName(*k.ECCurve()));
  return std::string(EnumName(k.Type()));
}

}  // namespace

Result<void> CheckKeyFits(Algorithm a, const crypto::PublicKey& key) {
  // This must come first, as the checks below ask the key for its type and size.
  if (!key) return Err("no key for %s", EnumName(a));
  auto s = SchemeOf(a);
  if (key.Type() != s.KeyTypeNeeded()) return Err("%s does not fit a %s key", EnumName(a), KeyText(key));
  // A P-384 key passes the family check for ES256 and fails here.
  if (auto c = CurveOf(a); c && key.ECCurve() != c) return Err("%s does not fit a %s key", EnumName(a), KeyText(key));
  if (key.Type() == crypto::KeyType::RSA && key.Bits() < kMinRSABits)
    return Err("%s needs an RSA key of at least %d bits, not %d", EnumName(a), kMinRSABits, key.Bits());
  return {};
}

// A 2048-bit RSA key gives the six RS and PS algorithms, a P-256 key only ES256, a null key an
// empty list.
std::vector<Algorithm> AlgorithmsFor(const crypto::PublicKey& key) {
  std::vector<Algorithm> out;
  for (Algorithm a : kAllAlgorithms)
    if (CheckKeyFits(a, key)) out.push_back(a);
  return out;
}

}  // namespace nw::jose
