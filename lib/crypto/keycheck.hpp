#pragma once
// The consistency check of a key pair, apart from key.hpp so that the few
// callers that check the keys they make include it alone.

#include "crypto/key.hpp"

namespace nw::crypto {

// For RSA: primes, exponents and modulus agree. "key check failed: ..."
// when they do not.
Result<void> CheckPrivateKey(const PrivateKey& key);

}  // namespace nw::crypto
