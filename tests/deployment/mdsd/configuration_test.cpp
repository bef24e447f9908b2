// The managed deployment's configuration over a real store, with a
// scripted mutual-TLS publisher: the cloud query and its answers, the merge,
// the pending software summary, the stored form as sqlite3 and jq read it,
// reading it back, and the maintenance window.

#include "fixture.hpp"

namespace nwtest {
namespace {

using nw::types::Policy;

// Handlers here run as hardware 7A1 on 11.2.0, so an answer has to carry the entry "7A1_11.2.0" to
// be found.
class Configuration : public HostFixture {
 protected:
  // A new handler loads its configuration from the store. Calling this twice in a test therefore
  // shows what was persisted, as opposed to what the first handler held in memory.
  std::shared_ptr<mdsd::Handler> Make(nw::track::Track track = nw::track::Track("stable")) {
    auto o = Opts("11.2.0", "7A1");
    o.Track = track;
    return mdsd::Handler::New(o);
  }
};

TEST_F(Configuration, QueryAnswersAndMerge) {
  // A track with a suffix is sent joined by a hyphen, "experimental-x", and appears in that form
  // in the error text too.
  auto h = Make(nw::track::Track("experimental", "x"));
  struct Case {
    const char* name;
    json answer;
    std::vector<int64_t> ids;
    // With the flag off only the number of app infos is compared with the number of IDs; with it
    // on, each requested ID must itself be present.
    bool allApps;
    const char* error;  // "" for success
  };
  const json two = {{"414120", {{"name", "Diagnostics"}}}, {"500001", {{"name", "Other"}, {"isDisruptive", true}}}};
  // The last two cases share one answer. It holds infos for 414120 and 9 while 414120 and 500001
  // were asked for: two for two, so the count passes, and only the flag reveals that 500001 is
  // missing.
  const std::vector<Case> cases = {
      {"no entry for the host's OS version", json{{"deviceSoftware", {{"7A1_11.1.0", json::object()}}}, {"appInfo", two}},
       {414120}, false, "missing software info for device: 7A1 in response"},
      {"fewer app infos than asked", Answer({{"414120", {{"name", "D"}}}}, json::object()), {414120, 500001}, false,
       "failed to get app info for some applications: [414120 500001], {\"414120\":{\"name\":\"D\"}}"},
      {"one asked missing, flag off", Answer({{"414120", {{"name", "D"}}}, {"9", {{"name", "N"}}}}, json::object()),
       {414120, 500001}, false, ""},
      {"one asked missing, flag on", Answer({{"414120", {{"name", "D"}}}, {"9", {{"name", "N"}}}}, json::object()),
       {414120, 500001}, true, "app ID 500001 not in response (hwid:7A1, fw:11.2.0 track:experimental-x fw rule:LATEST)"},
  };
  publisher->answer = Answer(two, json::object()).dump();
  // Has to come first: updateManagedInfoFromCloud takes no rule and sends the one stored here,
  // which is why "LATEST" turns up in the errors and in the query.
  ASSERT_TRUE(h->setupConfiguration("LATEST", {}, std::nullopt, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher->answer = c.answer.dump();
    auto r = h->updateManagedInfoFromCloud(c.ids, c.allApps);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
  // The query as sent.
  auto sent = publisher->sent.back();
  // The environment placeholder is still in the URL when the publisher gets it; the handler does
  // not fill it in.
  EXPECT_EQ(sent.URL, "https://manageddevice.{env}.test/get-managed-device-info");
  EXPECT_EQ(sent.Method, "POST");
  EXPECT_EQ(sent.ContentType, "application/json");
  EXPECT_FALSE(sent.Gzip);
  // Both sides are parsed, so the order of the object's keys does not matter, but that of the app
  // IDs does.
  EXPECT_EQ(json::parse(sent.Data), json::parse(R"({"dvTrack":"experimental-x","vexoOsPolicyRule":"LATEST",
    "appIds":[414120,500001],"setup":[{"hardwareId":"7A1","vexoOsVersion":"11.2.0","soc":"artpec-8"}]})"));
  for (int status : {500, 404}) {
    publisher->status = status;
    EXPECT_EQ(h->updateManagedInfoFromCloud({}, false).error().Message(), "unexpected status code: " + std::to_string(status));
  }
  // The status must be 200 again, or the status error would be returned before the body is
  // decoded.
  publisher->status = 200;
  publisher->answer = "<html>";
  EXPECT_EQ(h->updateManagedInfoFromCloud({}, false).error().Message().rfind("json decode error: ", 0), 0u);
}

TEST_F(Configuration, MergeKeepsWhatIsInstalledAndThePrebundledRuleIsOurs) {
  auto h = Make();
  // The cloud's prebundled flags are the reverse of what the handler ends up with: 500001 claims
  // to be prebundled and 411002 claims not to be. The checks below pass only if the handler
  // ignores the flag and decides by itself.
  publisher->answer = Answer({{"500001", {{"name", "Other"}, {"isDisruptive", true}, {"isPrebundled", true}}},
                              {"411002", {{"name", "Object Analytics"}, {"isPrebundled", false}}}},
                             {{"500001", Release(7, "2.0")}})
                          .dump();
  ASSERT_TRUE(h->setupConfiguration("LATEST", {500001, 411002}, std::nullopt, true));
  auto cfg = *h->Configuration();
  // A copy of its own, because `cfg` is edited and reassigned further down.
  const auto apps = *cfg.ManagedApplications;
  EXPECT_FALSE(apps.at("500001").IsPrebundled);
  EXPECT_TRUE(apps.at("411002").IsPrebundled);
  EXPECT_EQ(apps.at("411002").DesiredRelease, mdsd::applicationReleaseInfo{});  // no release in the answer
  EXPECT_EQ(apps.at("500001").DesiredRelease.Version, "2.0");
  // The summary names the last OS release and the disruptive app.
  auto host = Host();
  ASSERT_TRUE(host.DeviceSoftwareUpdate);
  // The answer offers two OS releases. The summary names the end of the path, 12.1.0, even though
  // an upgrade delivers the first one first.
  EXPECT_EQ(host.DeviceSoftwareUpdate->Firmware->Version, "12.1.0");
  // 411002 is left out: it has no release in the answer and is not marked as disruptive.
  ASSERT_EQ(host.DeviceSoftwareUpdate->Apps.size(), 1u);
  EXPECT_EQ(host.DeviceSoftwareUpdate->Apps[0].AppID, 500001);

  // An installed state survives a merge (written as the app path stores
  // it, read back by the next handler); an app the answer drops stays; the
  // OS list is replaced, also by an empty one.
  (*cfg.ManagedApplications)["500001"].Info.CurrentVersion = "2.0";
  // Writes the edited copy straight to the store. The existing handler does not learn of it, hence
  // the new one on the next line.
  ASSERT_TRUE(mdsd::saveConfigurationNoLock(*db, &cfg));
  h = Make();
  // Written out by hand because this answer needs an empty upgrade path. The release ID moves from
  // 7 to 8 while the version stays at 2.0.
  publisher->answer = json{{"deviceSoftware",
                            {{"7A1_11.2.0", {{"upgradePaths", json::array()}, {"appReleases", {{"500001", Release(8, "2.0")}}}}}}},
                           {"appInfo", {{"500001", {{"name", "Renamed"}, {"isDisruptive", true}}}}}}
                          .dump();
  ASSERT_TRUE(h->updateManagedInfoFromCloud({500001}, false));
  cfg = *h->Configuration();
  EXPECT_EQ(cfg.ManagedApplications->at("500001").Name, "Renamed");
  // The name and the release come from the new answer, while what is known about the installed app
  // is kept. Losing it would make an installed app look like a missing one.
  EXPECT_EQ(cfg.ManagedApplications->at("500001").Info.CurrentVersion, "2.0");
  EXPECT_EQ(cfg.ManagedApplications->at("500001").DesiredRelease.ReleaseID, 8);
  EXPECT_TRUE(cfg.ManagedApplications->contains("411002"));
  EXPECT_TRUE(cfg.DesiredVexoOS->empty());
  // Nothing pending any more: the summary is cleared.
  EXPECT_FALSE(Host().DeviceSoftwareUpdate);
}

TEST_F(Configuration, StoredFormReadBackAndNoKeyInTheLog) {
  // Must exist before the handler does, so that the messages of its construction and of the whole
  // setup are searched for the keys.
  LogCapture cap;
  auto h = Make();
  publisher->answer =
      Answer({{"500001", {{"name", "Other"}, {"isDisruptive", true}}}}, {{"500001", Release(7, "2.0")}}).dump();
  // 22:00 for four hours runs past midnight and ends at 02:00, in each week.
  nw::types::MaintenanceWindow w;
  w.StartHour = 22;
  w.Duration = 4;
  w.WeekInterval = 1;
  ASSERT_TRUE(h->setupConfiguration("LATEST", {500001}, w, true));
  // The window is kept twice, in the device record and in the configuration, and the test checks
  // both places.
  EXPECT_EQ(Host().MaintenanceWindow->StartHour, 22);
  for (const auto& m : cap.Messages()) {
    EXPECT_EQ(m.find("app-download-key"), std::string::npos) << m;
    EXPECT_EQ(m.find("os-download-key"), std::string::npos) << m;
  }
  // Shows that the answer was logged with its keys masked. Without this line a handler that logged
  // nothing would pass the two checks above.
  EXPECT_TRUE(!cap.Find(nw::log::LogLevel::Debug, "*REDACTED*").empty());

  if (!HaveTool("sqlite3") || !HaveTool("jq")) NW_PEER_MISSING("sqlite3 or jq missing");
  int status = 0;
  // Reads the row with tools that share no code with the handler. `keys_unsorted` gives the fields
  // in the order they were stored, whereas `keys` would sort them and hide a change of order.
  auto out = nwtest::Run("sqlite3 " + ShellQuote(dir.File("nodeward.sqlite3")) +
                     " \"SELECT CAST(value AS TEXT) FROM bucket WHERE key='DSD.Configuration'\" | jq -c "
                     "'[keys_unsorted, (.ManagedApplications | keys), .ManagedApplications[\"500001\"].Info.CurrentVersion, "
                     ".DesiredVexoOS[1].Version, .MaintenanceWindow.start_hour]'",
                 &status);
  ASSERT_EQ(status, 0) << out;
  // In order: the top-level fields as stored, the one managed app, null because nothing is
  // installed yet, the second OS release and the start hour.
  EXPECT_EQ(out, "[[\"FwTargetRule\",\"DesiredVexoOS\",\"ManagedApplications\",\"MaintenanceWindow\"],[\"500001\"],null,"
                 "\"12.1.0\",22]\n");

  // A new handler (the next start) reads it back.
  auto again = Make();
  // An unreadable value and an absent one both leave Configuration() empty; this flag tells them
  // apart.
  ASSERT_FALSE(again->HasUnreadableConfiguration());
  auto cfg = again->Configuration();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->FwTargetRule, "LATEST");
  // The key is masked in the log only. The stored copy has to stay complete, or a restarted
  // process could not download the package.
  EXPECT_EQ(cfg->ManagedApplications->at("500001").DesiredRelease.APIKeyToBin, "app-download-key");
  EXPECT_EQ(cfg->DesiredVexoOS->size(), 2u);

  // Clearing the window clears it on the device and in the configuration.
  ASSERT_TRUE(again->storeMaintenanceWindow(std::nullopt));
  EXPECT_FALSE(Host().MaintenanceWindow);
  EXPECT_FALSE(again->Configuration()->MaintenanceWindow);
  nw::types::MaintenanceWindow bad;
  // A window given directly is refused when its interval is out of range, whereas one migrated
  // from a schedule is brought into range, 7 becoming 4.
  bad.WeekInterval = 7;
  EXPECT_EQ(again->storeMaintenanceWindow(bad).error().Message(), "invalid weekly interval (7) must be 1-4");

  // A stored value that does not decode is reported and never written over.
  {
    auto tx = db->MustBegin(true);
    // Unterminated JSON with a number where a string belongs, written past the handler as a
    // damaged store would hold it.
    ASSERT_TRUE(tx.SetValue(mdsd::kConfigurationKey, "{\"FwTargetRule\": 5"));
    tx.MustCommit();
  }
  LogCapture broken;
  auto unreadable = Make();
  EXPECT_TRUE(unreadable->HasUnreadableConfiguration());
  EXPECT_FALSE(unreadable->Configuration());
  EXPECT_FALSE(broken.Find(nw::log::LogLevel::Error, "does not decode").empty());
  // Setup has to fail here: succeeding would replace the stored value, which the read below
  // expects to find unchanged to the byte.
  EXPECT_FALSE(unreadable->setupConfiguration("LATEST", {}, std::nullopt, false));
  auto tx = db->MustBegin(false);
  EXPECT_EQ(*tx.GetValue(mdsd::kConfigurationKey), "{\"FwTargetRule\": 5");
  tx.MustRollback();
}

// Needs no fixture, since the conversion depends on the schedule alone.
TEST(Migration, WindowFromSchedule) {
  auto schedule = [](unsigned from, unsigned fromMin, unsigned to, unsigned toMin, int weeks) {
    nw::types::IntervalSchedule s;
    s.Start = {from, fromMin};
    s.End = {to, toMin};
    s.WeekInterval = weeks;
    s.Weekdays = {1, 3};
    return s;
  };
  struct Case {
    nw::types::IntervalSchedule in;
    int start, duration, weeks;
  };
  // Only the hours count and minutes are dropped. From 22:00 to 2:30 gives 2 - 22 + 24 = 4 hours;
  // 3:15 to 4:00 gives 1; 10:00 to 10:30 gives 0, which the conversion lets through and storing
  // later refuses. The week interval is held within 1 to 4, so 0 becomes 1 and 7 becomes 4.
  for (const auto& c : std::vector<Case>{{schedule(22, 0, 2, 30, 0), 22, 4, 1},
                                         {schedule(3, 15, 4, 0, 1), 3, 1, 1},
                                         {schedule(10, 0, 10, 30, 3), 10, 0, 3},
                                         {schedule(0, 0, 23, 59, 7), 0, 23, 4}}) {
    auto w = mdsd::WindowFromSchedule(c.in);
    EXPECT_EQ(w.StartHour, c.start);
    EXPECT_EQ(w.Duration, c.duration);
    EXPECT_EQ(w.WeekInterval, c.weeks);
    EXPECT_EQ(w.Weekdays, (std::vector<int>{1, 3}));
    EXPECT_FALSE(w.ASAP);
  }
  // Without a schedule there is nothing to wait for, so updates may go at any time.
  EXPECT_TRUE(mdsd::WindowFromSchedule(std::nullopt).ASAP);
}

TEST_F(Configuration, RulesMigrateByTable) {
  // Names are matched exactly: the lower-case spelling is unknown and falls back to LTS. The
  // recommended rule also gives LTS, but only while the store holds no recommendation.
  for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{
           {"TUZO_MASTER", "TUZO_MASTER"},
           {"TUZO_WEEKLY_NIGHTLY", "TUZO_WEEKLY"},
           {"Beta Channel Nightly", "BETA_CHANNEL"},
           {"LTS_2022_WEEKLY_CANDIDATE", "LTS_2022_WEEKLY_CANDIDATE"},
           {"ORLO_RECOMMENDED", "LTS"},
           {"tuzo_master", "LTS"}})
    EXPECT_EQ(mdsd::firmwarePolicyRuleToVexoOSTargetRule(from, *db), to) << from;
  auto tx = db->MustBegin(true);
  // The value is stored as JSON, so the quotes belong to it.
  ASSERT_TRUE(tx.SetValue("DSD.RecommendedFirmwareRule", "\"LATEST\""));
  tx.MustCommit();
  EXPECT_EQ(mdsd::firmwarePolicyRuleToVexoOSTargetRule("ORLO_RECOMMENDED", *db), "LATEST");
}

TEST_F(Configuration, MigrationFromTheDeployersPolicies) {
  auto h = Make();
  // Base for the two helpers below: a policy with empty settings, connected to the given devices.
  // The ID doubles as the name, which keeps the later comparisons readable.
  auto policy = [](std::string id, std::vector<std::string> devices) {
    Policy p;
    p.ID = id;
    p.Name = id;
    p.Settings = nw::types::VexoSettings{};
    std::vector<nw::types::DevicePolicyConnection> conns;
    for (auto& d : devices) conns.push_back(nw::types::NewDevicePolicyConnection(d));
    p.DeviceConnections = conns;
    return p;
  };
  auto firmware = [&](std::string id, std::vector<std::string> devices, const char* rule) {
    Policy p = policy(id, devices);
    p.Settings->FirmwareDeploy = nw::types::FirmwareDeploySetting{nw::types::FirmwarePolicyType(rule)};
    return p;
  };
  auto apps = [&](std::string id, std::vector<std::string> devices, std::vector<int> list, bool manual = false) {
    Policy p = policy(id, devices);
    p.Manual = manual;
    p.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{std::move(list)};
    return p;
  };
  const std::string host = "HOST00000001";
  Policy fw = firmware("host-fw", {host}, "TUZO_WEEKLY_NIGHTLY");
  // Both hours are 10, so the window would last 0 hours. The interval of 7 is brought down to 4
  // and is not what fails.
  fw.IntervalSchedule = nw::types::IntervalSchedule{{10, 0}, {10, 30}, {}, {}, 7};  // equal hours first
  // Each policy stands for one rule: the host's firmware, another device's firmware, apps
  // including the upgrader, a manual policy, one without devices, and one shared with another
  // device.
  const std::vector<Policy> all = {
      fw,
      firmware("other-fw", {"OTHER0000001"}, "TUZO_MASTER"),
      apps("host-apps", {host}, {500001, nw::types::makers::kNodewardUpgraderAppID, 500002}),
      apps("host-manual", {host}, {600001}, true),
      apps("nobody", {}, {700001}),
      apps("shared", {host, "OTHER0000001"}, {500003}),
  };
  {
    auto tx = store->MustBegin(true);
    for (const auto& p : all) tx.MustPut(p);
    tx.MustCommit();
  }
  // Sorted, so that two snapshots can be compared whatever order the store returns.
  auto ids = [&] {
    auto tx = store->MustBegin(false);
    auto m = tx.MustValueMap<Policy>();
    tx.MustRollback();
    std::vector<std::string> out;
    for (auto& [k, p] : m) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = ids();
  // The answer must cover the three IDs the migration will ask for; with fewer app infos the query
  // itself would fail.
  publisher->answer = Answer({{"500001", {{"name", "A"}}}, {"500002", {{"name", "B"}}}, {"500003", {{"name", "C"}}}},
                             json::object())
                          .dump();
  // Equal start and end hours: a window of no hours, refused; nothing goes.
  auto failed = h->migrateConfiguration();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to store maintenance window: duration must be between 1 and 24");
  // A failed migration must leave the policies alone, since they are still the only source for the
  // next attempt.
  EXPECT_EQ(ids(), before);

  // Now 22:00 to 2:30, which makes 4 hours and can be stored.
  fw.IntervalSchedule = nw::types::IntervalSchedule{{22, 0}, {2, 30}, {}, {}, 7};
  {
    auto tx = store->MustBegin(true);
    tx.MustPut(fw);
    tx.MustCommit();
  }
  // A new handler makes the second attempt, as the next start of the process would.
  auto migrated = Make()->migrateConfiguration();
  ASSERT_TRUE(migrated) << migrated.error().Message();
  // The result has three outcomes: an error, true for a completed migration, and false when there
  // was nothing to migrate.
  EXPECT_TRUE(*migrated);
  auto sent = json::parse(publisher->sent.back().Data);
  EXPECT_EQ(sent["appIds"], json::parse("[500001,500002,500003]"));  // no upgrader, no manual or foreign apps
  EXPECT_EQ(sent["vexoOsPolicyRule"], "TUZO_WEEKLY");
  auto w = Host().MaintenanceWindow;
  ASSERT_TRUE(w);
  EXPECT_EQ(w->StartHour, 22);
  EXPECT_EQ(w->Duration, 4);
  EXPECT_EQ(w->WeekInterval, 4);
  // The policies that served the host alone (or nobody) went; the others stay.
  EXPECT_THAT(ids(), ::testing::ElementsAre("other-fw", "shared"));

  // Nothing to migrate without a firmware policy for the host.
  auto none = Make()->migrateConfiguration();
  ASSERT_TRUE(none);
  // The first run removed the host's firmware policy, so running the migration again is harmless:
  // it reports false and not an error.
  EXPECT_FALSE(*none);
  EXPECT_THAT(ids(), ::testing::ElementsAre("other-fw", "shared"));
}

}  // namespace
}  // namespace nwtest
