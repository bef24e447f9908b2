// On-device apps over the real store: the deployment rules, the fixed app
// policies at start, stale and interrupted deployments, managed apps and
// deployment requests, and the app policy check.

#include <gmock/gmock.h>

#include <functional>
#include <set>

#include "fixture.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"

namespace nwtest {
namespace {

using namespace std::chrono_literals;
using nw::types::ApplicationDeployment;
using nw::types::DesiredApplication;
using nw::types::Device;
using nw::types::InstalledApplication;
using nw::types::Policy;
using ::testing::ElementsAre;
namespace st = nw::types::applicationdeploymentstate;
namespace mk = nw::types::makers;

constexpr const char* kDev = "ACCC8E000001";
constexpr int kMotion = 411005;   // a default user-managed app
constexpr int kOther = 500001;    // an app no fixed table names

bool Logged(LogCapture& cap, const std::string& part) {
  for (const auto& m : cap.Messages())
    if (m.find(part) != std::string::npos) return true;
  return false;
}

class Apps : public DeployerTest {
 protected:
  static DesiredApplication Desired(int id, const std::string& version, const std::string& key = "app-key") {
    DesiredApplication a;
    a.ID = id;
    a.Name = "app " + std::to_string(id);
    a.Version = version;
    a.URLToBin = "https://dl.vexo.com/app.eap";
    a.APIKeyToBin = key;
    a.Hash = std::string(64, 'b');
    return a;
  }
  static InstalledApplication Installed(int id, const std::string& version, const std::string& status = "Running") {
    InstalledApplication a;
    a.ID = id;
    a.Name = "pkg" + std::to_string(id);
    a.NiceName = "App " + std::to_string(id);
    a.Version = version;
    a.Status = nw::types::ApplicationStatus(status);
    return a;
  }
  static Policy AppPolicy(const std::string& id, std::vector<int> apps, bool manual = false) {
    Policy p;
    p.ID = id;
    p.Name = "apps " + id;
    p.Manual = manual;
    p.Settings = nw::types::VexoSettings{};
    p.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{std::move(apps)};
    p.DeviceConnections = std::vector{Conn(kDev)};
    return p;
  }
  static ApplicationDeployment Record(int id, const nw::types::ApplicationDeploymentState& s, nw::TimePoint at) {
    ApplicationDeployment r;
    r.ID = id;
    r.Name = "app " + std::to_string(id);
    r.ToVersion = "2.0";
    r.State = s;
    r.StateChanged = at;
    return r;
  }
  static Device Reachable(const std::string& id) {
    Device d = SiteDev(id);
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    return d;
  }
};

TEST_F(Apps, WhetherADesiredAppIsDeployed) {
  cloud.supported = R"([{"id":411007,"name":"People Counter","allowDowngrade":true}])";
  hosts->serials = {"HOSTDEVICE01"};
  Make();
  const auto now = time->Now();
  struct Case {
    const char* name;
    std::function<void(Device&, Policy&, DesiredApplication&)> change;
    bool want;
    const char* log;  // the refusal's message, or ""
  };
  const std::vector<Case> cases = {
      {"1.9 is below 1.10", [](auto&, auto&, auto&) {}, true, ""},
      {"equal versions", [](Device& d, auto&, auto&) { (*d.InstalledApplications)[0].Version = "1.10"; }, false,
       "version higher or equal"},
      {"not installed", [](Device& d, auto&, auto&) { d.InstalledApplications.reset(); }, true, ""},
      {"empty access key", [](auto&, auto&, DesiredApplication& a) { a.APIKeyToBin = ""; }, false,
       "has empty fields, DesiredApplication: "},
      {"policy without apps", [](auto&, Policy& p, auto&) { p.Settings->ApplicationDeploy.reset(); }, false,
       "has no ApplicationDeploy"},
      {"the Kel app",
       [](auto&, Policy& p, DesiredApplication& a) {
         a.ID = mk::kKelAppID;
         p.Settings->ApplicationDeploy->Applications.push_back(mk::kKelAppID);
       },
       false, "Kel can not be installed using DSD"},
      {"not in the policy", [](auto&, auto&, DesiredApplication& a) { a.ID = kOther; }, false, "is not in policy"},
      {"device's managed list",
       [](Device& d, Policy& p, DesiredApplication& a) {
         a.ID = kOther;
         p.Settings->ApplicationDeploy->UseDeviceManagedApplications = true;
         d.ManagedApplications = std::vector{kOther};
       },
       true, ""},
      {"managed list absent",
       [](auto&, Policy& p, auto&) { p.Settings->ApplicationDeploy->UseDeviceManagedApplications = true; }, false,
       "is not in policy"},
      {"upgrader off the host",
       [](auto&, Policy& p, DesiredApplication& a) {
         a.ID = mk::kNodewardUpgraderAppID;
         p.Settings->ApplicationDeploy->Applications.push_back(a.ID);
       },
       false, "should only be deployed on an Quaybox"},
      {"upgrader on the host",
       [](Device& d, Policy& p, DesiredApplication& a) {
         d.DeviceID = "HOSTDEVICE01";
         a.ID = mk::kNodewardUpgraderAppID;
         p.Settings->ApplicationDeploy->Applications.push_back(a.ID);
       },
       true, ""},
      {"upgrader on a host with the old service name",
       [](Device& d, Policy& p, DesiredApplication& a) {
         d.DeviceID = "HOSTDEVICE01";
         d.InstalledApplications->push_back(Installed(413000, "1.0"));
         d.InstalledApplications->back().Name = "Vexo Nodeward Service";
         a.ID = mk::kNodewardUpgraderAppID;
         p.Settings->ApplicationDeploy->Applications.push_back(a.ID);
       },
       false, "with the old name"},
      {"manual, not selected", [](auto&, Policy& p, auto&) { p.Manual = true; }, false,
       "is manual and app 411005 is not selected"},
      {"manual, selected, failed an hour ago",
       [now](Device& d, Policy& p, auto&) {
         p.Manual = true;
         d.SelectedApplications = std::vector{nw::types::SelectedApplication{kMotion}};
         d.ApplicationDeploys = std::vector{Record(kMotion, st::Failed, now - 1h)};
       },
       true, ""},
      {"automatic, failed 23 h ago",
       [now](Device& d, auto&, auto&) { d.ApplicationDeploys = std::vector{Record(kMotion, st::Failed, now - 23h)}; },
       false, "has a failed deployment recently"},
      {"automatic, failed 24 h ago",
       [now](Device& d, auto&, auto&) { d.ApplicationDeploys = std::vector{Record(kMotion, st::Failed, now - 24h)}; },
       true, ""},
      {"downgrade allowed",
       [](Device& d, Policy& p, DesiredApplication& a) {
         a.ID = 411007;
         (*d.InstalledApplications)[0] = Installed(411007, "2.0");
         p.Settings->ApplicationDeploy->Applications.push_back(411007);
       },
       true, ""},
      {"downgrade allowed, same text",
       [](Device& d, Policy& p, DesiredApplication& a) {
         a.ID = 411007;
         (*d.InstalledApplications)[0] = Installed(411007, "1.10");
         p.Settings->ApplicationDeploy->Applications.push_back(411007);
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = SiteDev(kDev);
    d.InstalledApplications = std::vector{Installed(kMotion, "1.9")};
    Policy p = AppPolicy("p1", {kMotion});
    DesiredApplication a = Desired(kMotion, "1.10");
    c.change(d, p, a);
    LogCapture cap;
    EXPECT_EQ(dep->shouldDeployApplication(d, p, a), c.want);
    if (*c.log) {
      EXPECT_TRUE(Logged(cap, c.log));
    }
  }
  // The key of a desired app never reaches the log.
  LogCapture cap;
  auto a = Desired(kMotion, "");
  a.APIKeyToBin = "secret-download-key";
  EXPECT_FALSE(dep->shouldDeployApplication(SiteDev(kDev), AppPolicy("p1", {kMotion}), a));
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("secret-download-key"), std::string::npos) << m;
}

TEST_F(Apps, FixedAppPoliciesAtStart) {
  for (auto id : {"ACCC8E000001", "ACCC8E000002"}) Put(SiteDev(id));
  Make();
  StartAndWait();
  auto user = Get<Policy>(std::string(dsd::kUserManagedUVROPolicyID));
  auto system = Get<Policy>(std::string(dsd::kSystemManagedUVROPolicyID));
  ASSERT_TRUE(user && system);
  EXPECT_EQ(user->Name, "User Managed UVRO Policy");
  EXPECT_EQ(system->Name, "System Managed UVRO Policy");
  EXPECT_EQ(user->Manual, true);
  EXPECT_EQ(system->Manual, false);
  EXPECT_EQ(user->Hidden, true);
  EXPECT_EQ(system->Hidden, true);
  EXPECT_EQ(user->SendToCloudDespiteHidden, true);
  EXPECT_EQ(system->SendToCloudDespiteHidden, true);
  EXPECT_FALSE(user->MaintenanceWindowEnabled);
  EXPECT_EQ(system->MaintenanceWindowEnabled, true);
  EXPECT_EQ(user->Settings->ApplicationDeploy->Applications, dsd::defaultUserManagedUVROsToSlice());
  EXPECT_EQ(user->Settings->ApplicationDeploy->Applications.size(), 13u);
  EXPECT_TRUE(user->Settings->ApplicationDeploy->DisableAutoStart);
  EXPECT_FALSE(user->Settings->ApplicationDeploy->UseDeviceManagedApplications);
  EXPECT_THAT(system->Settings->ApplicationDeploy->Applications, ElementsAre(mk::kDiagnosticsAppID, mk::kKelAppID));
  EXPECT_FALSE(system->Settings->ApplicationDeploy->DisableAutoStart);
  EXPECT_TRUE(system->Settings->ApplicationDeploy->UseDeviceManagedApplications);
  EXPECT_THAT(Connected(*user), ElementsAre("ACCC8E000001", "ACCC8E000002"));
  EXPECT_THAT(Connected(*system), ElementsAre("ACCC8E000001", "ACCC8E000002"));
  for (auto id : {"ACCC8E000001", "ACCC8E000002"})
    EXPECT_THAT(*Get<Device>(id)->ManagedApplications, ElementsAre(mk::kDiagnosticsAppID, mk::kKelAppID));

  // A user's changes to the user-managed policy: an extra app, another
  // name, the flag cleared, a device that left the site still connected.
  Policy changed = *user;
  changed.Name = "renamed";
  changed.SendToCloudDespiteHidden = false;
  changed.Settings->ApplicationDeploy->Applications.push_back(kOther);
  changed.DeviceConnections->push_back(Conn("ACCC8E000009"));
  Put(changed);
  Device left = SiteDev("ACCC8E000009");
  left.IsPartOfSite = false;
  Put(left);
  Restart(nw::track::Track("stable"), false);
  StartAndWait();
  user = Get<Policy>(std::string(dsd::kUserManagedUVROPolicyID));
  system = Get<Policy>(std::string(dsd::kSystemManagedUVROPolicyID));
  EXPECT_EQ(user->Name, "User Managed UVRO Policy");
  EXPECT_EQ(user->SendToCloudDespiteHidden, true);
  EXPECT_EQ(user->Settings->ApplicationDeploy->Applications, dsd::defaultUserManagedUVROsToSlice());
  EXPECT_THAT(Connected(*user), ElementsAre("ACCC8E000001", "ACCC8E000002"));
  // The extra app moved to the system-managed policy; devices that had a
  // managed list keep it.
  EXPECT_THAT(system->Settings->ApplicationDeploy->Applications,
              ElementsAre(mk::kDiagnosticsAppID, mk::kKelAppID, kOther));
  EXPECT_THAT(*Get<Device>("ACCC8E000001")->ManagedApplications, ElementsAre(mk::kDiagnosticsAppID, mk::kKelAppID));
  // Repaired once: nothing needs a repair at the next start.
  std::vector<std::string> ids = {"ACCC8E000001", "ACCC8E000002"};
  EXPECT_FALSE(dep->isUpdateNeededForUserManagedUVROPolicy(ids));
  EXPECT_FALSE(dep->isUpdateNeededForSystemManagedUVROPolicy(ids));
  EXPECT_TRUE(dep->isUpdateNeededForUserManagedUVROPolicy({"ACCC8E000001"}));
}

TEST_F(Apps, StaleDeploymentsFailAfterTwentyMinutesAndOnlyTheirRecordsAreWritten) {
  Make();
  const auto t0 = time->Now();
  Device stored = Reachable(kDev);
  stored.ApplicationDeploys = std::vector{Record(1, st::Pending, t0), Record(2, st::Ongoing, t0),
                                          Record(3, st::Completed, t0 - 1h)};
  Put(stored);
  Device given = stored;  // what the check read
  given.NetworkStatus = nw::types::NetworkStatus::NotReachable;
  // Written meanwhile: a new pending record and a change of the device.
  stored.ApplicationDeploys->push_back(Record(4, st::Pending, t0 + 19min));
  Put(stored);

  time->Advance(20min);
  auto same = dep->failOldOngoingAndPendingApplicationDeployments(given);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same->ApplicationDeploys)[0].State, st::Pending);

  time->Advance(1s);
  auto failed = dep->failOldOngoingAndPendingApplicationDeployments(given);
  ASSERT_TRUE(failed) << failed.error().Message();
  auto now = Get<Device>(kDev);
  ASSERT_EQ(now->ApplicationDeploys->size(), 4u);
  const auto& l = *now->ApplicationDeploys;
  EXPECT_EQ(l[0].State, st::Failed);
  EXPECT_EQ(l[0].Status, "State has not changed for at least 20 minutes");
  EXPECT_EQ(l[0].StateChanged, t0);
  EXPECT_EQ(l[1].State, st::Failed);
  EXPECT_EQ(l[2].State, st::Completed);
  EXPECT_EQ(l[3].State, st::Pending);
  // The stale network status of the given record was not written back.
  EXPECT_EQ(now->NetworkStatus, nw::types::NetworkStatus::Reachable);
}

TEST_F(Apps, StateOfADeviceThatWentIsNotStored) {
  Make();
  Device gone = SiteDev("ACCC8E00DEAD");
  gone.ApplicationDeploys = std::vector{Record(1, st::Pending, time->Now())};
  LogCapture cap;
  dep->setApplicationDeployState(0, st::Ongoing, gone);
  EXPECT_FALSE(Get<Device>("ACCC8E00DEAD"));
  EXPECT_TRUE(Logged(cap, "Deploy Application -> ONGOING not stored"));
}

TEST_F(Apps, DeploymentsInterruptedByAStop) {
  recordChecks = true;
  Make();
  const auto t0 = time->Now();
  Device d = SiteDev(kDev);
  d.InstalledApplications = std::vector{Installed(1, "2.0"), Installed(2, "1.0")};
  d.ApplicationDeploys = std::vector{Record(1, st::Ongoing, t0), Record(2, st::Ongoing, t0), Record(3, st::Ongoing, t0),
                                     Record(4, st::Pending, t0)};
  Put(d);
  time->Advance(1min);
  dep->finishOngoingApplicationDeployments({d});
  auto got = Get<Device>(kDev);
  const auto& l = *got->ApplicationDeploys;
  EXPECT_EQ(l[0].State, st::Completed);
  EXPECT_EQ(l[1].State, st::Failed);
  EXPECT_EQ(l[1].Status, "Nodeward shut down during installation");
  EXPECT_EQ(l[2].State, st::Failed);
  EXPECT_EQ(l[0].StateChanged, t0 + 1min);
  EXPECT_EQ(l[3].State, st::Pending);
  auto checks = policies->Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_THAT(checks[0].first,
              ElementsAre(std::string(dsd::kUserManagedUVROPolicyID), std::string(dsd::kSystemManagedUVROPolicyID)));
  EXPECT_THAT(checks[0].second, ElementsAre(kDev));
}

TEST_F(Apps, DeployApplicationsGivesEachDeviceItsOwnApps) {
  recordChecks = true;
  Make();
  StartAndWait();  // no site devices yet: the fixed policies exist, empty
  Device a = SiteDev("ACCC8E000001"), b = SiteDev("ACCC8E000002");
  a.DesiredApplications = std::vector{Desired(kOther, "1.0"), Desired(kMotion, "4.2")};
  a.InstalledApplications = std::vector{Installed(kMotion, "4.2")};
  b.DesiredApplications = std::vector{Desired(kOther + 1, "1.0")};
  b.ManagedApplications = std::vector{mk::kKelAppID};
  Joined({a, b});
  Policy automatic = AppPolicy("auto", {600001});
  Put(automatic);

  // The nodeward's own apps are refused, and nothing is stored.
  for (int own : mk::kNodewardAppIDs) {
    auto r = dep->DeployApplications({{"ACCC8E000001", {kOther}}, {"ACCC8E000002", {own}}}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "you are not allowed to specify the application ID of the NW itself");
    EXPECT_FALSE(Get<Device>("ACCC8E000001")->SelectedApplications);
  }

  auto r = dep->DeployApplications(
      {{"ACCC8E000001", {kOther, kMotion}}, {"ACCC8E000002", {kOther + 1, 600001}}, {"ACCC8E00FFFF", {kOther}}}, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Pending, 2);  // kOther on a, kOther+1 on b; kMotion is installed at that version
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0].DeviceID, "ACCC8E00FFFF");
  auto ga = Get<Device>("ACCC8E000001"), gb = Get<Device>("ACCC8E000002");
  // kMotion is in the user-managed policy, 600001 in "auto": neither is
  // made managed; each device gets only its own new app.
  EXPECT_THAT(*ga->ManagedApplications, ElementsAre(kOther));
  EXPECT_THAT(*gb->ManagedApplications, ElementsAre(mk::kKelAppID, kOther + 1));
  ASSERT_EQ(ga->SelectedApplications->size(), 2u);
  EXPECT_EQ((*ga->SelectedApplications)[1].ID, kMotion);
  ASSERT_EQ(ga->ApplicationDeploys->size(), 1u);
  EXPECT_EQ((*ga->ApplicationDeploys)[0].State, st::Pending);
  EXPECT_FALSE((*ga->ApplicationDeploys)[0].FromVersion);
  EXPECT_FALSE((*ga->ApplicationDeploys)[0].Status);
  auto system = Get<Policy>(std::string(dsd::kSystemManagedUVROPolicyID));
  EXPECT_THAT(system->Settings->ApplicationDeploy->Applications,
              ElementsAre(mk::kDiagnosticsAppID, mk::kKelAppID, kOther, kOther + 1));
  EXPECT_EQ(Get<Policy>("auto")->Manual, true);
  EXPECT_EQ(Get<Policy>(std::string(dsd::kUserManagedUVROPolicyID))->Manual, true);
  auto checks = policies->Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_THAT(checks[0].second, ElementsAre("ACCC8E000001", "ACCC8E000002"));
  std::set<std::string> touched(checks[0].first.begin(), checks[0].first.end());
  EXPECT_EQ(touched, (std::set<std::string>{std::string(dsd::kUserManagedUVROPolicyID), "auto",
                                            std::string(dsd::kSystemManagedUVROPolicyID)}));

  // Without the system-managed policy a new managed app fails the request
  // and nothing is stored.
  {
    auto tx = store->MustBegin(true);
    Policy gone;
    gone.ID = std::string(dsd::kSystemManagedUVROPolicyID);
    tx.MustRemove(gone);
    tx.MustCommit();
  }
  auto none = dep->DeployApplications({{"ACCC8E000001", {kOther + 7}}}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "system managed app policy does not exist");
  EXPECT_THAT(*Get<Device>("ACCC8E000001")->ManagedApplications, ElementsAre(kOther));
}

TEST_F(Apps, ManagedAppsOfOneDevice) {
  cloud.supported = R"([{"id":500001,"name":"Other"}])";
  Make();
  Device d = SiteDev(kDev);
  d.ManagedApplications = std::vector{mk::kKelAppID};
  Put(d);
  auto unsupported = dep->AddManagedApplication(kDev, kOther + 1);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "app is not supported");
  ASSERT_TRUE(dep->AddManagedApplication(kDev, kOther));
  ASSERT_TRUE(dep->AddManagedApplication(kDev, kOther));  // already managed: nothing written
  EXPECT_THAT(*Get<Device>(kDev)->ManagedApplications, ElementsAre(mk::kKelAppID, kOther));
  auto missing = dep->AddManagedApplication("ACCC8E00FFFF", kOther);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("failed to get device: ", 0), 0u);
  // Removal of an app that is not installed succeeds without a device.
  ASSERT_TRUE(dep->RemoveManagedApplication(kDev, kOther));
  EXPECT_THAT(*Get<Device>(kDev)->ManagedApplications, ElementsAre(mk::kKelAppID));
  Device outside = SiteDev("ACCC8E000002");
  outside.IsPartOfSite = false;
  Put(outside);
  EXPECT_EQ(dep->RemoveManagedApplication("ACCC8E000002", kOther).error().Message(), "device not part of site");

  // Leaving an app policy clears the desired apps; the managed list only
  // when asked.
  Device withDesired = *Get<Device>(kDev);
  withDesired.DesiredApplications = std::vector{Desired(kOther, "1.0")};
  Put(withDesired);
  dep->clearApplicationRelatedFields(kDev, false);
  EXPECT_FALSE(Get<Device>(kDev)->DesiredApplications);
  EXPECT_TRUE(Get<Device>(kDev)->ManagedApplications);
  dep->clearApplicationRelatedFields(kDev, true);
  EXPECT_FALSE(Get<Device>(kDev)->ManagedApplications);
  EXPECT_TRUE(Get<Device>(kDev)->IsPartOfSite);
}

TEST_F(Apps, OperationsOnAppsOfDevicesOutOfReach) {
  cloud.supported = R"([{"id":411001,"name":"VMD","isPrebundled":true}])";
  Make();
  Device d = Reachable(kDev);
  d.InstalledApplications = std::vector{Installed(411001, "4.0")};
  Put(d);
  EXPECT_EQ(dep->RemoveApplication(kDev, 411001, false).error().Message(),
            "prebundled apps are not allowed to be removed");
  EXPECT_TRUE(dep->RemoveApplication(kDev, 411999, false));  // not installed
  EXPECT_TRUE(nw::Is(dep->SetApplicationState(kDev, 411999, "Running").error(), nw::dsdcommon::ErrAppNotInstalled));
  EXPECT_EQ(dep->SetApplicationState(kDev, 411001, "Paused").error().Message(), "unsupported application status \"Paused\"");
  EXPECT_TRUE(dep->SetApplicationState(kDev, 411001, "Idle"));  // already running
  d.NetworkStatus = nw::types::NetworkStatus::NotReachable;
  Put(d);
  EXPECT_EQ(dep->RemoveApplication(kDev, 411001, true).error().Message(), "no access to device");
  EXPECT_EQ(dep->SetApplicationState(kDev, 411001, "Stopped").error().Message(), "no access to device");
}

TEST_F(Apps, CheckOfAnAppPolicy) {
  Make();
  auto handler = dsd::newApplicationSettingsHandler(store, dep);
  Policy p = AppPolicy("p1", {kMotion});
  auto missing = handler->ExecuteCheck(ctx, "ACCC8E00FFFF", p, nw::policy::trigger::Schedule);
  EXPECT_EQ(missing.Status, nw::policy::deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_EQ(missing.Error, "Device not found");
  EXPECT_EQ(handler->ExecuteAdjust(ctx, "ACCC8E00FFFF", p, {}, nw::policy::trigger::Schedule).Error,
            "Device not found in database");

  // Not usable: the stale deployment is failed all the same.
  Device d = Reachable(kDev);
  d.IsRootPasswordNotSet = true;
  d.ApplicationDeploys = std::vector{Record(kMotion, st::Pending, time->Now() - 21min)};
  Put(d);
  auto off = handler->ExecuteCheck(ctx, kDev, p, nw::policy::trigger::Schedule);
  EXPECT_EQ(off.Status, nw::policy::deviceCheckStatus::DeviceSettingDeviceNotAvailable);
  EXPECT_EQ(off.Error, "Device not accessible");
  EXPECT_EQ((*Get<Device>(kDev)->ApplicationDeploys)[0].State, st::Failed);
  EXPECT_FALSE(handler->SettingsHasOverlap(*p.Settings, *p.Settings));
  EXPECT_EQ(handler->String(), "Application Setting");
}

TEST(PackageFileName, IsTheLastPathSegmentWithoutQuery) {
  struct Case {
    const char* url;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://dl.vexo.com/apps/fence_2_0_aarch64.eap", "fence_2_0_aarch64.eap"},
           {"https://dl.vexo.com/apps/fence.eap?X-Sig=abc&exp=1", "fence.eap"},
           {"https://dl.vexo.com/apps/fence.eap#part", "fence.eap"},
           {"https://dl.vexo.com/a?next=/b/c.eap", "a"},
       })
    EXPECT_EQ(dsd::PackageFileName(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace nwtest
