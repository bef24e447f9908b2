// The device record and its nested records: status and reachability rules,
// firmware and app operations, the stored type information, and the masked
// text form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record/json.hpp"
#include "storage/eventsource/typeinfo.hpp"
#include "storage/types/device.hpp"

using namespace nw::types;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The network value is decided first: without one, or with the unlisted 7, the status is Unknown,
// and 1 gives Disconnected even when the root password flag is set. Only 0 lets the remaining
// flags count. There a set root flag gives NoRootCredentials, credentials that are false or unset
// give NoCredentials, and credentials that are not the device's own, or not known to be, give
// CredentialsNotOwn.
TEST(DeviceTest, Status) {
  struct Case {
    std::optional<int> network;
    std::optional<bool> rootNotSet, credentials, own;
    DeviceStatus want;
    // The expected name is kept apart from the status because CredentialsNotOwn is expected to
    // print as "UNKNOWN"; the text alone could not tell it from Unknown.
    const char* name;
  } cases[] = {
      {std::nullopt, true, true, true, DeviceStatus::Unknown, "UNKNOWN"},
      {0, true, true, true, DeviceStatus::NoRootCredentials, "NO_ROOT_CREDENTIALS"},
      {0, false, true, true, DeviceStatus::OK, "OK"},
      {0, std::nullopt, true, std::nullopt, DeviceStatus::CredentialsNotOwn, "UNKNOWN"},
      {0, std::nullopt, true, false, DeviceStatus::CredentialsNotOwn, "UNKNOWN"},
      {0, std::nullopt, std::nullopt, true, DeviceStatus::NoCredentials, "NO_CREDENTIALS"},
      {0, false, false, true, DeviceStatus::NoCredentials, "NO_CREDENTIALS"},
      {1, true, true, true, DeviceStatus::Disconnected, "DISCONNECTED"},
      {7, false, true, true, DeviceStatus::Unknown, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    Device d;
    // An absent network value leaves the field unset, which is a different case from storing 0.
    // The cast lets the table also supply numbers without a listed meaning, such as 7.
    if (c.network) d.NetworkStatus = static_cast<NetworkStatus>(*c.network);
    d.IsRootPasswordNotSet = c.rootNotSet;
    d.CredentialsStatus = c.credentials;
    d.HasNwSpecificCredentials = c.own;
    EXPECT_EQ(d.Status(), c.want) << c.network.value_or(-1);
    EXPECT_EQ(EnumName(d.Status()), c.name);
    EXPECT_EQ(static_cast<int>(d.Status()), static_cast<int>(c.want));
  }
}

TEST(DeviceTest, ReachabilityAndAccess) {
  // Braced: compiled together with the other files of this test, GCC 12
  // otherwise takes the empty optionals for values read uninitialized.
  Device d{};
  // A fresh record has no network, credential or HTTPS value. The missing HTTPS value counts as
  // unknown, the same answer as the explicit Unknown set further down.
  EXPECT_FALSE(d.IsReachable());
  EXPECT_FALSE(d.IsAccessOk());
  EXPECT_TRUE(d.HTTPSUnknown());
  d.NetworkStatus = NetworkStatus::Reachable;
  d.CredentialsStatus = true;
  EXPECT_TRUE(d.IsReachable());
  // Reachable with working credentials is not yet enough: access also needs the device to be part
  // of the site, which the next assignment supplies.
  EXPECT_FALSE(d.IsAccessOk());
  d.IsPartOfSite = true;
  EXPECT_TRUE(d.IsAccessOk());
  d.HTTPSStatus = HTTPSStatus::Supported;
  EXPECT_TRUE(d.HTTPSSupported());
  EXPECT_FALSE(d.HTTPSNotSupported() || d.HTTPSUnknown());
  d.HTTPSStatus = HTTPSStatus::Unknown;
  EXPECT_TRUE(d.HTTPSUnknown());

  struct Case {
    const char* ip;
    bool localhost;
  } ips[] = {{"127.0.0.1", true}, {"127.10.0.3", true},  {"::1", true},        {"::ffff:127.0.0.1", true},
             {"10.0.0.1", false}, {"localhost", false}, {"fe80::1", false},   {"", false}};
  for (const auto& c : ips) {
    d.IP = c.ip;
    EXPECT_EQ(d.Localhost(), c.localhost) << c.ip;
  }
  // An unset address is a case of its own beside the texts in the table and must not be
  // dereferenced.
  d.IP.reset();
  EXPECT_FALSE(d.Localhost());
}

TEST(DeviceTest, IdentityAndTracks) {
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.PresentationURL = "http://10.0.0.5:80/";
  EXPECT_EQ(d.String(), "ACCC8E000001 http://10.0.0.5:80/");
  // Formatting with %v goes through the record's String(), so both give the device ID followed by
  // its URL.
  EXPECT_EQ(nw::Sprintf("%v", d), "ACCC8E000001 http://10.0.0.5:80/");
  EXPECT_EQ(d.BaseURI(), "http://10.0.0.5:80/");

  EXPECT_EQ(d.MajorHardwareID(), "");
  d.HardwareID = "X12.3";
  // The major part is what stands before the dot, so "X12.3" gives "X12"; without a dot, as below,
  // the whole ID is returned.
  EXPECT_EQ(d.MajorHardwareID(), "X12");
  d.HardwareID = "X12";
  EXPECT_EQ(d.MajorHardwareID(), "X12");

  // A track is found for a full version of three numbers. "8.40" lacks the third and "9.80.3_beta"
  // has a suffix, so both give no track although 8.40.1 and 9.80.3 have one. 11.0.1 is well formed
  // but belongs to none of the listed tracks.
  struct Case {
    const char* version;
    const char* track;
  } tracks[] = {{"8.40.1", "VEXO OS LTS 2018"}, {"9.80.3", "VEXO OS LTS 2020"}, {"10.12.100", "VEXO OS LTS 2022"},
                {"10.120.1", "VEXO OS LTS 2022"}, {"11.0.1", ""},           {"9.80.3_beta", ""},
                {"8.40", ""},                    {"", ""}};
  for (const auto& c : tracks) {
    d.FirmwareVersion = c.version;
    EXPECT_EQ(d.GetCurrentFirmwareTrack(), c.track) << c.version;
  }

  EXPECT_FALSE(d.SnapshotString());
  d.Snapshot = std::vector<uint8_t>{0xff, 0xd8, 0xff, 0xe0, 'J'};
  // Base64 of five bytes: ff d8 ff fills one group of four characters, "/9j/", and the remaining
  // e0 4a give "4Eo" with one = as padding.
  EXPECT_EQ(d.SnapshotString(), "/9j/4Eo=");
}

// Builds the smallest policy that has a firmware setting. Settings must be assigned before
// FirmwareDeploy is reached through it, as dereferencing an empty optional is undefined.
Policy FirmwarePolicy(bool manual) {
  Policy p;
  p.Manual = manual;
  p.Settings = VexoSettings{};
  p.Settings->FirmwareDeploy = FirmwareDeploySetting{firmwarepolicy::OrloRecommended};
  return p;
}

// The desired and the later selected version differ from each other and from the installed one, so
// each expected value shows which source was used. The steps build on one device, so their order
// matters.
TEST(DeviceTest, ActiveDesiredFirmware) {
  Device d;
  d.FirmwareVersion = "10.12.1";
  DesiredFirmware desired;
  desired.Version = "10.12.5";
  desired.APIKeyToBin = "key";
  d.DesiredFirmware = desired;

  // A manual policy deploys only the selected firmware.
  EXPECT_FALSE(d.ActiveDesiredFirmware(false, FirmwarePolicy(true)).Version);
  // The first argument overrides the manual mode: with true, the desired version is used even
  // though the policy is manual and nothing has been selected.
  EXPECT_EQ(d.ActiveDesiredFirmware(true, FirmwarePolicy(true)).Version, "10.12.5");
  EXPECT_EQ(d.ActiveDesiredFirmware(false, FirmwarePolicy(false)).Version, "10.12.5");
  EXPECT_TRUE(d.ShouldDeployFirmware(false, FirmwarePolicy(false)));

  SelectableFirmware selected;
  selected.Version = "10.12.3";
  selected.Hash = "h";
  selected.Track = "LTS";
  d.Firmware = Firmware{};
  d.Firmware->Selected = selected;
  // With a selection present the manual policy takes 10.12.3 from it and ignores the desired
  // 10.12.5. The track is copied along with the version.
  auto manual = d.ActiveDesiredFirmware(false, FirmwarePolicy(true));
  EXPECT_EQ(manual.Version, "10.12.3");
  EXPECT_EQ(manual.Track, "LTS");
  EXPECT_EQ(d.FirmwareVersionToBeDeployed(false, FirmwarePolicy(true)), "10.12.3");

  // No firmware setting: nothing.
  Policy plain = FirmwarePolicy(false);
  // Clears just the firmware setting and keeps Settings, so the result depends on the setting
  // itself and not on whether the policy has settings.
  plain.Settings->FirmwareDeploy.reset();
  EXPECT_FALSE(d.ActiveDesiredFirmware(false, plain).Version);
  EXPECT_FALSE(d.ShouldDeployFirmware(false, plain));

  // Same version installed: nothing to do; unknown installed version: deploy.
  d.FirmwareVersion = "10.12.5";
  EXPECT_FALSE(d.ShouldDeployFirmware(false, FirmwarePolicy(false)));
  d.FirmwareVersion.reset();
  EXPECT_TRUE(d.ShouldDeployFirmware(false, FirmwarePolicy(false)));
  // The record stays present but no longer names a firmware, so presence alone does not count. The
  // installed version is still unset, which made the previous check deploy, and the selected
  // 10.12.3 does not step in because the policy is not manual.
  d.DesiredFirmware->Version = "";
  EXPECT_FALSE(d.HasDesiredFirmware());
  EXPECT_FALSE(d.ShouldDeployFirmware(false, FirmwarePolicy(false)));

  EXPECT_FALSE(d.HasOngoingFirmwareDeploy());
  d.FirmwareDeploy = FirmwareDeploy{};
  // Waiting, finished and failed states do not count as ongoing, and neither does a retry. The
  // lower-case "started" shows that states are compared with their case.
  for (const char* state : {"PENDING", "FAILED", "RETRY", "CANCELED", "COMPLETED", "started"}) {
    d.FirmwareDeploy->State = state;
    EXPECT_FALSE(d.HasOngoingFirmwareDeploy()) << state;
  }
  for (const char* state : {"STARTED", "SENDING", "WAIT_FOR_ONLINE"}) {
    d.FirmwareDeploy->State = state;
    EXPECT_TRUE(d.HasOngoingFirmwareDeploy()) << state;
  }
}

TEST(DeviceTest, Applications) {
  Device d;
  // With the lists still unset, the lookups answer with nullptr and -1 instead of failing.
  EXPECT_EQ(d.InstalledApplication(5), nullptr);
  EXPECT_EQ(d.GetApplicationDeployIndex(5), -1);
  // Both entries have ID 5 on purpose. The lookup returns the first match, which the status change
  // below proves by appearing in element 0.
  d.InstalledApplications = std::vector<InstalledApplication>{{"a", "", "1.0", 5, "Running", "", false, false},
                                                              {"b", "B app", "2.0", 5, "Idle", "", false, false}};
  // The lists use separate IDs, 7 for desired and 8 for selected, so a query that looked into the
  // wrong list would give the wrong answer below.
  d.DesiredApplications = std::vector<DesiredApplication>{{7, "c", "1", "", "", ""}};
  d.SelectedApplications = std::vector<SelectedApplication>{{8}};
  d.ApplicationDeploys = std::vector<ApplicationDeployment>{{3, "x", {}, "1", "PENDING", {}, {}, 0, {}},
                                                            {7, "c", {}, "1", "ONGOING", {}, {}, 0, {}}};
  ASSERT_NE(d.InstalledApplication(5), nullptr);
  // The pointer refers to the element inside the vector, so it must not be kept across changes
  // that reallocate or replace the list.
  d.InstalledApplication(5)->Status = "Stopped";  // a reference into the record
  EXPECT_EQ((*d.InstalledApplications)[0].Status, "Stopped");
  EXPECT_TRUE(d.IsUvroInstalled(5));
  EXPECT_FALSE(d.IsUvroInstalled(7));
  EXPECT_TRUE(d.IsUvroInstallable(7));
  EXPECT_TRUE(d.AppIsSelected(8));
  EXPECT_FALSE(d.AppIsSelected(7));
  // The result is a position in ApplicationDeploys and not an ID: the deployment for 7 is the
  // second entry, hence 1.
  EXPECT_EQ(d.GetApplicationDeployIndex(7), 1);
  EXPECT_EQ(d.ApplicationDeployment(7)->State, "ONGOING");
  EXPECT_FALSE(d.ApplicationDeployment(9));

  Policy p;
  EXPECT_TRUE(d.ManagedApps(p).empty());
  p.Settings = VexoSettings{};
  p.Settings->ApplicationDeploy = ApplicationDeploySetting{{1, 2}, false, false};
  EXPECT_THAT(d.ManagedApps(p), ElementsAre(1, 2));
  // The flag switches the source from the policy to the device. While the device has no list of
  // its own the result is empty; the policy's 1 and 2 are not used as a fallback.
  p.Settings->ApplicationDeploy->UseDeviceManagedApplications = true;
  EXPECT_TRUE(d.ManagedApps(p).empty());
  d.ManagedApplications = std::vector<int>{9};
  EXPECT_THAT(d.ManagedApps(p), ElementsAre(9));

  InstalledApplication a{"vexo-video-scene-provider", "", "1.2", 4, "Running", "", false, true};
  EXPECT_EQ(a.String(), "vexo-video-scene-provider (4) 1.2");
  // Between this check and the later true one only Name and NiceName change, so the answer turns
  // on the names and not on the flags of the record. The same change shows that the text form
  // prefers NiceName once it is set.
  EXPECT_FALSE(a.CanBePubliclyExposed());
  a.NiceName = "Scene";
  a.Name = "scene";
  EXPECT_EQ(nw::Sprintf("%v", a), "Scene (4) 1.2");
  EXPECT_TRUE(a.CanBePubliclyExposed());
  EXPECT_EQ(nw::Sprintf("%v", (*d.ApplicationDeploys)[1]), "c (7)");
}

TEST(DeviceNestedTest, FirmwareRecords) {
  SelectableFirmware s;
  s.Version = "9.80.1";
  EXPECT_TRUE(s.WillRollback(std::string("9.80.1")));
  EXPECT_FALSE(s.WillRollback(std::nullopt));
  // Going from 10.12.1 to 9.80.1 is a downgrade, but 9.80.1 is also the rollback version passed as
  // second argument, and a rollback needs no factory default. Without that argument the next line
  // expects one. As plain text "10.12.1" sorts before "9.80.1", so a text comparison would miss
  // the downgrade.
  EXPECT_FALSE(s.WillFactoryDefault(std::string("10.12.1"), std::string("9.80.1")));  // a rollback
  EXPECT_TRUE(s.WillFactoryDefault(std::string("10.12.1"), std::nullopt));
  EXPECT_FALSE(s.WillFactoryDefault(std::string("9.80.1"), std::nullopt));
  EXPECT_FALSE(s.WillFactoryDefault(std::nullopt, std::nullopt));  // "" compares lower

  s.URLToBin = "https://dl.vexo.com/fw.bin";
  s.APIKeyToBin = "k-123";
  s.Hash = "abc";
  s.Track = "LTS";
  s.BuildStage = "final";
  s.Category = firmwarecategory::Recommended;
  s.FirmwareID = 17;
  // The conversion carries the version, download data, hash, track and build stage. Category and
  // FirmwareID have no place in DesiredFirmware, so converting back leaves them at their defaults,
  // as checked below.
  DesiredFirmware d = s.DesiredFirmware();
  EXPECT_EQ(d.APIKeyToBin, "k-123");
  EXPECT_EQ(d.BuildStage, "final");
  SelectableFirmware back = d.Selectable();
  EXPECT_EQ(back.Version, "9.80.1");
  EXPECT_EQ(back.Category, "");
  EXPECT_EQ(back.FirmwareID, 0);
  EXPECT_EQ(DesiredFirmware{}.Selectable().Version, "");

  // Access keys never show in text forms; an empty one is not masked.
  EXPECT_THAT(nw::Sprintf("%+v", s), HasSubstr("APIKeyToBin:***"));
  EXPECT_THAT(nw::Sprintf("%+v", s), Not(HasSubstr("k-123")));
  // DesiredFirmware writes its own mask, *REDACTED*, while the general formatting used for the
  // other records writes ***. Both spellings are fixed by these tests.
  EXPECT_EQ(d.String(), "{Version:9.80.1 URLToBin:https://dl.vexo.com/fw.bin APIKeyToBin:*REDACTED* Hash:abc Track:LTS "
                        "BuildStage:final}");
  d.APIKeyToBin = "";
  EXPECT_THAT(nw::Sprintf("%v", d), HasSubstr("APIKeyToBin: "));
  DesiredApplication app{3, "app", "1.0", "u", "", "h"};
  EXPECT_EQ(nw::Sprintf("%+v", app), "{ID:3 Name:app Version:1.0 URLToBin:u APIKeyToBin:<nil> Hash:h}");
  app.APIKeyToBin = "secret-key";
  EXPECT_EQ(nw::Sprintf("%+v", app), "{ID:3 Name:app Version:1.0 URLToBin:u APIKeyToBin:*** Hash:h}");
  // Masking affects the text alone; the record must keep the real key after being formatted.
  EXPECT_EQ(app.APIKeyToBin, "secret-key");
}

// The two state functions differ only when neither date is known: one reports the lack as an
// error, the other leaves the warranty pending. A single known date is incomplete for both.
TEST(DeviceNestedTest, WarrantyStates) {
  struct Case {
    const char* start;
    const char* end;
    WarrantyState appropriate, fallback;
  } cases[] = {
      {"", "", WarrantyState::ErrorNoInfo, WarrantyState::Pending},
      {"2023-01-01", "2026-01-01", WarrantyState::Success, WarrantyState::Success},
      {"2023-01-01", "", WarrantyState::ErrorIncompleteInfo, WarrantyState::ErrorIncompleteInfo},
      {"", "2026-01-01", WarrantyState::ErrorIncompleteInfo, WarrantyState::ErrorIncompleteInfo},
  };
  for (const auto& c : cases) {
    Warranty w;
    w.WarrantyStartDate = c.start;
    w.WarrantyDate = c.end;
    EXPECT_EQ(w.NoData(), std::string(c.start).empty() && std::string(c.end).empty());
    EXPECT_EQ(w.AppropriateState(), c.appropriate);
    EXPECT_EQ(w.FallbackState(), c.fallback);
  }
  EXPECT_EQ(EnumName(WarrantyState::ErrorNoAccess), "ERROR_NO_ACCESS");
  EXPECT_EQ(EnumName(RemoteAccessStatus::EnabledOffline), "ENABLED_OFFLINE");
}

// Collects the field names by flag. The expected lists are in name order because ElementsAre
// checks order and the names arrive in the order in which the fields are iterated. A new stored
// field changes the total, and a new role changes the matching list.
TEST(DeviceTest, StoredTypeInformation) {
  auto info = nw::Must(nw::eventsource::GetTypeInfo<Device>());
  EXPECT_EQ(info.primaryKeyName, "DeviceID");
  EXPECT_EQ(info.versionFieldName, "Version");
  EXPECT_FALSE(info.deletable);
  std::vector<std::string> mandatory, ifield, count, gdpr, local;
  for (const auto& [name, f] : info.fields) {
    if (f.mandatory) mandatory.push_back(name);
    if (f.ifield) ifield.push_back(name);
    if (f.ifieldCount) count.push_back(name);
    if (f.GDPR) gdpr.push_back(name);
    if (f.local) local.push_back(name);
  }
  EXPECT_THAT(mandatory, ElementsAre("IP", "PresentationURL"));
  EXPECT_THAT(ifield, ElementsAre("CredentialsStatus", "FirmwareVersion", "HardwareID", "Hostname", "IP",
                                  "IsPartOfSite", "IsRootPasswordNotSet", "Manufacturer", "ModelName", "Name",
                                  "NetworkStatus", "SalesUnitID", "Warranty/Registered", "Warranty/WarrantyDate"));
  EXPECT_THAT(count, ElementsAre("InstalledApplications"));
  EXPECT_THAT(gdpr, ElementsAre("Password", "Snapshot"));
  EXPECT_THAT(local, ElementsAre("LastSnapshotTime", "ManagedApplications", "SDCards/FreeSize"));
  EXPECT_TRUE(info.fields.at("Password").secret);
  EXPECT_TRUE(info.fields.count("Warranty") && info.fields.count("SDCards"));
  EXPECT_EQ(info.fields.size(), 53u + 6 + 4);  // the fields, Warranty/..., SDCards/...

  auto columns = nw::Must(nw::eventsource::IndexColumns("Device", info));
  std::vector<std::string> texts;
  for (const auto& c : columns) texts.push_back(c.column + " " + c.sqlType);
  // Fifteen columns are expected: one for each of the 14 ifield names above, plus the count
  // column. Their order is left open here.
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                         "IP TEXT", "Manufacturer TEXT", "ModelName TEXT", "HardwareID TEXT", "FirmwareVersion TEXT",
                         "Name TEXT", "Hostname TEXT", "NetworkStatus INTEGER", "IsRootPasswordNotSet INTEGER",
                         "CredentialsStatus INTEGER", "IsPartOfSite INTEGER", "SalesUnitID INTEGER",
                         "Warranty_WarrantyDate TEXT", "Warranty_Registered INTEGER",
                         "InstalledApplications_count INTEGER"));
}

// Covers both reasons for masking, a secret (Password) and personal data (Snapshot), and a key
// nested one record deeper. Username is filled as the counterexample that stays readable.
TEST(DeviceTest, TextFormMasksSecretsAndPersonalData) {
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.Password = "hunter2";
  d.Snapshot = std::vector<uint8_t>{1, 2, 3};
  d.Username = "root";
  // The nested record has to exist before its key can be set through the optional.
  d.DesiredFirmware = DesiredFirmware{};
  d.DesiredFirmware->APIKeyToBin = "dl-key";
  std::string text = nw::record::ValueText(nw::record::Describe<Device>(), &d);
  EXPECT_THAT(text, HasSubstr("Username:root"));
  EXPECT_THAT(text, HasSubstr("Password:***"));
  EXPECT_THAT(text, HasSubstr("Snapshot:***"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  // The nested key must not leak when the outer record is printed, so masking has to hold for
  // inner records too.
  EXPECT_THAT(text, Not(HasSubstr("dl-key")));
  // Name was not set; an unset field is printed as <nil> and not left out.
  EXPECT_THAT(text, HasSubstr("Name:<nil>"));
}

TEST(DeviceTest, OptionalHelpers) {
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_EQ(String(StringPtr("x")), "x");
  EXPECT_EQ(IntPtr(3), 3);
  EXPECT_EQ(BoolPtr(false), false);
}

}  // namespace
