// The crypto layer against the openssl command line: keys, signatures,
// certificates and requests made here are read and checked by openssl, and
// what openssl makes is read and checked here.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/csr.hpp"
#include "crypto/encryption.hpp"
#include "crypto/key.hpp"
#include "crypto/signature.hpp"
#include "crypto/x509.hpp"
#include "support/support.hpp"

namespace crypto = nw::crypto;
using crypto::Hash;
using crypto::SignatureScheme;

namespace {

// gtest builds a new fixture for each test, so each has its own folder. Write and Read carry whole
// files between the library and the command line, and SSL runs inside that folder, which lets
// commands use bare file names.
class OpenSSL : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = dir.File(name);
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before openssl opens it. Binary mode keeps signature, cipher and DER bytes unchanged.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir.File(name), std::ios::binary);
    std::stringstream s;
    // For a file that could not be opened this inserts nothing and Read returns an empty string,
    // so the failure shows up in the parse or check that follows.
    s << f.rdbuf();
    return s.str();
  }
  // Runs openssl in the test folder; the output with standard error.
  std::string SSL(const std::string& args, int* status = nullptr) {
    // Only the folder is quoted. The arguments reach the shell as written, so a value with spaces,
    // such as a subject, must bring its own quotes.
    return nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && openssl " + args + " 2>&1", status);
  }
  nwtest::TempDir dir;
};

// One row states a scheme twice, once for the library and once for openssl. Both must name the
// same hash and padding, or the cross checks fail.
struct KeyCase {
  std::string name;
  std::string genArgs;  // openssl command that writes key.pem
  SignatureScheme scheme;
  // An empty string also selects pkeyutl with -rawin in the test, which hands Ed25519 the whole
  // message instead of a digest.
  std::string dgstArgs;  // openssl dgst options for that scheme ("" for Ed25519)
};

// The commands also vary the private key's container: genrsa -traditional writes PKCS #1, ecparam
// -genkey the older EC form, and genpkey PKCS #8. For PSS, saltlen:digest means a salt as long as
// the hash, 64 bytes for SHA-512.
const KeyCase kKeyCases[] = {
    {"RSA PKCS1", "genrsa -traditional -out key.pem 2048", SignatureScheme::RSAPKCS1(Hash::SHA256), "-sha256"},
    {"RSA PSS", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem",
     SignatureScheme::RSAPSS(Hash::SHA512), "-sha512 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
    {"EC P-256", "ecparam -name prime256v1 -genkey -noout -out key.pem", SignatureScheme::ECDSA(Hash::SHA256), "-sha256"},
    {"EC P-384", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out key.pem",
     SignatureScheme::ECDSA(Hash::SHA384), "-sha384"},
    {"EC P-521", "ecparam -name secp521r1 -genkey -noout -out key.pem", SignatureScheme::ECDSA(Hash::SHA512), "-sha512"},
    {"Ed25519", "genpkey -algorithm ed25519 -out key.pem", SignatureScheme::Ed25519(), ""},
};

}  // namespace

TEST_F(OpenSSL, KeysAndSignaturesBothWays) {
  const std::string msg = "the message both sides sign";
  Write("msg", msg);
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    int st = 0;
    SSL(c.genArgs, &st);
    // Stopping here matters because the rows reuse the file names: after a failed command the next
    // steps would read the key.pem of the previous row.
    ASSERT_EQ(st, 0);
    // The key openssl made reads here, with the public key openssl derives.
    auto key = crypto::ParsePrivateKeyPEM(Read("key.pem"));
    ASSERT_TRUE(key) << key.error().Message();
    SSL("pkey -in key.pem -pubout -out pub.pem", &st);
    ASSERT_EQ(st, 0);
    auto pub = crypto::ParsePublicKeyPEM(Read("pub.pem"));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->Equal(key->Public()));
    // Its signature verifies here...
    std::string sign = c.dgstArgs.empty() ? "pkeyutl -sign -rawin -inkey key.pem -in msg -out sig"
                                          : "dgst " + c.dgstArgs + " -sign key.pem -out sig msg";
    SSL(sign, &st);
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(crypto::Verify(*pub, c.scheme, msg, Read("sig")));
    // One extra byte in the message must make the signature fail, which rules out a Verify that
    // accepts whatever it is given.
    EXPECT_FALSE(crypto::Verify(*pub, c.scheme, msg + ".", Read("sig")));
    // ...and ours there.
    auto ours = crypto::Sign(*key, c.scheme, msg);
    ASSERT_TRUE(ours);
    // This replaces openssl's signature, so the command below can only be checking ours. The two
    // are not compared as bytes, because PSS salts and ECDSA nonces may make each signature
    // differ.
    Write("sig", *ours);
    std::string verify = c.dgstArgs.empty() ? "pkeyutl -verify -rawin -pubin -inkey pub.pem -in msg -sigfile sig"
                                            : "dgst " + c.dgstArgs + " -verify pub.pem -signature sig msg";
    std::string out = SSL(verify, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("Verified"), std::string::npos) << out;  // "Verified OK" / "Signature Verified Successfully"
    // Keys written here read there: PKCS #8 for all, PKCS #1 for RSA.
    Write("ours.pem", *key->PKCS8PEM());
    std::string txt = SSL("pkey -in ours.pem -pubout", &st);
    EXPECT_EQ(st, 0);
    // The match is exact, down to PEM line width and the final newline. Standard error is part of
    // txt, so a warning from openssl would fail it too.
    EXPECT_EQ(txt, key->Public().PEM());
    if (key->Type() == crypto::KeyType::RSA) {
      Write("rsa.pem", *key->PKCS1PEM());
      EXPECT_EQ(SSL("rsa -check -noout -in rsa.pem", &st), "RSA key ok\n");
      Write("rsapub.der", *key->Public().PKCS1DER());
      // A search instead of an equality, because openssl rsa can add a "writing RSA key" note on
      // standard error, which SSL mixes into the output.
      EXPECT_NE(SSL("rsa -RSAPublicKey_in -inform DER -in rsapub.der -pubout", &st).find(key->Public().PEM()),
                std::string::npos);
    }
  }
}

TEST_F(OpenSSL, OAEPBothWays) {
  // 2048 bits are 256 bytes, of which OAEP takes twice the hash length plus 2. With SHA-512 that
  // leaves 256 - 130 = 126 bytes, and the secret has 13.
  auto key = *crypto::GenerateRSA(2048);
  Write("key.pem", *key.PKCS1PEM());
  Write("pub.pem", key.Public().PEM());
  const std::string secret = "Secret-123 \xc3\xa9";
  Write("plain", secret);
  for (Hash h : {Hash::SHA1, Hash::SHA256, Hash::SHA512}) {
    std::string md = h == Hash::SHA1 ? "sha1" : h == Hash::SHA256 ? "sha256" : "sha512";
    SCOPED_TRACE(md);
    // OAEP uses a hash for its label and another inside MGF1. The library call takes one hash, so
    // both options are set to the same one; a mismatch would make decryption fail.
    std::string opts = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + md + " -pkeyopt rsa_mgf1_md:" + md;
    int st = 0;
    // openssl encrypts, we decrypt...
    std::string out = SSL("pkeyutl -encrypt -pubin -inkey pub.pem -in plain -out cipher" + opts, &st);
    ASSERT_EQ(st, 0) << out;
    auto p = crypto::DecryptOAEP(key, h, Read("cipher"));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, secret);
    // ...and the other way round.
    Write("cipher", *crypto::EncryptOAEP(key.Public(), h, secret));
    out = SSL("pkeyutl -decrypt -inkey key.pem -in cipher" + opts, &st);
    EXPECT_EQ(st, 0);
    // Without -out the plaintext comes on standard output, so equality also demands that openssl
    // printed nothing else.
    EXPECT_EQ(out, secret);
  }
}

// The second half signs with leaf.key and ca.key from the first, so the openssl steps have to
// succeed before anything is made here.
TEST_F(OpenSSL, CertificatesAndRequests) {
  int st = 0;
  // An openssl CA and a leaf it issues; both read here and the chain checks.
  SSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/O=org1/CN=Org CA'",
      &st);
  ASSERT_EQ(st, 0);
  SSL("req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/O=org1/OU=Nodeward/CN=site1'", &st);
  ASSERT_EQ(st, 0);
  auto csr = crypto::ParseCertificateRequestPEM(Read("leaf.csr"));
  ASSERT_TRUE(csr);
  EXPECT_TRUE(csr->CheckSignature());
  // The subject prints with its last part first: /O=org1/OU=Nodeward/CN=site1 becomes
  // CN=site1,OU=Nodeward,O=org1.
  EXPECT_EQ(csr->Subject().String(), "CN=site1,OU=Nodeward,O=org1");
  // The new folder holds no serial number file for this CA, so -CAcreateserial has openssl make
  // one.
  SSL("x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out leaf.pem", &st);
  ASSERT_EQ(st, 0);
  auto ca = crypto::ParseCertificatePEM(Read("ca.pem"));
  auto leaf = crypto::ParseCertificatePEM(Read("leaf.pem"));
  ASSERT_TRUE(ca && leaf);
  EXPECT_TRUE(ca->IsCA());
  EXPECT_EQ(leaf->Subject().Values("O"), std::vector<std::string>{"org1"});
  EXPECT_TRUE(crypto::VerifyCertificate(*leaf, {.Roots = {*ca}, .Intermediates = {}, .CurrentTime = std::nullopt}));
  auto pair = crypto::X509KeyPair(Read("leaf.pem"), Read("leaf.key"));
  ASSERT_TRUE(pair) << pair.error().Message();

  // A request and a certificate made here, read and checked there.
  auto key = crypto::ParsePrivateKeyPEM(Read("leaf.key"));
  crypto::CertificateRequestTemplate t;
  // O is added before CN, and the RFC2253 name option prints them in reverse, hence the subject
  // expected below.
  t.Subject.Add("O", "org1").Add("CN", "Pallor NW MQTT:site1");
  Write("ours.csr", crypto::CreateCertificateRequest(t, *key)->PEM());
  std::string out = SSL("req -in ours.csr -noout -verify -subject -nameopt RFC2253", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN=Pallor NW MQTT:site1,O=org1"), std::string::npos) << out;

  auto caKey = crypto::ParsePrivateKeyPEM(Read("ca.key"));
  auto now = std::chrono::system_clock::now();
  crypto::CertificateTemplate ct;
  ct.SerialNumber = crypto::CertificateTemplate::Serial(42);
  ct.Subject.Add("O", "org1").Add("CN", "Pallor NW Server:site1");
  // A start in the past makes the certificate already valid when openssl checks it a moment later.
  ct.NotBefore = now - std::chrono::hours(1);
  ct.NotAfter = now + std::chrono::hours(1);
  ct.KeyUsage = crypto::KeyUsage::DigitalSignature | crypto::KeyUsage::KeyEncipherment;
  ct.ExtKeyUsage = {crypto::ExtKeyUsage::ServerAuth};
  ct.DNSNames = {"localhost"};
  // The public key is the subject's, while the private key signs for the issuer in the last
  // argument. caKey and ca must therefore be a pair, or openssl could not verify the result
  // against ca.pem.
  auto issued = crypto::CreateCertificate(ct, key->Public(), *caKey, &*ca);
  ASSERT_TRUE(issued) << issued.error().Message();
  Write("issued.pem", issued->PEM());
  out = SSL("verify -CAfile ca.pem issued.pem", &st);
  EXPECT_EQ(st, 0) << out;
  out = SSL("x509 -in issued.pem -noout -serial -subject -nameopt RFC2253 -ext subjectAltName,extendedKeyUsage", &st);
  // openssl prints the serial in hexadecimal, so 42 reads 2A.
  EXPECT_NE(out.find("serial=2A"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN=Pallor NW Server:site1,O=org1"), std::string::npos) << out;
  EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
  EXPECT_NE(out.find("TLS Web Server Authentication"), std::string::npos) << out;
}
