#include <gtest/gtest.h>

#include "crypto/csr.hpp"
#include "crypto/digest.hpp"
#include "crypto/encryption.hpp"
#include "crypto/key.hpp"
#include "crypto/pem.hpp"
#include "crypto/random.hpp"
#include "crypto/signature.hpp"
#include "crypto/x509.hpp"
#include "support/support.hpp"

namespace crypto = nw::crypto;
using crypto::Hash;
using crypto::SignatureScheme;

namespace {

// Keys are made once per test binary: RSA generation takes a while.
const crypto::PrivateKey& RSAKey() {
  static auto k = *crypto::GenerateRSA(2048);
  return k;
}
const crypto::PrivateKey& ECKey(crypto::Curve c) {
  static auto p256 = *crypto::GenerateEC(crypto::Curve::P256);
  static auto p384 = *crypto::GenerateEC(crypto::Curve::P384);
  static auto p521 = *crypto::GenerateEC(crypto::Curve::P521);
  return c == crypto::Curve::P256 ? p256 : c == crypto::Curve::P384 ? p384 : p521;
}
const crypto::PrivateKey& EdKey() {
  static auto k = *crypto::GenerateEd25519();
  return k;
}

}  // namespace

TEST(PEM, DecodeLikeTheStandardReader) {
  const std::string der = "\x30\x03\x02\x01\x05";
  const std::string block = crypto::EncodePEM("THING", der);
  EXPECT_EQ(block, "-----BEGIN THING-----\nMAMCAQU=\n-----END THING-----\n");
  struct Case {
    std::string name, text;
    bool found;
    std::string type;
  } cases[] = {
      {"plain", block, true, "THING"},
      {"text before and after", "junk\n" + block + "trailer", true, "THING"},
      {"carriage returns", "-----BEGIN THING-----\r\nMAMC\r\nAQU=\r\n-----END THING-----\r\n", true, "THING"},
      {"headers", "-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\n\nMAMCAQU=\n-----END THING-----\n", true, "THING"},
      {"marker not at a line start", "x-----BEGIN THING-----\nMAMCAQU=\n-----END THING-----\n", false, ""},
      {"end of another type", "-----BEGIN THING-----\nMAMCAQU=\n-----END OTHER-----\n", false, ""},
      {"no end", "-----BEGIN THING-----\nMAMCAQU=\n", false, ""},
      {"bad base64", "-----BEGIN THING-----\nMA!CAQU=\n-----END THING-----\n", false, ""},
      {"a broken block, then a good one", "-----BEGIN A-----\n!!\n-----END A-----\n" + block, true, "THING"},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    auto d = crypto::DecodePEM(c.text);
    EXPECT_EQ(d.has_value(), c.found) << c.name;
    if (d && c.found) {
      EXPECT_EQ(d->Block.Type, c.type) << c.name;
      EXPECT_EQ(d->Block.Bytes, der) << c.name;
    }
  }
  auto two = crypto::DecodeAllPEM(block + crypto::EncodePEM("OTHER", "ab"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].Type, "OTHER");
  EXPECT_EQ(two[1].Bytes, "ab");
  // Long bodies are wrapped at 64 characters.
  std::string wrapped = crypto::EncodePEM("X", std::string(100, 'a'));
  EXPECT_EQ(wrapped.find('\n', wrapped.find('\n') + 1) - wrapped.find('\n') - 1, 64u);
  EXPECT_EQ(crypto::DecodePEM(wrapped)->Block.Bytes, std::string(100, 'a'));
}

TEST(Digest, KnownAnswers) {
  struct Case {
    Hash h;
    std::string in, hex;
  } cases[] = {
      {Hash::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Hash::SHA384, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Hash::SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {Hash::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Hash::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nwtest::Hex(crypto::Digest(c.h, c.in)), c.hex) << EnumName(c.h);
    EXPECT_EQ(crypto::HashSize(c.h) * 2, c.hex.size());
    crypto::Hasher h(c.h);
    h.Write("a");
    h.Write("bc");
    EXPECT_EQ(nwtest::Hex(h.Sum()), c.hex);
    h.Write("abc");  // starts again after Sum
    EXPECT_EQ(nwtest::Hex(h.Sum()), c.hex);
  }
  auto r = crypto::RandomBytes(32);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
  EXPECT_NE(*r, *crypto::RandomBytes(32));
}

TEST(Keys, EncodingsReadBack) {
  struct Case {
    const crypto::PrivateKey* key;
    crypto::KeyType type;
    int bits;
  } cases[] = {
      {&RSAKey(), crypto::KeyType::RSA, 2048},
      {&ECKey(crypto::Curve::P256), crypto::KeyType::EC, 256},
      {&ECKey(crypto::Curve::P384), crypto::KeyType::EC, 384},
      {&ECKey(crypto::Curve::P521), crypto::KeyType::EC, 521},
      {&EdKey(), crypto::KeyType::Ed25519, 256},
  };
  for (const auto& c : cases) {
    const auto& k = *c.key;
    SCOPED_TRACE(std::string(EnumName(c.type)) + " " + std::to_string(c.bits));
    EXPECT_EQ(k.Type(), c.type);
    EXPECT_EQ(k.Bits(), c.bits);
    auto pkcs8 = k.PKCS8PEM();
    ASSERT_TRUE(pkcs8);
    EXPECT_EQ(pkcs8->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    auto back = crypto::ParsePrivateKeyPEM(*pkcs8);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->Public().Equal(k.Public()));
    auto pub = crypto::ParsePublicKeyPEM(k.Public().PEM());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->Equal(k.Public()));
    EXPECT_EQ(static_cast<bool>(k.PKCS1PEM()), c.type == crypto::KeyType::RSA);
  }
  // RSA: PKCS #1 both ways, private and public; the DER must be exactly one
  // structure.
  auto pem = RSAKey().PKCS1PEM();
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  auto der = *RSAKey().PKCS1DER();
  EXPECT_TRUE(crypto::ParsePKCS1PrivateKey(der)->Public().Equal(RSAKey().Public()));
  EXPECT_FALSE(crypto::ParsePKCS1PrivateKey(der + "x"));
  EXPECT_FALSE(crypto::ParsePKCS1PrivateKey(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(crypto::ParsePKCS1PrivateKey(*RSAKey().PKCS8DER()));  // another structure
  EXPECT_FALSE(crypto::ParsePKCS1PrivateKey(""));
  auto pub1 = RSAKey().Public().PKCS1DER();
  ASSERT_TRUE(pub1);
  EXPECT_TRUE(crypto::ParsePKCS1PublicKey(*pub1)->Equal(RSAKey().Public()));
  EXPECT_FALSE(ECKey(crypto::Curve::P256).Public().PKCS1DER());
  EXPECT_FALSE(ECKey(crypto::Curve::P256).PKCS1PEM());
  EXPECT_EQ(RSAKey().Public().RSAExponent(), std::string("\x01\x00\x01", 3));
  EXPECT_EQ(RSAKey().Public().RSAModulus().size(), 256u);
  // Two keys are not equal.
  EXPECT_FALSE(ECKey(crypto::Curve::P256).Public().Equal(ECKey(crypto::Curve::P384).Public()));
  // Failures name no key material.
  auto bad = crypto::ParsePrivateKeyPEM(crypto::EncodePEM("RSA PRIVATE KEY", der.substr(0, 100)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "PKCS #1 private key: structure error");
  EXPECT_FALSE(crypto::ParsePrivateKeyPEM(crypto::EncodePEM("OPENSSH PRIVATE KEY", der)));
  EXPECT_FALSE(crypto::ParsePrivateKeyPEM("no pem here"));
}

TEST(Keys, FromComponents) {
  // Components of a key give the same key back; a wrong point or a
  // private half that does not match is refused.
  for (crypto::Curve c : {crypto::Curve::P256, crypto::Curve::P384, crypto::Curve::P521}) {
    const auto& k = ECKey(c);
    auto pub = crypto::ECPublicKeyFromPoint(c, k.Public().ECX(), k.Public().ECY());
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_TRUE(pub->Equal(k.Public()));
    std::string y = k.Public().ECY();
    y.back() ^= 1;
    EXPECT_FALSE(crypto::ECPublicKeyFromPoint(c, k.Public().ECX(), y));  // not on the curve
    EXPECT_FALSE(crypto::ECPublicKeyFromPoint(c, k.Public().ECX().substr(1), k.Public().ECY()));
  }
  auto ed = crypto::Ed25519PublicKeyFromBytes(EdKey().Public().Ed25519Bytes());
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->Equal(EdKey().Public()));
  EXPECT_FALSE(crypto::Ed25519PublicKeyFromBytes("short"));
  auto rsa = crypto::RSAPublicKeyFromComponents(RSAKey().Public().RSAModulus(), RSAKey().Public().RSAExponent());
  ASSERT_TRUE(rsa);
  EXPECT_TRUE(rsa->Equal(RSAKey().Public()));
  EXPECT_FALSE(crypto::RSAPublicKeyFromComponents("", "\x01"));
}

TEST(Signatures, EverySchemeSignsAndVerifies) {
  struct Case {
    std::string name;
    const crypto::PrivateKey* key;
    SignatureScheme scheme;
  } cases[] = {
      {"RSA PKCS1 SHA-256", &RSAKey(), SignatureScheme::RSAPKCS1(Hash::SHA256)},
      {"RSA PKCS1 SHA-512", &RSAKey(), SignatureScheme::RSAPKCS1(Hash::SHA512)},
      {"RSA PSS SHA-256", &RSAKey(), SignatureScheme::RSAPSS(Hash::SHA256)},
      {"RSA PSS SHA-512", &RSAKey(), SignatureScheme::RSAPSS(Hash::SHA512)},
      {"ECDSA P-256", &ECKey(crypto::Curve::P256), SignatureScheme::ECDSA(Hash::SHA256)},
      {"ECDSA P-521", &ECKey(crypto::Curve::P521), SignatureScheme::ECDSA(Hash::SHA512)},
      {"Ed25519", &EdKey(), SignatureScheme::Ed25519()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = crypto::Sign(*c.key, c.scheme, "message");
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(crypto::Verify(c.key->Public(), c.scheme, "message", *sig));
    auto wrong = crypto::Verify(c.key->Public(), c.scheme, "messagf", *sig);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Is(crypto::ErrVerification));
    std::string flipped = *sig;
    flipped[flipped.size() / 2] ^= 0x40;
    EXPECT_FALSE(crypto::Verify(c.key->Public(), c.scheme, "message", flipped));
  }
  // A key of another family is refused before anything is signed.
  auto mismatch = crypto::Sign(EdKey(), SignatureScheme::RSAPSS(Hash::SHA256), "m");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "a Ed25519 key cannot make RSA signatures");
  // PKCS #1 v1.5 and PSS do not verify each other's signatures.
  auto pss = *crypto::Sign(RSAKey(), SignatureScheme::RSAPSS(Hash::SHA256), "m");
  EXPECT_FALSE(crypto::Verify(RSAKey().Public(), SignatureScheme::RSAPKCS1(Hash::SHA256), "m", pss));
  // A PSS salt of another length than the hash is refused by the strict check.
  auto salt20 = *crypto::Sign(RSAKey(), SignatureScheme::RSAPSS(Hash::SHA256, 20), "m");
  EXPECT_FALSE(crypto::Verify(RSAKey().Public(), SignatureScheme::RSAPSS(Hash::SHA256), "m", salt20));
  EXPECT_TRUE(crypto::Verify(RSAKey().Public(), SignatureScheme::RSAPSS(Hash::SHA256, 20), "m", salt20));
}

TEST(Signatures, ECDSAFormsConvert) {
  auto der = *crypto::Sign(ECKey(crypto::Curve::P521), SignatureScheme::ECDSA(Hash::SHA512), "m");
  auto raw = crypto::ECDSAToRaw(der, 66);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 132u);
  auto back = crypto::ECDSAFromRaw(*raw);
  ASSERT_TRUE(back);
  EXPECT_TRUE(crypto::Verify(ECKey(crypto::Curve::P521).Public(), SignatureScheme::ECDSA(Hash::SHA512), "m", *back));
  EXPECT_FALSE(crypto::ECDSAToRaw(der, 32));  // too wide for P-256
  EXPECT_FALSE(crypto::ECDSAToRaw(der + "x", 66));
  EXPECT_FALSE(crypto::ECDSAFromRaw(std::string(64, '\0')));  // R = S = 0
  EXPECT_FALSE(crypto::ECDSAFromRaw("abc"));
}

TEST(OAEP, RoundTripsAndRefusesWhatDoesNotFit) {
  const auto& key = RSAKey();
  const std::string secret = "p\x00ss word \xc3\xa9";
  for (Hash h : {Hash::SHA1, Hash::SHA256, Hash::SHA512}) {
    SCOPED_TRACE(crypto::EnumName(h));
    auto c = crypto::EncryptOAEP(key.Public(), h, secret);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->size(), 256u);
    // Randomised padding: the same text encrypts differently each time.
    EXPECT_NE(*c, *crypto::EncryptOAEP(key.Public(), h, secret));
    auto p = crypto::DecryptOAEP(key, h, *c);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, secret);
    auto labelled = crypto::EncryptOAEP(key.Public(), h, secret, "label");
    EXPECT_EQ(*crypto::DecryptOAEP(key, h, *labelled, "label"), secret);
    EXPECT_FALSE(crypto::DecryptOAEP(key, h, *labelled));
  }
  auto c = *crypto::EncryptOAEP(key.Public(), Hash::SHA256, secret);
  auto other = *crypto::GenerateRSA(2048);
  std::string tampered = c;
  tampered[100] ^= 1;
  struct Case {
    const char* name;
    const crypto::PrivateKey& key;
    Hash hash;
    std::string cipher;
  } cases[] = {
      {"another hash", key, Hash::SHA1, c},
      {"another key", other, Hash::SHA256, c},
      {"altered", key, Hash::SHA256, tampered},
      {"too short", key, Hash::SHA256, c.substr(1)},
      {"empty", key, Hash::SHA256, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = crypto::DecryptOAEP(k.key, k.hash, k.cipher);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message().rfind("RSA-OAEP decryption", 0), 0u) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("ss word"), std::string::npos);
  }
  // Too long for the key: 2048 bits with SHA-256 hold 190 bytes.
  EXPECT_TRUE(crypto::EncryptOAEP(key.Public(), Hash::SHA256, std::string(190, 'x')));
  EXPECT_FALSE(crypto::EncryptOAEP(key.Public(), Hash::SHA256, std::string(191, 'x')));
  // Only RSA keys encrypt.
  auto ec = crypto::EncryptOAEP(ECKey(crypto::Curve::P256).Public(), Hash::SHA256, secret);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Message(), "RSA-OAEP encryption: needs an RSA key, not EC");
  EXPECT_FALSE(crypto::DecryptOAEP(crypto::PrivateKey(), Hash::SHA256, c));
}

TEST(X509, MakeParseAndVerifyChains) {
  auto now = std::chrono::system_clock::now();
  crypto::CertificateTemplate ca;
  ca.SerialNumber = crypto::CertificateTemplate::Serial(1);
  ca.Subject.Add("O", "org").Add("CN", "Root");
  ca.NotBefore = now - std::chrono::hours(1);
  ca.NotAfter = now + std::chrono::hours(24);
  ca.KeyUsage = crypto::KeyUsage::CertSign | crypto::KeyUsage::CRLSign;
  ca.BasicConstraints = crypto::BasicConstraints{true, std::nullopt};
  auto root = crypto::CreateCertificate(ca, ECKey(crypto::Curve::P256).Public(), ECKey(crypto::Curve::P256));
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(root->IsCA());

  crypto::CertificateTemplate leaf;
  leaf.SerialNumber = crypto::CertificateTemplate::Serial(0x1234567890);
  leaf.Subject.Add("O", "org").Add("OU", "unit").Add("CN", "Pallor NW Server:site");
  leaf.NotBefore = now - std::chrono::hours(1);
  leaf.NotAfter = now + std::chrono::hours(2);
  leaf.KeyUsage = crypto::KeyUsage::DigitalSignature | crypto::KeyUsage::KeyEncipherment;
  leaf.ExtKeyUsage = {crypto::ExtKeyUsage::ServerAuth};
  leaf.DNSNames = {"localhost"};
  leaf.IPAddresses = {"127.0.0.1", "::1"};
  auto cert = crypto::CreateCertificate(leaf, RSAKey().Public(), ECKey(crypto::Curve::P256), &*root);
  ASSERT_TRUE(cert) << cert.error().Message();

  auto parsed = crypto::ParseCertificatePEM(cert->PEM());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Subject().String(), "CN=Pallor NW Server:site,OU=unit,O=org");
  EXPECT_EQ(parsed->Subject().CommonName(), "Pallor NW Server:site");
  EXPECT_EQ(parsed->Issuer().String(), "CN=Root,O=org");
  EXPECT_EQ(parsed->SerialNumberText(), "78187493520");
  EXPECT_FALSE(parsed->IsCA());
  EXPECT_TRUE(parsed->PublicKey()->Equal(RSAKey().Public()));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(parsed->NotAfter()),
            std::chrono::system_clock::to_time_t(leaf.NotAfter));

  crypto::VerifyOptions opts{.Roots = {*root}, .Intermediates = {}, .CurrentTime = now};
  EXPECT_TRUE(crypto::VerifyCertificate(*parsed, opts));
  opts.CurrentTime = now + std::chrono::hours(3);
  auto expired = crypto::VerifyCertificate(*parsed, opts);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "x509: certificate has expired (depth 0)");
  // Another root does not do.
  auto other = crypto::CreateCertificate(ca, ECKey(crypto::Curve::P384).Public(), ECKey(crypto::Curve::P384));
  opts = {.Roots = {*other}, .Intermediates = {}, .CurrentTime = now};
  EXPECT_FALSE(crypto::VerifyCertificate(*parsed, opts));
  EXPECT_FALSE(crypto::VerifyCertificate(*parsed, {}));
  // A self-signed certificate must be signed by its own key.
  EXPECT_FALSE(crypto::CreateCertificate(ca, RSAKey().Public(), ECKey(crypto::Curve::P256)));

  // Chains and key pairs.
  std::string chain = cert->PEM() + root->PEM();
  auto all = crypto::ParseCertificateChainPEM(chain);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto pair = crypto::X509KeyPair(chain, *RSAKey().PKCS1PEM());
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->ChainPEM(), chain);
  auto mismatch = crypto::X509KeyPair(chain, *ECKey(crypto::Curve::P256).PKCS8PEM());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "tls: private key does not match public key");
  EXPECT_FALSE(crypto::X509KeyPair("", *RSAKey().PKCS1PEM()));
  EXPECT_FALSE(crypto::ParseCertificatePEM(*RSAKey().PKCS1PEM()));
  EXPECT_FALSE(crypto::ParseCertificate(cert->DER() + "x"));
}

TEST(CSR, SubjectInOrderAndSigned) {
  crypto::CertificateRequestTemplate t;
  t.Subject.Add("O", "org1").Add("OU", "Nodeward").Add("CN", "site1");
  auto req = crypto::CreateCertificateRequest(t, RSAKey());
  ASSERT_TRUE(req);
  auto back = crypto::ParseCertificateRequestPEM(req->PEM());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Subject(), t.Subject);
  EXPECT_TRUE(back->CheckSignature());
  EXPECT_TRUE(back->PublicKey()->Equal(RSAKey().Public()));
  // A changed byte in the signed part breaks the signature.
  std::string der = req->DER();
  size_t at = der.find("site1");
  ASSERT_NE(at, std::string::npos);
  der[at] = 'S';
  auto tampered = crypto::ParseCertificateRequest(der);
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(tampered->CheckSignature());
}
