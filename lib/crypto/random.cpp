/*
 * Fills a string from OpenSSL's generator and returns an error with the queue's text, not partial
 * bytes, when that fails.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include "crypto/ossl.hpp"
#include "util/format.hpp"

namespace nw::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Unexpected(ossl::Failure("random bytes"));
  return out;
}

}  // namespace nw::crypto
