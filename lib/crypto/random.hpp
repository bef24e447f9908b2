#pragma once
// Random bytes from the operating system's generator (through OpenSSL's DRBG).

#include <string>

#include "util/error.hpp"

namespace nw::crypto {

// `n` random bytes; fails only when the generator cannot be seeded.
Result<std::string> RandomBytes(size_t n);

}  // namespace nw::crypto
