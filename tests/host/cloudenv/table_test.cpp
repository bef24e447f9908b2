// The cloud endpoint table: built-in placeholders, the member "cloud" of the
// settings file over them, and the refusals that keep a typing error from
// sending traffic somewhere unintended.

#include "host/cloudenv/table.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/key.hpp"
#include "crypto/x509.hpp"
#include "support/support.hpp"

namespace nw::cloudenv {
namespace {

std::string MakeCA(const std::string& cn) {
  auto key = crypto::GenerateEC(crypto::Curve::P256);
  crypto::CertificateTemplate t;
  t.SerialNumber = crypto::CertificateTemplate::Serial(7);
  t.Subject.Add("CN", cn);
  t.NotBefore = Clock::now() - std::chrono::hours(1);
  t.NotAfter = Clock::now() + std::chrono::hours(24);
  t.BasicConstraints = crypto::BasicConstraints{.IsCA = true, .MaxPathLen = std::nullopt};
  return Must(crypto::CreateCertificate(t, key->Public(), *key)).PEM();
}

TEST(CloudEnv, Environments) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"dev", "dev"}, {"stage", "stage"}, {"prod", "prod"}, {"", "prod"},
               {"Prod", "prod"}, {"qa", "prod"},  {"dev ", "prod"}};
  for (auto& c : cases) EXPECT_EQ(NormalizeEnv(c.in), c.want) << c.in;
}

TEST(CloudEnv, DefaultsArePlaceholdersOfAReservedDomain) {
  const Table& t = Table::Defaults();
  for (auto env : kEnvironments) {
    std::string url = t.MustServiceURL(service::HostProvisioning, env);
    EXPECT_EQ(url, "https://hosts." + std::string(env) + ".vexo-cloud.example");
    EXPECT_EQ(*t.ServiceURL(service::SoftwareDelivery, env), "https://dsd." + std::string(env) + ".vexo-cloud.example");
    EXPECT_EQ(t.APIKey(service::HostProvisioning, env)->size(), 36u);
  }
  // Any other environment is production.
  EXPECT_EQ(*t.ServiceURL(service::HostProvisioning, "qa"), *t.ServiceURL(service::HostProvisioning, "prod"));
  EXPECT_EQ(*t.APIKey(service::HostProvisioning, ""), *t.APIKey(service::HostProvisioning, "prod"));
  for (auto name : {fixed::ConnectivityProbe, fixed::PublicAddress, fixed::UpdateServer, fixed::TraceCollector,
                    fixed::TLSTestObject}) {
    auto url = t.Fixed(name);
    ASSERT_TRUE(url) << name;
    EXPECT_NE(url->find(".vexo-cloud.example"), std::string::npos) << *url;
  }
  EXPECT_TRUE(t.TrustAnchorsPEM().empty());
  auto unknown = t.ServiceURL("nosuch", "prod");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnknownEndpoint));
  EXPECT_EQ(unknown.error().Message(), "unknown cloud endpoint \"nosuch\"");
  EXPECT_FALSE(t.Fixed("nosuch"));
  EXPECT_THROW(t.MustFixed("nosuch"), MustError);
}

TEST(CloudEnv, ApplyOverridesWhatItNames) {
  Table t = Table::Defaults();
  std::string ca1 = MakeCA("one"), ca2 = MakeCA("two");
  auto cloud = nlohmann::json::parse(R"({
    "services": {
      "hostProvisioning": "https://127.0.0.1:8443/{env}/hostprovisioning",
      "softwareDelivery": {"stage": "https://dsd.example.net/stage"}
    },
    "apiKeys": {"hostProvisioning": {"dev": "key-dev", "prod": "key-prod"}},
    "fixed": {"connectivityProbe": "http://127.0.0.1:8080/fixed/connectivity"}
  })");
  cloud["trustAnchors"] = {ca1, ca2};
  ASSERT_TRUE(t.Apply(cloud));
  EXPECT_EQ(*t.ServiceURL(service::HostProvisioning, "dev"), "https://127.0.0.1:8443/dev/hostprovisioning");
  EXPECT_EQ(*t.ServiceURL(service::HostProvisioning, "weird"), "https://127.0.0.1:8443/prod/hostprovisioning");
  EXPECT_EQ(*t.ServiceURL(service::SoftwareDelivery, "stage"), "https://dsd.example.net/stage");
  EXPECT_EQ(*t.ServiceURL(service::SoftwareDelivery, "dev"), "https://dsd.dev.vexo-cloud.example");  // kept
  EXPECT_EQ(*t.APIKey(service::HostProvisioning, "dev"), "key-dev");
  EXPECT_EQ(*t.APIKey(service::HostProvisioning, "prod"), "key-prod");
  EXPECT_EQ(*t.APIKey(service::HostProvisioning, "stage"), *Table::Defaults().APIKey(service::HostProvisioning, "stage"));
  EXPECT_EQ(t.MustFixed(fixed::ConnectivityProbe), "http://127.0.0.1:8080/fixed/connectivity");
  EXPECT_EQ(t.MustFixed(fixed::UpdateServer), Table::Defaults().MustFixed(fixed::UpdateServer));
  EXPECT_EQ(t.TrustAnchorCount(), 2u);
  EXPECT_EQ(t.TrustAnchorsPEM(), ca1 + ca2);
  // One text for every environment, also for a key.
  ASSERT_TRUE(t.Apply(nlohmann::json::parse(R"({"apiKeys": {"hostProvisioning": "same"}, "trustAnchors": []})")));
  for (auto env : kEnvironments) EXPECT_EQ(*t.APIKey(service::HostProvisioning, env), "same");
  EXPECT_TRUE(t.TrustAnchorsPEM().empty());
  // The description names the URLs, never a key.
  EXPECT_EQ(t.Describe().find("same"), std::string::npos) << t.Describe();
  EXPECT_NE(t.Describe().find("127.0.0.1:8443/dev/hostprovisioning"), std::string::npos) << t.Describe();
}

TEST(CloudEnv, KeysOfNoServiceOfTheirOwnAndTheSoftwareDeliveryAddress) {
  const Table& d = Table::Defaults();
  for (auto env : kEnvironments) {
    EXPECT_EQ(*d.APIKey(key::DSDSerialNumbers, env), "Qe7rLw2nZk9Xb4Tc6Vd1Hf8Jm3Sp5Ga0");
    EXPECT_EQ(*d.APIKey(key::DSDDeviceSoftware, env), "soft_p7qx2zd");
    EXPECT_EQ(*d.APIKey(service::FeatureFlags, env), "Hb4NqW8xPz2LmRt6Ys0Kd9");
    EXPECT_EQ(*d.ServiceURL(service::FeatureFlags, env), "https://flags.vexo-cloud.example");
  }
  Table t = d;
  ASSERT_TRUE(t.Apply(nlohmann::json::parse(
      R"({"apiKeys": {"dsdSerialNumbers": {"dev": "sn-dev"}, "dsdDeviceSoftware": "sw"},
          "services": {"softwareDelivery": "https://127.0.0.1:9/{env}/softwaredelivery"}})")));
  EXPECT_EQ(*t.APIKey(key::DSDSerialNumbers, "dev"), "sn-dev");
  EXPECT_EQ(*t.APIKey(key::DSDSerialNumbers, "prod"), "Qe7rLw2nZk9Xb4Tc6Vd1Hf8Jm3Sp5Ga0");
  EXPECT_EQ(*t.APIKey(key::DSDDeviceSoftware, "stage"), "sw");
  EXPECT_EQ(t.Describe().find("sn-dev"), std::string::npos);
  EXPECT_EQ(t.Describe().find("Qe7rLw2nZk9Xb4Tc6Vd1Hf8Jm3Sp5Ga0"), std::string::npos);
  EXPECT_EQ(*GetDSDCloudBaseURL("stage", t), "https://127.0.0.1:9/stage/softwaredelivery");
  auto bad = GetDSDCloudBaseURL("qa", t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid cloudEnvironment qa");
  // A key is no service: it has no URL.
  EXPECT_FALSE(t.Apply(nlohmann::json::parse(R"({"services": {"dsdSerialNumbers": "https://h"}})")));
  EXPECT_FALSE(t.ServiceURL(key::DSDSerialNumbers, "prod"));
}

TEST(CloudEnv, ApplyRefusesWhatItDoesNotKnow) {
  struct {
    const char* json;
    const char* want;  // part of the message
  } cases[] = {
      {R"([])", "\"cloud\": an object was expected"},
      {R"({"service": {}})", "\"cloud\": unknown member \"service\""},
      {R"({"services": []})", "\"cloud.services\": an object was expected"},
      {R"({"services": {"hostProvisionin": "https://h"}})", "unknown cloud service \"hostProvisionin\""},
      {R"({"services": {"hostProvisioning": "ftp://h"}})", "\"ftp://h\" is not an absolute http or https URL"},
      {R"({"services": {"hostProvisioning": "https://"}})", "is not an absolute http or https URL"},
      {R"({"services": {"hostProvisioning": "https://a b"}})", "is not an absolute http or https URL"},
      {R"({"services": {"hostProvisioning": {"qa": "https://h"}}})", "unknown cloud environment \"qa\""},
      // The websocket service takes only wss URLs, an http service none.
      {R"({"services": {"signaling": "https://h/signaling"}})", "\"https://h/signaling\" is not an absolute wss URL"},
      {R"({"services": {"signaling": {"prod": "ws://h"}}})", "is not an absolute wss URL"},
      {R"({"services": {"hostProvisioning": "wss://h"}})", "is not an absolute http or https URL"},
      {R"({"services": {"hostProvisioning": {"dev": 1}}})", "\"cloud.services.hostProvisioning\".dev: a text"},
      {R"({"services": {"hostProvisioning": 3}})", "a text or an object of environments was expected"},
      {R"({"apiKeys": {"hostProvisioning": ""}})", "\"cloud.apiKeys.hostProvisioning\": empty"},
      {R"({"fixed": {"probe": "https://h"}})", "unknown fixed cloud endpoint \"probe\""},
      {R"({"fixed": {"updateServer": "update.example"}})", "is not an absolute http or https URL"},
      {R"({"trustAnchors": "not a pem"})", "\"cloud.trustAnchors\"[0]: no PEM certificate"},
      {R"({"trustAnchors": [1]})", "a list of PEM texts was expected"},
      {R"({"trustAnchors": ["-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"]})",
       "a \"PRIVATE KEY\" block is no certificate"},
      {R"({"trustAnchors": ["-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"]})",
       "\"cloud.trustAnchors\"[0]: "},
  };
  for (auto& c : cases) {
    Table t = Table::Defaults();
    auto r = t.Apply(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.json << " -> " << r.error().Message();
    // Nothing of a refused member is applied.
    EXPECT_EQ(t.Describe(), Table::Defaults().Describe()) << c.json;
  }
  // A valid member before an invalid one is not applied either.
  Table t = Table::Defaults();
  EXPECT_FALSE(t.Apply(nlohmann::json::parse(R"({"fixed": {"updateServer": "https://u.example"}, "x": 1})")));
  EXPECT_EQ(t.MustFixed(fixed::UpdateServer), Table::Defaults().MustFixed(fixed::UpdateServer));
}

class SettingsFile : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv(kSettingsFileEnv); }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  nwtest::TempDir dir;
};

TEST(CloudEnv, SignalingBaseIsProductionOnlyForProd) {
  Table t = Table::Defaults();
  ASSERT_TRUE(t.Apply(nlohmann::json::parse(
      R"({"services": {"signaling": {"prod": "wss://p.example/s", "stage": "wss://s.example/s"}}})")));
  struct {
    const char* env;
    const char* want;
  } cases[] = {{"prod", "wss://p.example/s"}, {"stage", "wss://s.example/s"}, {"dev", "wss://s.example/s"},
               {"", "wss://s.example/s"},     {"Prod", "wss://s.example/s"}, {"qa", "wss://s.example/s"}};
  for (auto& c : cases) EXPECT_EQ(*SignalingBaseURL(c.env, t), c.want) << c.env;
  EXPECT_EQ(*SignalingBaseURL("prod"), "wss://signaling.prod.vexo-cloud.example");
}

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  auto t = Load(dir.path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Describe(), Table::Defaults().Describe());
  // A file without "cloud" too.
  Write(dir.File("settings.json"), R"({"other": true})");
  t = Load(dir.path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Describe(), Table::Defaults().Describe());
}

TEST_F(SettingsFile, FromTheDataFolderOrTheNamedFile) {
  Write(dir.File("settings.json"), R"({"cloud": {"fixed": {"updateServer": "https://a.example"}}})");
  Write(dir.File("other.json"), R"({"cloud": {"fixed": {"updateServer": "https://b.example"}}})");
  EXPECT_EQ(SettingsPath(dir.path), dir.File("settings.json"));
  EXPECT_EQ(Load(dir.path)->MustFixed(fixed::UpdateServer), "https://a.example");
  setenv(kSettingsFileEnv, dir.File("other.json").c_str(), 1);
  EXPECT_EQ(SettingsPath(dir.path), dir.File("other.json"));
  EXPECT_EQ(Load(dir.path)->MustFixed(fixed::UpdateServer), "https://b.example");
  // Named but missing: the defaults, as for the data folder's file.
  setenv(kSettingsFileEnv, dir.File("none.json").c_str(), 1);
  EXPECT_EQ(Load(dir.path)->MustFixed(fixed::UpdateServer), Table::Defaults().MustFixed(fixed::UpdateServer));
}

TEST_F(SettingsFile, AFileThatDoesNotParseIsNamed) {
  std::string path = dir.File("settings.json");
  struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"{\"cloud\": {", "not JSON: parse error at byte"},
      {"[1, 2]", "a JSON object was expected"},
      {R"({"cloud": {"fixed": {"updateServer": "nope"}}})", "\"cloud.fixed.updateServer\": \"nope\" is not"},
      {std::string(5u << 20, ' '), "larger than"},
  };
  for (auto& c : cases) {
    Write(path, c.text);
    auto t = Load(dir.path);
    ASSERT_FALSE(t) << c.want;
    std::string msg = t.error().Message();
    EXPECT_EQ(msg.rfind("settings file \"" + path + "\": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
  // A folder by that name cannot be read.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto t = Load(dir.path);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find(path), std::string::npos);
}

}  // namespace
}  // namespace nw::cloudenv
