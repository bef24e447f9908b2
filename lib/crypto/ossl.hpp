#pragma once
// Owning handles for OpenSSL objects and the text of OpenSSL's error queue.
// Only the crypto component's own sources and code that must hand a native
// object to another OpenSSL user (the TLS layer) include this header.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::crypto::ossl {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) F(p);
  }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Shared ownership of a key through OpenSSL's own reference count.
std::shared_ptr<EVP_PKEY> Share(PKeyPtr p);
std::shared_ptr<X509> Share(X509Ptr p);

// The texts of the thread's OpenSSL error queue, joined by "; ", and the
// queue emptied. Empty when the queue held nothing.
std::string DrainErrors();
// "`step`: <queue text>" (or just `step` when the queue was empty).
Error Failure(std::string_view step);

// A read-only memory BIO over `data`, which must outlive it.
BIOPtr MemoryReader(std::string_view data);
// Everything written to a memory BIO.
std::string MemoryContents(BIO* b);

// Big-endian bytes of a number, without leading zeros ("" for zero).
std::string BNBytes(const BIGNUM* n);

}  // namespace nw::crypto::ossl
