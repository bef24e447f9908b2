// The site key pair: made once and kept, replaced when incomplete or when
// its halves do not belong together, stored sealed and never printed; the
// private key read back; secrets that openssl and Python's cryptography
// encrypted for the site decrypted.

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudlink/sitekey/sitekey.hpp"
#include "crypto/encryption.hpp"
#include "crypto/pem.hpp"
#include "storage/database/open.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace nw::sitekey {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::optional<std::vector<uint8_t>>& b) { return b ? std::string(b->begin(), b->end()) : ""; }

// One key for the tests that only read: RSA generation takes a while.
const crypto::PrivateKey& Key() {
  static auto k = *CreateKeyRSA();
  return k;
}

class SiteKey : public ::testing::Test {
 protected:
  void SetUp() override {
    db = database::MustOpenCreateDB(dir.path);
    es = eventsource::Handler::New(db, {.sealer = nullptr});
    types::MustAddEntityTypes(*es);
  }
  void TearDown() override {
    es.reset();
    (void)db->Close();
  }
  types::Site Stored(const std::string& id = "site1") {
    types::Site s;
    auto tx = es->MustBegin(false);
    tx.MustGet(id, &s);
    tx.MustRollback();
    return s;
  }
  types::Site Put(std::optional<std::string> privatePem, std::optional<std::string> publicPem,
                  const std::string& id = "site1") {
    types::Site s;
    s.ID = id;
    s.Name = "Head office";
    s.OrganizationID = "org1";
    if (privatePem) s.PrivatePem = Bytes(*privatePem);
    if (publicPem) s.PublicPem = Bytes(*publicPem);
    auto tx = es->MustBegin(true);
    tx.MustPut(s);
    tx.MustCommit();
    return Stored(id);
  }
  std::string Write(const std::string& name, const std::string& data) {
    std::ofstream(dir.File(name), std::ios::binary) << data;
    return dir.File(name);
  }
  std::string Shell(const std::string& cmd, int* status = nullptr) {
    return nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && " + cmd + " 2>&1", status);
  }

  nwtest::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::Handler> es;
};

TEST_F(SiteKey, ACompletePairIsKept) {
  nwtest::LogCapture cap;
  std::string priv = *EncodePrivateKeyPemRSA(Key()), pub = *EncodePublicKeyPemRSA(Key().Public());
  auto site = Put(priv, pub);
  auto got = CreateSiteKeyPairIfNotExists(*es, site);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, priv);
  EXPECT_EQ(Stored().Version, site.Version);
  EXPECT_TRUE(cap.Find(log::LogLevel::Error, "").empty());
}

TEST_F(SiteKey, AnIncompleteOrMismatchedPairIsReplaced) {
  std::string priv = *EncodePrivateKeyPemRSA(Key()), pub = *EncodePublicKeyPemRSA(Key().Public());
  auto other = *CreateKeyRSA();
  struct Case {
    const char* name;
    std::optional<std::string> priv, pub;
    bool logged;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, false},
      {"no public key", priv, std::nullopt, false},
      {"no private key", std::nullopt, pub, false},
      {"empty private key", "", pub, false},
      {"halves of two pairs", priv, *EncodePublicKeyPemRSA(other.Public()), true},
      {"a private key that does not parse", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       pub, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;  // a record of its own
    auto site = Put(c.priv, c.pub, id);
    nwtest::LogCapture cap;
    auto got = CreateSiteKeyPairIfNotExists(*es, site);
    ASSERT_TRUE(got) << got.error().Message();
    auto after = Stored(id);
    EXPECT_EQ(Text(after.PrivatePem), *got);
    EXPECT_NE(*got, priv);
    // A new complete pair: the private key's public half is the stored one.
    auto key = PrivateKey(*got);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Bits(), 2048);
    EXPECT_EQ(Text(after.PublicPem), *EncodePublicKeyPemRSA(key->Public()));
    EXPECT_THAT(Text(after.PublicPem), StartsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
    EXPECT_THAT(*got, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    // Only the two key fields changed, and the version by one.
    EXPECT_EQ(after.Version, site.Version + 1);
    EXPECT_EQ(after.Name, site.Name);
    EXPECT_EQ(after.OrganizationID, site.OrganizationID);
    EXPECT_EQ(cap.Find(log::LogLevel::Error, "site key pair does not match, making a new one").size(),
              c.logged ? 1u : 0u);
    // Kept from now on.
    EXPECT_EQ(*CreateSiteKeyPairIfNotExists(*es, after), *got);
    EXPECT_EQ(Stored(id).Version, after.Version);
  }
}

TEST_F(SiteKey, ThePrivateKeyIsSealedAndNeverPrinted) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  auto pem = CreateSiteKeyPairIfNotExists(*es, Put(std::nullopt, std::nullopt));
  ASSERT_TRUE(pem);
  std::string body = pem->substr(32, 40);  // a piece of the base64 lines
  std::string row = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File(database::kDBFileName)) +
                                " \"SELECT hex(serializedObj) FROM Site\"");
  EXPECT_FALSE(row.empty());
  auto hex = [](std::string_view s) { return ToUpper(nwtest::Hex(s)); };  // as sqlite3 writes it
  EXPECT_EQ(row.find(hex("RSA PRIVATE KEY")), std::string::npos);
  EXPECT_EQ(row.find(hex(body)), std::string::npos);
  EXPECT_NE(row.find(hex("RSA PUBLIC KEY")), std::string::npos);
  std::string shown = Sprintf("%v %+v", Stored(), Stored());
  EXPECT_EQ(shown.find(body), std::string::npos) << shown;
  EXPECT_EQ(shown.find("PRIVATE"), std::string::npos);
}

TEST_F(SiteKey, AFailedStoreReturnsItsErrorAndChangesNothing) {
  auto bare = eventsource::Handler::New(db, {.sealer = nullptr});  // no Site type
  auto site = Put(std::nullopt, std::nullopt);
  auto got = CreateSiteKeyPairIfNotExists(*bare, site);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("failed to store key pair: failed to write key pair to transaction, "));
  EXPECT_FALSE(Stored().PrivatePem);
  EXPECT_EQ(Stored().Version, site.Version);
}

TEST(PEM, PrivateKeyAndTheRSAHelpers) {
  std::string priv = *EncodePrivateKeyPemRSA(Key());
  EXPECT_TRUE(PrivateKey(priv)->Public().Equal(Key().Public()));
  struct Case {
    const char* name;
    std::string pem;
    std::string error;
  } cases[] = {
      {"empty", "", "invalid pem"},
      {"no block", "just text\n", "no block found"},
      {"a public key", *EncodePublicKeyPemRSA(Key().Public()), "failed to parse private key \"RSA PUBLIC KEY\", "},
      {"PKCS #8", *Key().PKCS8PEM(), "failed to parse private key \"PRIVATE KEY\", "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PrivateKey(c.pem);
    ASSERT_FALSE(k);
    EXPECT_THAT(k.error().Message(), StartsWith(c.error));
  }
  // ParsePrivateKeyRSA reads the first block whatever its type.
  auto der = *Key().PKCS1DER();
  EXPECT_TRUE(ParsePrivateKeyRSA("junk\n" + crypto::EncodePEM("ANYTHING", der)));
  EXPECT_EQ(ParsePrivateKeyRSA("junk").error().Message(), "failed to decode PEM private key data");
  EXPECT_FALSE(ParsePrivateKeyRSA(crypto::EncodePEM("RSA PRIVATE KEY", "\x30\x00")));
}

TEST(Decrypt, OursAndItsFailures) {
  const std::string secret = "N3w-Acc0unt pässword";
  auto cipher = Base64Encode(*crypto::EncryptOAEP(Key().Public(), crypto::Hash::SHA256, secret));
  EXPECT_EQ(*Decrypt(cipher, Key()), secret);
  // Several threads with the one key.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (auto p = Decrypt(cipher, Key()); p && *p == secret) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 20);
  auto sha1 = Base64Encode(*crypto::EncryptOAEP(Key().Public(), crypto::Hash::SHA1, secret));
  auto other = Base64Encode(*crypto::EncryptOAEP(CreateKeyRSA()->Public(), crypto::Hash::SHA256, secret));
  struct Case {
    const char* name;
    std::string cipher;
    std::string error;
  } cases[] = {
      {"not base64", "not base64!", "failed to decode cipher, illegal base64 data: length 11 is not a multiple of 4"},
      {"URL alphabet", "ab-_", "failed to decode cipher, illegal base64 data at input byte 2"},
      {"OAEP with SHA-1", sha1, "failed to decrypt cipher, RSA-OAEP decryption"},
      {"another key", other, "failed to decrypt cipher, RSA-OAEP decryption"},
      {"too short", Base64Encode("abc"), "failed to decrypt cipher, RSA-OAEP decryption"},
      {"empty", "", "failed to decrypt cipher, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Decrypt(c.cipher, Key());
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Message(), StartsWith(c.error));
    EXPECT_EQ(p.error().Message().find("ssword"), std::string::npos);
    if (c.cipher.size() > 16) {
      EXPECT_EQ(p.error().Message().find(c.cipher.substr(0, 16)), std::string::npos);
    }
  }
}

TEST_F(SiteKey, AgainstOpenSSLAndPythonCryptography) {
  if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  int st = 0;
  nwtest::Run("/usr/bin/python3 -c 'import cryptography' 2>&1", &st);
  if (st != 0) NW_PEER_MISSING("python3-cryptography is not installed");
  auto pem = CreateSiteKeyPairIfNotExists(*es, Put(std::nullopt, std::nullopt));
  ASSERT_TRUE(pem);
  auto key = *PrivateKey(*pem);
  Write("priv.pem", *pem);
  Write("pub.pem", Text(Stored().PublicPem));
  // The stored halves, as openssl reads them.
  std::string out = Shell("openssl rsa -RSAPublicKey_in -in pub.pem -noout -text", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_THAT(out, HasSubstr("Public-Key: (2048 bit)"));
  out = Shell("openssl rsa -in priv.pem -check -noout", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "RSA key ok\n");
  // What openssl encrypts with the public key decrypts here...
  const std::string secret = "Op3rator-pw";
  Write("plain", secret);
  std::string oaep = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";
  out = Shell("openssl pkeyutl -encrypt -pubin -inkey pub.pem -in plain" + oaep + " | base64 -w0", &st);
  ASSERT_EQ(st, 0) << out;
  auto p = Decrypt(out, key);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, secret);
  // ...and so does what Python's cryptography encrypts with the stored
  // PKCS #1 public key.
  std::string py = R"(
import base64, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
pub = serialization.load_pem_public_key(open("pub.pem", "rb").read())
def enc(h):
    return base64.b64encode(pub.encrypt(sys.argv[1].encode(), padding.OAEP(mgf=padding.MGF1(algorithm=h), algorithm=h, label=None))).decode()
print(enc(hashes.SHA256()))
print(enc(hashes.SHA1()))
)";
  Write("enc.py", py);
  out = Shell("/usr/bin/python3 enc.py " + nwtest::ShellQuote(secret), &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream lines(out);
  std::string sha256, sha1;
  std::getline(lines, sha256);
  std::getline(lines, sha1);
  EXPECT_EQ(*Decrypt(sha256, key), secret);
  // OAEP with SHA-1 is not the site's form.
  auto bad = Decrypt(sha1, key);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to decrypt cipher, "));
  // Python reads the private key too, and its public half is the stored one.
  out = Shell("/usr/bin/python3 -c \"from cryptography.hazmat.primitives import serialization as s; "
              "k = s.load_pem_private_key(open('priv.pem','rb').read(), None); "
              "print(k.key_size, k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.PKCS1).decode() == open('pub.pem').read())\"",
              &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "2048 True\n");
}

}  // namespace
}  // namespace nw::sitekey
