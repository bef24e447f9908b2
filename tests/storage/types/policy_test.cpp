// The policy record: its operations, settings block, statuses and name
// tables, its stored type information, and its text and JSON forms.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record/json.hpp"
#include "storage/eventsource/typeinfo.hpp"
#include "storage/types/policy.hpp"

using namespace nw::types;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

Policy Sample() {
  Policy p;
  p.ID = "p1";
  p.Name = "Cameras";
  p.Tags = std::vector<std::string>{"lobby", "outdoor"};
  VexoSettings s;
  s.Ftp = false;
  s.RootPassword = "root-secret";
  s.DeviceAccounts = DeviceAccountSetting{{{"operator", "op-secret"}}};
  p.Settings = s;
  DevicePolicyConnection c;
  c.DeviceID = "ACCC8E000001";
  c.Status = PolicyStatus::Applied;
  c.DetailedStatus = {{vexosettings::Ftp, DetailedSettingStatus::DeviceNotSupported, "no ftp"}};
  c.StatusChanged = nw::Must(nw::ParseRFC3339("2024-03-01T14:05:09.25Z"));
  p.DeviceConnections = std::vector<DevicePolicyConnection>{c};
  return p;
}

TEST(PolicyTest, Operations) {
  Policy p = Sample();
  EXPECT_EQ(p.String(), "Cameras (p1)");
  EXPECT_EQ(nw::Sprintf("%v", p), "Cameras (p1)");
  EXPECT_EQ(Policy{}.String(), " ()");
  EXPECT_EQ(p.PolicyName(), "Cameras");

  EXPECT_TRUE(p.HasAllTags({}));
  EXPECT_TRUE(p.HasAllTags({"outdoor", "lobby"}));
  EXPECT_FALSE(p.HasAllTags({"Lobby"}));
  EXPECT_FALSE(p.HasAllTags({"lobby", "roof"}));
  EXPECT_FALSE(Policy{}.HasAllTags({"lobby"}));
  EXPECT_TRUE(Policy{}.HasAllTags({}));

  EXPECT_EQ(p.NbrConnectedDevices(), 1u);
  EXPECT_EQ(Policy{}.NbrConnectedDevices(), 0u);
  EXPECT_TRUE(p.HasDeviceConnection("ACCC8E000001"));
  EXPECT_FALSE(p.HasDeviceConnection("ACCC8E000002"));

  EXPECT_FALSE(p.HasZmoCompatibleSettings());
  p.Settings->RootPassword.reset();
  EXPECT_TRUE(p.HasZmoCompatibleSettings());
  EXPECT_TRUE(Policy{}.HasZmoCompatibleSettings());
}

TEST(PolicyTest, AsapSchedule) {
  struct Case {
    std::optional<bool> manual;
    std::optional<IntervalSchedule> schedule;
    bool asap;
  } cases[] = {
      {std::nullopt, IntervalSchedule{{0, 0}, {23, 59}, {}, {}, 0}, true},
      {false, IntervalSchedule{{0, 0}, {23, 59}, {1}, {}, 4}, true},
      {true, IntervalSchedule{{0, 0}, {23, 59}, {}, {}, 0}, false},
      {std::nullopt, IntervalSchedule{{0, 0}, {23, 58}, {}, {}, 0}, false},
      {std::nullopt, IntervalSchedule{{0, 1}, {23, 59}, {}, {}, 0}, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Policy p;
    p.Manual = c.manual;
    p.IntervalSchedule = c.schedule;
    EXPECT_EQ(p.IsAsapScheduled(), c.asap);
  }
}

TEST(PolicyTest, ActiveSettingsCountPresenceInFieldOrder) {
  VexoSettings s;
  EXPECT_THAT(s.ActiveSettings(), IsEmpty());
  s.DeviceAccounts = DeviceAccountSetting{};
  s.Ftp = false;
  EXPECT_THAT(s.ActiveSettings(), ElementsAre("Ftp", "DeviceAccounts"));
  s.KorviV2 = KorviSetting::Off;
  s.HTTPAuthentication = HTTPAuthentication::Digest;
  s.FirmwareDeploy = FirmwareDeploySetting{firmwarepolicy::OrloRecommended};
  EXPECT_THAT(s.ActiveSettings(), ElementsAre("Ftp", "KorviV2", "HTTPAuthentication", "FirmwareDeploy", "DeviceAccounts"));
}

TEST(PolicyTest, NameTables) {
  EXPECT_EQ(nw::Sprintf("%v", PolicyStatus::Pending), "PolicyStatusPending");
  EXPECT_EQ(nw::Sprintf("%v", PolicyStatus::Canceled), "PolicyStatusCanceled");
  EXPECT_EQ(nw::Sprintf("%v", static_cast<PolicyStatus>(9)), "PolicyStatusInvalid");
  EXPECT_EQ(nw::Sprintf("%d", PolicyStatus::Applying), "4");
  EXPECT_EQ(EnumName(DetailedSettingStatus::DeviceNotAvailable), "DEVICE_NOT_AVAILABLE");
  EXPECT_EQ(EnumName(HTTPAuthentication::BasicDigest), "BASIC_DIGEST");
  EXPECT_EQ(EnumName(KorviSetting::Sarplet), "SARPLET");
  EXPECT_EQ(ParseEnum<PolicyStatus>("PolicyStatusAppliedWithError"), PolicyStatus::AppliedWithError);
  EXPECT_EQ(ParseEnum<PolicyStatus>("PolicyStatusInvalid"), std::nullopt);

  struct Case {
    const char* rule;
    const char* display;
  } cases[] = {
      {"TUZO_MASTER", "Tuzo Master (ASAP upgrade)"},
      {"TUZO_WEEKLY", "Tuzo Weekly (ASAP upgrade)"},
      {"TUZO_WEEKLY_NIGHTLY", "Tuzo Weekly (Nightly upgrade)"},
      {"TUZO_WEEKLY_CANDIDATE", "Tuzo Weekly Candidate (ASAP upgrade)"},
      {"VEXOOS_BETA", "VEXO OS beta"},
      {"Beta Channel", "VEXO OS beta (ASAP upgrade)"},
      {"Beta Channel Nightly", "VEXO OS beta (Nightly upgrade)"},
      {"VEXOOS_ALPHA_DAILY", "VEXO OS alpha (daily)"},
      {"VEXOOS_ALPHA_WEEKLY", "VEXO OS alpha (weekly approved)"},
      {"VEXOOS_ALPHA_WEEKLY_CANDIDATE", "VEXO OS alpha (weekly)"},
      {"VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE", "VEXO OS LTS alpha (weekly)"},
      {"LTS_2020_WEEKLY_CANDIDATE", "LTS 2020 Weekly Candidate (ASAP upgrade)"},
      {"LTS_2022_WEEKLY_CANDIDATE", "LTS 2022 Weekly Candidate (ASAP upgrade)"},
      {"LTS_2024_WEEKLY_CANDIDATE", "LTS 2024 Weekly Candidate (ASAP upgrade)"},
      {"ORLO_RECOMMENDED", "ORLO_RECOMMENDED"},
      {"LTS", "Unknown"},
      {"beta channel", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirmwarePolicyType(c.rule).DisplayName(), c.display) << c.rule;
}

TEST(PolicyTest, Connections) {
  auto before = nw::Clock::now();
  DevicePolicyConnection c = NewDevicePolicyConnection("D1");
  EXPECT_EQ(c.DeviceID, "D1");
  EXPECT_EQ(c.Status, PolicyStatus::Pending);
  EXPECT_THAT(c.DetailedStatus, IsEmpty());
  ASSERT_TRUE(c.StatusChanged);
  EXPECT_GE(*c.StatusChanged, before);

  c.Status = PolicyStatus::Applying;
  c.StatusText = "applying";
  c.DetailedStatus = {{vexosettings::SSH, DetailedSettingStatus::Success, ""}};
  c.SetStatusCanceled();
  EXPECT_EQ(c.Status, PolicyStatus::Canceled);
  EXPECT_EQ(c.StatusText, "");
  EXPECT_EQ(c.DetailedStatus.size(), 1u);

  DevicePolicyConnectionSending s = c.ToSendingEntity("p1", true);
  EXPECT_EQ(s.ID, "p1_D1");
  EXPECT_EQ(s.Version, 0u);
  EXPECT_EQ(s.DeviceID, "D1");
  EXPECT_EQ(s.Status, PolicyStatus::Canceled);
  EXPECT_EQ(s.DetailedStatus->size(), 1u);
  EXPECT_EQ(s.StatusText, "");
  EXPECT_EQ(s.StatusChanged, c.StatusChanged);
  EXPECT_EQ(s.RemovedFromPolicy, true);

  PolicyTarget t;
  EXPECT_EQ(t.Validate().error().Message(), "no valid policy target(s)");
  t.Firmware = true;
  EXPECT_TRUE(t.Validate());
  EXPECT_EQ(nw::record::ToJSONText(t), R"({"uvro":false,"firmware":true})");
}

TEST(PolicyTest, StoredTypeInformation) {
  auto info = nw::Must(nw::eventsource::GetTypeInfo<Policy>());
  EXPECT_EQ(info.primaryKeyName, "ID");
  EXPECT_TRUE(info.deletable);
  EXPECT_FALSE(info.autoIncrementKey);
  EXPECT_EQ(info.versionFieldName, "Version");
  std::vector<std::string> mandatory, gdpr;
  for (const auto& [name, f] : info.fields) {
    if (f.mandatory) mandatory.push_back(name);
    if (f.GDPR) gdpr.push_back(name);
    EXPECT_FALSE(f.ifield || f.ifieldCount || f.local) << name;
  }
  EXPECT_THAT(mandatory, ElementsAre("DeviceConnections", "Name", "Settings"));
  EXPECT_THAT(gdpr, ElementsAre("DeviceConnections/DetailedStatus", "Settings/DeviceAccounts", "Settings/RootPassword"));
  EXPECT_TRUE(info.fields.at("Settings/RootPassword").secret);

  auto sending = nw::Must(nw::eventsource::GetTypeInfo<DevicePolicyConnectionSending>());
  EXPECT_EQ(sending.primaryKeyName, "ID");
  EXPECT_TRUE(sending.deletable);
  EXPECT_EQ(sending.versionFieldName, "Version");
  for (const auto& [name, f] : sending.fields) EXPECT_FALSE(f.mandatory || f.GDPR || f.local || f.ifield) << name;
}

TEST(PolicyTest, TextFormsMaskThePasswords) {
  Policy p = Sample();
  auto text = nw::record::ValueText(nw::record::Describe<Policy>(), &p);
  EXPECT_THAT(text, Not(HasSubstr("root-secret")));
  EXPECT_THAT(text, Not(HasSubstr("op-secret")));
  EXPECT_THAT(text, HasSubstr("RootPassword:***"));
  EXPECT_THAT(nw::Sprintf("%+v", *p.Settings), Not(HasSubstr("secret")));
  EXPECT_THAT(nw::Sprintf("%+v", *p.Settings), HasSubstr("Ftp:false"));
  EXPECT_THAT(nw::Sprintf("%+v", DeviceAccountSetting{{{"a", "pw"}}}), ::testing::Eq("{AccountPasswords:***}"));
}

TEST(PolicyTest, JSONForm) {
  Policy p = Sample();
  p.SiteConnection = SitePolicyConnection{};
  auto j = nw::record::ToJSON(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("ID", "Version", "Name", "Notes", "Tags", "Manual", "MaintenanceWindowEnabled", "Hidden",
                                "IntervalSchedule", "Settings", "DeviceConnections", "SiteConnection",
                                "SendToCloudDespiteHidden"));
  EXPECT_TRUE(j["Notes"].is_null());
  EXPECT_EQ(j["SiteConnection"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["Settings"]["Ftp"], false);
  EXPECT_TRUE(j["Settings"]["Bonjour"].is_null());
  EXPECT_EQ(j["Settings"]["DeviceAccounts"]["AccountPasswords"]["operator"], "op-secret");
  const auto& c = j["DeviceConnections"][0];
  EXPECT_EQ(c.dump(),
            R"({"DeviceID":"ACCC8E000001","Status":3,"DetailedStatus":[{"Setting":"Ftp","Status":3,"StatusText":"no ftp"}],)"
            R"("StatusText":"","StatusChanged":"2024-03-01T14:05:09.25Z"})");
  auto back = nw::Must(nw::record::FromJSON<Policy>(j));
  EXPECT_TRUE(nw::record::Equal(back, p));
}

}  // namespace
