// The host's OS releases and managed apps deployed through the real device
// clients and the real download cache to a scripted host device: the
// firmware deploy record through a delivery and the next start, the rules
// that hold a release back, fetch and delivery failures; app installs,
// upgrades, configuration callbacks, starts and removals.

#include "fixture.hpp"

namespace nwtest {
namespace {

using namespace std::chrono_literals;
namespace fwstate = nw::types::firmwaredeploystate;

// Drives the OS path only: no apps are managed, and the cloud answer is keyed to the hardware and
// version of the handler being built.
class HostOS : public HostFixture {
 protected:
  // A configured handler whose OS path is `versions`.
  std::shared_ptr<mdsd::Handler> Configured(const std::vector<std::string>& versions, std::string os = "11.2.0",
                                            std::string hw = "7A1.1", bool root = false) {
    // Kept as a member because tests need the URL and hash of the releases this handler was given.
    // Each call replaces it.
    path = OSPath(versions);
    // The answer has to be in place before setupConfiguration, which queries for it.
    Cloud(json::object(), path, hw + "_" + os);
    auto o = Opts(os, hw);
    o.IsUvroRunningAsRoot = root;
    auto h = mdsd::Handler::New(o);
    auto r = h->setupConfiguration("LATEST", {}, std::nullopt, false);
    // EXPECT, as ASSERT cannot be used in a function that returns a value. After a failure the
    // handler is still returned and the test goes on.
    EXPECT_TRUE(r) << r.error().Message();
    return h;
  }
  // `i` counts within the versions passed to the latest Configured call, so URL(0) is the release
  // that is delivered first.
  std::string URL(size_t i) { return path[i]["urlToBin"].get<std::string>(); }
  json path;
};

TEST_F(HostOS, DeliveredReleaseIsCompletedByTheNextStart) {
  // From 7.40 on the delivered release is committed first.
  for (auto [from, commits] : std::vector<std::pair<std::string, int>>{{"11.2.0", 1}, {"7.30.1", 0}}) {
    SCOPED_TRACE(from);
    // The rounds share one device record. The version is set for this round and the completed
    // record of the one before is removed.
    Device d = Host();
    d.FirmwareVersion = from;
    d.FirmwareDeploy.reset();
    Put(d);
    host.commits = 0;
    // The handler is built for 11.2.0 in both rounds, while the record may say 7.30.1. FromVersion
    // below follows the record.
    auto h = Configured({"11.5.0", "12.1.0"});
    // No maintenance window is configured, so the cycle is forced. The force is used up by the
    // delivery, as the next check shows.
    h->SetForceUpdate();
    h->deployDeviceSoftware();
    EXPECT_FALSE(h->ForceUpdateIsSet());
    // Two releases are on the path but one image is sent: an upgrade goes one step per restart.
    ASSERT_EQ(host.firmwareUploads.size(), 1u);
    host.firmwareUploads.clear();
    auto fw = *Host().FirmwareDeploy;
    EXPECT_EQ(*fw.State, fwstate::Sending);
    EXPECT_EQ(fw.FromVersion, from);
    EXPECT_EQ(fw.ToVersion, "11.5.0");
    EXPECT_EQ(fw.TargetVersion, "");
    EXPECT_EQ(fw.Type, nw::types::firmwaredeploymenttype::Upgrade);
    ASSERT_TRUE(fw.StartTime);

    // The process restarts on the new release.
    auto after = Make("11.5.0");
    // The running version equals the record's ToVersion, 11.5.0, so the upgrade counts as done and
    // its release leaves the path.
    after->finalizeOngoingVexoOSUpgrade();
    EXPECT_EQ(*Host().FirmwareDeploy->State, fwstate::Completed);
    EXPECT_EQ(host.commits, commits);
    // Read by a new handler, so the shortened path is known to be stored. 12.1.0 is now in front
    // and is the next step.
    auto stored = Make("11.5.0")->Configuration();
    ASSERT_TRUE(stored && stored->DesiredVexoOS);
    ASSERT_EQ(stored->DesiredVexoOS->size(), 1u);
    EXPECT_EQ(stored->DesiredVexoOS->front().Version, "12.1.0");
  }
}

TEST_F(HostOS, RestartOnAnotherVersionFailsTheRecordAndBlocksTheRelease) {
  auto h = Configured({"11.5.0"});
  h->SetForceUpdate();
  h->deployDeviceSoftware();
  ASSERT_EQ(*Host().FirmwareDeploy->State, fwstate::Sending);
  // The process comes back still on 11.2.0 although 11.5.0 was sent, so the record cannot be
  // completed.
  auto after = Make("11.2.0");
  after->finalizeOngoingVexoOSUpgrade();
  EXPECT_EQ(*Host().FirmwareDeploy->State, fwstate::Failed);
  // The failed release stays on the path. It is held back by a separate block, which force
  // overrides.
  EXPECT_EQ(after->Configuration()->DesiredVexoOS->size(), 1u);
  EXPECT_FALSE(after->shouldDeployFirmware());
  after->SetForceUpdate();
  EXPECT_TRUE(after->shouldDeployFirmware());
  // The block lives as long as the process.
  EXPECT_TRUE(Make("11.2.0")->shouldDeployFirmware());
}

TEST_F(HostOS, RulesThatHoldAReleaseBack) {
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::string os, hw;
    // `want` is the decision and `forceAfter` says whether the force flag is still set once the
    // decision was made.
    bool root, force, want, forceAfter;
  };
  // Force is given up when nothing is desired, and when root bars the step to 12. It is kept when
  // the host already runs the release and for hardware that is never upgraded. Running as root
  // still allows 11.11.57.1.
  for (const auto& c : std::vector<Case>{
           {"due", {"11.5.0"}, "11.2.0", "7A1.1", false, false, true, false},
           {"already there: force stays", {"11.5.0"}, "11.5.0", "7A1.1", false, true, false, true},
           {"nothing desired: force cleared", {}, "11.2.0", "7A1.1", false, true, false, false},
           {"never-upgrade hardware, even forced", {"11.5.0"}, "11.2.0", "1A0.2", false, true, false, true},
           {"as root never to 12.", {"12.1.0"}, "11.2.0", "7A1.1", true, true, false, false},
           {"as root to 11.11.57.1", {"11.11.57.1"}, "11.2.0", "7A1.1", true, false, true, false},
       }) {
    SCOPED_TRACE(c.name);
    auto h = Configured(c.path, c.os, c.hw, c.root);
    if (c.force) h->SetForceUpdate();
    EXPECT_EQ(h->shouldDeployFirmware(), c.want);
    // Checked after the decision because shouldDeployFirmware may itself clear the flag.
    EXPECT_EQ(h->ForceUpdateIsSet(), c.forceAfter);
  }
}

// Calls deployFirmware directly, so window, force, block and back-off play no part and only the
// attempts within one deployment are counted.
TEST_F(HostOS, FetchAndDeliveryFailures) {
  struct Case {
    const char* name;
    int downloadStatus;
    std::string deviceAnswer;
    int downloads;  // requests of the file over the deployment
    nw::types::FirmwareDeployState state;
    const char* category;
    bool unpublished;
    int commits;
  };
  // The download count shows what happens to the cached file. A refused image is deleted, so each
  // of the ten attempts fetches it again; after a failed flash it is kept and one fetch serves
  // them all. Inactive firmware leads to a commit per attempt, hence ten commits.
  for (const auto& c : std::vector<Case>{
           {"download fails every time", 500, "OK", 10, fwstate::Failed, "NOT_RETRIEVED", false, 0},
           {"unpublished: one attempt", 404, "OK", 1, fwstate::Retry, "NOT_RETRIEVED", true, 0},
           {"image refused: the cached file goes", 200, "Error: Firmware image does not match this device.", 10,
            fwstate::Failed, "NOT_DELIVERED", false, 0},
           {"flash fails: the cached file stays", 200, "Error: Flash failed", 1, fwstate::Failed, "NOT_DELIVERED", false,
            0},
           {"inactive firmware is committed", 200, "Error: Current firmware is not active.", 1, fwstate::Failed,
            "NOT_DELIVERED", false, 10},
       }) {
    SCOPED_TRACE(c.name);
    host.firmwareAnswer = c.deviceAnswer;
    host.commits = 0;
    auto h = Configured({"11.5.0"});
    // Has to follow Configured, since the URL is taken from the path set there.
    downloads.files[URL(0)].status = c.downloadStatus;
    downloads.requests.clear();
    (void)cache->DeleteFirmwareCacheFile(path[0]["hash"].get<std::string>());  // a case starts uncached
    auto r = h->deployFirmware(Host());
    ASSERT_FALSE(r);
    // A release that is gone from the server has its own error, so a caller can block the version
    // and need not keep trying.
    EXPECT_EQ(Is(r.error(), mdsd::ErrFirmwareUnpublished), c.unpublished) << r.error().Message();
    EXPECT_EQ(downloads.Requests(URL(0)), c.downloads);
    EXPECT_EQ(host.commits, c.commits);
    auto fw = *Host().FirmwareDeploy;
    EXPECT_EQ(*fw.State, c.state);
    EXPECT_EQ(*fw.StatusCategory, c.category);
    // The recorded status is part of the returned error, so the device record and the caller tell
    // the same story.
    EXPECT_NE(r.error().Message().find(*fw.Status), std::string::npos) << *fw.Status;
  }
}

TEST_F(HostOS, AFailureBacksOffAnHourAnUnpublishedReleaseIsBlocked) {
  auto h = Configured({"11.5.0"});
  downloads.files[URL(0)].status = 500;
  h->SetForceUpdate();
  h->deployDeviceSoftware();
  // One deployment makes ten attempts, so the counts below move in tens while the download fails
  // with 500.
  EXPECT_EQ(downloads.Requests(URL(0)), 10);
  h->SetForceUpdate();  // force does not lift the back-off
  h->deployDeviceSoftware();
  EXPECT_EQ(downloads.Requests(URL(0)), 10);
  // Exactly one hour is enough; the end of the back-off counts as over.
  time->Advance(1h);
  h->SetForceUpdate();
  h->deployDeviceSoftware();
  EXPECT_EQ(downloads.Requests(URL(0)), 20);

  // Unpublished: no back-off, but the version is blocked unless forced.
  h = Configured({"11.5.0"});
  downloads.files[URL(0)].status = 404;
  // A window that is always open lets cycles run without force. Only the block can then explain
  // why the second one fetches nothing.
  nw::types::MaintenanceWindow always;
  always.ASAP = true;
  ASSERT_TRUE(h->storeMaintenanceWindow(always));
  h->deployDeviceSoftware();
  // 20 requests so far plus a single attempt, as a 404 is not retried. That this handler fetches
  // at once, with no time passed since the last failure, shows that the back-off belonged to the
  // earlier handler.
  EXPECT_EQ(downloads.Requests(URL(0)), 21);
  h->deployDeviceSoftware();
  EXPECT_EQ(downloads.Requests(URL(0)), 21);
  h->SetForceUpdate();
  h->deployDeviceSoftware();
  // Force lifts the block for another try, which again costs one request.
  EXPECT_EQ(downloads.Requests(URL(0)), 22);
}

TEST_F(HostOS, UnreachableHostGetsNothingAndDowngradesAreRefused) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto h = Configured({"11.5.0"});
    Device d = Host();
    // Each round spoils one of the three conditions and leaves the other two good, so each is
    // shown to be enough to stop the delivery.
    if (i == 0) d.IsPartOfSite = false;
    if (i == 1) d.NetworkStatus = nw::types::NetworkStatus::NotReachable;
    if (i == 2) d.CredentialsStatus = false;
    Put(d);
    // Cleared after the setup, so that only requests made by the cycle are seen.
    host.paths.clear();
    h->SetForceUpdate();
    h->deployDeviceSoftware();
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(host.paths.empty()) << host.paths.front();
    // The record outlives the round; without this the next one would start with two conditions
    // spoiled.
    d.IsPartOfSite = true;
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    Put(d);
  }
  auto h = Configured({"11.5.0"});
  Device d = Host();
  // Changed in the local copy and not stored: deployFirmware judges by the record it is handed.
  d.FirmwareVersion = "11.6.0";
  auto r = h->deployFirmware(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "downgrading firmware is not supported, current firmware 11.6.0, desired 11.5.0");
  // The refusal comes before a deploy record is written, so a downgrade leaves no failed upgrade
  // behind.
  EXPECT_FALSE(Host().FirmwareDeploy);
}

// --- apps ---------------------------------------------------------------------------

class HostApps : public HostFixture {
 protected:
  // The IDs to manage are the keys of `appInfo`, so each requested app has its info in the answer.
  // Releases are not passed here, which is why the tests call Package first.
  std::shared_ptr<mdsd::Handler> Configured(const json& appInfo, std::optional<nw::types::MaintenanceWindow> w = {}) {
    std::vector<int64_t> ids;
    for (const auto& [k, v] : appInfo.items()) ids.push_back(std::stoll(k));
    Cloud(appInfo);
    auto h = Make();
    auto r = h->setupConfiguration("LATEST", ids, w, true);
    EXPECT_TRUE(r) << r.error().Message();
    return h;
  }
  // Empty when the host has no record for the app, which covers a device without any app records
  // at all.
  std::optional<nw::types::ApplicationDeployment> Record(int id) {
    auto d = Host();
    if (d.ApplicationDeploys)
      for (const auto& a : *d.ApplicationDeploys)
        if (a.ID == id) return a;
    return std::nullopt;
  }
  // One entry per installed app, such as "alpha 2.0 Running;", in the host's own order. An empty
  // string means that no app is installed.
  std::string Apps() {
    std::string out;
    for (const auto& a : host.apps) out += a.name + " " + a.version + " " + a.status + ";";
    return out;
  }
};

TEST_F(HostApps, FirstInstallUploadsStartsConfiguresAndCompletes) {
  Package(500001, "alpha", "2.0");
  auto h = Configured({{"500001", {{"name", "Alpha"}}}});
  int configured = 0;
  h->RegisterAppConfigCallback(500001, [&](const nw::dsdcommon::AppConfigParams&) -> nw::Result<void> {
    ++configured;
    return {};
  });
  // Moves the clock away from the time of the setup, so the start time checked below can only stem
  // from the deployment.
  time->Advance(90s);
  ASSERT_TRUE(h->deployAndStartApplications(true, true, std::nullopt));
  EXPECT_EQ(host.uploads, std::vector<std::string>{"alpha.eap"});
  EXPECT_EQ(Apps(), "alpha 2.0 Running;");
  EXPECT_EQ(configured, 1);
  auto rec = *Record(500001);
  EXPECT_EQ(rec.State, "COMPLETED");
  // A first install has no earlier version; the upgrade further down records 2.0 here.
  EXPECT_FALSE(rec.FromVersion);
  EXPECT_EQ(rec.ToVersion, "2.0");
  EXPECT_EQ(rec.Status, "");
  EXPECT_EQ(rec.StartTime, time->Now());
  // Read back through a new handler, to show that the installed version and state are stored and
  // not just held in memory.
  auto stored = Make()->Configuration()->ManagedApplications->at("500001").Info;
  EXPECT_EQ(stored.CurrentVersion, "2.0");
  EXPECT_EQ(stored.DeploymentState, "COMPLETED");

  // A new release: an upgrade, not a first install.
  Package(500001, "alpha", "2.1");
  Cloud({{"500001", {{"name", "Alpha"}}}});
  // The handler learns of 2.1 only by asking again. Changing the cloud's answer alone does not
  // alter what it wants to install.
  ASSERT_TRUE(h->updateManagedInfoFromCloud({500001}, true));
  ASSERT_TRUE(h->deployAndStartApplications(false, false, std::nullopt));
  EXPECT_EQ(Apps(), "alpha 2.1 Running;");
  // Still 1: configuration belongs to a first install, and an upgrade does not call back.
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(Record(500001)->FromVersion, "2.0");
  // Nothing left to do.
  EXPECT_TRUE(h->getApplicationsCurrentNotTarget().empty());
}

TEST_F(HostApps, AFailedConfigurationRemovesTheAppAndInstallsItOnceMore) {
  Package(500001, "alpha", "2.0");
  for (bool failFast : {true, false}) {
    SCOPED_TRACE(failFast);
    // Each round has to begin with a host without the app, or the second would find what the first
    // left behind.
    host.apps.clear();
    host.uploads.clear();
    host.commands.clear();
    auto h = Configured({{"500001", {{"name", "Alpha"}}}});
    int calls = 0;
    // Fails every time with fail-fast, only the first time without.
    h->RegisterAppConfigCallback(500001, [&, failFast](const nw::dsdcommon::AppConfigParams&) -> nw::Result<void> {
      if (++calls == 1 || failFast) return nw::Err("no account");
      return {};
    });
    auto r = h->deployAndStartApplications(true, failFast, std::nullopt);
    // The app is uploaded, its configuration fails, it is removed and uploaded once more. Both
    // rounds go this far, and the second callback decides the outcome.
    EXPECT_EQ(host.uploads.size(), 2u);
    EXPECT_EQ(calls, 2);
    if (failFast) {
      ASSERT_FALSE(r);
      // The text nests from the outside in: the retry, the callback's own reason, then the general
      // error. The record below keeps a short status without the reason.
      EXPECT_EQ(r.error().Message(),
                "failed to deploy app 500001 on retry after config error: application (500001) configuration error "
                "(no account): configuration error");
      EXPECT_EQ(Apps(), "");
      // One removal per failed configuration, so an app that could not be configured is not left
      // on the host.
      EXPECT_THAT(host.Commands(), ::testing::Contains("remove alpha").Times(2));
      EXPECT_EQ(Record(500001)->State, "FAILED");
      EXPECT_EQ(Record(500001)->Status, "application configuration error");
    } else {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Apps(), "alpha 2.0 Running;");
      EXPECT_EQ(Record(500001)->State, "COMPLETED");
    }
  }
}

TEST_F(HostApps, FailedUploadsHoldTheAppBackForADay) {
  Package(500001, "alpha", "2.0");
  auto h = Configured({{"500001", {{"name", "Alpha"}}}});
  // As many failures as there are attempts, so the first run uses them up and a fourth upload
  // would succeed.
  host.uploadFailures = 3;
  auto r = h->deployAndStartApplications(false, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to get or send application: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(host.uploads.size(), 3u);  // the attempts
  EXPECT_EQ(Record(500001)->Status, "failed to get or send application");
  time->Advance(23h);
  (void)h->deployAndStartApplications(false, false, std::nullopt);
  // At 23 hours the app is still held back and not a single upload is tried; the hour added next
  // makes it exactly 24, which is enough.
  EXPECT_EQ(host.uploads.size(), 3u);
  time->Advance(1h);
  ASSERT_TRUE(h->deployAndStartApplications(false, false, std::nullopt));
  EXPECT_EQ(host.uploads.size(), 4u);
  EXPECT_EQ(Apps(), "alpha 2.0 Running;");
}

TEST_F(HostApps, WhetherAnAppIsDeployed) {
  nw::types::MaintenanceWindow evening;  // 20:00 to 22:00; the clock says 09:00
  evening.StartHour = 20;
  evening.Duration = 2;
  evening.WeekInterval = 1;
  auto h = Configured(json::object(), evening);
  const auto now = time->Now();
  // Builds an app whose desired release is fixed at 2.0, so an installed 1.0 means an upgrade and
  // 3.0 a downgrade.
  auto app = [&](bool disruptive, bool downgrade, std::optional<std::string> installed, std::string state = "",
                 nw::Nanos failedAgo = {}) {
    mdsd::managedApplication a;
    a.Name = "alpha";
    a.IsDisruptive = disruptive;
    a.AllowDowngrade = downgrade;
    a.Info.CurrentVersion = installed;
    a.Info.DeploymentState = state;
    // The difference is converted to the time point's own duration, since nanoseconds may be finer
    // than it can hold.
    a.Info.DeploymentStateChanged = now - std::chrono::duration_cast<nw::TimePoint::duration>(failedAgo);
    a.DesiredRelease.Version = "2.0";
    return a;
  };
  struct Case {
    const char* name;
    mdsd::managedApplication app;
    bool force;
    std::optional<nw::TimePoint> at;
    bool want;
  };
  // The clock says 09:00, so 11 hours and 30 minutes later is 20:30, inside the window. The
  // failures at 23 and 25 hours lie on either side of the one-day hold. Force overrides the window
  // and the hold, but not the ban on downgrades.
  for (const auto& c : std::vector<Case>{
           {"disruptive outside the window", app(true, false, "1.0"), false, std::nullopt, false},
           {"disruptive, forced", app(true, false, "1.0"), true, std::nullopt, true},
           {"disruptive inside the window", app(true, false, "1.0"), false, now + 11h + 30min, true},
           {"no downgrade below the installed", app(false, false, "3.0"), true, std::nullopt, false},
           {"downgrade allowed", app(false, true, "3.0"), false, std::nullopt, true},
           {"failed 23 hours ago", app(false, false, "1.0", "FAILED", 23h), false, std::nullopt, false},
           {"failed 25 hours ago", app(false, false, "1.0", "FAILED", 25h), false, std::nullopt, true},
           {"failed recently, forced", app(false, false, "1.0", "FAILED", 1h), true, std::nullopt, true},
       }) {
    EXPECT_EQ(h->shouldDeployApplication(c.force, c.at, c.app), c.want) << c.name;
  }
  h->SetForceUpdate();
  // The handler's own flag works like the argument: this app is disruptive outside the window and
  // failed an hour ago, and it is still deployed.
  EXPECT_TRUE(h->shouldDeployApplication(false, std::nullopt, app(true, false, "1.0", "FAILED", 1h)));
}

TEST_F(HostApps, PrebundledStoppedAndRemovedApps) {
  // Installed in 1.0 and stopped, while the cloud offers 1.5, so both the upgrade that must not
  // happen and the start that must are there to be seen.
  host.apps = {{"objectanalytics", "Object Analytics", "1.0", 411002, "Stopped"}};
  Package(411002, "objectanalytics", "1.5");
  Package(500001, "alpha", "2.0");
  auto h = Configured({{"411002", {{"name", "Object Analytics"}}}, {"500001", {{"name", "Alpha"}}}});
  EXPECT_EQ(h->getApplicationsCurrentNotTarget(), std::vector<int64_t>{500001});
  // The prebundled app is never uploaded, but a stopped one is started.
  host.startKeepsStopped = true;
  auto r = h->deployAndStartApplications(true, true, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to ensure app is running: [MDSD] app alpha has the wrong state Stopped even after a successful "
            "start request");
  // The upload worked but the app does not run, so its record is neither completed nor failed.
  EXPECT_EQ(Record(500001)->State, "ONGOING");
  EXPECT_EQ(host.uploads, std::vector<std::string>{"alpha.eap"});
  host.startKeepsStopped = false;
  host.commands.clear();
  ASSERT_TRUE(h->startManagedApplications());
  // The order of the two starts is left open. Nothing is uploaded again, as only the start was
  // missing.
  EXPECT_THAT(host.Commands(), ::testing::UnorderedElementsAre("start objectanalytics", "start alpha"));

  EXPECT_EQ(h->RemoveApplication(0).error().Message(), "not supported to remove app ID 0");
  host.commands.clear();
  // Removing an app that is not there succeeds and sends the device no command, so a caller need
  // not check first.
  EXPECT_TRUE(h->RemoveApplication(700001));  // not installed
  EXPECT_TRUE(host.Commands().empty());
  ASSERT_TRUE(h->RemoveApplication(500001));
  EXPECT_EQ(host.Commands(), std::vector<std::string>{"remove alpha"});
  // The app stays in the configuration but counts as not installed.
  EXPECT_FALSE(h->Configuration()->ManagedApplications->at("500001").Info.CurrentVersion);
}

TEST_F(HostApps, TheOldUpgraderGoesBeforeTheNewOneIsAFirstInstall) {
  const int upgrader = nw::types::makers::kNodewardUpgraderAppID;
  // Old and new upgrader share the application ID and the package name; the nice name is what
  // tells them apart.
  host.apps = {{"nwupgrader", std::string(mdsd::kOldUpgraderNiceName), "1.0", upgrader, "Running"}};
  Package(upgrader, "nwupgrader", "2.0", "Vexo Nodeward Upgrader");
  auto h = Configured({{std::to_string(upgrader), {{"name", "Upgrader"}}}});
  int configured = 0;
  h->RegisterAppConfigCallback(upgrader, [&](const nw::dsdcommon::AppConfigParams&) -> nw::Result<void> {
    ++configured;
    return {};
  });
  ASSERT_TRUE(h->deployAndStartApplications(true, true, std::nullopt));
  EXPECT_EQ(host.Commands().front(), "remove nwupgrader");
  EXPECT_EQ(Apps(), "nwupgrader 2.0 Running;");
  // The callback runs for first installs and not for upgrades, so one call shows that the new
  // upgrader was not treated as an upgrade of the old.
  EXPECT_EQ(configured, 1);
}

}  // namespace
}  // namespace nwtest
