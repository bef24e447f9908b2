/*
 * Makes and reads keys, CAs, certificates and certificate requests with OpenSSL, and writes them
 * as text. Issue is where a certificate is built: NewCA calls it with an empty CA for a
 * self-signed one, IssueFromCSR with the subject and key of a request. Results are shared pointers
 * that free themselves with OpenSSL's functions, while raw pointers passed in stay the caller's.
 */
#include "cloudsim/pki.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace nw::cloudsim {

namespace {

// Reports the oldest queued error and drops the rest, so that a later failure on this thread is
// not explained by a stale one. With an empty queue the result is `what` alone.
std::string OpenSSLError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return what + (e ? std::string(": ") + buf : "");
}

// Takes over b and frees it. The data pointer leads into the BIO's own memory, so the copy has to
// come first.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context names both certificates because the key identifiers are worked out from
// them. X509_add_ext stores a copy, so ext is freed whether or not adding worked.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Expected<KeyType> KeyTypeFromText(std::string_view text) {
  if (text == "RSA") return KeyType::RSA;
  if (text == "EC") return KeyType::EC;
  return Fail("key type must be \"RSA\" or \"EC\"");
}

std::string_view KeyTypeText(KeyType t) { return t == KeyType::RSA ? "RSA" : "EC"; }

Expected<Key> NewKey(KeyType t) {
  EVP_PKEY* k = t == KeyType::RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (k == nullptr) return Fail(OpenSSLError("key generation failed"));
  return Key(k, EVP_PKEY_free);
}

// The order matters: the public key goes in before the extensions, since the subject key
// identifier is a hash of it, and signing comes last, since a later change would void the
// signature.
Expected<Cert> Issue(const CA& ca, EVP_PKEY* key, X509_NAME* subject, const IssueOptions& o) {
  Cert cert(X509_new(), X509_free);
  X509* c = cert.get();
  X509* issuer = ca.cert ? ca.cert.get() : c;  // null: self-signed
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive within its 16 bytes; a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -24 * 3600);
  // Counted from now and not from the start date, so 365 days give a span of 366.
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(o.days) * 24 * 3600);
  X509_set_subject_name(c, subject);
  // When self-signed, issuer is c itself, so the subject has to be set before it is copied here.
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  X509_set_pubkey(c, key);
  bool ok = AddExt(c, issuer, NID_basic_constraints, o.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExt(c, issuer, NID_subject_key_identifier, "hash") &&
            AddExt(c, issuer, NID_key_usage,
                   o.isCA ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment");
  // "always" makes this fail if the issuer has no subject key identifier to refer to.
  if (ok && issuer != c) ok = AddExt(c, issuer, NID_authority_key_identifier, "keyid:always");
  std::string eku;
  if (o.serverAuth) eku = "serverAuth";
  // Both flags give "serverAuth,clientAuth"; with neither, the extension is left out.
  if (o.clientAuth) eku += std::string(eku.empty() ? "" : ",") + "clientAuth";
  if (ok && !eku.empty()) ok = AddExt(c, issuer, NID_ext_key_usage, eku);
  std::string san;
  for (const auto& d : o.dnsNames) san += std::string(san.empty() ? "" : ",") + "DNS:" + d;
  for (const auto& a : o.ipAddresses) san += std::string(san.empty() ? "" : ",") + "IP:" + a;
  if (ok && !san.empty()) ok = AddExt(c, issuer, NID_subject_alt_name, san);
  if (!ok) return Fail(OpenSSLError("certificate extensions"));
  EVP_PKEY* signer = ca.key ? ca.key.get() : key;
  // X509_sign returns the signature's length, not 1, on success.
  if (X509_sign(c, signer, EVP_sha256()) <= 0) return Fail(OpenSSLError("certificate signing failed"));
  return cert;
}

Expected<CA> NewCA(const std::string& commonName, KeyType t, const std::string& organization) {
  auto key = NewKey(t);
  if (!key) return Fail(key.error());
  X509_NAME* name = X509_NAME_new();
  // O is added before CN because RFC 2253 text runs backwards: NameText then gives "CN=x,O=y".
  if (!organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organization.c_str()),
                               -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The null key and certificate in it are what make Issue sign with the new key itself.
  CA self{};
  auto cert = Issue(self, key->get(), name, {.isCA = true, .days = 3650});
  X509_NAME_free(name);
  if (!cert) return Fail(cert.error());
  return CA{*key, *cert, CertPEM(cert->get())};
}

Expected<CA> LoadCA(std::string_view keyPEM, std::string_view certPEM) {
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (k == nullptr) return Fail(OpenSSLError("not a PEM private key"));
  Key key(k, EVP_PKEY_free);
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (c == nullptr) return Fail(OpenSSLError("not a PEM certificate"));
  Cert cert(c, X509_free);
  // With a key that does not match, certificates would be issued that fail to verify against this
  // CA.
  if (X509_check_private_key(c, k) != 1) return Fail(OpenSSLError("the key does not belong to the certificate"));
  return CA{key, cert, CertPEM(c)};
}

Expected<CSR> ParseCSR(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (req == nullptr) return Fail(OpenSSLError("not a PEM certificate request"));
  CSR out(req, X509_REQ_free);
  EVP_PKEY* k = X509_REQ_get0_pubkey(req);
  // This shows that the sender holds the private key of the request. k is borrowed from req and
  // must not be freed.
  if (k == nullptr || X509_REQ_verify(req, k) != 1) return Fail(OpenSSLError("the request's signature does not hold"));
  return out;
}

// Extensions asked for in the request are ignored; they come from o alone. The request's signature
// is checked in ParseCSR, not here.
Expected<Cert> IssueFromCSR(const CA& ca, X509_REQ* req, const IssueOptions& o) {
  return Issue(ca, X509_REQ_get0_pubkey(req), X509_REQ_get_subject_name(req), o);
}

std::string CertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  return BioText(b);
}

std::string PrivateKeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No passphrase is set, so LoadCA can read the text back without one.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b);
}

std::string PublicKeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  return BioText(b);
}

std::string NameText(X509_NAME* n) {
  if (n == nullptr) return "";
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253);
  return BioText(b);
}

}  // namespace nw::cloudsim
