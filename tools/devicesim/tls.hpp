#pragma once
// TLS identities of the devices: an ECDSA P-256 key and a self-signed
// certificate naming the device's serial, made at start.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "util/error.hpp"

namespace nw::devicesim {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::unique_ptr<X509, X509Free>;

Result<KeyPtr> NewP256Key();

// A certificate for the device, valid for ten years from yesterday, whose
// subject names the serial and whose alternative names are its address and
// host name.
Result<CertPtr> NewDeviceCertificate(EVP_PKEY* key, const std::string& serial, const std::string& address);

std::string CertificatePEM(X509* cert);

}  // namespace nw::devicesim
