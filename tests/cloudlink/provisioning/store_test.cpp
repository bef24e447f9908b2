// The provisioning store: keys made once and sealed, legacy keys sealed in
// place, the state derived from the site record, the stored certificates.

#include <filesystem>
#include <regex>

#include "crypto/pem.hpp"
#include "fixture.hpp"
#include "storage/eventsource/sealing.hpp"
#include "util/strings.hpp"

namespace nw::provisioning::testing {
namespace {

using Store = StoreFixture;

std::string PEMOf(const crypto::PrivateKey& k) { return *k.PKCS1PEM(); }

TEST_F(Store, FreshDatabase) {
  nwtest::LogCapture cap;
  auto h = Make();
  auto st = h->GetState();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State{});
  EXPECT_FALSE(st->IsProvisioned());
  EXPECT_EQ(h->Track(), track::Track());
  for (CertID id : {CertID::Cloud, CertID::MQTT, CertID::OrgCA, CertID::Server, CertID::SiteCA})
    EXPECT_FALSE(h->HasCertificate(id)) << EnumName(id);
  // One key for the four identities, generated once and logged with its time.
  auto keys = h->getPrivateKeys({kKeyCertIDs.begin(), kKeyCertIDs.end()});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 4u);
  for (const auto& [id, pem] : *keys) EXPECT_EQ(pem, keys->begin()->second) << EnumName(id);
  EXPECT_EQ(cap.Find(log::LogLevel::Info, "generating private key took: ").size(), 1u);
  auto k = h->RSAPrivateKey(CertID::MQTT);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Bits(), 2048);
  // The pre-provisioning site ID is a version-4 UUID that survives a restart.
  std::string id = h->PreProvisioningSiteID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  Close();
  Open();
  auto again = Make();
  EXPECT_EQ(again->PreProvisioningSiteID(), id);
  EXPECT_EQ(*again->getPrivateKeys({CertID::Cloud}), (PEMByID{{CertID::Cloud, keys->begin()->second}}));
  EXPECT_EQ(cap.Find(log::LogLevel::Info, "generating private key took: ").size(), 1u);  // none made again
  // A new database is a new nodeward.
  Close();
  std::filesystem::remove(dir.File("nodeward.sqlite3"));
  Open();
  EXPECT_NE(Make()->PreProvisioningSiteID(), id);
}

TEST_F(Store, NoKeyIsStoredInTheClear) {
  NEED_TOOLS();
  auto h = Make();
  for (CertID id : kKeyCertIDs) {
    std::string key(*PrivateKeyStorageKey(id));
    std::string raw = Bucket(key);
    // A JSON byte string whose bytes are sealed, not a PEM.
    ASSERT_GE(raw.size(), 2u) << key;
    ASSERT_EQ(raw.front(), '"');
    auto bytes = Base64Decode(raw.substr(1, raw.size() - 2));
    ASSERT_TRUE(bytes) << key;
    EXPECT_FALSE(IsPlainPEM(*bytes)) << key;
    EXPECT_EQ(bytes->find("PRIVATE KEY"), std::string::npos);
  }
  // The sealed value is bound to its storage key: copied under another one
  // it does not open.
  std::string cloud = Bucket("privateKey.Cloud");
  SetRaw("privateKey.MQTT", cloud);
  auto moved = h->RSAPrivateKey(CertID::MQTT);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message().rfind("read private key: get JSON value for \"privateKey.MQTT\": ", 0), 0u)
      << moved.error().Message();
}

TEST_F(Store, OnlyMissingKeysAreMade) {
  auto other = *crypto::GenerateRSA(2048);
  {
    auto seal = es->Sealer();
    auto tx = db->MustBegin(true);
    for (CertID id : {CertID::Cloud, CertID::MQTT, CertID::Server}) ASSERT_TRUE(writePrivateKey(tx, *seal, id, PEMOf(other)));
    tx.MustCommit();
  }
  auto h = Make();
  auto keys = *h->getPrivateKeys({kKeyCertIDs.begin(), kKeyCertIDs.end()});
  EXPECT_EQ(keys[CertID::Cloud], PEMOf(other));
  EXPECT_EQ(keys[CertID::MQTT], PEMOf(other));
  EXPECT_EQ(keys[CertID::Server], PEMOf(other));
  EXPECT_NE(keys[CertID::SiteCA], PEMOf(other));
  EXPECT_EQ(h->getMissingPrivateKeys({kKeyCertIDs.begin(), kKeyCertIDs.end()})->size(), 0u);
}

TEST_F(Store, KeysAnOlderVersionStoredInTheClearAreSealedOnce) {
  NEED_TOOLS();
  // The fixture database of an older version: the four keys as plain PEM,
  // written with sqlite3.
  auto old = *crypto::GenerateRSA(2048);
  Close();
  std::string b64 = Base64Encode(PEMOf(old));
  std::string sql;
  for (CertID id : kKeyCertIDs)
    sql += "insert or replace into bucket (key, value) values ('" + std::string(*PrivateKeyStorageKey(id)) + "', '\"" + b64 + "\"');";
  int st = 0;
  std::string out = Shell("sqlite3 nodeward.sqlite3 " + nwtest::ShellQuote(sql), &st);
  ASSERT_EQ(st, 0) << out;
  Open();
  nwtest::LogCapture cap;
  auto h = Make();
  EXPECT_EQ(cap.Find(log::LogLevel::Info, "sealed 4 private keys stored in the clear by an older version").size(), 1u);
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos) << m;
  for (CertID id : kKeyCertIDs) {
    std::string raw = Bucket(std::string(*PrivateKeyStorageKey(id)));
    EXPECT_FALSE(IsPlainPEM(*Base64Decode(raw.substr(1, raw.size() - 2))));
    EXPECT_TRUE(h->RSAPrivateKey(id)->Public().Equal(old.Public())) << EnumName(id);
  }
  EXPECT_EQ(cap.Find(log::LogLevel::Info, "generating private key took").size(), 0u);
  // The next start finds nothing to seal.
  Close();
  Open();
  Make();
  EXPECT_EQ(cap.Find(log::LogLevel::Info, "sealed ").size(), 1u);
}

TEST_F(Store, SealedKeysWithoutTheirSealingKeyStopTheStart) {
  Make();
  auto sealedCloud = [&] {
    auto tx = db->MustBegin(false);
    auto v = GetJSONBytes(tx, "privateKey.Cloud");
    tx.MustRollback();
    return *v;
  };
  std::string stored = sealedCloud();
  const std::string keyFile = dir.File(eventsource::kSealingKeyFileName);
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {"missing key file", [&] { std::filesystem::remove(keyFile); }},
      {"another key", [&] { Write(eventsource::kSealingKeyFileName, std::string(32, 'k')); }},
  };
  std::string original = Read(eventsource::kSealingKeyFileName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    c.damage();
    Open();
    auto h = Handler::Create(db, es, cfg, nullptr);
    ASSERT_FALSE(h);
    const std::string& m = h.error().Message();
    EXPECT_EQ(m.rfind("Could not open the stored private key \"privateKey.Cloud\" with the sealing key " + keyFile, 0), 0u) << m;
    EXPECT_NE(m.find("resetNW"), std::string::npos) << m;
    // Nothing was replaced: the old sealed key is still there, and no new
    // key file was made in the missing case.
    EXPECT_EQ(sealedCloud(), stored);
    if (c.name == "missing key file") {
      EXPECT_FALSE(std::filesystem::exists(keyFile));
    }
    Write(eventsource::kSealingKeyFileName, original);
  }
  Close();
  Open();
  EXPECT_TRUE(Handler::Create(db, es, cfg, nullptr));
}

TEST_F(Store, StateFromTheSiteRecord) {
  auto h = Make();
  nwtest::LogCapture cap;
  PutSite("org1");
  // No cloud environment stored: "prod", and the failed read is logged.
  auto st = h->GetState();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (State{"org1", "site1", "prod"}));
  EXPECT_TRUE(st->IsProvisioned());
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "Could not retrieve (provisioned) cloud env from db: ").size(), 1u);
  struct Case {
    std::string stored, want;
  } cases[] = {{"\"stage\"", "stage"}, {"\"dev\"", "dev"}, {"\"qa\"", "prod"}, {"\"\"", "prod"}};
  for (const auto& c : cases) {
    SetRaw(kCloudEnvKey, c.stored);
    EXPECT_EQ(h->GetState()->CloudEnv, c.want) << c.stored;
  }
  EXPECT_EQ(cap.Find(log::LogLevel::Error, "Could not retrieve").size(), 1u);  // a value that reads logs nothing
  PutSite("");
  EXPECT_EQ(h->GetState().error().Message(), "organization ID is empty");
}

TEST_F(Store, SiteWithoutOrganization) {
  auto h = Make();
  PutSite(std::nullopt);
  EXPECT_EQ(h->GetState().error().Message(), "site found but has no organization ID");
}

TEST_F(Store, TrackAndIdentity) {
  auto h = Make();
  ASSERT_TRUE(track::SetTrack(*db, "experimental-foo"));
  EXPECT_EQ(h->Track(), track::Track("experimental", "foo"));
  auto id = h->DeviceIAMID();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(database::ErrValueNotFound));
  EXPECT_EQ(id.error().Message(), "get JSON value \"deviceIAMID\": value not found");
  SetRaw(kDeviceIAMIDKey, "\"iam-1\"");
  EXPECT_EQ(*h->DeviceIAMID(), "iam-1");
  // Raw storage routines name their keys.
  auto tx = db->MustBegin(true);
  ASSERT_TRUE(writeTrack(tx, "beta"));
  EXPECT_EQ(*readTrack(tx), "beta");
  ASSERT_TRUE(writeCloudEnv(tx, "dev"));
  EXPECT_EQ(*tx.GetValue(kCloudEnvKey), "\"dev\"");
  auto cert = readCert(tx, CertID::OrgCA);
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Message(), "get JSON value for \"cert.OrgCA\": value not found");
  tx.MustRollback();
}

}  // namespace
}  // namespace nw::provisioning::testing
