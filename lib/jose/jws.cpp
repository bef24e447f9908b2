/*
 * Splits, verifies and signs compact JWS tokens. Verify runs ParseCompact, which checks form
 * alone, and then VerifySignature, which settles the algorithm against the allow-list and the key
 * before any cryptography. Sign goes the other way, from header and payload to the joined text.
 * Both directions convert ECDSA signatures, because a token carries raw R and S while the crypto
 * calls work with DER.
 */
#include "jose/jws.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::jose {

const Error ErrMalformed = Error::Sentinel("jose: malformed token");
const Error ErrAlgorithm = Error::Sentinel("jose: algorithm not allowed");
const Error ErrCritical = Error::Sentinel("jose: critical header parameters are not supported");
const Error ErrSignature = Error::Sentinel("jose: signature invalid");

namespace {

std::string TextMember(const nlohmann::ordered_json& h, const char* name) {
  // A member of another type reads like an absent one. For "alg" ParseCompact has already refused
  // both cases.
  auto it = h.find(name);
  return it != h.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string JWS::Alg() const { return TextMember(Header, "alg"); }
std::string JWS::Kid() const { return TextMember(Header, "kid"); }
std::string JWS::Typ() const { return TextMember(Header, "typ"); }

Result<JWS> ParseCompact(std::string_view token, const ParseOptions& opts) {
  if (token.size() > opts.MaxSize) return Err("%w: longer than %d bytes", ErrMalformed, opts.MaxSize);
  size_t d1 = token.find('.');
  // Without a first dot, d2 takes over npos and the next test refuses the token. In "aa.bb.cc" d1
  // is 2 and d2 is 5, so the parts start at 0, 3 and 6.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Err("%w: not three parts", ErrMalformed);
  JWS out;
  auto header = Base64URLDecode(token.substr(0, d1));
  if (!header || header->empty()) return Err("%w: header is not Base64url", ErrMalformed);
  auto payload = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  // Unlike the header and the signature, the payload may be empty.
  if (!payload) return Err("%w: payload is not Base64url", ErrMalformed);
  auto sig = Base64URLDecode(token.substr(d2 + 1));
  if (!sig || sig->empty()) return Err("%w: signature is not Base64url", ErrMalformed);
  out.Header = nlohmann::ordered_json::parse(*header, nullptr, false);
  if (out.Header.is_discarded() || !out.Header.is_object()) return Err("%w: header is not a JSON object", ErrMalformed);
  auto alg = out.Header.find("alg");
  if (alg == out.Header.end() || !alg->is_string()) return Err("%w: header without a text \"alg\"", ErrMalformed);
  out.Payload = std::move(*payload);
  out.Signature = std::move(*sig);
  // Kept exactly as received: the signature covers these bytes, and writing the header out again
  // could change spacing or escapes and break verification.
  out.SigningInput = std::string(token.substr(0, d2));
  return out;
}

namespace {

// The algorithm of the header, if the caller and the key accept it.
Result<Algorithm> AcceptedAlgorithm(const std::string& name, const crypto::PublicKey& key,
                                    const std::vector<Algorithm>& allowed) {
  // The name comes from the token, so it must pass three tests: it is known, it is in the caller's
  // list (an empty list skips this one), and it fits the key.
  auto alg = AlgorithmFromName(name);
  if (!alg) return Err("%w: %q", ErrAlgorithm, name);
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), *alg) == allowed.end())
    return Err("%w: %q", ErrAlgorithm, name);
  if (auto fits = CheckKeyFits(*alg, key); !fits) return Err("%w: %w", ErrAlgorithm, fits.error());
  return *alg;
}

}  // namespace

Result<void> VerifySignature(const JWS& jws, const crypto::PublicKey& key, const VerifyOptions& opts) {
  if (jws.Header.contains("crit")) return Unexpected(ErrCritical);
  auto alg = AcceptedAlgorithm(jws.Alg(), key, opts.Algorithms);
  if (!alg) return Unexpected(alg.error());
  // A copy, since the EC branch replaces it with the DER form and `jws` is const.
  std::string sig = jws.Signature;
  if (key.Type() == crypto::KeyType::EC) {
    // R and S have a fixed width each: on P-256 that is 32 bytes, so 64 in all; on P-521 it is 66,
    // so 132.
    size_t width = crypto::CurveFieldBytes(*key.ECCurve());
    if (sig.size() != 2 * width) return Err("%w: ECDSA signature is not %d bytes of R and S", ErrSignature, 2 * width);
    auto der = crypto::ECDSAFromRaw(sig);
    if (!der) return Err("%w: %w", ErrSignature, der.error());
    sig = std::move(*der);
  }
  if (auto ok = crypto::Verify(key, SchemeOf(*alg), jws.SigningInput, sig); !ok)
    return Err("%w: %w", ErrSignature, ok.error());
  return {};
}

Result<JWS> Verify(std::string_view token, const crypto::PublicKey& key, const VerifyOptions& opts) {
  auto jws = ParseCompact(token, opts.Parse);
  if (!jws) return Unexpected(jws.error());
  if (auto ok = VerifySignature(*jws, key, opts); !ok) return Unexpected(ok.error());
  return jws;
}

Result<std::string> Sign(Algorithm alg, const crypto::PrivateKey& key, const nlohmann::ordered_json& header,
                         std::string_view payload) {
  // A default-made (null) header counts as an empty one.
  if (!header.is_object() && !header.is_null()) return Err("JWS header must be an object");
  if (auto fits = CheckKeyFits(alg, key.Public()); !fits) return Unexpected(fits.error());
  nlohmann::ordered_json h;
  // On a null header find() gives end(), so a null header takes the branch that adds "alg".
  auto given = header.find("alg");
  if (given == header.end()) {
    // Set before the copy loop so that it comes first; ordered_json keeps insertion order.
    h["alg"] = EnumName(alg);
    if (header.is_object())
      for (const auto& [k, v] : header.items()) h[k] = v;
  } else {
    if (!given->is_string() || given->get<std::string>() != EnumName(alg))
      return Err("JWS header \"alg\" is not %s", EnumName(alg));
    h = header;
  }
  // The same string is signed and returned, so the token carries exactly the bytes under the
  // signature.
  std::string input = Base64URLEncode(JSONText(h)) + "." + Base64URLEncode(payload);
  auto sig = crypto::Sign(key, SchemeOf(alg), input);
  if (!sig) return Unexpected(sig.error());
  if (key.Type() == crypto::KeyType::EC) {
    // Raw R and S padded to the curve's width, the form VerifySignature demands.
    auto raw = crypto::ECDSAToRaw(*sig, crypto::CurveFieldBytes(*key.ECCurve()));
    if (!raw) return Unexpected(raw.error());
    sig = std::move(*raw);
  }
  return input + "." + Base64URLEncode(*sig);
}

}  // namespace nw::jose
