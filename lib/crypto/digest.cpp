/*
 * Computes message digests through OpenSSL, in one call or fed in pieces. Both ways choose the
 * algorithm through internal::MD and throw MustError when OpenSSL fails, so callers get plain
 * strings instead of a Result.
 */
#include "crypto/digest.hpp"

#include "crypto/internal.hpp"
#include "crypto/ossl.hpp"
#include "util/format.hpp"

namespace nw::crypto {

const EVP_MD* internal::MD(Hash h) {
  switch (h) {
    case Hash::MD5: return EVP_md5();
    case Hash::SHA1: return EVP_sha1();
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA384: return EVP_sha384();
    case Hash::SHA512: return EVP_sha512();
  }
  // Reached only by a value outside the enumeration, for which EnumName gives "?".
  return EVP_sha256();
}

std::string_view EnumName(Hash h) {
  switch (h) {
    case Hash::MD5: return "MD5";
    case Hash::SHA1: return "SHA-1";
    case Hash::SHA256: return "SHA-256";
    case Hash::SHA384: return "SHA-384";
    case Hash::SHA512: return "SHA-512";
  }
  return "?";
}

size_t HashSize(Hash h) { return static_cast<size_t>(EVP_MD_get_size(internal::MD(h))); }

std::string Digest(Hash h, std::string_view data) {
  std::string out(HashSize(h), '\0');
  unsigned int n = 0;
  // Only fails when the process is out of memory or the digest is missing
  // from the library, both of which the build rules out.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, internal::MD(h),
                 nullptr) != 1)
    throw MustError(ossl::Failure("digest"));
  out.resize(n);
  return out;
}

struct Hasher::Impl {
  ossl::MDCtxPtr ctx{EVP_MD_CTX_new()};
};

Hasher::Hasher(Hash h) : hash_(h), impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), internal::MD(h), nullptr) != 1)
    throw MustError(ossl::Failure("digest init"));
}
// These are defaulted here because unique_ptr can only delete Impl where the type is complete.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

// A moved-from hasher has no impl_, so it must be assigned a new one before Write or Sum.
void Hasher::Write(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) throw MustError(ossl::Failure("digest"));
}

std::string Hasher::Sum() {
  // Sized for the largest digest, 64 bytes, then cut to what was written, such as 32 for SHA-256.
  // The second init is needed because a finished context takes no more data.
  std::string out(static_cast<size_t>(EVP_MAX_MD_SIZE), '\0');
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 ||
      EVP_DigestInit_ex(impl_->ctx.get(), internal::MD(hash_), nullptr) != 1)
    throw MustError(ossl::Failure("digest"));
  out.resize(n);
  return out;
}

}  // namespace nw::crypto
