// The queue and its scheduler, driven one sweep at a time: where entries go,
// which entry may run, the parallel limits, execution categories, and what
// becomes of an entry when its job ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "log/log.hpp"
#include "policies/policy/engine_fixture.hpp"
#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace {

using namespace nwtest;
using nw::policy::CheckResult;
using nw::policy::deviceCheckStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class QueueTest : public EngineTest {
 protected:
  // The engine without its routines: the test adds entries and sweeps.
  void MakeQueue(nw::policy::HandlerOptions o = {}) {
    Make(o);
    handler = Register(vs::Bonjour);
    ASSERT_TRUE(Probe::StartWorkers(*engine, nw::Context::Background()));
  }
  nw::policy::policyQueue& Q() { return Probe::Queue(*engine); }
  void Add(const std::string& device, const Policy& p) { Q().addNewDeviceConnection(device, &p); }
  // Sweeps and waits until the jobs it started have ended.
  void SweepAndSettle() {
    Probe::Sweep(*engine);
    ASSERT_TRUE(Probe::WaitIdle(*engine));
  }
  std::vector<std::string> Checked() {
    std::vector<std::string> out;
    for (const auto& c : handler->Calls())
      if (c.op == "check") out.push_back(c.deviceID + "/" + c.policyID);
    return out;
  }

  LogCapture logs;
  std::shared_ptr<FakeHandler> handler;
};

TEST_F(QueueTest, StoredConnectionsOfSiteDevicesQueueAtTheFrontAndAStaleOneIsSkipped) {
  Put(Dev("A"));
  Put(Dev("B"));
  Put(Dev("OFF", /*site=*/false));
  Put(Pol("p1", {vs::Bonjour}, {"A", "OFF", "GONE", "B"}));
  MakeQueue();
  Q().schedulePersistedDeviceConnections();
  auto entries = Probe::EntryTexts(*engine);
  std::sort(entries.begin(), entries.end());
  EXPECT_THAT(entries, ElementsAre("A/p1", "B/p1"));
  // A connection of a device that is not stored only warns.
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "Failed to get device GONE in policy policy p1 (p1), so will not get "
                                               "queued in policy engine: ")
                .size(),
            1u);
}

TEST_F(QueueTest, WhereEntriesGo) {
  for (const char* d : {"A", "B", "C"}) Put(Dev(d));
  Put(Dev("OUT", false));
  auto p1 = Pol("p1", {vs::Bonjour}, {"A", "B"});
  auto p2 = Pol("p2", {vs::Bonjour}, {"A", "C", "OUT"});
  Put(p1);
  Put(p2);
  MakeQueue();
  // A new policy connection goes last; a device joining the site puts an
  // entry for each of its policies first.
  Add("B", p1);
  Add("C", p2);
  Q().addNewDeviceConnection("A", nullptr);
  auto front = Probe::EntryTexts(*engine);
  ASSERT_EQ(front.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(front.begin() + 2, front.end()), ElementsAre("B/p1", "C/p2"));
  std::sort(front.begin(), front.begin() + 2);
  EXPECT_THAT(std::vector<std::string>(front.begin(), front.begin() + 2), ElementsAre("A/p1", "A/p2"));
  // A device out of the site, or without policies, gets nothing.
  Q().addNewDeviceConnection("OUT", nullptr);
  Q().addNewDeviceConnection("NOPE", nullptr);
  EXPECT_EQ(Probe::Entries(*engine).size(), 4u);

  // Prioritising a policy moves its entries to the front in their order.
  Q().removeEntriesFor(std::nullopt, &p1);
  Q().addNewDeviceConnection("A", nullptr);  // A/p1 and A/p2 again (duplicates stay)
  Add("B", p1);
  auto before = Probe::EntryTexts(*engine);
  Q().prioritizeEntriesFor(std::nullopt, &p1, false, false);
  auto after = Probe::EntryTexts(*engine);
  EXPECT_EQ(after[0], "A/p1");
  EXPECT_EQ(after[1], "B/p1");
  EXPECT_EQ(std::count(after.begin(), after.end(), "A/p2"), std::count(before.begin(), before.end(), "A/p2"));

  // Removal by pair, by device, by policy.
  Q().removeEntriesFor(std::string("A"), &p2);
  for (const auto& e : Probe::EntryTexts(*engine)) EXPECT_NE(e, "A/p2");
  Q().removeEntriesFor(std::string("B"), nullptr);
  for (const auto& e : Probe::EntryTexts(*engine)) EXPECT_NE(e.substr(0, 2), "B/");
  Q().removeEntriesFor(std::nullopt, &p2);
  EXPECT_THAT(Probe::EntryTexts(*engine), ElementsAre("A/p1"));
  EXPECT_THROW(Q().removeEntriesFor(std::nullopt, nullptr), nw::log::PanicError);
}

// One entry for (D, P); each case changes one thing and says whether the
// sweep starts its job. The order of the tests is the order of the cases.
TEST_F(QueueTest, MayTheEntryRunNow) {
  struct Case {
    const char* name;
    std::function<void(QueueTest&, Device&, Policy&, bool& api)> change;
    bool runs;
  };
  std::vector<Case> cases = {
      {"a plain due entry runs", [](QueueTest&, Device&, Policy&, bool&) {}, true},
      {"canceled connection", [](QueueTest&, Device&, Policy& p, bool&) { (*p.DeviceConnections)[0].Status = PolicyStatus::Canceled; },
       false},
      {"canceled connection, even for an API entry",
       [](QueueTest&, Device&, Policy& p, bool& api) {
         (*p.DeviceConnections)[0].Status = PolicyStatus::Canceled;
         api = true;
       },
       false},
      {"device not part of the site", [](QueueTest&, Device& d, Policy&, bool&) { d.IsPartOfSite = false; }, false},
      {"device not reachable",
       [](QueueTest&, Device& d, Policy&, bool&) { d.NetworkStatus = nw::types::NetworkStatus::NotReachable; }, false},
      {"credentials do not work", [](QueueTest&, Device& d, Policy&, bool&) { d.CredentialsStatus = false; }, false},
      {"credentials status absent", [](QueueTest&, Device& d, Policy&, bool&) { d.CredentialsStatus.reset(); }, false},
      {"outside the schedule",
       [](QueueTest&, Device&, Policy& p, bool&) {
         p.IntervalSchedule = nw::types::IntervalSchedule{{22, 0}, {23, 0}, {}, {}, 0};  // now is 09:00
       },
       false},
      {"outside the schedule, API entry",
       [](QueueTest&, Device&, Policy& p, bool& api) {
         p.IntervalSchedule = nw::types::IntervalSchedule{{22, 0}, {23, 0}, {}, {}, 0};
         api = true;
       },
       true},
      {"outside the schedule, manual policy",
       [](QueueTest&, Device&, Policy& p, bool&) {
         p.IntervalSchedule = nw::types::IntervalSchedule{{22, 0}, {23, 0}, {}, {}, 0};
         p.Manual = true;
       },
       true},
      {"inside the schedule",
       [](QueueTest&, Device&, Policy& p, bool&) {
         p.IntervalSchedule = nw::types::IntervalSchedule{{8, 0}, {9, 0}, {}, {}, 0};  // end included
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = Dev("D");
    Policy p = Pol("P", {vs::Bonjour}, {"D"});
    bool api = false;
    c.change(*this, d, p, api);
    Overwrite(d, "D");
    Overwrite(p, "P");
    MakeQueue();
    Add("D", p);
    if (api) Q().prioritizeEntriesFor(std::string("D"), &p, true, true);
    // An API entry on a canceled connection is made Pending by the
    // prioritisation; the case wants the connection canceled at the sweep.
    if (api && (*p.DeviceConnections)[0].Status == PolicyStatus::Canceled) {
      auto tx = store->MustBegin(true);
      Policy s;
      tx.MustGet("P", &s);
      (*s.DeviceConnections)[0].Status = PolicyStatus::Canceled;
      tx.MustPut(s);
      tx.MustCommit();
    }
    SweepAndSettle();
    EXPECT_EQ(Checked().size(), c.runs ? 1u : 0u);
    // An entry that may not run stays where it is.
    if (!c.runs) {
      EXPECT_EQ(Probe::Entries(*engine).size(), 1u);
    }
    EXPECT_TRUE(engine->Stop());
    engine.reset();
  }
}

TEST_F(QueueTest, LastCheckTimeHoldsAPairForTheCheckPeriod) {
  Put(Dev("D"));
  Put(Dev("E"));
  auto p = Pol("P", {vs::Bonjour}, {"D", "E"});
  Put(p);
  MakeQueue();
  Add("D", p);
  SweepAndSettle();
  ASSERT_EQ(Checked().size(), 1u);
  EXPECT_EQ(Probe::LastCheck(*engine, "D", "P"), time->Now());
  EXPECT_THAT(Probe::EntryTexts(*engine), ElementsAre("D/P"));  // back at the end
  // Within the period nothing is due: the sweep reads nothing.
  time->Advance(engine->CheckPeriod() - std::chrono::seconds(1));
  SweepAndSettle();
  EXPECT_EQ(Checked().size(), 1u);
  // At the exact end of the period the quick test still finds nothing due...
  time->Advance(std::chrono::seconds(1));
  SweepAndSettle();
  EXPECT_EQ(Checked().size(), 1u);
  // ...but canRun lets it run from that moment on, once another entry is
  // due and a sweep happens.
  Add("E", p);
  SweepAndSettle();
  EXPECT_EQ(Checked().size(), 3u);
}

TEST_F(QueueTest, ParallelLimitPerSettingKindAndTheWorkerBound) {
  for (int i = 0; i < 6; ++i) Put(Dev("D" + std::to_string(i)));
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back("D" + std::to_string(i));
  auto p = Pol("P", {vs::Bonjour, vs::SSH}, ids);
  Put(p);
  nw::policy::HandlerOptions o;
  o.MaxRunningJobs = 3;
  Make(o);
  handler = Register(vs::Bonjour, 2);
  auto ssh = Register(vs::SSH, 10);
  ASSERT_TRUE(Probe::StartWorkers(*engine, nw::Context::Background()));
  handler->Hold();
  for (const auto& id : ids) Add(id, p);
  Probe::Sweep(*engine);
  ASSERT_TRUE(handler->WaitRunning(2));
  // Bonjour's limit of 2 holds both kinds' jobs of the policy.
  EXPECT_EQ(Probe::RunningDevices(*engine).size(), 2u);
  EXPECT_EQ(Probe::ThreadsRunning(*engine, vs::Bonjour), 2u);
  EXPECT_EQ(Probe::ThreadsRunning(*engine, vs::SSH), 2u);
  handler->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  EXPECT_EQ(Probe::ThreadsRunning(*engine, vs::Bonjour), 0u);
  EXPECT_EQ(handler->MaxRunningSeen(), 2u);

  // Room per kind, but only three workers.
  handler->SetOptions(Opts(10));
  ssh->Hold();
  time->Advance(engine->CheckPeriod() + std::chrono::seconds(1));
  Probe::Sweep(*engine);
  ASSERT_TRUE(ssh->WaitRunning(3));
  EXPECT_EQ(Probe::RunningDevices(*engine).size(), 3u);
  ssh->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  EXPECT_EQ(ssh->MaxRunningSeen(), 3u);
}

TEST_F(QueueTest, ASitesFullFirmwareLimitRunsAndLeavesRoomForOtherKinds) {
  // The site's largest parallel-firmware limit with the default bound; the
  // long kind's entries come first, another kind's entry after them.
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back("D" + std::to_string(i));
  for (const auto& id : ids) Put(Dev(id));
  Put(Dev("OTHER"));
  auto longJobs = Pol("LONG", {vs::SSH}, ids);
  auto other = Pol("OTHER", {vs::Bonjour}, {"OTHER"});
  Put(longJobs);
  Put(other);
  MakeQueue();
  auto ssh = Register(vs::SSH, 100);
  ssh->Hold();
  handler->Hold();
  for (const auto& id : ids) Add(id, longJobs);
  Add("OTHER", other);
  Probe::Sweep(*engine);
  ASSERT_TRUE(ssh->WaitRunning(100)) << "the site's limit is honoured";
  ASSERT_TRUE(handler->WaitRunning(1)) << "the other kind is not starved";
  EXPECT_EQ(Probe::ThreadsRunning(*engine, vs::SSH), 100u);
  ssh->Release();
  handler->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));

  // A small bound: the long kind leaves one worker to each other kind that
  // runs nothing.
  ASSERT_TRUE(engine->Stop());
  nw::policy::HandlerOptions o;
  o.MaxRunningJobs = 5;
  Make(o);
  handler = Register(vs::Bonjour);
  ssh = Register(vs::SSH, 100);
  auto ftp = Register(vs::Ftp);
  ASSERT_TRUE(Probe::StartWorkers(*engine, nw::Context::Background()));
  ssh->Hold();
  handler->Hold();
  for (const auto& id : ids) Add(id, longJobs);
  Probe::Sweep(*engine);
  ASSERT_TRUE(ssh->WaitRunning(3));
  EXPECT_EQ(Probe::RunningDevices(*engine).size(), 3u);
  Add("OTHER", other);
  Probe::Sweep(*engine);
  ASSERT_TRUE(handler->WaitRunning(1));
  EXPECT_EQ(Probe::RunningDevices(*engine).size(), 4u) << "one worker stays free for Ftp";
  ssh->Release();
  handler->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  EXPECT_EQ(ssh->MaxRunningSeen(), 3u);
}

TEST_F(QueueTest, EveryDeviceOfASiteIsAdjustedInsideItsOneHourWindow) {
  // 100 devices with the window 10:00-11:00 UTC, each opening it at its own
  // minute (0 to 45 after the hour, by its ID); the clock starts at 09:00
  // and the scheduler sweeps once a minute for three hours.
  ASSERT_EQ(nw::FormatRFC3339(time->Now()), "2026-01-05T09:00:00Z");
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(nw::Sprintf("ACCC8E%06X", i * 7919 + 17));
  for (const auto& id : ids) {
    nw::types::MaintenanceWindow w;
    w.StartHour = 10;
    w.Duration = 1;
    w.WeekInterval = 1;
    w.SetIndividualSeed(id);
    auto d = Dev(id);
    d.MaintenanceWindow = w;
    Put(d);
  }
  auto p = Pol("P", {vs::SSH}, ids);
  p.MaintenanceWindowEnabled = true;
  Put(p);
  MakeQueue();
  auto ssh = Register(vs::SSH, 100);
  for (const auto& id : ids) ssh->SetCheck(id, {deviceCheckStatus::DeviceSettingMismatchAdjust, "differs"});
  for (const auto& id : ids) Add(id, p);
  for (int minute = 0; minute < 180; ++minute) {
    SweepAndSettle();
    time->Advance(std::chrono::minutes(1));
  }
  std::set<std::string> adjusted;
  for (const auto& c : ssh->Calls()) {
    if (c.op != "adjust") continue;
    EXPECT_EQ(c.trigger, "MAINTENANCE_WINDOW") << c.deviceID;
    adjusted.insert(c.deviceID);
  }
  std::vector<std::string> missed;
  for (const auto& id : ids)
    if (!adjusted.contains(id)) missed.push_back(id);
  EXPECT_THAT(missed, IsEmpty()) << "devices whose window went by";
}

TEST_F(QueueTest, ZeroParallelJobsRunsOneAtATimeOnlyWhenAnotherKindHasRoom) {
  Put(Dev("A"));
  Put(Dev("B"));
  auto p = Pol("P", {vs::Ftp}, {"A", "B"});
  Put(p);
  MakeQueue();
  auto zero = Register(vs::Ftp, 0);
  Add("A", p);
  Add("B", p);
  // Bonjour has room: the sweep happens, and Ftp runs one job.
  zero->Hold();
  Probe::Sweep(*engine);
  ASSERT_TRUE(zero->WaitRunning(1));
  EXPECT_EQ(Probe::RunningDevices(*engine).size(), 1u);
  EXPECT_GE(logs.Find(nw::log::LogLevel::Warn, "MaxParallelJobs = 0, forcing to 1").size(), 2u);
  zero->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  // Without another kind with room the quick test finds no handler to run.
  handler->SetOptions(Opts(0));
  SweepAndSettle();
  EXPECT_EQ(zero->Calls().size(), 1u);
}

TEST_F(QueueTest, ADeviceWithARunningJobHoldsBackItsOtherEntries) {
  Put(Dev("A"));
  Put(Dev("B"));
  auto p1 = Pol("p1", {vs::Bonjour}, {"A"});
  auto p2 = Pol("p2", {vs::SSH}, {"A", "B"});
  Put(p1);
  Put(p2);
  MakeQueue();
  auto ssh = Register(vs::SSH);
  handler->Hold();
  ssh->Hold();
  Add("A", p1);
  Add("A", p2);
  Add("B", p2);
  Probe::Sweep(*engine);
  ASSERT_TRUE(handler->WaitRunning(1));
  ASSERT_TRUE(ssh->WaitRunning(1));
  EXPECT_THAT(Probe::EntryTexts(*engine), ElementsAre("A/p2"));
  EXPECT_THAT(Probe::RunningDevices(*engine), ElementsAre("A", "B"));
  handler->Release();
  ssh->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
}

TEST_F(QueueTest, ExecutionCategoriesKeepSwitchDevicesApart) {
  Put(Dev("REC", true, "4F7.1"));
  Put(Dev("CAM", true, "7A1.1"));
  Put(Dev("CAM2", true, "8C4.1"));
  auto p = Pol("P", {vs::FirmwareDeploy}, {"REC", "CAM", "CAM2"});
  Put(p);
  MakeQueue();
  auto fw = Register(vs::FirmwareDeploy);
  fw->SetOptions(Opts(10, true));
  fw->Hold();
  Add("REC", p);
  Add("CAM", p);
  Add("CAM2", p);
  Probe::Sweep(*engine);
  ASSERT_TRUE(fw->WaitRunning(1));
  EXPECT_THAT(Probe::RunningDevices(*engine), ElementsAre("REC"));
  fw->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  // With the recorder done, both cameras (one category) run together.
  fw->Hold();
  Probe::Sweep(*engine);
  ASSERT_TRUE(fw->WaitRunning(2));
  EXPECT_THAT(Probe::RunningDevices(*engine), ElementsAre("CAM", "CAM2"));
  fw->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
}

TEST_F(QueueTest, WhatBecomesOfAnEntryWhenItsJobEnds) {
  Put(Dev("A"));
  Put(Dev("B"));
  Put(Dev("C"));
  auto p1 = Pol("p1", {vs::Bonjour}, {"A", "B"});
  auto p2 = Pol("p2", {vs::SSH}, {"C"});
  Put(p1);
  Put(p2);
  MakeQueue();
  auto ssh = Register(vs::SSH, 1);
  handler->Hold();
  ssh->Hold();
  Add("A", p1);
  Add("B", p1);
  Add("C", p2);
  Probe::Sweep(*engine);
  ASSERT_TRUE(handler->WaitRunning(2));
  ASSERT_TRUE(ssh->WaitRunning(1));
  Add("C", p2);  // a second entry of C waits behind C's job
  // An API request for A's running job marks it to run again; B's runs out;
  // C's pair is removed, which cancels its job.
  Q().prioritizeEntriesFor(std::string("A"), &p1, true, true);
  EXPECT_EQ(Probe::Marks(*engine, "A"), std::make_pair(true, true));
  EXPECT_EQ(Probe::Marks(*engine, "B"), std::make_pair(false, false));
  Q().removeEntriesFor(std::string("C"), &p2);
  ssh->Release();
  handler->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  // A first and due at once (not an API entry: the job could adjust); B at
  // the end; C not put back.
  EXPECT_THAT(Probe::EntryTexts(*engine), ElementsAre("A/p1", "B/p1"));
  EXPECT_FALSE(Probe::LastCheck(*engine, "A", "p1"));
  EXPECT_TRUE(Probe::LastCheck(*engine, "B", "p1"));
  EXPECT_TRUE(logs.Has("Job (C, p2) was cancelled so we do not run it again"));

  // A check-only job (manual policy) keeps the API mark when put back.
  auto manual = Read<Policy>("p1");
  manual.Manual = true;
  Put(manual);
  Q().removeEntriesFor(std::string("B"), nullptr);
  handler->Hold();
  Probe::Sweep(*engine);
  ASSERT_TRUE(handler->WaitRunning(1));
  Q().prioritizeEntriesFor(std::string("A"), &manual, true, true);
  handler->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  EXPECT_THAT(Probe::EntryTexts(*engine), ElementsAre("A/p1*"));
}

TEST_F(QueueTest, EntriesOfAMissingPolicyAreDroppedWithAWarning) {
  Put(Dev("A"));
  auto p = Pol("P", {vs::Bonjour}, {"A"});
  MakeQueue();
  Add("A", p);  // never stored
  SweepAndSettle();
  EXPECT_THAT(Probe::EntryTexts(*engine), IsEmpty());
  EXPECT_TRUE(logs.Has("Could not read out policy P when starting job - Not found"));
  EXPECT_TRUE(handler->Calls().empty());
}

TEST_F(QueueTest, PrioritisingEverythingForgetsEveryLastCheckAndMarksRunningJobs) {
  Put(Dev("A"));
  Put(Dev("B"));
  auto p = Pol("P", {vs::Bonjour}, {"A", "B"});
  Put(p);
  MakeQueue();
  Add("A", p);
  SweepAndSettle();
  handler->Hold();
  Add("B", p);
  Probe::Sweep(*engine);
  ASSERT_TRUE(handler->WaitRunning(1));
  EXPECT_EQ(Probe::LastCheckCount(*engine), 2u);
  Q().prioritizeEntriesFor(std::nullopt, nullptr, true, true);
  EXPECT_EQ(Probe::LastCheckCount(*engine), 0u);
  EXPECT_EQ(Probe::Marks(*engine, "B"), std::make_pair(true, true));
  // Queued entries are not marked as API requests.
  EXPECT_THAT(Probe::EntryTexts(*engine), ElementsAre("A/P"));
  handler->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
}

}  // namespace

namespace {

TEST_F(QueueTest, TheAccessTestReadsTheDevicesStoredState) {
  Put(Dev("OK"));
  auto off = Dev("LOST");
  off.NetworkStatus = nw::types::NetworkStatus::NotReachable;
  Put(off);
  nw::policy::accessChecker checker;
  auto tx = store->MustBegin(false);
  auto ok = checker.IsAccessOk(tx, "OK");
  auto lost = checker.IsAccessOk(tx, "LOST");
  ASSERT_TRUE(ok && lost);
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(*lost);
  auto gone = checker.IsAccessOk(tx, "GONE");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(nw::eventsource::ErrNotFound));
  nw::Must(tx.Rollback());
}

}  // namespace
