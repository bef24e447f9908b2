// The deployer's construction and start-up: the steps in their order, the
// recommended-firmware policy made and repaired, the channel policies of
// the early tracks, the rules users may choose and the move of devices
// between firmware policies, the mandatory-update and parallel-limit rules
// of the site record, the upgrader app's host check and the cache set-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "deployment/devicesoftwaredeployer/fixture.hpp"
#include "storage/database/testutil.hpp"
#include "storage/types/makers.hpp"
#include "support/peer.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace dsd = nw::devicesoftwaredeployer;

namespace {

using namespace std::chrono_literals;
using nw::types::Device;
using nw::types::Policy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fp = nw::types::firmwarepolicy;

class Startup : public nwtest::DeployerTest {};

TEST_F(Startup, EveryStepIsBuilt) {
  nwtest::LogCapture cap;
  Make();
  StartAndWait();
  std::vector<std::string> notBuilt;
  for (const auto& m : cap.Messages())
    if (m.rfind("not in this build yet: ", 0) == 0) notBuilt.push_back(m.substr(23));
  const auto& s = dsd::Handler::SynchronousStepNames();
  const auto& a = dsd::Handler::AsynchronousStepNames();
  ASSERT_EQ(s.size(), 7u);
  ASSERT_EQ(a.size(), 11u);
  EXPECT_THAT(notBuilt, ::testing::IsEmpty());
  EXPECT_TRUE(cap.Has("Running update of desired firmware for devices at startup"));
  EXPECT_TRUE(cap.Has("Done running update of desired firmware for devices at startup"));
  // The recommended policy exists even on an empty site.
  EXPECT_TRUE(PolicyNamed("Orlo Recommended"));
}

TEST_F(Startup, FirstStartConnectsTheDevicesWithoutAFirmwarePolicyAndASecondCreatesNothing) {
  for (auto id : {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}) Put(SiteDev(id));
  Device outside = SiteDev("ACCC8E000004");
  outside.IsPartOfSite = false;
  Put(outside);
  Put(FirmwarePolicy("user-fw", fp::TuzoMaster, {"ACCC8E000003"}));
  {
    nwtest::LogCapture cap;
    Make();
    StartAndWait();
    EXPECT_TRUE(cap.Has("Created Orlo Recommended firmware policy and applied it to all 2 site devices"));
  }
  auto orlo = PolicyNamed("Orlo Recommended");
  ASSERT_TRUE(orlo);
  EXPECT_THAT(Connected(*orlo), ElementsAre("ACCC8E000001", "ACCC8E000002"));
  EXPECT_EQ(orlo->Manual, true);
  EXPECT_EQ(orlo->Hidden, true);
  EXPECT_EQ(orlo->SendToCloudDespiteHidden, true);
  EXPECT_EQ(orlo->MaintenanceWindowEnabled, true);
  EXPECT_FALSE(orlo->IntervalSchedule);
  EXPECT_EQ(orlo->Settings->FirmwareDeploy->FirmwarePolicyRule, fp::OrloRecommended);
  for (const auto& c : *orlo->DeviceConnections) EXPECT_EQ(c.Status, nw::types::PolicyStatus::Pending);
  EXPECT_EQ(dep->OrloRecommendedPolicyID(), orlo->ID);
  EXPECT_EQ(dep->FirmwarePoliciesMap().size(), 1u);
  // As another reader finds the stored record.
  if (!nwtest::HaveTool("sqlite3") || !nwtest::HaveTool("/usr/bin/python3"))
    NW_PEER_MISSING("sqlite3 or /usr/bin/python3 missing");
  int status = 0;
  const std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"Policy\" WHERE id = '" +
                          orlo->ID + "'";
  auto out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) + " " + nwtest::ShellQuote(sql) +
                             " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                         &status);
  ASSERT_EQ(status, 0) << out;
  auto row = nlohmann::json::parse(out.substr(out.find(' ', out.find(' ') + 1) + 1));
  EXPECT_EQ(row["Name"], "Orlo Recommended");
  EXPECT_EQ(row["Settings"]["FirmwareDeploy"]["FirmwarePolicyRule"], "ORLO_RECOMMENDED");
  ASSERT_EQ(row["DeviceConnections"].size(), 2u);
  EXPECT_EQ(row["SendToCloudDespiteHidden"], true);
  EXPECT_EQ(row["MaintenanceWindowEnabled"], true);

  // Second start, on a track with the channel policies, twice: fourteen
  // are made once, the recommended one is kept.
  Restart(nw::track::Track("nightly"), true);
  StartAndWait();
  // The user's policy has a channel rule: it serves as that channel.
  const size_t after = Policies().size();
  EXPECT_EQ(after, 2u + 2u + 13u);  // with the two app policies
  EXPECT_EQ(dep->FirmwarePoliciesMap().at("TUZO_MASTER"), "user-fw");
  Restart(nw::track::Track("nightly"), true);
  {
    nwtest::LogCapture cap;
    StartAndWait();
    EXPECT_FALSE(cap.Has("Created "));
  }
  EXPECT_EQ(Policies().size(), after);
  EXPECT_EQ(dep->FirmwarePolicyRules().size(), 15u);
  EXPECT_EQ(dep->FirmwarePoliciesMap().at("ORLO_RECOMMENDED"), orlo->ID);
  EXPECT_THAT(Connected(*PolicyNamed("Orlo Recommended")), ElementsAre("ACCC8E000001", "ACCC8E000002"));
}

TEST_F(Startup, ChannelPoliciesAsMade) {
  Make(nw::track::Track("alpha"), true);
  StartAndWait();
  const auto& rules = dsd::TuzoPolicyRules();
  ASSERT_EQ(rules.size(), 14u);
  for (const auto& rule : rules) {
    auto p = PolicyNamed(std::string(rule));
    ASSERT_TRUE(p) << std::string(rule);
    EXPECT_EQ(p->Hidden, true);
    EXPECT_EQ(p->Manual, false);
    EXPECT_FALSE(p->SendToCloudDespiteHidden);
    EXPECT_FALSE(p->MaintenanceWindowEnabled);
    ASSERT_TRUE(p->IntervalSchedule);
    const bool nightly = rule == fp::TuzoWeeklyNightly || rule == fp::BetaChannelNightly;
    EXPECT_EQ(p->IntervalSchedule->Start.Hour, nightly ? 3u : 0u) << std::string(rule);
    EXPECT_EQ(p->IntervalSchedule->End.Hour, nightly ? 4u : 24u) << std::string(rule);
    EXPECT_TRUE(p->IntervalSchedule->Weekdays.empty());
    EXPECT_EQ(p->IntervalSchedule->WeekInterval, 0);
    EXPECT_TRUE(p->DeviceConnections && p->DeviceConnections->empty());
    EXPECT_EQ(p->Settings->FirmwareDeploy->FirmwarePolicyRule, rule);
  }
  // A rule outside the table gets a manual policy without schedule.
  auto id = dep->ensurePolicyExists(nw::types::FirmwarePolicyType("SOME_OTHER_RULE"));
  auto other = Get<Policy>(id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Manual, true);
  EXPECT_FALSE(other->IntervalSchedule);
  EXPECT_EQ(dep->ensurePolicyExists(nw::types::FirmwarePolicyType("SOME_OTHER_RULE")), id);
}

TEST_F(Startup, PolicyIDsAreRandomUUIDsAsPythonReadsThem) {
  if (!nwtest::HaveTool("/usr/bin/python3")) NW_PEER_MISSING("/usr/bin/python3 missing");
  Make(nw::track::Track("nightly"), true);
  StartAndWait();
  std::string args, want;
  for (const auto& p : Policies()) {
    args += " " + nwtest::ShellQuote(p.ID);
    want += "4 True\n";
  }
  int status = 0;
  auto out = nwtest::Run("/usr/bin/python3 -c 'import sys, uuid\nfor a in sys.argv[1:]:\n"
                         "    u = uuid.UUID(a); print(u.version, str(u) == a)'" + args,
                         &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, want);
}

TEST_F(Startup, StoredRecommendedPolicyIsRepaired) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* kept;  // the StatusChanged of the connection kept
  };
  const Case cases[] = {
      {"the later one wins", "2024-03-01T10:00:00Z", "2024-03-01T10:05:00Z", "2024-03-01T10:05:00Z"},
      {"the earlier position wins a tie", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z", "first"},
      {"an earlier second stays dropped", "2024-03-01T10:05:00Z", "2024-03-01T10:00:00Z", "2024-03-01T10:05:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of policies per case.
    if (dep) {
      ASSERT_TRUE(dep->Stop(10s));
    }
    dep.reset();
    {
      auto all = Policies();
      auto tx = store->MustBegin(true);
      for (const auto& p : all) tx.MustRemove(p);
      tx.MustCommit();
    }
    Put(SiteDev("ACCC8E000001"));
    Policy orlo = FirmwarePolicy("orlo-1", fp::OrloRecommended, {});
    orlo.Name = "Orlo Recommended";
    orlo.Hidden = true;
    orlo.Notes = "kept";
    auto a = nwtest::Conn("ACCC8E000001", nw::types::PolicyStatus::Applied, c.first);
    a.StatusText = "first";
    auto b = nwtest::Conn("ACCC8E000001", nw::types::PolicyStatus::Pending, c.second);
    b.StatusText = "second";
    orlo.DeviceConnections = std::vector{a, b};
    Put(orlo);
    Make();
    StartAndWait();
    auto stored = Get<Policy>("orlo-1");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->DeviceConnections->size(), 1u);
    const auto& kept = stored->DeviceConnections->front();
    if (std::string(c.kept) == "first")
      EXPECT_EQ(kept.StatusText, "first");
    else
      EXPECT_EQ(nw::FormatRFC3339(*kept.StatusChanged), c.kept);
    // Absent flags are set, the rest stays.
    EXPECT_EQ(stored->MaintenanceWindowEnabled, true);
    EXPECT_EQ(stored->SendToCloudDespiteHidden, true);
    EXPECT_EQ(stored->Notes, "kept");
    EXPECT_EQ(stored->Manual, true);
    EXPECT_EQ(Policies().size(), 3u);  // with the two app policies
  }
}

TEST_F(Startup, RulesUsersMayChooseByTrack) {
  struct Case {
    const char* track;
    bool tuzo;
    size_t rules;
    bool orloSupported;
  };
  // Beta: the recommended rule and the two beta channels of the opt-in.
  const Case cases[] = {{"stable", false, 0, false}, {"beta", false, 3, true}, {"nightly", true, 15, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track);
    Restart(nw::track::Track(c.track), c.tuzo);
    StartAndWait();
    EXPECT_EQ(dep->FirmwarePolicyRules().size(), c.rules);
    EXPECT_EQ(dep->IsSupportedFirmwarePolicyRule(fp::OrloRecommended), c.orloSupported);
  }
  // On "stable" a channel rule is unknown and nothing changes.
  Restart(nw::track::Track("stable"), false);
  Put(SiteDev("ACCC8E000001"));
  StartAndWait();
  auto before = Policies();
  auto r = dep->SetFirmwarePolicyRule(fp::TuzoMaster, {"ACCC8E000001"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown policy \"TUZO_MASTER\"");
  EXPECT_EQ(Policies().size(), before.size());
  EXPECT_THAT(Connected(*PolicyNamed("Orlo Recommended")), ElementsAre("ACCC8E000001"));
  // Without channel policies the cellbox move is refused before anything.
  auto cell = dep->SetFirmwarePolicyForCellbox(fp::TuzoMaster);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().Message(), "cannot set firmware policy rule for cellbox: Tuzo policies are not enabled");
}

TEST_F(Startup, MovingDevicesBetweenFirmwarePoliciesIsAllOrNothing) {
  for (auto id : {"ACCC8E000001", "ACCC8E000002"}) Put(SiteDev(id));
  Make(nw::track::Track("nightly"), true);
  StartAndWait();
  // One absent device: the addition fails, and no device has left the
  // recommended policy.
  auto r = dep->SetFirmwarePolicyRule(fp::TuzoMaster, {"ACCC8E000001", "ACCC8E00000F"});
  ASSERT_FALSE(r);
  EXPECT_THAT(Connected(*PolicyNamed("Orlo Recommended")), ElementsAre("ACCC8E000001", "ACCC8E000002"));
  EXPECT_TRUE(Connected(*PolicyNamed("TUZO_MASTER")).empty());

  ASSERT_TRUE(dep->SetFirmwarePolicyRule(fp::TuzoMaster, {"ACCC8E000001"}));
  EXPECT_THAT(Connected(*PolicyNamed("Orlo Recommended")), ElementsAre("ACCC8E000002"));
  EXPECT_THAT(Connected(*PolicyNamed("TUZO_MASTER")), ElementsAre("ACCC8E000001"));
  // And on to a nightly channel: it leaves the first channel.
  ASSERT_TRUE(dep->SetFirmwarePolicyRule(fp::BetaChannelNightly, {"ACCC8E000001"}));
  EXPECT_TRUE(Connected(*PolicyNamed("TUZO_MASTER")).empty());
  EXPECT_THAT(Connected(*PolicyNamed("Beta Channel Nightly")), ElementsAre("ACCC8E000001"));
  // The cellbox form moves every site device.
  ASSERT_TRUE(dep->SetFirmwarePolicyForCellbox(fp::VexoOSBeta));
  EXPECT_THAT(Connected(*PolicyNamed("VEXOOS_BETA")), ElementsAre("ACCC8E000001", "ACCC8E000002"));
  EXPECT_TRUE(Connected(*PolicyNamed("Orlo Recommended")).empty());
}

TEST_F(Startup, SiteRecordRules) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> management;
    bool mandatory;
  };
  const Case cases[] = {
      {"cellbox without a list", "cellbox", std::nullopt, true},
      {"quaybox without a list", "quaybox", std::nullopt, false},
      {"cellbox with an empty list", "cellbox", std::vector<std::string>{}, true},
      {"quaybox with the entry among others", "quaybox", std::vector<std::string>{"X", "MandatoryDeviceSoftwareUpdate"},
       true},
      {"cellbox with another list", "cellbox", std::vector<std::string>{"Unmanaged"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.DeploymentMode = c.mode;
    site.DeviceManagement = c.management;
    Restart(nw::track::Track("stable"), false);
    EXPECT_EQ(dep->IsDeviceSoftwareUpdateMandatory(), c.mandatory);
  }
  dep->ApplyDeviceManagement({"MandatoryDeviceSoftwareUpdate"});
  EXPECT_TRUE(dep->IsDeviceSoftwareUpdateMandatory());
  dep->ApplyDeviceManagement({"Unmanaged"});
  EXPECT_FALSE(dep->IsDeviceSoftwareUpdateMandatory());

  site.MaxParallelFirmwareDeployments.reset();
  Restart(nw::track::Track("stable"), false);
  EXPECT_EQ(dep->GetMaxParallelFirmwareDeployments(), 1);
  site.MaxParallelFirmwareDeployments = 7;
  Restart(nw::track::Track("experimental", "x"), false);
  EXPECT_EQ(dep->GetMaxParallelFirmwareDeployments(), 7);
  EXPECT_EQ(dep->CloudTrack(), "experimental-x");
}

TEST_F(Startup, SettingsHandlersAreRegisteredWithTheDeployersOptions) {
  site.MaxParallelFirmwareDeployments = 3;
  Make();
  struct Recorder : dsd::PolicyHandler {
    std::vector<std::pair<std::shared_ptr<nw::policy::SettingsHandler>, nw::types::VexoSettings>> got;
    nw::Result<std::vector<nw::types::DevicePolicyConnection>> AddDeviceConnections(
        nw::eventsource::Transaction&, const std::string&, const std::vector<std::string>&, bool) override {
      return std::vector<nw::types::DevicePolicyConnection>{};
    }
    void CheckPolicies(const std::vector<std::string>&, const std::vector<std::string>&) override {}
    void RegisterHandler(std::shared_ptr<nw::policy::SettingsHandler> h, const nw::types::VexoSettings& t) override {
      got.emplace_back(std::move(h), t);
    }
    nw::Result<void> RemoveDeviceConnection(const std::string&, const std::vector<std::string>&) override { return {}; }
    nw::Result<void> RemoveDeviceConnectionWithTx(nw::eventsource::Transaction&, const std::string&,
                                                  const std::vector<std::string>&) override {
      return {};
    }
    nw::Result<void> Update(const Policy&) override { return {}; }
    nw::Result<void> UpdateWithTx(nw::eventsource::Transaction&, const Policy&) override { return {}; }
  } rec;
  dep->RegisterHandlers(rec);
  ASSERT_EQ(rec.got.size(), 2u);
  auto& [fw, fwTmpl] = rec.got[0];
  auto& [app, appTmpl] = rec.got[1];
  EXPECT_EQ(fw->String(), "Firmware Setting");
  EXPECT_EQ(app->String(), "Application Setting");
  EXPECT_EQ(fwTmpl.ActiveSettings(), std::vector{nw::types::VexoSettingsEnum(nw::types::vexosettings::FirmwareDeploy)});
  EXPECT_EQ(appTmpl.ActiveSettings(),
            std::vector{nw::types::VexoSettingsEnum(nw::types::vexosettings::ApplicationDeploy)});
  EXPECT_EQ(fw->Options().MaxParallelJobs, 3u);
  EXPECT_TRUE(fw->Options().UtilizePolicyExecutionCategories);
  EXPECT_EQ(app->Options().MaxParallelJobs, 1u);
  EXPECT_FALSE(app->Options().UtilizePolicyExecutionCategories);
  dep->SetMaxParallelFirmwareDeployments(5);
  EXPECT_EQ(fw->Options().MaxParallelJobs, 5u);
  // The firmware check reads the device first.
  auto check = fw->ExecuteCheck(ctx, "ACCC8E000001", Policy{}, nw::policy::trigger::Schedule);
  EXPECT_EQ(check.Status, nw::policy::deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_EQ(check.Error, "Device not found in database");
  // Firmware settings overlap; app settings never do.
  nw::types::VexoSettings both;
  both.FirmwareDeploy = nw::types::FirmwareDeploySetting{};
  both.ApplicationDeploy = nw::types::ApplicationDeploySetting{};
  EXPECT_TRUE(fw->SettingsHasOverlap(both, both));
  EXPECT_FALSE(app->SettingsHasOverlap(both, both));
  EXPECT_TRUE(app->Options().ExtraTriggerCondition);
}

TEST(FirmwareVersionAndHardwareIDSet, Table) {
  auto dev = [](std::optional<std::string> fw, std::optional<std::string> hw) {
    Device d;
    d.FirmwareVersion = fw;
    d.HardwareID = hw;
    return d;
  };
  struct Case {
    Device before, after;
    bool want;
  };
  const Case cases[] = {
      {dev(std::nullopt, std::nullopt), dev("11.0", "2A1"), true},
      {dev("11.0", std::nullopt), dev("11.0", "2A1"), true},   // gets its hardware ID
      {dev("", "2A1"), dev("11.0", "2A1"), true},                // empty counts as absent
      {dev("11.0", "2A1"), dev("12.0", "2A1"), false},           // a later version change
      {dev(std::nullopt, "2A1"), dev(std::nullopt, "2A1"), false},
      {dev(std::nullopt, std::nullopt), dev("11.0", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(dsd::firmwareVersionAndHardwareIDSet(c.before, c.after), c.want);
}

// The upgrader app's host check: thresholds, the old service name, the
// attempts without a version and the wait for a deployment to end.
TEST_F(Startup, UpgraderAppOnTheHost) {
  hosts->serials = {"ACCC8E0000AA"};
  Policy system;
  system.ID = std::string(dsd::kSystemManagedUVROPolicyID);
  system.Settings = nw::types::VexoSettings{};
  system.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{};
  Make();
  auto host = [&](std::optional<std::string> fw, std::vector<nw::types::InstalledApplication> apps = {}) {
    auto tx = store->MustBegin(true);
    Device d = SiteDev("ACCC8E0000AA");
    d.FirmwareVersion = fw;
    d.InstalledApplications = apps;
    Device stored;
    if (tx.Get(d.DeviceID, &stored)) {
      d.Version = stored.Version;
      ASSERT_TRUE(tx.ReplaceOptimistic(d));
    } else {
      tx.MustPut(d);
    }
    tx.MustCommit();
  };
  const std::vector<std::string> ids = {"ACCC8E000001", "ACCC8E0000AA"};
  struct Case {
    const char* fw;
    bool want;
  };
  for (const Case& c : {Case{"11.11.57.0", false}, Case{"11.11.57.1", true}, Case{"12.0.0", true}}) {
    host(c.fw);
    EXPECT_EQ(dep->ShouldAddNWUpgraderToPolicy(ids, system), c.want) << c.fw;
  }
  nw::types::InstalledApplication old;
  old.Name = "Vexo Nodeward Service";
  host("12.0.0", {old});
  EXPECT_FALSE(dep->ShouldAddNWUpgraderToPolicy(ids, system));

  // Already in the policy: no.
  host("12.0.0");
  Policy withUpgrader = system;
  withUpgrader.Settings->ApplicationDeploy->Applications = {nw::types::makers::kNodewardUpgraderAppID};
  EXPECT_FALSE(dep->ShouldAddNWUpgraderToPolicy(ids, withUpgrader));

  // No version for 30 attempts, 2 s apart.
  host(std::nullopt);
  {
    nwtest::LogCapture cap;
    std::atomic<int> got{-1};
    std::thread t([&] { got = dep->ShouldAddNWUpgraderToPolicy(ids, system); });
    for (int i = 0; i < 29; ++i) {
      ASSERT_TRUE(time->WaitForTimers(1));
      time->Advance(2s);
    }
    t.join();
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(cap.Has("Did not add Upgrader UVRO to policy"));
  }

  // A deployment that never brings the device back: given up after 300 s.
  host("11.0.0");
  {
    auto tx = store->MustBegin(true);
    Device d;
    tx.MustGet("ACCC8E0000AA", &d);
    d.FirmwareDeploy = nw::types::FirmwareDeploy{};
    d.FirmwareDeploy->State = nw::types::firmwaredeploystate::WaitForOnline;
    tx.MustPut(d);
    tx.MustCommit();
  }
  {
    nwtest::LogCapture cap;
    std::atomic<int> got{-1};
    std::thread t([&] { got = dep->ShouldAddNWUpgraderToPolicy(ids, system); });
    ASSERT_TRUE(time->WaitForTimers(1));
    time->Advance(299s);
    EXPECT_EQ(got, -1);
    time->Advance(1s);
    t.join();
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(cap.Has("Waited for firmware to change but never did"));
  }

  // No host among the devices.
  hosts->serials.clear();
  nwtest::LogCapture cap;
  EXPECT_FALSE(dep->ShouldAddNWUpgraderToPolicy(ids, system));
  EXPECT_TRUE(cap.Has("No host found"));
}

TEST_F(Startup, WaitForDeviceChangeSeesOnlyLaterUpdatesOfItsDevice) {
  Put(SiteDev("ACCC8E000001"));
  Put(SiteDev("ACCC8E000002"));
  Make();
  nw::Result<Device> got = nw::Err("not yet");
  std::thread t([&] { got = dep->waitForDeviceChange("ACCC8E000001", dsd::changedFirmwareVersion, 1200s); });
  ASSERT_TRUE(time->WaitForTimers(1));
  auto set = [&](const char* id, const char* fw) {
    Device d;
    d.DeviceID = id;
    d.FirmwareVersion = fw;
    Put(d);
  };
  set("ACCC8E000002", "11.0.0");  // another device
  {
    Device d;
    d.DeviceID = "ACCC8E000001";
    d.Name = "renamed";  // no version change
    Put(d);
  }
  set("ACCC8E000001", "11.0.0");
  t.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->FirmwareVersion, "11.0.0");

  auto timedOut = std::async(std::launch::async, [&] {
    return dep->waitForDeviceChange("ACCC8E000001", dsd::factoryDefaultFalse, 20s);
  });
  ASSERT_TRUE(time->WaitForTimers(1));
  time->Advance(20s);
  auto r = timedOut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timed out waiting for firmware version to change");
}

TEST_F(Startup, CacheSetUpRemovesLeftoversAndFilesNoDeviceWants) {
  const std::string keep(64, 'b'), drop(64, 'c'), app(64, 'd');
  Device d = SiteDev("ACCC8E000001");
  d.DesiredFirmware = nw::types::DesiredFirmware{};
  d.DesiredFirmware->Version = "11.0.0";
  d.DesiredFirmware->Hash = keep;
  nw::types::DesiredApplication a;
  a.ID = 411003;
  a.Hash = app;
  d.DesiredApplications = std::vector{a};
  Put(d);
  const std::string root = dir.path + "/device_deploy_cache";
  ASSERT_EQ(nwtest::Run("mkdir -p " + root + "/firmware " + root + "/applications"), "");
  for (auto f : {root + "/firmware/" + keep, root + "/firmware/" + drop, root + "/firmware/" + keep + "_uncompressed",
                 root + "/applications/" + app, root + "/applications/" + drop})
    std::ofstream(f) << "x";
  Make();
  dep->initializeCache();
  auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
  EXPECT_TRUE(exists(root + "/firmware/" + keep));
  EXPECT_FALSE(exists(root + "/firmware/" + drop));
  EXPECT_FALSE(exists(root + "/firmware/" + keep + "_uncompressed"));
  EXPECT_TRUE(exists(root + "/applications/" + app));
  EXPECT_FALSE(exists(root + "/applications/" + drop));
}

// The download keys of a device record are sealed at rest, and those an
// older build stored in the clear are sealed by the start (python's msgpack
// and sqlite3 put the clear value back as it was stored then).
TEST_F(Startup, DownloadKeysAreSealedAndOldClearOnesAtTheStart) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  Device d = SiteDev("ACCC8E000001");
  d.DesiredFirmware = nw::types::DesiredFirmware{};
  d.DesiredFirmware->Version = "11.0.0";
  d.DesiredFirmware->APIKeyToBin = "fw-key-of-the-device";
  nw::types::DesiredApplication a;
  a.ID = 411003;
  a.APIKeyToBin = "app-key-of-the-device";
  d.DesiredApplications = std::vector{a};
  Put(d);
  const std::string file = dir.File("nodeward.sqlite3");
  auto row = [&] { return nwtest::Sqlite(file, "SELECT hex(serializedObj) FROM Device WHERE id='ACCC8E000001'"); };
  for (const char* key : {"fw-key-of-the-device", "app-key-of-the-device"})
    EXPECT_THAT(row(), ::testing::Not(HasSubstr(nw::ToUpper(nwtest::Hex(key))))) << key;

  std::ofstream(dir.File("clear.py")) << R"(import sqlite3, sys, msgpack
db = sqlite3.connect(sys.argv[1])
obj = msgpack.unpackb(db.execute("SELECT serializedObj FROM Device WHERE id=?", (sys.argv[2],)).fetchone()[0],
                      raw=False, strict_map_key=False)
def clear(o):
    if isinstance(o, dict):
        for k, v in list(o.items()):
            if isinstance(v, msgpack.ExtType) and v.code == 83 and "apikey" in str(k).lower():
                o[k] = "clear-" + str(k)
            else:
                clear(v)
    elif isinstance(o, list):
        for v in o:
            clear(v)
clear(obj)
db.execute("UPDATE Device SET serializedObj=? WHERE id=?", (msgpack.packb(obj, use_bin_type=True), sys.argv[2]))
db.commit()
)";
  int status = 0;
  auto out = nwtest::Run("/usr/bin/python3 " + nwtest::ShellQuote(dir.File("clear.py")) + " " +
                             nwtest::ShellQuote(file) + " ACCC8E000001 2>&1",
                         &status);
  if (status != 0 && out.find("No module named") != std::string::npos) NW_PEER_MISSING("python3-msgpack is missing");
  ASSERT_EQ(status, 0) << out;
  ASSERT_THAT(row(), HasSubstr(nw::ToUpper(nwtest::Hex("clear-"))));
  auto before = Get<Device>("ACCC8E000001");
  ASSERT_TRUE(before && before->DesiredFirmware);
  const std::string fwKey = nw::types::String(before->DesiredFirmware->APIKeyToBin);
  EXPECT_TRUE(fwKey.starts_with("clear-")) << fwKey;

  nwtest::LogCapture logs;
  Make();
  ASSERT_TRUE(dep->Start(ctx));
  ASSERT_TRUE(dep->WaitStarted(ctx));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "Sealed the secrets stored in the clear of 1 devices and 0 policies").size(),
            1u);
  EXPECT_THAT(row(), ::testing::Not(HasSubstr(nw::ToUpper(nwtest::Hex("clear-")))));
  auto after = Get<Device>("ACCC8E000001");
  ASSERT_TRUE(after && after->DesiredApplications);
  EXPECT_EQ(after->DesiredApplications->at(0).APIKeyToBin, before->DesiredApplications->at(0).APIKeyToBin);
}

TEST_F(Startup, StopEndsAModelWaitAndJoins) {
  Make();
  ASSERT_TRUE(dep->Start(ctx));
  auto waiting = std::async(std::launch::async, [&] { return dep->ensureDeviceModelFirmwareIsSet("3B2", 30s); });
  ASSERT_TRUE(time->WaitForTimerDueIn(2s));
  ASSERT_TRUE(dep->Stop(10s));
  EXPECT_FALSE(waiting.get());
}

}  // namespace
