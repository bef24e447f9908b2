// One job from the check to the stored status: the writes it makes, the
// detailed statuses and the summary text, cancellation, and passwords that
// never leave the policy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "policies/policy/engine_fixture.hpp"

namespace {

using namespace nwtest;
using nw::policy::AdjustResult;
using nw::policy::CheckResult;
using nw::policy::deviceAdjustStatus;
using nw::policy::deviceCheckStatus;
using nw::types::DetailedPolicyStatus;
using nw::types::DetailedSettingStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

CheckResult Check(deviceCheckStatus s, std::string e = "") { return {s, std::move(e)}; }
AdjustResult Adjust(deviceAdjustStatus s, std::string e = "") { return {s, std::move(e)}; }

// "Status:text" of one connection per stored update of its policy.
class Writes {
 public:
  Writes(nw::eventsource::Handler& store, std::string device)
      : stream_(store.ObserveRealtime<Policy>()), device_(std::move(device)) {}
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (stream_.HasNext()) {
      const auto& ev = stream_.Next();
      const Policy* p = ev.AfterAs<Policy>();
      if (!p || !p->DeviceConnections) continue;
      for (const auto& c : *p->DeviceConnections)
        if (c.DeviceID == device_) out.push_back(std::string(EnumName(c.Status)).substr(12) + ":" + c.StatusText);
    }
    return out;
  }

 private:
  nw::eventsource::EventStream stream_;
  std::string device_;
};

class JobTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Put(Dev("D"));
  }
  // The engine with handlers for Bonjour and SSH, and a policy P on D.
  void Build(std::vector<nw::types::VexoSettingsEnum> settings, bool manual = false) {
    auto p = Pol("P", settings, {"D"});
    p.Manual = manual;
    Put(p);
    Make();
    bonjour = Register(vs::Bonjour);
    ssh = Register(vs::SSH);
    ASSERT_TRUE(Probe::StartWorkers(*engine, nw::Context::Background()));
  }
  void RunOnce() {
    auto p = Read<Policy>("P");
    Probe::Queue(*engine).addNewDeviceConnection("D", &p);
    Probe::Sweep(*engine);
    ASSERT_TRUE(Probe::WaitIdle(*engine));
  }

  LogCapture logs;
  std::shared_ptr<FakeHandler> bonjour, ssh;
};

TEST_F(JobTest, AllMatchWritesAppliedOnceAndThenNothing) {
  Build({vs::Bonjour, vs::SSH});
  Writes w(*store, "D");
  RunOnce();
  EXPECT_THAT(w.Take(), ElementsAre("Applied:"));
  RunOnce();
  EXPECT_THAT(w.Take(), IsEmpty());
  EXPECT_THAT(Connection("P", "D").DetailedStatus, IsEmpty());
  EXPECT_EQ(Connection("P", "D").StatusChanged, time->Now());
  // Checks in field order, no adjustment.
  ASSERT_EQ(bonjour->Calls().size(), 2u);
  EXPECT_EQ(bonjour->Calls()[0].trigger, "SCHEDULE");
  // A job asked for through the API writes its unchanged status with a new
  // time: whoever asked sees that it ran.
  time->JumpWall(std::chrono::seconds(1));
  auto p = Read<Policy>("P");
  Probe::Queue(*engine).prioritizeEntriesFor("D", &p, /*wake=*/true, /*api=*/true);
  Probe::Sweep(*engine);
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  EXPECT_THAT(w.Take(), ElementsAre("Applied:"));
  EXPECT_EQ(Connection("P", "D").StatusChanged, time->Now());
}

TEST_F(JobTest, OutcomesOfChecksAndAdjustments) {
  struct Case {
    const char* name;
    CheckResult bonjour, ssh;
    AdjustResult bonjourAdjust, sshAdjust;
    std::vector<std::string> writes;
    std::vector<std::pair<int, std::string>> detailed;  // per setting: status, text
  };
  const auto M = deviceCheckStatus::DeviceSettingMatch;
  const auto A = deviceCheckStatus::DeviceSettingMismatchAdjust;
  const auto OK = Adjust(deviceAdjustStatus::DeviceAdjustSuccess);
  Case cases[] = {
      {"a device that lacks a feature is satisfied", Check(deviceCheckStatus::DeviceSettingDeviceNotSupported, "old"),
       Check(M), OK, OK, {"Applied:"}, {}},
      {"adjusted well: three writes, detailed all success", Check(A), Check(M), OK, OK,
       {"Unsatisfied:", "Applying:", "Applied:"}, {{0, ""}, {0, ""}}},
      {"cannot adjust one, the other adjusts well", Check(deviceCheckStatus::DeviceSettingMismatchNoAdjust, "locked"),
       Check(A), OK, OK, {"Unsatisfied:", "Applying:", "AppliedWithError:Bonjour: locked"}, {{1, "locked"}, {0, ""}}},
      {"device not available while adjusting", Check(A), Check(M),
       Adjust(deviceAdjustStatus::DeviceAdjustDeviceNotAvailable, "no answer"), OK,
       {"Unsatisfied:", "Applying:", "AppliedWithError:Bonjour: device not available"}, {{2, "no answer"}, {0, ""}}},
      {"adjust failed", Check(A), Check(A), OK, Adjust(deviceAdjustStatus::DeviceAdjustFailed, "HTTP 500"),
       {"Unsatisfied:", "Applying:", "AppliedWithError:SSH: HTTP 500"}, {{0, ""}, {1, "HTTP 500"}}},
      {"check failed and not available", Check(deviceCheckStatus::DeviceSettingCheckFailed, "bad answer"),
       Check(deviceCheckStatus::DeviceSettingDeviceNotAvailable, "timeout"), OK, OK,
       {"Unsatisfied:", "Applying:", "AppliedWithError:Bonjour: bad answer, SSH: device not available"},
       {{1, "bad answer"}, {2, "timeout"}}},
      {"not supported among failures", Check(deviceCheckStatus::DeviceSettingDeviceNotSupported, "no param"),
       Check(deviceCheckStatus::DeviceSettingCheckFailed, "x"), OK, OK,
       {"Unsatisfied:", "Applying:", "AppliedWithError:Bonjour: device not supported, SSH: x"},
       {{3, "no param"}, {1, "x"}}},
      {"unknown statuses fail without a text", Check(static_cast<deviceCheckStatus>(9), "?"), Check(A), OK,
       Adjust(static_cast<deviceAdjustStatus>(7), "??"), {"Unsatisfied:", "Applying:", "AppliedWithError:"},
       {{0, ""}, {0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Overwrite(Pol("P", {vs::Bonjour, vs::SSH}, {"D"}), "P");
    Build({vs::Bonjour, vs::SSH});
    bonjour->SetCheck("D", c.bonjour);
    ssh->SetCheck("D", c.ssh);
    bonjour->SetAdjust("D", c.bonjourAdjust);
    ssh->SetAdjust("D", c.sshAdjust);
    Writes w(*store, "D");
    RunOnce();
    EXPECT_EQ(w.Take(), c.writes);
    auto conn = Connection("P", "D");
    std::vector<std::pair<int, std::string>> got;
    for (const auto& d : conn.DetailedStatus) got.emplace_back(static_cast<int>(d.Status), d.StatusText);
    EXPECT_EQ(got, c.detailed);
    if (!conn.DetailedStatus.empty()) {
      EXPECT_EQ(conn.DetailedStatus[0].Setting, vs::Bonjour);
      EXPECT_EQ(conn.DetailedStatus[1].Setting, vs::SSH);
    }
    engine.reset();
  }
}

TEST_F(JobTest, ACheckOnlyJobLeavesADifferenceUnsatisfied) {
  Build({vs::Bonjour}, /*manual=*/true);
  bonjour->SetCheck("D", Check(deviceCheckStatus::DeviceSettingMismatchAdjust));
  Writes w(*store, "D");
  RunOnce();
  EXPECT_THAT(w.Take(), ElementsAre("Unsatisfied:"));
  for (const auto& c : bonjour->Calls()) EXPECT_EQ(c.op, "check");
}

TEST_F(JobTest, AnUnchangedStatusIsNotWrittenButOtherDetailsAre) {
  Build({vs::Bonjour});
  const std::vector<DetailedPolicyStatus> first{{vs::Bonjour, DetailedSettingStatus::DeviceNotSupported, "old"}};
  const std::vector<DetailedPolicyStatus> second{{vs::Bonjour, DetailedSettingStatus::DeviceNotSupported, "newer"}};
  Writes w(*store, "D");
  Probe::UpdateStatus(*engine, "P", "D", PolicyStatus::AppliedWithError, first);
  Probe::UpdateStatus(*engine, "P", "D", PolicyStatus::AppliedWithError, first);
  EXPECT_THAT(w.Take(), ElementsAre("AppliedWithError:Bonjour: device not supported"));
  // Same status and text, other detail: written, so the detail shown is the
  // last one.
  time->Advance(std::chrono::seconds(5));
  Probe::UpdateStatus(*engine, "P", "D", PolicyStatus::AppliedWithError, second);
  EXPECT_THAT(w.Take(), ElementsAre("AppliedWithError:Bonjour: device not supported"));
  EXPECT_EQ(Connection("P", "D").DetailedStatus[0].StatusText, "newer");
  EXPECT_EQ(Connection("P", "D").StatusChanged, time->Now());
  EXPECT_TRUE(logs.Has("Status was updated for policy (policy P, D) to status=PolicyStatusAppliedWithError, "
                       "\"Bonjour: device not supported\""));
  // A policy or a connection that is gone: nothing is written.
  Probe::UpdateStatus(*engine, "P", "OTHER", PolicyStatus::Applied, {});
  Probe::UpdateStatus(*engine, "NOPE", "D", PolicyStatus::Applied, {});
  EXPECT_THAT(w.Take(), IsEmpty());
}

TEST_F(JobTest, CancelledBetweenSettingsEndsCanceledAndIsNotPutBack) {
  Build({vs::Bonjour, vs::SSH});
  bonjour->SetCheck("D", Check(deviceCheckStatus::DeviceSettingMismatchAdjust));
  ssh->SetCheck("D", Check(deviceCheckStatus::DeviceSettingMismatchAdjust));
  Writes w(*store, "D");
  auto p = Read<Policy>("P");
  Probe::Queue(*engine).addNewDeviceConnection("D", &p);
  // The first adjustment is held; the pair's removal cancels the job, which
  // sees it before the second setting.
  bonjour->Hold("adjust");
  Probe::Sweep(*engine);
  ASSERT_TRUE(Eventually([&] {
    auto calls = bonjour->Calls();
    return bonjour->Running() == 1 && calls.size() == 2 && calls[1].op == "adjust";
  }));
  Probe::Queue(*engine).removeEntriesFor(std::string("D"), &p);
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  EXPECT_THAT(w.Take(), ElementsAre("Unsatisfied:", "Applying:", "Canceled:"));
  EXPECT_TRUE(logs.Has("While adjusting policy P for D - Task was cancelled"));
  EXPECT_THAT(Probe::EntryTexts(*engine), IsEmpty());
  for (const auto& c : ssh->Calls()) EXPECT_EQ(c.op, "check");
}

TEST_F(JobTest, AConnectionRemovedWhileTheJobRunsGetsNoStatus) {
  Build({vs::Bonjour});
  Writes w(*store, "D");
  auto p = Read<Policy>("P");
  Probe::Queue(*engine).addNewDeviceConnection("D", &p);
  bonjour->Hold();
  Probe::Sweep(*engine);
  ASSERT_TRUE(bonjour->WaitRunning(1));
  p.DeviceConnections->clear();
  Put(p);
  w.Take();
  bonjour->Release();
  ASSERT_TRUE(Probe::WaitIdle(*engine));
  EXPECT_THAT(w.Take(), IsEmpty());
}

TEST_F(JobTest, NoPasswordReachesALogLineOrAStatusText) {
  const std::string root = "r00t-S3cret!", account = "acc0unt-S3cret";
  auto p = Pol("P", {vs::RootPassword, vs::DeviceAccounts}, {"D"});
  p.Settings->RootPassword = root;
  p.Settings->DeviceAccounts = nw::types::DeviceAccountSetting{{{"operator", account}}};
  Put(p);
  Make();
  auto rootH = Register(vs::RootPassword);
  auto accH = Register(vs::DeviceAccounts);
  ASSERT_TRUE(Probe::StartWorkers(*engine, nw::Context::Background()));
  // Handlers that fail and quote what they were asked to set.
  rootH->SetCheck("D", Check(deviceCheckStatus::DeviceSettingMismatchAdjust));
  rootH->SetAdjust("D", Adjust(deviceAdjustStatus::DeviceAdjustFailed, "could not set password " + root));
  accH->SetCheck("D", Check(deviceCheckStatus::DeviceSettingCheckFailed, "user operator has " + account));
  RunOnce();
  auto conn = Connection("P", "D");
  EXPECT_EQ(conn.Status, PolicyStatus::AppliedWithError);
  EXPECT_EQ(conn.StatusText, "RootPassword: could not set password ***, DeviceAccounts: user operator has ***");
  for (const auto& d : conn.DetailedStatus) {
    EXPECT_THAT(d.StatusText, ::testing::Not(HasSubstr(root)));
    EXPECT_THAT(d.StatusText, ::testing::Not(HasSubstr(account)));
  }
  auto messages = logs.Messages();
  EXPECT_FALSE(messages.empty());
  for (const auto& m : messages) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr(root)));
    EXPECT_THAT(m, ::testing::Not(HasSubstr(account)));
  }
}

}  // namespace
