#pragma once
// Shared inside the crypto component only.

#include <openssl/evp.h>

#include "crypto/digest.hpp"
#include "crypto/ossl.hpp"
#include "crypto/x509.hpp"

namespace nw::crypto::internal {

const EVP_MD* MD(Hash h);

// A name as its attributes in order, each its own RDN; values are
// PrintableString when they can be, UTF8String otherwise.
Result<ossl::X509NamePtr> ToX509Name(const Name& n);
Name FromNative(const X509_NAME* n);

}  // namespace nw::crypto::internal
