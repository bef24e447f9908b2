/*
 * Moves OpenSSL objects, buffers and queued errors into standard C++ types. Failure empties the
 * thread's error queue through DrainErrors, so a later failure does not repeat old texts.
 */
#include "crypto/ossl.hpp"

#include <openssl/err.h>

#include "util/format.hpp"

namespace nw::crypto::ossl {

// release() gives up the unique owner first, so the key is freed once, when the last shared copy
// goes.
std::shared_ptr<EVP_PKEY> Share(PKeyPtr p) { return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free); }
std::shared_ptr<X509> Share(X509Ptr p) { return std::shared_ptr<X509>(p.release(), X509_free); }

std::string DrainErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Error Failure(std::string_view step) {
  std::string why = DrainErrors();
  if (why.empty()) return Error(std::string(step));
  return Errorf("%s: %s", step, why);
}

BIOPtr MemoryReader(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string MemoryContents(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string BNBytes(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  // Zero has no bytes, so the empty string is returned unwritten.
  if (!out.empty()) BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace nw::crypto::ossl
