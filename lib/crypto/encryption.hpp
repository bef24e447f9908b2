#pragma once
// RSA encryption with OAEP padding (RFC 8017 section 7.1).
//
//   auto c = crypto::EncryptOAEP(key.Public(), crypto::Hash::SHA256, secret);
//   auto p = crypto::DecryptOAEP(key, crypto::Hash::SHA256, *c);
//
// The mask generation function is MGF1 with the same hash as OAEP; the label
// is empty unless one is given. Texts of failures name the step and
// OpenSSL's reason, never the plain or the cipher text.

#include <string>
#include <string_view>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "util/error.hpp"

namespace nw::crypto {

Result<std::string> EncryptOAEP(const PublicKey& key, Hash hash, std::string_view plain, std::string_view label = {});
// Fails alike for a cipher text of the wrong length, made under another key,
// hash or label, or altered.
Result<std::string> DecryptOAEP(const PrivateKey& key, Hash hash, std::string_view cipher,
                                std::string_view label = {});

}  // namespace nw::crypto
