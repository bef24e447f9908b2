/*
 * Encrypts and decrypts short texts with RSA-OAEP. Both entry points first have OAEPContext check
 * the key and set padding, hashes and label, then let Run do the work. They differ in the pair of
 * OpenSSL functions they pass along and in the step name that goes into errors.
 */
#include "crypto/encryption.hpp"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>

#include "crypto/internal.hpp"
#include "crypto/ossl.hpp"
#include "util/format.hpp"

namespace nw::crypto {

namespace {

// A context for one OAEP operation under `k`, set up by `init`.
Result<ossl::PKeyCtxPtr> OAEPContext(EVP_PKEY* k, KeyType type, Hash hash, std::string_view label,
                                     int (*init)(EVP_PKEY_CTX*), std::string_view step) {
  if (!k) return Err("%s: no key", step);
  if (type != KeyType::RSA) return Err("%s: needs an RSA key, not %s", step, EnumName(type));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx || init(ctx.get()) != 1) return Unexpected(ossl::Failure(step));
  const EVP_MD* md = internal::MD(hash);
  // These settings are accepted only on a context whose operation has been initialised, so init
  // has to run before them.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
    return Unexpected(ossl::Failure(step));
  if (!label.empty()) {
    // The context takes ownership of a copy made with OpenSSL's allocator.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(label.size()));
    if (!copy) return Unexpected(ossl::Failure(step));
    std::memcpy(copy, label.data(), label.size());
    // Ownership passes only when the call succeeds; after a failure the copy still has to be freed
    // here.
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) != 1) {
      OPENSSL_free(copy);
      return Unexpected(ossl::Failure(step));
    }
  }
  return ctx;
}

using Operation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// Runs EVP_PKEY_encrypt or EVP_PKEY_decrypt: the size first, then the bytes.
Result<std::string> Run(EVP_PKEY_CTX* ctx, Operation op, std::string_view in, std::string_view step) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t len = 0;
  if (op(ctx, nullptr, &len, p, in.size()) != 1) return Unexpected(ossl::Failure(step));
  // The first length is an upper bound, 256 for a 2048-bit key. Encryption fills it; decrypting a
  // 32-byte secret lowers len to 32, and the resize below cuts the rest.
  std::string out(len, '\0');
  if (op(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, p, in.size()) != 1) {
    // A failed decryption could leave some plain text in the buffer, so it is wiped before it is
    // released.
    OPENSSL_cleanse(out.data(), out.size());
    return Unexpected(ossl::Failure(step));
  }
  out.resize(len);
  return out;
}

}  // namespace

// The plain text can be at most the key size less two digests and 2 bytes: 256 - 64 - 2 = 190
// bytes for a 2048-bit key with SHA-256. Longer input fails in Run.
Result<std::string> EncryptOAEP(const PublicKey& key, Hash hash, std::string_view plain, std::string_view label) {
  constexpr std::string_view kStep = "RSA-OAEP encryption";
  auto ctx = OAEPContext(key.Native(), key.Type(), hash, label, EVP_PKEY_encrypt_init, kStep);
  if (!ctx) return Unexpected(ctx.error());
  return Run(ctx->get(), EVP_PKEY_encrypt, plain, kStep);
}

Result<std::string> DecryptOAEP(const PrivateKey& key, Hash hash, std::string_view cipher, std::string_view label) {
  constexpr std::string_view kStep = "RSA-OAEP decryption";
  auto ctx = OAEPContext(key.Native(), key.Type(), hash, label, EVP_PKEY_decrypt_init, kStep);
  if (!ctx) return Unexpected(ctx.error());
  return Run(ctx->get(), EVP_PKEY_decrypt, cipher, kStep);
}

}  // namespace nw::crypto
