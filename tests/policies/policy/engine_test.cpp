// The running engine on the fake clock: the start, stored changes of devices
// and policies, check requests from the API, the wake-ups, and the stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "log/log.hpp"
#include "policies/policy/engine_fixture.hpp"

namespace {

using namespace nwtest;
using namespace std::chrono_literals;
using nw::policy::AdjustResult;
using nw::policy::CheckResult;
using nw::policy::deviceCheckStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Running : public EngineTest {
 protected:
  void StartEngine() { ASSERT_TRUE(engine->Start(nw::Context::Background())); }
  bool HasEntry(const std::string& text) {
    auto e = Probe::EntryTexts(*engine);
    return std::find(e.begin(), e.end(), text) != e.end();
  }
  size_t Checks(FakeHandler& h, const std::string& device) {
    size_t n = 0;
    for (const auto& c : h.Calls()) n += c.op == "check" && c.deviceID == device;
    return n;
  }

  LogCapture logs;
};

TEST_F(Running, StartQueuesTheStoredConnectionsAndRunsThemAtOnce) {
  Put(Dev("A"));
  Put(Dev("B"));
  Put(Dev("OUT", false));
  Put(Pol("P", {vs::Bonjour}, {"A", "B", "OUT"}));
  Make();
  auto h = Register(vs::Bonjour);
  StartEngine();
  ASSERT_TRUE(h->WaitCalls(2));
  ASSERT_TRUE(Eventually([&] { return StatusOf("P", "A") == PolicyStatus::Applied && StatusOf("P", "B") == PolicyStatus::Applied; }));
  EXPECT_EQ(StatusOf("P", "OUT"), PolicyStatus::Pending);
  EXPECT_TRUE(logs.Has("Setting policy wake-up period to: 10s"));
  EXPECT_TRUE(logs.Has("Setting device policy check period to: 30m0s"));
  EXPECT_EQ(engine->Start(nw::Context::Background()).has_value(), true);  // a second start does nothing
}

// A kind that runs one job at a time goes through every waiting device
// without the clock moving: each job's end starts the next at once, not at
// the next debounce or wake-up period.
TEST_F(Running, AOneAtATimeKindRunsItsWaitingDevicesBackToBack) {
  const std::vector<std::string> devices = {"A", "B", "C", "D", "E"};
  for (const auto& d : devices) Put(Dev(d));
  Put(Pol("P", {vs::Bonjour}, devices));
  Make();
  auto h = Register(vs::Bonjour, 1);
  StartEngine();
  ASSERT_TRUE(h->WaitCalls(devices.size()));
  for (const auto& d : devices) EXPECT_EQ(Checks(*h, d), 1u) << d;
}

TEST_F(Running, PeriodsFromTheEnvironmentAndTheCellboxDefault) {
  setenv("VEXO_NW_POLICY_WAKE_UP_TIME", "1m30s", 1);
  engine = nw::policy::Handler::New(store, nullptr, nullptr, config, "cellbox", Options());
  unsetenv("VEXO_NW_POLICY_WAKE_UP_TIME");
  EXPECT_EQ(engine->WakeUpPeriod(), 90s);
  EXPECT_EQ(engine->CheckPeriod(), 5min);
  setenv("VEXO_NW_POLICY_CHECK_TIME", "", 1);
  EXPECT_THROW(nw::policy::Handler::New(store, nullptr, nullptr, config, "quaybox", Options()), nw::MustError);
  unsetenv("VEXO_NW_POLICY_CHECK_TIME");
}

TEST_F(Running, ANewPolicyIsCheckedAfterTheDebounceOfItsWakeUp) {
  Put(Dev("A"));
  Put(Dev("B"));
  Make();
  auto h = Register(vs::Bonjour);
  StartEngine();
  ASSERT_TRUE(time->WaitForTimers(1));  // the wake-up period's ticker, set after the first sweep
  Put(Pol("P1", {vs::Bonjour}, {"A", "GONE"}));
  // The warning about the second connection comes after the first one's
  // wake request.
  ASSERT_TRUE(Eventually([&] {
    return logs.Has("Failed to get device GONE in policy policy P1 (P1), so will not get queued in policy engine: ") &&
           HasEntry("A/P1");
  }));
  ASSERT_TRUE(time->WaitForTimerDueIn(3s));
  // A burst: each change restarts the one debounce timer.
  time->Advance(2s);
  Put(Pol("P2", {vs::Bonjour}, {"B", "GONE2"}));
  ASSERT_TRUE(Eventually([&] { return logs.Has("Failed to get device GONE2 in policy policy P2 (P2)") && HasEntry("B/P2"); }));
  // The new debounce is set before the old one is stopped.
  ASSERT_TRUE(time->WaitForTimerDueIn(3s));
  EXPECT_TRUE(Eventually([&] { return time->PendingTimers() == 2u; }));
  time->Advance(2900ms);
  EXPECT_EQ(h->Calls().size(), 0u) << (h->Calls().empty() ? "" : h->Calls()[0].op + " " + h->Calls()[0].deviceID);
  time->Advance(100ms);
  ASSERT_TRUE(h->WaitCalls(2));
}

TEST_F(Running, TheWakeUpPeriodFindsEntriesThatBecameDue) {
  Put(Dev("A"));
  Put(Pol("P", {vs::Bonjour}, {"A"}));
  Make();
  auto h = Register(vs::Bonjour);
  StartEngine();
  ASSERT_TRUE(h->WaitCalls(1));
  ASSERT_TRUE(Eventually([&] { return Probe::RunningDevices(*engine).empty() && HasEntry("A/P"); }));
  time->Advance(engine->CheckPeriod());
  EXPECT_EQ(h->Calls().size(), 1u);
  time->Advance(engine->WakeUpPeriod());
  ASSERT_TRUE(h->WaitCalls(2));
}

TEST_F(Running, DeviceChangesMoveEntries) {
  Put(Dev("A"));
  Put(Dev("NEW"));  // created already in the site: not queued until an update
  Put(Pol("P", {vs::Bonjour}, {"A", "NEW"}));
  Make();
  auto h = Register(vs::Bonjour);
  StartEngine();
  ASSERT_TRUE(h->WaitCalls(2));
  ASSERT_TRUE(Eventually([&] { return Probe::RunningDevices(*engine).empty(); }));
  h->Hold();
  // A device joins the site: its policies at the front, due at once.
  Put(Dev("C", false));
  auto p = Read<Policy>("P");
  p.DeviceConnections->push_back(Conn("C"));
  Put(p);
  auto c = Read<Device>("C");
  c.IsPartOfSite = true;
  Put(c);
  ASSERT_TRUE(Eventually([&] {
    auto e = Probe::EntryTexts(*engine);
    return !e.empty() && e.front() == "C/P";
  }));
  time->Advance(3s);
  ASSERT_TRUE(Eventually([&] { return Checks(*h, "C") == 1; }));
  // It leaves the site while its job runs: the job is cancelled and its
  // entries go.
  c.IsPartOfSite = false;
  Put(c);
  ASSERT_TRUE(Eventually([&] { return Probe::RunningDevices(*engine).empty(); }));
  h->Release();
  EXPECT_FALSE(HasEntry("C/P"));
  EXPECT_TRUE(logs.Has("Job (C, P) was cancelled so we do not run it again"));
}

TEST_F(Running, ARecheckConditionRunsTheDevicesPoliciesAtOnce) {
  Put(Dev("A"));
  Put(Pol("FW", {vs::FirmwareDeploy}, {"A"}));
  Put(Pol("BJ", {vs::Bonjour}, {"A"}));
  Make();
  auto fw = Register(vs::FirmwareDeploy);
  auto bj = Register(vs::Bonjour);
  fw->SetOptions(Opts(5, false, [](const Device& before, const Device& after) {
    return before.FirmwareVersion != after.FirmwareVersion;
  }));
  StartEngine();
  ASSERT_TRUE(Settle([&] { return fw->Calls().size() == 1 && bj->Calls().size() == 1 && Probe::RunningDevices(*engine).empty(); }));
  auto a = Read<Device>("A");
  a.Comment = "no firmware change";
  Put(a);
  a.FirmwareVersion = "11.9.60";
  Put(a);
  // No time passes: the condition wakes the scheduler at once, for the
  // firmware policy only.
  ASSERT_TRUE(fw->WaitCalls(2));
  EXPECT_EQ(bj->Calls().size(), 1u);
}

TEST_F(Running, MaintenanceWindowsFollowTheDeviceRecords) {
  nw::types::MaintenanceWindow w;
  w.ASAP = true;
  auto a = Dev("A");
  a.MaintenanceWindow = w;
  Put(a);
  Put(Dev("OUT", false));
  Make();  // loads the windows of the site devices
  EXPECT_TRUE(Probe::Window(*engine, "A"));
  StartEngine();
  // A device that stays out of the site still has its window kept.
  auto out = Read<Device>("OUT");
  out.MaintenanceWindow = w;
  Put(out);
  ASSERT_TRUE(Eventually([&] { return Probe::Window(*engine, "OUT").has_value(); }));
  // Removed: cleared.
  auto stored = Read<Device>("A");
  stored.MaintenanceWindow.reset();
  Overwrite(stored, "A");
  ASSERT_TRUE(Eventually([&] { return !Probe::Window(*engine, "A").has_value(); }));
  // Leaving the site clears it too.
  out.IsPartOfSite = true;
  Put(out);
  out.IsPartOfSite = false;
  Put(out);
  ASSERT_TRUE(Eventually([&] { return !Probe::Window(*engine, "OUT").has_value(); }));
}

TEST_F(Running, PolicyUpdates) {
  for (const char* d : {"A", "B", "N"}) Put(Dev(d));
  Put(Pol("P", {vs::Bonjour}, {"A", "B"}));
  Put(Pol("Q", {vs::SSH}, {"A"}));
  Make();
  auto h = Register(vs::Bonjour);
  auto ssh = Register(vs::SSH);
  Register(vs::RootPassword);
  StartEngine();
  ASSERT_TRUE(Settle([&] {
    return h->Calls().size() == 2 && ssh->Calls().size() == 1 && Probe::RunningDevices(*engine).empty() &&
           Probe::Entries(*engine).size() == 3;
  }));
  auto prioritized = [&] { return logs.Find(nw::log::LogLevel::Debug, "Policy checks was prioritized").size(); };
  const size_t before = prioritized();

  // A rename, a status change: nothing moves.
  auto p = Read<Policy>("P");
  p.Name = "renamed";
  (*p.DeviceConnections)[0].StatusText = "hand-written";
  Put(p);
  // Settings change and an added connection in one write: the stored
  // entries move to the front, and the new connection is queued too.
  p = Read<Policy>("P");
  p.Settings->Bonjour = true;  // was false
  p.DeviceConnections->push_back(Conn("N"));
  Put(p);
  ASSERT_TRUE(Eventually([&] { return HasEntry("N/P"); }));
  EXPECT_EQ(prioritized(), before + 1);
  EXPECT_TRUE(logs.Has("Checking policy renamed due to settings change"));
  auto entries = Probe::EntryTexts(*engine);
  ASSERT_EQ(entries.size(), 4u);
  std::sort(entries.begin(), entries.begin() + 2);
  EXPECT_THAT(entries, ElementsAre("A/P", "B/P", "A/Q", "N/P"));

  // Only the root password changes: the store compares it, so the write is
  // published and the policy is checked again.
  auto q = Read<Policy>("Q");
  q.Settings->RootPassword = "first";
  Put(q);
  ASSERT_TRUE(Eventually([&] { return prioritized() == before + 2; }));
  q.Settings->RootPassword = "second";
  Put(q);
  ASSERT_TRUE(Eventually([&] { return prioritized() == before + 3; }));
  EXPECT_EQ(Probe::EntryTexts(*engine).front(), "A/Q");

  // A schedule change.
  q = Read<Policy>("Q");
  q.IntervalSchedule = nw::types::IntervalSchedule{{0, 0}, {23, 59}, {}, {}, 0};
  Put(q);
  ASSERT_TRUE(Eventually([&] { return logs.Has("Checking policy policy Q due to schedule change"); }));

  // A removed connection, then a deleted policy.
  p = Read<Policy>("P");
  p.DeviceConnections->erase(p.DeviceConnections->begin());
  Put(p);
  ASSERT_TRUE(Eventually([&] { return !HasEntry("A/P"); }));
  {
    auto tx = store->MustBegin(true);
    tx.MustRemove(p);
    tx.MustCommit();
  }
  ASSERT_TRUE(Eventually([&] { return Probe::EntryTexts(*engine) == std::vector<std::string>{"A/Q"}; }));
}

TEST_F(Running, AnAPIRequestTurnsACanceledConnectionPendingAndAdjustsOutsideTheSchedule) {
  Put(Dev("D"));
  Put(Dev("E"));
  auto p = Pol("P", {vs::Bonjour}, {"D", "E"});
  (*p.DeviceConnections)[0].Status = PolicyStatus::Canceled;
  Put(p);
  Make();
  auto h = Register(vs::Bonjour);
  h->SetCheck("D", {deviceCheckStatus::DeviceSettingMismatchAdjust, ""});
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return StatusOf("P", "E") == PolicyStatus::Applied; }));
  ASSERT_TRUE(Eventually([&] { return Probe::RunningDevices(*engine).empty(); }));
  EXPECT_EQ(Checks(*h, "D"), 0u);

  // Everything: last checks forgotten, E runs again, D stays canceled.
  engine->CheckPolicies({}, {});
  ASSERT_TRUE(Eventually([&] { return Checks(*h, "E") == 2; }));
  EXPECT_EQ(StatusOf("P", "D"), PolicyStatus::Canceled);
  EXPECT_TRUE(logs.Has("Checking policies due to API call"));

  // A deleted policy named: nothing.
  engine->CheckPolicies({"GONE"}, {"D"});
  // Outside the schedule now; the API request still runs and adjusts.
  auto stored = Read<Policy>("P");
  stored.IntervalSchedule = nw::types::IntervalSchedule{{22, 0}, {23, 0}, {}, {}, 0};
  Put(stored);
  engine->CheckPolicies({"P"}, {"D"});
  ASSERT_TRUE(Eventually([&] { return Checks(*h, "D") == 1; }));
  ASSERT_TRUE(Eventually([&] { return StatusOf("P", "D") == PolicyStatus::Applied; }));
  std::vector<std::string> triggers;
  for (const auto& c : h->Calls())
    if (c.deviceID == "D") triggers.push_back(c.op + " " + c.trigger);
  EXPECT_THAT(triggers, ElementsAre("check API", "adjust API"));
}

TEST_F(Running, CheckRequestsOutsideTheEnginesLifeReturnAtOnce) {
  Make();
  engine->CheckPolicies({"P"}, {});
  EXPECT_TRUE(logs.Has("Policy check request ([P], []) was not taken: hand-off is closed"));
  StartEngine();
  ASSERT_TRUE(engine->Stop());
  engine->CheckPolicies({}, {"D"});
  EXPECT_TRUE(logs.Has("Policy check request ([], [D]) was not taken: hand-off is closed"));
  EXPECT_TRUE(engine->Stop());  // again: nothing to do
}

TEST_F(Running, StopCancelsRunningJobsWithoutMarkingThemCanceled) {
  Put(Dev("A"));
  Put(Pol("P", {vs::Bonjour}, {"A"}));
  Make();
  auto h = Register(vs::Bonjour);
  h->Hold();
  StartEngine();
  ASSERT_TRUE(h->WaitRunning(1));
  ASSERT_TRUE(engine->Stop());
  // Checked again after a restart, not left canceled.
  EXPECT_EQ(StatusOf("P", "A"), PolicyStatus::Pending);
  EXPECT_FALSE(logs.Has("While adjusting policy P for A - Task was cancelled"));
}

TEST_F(Running, JobsThatOutliveTheStopLimitEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Put(Dev("A"));
        Put(Pol("P", {vs::Bonjour}, {"A"}));
        Make();
        auto h = Register(vs::Bonjour);
        h->Hold();
        h->IgnoreContext();
        StartEngine();
        if (!h->WaitRunning(1)) std::abort();
        std::thread advance([t = time] {
          for (;;) {
            t->Advance(1min);
            std::this_thread::yield();
          }
        });
        advance.detach();
        (void)engine->Stop();
      },
      "Waited for .* when canceling policy job goroutines, but there's still 1 policy jobs not finished");
}

TEST_F(Running, ConcurrentRequestsAndChangesWhileJobsRunThenAStop) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("D" + std::to_string(i));
    Put(Dev(ids.back()));
  }
  Put(Pol("P", {vs::Bonjour}, ids));
  Put(Pol("Q", {vs::SSH}, ids));
  Make();
  auto h = Register(vs::Bonjour, 3);
  auto s = Register(vs::SSH, 4);
  s->SetCheck("D3", {deviceCheckStatus::DeviceSettingMismatchAdjust, ""});
  StartEngine();
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; !stop && i < 50; ++i) {
        engine->CheckPolicies({t % 2 ? "P" : "Q"}, {ids[(i + t) % ids.size()]});
        if (i % 10 == 0) engine->CheckPolicies({}, {});
      }
    });
  ts.emplace_back([&] {
    for (int i = 0; !stop && i < 40; ++i) {
      auto d = Read<Device>(ids[i % ids.size()]);
      d.Comment = "edit " + std::to_string(i);
      Put(d);
      time->Advance(1s);
    }
  });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(Eventually([&] { return h->Calls().size() >= 20 && s->Calls().size() >= 20; }));
  EXPECT_LE(h->MaxRunningSeen(), 3u);
  EXPECT_LE(s->MaxRunningSeen(), 4u);
  ASSERT_TRUE(engine->Stop());
  EXPECT_EQ(Probe::ThreadsRunning(*engine, vs::Bonjour), 0u);
  EXPECT_EQ(Probe::ThreadsRunning(*engine, vs::SSH), 0u);
}

}  // namespace
