// RSA signature verification against the NIST CAVS "SigVer" vectors that
// Debian ships in python3-cryptography-vectors: every SHA-256 entry of the
// PKCS #1 v1.5 and PSS files must pass or fail as the file says, through
// both the message and the digest forms of verification.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "crypto/pem.hpp"
#include "crypto/signature.hpp"
#include "support/support.hpp"

namespace crypto = nw::crypto;
using crypto::Hash;
using crypto::SignatureScheme;

namespace {

const std::string kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/RSA/FIPS_186-2/";

struct Vector {
  std::string n, e, msg, sig;
  bool pass = false;
  int line = 0;
};

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The SHA-256 entries of one response file; each inherits the modulus of
// its "[mod = ...]" section.
std::vector<Vector> Load(const std::string& file) {
  std::ifstream in(kVectors + file);
  std::vector<Vector> out;
  std::string line, n, alg;
  Vector cur;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 3);
    if (key == "n") n = val;
    else if (key == "SHAAlg") alg = val, cur = Vector{}, cur.n = n, cur.line = no;
    else if (key == "e") cur.e = val;
    else if (key == "Msg") cur.msg = Unhex(val);
    else if (key == "S") cur.sig = Unhex(val);
    else if (key == "Result" && alg == "SHA256") {
      cur.pass = val.rfind("P", 0) == 0;
      out.push_back(cur);
    }
  }
  return out;
}

struct FileCase {
  const char* file;
  SignatureScheme scheme;
};

class NISTSigVer : public ::testing::TestWithParam<FileCase> {};

TEST_P(NISTSigVer, EverySHA256EntryPassesOrFailsAsListed) {
  std::ifstream probe(kVectors + GetParam().file);
  if (!probe) NW_PEER_MISSING("python3-cryptography-vectors is not installed");
  auto vectors = Load(GetParam().file);
  ASSERT_GE(vectors.size(), 50u);  // 90 per file: 18 for each of 5 modulus sizes
  int passing = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE("line " + std::to_string(v.line));
    auto key = crypto::RSAPublicKeyFromComponents(Unhex(v.n), Unhex(v.e));
    if (!key) {
      EXPECT_FALSE(v.pass) << key.error().Message();
      continue;
    }
    auto byMessage = crypto::Verify(*key, GetParam().scheme, v.msg, v.sig);
    auto byDigest = crypto::VerifyDigest(*key, GetParam().scheme, crypto::SHA256(v.msg), v.sig);
    EXPECT_EQ(byMessage.has_value(), v.pass);
    EXPECT_EQ(byDigest.has_value(), v.pass);
    if (!v.pass && !byDigest) {
      EXPECT_TRUE(byDigest.error().Is(crypto::ErrVerification));
    }
    passing += v.pass;
  }
  EXPECT_GT(passing, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, NISTSigVer,
    ::testing::Values(FileCase{"SigVer15_186-3.rsp", SignatureScheme::RSAPKCS1(Hash::SHA256)},
                      // The files' PSS salt is 10 bytes; the verifier recovers it.
                      FileCase{"SigVerPSS_186-3.rsp", SignatureScheme::RSAPSS(Hash::SHA256, SignatureScheme::kSaltLengthAuto)},
                      FileCase{"SigVerPSS_186-3.rsp", SignatureScheme::RSAPSS(Hash::SHA256, 10)}),
    [](const auto& info) { return std::string(info.param.file).substr(6, 2) + std::to_string(info.index); });

TEST(VerifyDigest, RefusesWhatDoesNotFit) {
  auto rsa = crypto::GenerateRSA(2048);
  ASSERT_TRUE(rsa);
  auto scheme = SignatureScheme::RSAPSS(Hash::SHA256, SignatureScheme::kSaltLengthAuto);
  auto sig = crypto::Sign(*rsa, SignatureScheme::RSAPSS(Hash::SHA256, 0), "content");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::VerifyDigest(rsa->Public(), scheme, crypto::SHA256("content"), *sig));
  // A digest of the wrong size, a digest of other content, an Ed25519 key.
  EXPECT_FALSE(crypto::VerifyDigest(rsa->Public(), scheme, crypto::SHA512("content"), *sig));
  auto other = crypto::VerifyDigest(rsa->Public(), scheme, crypto::SHA256("contenu"), *sig);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(crypto::ErrVerification));
  auto ed = crypto::GenerateEd25519();
  ASSERT_TRUE(ed);
  EXPECT_FALSE(crypto::VerifyDigest(ed->Public(), SignatureScheme::Ed25519(), crypto::SHA512("content"), *sig));
  // PKCS #1 v1.5 is not PSS.
  EXPECT_FALSE(crypto::VerifyDigest(rsa->Public(), SignatureScheme::RSAPKCS1(Hash::SHA256), crypto::SHA256("content"), *sig));
}

TEST(ParseFirstPEMPublicKey, AnyLabelAndNoBlock) {
  auto rsa = crypto::GenerateRSA(2048);
  ASSERT_TRUE(rsa);
  std::string der = rsa->Public().PKIXDER();
  auto k = crypto::ParseFirstPEMPublicKey("# a comment line\n" + crypto::EncodePEM("FIRMWARE KEY", der));
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_TRUE(k->Equal(rsa->Public()));
  auto none = crypto::ParseFirstPEMPublicKey("no block here");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(crypto::ErrNoPEMBlock));
  EXPECT_FALSE(crypto::ParseFirstPEMPublicKey(crypto::EncodePEM("PUBLIC KEY", "not DER")));
}

}  // namespace
