// What the system log records of device, policy, site and proxy changes:
// (before, after) pairs committed through the event store as the registry,
// the policy engine, the site handler and the proxy holder write them, with
// the stored entries checked in order.

#include <functional>

#include "sitelog/systemlog/translate.hpp"
#include "storage/types/devicemodel.hpp"
#include "systemlog_fixture.hpp"

namespace {

using namespace nwtest;
using nw::types::ApplicationDeployment;
using nw::types::FirmwareDeploy;
using nw::types::NetworkStatus;
namespace fds = nw::types::firmwaredeploystate;
namespace ads = nw::types::applicationdeploymentstate;
using What = std::map<std::string, std::string>;

// --- devices ---------------------------------------------------------------------

Device Dev(const std::string& id, const std::string& ip, bool inSite, NetworkStatus net = NetworkStatus::Reachable) {
  Device d;
  d.DeviceID = id;
  d.IP = ip;
  d.PresentationURL = "http://" + ip + "/";
  d.HardwareID = "7A1.1";
  d.IsPartOfSite = inSite;
  d.NetworkStatus = net;
  return d;
}

FirmwareDeploy FW(const nw::types::FirmwareDeployState& state, std::optional<std::string> from = "11.8.61",
                  int tries = 0) {
  FirmwareDeploy f;
  f.State = state;
  f.FromVersion = std::move(from);
  f.ToVersion = "11.9.60";
  f.TargetVersion = "11.9.60";
  f.TryCount = tries;
  return f;
}

ApplicationDeployment App(int id, const nw::types::ApplicationDeploymentState& state) {
  ApplicationDeployment a;
  a.ID = id;
  a.Name = "App " + std::to_string(id);
  a.FromVersion = "1.0";
  a.ToVersion = "1.1";
  a.State = state;
  return a;
}

What DevWhat(const std::string& id, const std::string& ip) { return {{"deviceId", id}, {"ip", ip}}; }
Row DevRow(LogEntryWhy kind, int level, What what) {
  return {static_cast<int>(kind), level, "Device", "system", std::move(what)};
}

TEST_F(SystemLogTest, DeviceChanges) {
  Start();
  struct Case {
    const char* name;
    std::optional<Device> before;  // absent: the case creates the device
    Device after;
    std::vector<Row> want;
  };
  auto fwStarted = Dev("D05", "10.0.0.5", true);
  fwStarted.FirmwareDeploy = FW(fds::Started, "11.8.61", 1);
  auto fwFailed = Dev("D05", "10.0.1.5", true, NetworkStatus::NotReachable);
  fwFailed.FirmwareDeploy = FW(fds::Failed, "11.8.61", 1);
  fwFailed.FirmwareDeploy->Status = "Upload failed";
  fwFailed.FirmwareDeploy->BuildStage = "signed";
  auto stays = Dev("D06", "10.0.0.6", true);
  stays.FirmwareDeploy = FW(fds::Started);
  auto stillStarted = stays;
  stillStarted.FirmwareDeploy->TryCount = 2;
  auto noFrom = Dev("D07", "10.0.0.7", true);
  noFrom.FirmwareDeploy = FW(fds::Failed, std::nullopt);
  auto completed = Dev("D08", "10.0.0.8", true);
  completed.FirmwareDeploy = FW(fds::Completed);
  auto retryBefore = Dev("D09", "10.0.0.9", true);
  retryBefore.FirmwareDeploy = FW(fds::Started);
  auto retry = retryBefore;
  retry.FirmwareDeploy->State = fds::Retry;
  auto sendingBefore = retryBefore;
  sendingBefore.DeviceID = "D10";
  auto sending = sendingBefore;
  sending.FirmwareDeploy->State = fds::Sending;
  auto stateless = Dev("D11", "10.0.0.11", true);
  stateless.FirmwareDeploy = FW(fds::Started);
  stateless.FirmwareDeploy->State.reset();
  auto fromStateless = stateless;
  fromStateless.FirmwareDeploy->State = fds::Started;

  auto appsBefore = Dev("D20", "10.0.0.20", true);
  appsBefore.ApplicationDeploys = {{App(7, ads::Ongoing)}};
  auto appNewDone = appsBefore;
  appNewDone.ApplicationDeploys->push_back(App(5, ads::Completed));
  auto appDoneBefore = Dev("D21", "10.0.0.21", true);
  appDoneBefore.ApplicationDeploys = {{App(7, ads::Ongoing), App(1205, ads::Pending)}};
  auto appDone = appDoneBefore;
  (*appDone.ApplicationDeploys)[1].State = ads::Completed;
  auto twoFailBefore = Dev("D22", "10.0.0.22", true);
  twoFailBefore.ApplicationDeploys = {{App(3, ads::Ongoing), App(9, ads::Completed), App(4, ads::Ongoing)}};
  auto twoFail = twoFailBefore;
  (*twoFail.ApplicationDeploys)[0].State = ads::Failed;
  (*twoFail.ApplicationDeploys)[2].State = ads::Failed;
  auto failAgainBefore = Dev("D23", "10.0.0.23", true);
  failAgainBefore.ApplicationDeploys = {{App(3, ads::Failed)}};
  auto failAgain = failAgainBefore;
  (*failAgain.ApplicationDeploys)[0].Status = "still failing";
  auto noOldList = Dev("D24", "10.0.0.24", true);
  auto withList = noOldList;
  withList.ApplicationDeploys = {{App(3, ads::Completed)}};

  const What appWhat{{"deviceId", "D21"}, {"ip", "10.0.0.21"}, {"hardwareId", "7A1.1"}, {"appId", "1205"},
                     {"appName", "App 1205"}, {"fromVersion", "1.0"}, {"toVersion", "1.1"}};
  auto failWhat = [](int id) {
    return What{{"deviceId", "D22"}, {"ip", "10.0.0.22"}, {"hardwareId", "7A1.1"}, {"appId", std::to_string(id)},
                {"appName", "App " + std::to_string(id)}, {"fromVersion", "1.0"}, {"toVersion", "1.1"}};
  };
  auto fwWhat = [](const std::string& id, const std::string& ip, const std::string& state, const std::string& status,
                   const std::string& attempt, const std::string& stage) {
    return What{{"deviceId", id},        {"ip", ip},           {"state", state},     {"status", status},
                {"attempt", attempt},    {"fromVersion", "11.8.61"}, {"toVersion", "11.9.60"},
                {"buildStage", stage},   {"hardwareId", "7A1.1"}};
  };

  const Case cases[] = {
      {"created in the site: discovered only", std::nullopt, Dev("D01", "10.0.0.1", true),
       {DevRow(LogEntryWhy::DEVICE_DISCOVERED, INFO, DevWhat("D01", "10.0.0.1"))}},
      {"created outside the site", std::nullopt, Dev("D02", "10.0.0.2", false),
       {DevRow(LogEntryWhy::DEVICE_DISCOVERED, INFO, DevWhat("D02", "10.0.0.2"))}},
      {"added to the site", Dev("D02", "10.0.0.2", false), Dev("D02", "10.0.0.2", true),
       {DevRow(LogEntryWhy::DEVICE_ADDED_TO_SITE, INFO, DevWhat("D02", "10.0.0.2"))}},
      {"removed from the site while going offline: removed only", Dev("D03", "10.0.0.3", true),
       Dev("D03", "10.0.0.3", false, NetworkStatus::NotReachable),
       {DevRow(LogEntryWhy::DEVICE_REMOVED_FROM_SITE, INFO, DevWhat("D03", "10.0.0.3"))}},
      {"added with a new address", Dev("D04", "10.0.0.4", false), Dev("D04", "10.0.2.4", true),
       {DevRow(LogEntryWhy::DEVICE_ADDED_TO_SITE, INFO, DevWhat("D04", "10.0.2.4")),
        DevRow(LogEntryWhy::DEVICE_CHANGED_IP, INFO,
               {{"deviceId", "D04"}, {"ipBefore", "10.0.0.4"}, {"ipAfter", "10.0.2.4"}})}},
      {"offline, firmware failed, new address", fwStarted, fwFailed,
       {DevRow(LogEntryWhy::DEVICE_OFFLINE, WARNING, DevWhat("D05", "10.0.1.5")),
        DevRow(LogEntryWhy::FIRMWARE_DEPLOY_STATE_CHANGED, WARNING,
               fwWhat("D05", "10.0.1.5", "FAILED", "Upload failed", "2", "signed")),
        DevRow(LogEntryWhy::DEVICE_CHANGED_IP, INFO,
               {{"deviceId", "D05"}, {"ipBefore", "10.0.0.5"}, {"ipAfter", "10.0.1.5"}})}},
      {"back online", Dev("D05", "10.0.1.5", true, NetworkStatus::NotReachable), Dev("D05", "10.0.1.5", true),
       {DevRow(LogEntryWhy::DEVICE_ONLINE, INFO, DevWhat("D05", "10.0.1.5"))}},
      {"firmware state stays STARTED", stays, stillStarted, {}},
      {"firmware without a from-version", Dev("D07", "10.0.0.7", true), noFrom, {}},
      {"firmware completed, no deployment before", Dev("D08", "10.0.0.8", true), completed,
       {DevRow(LogEntryWhy::FIRMWARE_DEPLOY_STATE_CHANGED, INFO, fwWhat("D08", "10.0.0.8", "COMPLETED", "", "1", ""))}},
      {"firmware to RETRY", retryBefore, retry,
       {DevRow(LogEntryWhy::FIRMWARE_DEPLOY_STATE_CHANGED, INFO, fwWhat("D09", "10.0.0.9", "RETRY", "", "1", ""))}},
      {"firmware to another state", sendingBefore, sending, {}},
      {"firmware state set where there was none", stateless, fromStateless,
       {DevRow(LogEntryWhy::FIRMWARE_DEPLOY_STATE_CHANGED, INFO, fwWhat("D11", "10.0.0.11", "STARTED", "", "1", ""))}},
      {"outside the site going offline", Dev("D12", "10.0.0.12", false),
       Dev("D12", "10.0.3.12", false, NetworkStatus::NotReachable), {}},
      {"app new in the list and completed", appsBefore, appNewDone, {}},
      {"app completed", appDoneBefore, appDone,
       {DevRow(LogEntryWhy::APPLICATION_DEPLOYMENT_COMPLETED, INFO, appWhat)}},
      {"two apps failed, in list order", twoFailBefore, twoFail,
       {DevRow(LogEntryWhy::APPLICATION_DEPLOYMENT_FAILED, WARNING, failWhat(3)),
        DevRow(LogEntryWhy::APPLICATION_DEPLOYMENT_FAILED, WARNING, failWhat(4))}},
      {"an app that stays failed", failAgainBefore, failAgain, {}},
      {"apps without a list before", noOldList, withList, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      Commit(*c.before);
      (void)Fence();
    }
    Commit(c.after);
    EXPECT_EQ(FenceRows(), c.want);
  }
}

// Records the store cannot delete (devices, sites) and changes from the
// program's own records: the translations on their own.
TEST(Translations, DeletedDevicesAndCreatedOrDeletedSitesWriteNothing) {
  using nw::eventsource::Event;
  using nw::eventsource::eventOperation;
  using nw::eventsource::RecordRef;
  auto ev = [](const char* type, eventOperation op, RecordRef before, RecordRef after) {
    Event e;
    e.EntityTypeName = type;
    e.EventOperation = op;
    e.Before = std::move(before);
    e.After = std::move(after);
    return e;
  };
  auto d = Dev("D01", "10.0.0.1", true);
  EXPECT_TRUE(nw::systemlog::handleDevice(ev("Device", eventOperation::Deleted, RecordRef::Of(d), RecordRef::Of(Device{})))
                  .empty());
  Site s;
  s.ID = kSiteID;
  s.OrganizationID = "org";
  EXPECT_TRUE(nw::systemlog::handleSite(ev("Site", eventOperation::Created, RecordRef::Of(Site{}), RecordRef::Of(s))).empty());
  EXPECT_TRUE(nw::systemlog::handleSite(ev("Site", eventOperation::Deleted, RecordRef::Of(s), RecordRef::Of(Site{}))).empty());
  // A record of another type under the name is a fault of the program.
  EXPECT_THROW((void)nw::systemlog::handleSite(ev("Site", eventOperation::Updated, RecordRef::Of(d), RecordRef::Of(d))),
               nw::MustError);
}

// --- policies --------------------------------------------------------------------

Policy Pol(const std::string& id, const std::string& name, bool hidden = false) {
  Policy p;
  p.ID = id;
  p.Name = name;
  if (hidden) p.Hidden = true;
  p.Settings = nw::types::VexoSettings{};
  p.Settings->Bonjour = true;
  p.DeviceConnections.emplace();  // a stored policy always has its list
  return p;
}

std::vector<nw::types::DevicePolicyConnection> Conns(std::initializer_list<const char*> ids) {
  std::vector<nw::types::DevicePolicyConnection> out;
  for (const char* id : ids) out.push_back(Conn(id));
  return out;
}

Row PolRow(LogEntryWhy kind, const std::string& id, const std::string& name, What extra = {}) {
  extra["policyId"] = id;
  extra["policyName"] = name;
  return {static_cast<int>(kind), INFO, "Policy", "none", std::move(extra)};
}

TEST_F(SystemLogTest, PolicyChanges) {
  Start();
  // Writes as the policy engine makes them: merging puts, whole-record
  // replacements with the read version, removal.
  auto put = [this](const Policy& p) { Commit(p); };
  auto replace = [this](Policy p) {
    auto tx = store->MustBegin(true);
    Policy stored;
    tx.MustGet(p.ID, &stored);
    p.Version = stored.Version;
    ASSERT_TRUE(tx.ReplaceOptimistic(p));
    tx.MustCommit();
  };
  auto remove = [this](const std::string& id) {
    auto tx = store->MustBegin(true);
    Policy p;
    p.ID = id;
    tx.MustRemove(p);
    tx.MustCommit();
  };
  auto withSettings = [](Policy p) {
    p.Settings->SSH = false;
    return p;
  };
  auto onSite = [](Policy p) {
    p.SiteConnection = nw::types::SitePolicyConnection{};
    return p;
  };
  auto connected = [](Policy p, std::vector<nw::types::DevicePolicyConnection> c) {
    p.DeviceConnections = std::move(c);
    return p;
  };
  auto applied = Conns({"A", "B"});
  applied[1].Status = nw::types::PolicyStatus::Unsatisfied;

  struct Case {
    const char* name;
    std::function<void()> before, change;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"created", [] {}, [&] { put(Pol("P01", "Cameras")); }, {PolRow(LogEntryWhy::POLICY_CREATED, "P01", "Cameras")}},
      {"hidden created", [] {}, [&] { put(Pol("H01", "System", true)); }, {}},
      {"hidden changed", [&] { put(Pol("H02", "System", true)); }, [&] { put(withSettings(Pol("H02", "Other", true))); },
       {}},
      {"hidden deleted", [&] { put(Pol("H03", "System", true)); }, [&] { remove("H03"); }, {}},
      {"visible made hidden", [&] { put(Pol("H04", "Visible")); }, [&] { put(Pol("H04", "Renamed", true)); }, {}},
      {"hidden made visible", [&] { put(Pol("H05", "System", true)); },
       [&] {
         auto p = Pol("H05", "Renamed");
         p.Hidden = false;
         put(p);
       },
       {}},
      {"renamed", [&] { put(Pol("P02", "A")); }, [&] { put(Pol("P02", "B")); },
       {PolRow(LogEntryWhy::POLICY_CHANGED, "P02", "B", {{"oldPolicyName", "A"}, {"newPolicyName", "B"}})}},
      {"a setting changed", [&] { put(Pol("P03", "Audio")); }, [&] { put(withSettings(Pol("P03", "Audio"))); },
       {PolRow(LogEntryWhy::POLICY_CHANGED, "P03", "Audio")}},
      {"applied to the site", [&] { put(Pol("P04", "Site wide")); }, [&] { put(onSite(Pol("P04", "Site wide"))); },
       {PolRow(LogEntryWhy::POLICY_APPLIED_TO_SITE, "P04", "Site wide")}},
      {"taken off the site", [&] { put(onSite(Pol("P05", "Site wide"))); }, [&] { replace(Pol("P05", "Site wide")); },
       {PolRow(LogEntryWhy::POLICY_REMOVED_FROM_SITE, "P05", "Site wide")}},
      {"renamed and applied to the site", [&] { put(Pol("P06", "A")); }, [&] { put(onSite(Pol("P06", "B"))); },
       {PolRow(LogEntryWhy::POLICY_CHANGED, "P06", "B", {{"oldPolicyName", "A"}, {"newPolicyName", "B"}}),
        PolRow(LogEntryWhy::POLICY_APPLIED_TO_SITE, "P06", "B")}},
      {"from 5 to 2 devices", [&] { put(connected(Pol("P07", "Doors"), Conns({"A", "B", "C", "D", "E"}))); },
       [&] { put(connected(Pol("P07", "Doors"), Conns({"A", "B"}))); },
       {PolRow(LogEntryWhy::POLICY_REMOVED_FROM_DEVICES, "P07", "Doors", {{"count", "3"}})}},
      {"from none to 4 devices", [&] { put(Pol("P08", "Doors")); },
       [&] { put(connected(Pol("P08", "Doors"), Conns({"A", "B", "C", "D"}))); },
       {PolRow(LogEntryWhy::POLICY_ADDED_TO_DEVICES, "P08", "Doors", {{"count", "4"}})}},
      {"one device replaced by another", [&] { put(connected(Pol("P09", "Doors"), Conns({"A", "B"}))); },
       [&] { put(connected(Pol("P09", "Doors"), Conns({"A", "C"}))); }, {}},
      {"a connection's status changed", [&] { put(connected(Pol("P10", "Doors"), Conns({"A", "B"}))); },
       [&] { put(connected(Pol("P10", "Doors"), applied)); }, {}},
      {"deleted", [&] { put(Pol("P11", "Old one")); }, [&] { remove("P11"); },
       {PolRow(LogEntryWhy::POLICY_DELETED, "P11", "Old one")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    (void)Fence();
    c.change();
    EXPECT_EQ(FenceRows(), c.want);
  }
}

// --- the site and the proxy ----------------------------------------------------------

Row SiteRow(LogEntryWhy kind, int level, const std::string& who, What what) {
  return {static_cast<int>(kind), level, "Site", who, std::move(what)};
}

nw::types::IPRanges Ranges(const std::string& name, std::vector<std::string> r) {
  return {.ID = "00000000-0000-4000-8000-00000000000" + std::to_string(name.size()), .Name = name, .Ranges = std::move(r)};
}

TEST_F(SystemLogTest, SiteChanges) {
  Start();
  using nw::types::RemoteAccessStatus;
  auto site = [](auto f) {
    Site s;
    s.ID = kSiteID;
    f(s);
    return s;
  };
  const What id{{"siteId", kSiteID}};
  struct Case {
    const char* name;
    std::optional<Site> before;
    Site change;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"provisioned and connected in one update", std::nullopt, site([](Site& s) {
         s.OrganizationID = "org-1";
         s.Connected = true;
       }),
       {SiteRow(LogEntryWhy::SITE_PROVISIONED, INFO, "none", {{"siteId", kSiteID}, {"organizationId", "org-1"}}),
        SiteRow(LogEntryWhy::USER_CONNECTED_SITE_TO_CLOUD, INFO, "none", id)}},
      {"disconnected", std::nullopt, site([](Site& s) { s.Connected = false; }),
       {SiteRow(LogEntryWhy::USER_DISCONNECTED_SITE_FROM_CLOUD, INFO, "none", id)}},
      {"renamed", std::nullopt, site([](Site& s) { s.Name = "Branch office"; }),
       {SiteRow(LogEntryWhy::SITE_CONFIGURATION_EDITED, INFO, "none",
                {{"siteId", kSiteID}, {"oldName", "Main office"}, {"newName", "Branch office"}})}},
      {"comment cleared", site([](Site& s) { s.Comment = "Lobby cameras"; }), site([](Site& s) { s.Comment = ""; }),
       {SiteRow(LogEntryWhy::SITE_CONFIGURATION_EDITED, INFO, "none",
                {{"siteId", kSiteID}, {"oldComment", "Lobby cameras"}, {"newComment", ""}})}},
      {"first version", std::nullopt, site([](Site& s) { s.SiteVersion = "3.1.0"; }), {}},
      {"new version", std::nullopt, site([](Site& s) { s.SiteVersion = "3.2.0"; }),
       {SiteRow(LogEntryWhy::NODEWARD_UPDATE_SUCCEEDED, INFO, "system",
                {{"oldVersion", "3.1.0"}, {"newVersion", "3.2.0"}})}},
      {"device limit reached", std::nullopt, site([](Site& s) { s.MaxTotalDevicesReached = true; }),
       {SiteRow(LogEntryWhy::SITE_MAX_COUNT_DISCOVERED_DEVICES, ERROR, "system", {})}},
      {"device limit no longer reached", std::nullopt, site([](Site& s) { s.MaxTotalDevicesReached = false; }), {}},
      {"scan ranges replaced",
       site([](Site& s) { s.IPRanges = {{Ranges("Office", {"10.0.0.0/24"}), Ranges("Lab", {"10.1.0.1-10.1.0.9"})}}; }),
       site([](Site& s) { s.IPRanges = {{Ranges("Office", {"10.0.0.0/24"})}}; }),
       {SiteRow(LogEntryWhy::SITE_SCAN_RANGES_CHANGED, INFO, "none",
                {{"siteId", kSiteID}, {"oldScanRanges", "Office;Lab"}, {"newScanRanges", "Office"}})}},
      {"addresses inside a scan range", std::nullopt,
       site([](Site& s) { s.IPRanges = {{Ranges("Office", {"10.0.0.0/25"})}}; }),
       {SiteRow(LogEntryWhy::SITE_SCAN_RANGES_CHANGED, INFO, "none",
                {{"siteId", kSiteID}, {"oldScanRanges", "Office"}, {"newScanRanges", "Office"}})}},
      {"first remote-access status", std::nullopt,
       site([](Site& s) { s.RemoteAccessStatus = RemoteAccessStatus::Disabled; }), {}},
      {"remote access enabled", std::nullopt,
       site([](Site& s) { s.RemoteAccessStatus = RemoteAccessStatus::EnabledOffline; }),
       {SiteRow(LogEntryWhy::SITE_REMOTE_ACCESS_ENABLED, INFO, "none", {})}},
      {"remote access online", std::nullopt,
       site([](Site& s) { s.RemoteAccessStatus = RemoteAccessStatus::EnabledOnline; }), {}},
      {"remote access disabled", std::nullopt,
       site([](Site& s) { s.RemoteAccessStatus = RemoteAccessStatus::Disabled; }),
       {SiteRow(LogEntryWhy::SITE_REMOTE_ACCESS_DISABLED, INFO, "none", {})}},
      {"connected-clients count", std::nullopt, site([](Site& s) { s.NbrOfConnectedClients = 4; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      Commit(*c.before);
      (void)Fence();
    }
    Commit(c.change);
    EXPECT_EQ(FenceRows(), c.want);
  }
  // A change of an ignored type writes nothing.
  nw::types::DeviceModel m;
  m.HardwareID = "7A1";
  m.SystemOnChip = "V8";
  Commit(m);
  EXPECT_EQ(FenceRows(), std::vector<Row>{});
}

TEST_F(SystemLogTest, ProxyChangesWithPasswordsMasked) {
  Start();
  struct Case {
    std::optional<std::string> set;
    What want;
  } cases[] = {
      {"http://ops:s3cret@proxy.example:3128", {{"oldProxy", ""}, {"newProxy", "http://ops:xxxxx@proxy.example:3128"}}},
      {"proxy2.example:8080",
       {{"oldProxy", "http://ops:xxxxx@proxy.example:3128"}, {"newProxy", "http://proxy2.example:8080"}}},
      {std::nullopt, {{"oldProxy", "http://proxy2.example:8080"}, {"newProxy", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.value_or("cleared"));
    ASSERT_TRUE(proxy->SetProxy(c.set));
    auto e = NextEntry();
    ASSERT_TRUE(e);
    EXPECT_EQ(ToRow(*e), (Row{static_cast<int>(LogEntryWhy::SITE_PROXY_CHANGED), INFO, "httpproxy", "none", c.want}));
  }
  EXPECT_EQ(FenceRows(), std::vector<Row>{});
}

}  // namespace
