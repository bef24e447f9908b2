/*
 * Wraps OpenSSL's X509 objects to read, check and issue certificates. Parsing turns DER, or PEM
 * decoded to DER, into a Certificate that shares one native object among its copies, and the
 * accessors convert fields from that object on each call. Creation runs the other way: a template
 * is checked, its fields and extensions are written into a new X509, and the signature comes last
 * because it covers the rest. OpenSSL reports failures through an error queue, so failing paths
 * either turn it into a returned error or drain it.
 */
#include "crypto/x509.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "crypto/internal.hpp"
#include "crypto/ossl.hpp"
#include "crypto/pem.hpp"
#include "util/format.hpp"

namespace nw::crypto {

namespace {

// Frees the stack but not the certificates in it: VerifyCertificate pushes pointers that the
// caller's Certificate objects still own, so freeing the elements too would release them twice.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

std::string EntryType(const X509_NAME_ENTRY* e) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
  int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef)
    if (const char* sn = OBJ_nid2sn(nid)) return sn;
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // OBJ_obj2txt returns the length of the whole text even when the buffer cut it short. For a
  // 150-character OID it returns 150, but only 127 characters and the terminator are in buf, hence
  // the cap.
  return n > 0 ? std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1))) : std::string("?");
}

// Whatever string type the certificate used, the value comes out as UTF-8. One that cannot be
// converted becomes an empty string, so the attribute keeps its place in the name.
std::string EntryValue(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  if (n < 0) {
    ossl::DrainErrors();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Name FromX509Name(const X509_NAME* n) {
  Name out;
  if (!n) return out;
  for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    out.Attributes.push_back({EntryType(e), EntryValue(e)});
  }
  return out;
}

// PrintableString when every character is of that set, UTF8String
// otherwise: what most encoders write.
int StringType(std::string_view v) {
  // One character outside the set decides for the whole value: "a-b.c" stays PrintableString,
  // while "a@b" becomes UTF8String because of the "@". An empty value passes as PrintableString.
  for (unsigned char c : v) {
    bool printable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!printable) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

// A missing or unreadable time yields TimePoint{}, the same value the accessors give for an empty
// certificate.
TimePoint FromASN1Time(const ASN1_TIME* t) {
  struct tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint{};
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the machine's
  // time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so ext is still freed here.
Result<void> AddExtension(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Unexpected(ossl::Failure(Sprintf("extension %s", value)));
  return {};
}

Result<void> AddAltNames(X509* x, const CertificateTemplate& t) {
  // Without names the extension is left out altogether instead of being written as an empty list.
  if (t.DNSNames.empty() && t.IPAddresses.empty()) return {};
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  for (const auto& dns : t.DNSNames) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // Either allocation may have failed alone; both free functions accept null, so the error path
    // releases whichever one exists.
    if (!g || !s || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      return Unexpected(ossl::Failure("alternative name"));
    }
    // The set0 call hands s over to g, and the push hands g to the list. From here the list's
    // deleter releases both, so neither may be freed separately.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const auto& ip : t.IPAddresses) {
    unsigned char buf[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1)
      len = 4;
    else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1)
      len = 16;
    else
      return Err("alternative name: %q is not an IP address", ip);
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!g || !s || ASN1_OCTET_STRING_set(s, buf, len) != 1) {
      GENERAL_NAME_free(g);
      ASN1_OCTET_STRING_free(s);
      return Unexpected(ossl::Failure("alternative name"));
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  // The list is encoded into the certificate, so names keeps ownership and is freed on return. The
  // 0 marks the extension as not critical.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return Unexpected(ossl::Failure("alternative names"));
  return {};
}

}  // namespace

// --- Name -----------------------------------------------------------------------

std::vector<std::string> Name::Values(std::string_view type) const {
  std::vector<std::string> out;
  for (const auto& a : Attributes)
    if (a.Type == type) out.push_back(a.Value);
  return out;
}

// Later matches overwrite earlier ones: with O=z, CN=a, CN=b in encoding order the result is "b".
std::string Name::CommonName() const {
  std::string cn;
  for (const auto& a : Attributes)
    if (a.Type == "CN") cn = a.Value;
  return cn;
}

namespace internal {

Result<ossl::X509NamePtr> ToX509Name(const Name& n) {
  ossl::X509NamePtr out(X509_NAME_new());
  if (!out) return Unexpected(ossl::Failure("name"));
  for (const auto& a : n.Attributes) {
    // The -1 appends the entry and the 0 puts it in a relative distinguished name of its own,
    // which keeps the order of Attributes. The type may be a short name or a dotted OID; one
    // OpenSSL cannot resolve fails the whole conversion.
    if (X509_NAME_add_entry_by_txt(out.get(), a.Type.c_str(), StringType(a.Value),
                                   reinterpret_cast<const unsigned char*>(a.Value.data()),
                                   static_cast<int>(a.Value.size()), -1, 0) != 1)
      return Unexpected(ossl::Failure(Sprintf("name attribute %s", a.Type)));
  }
  return out;
}

Name FromNative(const X509_NAME* n) { return FromX509Name(n); }

}  // namespace internal

// Goes through a native name so that OpenSSL does the ordering and escaping. A name that cannot be
// converted gives "", just as one without attributes does.
std::string Name::String() const {
  auto n = internal::ToX509Name(*this);
  if (!n) return {};
  ossl::BIOPtr b(BIO_new(BIO_s_mem()));
  // Clearing the ESC_MSB flag leaves non-ASCII characters as UTF-8; with it set, "é" would print
  // as \C3\A9.
  X509_NAME_print_ex(b.get(), n->get(), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return ossl::MemoryContents(b.get());
}

// --- Certificate ----------------------------------------------------------------

Certificate Certificate::FromNative(std::shared_ptr<X509> x) {
  Certificate c;
  c.x_ = std::move(x);
  return c;
}

Name Certificate::Subject() const { return x_ ? FromX509Name(X509_get_subject_name(x_.get())) : Name{}; }
Name Certificate::Issuer() const { return x_ ? FromX509Name(X509_get_issuer_name(x_.get())) : Name{}; }

std::string Certificate::SerialNumber() const {
  if (!x_) return {};
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x_.get()), nullptr));
  return bn ? ossl::BNBytes(bn.get()) : std::string();
}

std::string Certificate::SerialNumberText() const {
  if (!x_) return {};
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x_.get()), nullptr));
  if (!bn) return {};
  // BN_bn2dec allocates the text, which is copied and then released with OPENSSL_free. Serial
  // bytes 01 00 give "256".
  char* dec = BN_bn2dec(bn.get());
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  return out;
}

TimePoint Certificate::NotBefore() const { return x_ ? FromASN1Time(X509_get0_notBefore(x_.get())) : TimePoint{}; }
TimePoint Certificate::NotAfter() const { return x_ ? FromASN1Time(X509_get0_notAfter(x_.get())) : TimePoint{}; }

bool Certificate::IsCA() const { return x_ && (X509_get_extension_flags(x_.get()) & EXFLAG_CA) != 0; }

Result<PublicKey> Certificate::PublicKey() const {
  if (!x_) return Err("no certificate");
  ossl::PKeyPtr k(X509_get_pubkey(x_.get()));
  if (!k) return Unexpected(ossl::Failure("certificate public key"));
  // In a name before "::" lookup ignores functions, so PublicKey here is the key class and not
  // this method. X509_get_pubkey returned a reference of its own, so the key may outlive the
  // certificate.
  return PublicKey::FromNative(ossl::Share(std::move(k)));
}

std::string Certificate::DER() const {
  if (!x_) return {};
  // A null pointer makes i2d_X509 allocate the buffer itself, so it has to be freed below.
  unsigned char* der = nullptr;
  int n = i2d_X509(x_.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string Certificate::PEM() const { return EncodePEM("CERTIFICATE", DER()); }
std::string Certificate::Fingerprint() const { return SHA256(DER()); }

Result<Certificate> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) {
    ossl::DrainErrors();
    return Err("x509: malformed certificate");
  }
  // d2i_X509 moves p past what it consumed. If 501 bytes are given and the certificate takes 500,
  // p stops one byte short of the end and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return Err("x509: trailing data");
  return Certificate::FromNative(ossl::Share(std::move(x)));
}

Result<Certificate> ParseCertificatePEM(std::string_view pem) {
  auto b = DecodePEM(pem);
  if (!b) return Err("no PEM block");
  if (b->Block.Type != "CERTIFICATE") return Err("PEM block %q is not a certificate", b->Block.Type);
  return ParseCertificate(b->Block.Bytes);
}

Result<std::vector<Certificate>> ParseCertificateChainPEM(std::string_view pem) {
  std::vector<Certificate> out;
  for (const auto& b : DecodeAllPEM(pem)) {
    if (b.Type != "CERTIFICATE") continue;
    auto c = ParseCertificate(b.Bytes);
    // The number counts certificates, not PEM blocks: a bad certificate after a key block is still
    // reported as certificate 1.
    if (!c) return Err("certificate %d: %w", out.size() + 1, c.error());
    out.push_back(std::move(*c));
  }
  if (out.empty()) return Err("no certificate PEM block");
  return out;
}

// --- chain check ----------------------------------------------------------------

Result<void> VerifyCertificate(const Certificate& leaf, const VerifyOptions& opts) {
  if (!leaf) return Err("x509: no certificate");
  if (opts.Roots.empty()) return Err("x509: no trust anchors");
  ossl::X509StorePtr store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return Unexpected(ossl::Failure("x509 store"));
  // The store takes its own reference to each root, whereas the untrusted stack below only
  // borrows, so opts must stay alive until verification ends.
  for (const auto& r : opts.Roots)
    if (!r || X509_STORE_add_cert(store.get(), r.Native()) != 1) return Unexpected(ossl::Failure("x509 store"));
  for (const auto& i : opts.Intermediates)
    if (!i || sk_X509_push(untrusted.get(), i.Native()) <= 0) return Unexpected(ossl::Failure("x509 store"));
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.Native(), untrusted.get()) != 1)
    return Unexpected(ossl::Failure("x509 store"));
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A root is trusted because it was given, not because it signs itself.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Works in whole seconds. Left unset, OpenSSL uses the current time.
  if (opts.CurrentTime) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(*opts.CurrentTime));
  // Only 1 means success; 0 and negative results both go on to the error report.
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1) {
    // Building a chain can queue errors even when it succeeds, and they would otherwise show up in
    // a later, unrelated failure.
    ossl::DrainErrors();
    return {};
  }
  int code = X509_STORE_CTX_get_error(ctx.get());
  // Depth 0 is the leaf, 1 its issuer, and so on upwards, which tells which certificate the error
  // concerns.
  int depth = X509_STORE_CTX_get_error_depth(ctx.get());
  ossl::DrainErrors();
  return Err("x509: %s (depth %d)", std::string(X509_verify_cert_error_string(code)), depth);
}

// --- making certificates --------------------------------------------------------

std::string CertificateTemplate::Serial(uint64_t n) {
  std::string out;
  // Takes the lowest byte first and inserts it at the front: 258 (0x0102) adds 02, then 01 before
  // it, giving 01 02. Zero gives an empty string, which CreateCertificate refuses.
  for (; n > 0; n >>= 8) out.insert(out.begin(), static_cast<char>(n & 0xff));
  return out;
}

Result<Certificate> CreateCertificate(const CertificateTemplate& t, const PublicKey& subjectKey,
                                      const PrivateKey& signer, const Certificate* issuer) {
  if (!subjectKey || !signer) return Err("create certificate: missing key");
  // Leading zero bytes are dropped before the checks, so 00 05 counts as 05, a zero serial becomes
  // empty and is refused, and padding does not count towards the 20 bytes.
  std::string_view serial = t.SerialNumber;
  while (!serial.empty() && serial.front() == '\0') serial.remove_prefix(1);
  if (serial.empty() || serial.size() > 20) return Err("create certificate: serial number must be positive, at most 20 bytes");
  // Without an issuer the certificate names itself as issuer, so a signature by another key could
  // not be checked with the key it carries.
  if (!issuer && !signer.Public().Equal(subjectKey))
    return Err("create certificate: a self-signed certificate is signed by its own key");
  if (issuer && !*issuer) return Err("create certificate: empty issuer");

  ossl::X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return Unexpected(ossl::Failure("create certificate"));
  // The bytes are read as an unsigned magnitude, so a first byte of 80 or more does not make the
  // serial negative.
  ossl::BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  bool ok = sn && X509_set_serialNumber(x.get(), sn) == 1;
  // The certificate holds a copy of the serial number, so this one is freed on success and failure
  // alike; null is accepted.
  ASN1_INTEGER_free(sn);
  if (!ok) return Unexpected(ossl::Failure("create certificate: serial number"));

  auto subject = internal::ToX509Name(t.Subject);
  if (!subject) return Err("create certificate: %w", subject.error());
  // The issuer name is taken from the native issuer certificate, not rebuilt through Name, so its
  // encoding is kept for chain building to match.
  if (X509_set_subject_name(x.get(), subject->get()) != 1 ||
      X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->Native()) : subject->get()) != 1)
    return Unexpected(ossl::Failure("create certificate: names"));

  ASN1_TIME* nb = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(t.NotBefore));
  ASN1_TIME* na = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(t.NotAfter));
  ok = nb && na && X509_set1_notBefore(x.get(), nb) == 1 && X509_set1_notAfter(x.get(), na) == 1;
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  if (!ok) return Unexpected(ossl::Failure("create certificate: validity"));
  if (X509_set_pubkey(x.get(), subjectKey.Native()) != 1) return Unexpected(ossl::Failure("create certificate: key"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Tells the extension builders which certificates are issuer and subject; a self-signed one
  // fills both roles.
  X509V3_set_ctx(&ctx, issuer ? issuer->Native() : x.get(), x.get(), nullptr, nullptr, 0);
  if (t.BasicConstraints) {
    std::string v = t.BasicConstraints->IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A path length is written only for a CA. IsCA with MaxPathLen 0 gives
    // "critical,CA:TRUE,pathlen:0"; the optional keeps that 0 apart from no limit.
    if (t.BasicConstraints->IsCA && t.BasicConstraints->MaxPathLen)
      v += Sprintf(",pathlen:%d", *t.BasicConstraints->MaxPathLen);
    if (auto r = AddExtension(x.get(), &ctx, NID_basic_constraints, v); !r) return Unexpected(r.error());
  }
  if (t.KeyUsage != 0) {
    static constexpr std::pair<KeyUsage, const char*> kNames[] = {
        {KeyUsage::DigitalSignature, "digitalSignature"}, {KeyUsage::ContentCommitment, "nonRepudiation"},
        {KeyUsage::KeyEncipherment, "keyEncipherment"},   {KeyUsage::DataEncipherment, "dataEncipherment"},
        {KeyUsage::KeyAgreement, "keyAgreement"},         {KeyUsage::CertSign, "keyCertSign"},
        {KeyUsage::CRLSign, "cRLSign"}};
    // Starting with "critical" lets each name simply add a comma before itself: DigitalSignature |
    // KeyEncipherment is 1 | 4 = 5 and gives "critical,digitalSignature,keyEncipherment".
    std::string v = "critical";
    for (const auto& [bit, name] : kNames)
      if (t.KeyUsage & static_cast<uint32_t>(bit)) v += std::string(",") + name;
    if (auto r = AddExtension(x.get(), &ctx, NID_key_usage, v); !r) return Unexpected(r.error());
  }
  if (!t.ExtKeyUsage.empty()) {
    std::string v;
    for (auto u : t.ExtKeyUsage) v += std::string(v.empty() ? "" : ",") + (u == ExtKeyUsage::ServerAuth ? "serverAuth" : "clientAuth");
    if (auto r = AddExtension(x.get(), &ctx, NID_ext_key_usage, v); !r) return Unexpected(r.error());
  }
  if (auto r = AddAltNames(x.get(), t); !r) return Err("create certificate: %w", r.error());

  // Ed25519 does its own hashing and OpenSSL requires a null digest for it, so SignatureHash has
  // no effect with such a key.
  const EVP_MD* md = signer.Type() == KeyType::Ed25519 ? nullptr : internal::MD(t.SignatureHash);
  // Has to stay the last change to x, since later edits would not match the signature. Success
  // returns the signature's size, not 1.
  if (X509_sign(x.get(), signer.Native(), md) <= 0) return Unexpected(ossl::Failure("create certificate: sign"));
  return Certificate::FromNative(ossl::Share(std::move(x)));
}

// --- TLS key pairs --------------------------------------------------------------

std::string TLSKeyPair::ChainPEM() const {
  std::string out;
  for (const auto& c : Chain) out += c.PEM();
  return out;
}

Result<std::string> TLSKeyPair::KeyPEM() const {
  return Key.Type() == KeyType::RSA ? Key.PKCS1PEM() : Key.PKCS8PEM();
}

Result<TLSKeyPair> X509KeyPair(std::string_view certPEM, const PrivateKey& key) {
  std::vector<Certificate> chain;
  for (const auto& b : DecodeAllPEM(certPEM)) {
    if (b.Type != "CERTIFICATE") continue;
    auto c = ParseCertificate(b.Bytes);
    if (!c) return Unexpected(c.error());
    chain.push_back(std::move(*c));
  }
  if (chain.empty()) return Err("tls: failed to find any PEM data in certificate input");
  // The first certificate is taken as the leaf, so the order of the PEM text matters. Only its key
  // is compared; the ones after it are parsed and kept in order.
  auto pub = chain.front().PublicKey();
  if (!pub) return Unexpected(pub.error());
  if (!key) return Err("tls: no private key");
  if (!pub->Equal(key.Public())) return Err("tls: private key does not match public key");
  return TLSKeyPair{std::move(chain), key};
}

Result<TLSKeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  // The key is parsed first, so when both inputs are bad the error is about the key.
  auto key = ParsePrivateKeyPEM(keyPEM);
  if (!key) return Err("tls: %w", key.error());
  return X509KeyPair(certPEM, *key);
}

}  // namespace nw::crypto
