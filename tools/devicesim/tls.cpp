/*
 * Makes a device's TLS identity with OpenSSL: a P-256 key, a certificate signed with that same
 * key, and the certificate's PEM text. NewDeviceCertificate fills in the fields first and signs
 * last, because the signature covers all of them. Failures to make the key or the certificate come
 * back as error results.
 */
#include "devicesim/tls.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

Result<KeyPtr> NewP256Key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Err("cannot make an ECDSA P-256 key");
  return KeyPtr(k, PkeyFree{});
}

namespace {

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, since it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<CertPtr> NewDeviceCertificate(EVP_PKEY* key, const std::string& serial, const std::string& address) {
  CertPtr cert(X509_new());
  if (!cert) return Err("cannot make a certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char sn[16];
  if (RAND_bytes(sn, sizeof sn) != 1) return Err("the random source failed");
  // With the top bit clear, the number's DER form needs no extra zero byte and stays within 16
  // bytes.
  sn[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(sn, sizeof sn, nullptr);
  // The number is written into the certificate's own field, so asn is not freed.
  ASN1_INTEGER* asn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (asn == nullptr) return Err("cannot set the certificate serial number");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                                      -1, 0) == 1;
  };
  if (!add("O", "VEXO") || !add("CN", serial)) return Err("cannot name the certificate");
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key) != 1) return Err("cannot set the certificate key");
  if (!AddExtension(cert.get(), NID_subject_alt_name, "IP:" + address + ",DNS:vexo-" + ToLower(serial)) ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return Err("cannot add the certificate extensions");
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return Err("cannot sign the certificate");
  return cert;
}

std::string CertificatePEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace nw::devicesim
