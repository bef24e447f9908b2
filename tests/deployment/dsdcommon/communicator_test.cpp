// Installed apps read from a scripted device and stored on its record;
// the blocking rule; restarts; the configuration checks.

#include "deployment/dsdcommon/communicator.hpp"

#include <future>

#include <gtest/gtest.h>

#include "deviceapi/quira/fake.hpp"
#include "storage/database/open.hpp"
#include "storage/types/makers.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/fake_time.hpp"
#include "util/strings.hpp"

namespace nw::dsdcommon {
namespace {

using quiratest::Reply;

// Seven apps. The first three stay open to operations and test the handling of names, versions and
// statuses. The last four are blocked, each for another reason: its nice name, a missing ID, its
// package name, its ID.
const char* kList = R"(<reply result="ok">
 <application Name="vmd" NiceName="Vexo Video Motion Detection" Version="4.1.0" ApplicationID="411001" Status="Running"
   ConfigurationPage="local/vmd/config.html"/>
 <application Name="vmdold" NiceName="Vexo Video Motion Detection" Version="1.0" ApplicationID="411020" Status="Stopped"/>
 <application Name="fence" NiceName="Fence" Version="1.2-3" ApplicationID="411003" Status="Idle"/>
 <application Name="nw" NiceName="VexoNodeWard" Version="2.0" ApplicationID="5" Status="Running"/>
 <application Name="noid" NiceName="No ID" Version="1.0" Status="Running"/>
 <application Name="vexo-video-scene-provider" NiceName="Scenes" Version="1.0" ApplicationID="77" Status="Running"/>
 <application Name="own" NiceName="Nodeward" Version="1.0" ApplicationID="413926" Status="Running"/>
</reply>)";

// Three packages, of which the two of generation 3 are taken over and "old2" is left out. "idle3"
// has an empty name, which makes its id the name shown.
const char* kPackages = R"({"apiVersion":"1.0","method":"getInfo","data":{"items":[
  {"generation":3,"id":"acap3","versionName":"1.0-2","state":"active","mainPage":"local/acap3/index.html","name":"Three"},
  {"generation":3,"id":"idle3","versionName":"2.0","state":"installed","name":""},
  {"generation":2,"id":"old2","versionName":"1.0","state":"active","name":"Two"}]}})";

// Gives each test a database with one reachable device on record, a scripted device that answers
// its requests, and a clock that moves when the test advances it.
class Communicator : public ::testing::Test {
 protected:
  // OneCallFailing also calls this by hand, once per case, so it has to set up everything afresh
  // and not add to what an earlier call left.
  void SetUp() override {
    db = database::MustOpenCreateDB(dir.path);
    store = eventsource::Handler::New(db);
    types::MustAddEntityTypes(*store);
    device.DeviceID = "ACCC00000001";
    device.PresentationURL = fake.device.URL;
    device.IP = "192.0.2.10";
    device.Username = "root";
    device.Password = "pass";
    device.IsPartOfSite = true;
    device.NetworkStatus = types::NetworkStatus::Reachable;
    device.CredentialsStatus = true;
    // Emptied first, because `device` outlives a repeated SetUp and would otherwise gain another
    // "stored" entry each time.
    device.InstalledApplications = std::vector<types::InstalledApplication>{};
    device.InstalledApplications->push_back({});
    // A name that is in neither scripted list. Finding it on the record later proves that the
    // record was not overwritten.
    device.InstalledApplications->back().Name = "stored";
    auto tx = store->MustBegin(true);
    tx.MustPut(device);
    tx.MustCommit();
    comm = std::make_unique<DeviceCommunicator>(
        Options{.EventSource = store, .UvroHandler = std::make_shared<quira::uvro::Handler>(fake.cgi), .Time = time});
  }
  void TearDown() override { (void)db->Close(); }

  // Answers list.cgi and packagemanager.cgi with the given statuses.
  void Answer(int listStatus, int pmStatus) {
    // The statuses are captured by value because the handler runs after Answer has returned.
    fake.Answer([=, this](const quiratest::Recorded& r) -> Result<httpclient::Response> {
      // The path is relative to the device's URL and still has its query, so the checks below
      // compare beginnings.
      std::string path = r.Path(fake.device.URL);
      if (path.starts_with("vexo-cgi/applications/list.cgi")) {
        // Status 0 means no HTTP answer at all: the caller gets a transport error, not a response
        // with a status.
        if (listStatus == 0) return Err("dial tcp: i/o timeout");
        return Reply(listStatus, listStatus == 200 ? kList : "");
      }
      if (path.starts_with("vexo-cgi/packagemanager.cgi")) {
        if (pmStatus == 0) return Err("dial tcp: i/o timeout");
        return Reply(pmStatus, pmStatus == 200 ? kPackages : "");
      }
      if (path.starts_with("vexo-cgi/applications/control.cgi")) return Reply(200, "OK");
      return Reply(404);
    });
  }
  // Names of the apps on the device's record, read back from the database and not from `device`,
  // so it shows what was really committed. A record without a list gives an empty result.
  std::vector<std::string> Stored() {
    types::Device d;
    auto tx = store->MustBegin(false);
    tx.MustGet(device.DeviceID, &d);
    tx.MustRollback();
    std::vector<std::string> out;
    for (const auto& a : d.InstalledApplications.value_or(std::vector<types::InstalledApplication>{}))
      out.push_back(a.Name);
    return out;
  }

  // Members are destroyed in reverse order, so the communicator goes before the store and database
  // it uses, and the directory goes last.
  nwtest::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<eventsource::Handler> store;
  quiratest::FakeDevice fake;
  types::Device device;
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::unique_ptr<DeviceCommunicator> comm;
  const Context ctx = Context::Background();
};

TEST_F(Communicator, BothListsStored) {
  Answer(200, 200);
  nwtest::LogCapture cap;
  auto apps = comm->UpdateInstalledApplications(ctx, device);
  ASSERT_TRUE(apps) << apps.error().Message();
  // Seven listed apps and two of the three packages.
  ASSERT_EQ(apps->size(), 9u);
  const auto& a = *apps;
  // Version 4.1.0 adds its major number to the nice name.
  EXPECT_EQ(a[0].NiceName, "Vexo Video Motion Detection 4");
  EXPECT_EQ(a[0].ConfigurationPage, "local/vmd/config.html");
  EXPECT_EQ(a[1].NiceName, "Vexo Video Motion Detection");  // version 1.0 keeps its name
  // The hyphen of "1.2-3" becomes a dot.
  EXPECT_EQ(a[2].Version, "1.2.3");
  EXPECT_EQ(a[2].Status, types::ApplicationStatus("Idle"));
  // Blocked: "vexonodeward" in any case, no app ID, the scene provider, the
  // nodeward's own app; not blocked: the others.
  std::vector<bool> blocked;
  for (const auto& x : a) blocked.push_back(x.OperationsBlocked);
  // In the order of the lists, entries 3 to 6 are blocked. "noid" is blocked for having no ID, yet
  // the last two, from the package manager, have none either and stay open.
  EXPECT_EQ(blocked, (std::vector<bool>{false, false, false, true, true, true, true, false, false}));
  // The package manager's generation-3 apps, after the listed ones.
  EXPECT_EQ(a[7].Name, "acap3");
  EXPECT_EQ(a[7].NiceName, "Three");
  EXPECT_EQ(a[7].Version, "1.0.2");
  // The package manager's "active" is stored as Running and, for the next app, "installed" as
  // Stopped.
  EXPECT_EQ(a[7].Status, types::applicationstatus::Running);
  EXPECT_EQ(a[7].ConfigurationPage, "local/acap3/index.html");
  EXPECT_EQ(a[7].ID, 0);
  EXPECT_EQ(a[8].NiceName, "idle3");
  EXPECT_EQ(a[8].Status, types::applicationstatus::Stopped);
  EXPECT_EQ(Stored().size(), 9u);
  EXPECT_EQ(cap.Find(log::LogLevel::Debug, "[ACCC00000001] Updated installed applications to Vexo Video Motion Detection 4 (411001) 4.1.0, ")
                .size(),
            1u);
}

TEST_F(Communicator, OneCallFailing) {
  // A 404 on one of the calls counts as a list the device does not have, and the other list
  // replaces the stored one. A 404 on both is an error, like a timeout or a 5xx on either, and
  // leaves the record alone.
  struct {
    int list, pm;
    bool ok;
    std::vector<std::string> stored;
    const char* text;
  } cases[] = {
      // A device without the detailed list still gets its package apps.
      {404, 200, true, {"acap3", "idle3"}, ""},
      {200, 404, true, {"vmd", "vmdold", "fence", "nw", "noid", "vexo-video-scene-provider", "own"}, ""},
      // No answer or a 5xx says nothing about the apps: the stored list stays.
      {0, 200, false, {"stored"}, "failed to get detailed application list: "},
      {200, 500, false, {"stored"}, "failed to get package manager information: "},
      {503, 200, false, {"stored"}, "failed to get detailed application list: "},
      {404, 404, false, {"stored"}, "device returned error on both application/list.cgi ("},
  };
  for (const auto& c : cases) {
    // Puts the "stored" record back, which a successful case before this one has overwritten.
    SetUp();
    Answer(c.list, c.pm);
    nwtest::LogCapture cap;
    auto apps = comm->UpdateInstalledApplications(ctx, device);
    EXPECT_EQ(static_cast<bool>(apps), c.ok) << c.list << " " << c.pm;
    if (!apps) {
      // The message must begin with the text. What follows it is the cause, which differs from
      // case to case.
      EXPECT_EQ(apps.error().Message().rfind(c.text, 0), 0u) << apps.error().Message();
    }
    EXPECT_EQ(Stored(), c.stored) << c.list << " " << c.pm;
    if (c.list == 404) {
      EXPECT_EQ(cap.Find(log::LogLevel::Debug, "Failed to get detailed application list, does not support UVRO").size(), 1u);
    }
    // Closes this case's database before the next SetUp opens one in the same directory.
    TearDown();
  }
}

TEST_F(Communicator, RetriesTenTimesFourSecondsApart) {
  Answer(0, 0);
  // The call blocks on the fake clock, so it runs on another thread while this one moves the time.
  auto fut = std::async(std::launch::async, [&] { return comm->updateInstalledApplicationsWithRetries(ctx, device); });
  int waits = 0;
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    if (time->PendingTimers() > 0) {
      // The clock moves only once a timer is waiting, so every step of 4 s ends one wait and
      // `waits` counts them exactly.
      time->Advance(std::chrono::seconds(4));
      ++waits;
    }
  EXPECT_FALSE(fut.get());
  // Ten waits for ten attempts: there is one for every attempt, not just the nine between them.
  EXPECT_EQ(waits, 10);
  // Both CGIs are asked in each attempt, even when the first gives no answer: 10 x 2 = 20.
  EXPECT_EQ(fake.Requests().size(), 20u);
}

TEST_F(Communicator, APolicyCheckIsSparedAReadThatAnotherReadMadeMomentsAgo) {
  Answer(200, 200);
  // One read asks both CGIs, so two requests make one read.
  auto reads = [&] { return fake.Requests().size() / 2; };
  // True means that the device was read, false that an earlier read was recent enough.
  EXPECT_TRUE(comm->RefreshInstalledApplicationsForCheck(ctx, device));
  EXPECT_FALSE(comm->RefreshInstalledApplicationsForCheck(ctx, device));  // the device's second app policy
  time->Advance(std::chrono::seconds(29));
  EXPECT_FALSE(comm->RefreshInstalledApplicationsForCheck(ctx, device));
  EXPECT_EQ(reads(), 1u);
  time->Advance(std::chrono::seconds(1));
  // Now 30 s after the first read, which is no longer recent, while 29 s was. The spared checks in
  // between did not restart the period, or this one would be spared too.
  EXPECT_TRUE(comm->RefreshInstalledApplicationsForCheck(ctx, device));
  // A deployment's own read is never spared, and it spares the next check.
  ASSERT_TRUE(comm->UpdateInstalledApplications(ctx, device));
  // The two checks that returned true, and this update.
  EXPECT_EQ(reads(), 3u);
  EXPECT_FALSE(comm->RefreshInstalledApplicationsForCheck(ctx, device));
  // A read that stored nothing spares nothing; nor does another device's.
  time->Advance(std::chrono::seconds(30));
  // The 30 s just passed have used up the update's read, and a 500 on the detailed list makes the
  // next one fail.
  Answer(500, 200);
  EXPECT_FALSE(comm->UpdateInstalledApplications(ctx, device));
  Answer(200, 200);
  types::Device other = device;
  other.DeviceID = "ACCC00000002";
  ASSERT_TRUE(comm->UpdateInstalledApplications(ctx, other));
  // The clock has not moved since the failed read and the other device's read, so a check that
  // reads again shows that neither was counted for this device.
  EXPECT_TRUE(comm->RefreshInstalledApplicationsForCheck(ctx, device));
  // Three from before, the failed read, the other device's and this one. The failed one counts in
  // full because both CGIs were asked.
  EXPECT_EQ(reads(), 6u);
}

TEST_F(Communicator, Restart) {
  Answer(200, 200);
  // Restarting takes an app ID and finds the package name on the stored record, so the list has to
  // be there first.
  ASSERT_TRUE(comm->UpdateInstalledApplications(ctx, device));
  size_t before = fake.Requests().size();
  // Blocked apps other than the nodeward's own are restarted.
  ASSERT_TRUE(comm->RestartApplication(ctx, device.DeviceID, 77));
  auto reqs = fake.Requests();
  // Guards the index below, which picks the first request made by the restart.
  ASSERT_GT(reqs.size(), before);
  EXPECT_EQ(reqs[before].Path(fake.device.URL),
            "vexo-cgi/applications/control.cgi?action=restart&package=vexo-video-scene-provider");

  struct {
    std::string id;
    int app;
    const char* text;
  } refused[] = {
      {device.DeviceID, 413926, "operations are not allowed on this app"},
      {device.DeviceID, 999, "failed to get installed application: device does not have the app installed"},
      {"NOSUCHDEVICE", 5, "failed to get installed application: failed to obtain device: "},
  };
  for (const auto& c : refused) {
    size_t n = fake.Requests().size();
    auto r = comm->RestartApplication(ctx, c.id, c.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.text, 0), 0u) << r.error().Message();
    EXPECT_EQ(fake.Requests().size(), n);  // before any device call
  }
  // A device that is not reachable is refused.
  types::Device lost;
  // The same ID, so this replaces the whole record. It has no app list, yet the error below is
  // about access, so access is checked before the app is looked up.
  lost.DeviceID = device.DeviceID;
  lost.NetworkStatus = types::NetworkStatus::NotReachable;
  {
    auto tx = store->MustBegin(true);
    tx.MustPut(lost);
    tx.MustCommit();
  }
  auto r = comm->RestartApplication(ctx, device.DeviceID, 411003);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no access to device");
}

TEST(Blocking, Rules) {
  // One matching property is enough to block: ID 0, an ID from the fixed list, or a package or
  // nice name. "vexonodeward" counts in either name and in any case, but must be the whole name,
  // so "vexonodeward 2" passes.
  struct {
    int64_t id;
    const char* pkg;
    const char* nice;
    bool blocked;
  } cases[] = {
      {0, "x", "x", true},          {5, "vexo-video-scene-provider", "x", true},
      {5, "x", "VEXONODEWARD", true}, {5, "VexoNodeward", "x", true},
      {413923, "x", "x", true},     {types::makers::kKelAppID, "x", "x", true},
      {5, "x", "vexonodeward 2", false}, {411003, "fence", "Fence", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldApplicationBeBlockedFromBeingOperatedOn(c.id, c.pkg, c.nice), c.blocked) << c.id << c.pkg << c.nice;
  // Adding an ID to the list or removing one fails here until the number is changed as well.
  EXPECT_EQ(types::makers::kBlockedAppIDs.size(), 8u);
}

TEST(CheckerCallbacks, AddReplacesAndGet) {
  AppConfigurationCheckerCallbacks table;
  EXPECT_FALSE(table.Get(5));
  table.Add(5, [](const std::string&) { return Result<void>(Err("first")); });
  // Replaces the callback added for the same ID one line up. If the first were still in place,
  // "ok" would fail with "first".
  table.Add(5, [](const std::string& id) { return id == "ok" ? Result<void>{} : Result<void>(Err("misconfigured")); });
  auto cb = table.Get(5);
  // Tells whether a callback is registered at all. The outcome of the configuration check is a
  // separate result, got by calling it.
  ASSERT_TRUE(cb);
  EXPECT_TRUE((*cb)("ok"));
  EXPECT_EQ((*cb)("other").error().Message(), "misconfigured");
}

}  // namespace
}  // namespace nw::dsdcommon
