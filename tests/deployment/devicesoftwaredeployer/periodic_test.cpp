// The deployer's periodic jobs and their period from the environment, the
// cache purge, the start-up's pending deployments, the automatic upgrades
// of the recommended policy, and the update and maintenance windows.

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "storage/types/task.hpp"

namespace nwtest {
namespace {

using namespace std::chrono_literals;
using nw::types::Device;
using nw::types::Policy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fp = nw::types::firmwarepolicy;

// Sets an environment variable for a scope.
struct Env {
  // Copies the old value into a string before changing the variable, since the pointer from getenv
  // may not survive setenv. A null value unsets the variable for the scope.
  Env(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) before = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // An empty optional means the variable was unset before, which differs from set to an empty
  // text, so it is unset again and not written as "".
  ~Env() {
    if (before)
      ::setenv(name, before->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Kept as a bare pointer and used again in the destructor, so the text must outlive the object;
  // the callers pass constants.
  const char* name;
  std::optional<std::string> before;
};

class Periodic : public DeployerTest {};

TEST_F(Periodic, TheAppStartPeriodComesFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    nw::Nanos period;
  };
  {
    // A text that is no duration stops the start before its first step.
    Env env(dsd::kStartApplicationsTimeEnv, "ten");
    Make();
    // Start is called directly because this case needs its error.
    auto r = dep->Start(ctx);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("Couldn't parse string 'ten' as a duration"));
    // The start-up creates this policy, so its absence shows that Start returned before writing
    // it.
    EXPECT_FALSE(PolicyNamed("Orlo Recommended"));
  }
  // The second case covers the default: with the variable unset the period is ten minutes.
  for (const auto& c : std::vector<Case>{{"2m", 2min}, {nullptr, 10min}}) {
    // Declared before Restart, so the variable is in place while the new deployer starts, and is
    // put back at the end of each round.
    Env env(dsd::kStartApplicationsTimeEnv, c.value);
    Restart(nw::track::Track("stable"), false);
    StartAndWait();
    // The four jobs wait; the app-start one its own period.
    EXPECT_TRUE(time->WaitForTimerDueIn(c.period)) << (c.value ? c.value : "unset");
    // The weekly timer has to be there in both rounds, whatever the variable says.
    EXPECT_TRUE(time->WaitForTimerDueIn(24h * 7));
  }
}

TEST_F(Periodic, TheHourlyDesiredAppRefreshQueuesEverySiteDevice) {
  for (auto id : {"ACCC8E000001", "ACCC8E000002"}) Put(SiteDev(id));
  Make();
  StartAndWait();
  // The start may already have asked the cloud, so the test counts from here and not from zero.
  const size_t before = cloud.Requests("/get-device-sw-info-v1").size();
  // The timer has to be armed before the clock moves; one armed afterwards would count from the
  // later time and not fire.
  ASSERT_TRUE(time->WaitForTimerDueIn(1h));
  time->Advance(1h);
  // The hourly job only queues the devices. The request leaves after a further batch interval,
  // hence a second wait and advance.
  ASSERT_TRUE(time->WaitForTimerDueIn(timings.DesiredAppBatchInterval));
  time->Advance(timings.DesiredAppBatchInterval);
  // The request follows the advance in its own time, so this polls in real time, for 5000 sleeps
  // of 1 ms at most, and stops once the count changes.
  for (int i = 0; i < 5000 && cloud.Requests("/get-device-sw-info-v1").size() == before; ++i)
    std::this_thread::sleep_for(1ms);
  // Two devices but one more request: both were queued into the same batch.
  EXPECT_EQ(cloud.Requests("/get-device-sw-info-v1").size(), before + 1);
}

TEST_F(Periodic, ThePurgeKeepsWhatSiteDevicesWant) {
  auto hash = [](char c) { return std::string(64, c); };
  Device desired = SiteDev("ACCC8E000001"), selected = SiteDev("ACCC8E000002"), outside = SiteDev("ACCC8E000003");
  desired.DesiredFirmware = nw::types::DesiredFirmware{};
  desired.DesiredFirmware->Version = "11.0.0";
  desired.DesiredFirmware->Hash = hash('a');
  selected.Firmware = nw::types::Firmware{};
  selected.Firmware->Selected = nw::types::SelectableFirmware{};
  selected.Firmware->Selected->Version = "11.5.0";
  selected.Firmware->Selected->Hash = hash('b');
  outside.IsPartOfSite = false;
  // Same firmware as the first device except for the hash, so file 'c' is wanted only by a device
  // outside the site.
  outside.DesiredFirmware = desired.DesiredFirmware;
  outside.DesiredFirmware->Hash = hash('c');
  for (const auto& d : {desired, selected, outside}) Put(d);
  Make();
  // An ofstream does not create missing folders; without this step the files would silently not be
  // written.
  ASSERT_TRUE(dep->DeployStorage().CreateCacheFolders());
  const std::string folder = dep->DeployStorage().RootPath() + "/firmware";
  for (const auto& name : {hash('a'), hash('b'), hash('c'), std::string("not-a-hash"), hash('a') + "_uncompressed"})
    std::ofstream(folder + "/" + name) << "x";
  dep->initializeCache();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename());
  // directory_iterator gives no fixed order, and ElementsAre compares in order.
  std::sort(left.begin(), left.end());
  // Of five files two stay: 'a' is desired and 'b' is selected by a site device. 'c' goes with its
  // outside device, and the "_uncompressed" file goes although the hash in its name is wanted.
  EXPECT_THAT(left, ElementsAre(hash('a'), hash('b')));
}

TEST_F(Periodic, PendingDeploymentsUnderManualPoliciesAreCheckedAtStart) {
  recordChecks = true;
  Device manual = SiteDev("ACCC8E000001"), automatic = SiteDev("ACCC8E000002"), done = SiteDev("ACCC8E000003");
  for (Device* d : {&manual, &automatic, &done}) {
    d->FirmwareDeploy = nw::types::FirmwareDeploy{};
    d->FirmwareDeploy->State = nw::types::firmwaredeploystate::Pending;
  }
  // Shares the manual policy with the first device, so only its state can keep it out of the
  // check.
  done.FirmwareDeploy->State = nw::types::firmwaredeploystate::Failed;
  for (const auto& d : {manual, automatic, done}) Put(d);
  Put(FirmwarePolicy("manual", fp::TuzoMaster, {manual.DeviceID, done.DeviceID}, true));
  Put(FirmwarePolicy("auto", fp::TuzoWeekly, {automatic.DeviceID}, false));
  Make();
  dep->executePendingFirmwareDeployments({manual, automatic, done});
  auto checks = policies->Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_THAT(checks[0].first, ElementsAre("manual"));
  // One check with one device: the second device is pending but its policy is automatic, and the
  // third has already failed.
  EXPECT_THAT(checks[0].second, ElementsAre(manual.DeviceID));
}

TEST_F(Periodic, AutomatedUpgradesOfTheRecommendedPolicy) {
  Make();
  // Before the start the policy does not exist yet, and the call reports that instead of creating
  // it.
  EXPECT_EQ(dep->SetAutomatedFirmwareUpgrades(true).error().Message(), "no Orlo Recommended policy");
  StartAndWait();
  // Reads the store anew on each call, so a copy such as asap below stays a snapshot to compare
  // with. The policy must exist, as the result is dereferenced unchecked.
  auto orlo = [&] { return *Get<Policy>(dep->OrloRecommendedPolicyID()); };
  ASSERT_TRUE(nw::types::IsTrue(orlo().Manual));
  ASSERT_TRUE(dep->SetAutomatedFirmwareUpgrades(true));
  auto asap = orlo();
  EXPECT_FALSE(nw::types::IsTrue(asap.Manual));
  ASSERT_TRUE(asap.IntervalSchedule);
  // As soon as possible is stored as a window over the whole day, 00:00 to 23:59.
  EXPECT_EQ(asap.IntervalSchedule->Start, (nw::types::DayTime{0, 0}));
  EXPECT_EQ(asap.IntervalSchedule->End, (nw::types::DayTime{23, 59}));
  // Twice: nothing is written.
  ASSERT_TRUE(dep->SetAutomatedFirmwareUpgrades(true));
  EXPECT_EQ(orlo().Version, asap.Version);
  // Off keeps the schedule; on again clears the manual flag.
  ASSERT_TRUE(dep->SetAutomatedFirmwareUpgrades(false));
  EXPECT_TRUE(nw::types::IsTrue(orlo().Manual));
  EXPECT_EQ(orlo().IntervalSchedule->End, (nw::types::DayTime{23, 59}));
  ASSERT_TRUE(dep->SetAutomatedFirmwareUpgrades(true));
  EXPECT_FALSE(nw::types::IsTrue(orlo().Manual));
  // The store's writer is free after each call.
  auto tx = store->MustBegin(true);
  tx.MustRollback();
}

// --- windows ---------------------------------------------------------------------

class Windows : public DeployerTest {
 protected:
  // The start creates the two policies that Orlo() and System() dereference, so it has to finish
  // before a test body runs.
  void SetUp() override {
    DeployerTest::SetUp();
    Make();
    StartAndWait();
  }
  Policy Orlo() { return *Get<Policy>(dep->OrloRecommendedPolicyID()); }
  Policy System() { return *Get<Policy>(std::string(dsd::kSystemManagedUVROPolicyID)); }
  static nw::types::MaintenanceWindow Window(int weekInterval, bool asap) {
    nw::types::MaintenanceWindow w;
    w.StartHour = 2;
    w.Duration = 3;
    w.WeekInterval = weekInterval;
    w.ASAP = asap;
    w.IndividualSeed = 99;  // always replaced
    return w;
  }
};

TEST_F(Windows, UpdateWindowOnBothPoliciesOrNeither) {
  ASSERT_TRUE(dep->SetSchedule(22, 6, {}, 4));
  // Read after the call and still equal to the stored start date, because the test clock moves
  // only when advanced.
  const auto now = time->Now();
  for (const auto& p : {Orlo(), System()}) {
    ASSERT_TRUE(p.IntervalSchedule) << p.ID;
    EXPECT_EQ(p.IntervalSchedule->Start, (nw::types::DayTime{22, 0}));
    EXPECT_EQ(p.IntervalSchedule->End, (nw::types::DayTime{6, 0}));
    EXPECT_EQ(p.IntervalSchedule->StartDate, now);
    EXPECT_EQ(p.IntervalSchedule->WeekInterval, 4);
    EXPECT_FALSE(nw::types::IsTrue(p.Manual)) << p.ID;
  }
  // Over midnight, in the week of the call; not four days later.
  const auto orlo = Orlo();
  // Refers into the local copy above; binding to the result of Orlo() directly would leave it
  // dangling.
  const auto& s = *orlo.IntervalSchedule;
  // The coming midnight. With a window of 22:00 to 06:00, 01:00 falls in the part that began the
  // evening before, and 12:00 falls outside.
  const auto midnight = std::chrono::floor<std::chrono::days>(now) + 24h;
  EXPECT_TRUE(s.ActiveAtTime(nw::types::ZonedTime{midnight + 1h}));
  EXPECT_FALSE(s.ActiveAtTime(nw::types::ZonedTime{midnight + 12h}));

  // The flags set Manual for each policy separately, the recommended one first. The schedule is
  // not removed but reset to 00:00 to 00:00 with week interval 0.
  ASSERT_TRUE(dep->ClearSchedule(true, false));
  EXPECT_TRUE(nw::types::IsTrue(Orlo().Manual));
  EXPECT_FALSE(nw::types::IsTrue(System().Manual));
  for (const auto& p : {Orlo(), System()}) {
    ASSERT_TRUE(p.IntervalSchedule) << p.ID;
    EXPECT_EQ(p.IntervalSchedule->Start, (nw::types::DayTime{0, 0}));
    EXPECT_EQ(p.IntervalSchedule->End, (nw::types::DayTime{0, 0}));
    EXPECT_EQ(p.IntervalSchedule->WeekInterval, 0);
  }

  // Without the app policy neither changes.
  {
    auto tx = store->MustBegin(true);
    Policy gone;
    gone.ID = std::string(dsd::kSystemManagedUVROPolicyID);
    tx.MustRemove(gone);
    tx.MustCommit();
  }
  // Taken while the policy is manual. A successful SetSchedule would clear that flag, so the same
  // version and flag afterwards show that the failure left this policy untouched.
  const auto before = Orlo();
  auto r = dep->SetSchedule(1, 2, {1, 3}, 4);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("failed to update system managed UVROs policy: failed to update policy with id "
                        "\"ac33d472-afa9-4597-a11e-7d575235b6e8\": policy with ID"));
  EXPECT_EQ(Orlo().Version, before.Version);
  EXPECT_TRUE(nw::types::IsTrue(Orlo().Manual));
}

TEST_F(Windows, MaintenanceWindowsAndTheirSeeds) {
  for (auto id : {"0F1E2D3C4B5A", "NOT-HEX"}) Put(SiteDev(id));
  ASSERT_TRUE(dep->SetMaintenanceWindow("0F1E2D3C4B5A", Window(1, false)));
  ASSERT_TRUE(dep->SetMaintenanceWindow("NOT-HEX", Window(2, false)));
  if (!nwtest::HaveTool("/usr/bin/python3")) NW_PEER_MISSING("/usr/bin/python3 missing");
  int status = 0;
  // Python works out the expected seed independently: the device ID read as a hexadecimal number.
  // This ID needs more than 32 bits, so a narrowed seed would show. print adds the newline that
  // the comparison appends.
  auto want = nwtest::Run("/usr/bin/python3 -c \"print(int('0F1E2D3C4B5A', 16))\"", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(std::to_string(Get<Device>("0F1E2D3C4B5A")->MaintenanceWindow->IndividualSeed) + "\n", want);
  // An ID that is no hexadecimal number gets the fixed seed 1.
  EXPECT_EQ(Get<Device>("NOT-HEX")->MaintenanceWindow->IndividualSeed, 1u);

  struct Case {
    const char* name;
    nw::types::MaintenanceWindow window;
    const char* error;  // null: stored
  };
  // Week intervals 0 and 5 are refused, but 0 is accepted with ASAP set. That case comes last, so
  // its window is the one left in the store for the check after the loop.
  const std::vector<Case> cases = {
      {"week interval 0", Window(0, false), "maintenance window is not valid: "},
      {"week interval 5", Window(5, false), "maintenance window is not valid: "},
      {"as soon as possible", Window(0, true), nullptr},
  };
  for (const auto& c : cases) {
    auto r = dep->SetMaintenanceWindow("NOT-HEX", c.window);
    EXPECT_EQ(r.has_value(), c.error == nullptr) << c.name;
    if (c.error) {
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
    }
  }
  EXPECT_TRUE(Get<Device>("NOT-HEX")->MaintenanceWindow->ASAP);
  // No window for a device that is not stored.
  EXPECT_THAT(dep->SetMaintenanceWindow("ACCC8E00FFFF", Window(1, false)).error().Message(),
              HasSubstr("failed to put device: "));

  ASSERT_TRUE(dep->RemoveMaintenanceWindow("NOT-HEX"));
  EXPECT_FALSE(Get<Device>("NOT-HEX")->MaintenanceWindow);
  EXPECT_THAT(dep->RemoveMaintenanceWindow("ACCC8E00FFFF").error().Message(), HasSubstr("failed to get device: "));
  // Mandatory updates: a window can be set, never removed.
  dep->ApplyDeviceManagement({std::string(nw::types::kDeviceManagementMandatoryUpdate)});
  // The window was removed above, so one is set again; the refusal then concerns a window that
  // exists, and the last check shows it is still there.
  ASSERT_TRUE(dep->SetMaintenanceWindow("NOT-HEX", Window(1, false)));
  auto refused = dep->RemoveMaintenanceWindow("NOT-HEX");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(nw::types::ErrUnsupported));
  EXPECT_TRUE(Get<Device>("NOT-HEX")->MaintenanceWindow);
}

TEST_F(Windows, TheStartGivesStoredWindowsTheirSeeds) {
  Device seedless = SiteDev("0000000000AB"), invalid = SiteDev("0000000000AC");
  seedless.MaintenanceWindow = Window(1, false);
  // Put writes straight to the store, past SetMaintenanceWindow, so the zero seed remains until
  // the start fills it in.
  seedless.MaintenanceWindow->IndividualSeed = 0;
  invalid.MaintenanceWindow = Window(9, false);
  invalid.MaintenanceWindow->IndividualSeed = 0;
  Put(seedless);
  Put(invalid);
  // Has to exist before the restart, or the error logged during the start would be missed.
  nwtest::LogCapture cap;
  Restart(nw::track::Track("stable"), false);
  StartAndWait();
  // The ID 0000000000AB read as hexadecimal gives 0xAB, which is 171.
  EXPECT_EQ(Get<Device>("0000000000AB")->MaintenanceWindow->IndividualSeed, 0xABu);
  // Week interval 9 is not valid, so this window keeps its zero seed. The start logs one error for
  // the device and still completes.
  EXPECT_EQ(Get<Device>("0000000000AC")->MaintenanceWindow->IndividualSeed, 0u);
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Error, "[0000000000AC] SetMaintenanceWindow failed:").size(), 1u);
}

}  // namespace
}  // namespace nwtest
