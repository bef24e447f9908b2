// The deployer's read side and the derived device state: devices paired
// with models and policies (bound IDs), the model wait, the installable
// apps, the upgrade-available flag, the pending-software summary, the
// desired firmware by rule with its request numbers and hourly gate, and
// the desired-apps batch as the software-delivery service receives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "deployment/devicesoftwaredeployer/fixture.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/makers.hpp"
#include "support/peer.hpp"

namespace dsd = nw::devicesoftwaredeployer;

namespace {

using namespace std::chrono_literals;
using nw::types::Device;
using nw::types::DeviceWithModel;
using nw::types::Policy;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fp = nw::types::firmwarepolicy;

class Queries : public nwtest::DeployerTest {};

std::vector<std::string> IDs(const std::vector<DeviceWithModel>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Device.DeviceID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Queries, DevicesWithModelsSelectsSiteDevicesByBoundIDs) {
  Put(SiteDev("ACCC8E000001", "ABC"));
  Put(SiteDev("ACCC8E000002", "2A1"));
  Device noHW = SiteDev("ACCC8E000003");
  noHW.HardwareID.reset();
  Put(noHW);
  Device outside = SiteDev("ACCC8E000004");
  outside.IsPartOfSite = false;
  Put(outside);
  Put(Model("2A1", {Release("11.0.0", true)}));
  Make();

  EXPECT_TRUE(dep->devicesWithModels({}).empty());
  EXPECT_TRUE(dep->devicesWithModels({"x' OR '1'='1"}).empty());
  EXPECT_TRUE(dep->devicesWithModels({"ACCC8E000001') OR ('1'='1"}).empty());
  EXPECT_TRUE(dep->devicesWithModels({"ACCC8E000003", "ACCC8E000004"}).empty());
  auto got = dep->devicesWithModels({"ACCC8E000001", "ACCC8E000002", "ACCC8E000004"});
  EXPECT_THAT(IDs(got), ElementsAre("ACCC8E000001", "ACCC8E000002"));
  for (const auto& d : got) EXPECT_EQ(d.Model.has_value(), d.Device.DeviceID == "ACCC8E000002");

  // A site device with hardware ID "ABC" and no stored model.
  auto one = dep->getDeviceWithModel("ACCC8E000001");
  ASSERT_TRUE(one.Model);
  EXPECT_FALSE(one.Model->Firmware);
  auto all = dep->allSiteDevicesWithModels();
  EXPECT_THAT(IDs(all), ElementsAre("ACCC8E000001", "ACCC8E000002", "ACCC8E000003"));
  for (const auto& d : all) EXPECT_EQ(d.Model.has_value(), d.Device.DeviceID == "ACCC8E000002");
  EXPECT_FALSE(dep->getDeviceWithModel("ACCC8E000004").Model);

  auto byHW = dep->getDeviceWithModelsByHardwareID("2A1");
  ASSERT_EQ(byHW.size(), 1u);
  EXPECT_TRUE(byHW[0].Model);
  auto noModel = dep->getDeviceWithModelsByHardwareID("ABC");
  ASSERT_EQ(noModel.size(), 1u);
  EXPECT_FALSE(noModel[0].Model);
  EXPECT_TRUE(dep->getDeviceWithModelsByHardwareID("x' OR '1'='1").empty());
}

TEST_F(Queries, ModelWaitPausesBetweenReadsAndGivesUpAfterItsTimeOut) {
  Make();
  // No model at all: every read is followed by the 2 s pause, never a spin.
  auto waiting = std::async(std::launch::async, [&] { return dep->ensureDeviceModelFirmwareIsSet("3B2", 30s); });
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(time->WaitForTimerDueIn(2s)) << i;
    time->Advance(2s);
  }
  // A model without firmware: still waiting.
  nw::types::DeviceModel bare;
  bare.HardwareID = "3B2";
  Put(bare);
  ASSERT_TRUE(time->WaitForTimerDueIn(2s));
  time->Advance(2s);
  ASSERT_TRUE(time->WaitForTimerDueIn(2s));
  time->Advance(2s);
  EXPECT_FALSE(waiting.get());

  // The model arrives during the wait.
  auto found = std::async(std::launch::async, [&] { return dep->ensureDeviceModelFirmwareIsSet("3B2", 30s); });
  ASSERT_TRUE(time->WaitForTimerDueIn(2s));
  Put(Model("3B2", {Release("11.0.0", true)}));
  time->Advance(2s);
  auto m = found.get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Firmware->Final.size(), 1u);
}

TEST_F(Queries, InstallableApps) {
  cloud.supported = R"([{"id":411003,"name":"Fence","isPrebundled":true},{"id":411005,"name":"Motion"}])";
  Make();
  auto apps = dep->InstallableUVROs();
  std::vector<int> ids;
  for (const auto& a : apps) ids.push_back(a.AppID);
  EXPECT_EQ(apps.size(), 12u);  // 411003 is prebundled; the others stay, listed or not
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 411003), 0);
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(), [](auto& a, auto& b) { return a.NiceName < b.NiceName; }));

  auto none = dep->InstallableUVROForDevices({}, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "DeviceIDs input is empty");
  auto zero = dep->InstallableUVROForDevices({"ACCC8E000001"}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "UVRO ID is invalid");

  Device a = SiteDev("ACCC8E000001"), b = SiteDev("ACCC8E000002");
  nw::types::DesiredApplication want;
  want.ID = 411005;
  a.DesiredApplications = std::vector{want, want};
  b.DesiredApplications = std::vector{want};
  nw::types::InstalledApplication installed;
  installed.ID = 411005;
  b.InstalledApplications = std::vector{installed};
  Put(a);
  Put(b);
  auto got = dep->InstallableUVROForDevices({"ACCC8E000001", "ACCC8E000002"}, 411005);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre("ACCC8E000001", "ACCC8E000001"));
  auto missing = dep->InstallableUVROForDevices({"ACCC8E000001", "ACCC8E00000F"}, 411005);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("failed to get device \"ACCC8E00000F\": "));
}

TEST_F(Queries, UpgradeAvailableFlag) {
  Put(Model("2A1", {Release("10.12.0", false, "LTS"), Release("11.0.0", true)}));
  struct Case {
    const char* fw;
    bool manual;
    bool want;
  };
  const Case cases[] = {{"10.12.0", true, true}, {"10.12.0", false, false}, {"11.0.0", true, false}};
  Make();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "ACCC8E00000" + std::to_string(++n);
    Put(SiteDev(id, "2A1", c.fw));
    Put(FirmwarePolicy("p" + id, fp::OrloRecommended, {id}, c.manual));
    dep->updateHasAvailableRecommendedUpgradeForDevicesWithModel({dep->getDeviceWithModel(id)});
    auto d = Get<Device>(id);
    ASSERT_TRUE(d && d->Firmware) << id;
    EXPECT_EQ(d->Firmware->HasAvailableRecommendedUpgrade, c.want) << c.fw << " manual " << c.manual;
    // The desired-firmware computation writes the same flag.
    const std::string other = "ACCC8E00001" + std::to_string(n);
    Put(SiteDev(other, "2A1", c.fw));
    Put(FirmwarePolicy("p" + other, fp::OrloRecommended, {other}, c.manual));
    dep->updateDesiredDeploymentsForFirmware("test", dep->DevicesWithPolicies({dep->getDeviceWithModel(other)}));
    d = Get<Device>(other);
    ASSERT_TRUE(d && d->Firmware) << other;
    EXPECT_EQ(d->Firmware->HasAvailableRecommendedUpgrade, c.want) << "desired " << c.fw << " manual " << c.manual;
  }
  // A device without firmware policy keeps its flag.
  Device loose = SiteDev("ACCC8E000009", "2A1", "10.12.0");
  loose.Firmware = nw::types::Firmware{};
  loose.Firmware->HasAvailableRecommendedUpgrade = true;
  Put(loose);
  dep->updateHasAvailableRecommendedUpgradeForDevicesWithModel({dep->getDeviceWithModel("ACCC8E000009")});
  EXPECT_TRUE(Get<Device>("ACCC8E000009")->Firmware->HasAvailableRecommendedUpgrade);
  // The same step through the policy's devices.
  auto p = FirmwarePolicy("p-all", fp::OrloRecommended, {"ACCC8E000009"}, true);
  dep->updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(p);
  EXPECT_TRUE(Get<Device>("ACCC8E000009")->Firmware->HasAvailableRecommendedUpgrade);
}

TEST_F(Queries, PendingSoftwareSummary) {
  Make();
  auto desired = [](const char* v) {
    nw::types::DesiredFirmware f;
    f.Version = v;
    f.Track = "LTS";
    return f;
  };
  // Firmware: a desired version above the running one is listed.
  Device up = SiteDev("ACCC8E000001", "2A1", "10.12.0");
  up.DesiredFirmware = desired("11.0.0");
  // Equal versions with an app entry: the summary keeps its firmware entry.
  Device keep = SiteDev("ACCC8E000002", "2A1", "11.0.0");
  keep.DesiredFirmware = desired("11.0.0");
  keep.DeviceSoftwareUpdate = nw::types::DeviceSoftwareUpdate{};
  keep.DeviceSoftwareUpdate->Firmware = nw::types::AvailableFirmwareUpdate{"LTS", "10.0.0"};
  keep.DeviceSoftwareUpdate->Apps = {{411003, "Fence", "2.0"}};
  // Equal versions without app entries: removed.
  Device gone = SiteDev("ACCC8E000003", "2A1", "11.0.0");
  gone.DesiredFirmware = desired("11.0.0");
  gone.DeviceSoftwareUpdate = nw::types::DeviceSoftwareUpdate{};
  gone.DeviceSoftwareUpdate->Firmware = nw::types::AvailableFirmwareUpdate{"LTS", "10.0.0"};
  for (const auto& d : {up, keep, gone}) Put(d);
  Put(FirmwarePolicy("pfw", fp::OrloRecommended, {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}));
  dep->updateFirmwareInDeviceSoftwareUpdate(dep->allSiteDevicesWithModels());
  auto u = Get<Device>("ACCC8E000001")->DeviceSoftwareUpdate;
  ASSERT_TRUE(u && u->Firmware);
  EXPECT_EQ(u->Firmware->Version, "11.0.0");
  EXPECT_EQ(u->Firmware->Track, "LTS");
  auto k = Get<Device>("ACCC8E000002")->DeviceSoftwareUpdate;
  ASSERT_TRUE(k && k->Firmware);
  EXPECT_EQ(k->Firmware->Version, "10.0.0");
  EXPECT_FALSE(Get<Device>("ACCC8E000003")->DeviceSoftwareUpdate);

  // Apps: only the system-managed policy's apps that are not installed at
  // their desired version.
  Policy system;
  system.ID = std::string(dsd::kSystemManagedUVROPolicyID);
  system.Settings = nw::types::VexoSettings{};
  system.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{{414120, 414230}};
  Device apps = SiteDev("ACCC8E000004");
  nw::types::InstalledApplication diag;
  diag.ID = 414120;
  diag.Version = "1.2";
  apps.InstalledApplications = std::vector{diag};
  Put(apps);
  auto app = [](int id, const char* v) {
    nw::types::DesiredApplication a;
    a.ID = id;
    a.Name = "app" + std::to_string(id);
    a.Version = v;
    return a;
  };
  dep->updateApplicationsInDeviceSoftwareUpdate("ACCC8E000004",
                                                {app(414120, "1.2"), app(414230, "3.0"), app(411003, "2.0")}, system);
  auto s = Get<Device>("ACCC8E000004")->DeviceSoftwareUpdate;
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Apps.size(), 1u);
  EXPECT_EQ(s->Apps[0].AppID, 414230);
  EXPECT_EQ(s->Apps[0].Version, "3.0");
  EXPECT_FALSE(s->Firmware);
  // All installed at their versions: an empty list stays.
  dep->updateApplicationsInDeviceSoftwareUpdate("ACCC8E000004", {app(414120, "1.2")}, system);
  s = Get<Device>("ACCC8E000004")->DeviceSoftwareUpdate;
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Apps.empty());
  // An empty desired list with no firmware entry removes the summary.
  dep->updateApplicationsInDeviceSoftwareUpdate("ACCC8E000004", {}, system);
  EXPECT_FALSE(Get<Device>("ACCC8E000004")->DeviceSoftwareUpdate);
  // A device without a summary and an empty list gets an empty summary.
  Put(SiteDev("ACCC8E000005"));
  dep->updateApplicationsInDeviceSoftwareUpdate("ACCC8E000005", {}, system);
  s = Get<Device>("ACCC8E000005")->DeviceSoftwareUpdate;
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Apps.empty());
  EXPECT_FALSE(s->Firmware);
}

// --- desired firmware ---------------------------------------------------------

class Desired : public nwtest::DeployerTest {
 protected:
  // Stores the device in a policy of the rule and computes its desired
  // firmware once.
  std::optional<Device> Compute(const std::string& id, const nw::types::FirmwarePolicyType& rule, const char* fw) {
    Put(SiteDev(id, "2A1", fw));
    Put(FirmwarePolicy("p" + id, rule, {id}));
    dep->updateDesiredDeploymentsForFirmware("test", dep->DevicesWithPolicies({dep->getDeviceWithModel(id)}));
    return Get<Device>(id);
  }
};

TEST_F(Desired, RuleToBuildKey) {
  std::map<std::string, nw::types::FirmwareInfo> daily = {
      {"master_weekly", Release("12.1.0", false, "DAILY")},
      {"Beta Channel", Release("12.2.0", false, "DAILY")},
      {"master", Release("12.3.0", false, "DAILY")},
  };
  Put(Model("2A1", {Release("11.0.0", true)}, daily));
  Make();
  struct Case {
    nw::types::FirmwarePolicyType rule;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {fp::TuzoWeeklyNightly, "12.1.0"}, {fp::TuzoWeekly, "12.1.0"},   {fp::BetaChannelNightly, "12.2.0"},
      {fp::BetaChannel, "12.2.0"},       {fp::TuzoMaster, "12.3.0"},   {fp::VexoOSAlphaDaily, std::nullopt},
      {nw::types::FirmwarePolicyType("NOT_A_RULE"), std::nullopt},     {fp::OrloRecommended, "11.0.0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = nw::Sprintf("ACCC8E0000%02d", ++n);
    auto d = Compute(id, c.rule, "10.12.0");
    ASSERT_TRUE(d);
    if (c.want) {
      ASSERT_TRUE(d->DesiredFirmware) << std::string(c.rule);
      EXPECT_EQ(d->DesiredFirmware->Version, *c.want) << std::string(c.rule);
      EXPECT_FALSE(d->DesiredFirmware->Track);
    } else {
      EXPECT_FALSE(d->DesiredFirmware) << std::string(c.rule);
    }
    EXPECT_TRUE(d->FirmwareInformation) << std::string(c.rule);
  }
}

TEST_F(Desired, SiteRulesAndWhatIsKept) {
  Put(Model("2A1", {Release("10.12.0", true, "VEXO OS LTS 2022"), Release("11.0.0", false),
                    Release("11.5.0", true, "LTS 2024"), Release("12.0.0", false)}));
  Make();
  struct Case {
    const char* rule;
    const char* fw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"LTS", "10.12.0", "10.12.0"},        // the first latest not lower than the current one
      {"LTS", "11.1.0", "11.5.0"},
      {"LATEST", "10.12.0", "12.0.0"},      // the last release
      {"LATEST_LTS", "10.12.0", "11.5.0"},  // the last latest whose track says LTS
      {"LATEST", "12.5.0", std::nullopt},   // above the last release: nothing
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on " + c.fw);
    nw::dsddbsettings::SaveRecommendedFirmwareRule(*db, c.rule);
    const std::string id = nw::Sprintf("ACCC8E0000%02d", ++n);
    auto d = Compute(id, fp::OrloRecommended, c.fw);
    if (c.want) {
      ASSERT_TRUE(d->DesiredFirmware);
      EXPECT_EQ(d->DesiredFirmware->Version, *c.want);
    } else {
      EXPECT_FALSE(d->DesiredFirmware);
    }
  }
  // A stored desired firmware stays when none is found now.
  nw::dsddbsettings::SaveRecommendedFirmwareRule(*db, "LATEST");
  Device above = SiteDev("ACCC8E000099", "2A1", "12.5.0");
  above.DesiredFirmware = nw::types::DesiredFirmware{};
  above.DesiredFirmware->Version = "12.0.0";
  Put(above);
  Put(FirmwarePolicy("pabove", fp::OrloRecommended, {"ACCC8E000099"}));
  dep->updateDesiredDeploymentsForFirmware("test", dep->DevicesWithPolicies({dep->getDeviceWithModel("ACCC8E000099")}));
  EXPECT_EQ(Get<Device>("ACCC8E000099")->DesiredFirmware->Version, "12.0.0");

  // The firmware information: a known track, and one without.
  auto tracked = Get<Device>("ACCC8E000001")->FirmwareInformation;
  ASSERT_TRUE(tracked);
  EXPECT_FALSE(tracked->IsUnknown);
  ASSERT_TRUE(tracked->Track);
  EXPECT_EQ(tracked->Track->Name, "VEXO OS LTS 2022");
  EXPECT_EQ(tracked->Track->LatestVersion, "10.12.0");
  EXPECT_EQ(tracked->LatestVersion, "12.0.0");
  auto unknown = Get<Device>("ACCC8E000002")->FirmwareInformation;  // 11.1.0 has no known track
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->IsUnknown);
  EXPECT_FALSE(unknown->Track);
  EXPECT_FALSE(unknown->LatestVersion);

  // A device without firmware version is left out of every pairing.
  Device noFW = SiteDev("ACCC8E0000AA", "2A1", "");
  noFW.FirmwareVersion.reset();
  Put(noFW);
  EXPECT_TRUE(dep->DevicesWithPolicies({dep->getDeviceWithModel("ACCC8E0000AA")}).empty());
}

TEST_F(Desired, TheNewestComputationOfADeviceWins) {
  Put(SiteDev("ACCC8E000001", "3B2", "10.12.0"));
  Put(FirmwarePolicy("p1", fp::OrloRecommended, {"ACCC8E000001"}));
  Make();
  // The first computation has no model yet and waits for one.
  auto first = dep->DevicesWithPolicies({dep->getDeviceWithModel("ACCC8E000001")});
  first[0].Info.Model.reset();
  auto older = std::async(std::launch::async, [&] { dep->updateDesiredDeploymentsForFirmware("older", first); });
  ASSERT_TRUE(time->WaitForTimerDueIn(2s));
  // Meanwhile a newer one takes its number and stores its result.
  Put(Model("3B2", {Release("11.0.0", true)}));
  dep->updateDesiredDeploymentsForFirmware("newer", dep->DevicesWithPolicies({dep->getDeviceWithModel("ACCC8E000001")}));
  ASSERT_EQ(Get<Device>("ACCC8E000001")->DesiredFirmware->Version, "11.0.0");
  // The newer model would now give another version; the older computation
  // finds it when it wakes, and must not store it.
  Put(Model("3B2", {Release("11.0.0", false), Release("11.9.0", true)}));
  nwtest::LogCapture cap;
  time->Advance(2s);
  older.get();
  EXPECT_EQ(Get<Device>("ACCC8E000001")->DesiredFirmware->Version, "11.0.0");
  EXPECT_TRUE(cap.Has("[ACCC8E000001] Skipping setting desired FW since this request ID (1) is not the same as the "
                      "latest one (2)"));
}

TEST_F(Desired, HourlyGateOfTheChecks) {
  Put(Model("2A1", {Release("11.0.0", true)}));
  for (auto id : {"ACCC8E000001", "ACCC8E000002"}) Put(SiteDev(id, "2A1", "10.12.0"));
  Put(FirmwarePolicy("p", fp::OrloRecommended, {"ACCC8E000001", "ACCC8E000002"}));
  Make();
  auto desiredOf = [&](const char* id) { return Get<Device>(id)->DesiredFirmware; };
  // The first check of each device computes, even a minute apart.
  auto one = dep->updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(*Get<Device>("ACCC8E000001"));
  ASSERT_TRUE(one.DesiredFirmware);  // the record read again is returned
  time->Advance(1min);
  dep->updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(*Get<Device>("ACCC8E000002"));
  ASSERT_TRUE(desiredOf("ACCC8E000002"));
  // Their second checks within the hour do not.
  Put(Model("2A1", {Release("11.0.0", false), Release("11.9.0", true)}));
  dep->updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(*Get<Device>("ACCC8E000001"));
  EXPECT_EQ(desiredOf("ACCC8E000001")->Version, "11.0.0");
  // Exactly an hour after the last gate is not more than an hour.
  time->Advance(60min);
  dep->updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(*Get<Device>("ACCC8E000001"));
  EXPECT_EQ(desiredOf("ACCC8E000001")->Version, "11.0.0");
  time->Advance(1s);
  dep->updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(*Get<Device>("ACCC8E000001"));
  EXPECT_EQ(desiredOf("ACCC8E000001")->Version, "11.9.0");

  // A record the gate cannot read again: the given one comes back, not an
  // empty record.
  Device ghost = SiteDev("ACCC8E0000FF", "2A1", "10.12.0");
  nwtest::LogCapture cap;
  auto back = dep->readDeviceAfterGate(ghost);
  EXPECT_EQ(back.DeviceID, "ACCC8E0000FF");
  EXPECT_EQ(back.FirmwareVersion, std::optional<std::string>("10.12.0"));
  EXPECT_TRUE(cap.Has("Failed to get device after updating desired deployments: ACCC8E0000FF, err: "));
}

// --- desired apps -----------------------------------------------------------------

TEST_F(Desired, BatchOfAHundredThenTheRestAfterTheInterval) {
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    auto id = nw::Sprintf("ACCC8E%06d", i);
    ids.push_back(id);
    Put(SiteDev(id, "2A1", nw::Sprintf("10.12.%d", i)));
  }
  Make();
  ASSERT_TRUE(dep->Start(ctx));
  ASSERT_TRUE(dep->WaitStarted(ctx));
  dep->DesiredAppBatch().AddMultiple(ids);
  auto reqs = cloud.Requests("/get-device-sw-info-v1");
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(time->WaitForTimerDueIn(10s));
  time->Advance(9s);
  EXPECT_EQ(cloud.Requests("/get-device-sw-info-v1").size(), 1u);
  time->Advance(1s);
  for (int i = 0; i < 500 && cloud.Requests("/get-device-sw-info-v1").size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  reqs = cloud.Requests("/get-device-sw-info-v1");
  ASSERT_EQ(reqs.size(), 2u);

  if (!nwtest::HaveTool("jq")) NW_PEER_MISSING("jq missing");
  auto count = [](const std::string& body) {
    int status = 0;
    auto out = nwtest::Run("printf '%s' " + nwtest::ShellQuote(body) + " | jq -r '[.models[] | keys | length] | add'",
                           &status);
    EXPECT_EQ(status, 0);
    return out;
  };
  EXPECT_EQ(count(reqs[0].body), "100\n");
  EXPECT_EQ(count(reqs[1].body), "50\n");
  // The key goes to the service, never anywhere else; the site track too.
  int status = 0;
  EXPECT_EQ(nwtest::Run("printf '%s' " + nwtest::ShellQuote(reqs[0].body) + " | jq -r '.key, .nwTrack'", &status),
            "dsd-key-never-logged\nstable\n");
}

TEST_F(Desired, TheFirstAppCheckAfterAStartAsksForEverySiteDeviceAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(nw::Sprintf("ACCC8E%06d", i));
    Put(SiteDev(ids.back(), "2A1", nw::Sprintf("10.12.%d", i)));  // the request names versions
  }
  Make();
  ASSERT_TRUE(dep->Start(ctx));
  ASSERT_TRUE(dep->WaitStarted(ctx));
  ASSERT_TRUE(dep->WaitReactionsIdle(ctx));
  const size_t before = cloud.Requests("/get-device-sw-info-v1").size();
  auto first = std::async(std::launch::async,
                          [&] { return dep->maybeUpdateDesiredDeploymentsUVRO({}, *Get<Device>(ids[0])); });
  ASSERT_TRUE(time->WaitForTimerDueIn(10s));
  time->Advance(10s);
  first.get();
  auto reqs = cloud.Requests("/get-device-sw-info-v1");
  ASSERT_EQ(reqs.size(), before + 1);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_NE(reqs.back().body.find(nw::Sprintf("\"10.12.%d\"", i)), std::string::npos) << ids[i] << " is in the batch";
  // The other devices' first checks were served by that hand-over: none
  // waits for another interval.
  for (size_t i = 1; i < ids.size(); ++i) {
    auto next = std::async(std::launch::async,
                           [&] { return dep->maybeUpdateDesiredDeploymentsUVRO({}, *Get<Device>(ids[i])); });
    if (next.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << ids[i] << " waited for a batch of its own";
      time->Advance(10s);
    }
    next.get();
  }
  EXPECT_EQ(cloud.Requests("/get-device-sw-info-v1").size(), before + 1);
}

TEST_F(Desired, DesiredAppsStoredOnlyForDevicesWithAnAppPolicy) {
  cloud.swInfo = R"({"models":{"2A1":{"applications":{"10.12.0":["k1","k2"]}}},
    "applicationMap":{"k1":{"appId":411005,"name":"Motion Guard","version":"4.2","urlToBin":"https://dl.vexo.com/a",
                            "apiKeyToBin":"app-key","hash":"h1"},
                      "k2":{"appId":411003,"name":"Fence Guard","version":"2.0","urlToBin":"https://dl.vexo.com/b",
                            "apiKeyToBin":"app-key","hash":"h2"}}})";
  Put(SiteDev("ACCC8E000001", "2A1", "10.12.0"));
  Device without = SiteDev("ACCC8E000002", "2A1", "10.12.0");
  nw::types::DesiredApplication stale;
  stale.ID = 411005;
  without.DesiredApplications = std::vector{stale};
  Put(without);
  Policy apps;
  apps.ID = std::string(dsd::kUserManagedUVROPolicyID);
  apps.Name = "User Managed UVRO Policy";
  apps.Settings = nw::types::VexoSettings{};
  apps.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{{411005, 411003}};
  apps.DeviceConnections = std::vector{nwtest::Conn("ACCC8E000001")};
  Put(apps);
  Make();
  ASSERT_TRUE(dep->Start(ctx));
  ASSERT_TRUE(dep->WaitStarted(ctx));
  // The start connected every site device to the fixed app policies: the
  // second device leaves them again.
  for (auto id : {dsd::kUserManagedUVROPolicyID, dsd::kSystemManagedUVROPolicyID})
    ASSERT_TRUE(engine->RemoveDeviceConnection(std::string(id), {"ACCC8E000002"}));
  // Leaving an app policy clears the device's desired apps.
  for (int i = 0; i < 10000 && Get<Device>("ACCC8E000002")->DesiredApplications; ++i) {
    ASSERT_TRUE(dep->WaitReactionsIdle(ctx));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(Get<Device>("ACCC8E000002")->DesiredApplications);
  // The app check waits for the batch to run.
  auto checked = std::async(std::launch::async, [&] {
    return dep->maybeUpdateDesiredDeploymentsUVRO({411005, 411003}, *Get<Device>("ACCC8E000001"));
  });
  ASSERT_TRUE(time->WaitForTimerDueIn(10s));
  dep->DesiredAppBatch().Add("ACCC8E000002");
  time->Advance(10s);
  auto got = checked.get();
  ASSERT_TRUE(got.DesiredApplications);
  ASSERT_EQ(got.DesiredApplications->size(), 2u);
  // Sorted by name.
  EXPECT_EQ((*got.DesiredApplications)[0].Name, "Fence Guard");
  EXPECT_EQ((*got.DesiredApplications)[1].Name, "Motion Guard");
  // No app policy: an empty list, whatever the device held.
  auto other = Get<Device>("ACCC8E000002");
  ASSERT_TRUE(other->DesiredApplications);
  EXPECT_TRUE(other->DesiredApplications->empty());
  // The download key never shows in a text form.
  EXPECT_EQ(nw::Sprintf("%+v", *got.DesiredApplications).find("app-key"), std::string::npos);

  // The same check again asks nothing; a new app in the list asks again.
  const size_t before = cloud.Requests("/get-device-sw-info-v1").size();
  dep->maybeUpdateDesiredDeploymentsUVRO({411005}, *Get<Device>("ACCC8E000001"));
  dep->maybeUpdateDesiredDeploymentsUVRO({}, *Get<Device>("ACCC8E000001"));
  EXPECT_EQ(cloud.Requests("/get-device-sw-info-v1").size(), before);
  auto again = std::async(std::launch::async, [&] {
    return dep->maybeUpdateDesiredDeploymentsUVRO({500001}, *Get<Device>("ACCC8E000001"));
  });
  ASSERT_TRUE(time->WaitForTimerDueIn(10s));
  time->Advance(10s);
  again.get();
  EXPECT_EQ(cloud.Requests("/get-device-sw-info-v1").size(), before + 1);
}

}  // namespace
