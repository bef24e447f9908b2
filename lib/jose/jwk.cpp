/*
 * Turns JSON Web Keys into crypto keys and back, and computes their thumbprints. ParseJWK and
 * ParseJWKSet bound and parse the text, then hand JSON to JWKFromJSON, which reads the common
 * members and picks a parser by "kty". That parser fills Public, Private when "d" is present, and
 * Required, the public members kept as text. Thumbprint and PublicJSON read Required rather than
 * the crypto key, so code that builds a JWK must fill it too, as JWKFromPublicKey does from a bare
 * key.
 */
#include "jose/jwk.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::jose {

// Failures wrap one of these with %w, so a caller can tell a key that cannot be read from one
// whose kind or size is not used here.
const Error ErrMalformedKey = Error::Sentinel("jose: malformed key");
const Error ErrUnsupportedKey = Error::Sentinel("jose: unsupported key");

namespace {

// An optional text member; present with another type is malformed.
Result<std::string> OptText(const nlohmann::json& j, const char* name) {
  // Absent and empty both come back as "", so a caller that needs the member must test for empty
  // itself, as JWKFromJSON does for "kty".
  auto it = j.find(name);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return Err("%w: %q is not a text", ErrMalformedKey, name);
  return it->get<std::string>();
}

// A required Base64url member, decoded; its text kept for the thumbprint.
Result<std::string> B64(const nlohmann::json& j, const char* name, nlohmann::json* required) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return Err("%w: %q missing", ErrMalformedKey, name);
  auto text = it->get<std::string>();
  auto bytes = Base64URLDecode(text);
  if (!bytes || bytes->empty()) return Err("%w: %q is not Base64url", ErrMalformedKey, name);
  // The text goes in as received, not encoded anew, because the thumbprint hashes these strings.
  // Private members are read with a null `required` and so stay out of it.
  if (required) (*required)[name] = text;
  return bytes;
}

// An optional private Base64url member ("" when absent).
Result<std::string> OptB64(const nlohmann::json& j, const char* name) {
  // Absence alone gives ""; a member that is present but empty or not a text still fails in B64.
  if (!j.contains(name)) return std::string();
  return B64(j, name, nullptr);
}

Result<void> ParseRSA(const nlohmann::json& j, JWK& k) {
  auto n = B64(j, "n", &k.Required);
  if (!n) return Unexpected(n.error());
  auto e = B64(j, "e", &k.Required);
  if (!e) return Unexpected(e.error());
  size_t bits = n->size() * 8;
  // A cheap bound before the key is built, with one spare byte for a leading zero: 1025 bytes make
  // 8200 bits and pass, 1026 make 8208 and fail. The exact bit count is checked at the end, on the
  // finished key.
  if (bits > static_cast<size_t>(kMaxJWKRSABits) + 8) return Err("%w: RSA modulus over %d bits", ErrUnsupportedKey, kMaxJWKRSABits);
  if (e->size() > 8) return Err("%w: RSA exponent too long", ErrMalformedKey);
  if (j.contains("d")) {
    crypto::RSAPrivateComponents c{*n, *e, {}, {}, {}, {}, {}, {}};
    // `parts` and `names` run in parallel, so a change to one needs the same index changed in the
    // other, and the loop bound kept in step. Members the JWK leaves out stay empty strings.
    std::string* parts[] = {&c.D, &c.P, &c.Q, &c.DP, &c.DQ, &c.QI};
    const char* names[] = {"d", "p", "q", "dp", "dq", "qi"};
    for (size_t i = 0; i < 6; ++i) {
      auto v = OptB64(j, names[i]);
      if (!v) return Unexpected(v.error());
      *parts[i] = std::move(*v);
    }
    if (j.contains("oth")) return Err("%w: RSA keys with more than two primes", ErrUnsupportedKey);
    auto key = crypto::RSAPrivateKeyFromComponents(c);
    if (!key) return Err("%w: %w", ErrMalformedKey, key.error());
    // Read before the move on the next line, which gives the key away.
    k.Public = key->Public();
    k.Private = std::move(*key);
  } else {
    auto key = crypto::RSAPublicKeyFromComponents(*n, *e);
    if (!key) return Err("%w: %w", ErrMalformedKey, key.error());
    k.Public = std::move(*key);
  }
  if (k.Public.Bits() > kMaxJWKRSABits) return Err("%w: RSA modulus over %d bits", ErrUnsupportedKey, kMaxJWKRSABits);
  return {};
}

Result<void> ParseEC(const nlohmann::json& j, JWK& k) {
  auto crv = OptText(j, "crv");
  if (!crv) return Unexpected(crv.error());
  auto curve = crypto::CurveFromName(*crv);
  if (!curve) return Err("%w: EC curve %q", ErrUnsupportedKey, *crv);
  k.Required["crv"] = *crv;
  auto x = B64(j, "x", &k.Required);
  if (!x) return Unexpected(x.error());
  auto y = B64(j, "y", &k.Required);
  if (!y) return Unexpected(y.error());
  if (j.contains("d")) {
    auto d = B64(j, "d", nullptr);
    if (!d) return Unexpected(d.error());
    auto key = crypto::ECPrivateKeyFromScalar(*curve, *x, *y, *d);
    if (!key) return Err("%w: %w", ErrMalformedKey, key.error());
    k.Public = key->Public();
    k.Private = std::move(*key);
  } else {
    auto key = crypto::ECPublicKeyFromPoint(*curve, *x, *y);
    if (!key) return Err("%w: %w", ErrMalformedKey, key.error());
    k.Public = std::move(*key);
  }
  return {};
}

Result<void> ParseOKP(const nlohmann::json& j, JWK& k) {
  auto crv = OptText(j, "crv");
  if (!crv) return Unexpected(crv.error());
  // An absent "crv" arrives here as "" and is therefore reported as unsupported, not as malformed.
  if (*crv != "Ed25519") return Err("%w: OKP curve %q", ErrUnsupportedKey, *crv);
  k.Required["crv"] = *crv;
  auto x = B64(j, "x", &k.Required);
  if (!x) return Unexpected(x.error());
  if (j.contains("d")) {
    auto d = B64(j, "d", nullptr);
    if (!d) return Unexpected(d.error());
    auto key = crypto::Ed25519PrivateKeyFromSeed(*d, *x);
    if (!key) return Err("%w: %w", ErrMalformedKey, key.error());
    k.Public = key->Public();
    k.Private = std::move(*key);
  } else {
    auto key = crypto::Ed25519PublicKeyFromBytes(*x);
    if (!key) return Err("%w: %w", ErrMalformedKey, key.error());
    k.Public = std::move(*key);
  }
  return {};
}

}  // namespace

Result<JWK> JWKFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Err("%w: not a JSON object", ErrMalformedKey);
  JWK k;
  auto kty = OptText(j, "kty");
  if (!kty) return Unexpected(kty.error());
  if (kty->empty()) return Err("%w: \"kty\" missing", ErrMalformedKey);
  k.Kty = *kty;
  for (auto [name, dst] : {std::pair{"kid", &k.Kid}, std::pair{"alg", &k.Alg}, std::pair{"use", &k.Use}}) {
    auto v = OptText(j, name);
    if (!v) return Unexpected(v.error());
    *dst = std::move(*v);
  }
  if (auto it = j.find("key_ops"); it != j.end()) {
    if (!it->is_array()) return Err("%w: \"key_ops\" is not a list", ErrMalformedKey);
    for (const auto& op : *it) {
      if (!op.is_string()) return Err("%w: \"key_ops\" holds a value that is not a text", ErrMalformedKey);
      k.KeyOps.push_back(op.get<std::string>());
    }
  }
  // Must stand before the type parsers run, since they add their own members to this object. "kty"
  // belongs to the thumbprint of all three key types.
  k.Required = nlohmann::json::object();
  k.Required["kty"] = k.Kty;
  Result<void> r;
  if (k.Kty == "RSA")
    r = ParseRSA(j, k);
  else if (k.Kty == "EC")
    r = ParseEC(j, k);
  else if (k.Kty == "OKP")
    r = ParseOKP(j, k);
  else
    return Err("%w: key type %q", ErrUnsupportedKey, k.Kty);
  if (!r) return Unexpected(r.error());
  return k;
}

Result<JWK> ParseJWK(std::string_view text, size_t maxSize) {
  if (text.size() > maxSize) return Err("%w: longer than %d bytes", ErrMalformedKey, maxSize);
  // With exceptions turned off, bad text yields a discarded value instead of a throw, so that
  // state is tested before the value is used.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("%w: not JSON", ErrMalformedKey);
  return JWKFromJSON(j);
}

Result<JWK> JWKFromPublicKey(const crypto::PublicKey& key, std::string kid) {
  if (!key) return Err("%w: no key", ErrMalformedKey);
  JWK k;
  k.Public = key;
  k.Kid = std::move(kid);
  k.Required = nlohmann::json::object();
  switch (key.Type()) {
    case crypto::KeyType::RSA:
      k.Kty = "RSA";
      // There is no received text here, so the members are encoded from the key. The thumbprint
      // equals that of a parsed JWK when its members are spelled the same way.
      k.Required["n"] = Base64URLEncode(key.RSAModulus());
      k.Required["e"] = Base64URLEncode(key.RSAExponent());
      break;
    case crypto::KeyType::EC:
      k.Kty = "EC";
      k.Required["crv"] = std::string(EnumName(*key.ECCurve()));
      k.Required["x"] = Base64URLEncode(key.ECX());
      k.Required["y"] = Base64URLEncode(key.ECY());
      break;
    case crypto::KeyType::Ed25519:
      k.Kty = "OKP";
      k.Required["crv"] = "Ed25519";
      k.Required["x"] = Base64URLEncode(key.Ed25519Bytes());
      break;
  }
  k.Required["kty"] = k.Kty;
  return k;
}

// Returns the raw digest bytes. For an RSA key the hashed text has the form
// {"e":"AQAB","kty":"RSA","n":"..."}; an extra member in Required would change the result.
std::string JWK::Thumbprint(crypto::Hash h) const {
  // nlohmann::json keeps object members sorted, and dump() writes no space.
  return crypto::Digest(h, Required.dump());
}

std::string JWK::ThumbprintBase64URL(crypto::Hash h) const { return Base64URLEncode(Thumbprint(h)); }

// Reads the key members from Required, which never receives "d" or the other private values, so a
// JWK with a private key exports its public half alone.
nlohmann::ordered_json JWK::PublicJSON() const {
  nlohmann::ordered_json out;
  out["kty"] = Kty;
  // The members in the order RFC 7518 lists them.
  for (const char* m : {"crv", "n", "e", "x", "y"})
    if (auto it = Required.find(m); it != Required.end()) out[m] = *it;
  if (!Kid.empty()) out["kid"] = Kid;
  if (!Alg.empty()) out["alg"] = Alg;
  if (!Use.empty()) out["use"] = Use;
  return out;
}

bool JWK::UsableFor(Algorithm a) const {
  if (!Use.empty() && Use != "sig") return false;
  if (!Alg.empty() && Alg != EnumName(a)) return false;
  // The reason for a misfit is dropped; callers learn yes or no.
  return static_cast<bool>(CheckKeyFits(a, Public));
}

const JWK* JWKSet::Find(std::string_view kid) const {
  for (const auto& k : Keys)
    if (k.Kid == kid) return &k;
  return nullptr;
}

Result<JWKSet> ParseJWKSet(std::string_view text, const JWKSetOptions& opts) {
  if (text.size() > opts.MaxSize) return Err("%w: key set longer than %d bytes", ErrMalformedKey, opts.MaxSize);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("%w: key set is not a JSON object", ErrMalformedKey);
  auto keys = j.find("keys");
  if (keys == j.end() || !keys->is_array()) return Err("%w: key set without a \"keys\" list", ErrMalformedKey);
  // Counted before the first member is read, so an overlong list costs no key building.
  if (keys->size() > opts.MaxKeys) return Err("%w: key set of more than %d keys", ErrMalformedKey, opts.MaxKeys);
  JWKSet out;
  for (const auto& m : *keys) {
    auto k = JWKFromJSON(m);
    if (!k) {
      // One bad member does not fail the set: a list of two good RSA keys and one of type "oct"
      // gives two Keys and Skipped 1.
      ++out.Skipped;
      continue;
    }
    out.Keys.push_back(std::move(*k));
  }
  return out;
}

}  // namespace nw::jose
