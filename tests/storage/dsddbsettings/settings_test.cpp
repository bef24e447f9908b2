// The deployment settings as provisioning writes them: JSON values in the
// key/value table, rules normalised on the way in and out, read by sqlite3.

#include "storage/dsddbsettings/settings.hpp"

#include <gtest/gtest.h>

#include "storage/database/open.hpp"
#include "support/support.hpp"

namespace nw::dsddbsettings {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { db = database::MustOpenCreateDB(dir.path); }
  void TearDown() override { (void)db->Close(); }
  std::string Raw(const std::string& key) {
    auto tx = db->MustBegin(false);
    auto v = tx.GetValue(key);
    tx.MustRollback();
    return v ? *v : "<none>";
  }
  void SetRaw(const std::string& key, const std::string& v) {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SetValue(key, v));
    tx.MustCommit();
  }
  nwtest::TempDir dir;
  std::shared_ptr<database::DB> db;
};

TEST_F(Settings, RecommendedFirmwareRule) {
  nwtest::LogCapture cap;
  EXPECT_EQ(GetRecommendedFirmwareRule(*db), "LTS");  // none stored: no log line
  EXPECT_TRUE(cap.Find(log::LogLevel::Warn, "").empty());
  struct {
    const char* given;
    const char* stored;
  } cases[] = {{"LATEST", "\"LATEST\""}, {"LATEST_LTS", "\"LATEST_LTS\""}, {"nonsense", "\"LTS\""},
               {"BETA_CHANNEL_ASAP", "\"BETA_CHANNEL_ASAP\""}, {"latest", "\"LTS\""}};
  for (auto& c : cases) {
    SaveRecommendedFirmwareRule(*db, c.given);
    EXPECT_EQ(Raw(kRecommendedFirmwareRuleKey), c.stored) << c.given;
  }
  // An unknown rule written by another version reads as "LTS".
  SetRaw(kRecommendedFirmwareRuleKey, "\"OLD_RULE\"");
  EXPECT_EQ(GetRecommendedFirmwareRule(*db), "LTS");
  // A value that is no JSON text is logged and reads as "LTS".
  SetRaw(kRecommendedFirmwareRuleKey, "LATEST");
  EXPECT_EQ(GetRecommendedFirmwareRule(*db), "LTS");
  EXPECT_EQ(cap.Find(log::LogLevel::Warn, "Get DSD.RecommendedFirmwareRule error: ").size(), 1u);
  SaveRecommendedFirmwareRule(*db, "LATEST");
  EXPECT_EQ(GetRecommendedFirmwareRule(*db), "LATEST");
}

TEST_F(Settings, SaveDBSettingWritesJSON) {
  saveDBSetting(*db, kUseTrackedVexoOsKey, false);
  EXPECT_EQ(Raw(kUseTrackedVexoOsKey), "false");
  saveDBSetting(*db, kUseTrackedVexoOsKey, true);
  EXPECT_EQ(Raw(kUseTrackedVexoOsKey), "true");
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) +
                                " \"SELECT CAST(value AS TEXT) FROM bucket WHERE key='DSD.UseTrackedVexoOs'\"");
  EXPECT_EQ(out, "true\n");
}

TEST_F(Settings, UseTrackedVexoOs) {
  nwtest::LogCapture cap;
  EXPECT_FALSE(GetUseTrackedVexoOs(*db));  // none stored: no log line
  EXPECT_TRUE(cap.Find(log::LogLevel::Warn, "").empty());
  saveDBSetting(*db, kUseTrackedVexoOsKey, true);
  EXPECT_TRUE(GetUseTrackedVexoOs(*db));
  saveDBSetting(*db, kUseTrackedVexoOsKey, false);
  EXPECT_FALSE(GetUseTrackedVexoOs(*db));
  // Not a JSON boolean, not JSON at all: false, with the reason logged.
  for (const char* raw : {"\"true\"", "yes"}) {
    SetRaw(kUseTrackedVexoOsKey, raw);
    EXPECT_FALSE(GetUseTrackedVexoOs(*db)) << raw;
  }
  EXPECT_EQ(cap.Find(log::LogLevel::Warn, "Get DSD.UseTrackedVexoOs error: ").size(), 2u);
}

TEST_F(Settings, CommandLineOverrides) {
  {
    nwtest::LogCapture cap;  // neither option: nothing logged or stored
    HandleCommandLineParameters(*db, kNoValue, kNoValue);
    EXPECT_TRUE(cap.Find(log::LogLevel::Debug, "").empty());
    EXPECT_EQ(Raw(kRecommendedFirmwareRuleKey), "<none>");
    EXPECT_EQ(Raw(kUseTrackedVexoOsKey), "<none>");
  }
  HandleCommandLineParameters(*db, "LATEST_LTS", "true");
  EXPECT_EQ(Raw(kRecommendedFirmwareRuleKey), "\"LATEST_LTS\"");
  EXPECT_TRUE(GetUseTrackedVexoOs(*db));
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  EXPECT_EQ(nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) +
                        " \"SELECT CAST(value AS TEXT) FROM bucket WHERE key='DSD.RecommendedFirmwareRule'\""),
            "\"LATEST_LTS\"\n");

  // A typing error in the rule is refused and the stored rule stays; the
  // tracked flag takes exactly "true" or "false".
  struct {
    const char* rule;
    const char* tracked;
    const char* storedRule;
    bool storedTracked;
    const char* line;
  } cases[] = {
      {"LATST", kNoValue, "\"LATEST_LTS\"", true, "Unknown recommended_fw_rule \"LATST\""},
      {kNoValue, "TRUE", "\"LATEST_LTS\"", true, "Unknown use_tracked_vexoos setting \"TRUE\". Ignoring it."},
      {kNoValue, " false", "\"LATEST_LTS\"", true, "Unknown use_tracked_vexoos setting \" false\". Ignoring it."},
      {"LTS", "false", "\"LTS\"", false, "Overriding UseTrackedVexoOs: \"false\""},
  };
  for (auto& c : cases) {
    nwtest::LogCapture cap;
    HandleCommandLineParameters(*db, c.rule, c.tracked);
    EXPECT_EQ(Raw(kRecommendedFirmwareRuleKey), c.storedRule) << c.rule << " " << c.tracked;
    EXPECT_EQ(GetUseTrackedVexoOs(*db), c.storedTracked) << c.rule << " " << c.tracked;
    EXPECT_FALSE(cap.Find(log::LogLevel::Debug, c.line).empty() && cap.Find(log::LogLevel::Error, c.line).empty())
        << c.line;
  }
}

}  // namespace
}  // namespace nw::dsddbsettings
