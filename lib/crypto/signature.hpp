#pragma once
// Signatures: RSA PKCS #1 v1.5 and PSS, ECDSA, Ed25519.
//
//   auto s = crypto::SignatureScheme::RSAPSS(crypto::Hash::SHA512);
//   auto sig = crypto::Sign(key, s, message);
//   if (auto ok = crypto::Verify(key.Public(), s, message, *sig); !ok) ...
//
// The message is hashed by the call (Ed25519 signs it as it is). ECDSA
// signatures are DER (SEQUENCE of R and S); ECDSAToRaw and ECDSAFromRaw
// convert to and from the fixed-width R||S form that JOSE uses.

#include <string>
#include <string_view>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "util/error.hpp"

namespace nw::crypto {

// "crypto: verification error": the signature does not belong to the
// message and key. Every mismatch wraps it, so callers can tell a bad
// signature from a malformed request.
extern const Error ErrVerification;

struct SignatureScheme {
  enum class Kind { RSAPKCS1, RSAPSS, ECDSA, Ed25519 };
  // PSS salt length equal to the digest's size (what JOSE and most peers use).
  static constexpr int kSaltLengthEqualsHash = -1;
  // PSS verification only: the salt length is recovered from the signature
  // (signing with it uses the largest salt that fits).
  static constexpr int kSaltLengthAuto = -2;

  Kind kind = Kind::RSAPKCS1;
  crypto::Hash hash = crypto::Hash::SHA256;
  int saltLength = kSaltLengthEqualsHash;  // PSS only; MGF1 uses `hash` too

  static SignatureScheme RSAPKCS1(crypto::Hash h) { return {Kind::RSAPKCS1, h}; }
  static SignatureScheme RSAPSS(crypto::Hash h, int salt = kSaltLengthEqualsHash) { return {Kind::RSAPSS, h, salt}; }
  static SignatureScheme ECDSA(crypto::Hash h) { return {Kind::ECDSA, h}; }
  static SignatureScheme Ed25519() { return {Kind::Ed25519, crypto::Hash::SHA512}; }

  // The key type the scheme signs with.
  KeyType KeyTypeNeeded() const;
};

Result<std::string> Sign(const PrivateKey& key, const SignatureScheme& s, std::string_view message);
// ErrVerification (wrapped) when the signature does not verify; another
// error when the key does not fit the scheme.
Result<void> Verify(const PublicKey& key, const SignatureScheme& s, std::string_view message,
                    std::string_view signature);

// As Verify, over a digest of `s.hash` that the caller computed already
// (streamed content): PKCS #1 v1.5 checks the DigestInfo of that digest, PSS
// its encoding, ECDSA the digest itself. Ed25519 signs whole messages and is
// refused here.
Result<void> VerifyDigest(const PublicKey& key, const SignatureScheme& s, std::string_view digest,
                          std::string_view signature);

// DER ECDSA signature -> R||S, each left-padded to `fieldBytes`.
Result<std::string> ECDSAToRaw(std::string_view der, size_t fieldBytes);
// R||S (even length) -> DER. R and S must be non-zero.
Result<std::string> ECDSAFromRaw(std::string_view raw);

}  // namespace nw::crypto
