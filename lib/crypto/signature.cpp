/*
 * Signs and verifies through OpenSSL's EVP interface, driven by a SignatureScheme. Sign and Verify
 * share Init, which checks the key against the scheme before setting hash and padding;
 * VerifyDigest does the same steps on a bare key context because its input is already hashed. The
 * two ECDSA converters stand apart and only change the encoding of a signature, without a key or
 * curve check.
 */
#include "crypto/signature.hpp"

#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include "crypto/internal.hpp"
#include "crypto/ossl.hpp"
#include "util/format.hpp"

namespace nw::crypto {

const Error ErrVerification = Error::Sentinel("crypto: verification error");

namespace {

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Translates the scheme's named salt lengths to OpenSSL's constants; other values pass through as
// a number of bytes.
int PSSSalt(int saltLength) {
  switch (saltLength) {
    case SignatureScheme::kSaltLengthEqualsHash: return RSA_PSS_SALTLEN_DIGEST;
    case SignatureScheme::kSaltLengthAuto: return RSA_PSS_SALTLEN_AUTO;
    default: return saltLength;
  }
}

// The padding of an RSA scheme on a key context (PSS: MGF1 with the
// scheme's hash).
Result<void> SetRSAPadding(EVP_PKEY_CTX* pctx, const SignatureScheme& s, const EVP_MD* md) {
  if (s.kind == SignatureScheme::Kind::RSAPSS) {
    // The padding mode must be set first: OpenSSL refuses the salt length and MGF1 hash while the
    // context is not in PSS mode.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, PSSSalt(s.saltLength)) != 1)
      return Unexpected(ossl::Failure("PSS parameters"));
  } else if (s.kind == SignatureScheme::Kind::RSAPKCS1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
      return Unexpected(ossl::Failure("PKCS #1 parameters"));
  }
  // ECDSA and Ed25519 reach this point with nothing set, so callers need not test for RSA.
  return {};
}

Result<void> CheckKeyType(EVP_PKEY* k, KeyType have, const SignatureScheme& s) {
  // Must precede the type test: a default-constructed key reports RSA, so it would pass as an RSA
  // key with a null handle.
  if (!k) return Err("no key");
  if (have != s.KeyTypeNeeded())
    return Err("a %s key cannot make %s signatures", EnumName(have), EnumName(s.KeyTypeNeeded()));
  return {};
}

// Sets up a digest-sign or digest-verify context for the scheme.
Result<ossl::MDCtxPtr> Init(EVP_PKEY* k, KeyType have, const SignatureScheme& s, bool sign) {
  if (auto ok = CheckKeyType(k, have, s); !ok) return Unexpected(ok.error());
  ossl::MDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return Unexpected(ossl::Failure(sign ? "sign" : "verify"));
  // Set by the init call and owned by the digest context, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally, and OpenSSL's init refuses an explicit digest for it.
  const EVP_MD* md = s.kind == SignatureScheme::Kind::Ed25519 ? nullptr : internal::MD(s.hash);
  int ok = sign ? EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, k) : EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, k);
  if (ok != 1) return Unexpected(ossl::Failure(sign ? "sign" : "verify"));
  if (auto padded = SetRSAPadding(pctx, s, md); !padded) return Unexpected(padded.error());
  return ctx;
}

std::string_view KindName(SignatureScheme::Kind k) {
  switch (k) {
    case SignatureScheme::Kind::RSAPKCS1:
    case SignatureScheme::Kind::RSAPSS: return "RSA";
    case SignatureScheme::Kind::ECDSA: return "EC";
    case SignatureScheme::Kind::Ed25519: return "Ed25519";
  }
  return "?";
}

}  // namespace

KeyType SignatureScheme::KeyTypeNeeded() const {
  switch (kind) {
    case Kind::RSAPKCS1:
    case Kind::RSAPSS: return KeyType::RSA;
    case Kind::ECDSA: return KeyType::EC;
    case Kind::Ed25519: return KeyType::Ed25519;
  }
  return KeyType::RSA;
}

Result<std::string> Sign(const PrivateKey& key, const SignatureScheme& s, std::string_view message) {
  auto ctx = Init(key.Native(), key.Type(), s, true);
  if (!ctx) return Unexpected(ctx.error());
  size_t len = 0;
  const auto* m = reinterpret_cast<const unsigned char*>(message.data());
  // With no buffer this call only reports the largest possible size. The one-shot form is used
  // because Ed25519 has no update and final steps.
  if (EVP_DigestSign(ctx->get(), nullptr, &len, m, message.size()) != 1) return Unexpected(ossl::Failure("sign"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx->get(), reinterpret_cast<unsigned char*>(sig.data()), &len, m, message.size()) != 1)
    return Unexpected(ossl::Failure("sign"));
  // A DER ECDSA signature varies in length: for P-256 the first call reports 72 bytes, while the
  // signature may take 70 or 71.
  sig.resize(len);
  return sig;
}

Result<void> Verify(const PublicKey& key, const SignatureScheme& s, std::string_view message,
                    std::string_view signature) {
  auto ctx = Init(key.Native(), key.Type(), s, false);
  if (!ctx) return Unexpected(ctx.error());
  int r = EVP_DigestVerify(ctx->get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A failed check can leave entries in the thread's queue; emptying it keeps them out of the text
  // of a later, unrelated failure.
  ossl::DrainErrors();
  // Zero (mismatch) and negative results (such as an undecodable signature) both become
  // ErrVerification.
  if (r != 1) return Err("%s signature: %w", KindName(s.kind), ErrVerification);
  return {};
}

Result<void> VerifyDigest(const PublicKey& key, const SignatureScheme& s, std::string_view digest,
                          std::string_view signature) {
  if (auto ok = CheckKeyType(key.Native(), key.Type(), s); !ok) return Unexpected(ok.error());
  if (s.kind == SignatureScheme::Kind::Ed25519) return Err("Ed25519 signs messages, not digests");
  // A digest made with a hash of another size is reported as a caller's mistake, not as a bad
  // signature.
  if (digest.size() != HashSize(s.hash))
    return Err("a %s digest has %d bytes, not %d", EnumName(s.hash), HashSize(s.hash), digest.size());
  ossl::PKeyCtxPtr pctx(EVP_PKEY_CTX_new(key.Native(), nullptr));
  const EVP_MD* md = internal::MD(s.hash);
  // The hash is named although nothing is hashed here: PKCS #1 v1.5 needs it to build the
  // DigestInfo that is compared.
  if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(pctx.get(), md) != 1)
    return Unexpected(ossl::Failure("verify"));
  if (auto padded = SetRSAPadding(pctx.get(), s, md); !padded) return Unexpected(padded.error());
  int r = EVP_PKEY_verify(pctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  ossl::DrainErrors();
  if (r != 1) return Err("%s signature: %w", KindName(s.kind), ErrVerification);
  return {};
}

Result<std::string> ECDSAToRaw(std::string_view der, size_t fieldBytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves `p` past what it parsed, so a `p` short of the end means trailing bytes, which are
  // refused.
  if (!sig || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ossl::DrainErrors();
    return Err("malformed ECDSA signature");
  }
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  if (static_cast<size_t>(BN_num_bytes(r)) > fieldBytes || static_cast<size_t>(BN_num_bytes(s)) > fieldBytes)
    return Err("ECDSA signature too long for its curve");
  std::string out(2 * fieldBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // DER drops leading zeros, so they are put back: a 31-byte R in a 32-byte field gets one zero
  // byte in front, and S still starts at offset 32.
  if (BN_bn2binpad(r, o, static_cast<int>(fieldBytes)) < 0 ||
      BN_bn2binpad(s, o + fieldBytes, static_cast<int>(fieldBytes)) < 0)
    return Err("malformed ECDSA signature");
  return out;
}

Result<std::string> ECDSAFromRaw(std::string_view raw) {
  if (raw.empty() || raw.size() % 2 != 0) return Err("ECDSA signature of odd length");
  size_t half = raw.size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, static_cast<int>(half), nullptr);
  // set0 comes last because it takes over R and S only on success. On every path into this branch
  // they still belong to this function, and BN_free accepts null.
  if (!sig || !r || !s || BN_is_zero(r) || BN_is_zero(s) || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Err("malformed ECDSA signature");
  }
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer, which must be freed once copied.
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return Unexpected(ossl::Failure("encode ECDSA signature"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace nw::crypto
