// The onboarding's set-up and the start: waiting for the publisher, the
// mandatory window and the system apps, the onboarding flag, the upgrader
// app and the configuration checks at start, and the background threads on
// the fake clock.

#include <future>

#include "fixture.hpp"

namespace nwtest {
namespace {

using namespace std::chrono_literals;
const int kKel = nw::types::makers::kKelAppID;
const int kDiagnostics = nw::types::makers::kDiagnosticsAppID;
const int kUpgrader = nw::types::makers::kNodewardUpgraderAppID;

// Waits (for real, briefly) until `f` holds: the threads under test run on
// their own.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class SetupAndStart : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Package(kKel, "kel", "1.0");
    Package(kDiagnostics, "diagnostics", "3.0");
    Package(500001, "alpha", "2.0");
  }
  // Setup on a thread of its own, the clock moved a second at a time while
  // it waits for the publisher.
  nw::Result<void> RunSetup(mdsd::Handler& h, std::vector<std::string> management, bool allApps = true) {
    const size_t sent = publisher->Sent();
    auto f = std::async(std::launch::async,
                        [&] { return h.Setup(management, "LATEST", {500001}, allApps, std::chrono::hours(1)); });
    while (f.wait_for(1ms) != std::future_status::ready)
      if (time->PendingTimers() > 0 && publisher->Sent() == sent) time->Advance(1s);
    return f.get();
  }
  json three = {{"500001", {{"name", "Alpha"}}}, {"414230", {{"name", "Kel"}}}, {"414120", {{"name", "Diag"}}}};
};

TEST_F(SetupAndStart, SetupConfiguresInstallsAndStarts) {
  for (bool mandatory : {false, true}) {
    SCOPED_TRACE(mandatory);
    host.apps.clear();
    Cloud(three, OSPath({"11.5.0"}));
    auto h = Make();
    std::vector<std::string> management;
    h->RegisterAppConfigCallback(kKel, [&](const nw::dsdcommon::AppConfigParams& p) -> nw::Result<void> {
      management = p.DeviceManagement;
      return {};
    });
    std::vector<std::string> given = {"RemoteAccess"};
    if (mandatory) given.push_back("MandatoryDeviceSoftwareUpdate");
    auto r = RunSetup(*h, given);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(publisher->LastQuery()["appIds"], json::parse("[500001, 414230, 414120]"));
    EXPECT_EQ(host.apps.size(), 3u);
    EXPECT_EQ(management, given);
    auto w = Host().MaintenanceWindow;
    if (mandatory) {
      ASSERT_TRUE(w);
      EXPECT_TRUE(w->ASAP);
      EXPECT_EQ(w->Weekdays, (std::vector<int>{1, 2, 3, 4, 5, 6, 0}));
      EXPECT_EQ(w->Duration, 24);
      EXPECT_EQ(w->WeekInterval, 1);
      EXPECT_NE(w->IndividualSeed, 0u);
      EXPECT_EQ(nw::FormatRFC3339(w->StartDate), "2026-01-05T00:00:00Z");
    } else {
      EXPECT_FALSE(w);
    }
    // A successful onboarding no longer holds the OS back.
    EXPECT_TRUE(h->shouldDeployFirmware());
    ASSERT_TRUE(h->Stop());
  }
}

TEST_F(SetupAndStart, SetupFailures) {
  // The cloud does not answer for the Kel app: with the all-apps flag the
  // set-up fails after its cloud attempts.
  Cloud({{"500001", {{"name", "Alpha"}}}, {"414120", {{"name", "Diag"}}}, {"9", {{"name", "Other"}}}});
  auto h = Make();
  auto r = RunSetup(*h, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("unable to get info from cloud: app ID 414230 not in response", 0), 0u)
      << r.error().Message();
  EXPECT_EQ(publisher->Sent(), 10u);

  // A publisher that never gets ready: no cloud call, no configuration.
  publisher->ready = false;
  auto o = Opts();
  o.CheckMTLSClientInterval = 30s;
  auto waiting = mdsd::Handler::New(o);
  auto f = std::async(std::launch::async, [&] { return waiting->Setup({}, "LATEST", {}, true, {}); });
  int advanced = 0;
  while (f.wait_for(1ms) != std::future_status::ready)
    if (time->PendingTimers() > 0) time->Advance(1s), ++advanced;
  r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout waiting for cloudRequester to be set");
  EXPECT_EQ(advanced, 30);
  EXPECT_EQ(publisher->Sent(), 10u);
  EXPECT_FALSE(waiting->Configuration());
}

TEST_F(SetupAndStart, StartWithoutConfigurationStartsNothing) {
  LogCapture cap;
  auto h = Make();
  h->Start(nw::Context::Background());
  EXPECT_TRUE(cap.Has("[MDSD] No configuration and no migration - It is being on-boarded"));
  EXPECT_TRUE(host.paths.empty());
  EXPECT_EQ(time->PendingTimers(), 0u);
}

TEST_F(SetupAndStart, StartKeepsTheUpgraderAndChecksConfigurations) {
  host.apps = {{"nwupgrader", std::string(mdsd::kOldUpgraderNiceName), "1.0", kUpgrader, "Running"},
               {"alpha", "Alpha", "2.0", 500001, "Running"},
               {"beta", "Beta", "1.0", 500002, "Running"}};
  checkers->Add(500001, [](const std::string& id) -> nw::Result<void> {
    return nw::Err("%s: %w", id, nw::dsdcommon::ErrAppMisconfigured);
  });
  checkers->Add(500002, [](const std::string&) -> nw::Result<void> { return nw::Err("device busy"); });
  for (const char* os : {"11.11.57.0", "11.11.57.1"}) {
    SCOPED_TRACE(os);
    Cloud({{"500001", {{"name", "Alpha"}}}, {"500002", {{"name", "Beta"}}}}, json::array(),
          std::string("7A1.1_") + os);
    auto h = Make(os);
    ASSERT_TRUE(h->setupConfiguration("LATEST", {500001, 500002}, std::nullopt, true));
    const size_t before = publisher->Sent();
    h->Start(nw::Context::Background());
    // From 11.11.57.1 on the upgrader app is asked for once.
    EXPECT_EQ(publisher->Sent() - before, std::string(os) == "11.11.57.1" ? 1u : 0u);
    if (publisher->Sent() > before) {
      EXPECT_EQ(publisher->LastQuery()["appIds"], json::parse("[500001, 500002, 413929]"));
    }
    ASSERT_TRUE(Eventually([&] {
      auto c = host.Commands();
      return std::count(c.begin(), c.end(), "remove nwupgrader") + std::count(c.begin(), c.end(), "remove alpha") == 2;
    })) << ::testing::PrintToString(host.Commands());
    EXPECT_THAT(host.Commands(), ::testing::Not(::testing::Contains("remove beta")));
    ASSERT_TRUE(h->Stop());
    host.commands.clear();
    host.apps = {{"nwupgrader", std::string(mdsd::kOldUpgraderNiceName), "1.0", kUpgrader, "Running"},
                 {"alpha", "Alpha", "2.0", 500001, "Running"},
                 {"beta", "Beta", "1.0", 500002, "Running"}};
  }
}

TEST_F(SetupAndStart, TheBackgroundThreadsFollowTheirPeriods) {
  host.apps = {{"alpha", "Alpha", "2.0", 500001, "Stopped"}};
  Cloud({{"500001", {{"name", "Alpha"}}}});
  auto h = Make();
  ASSERT_TRUE(h->setupConfiguration("LATEST", {500001}, std::nullopt, true));
  const size_t queries = publisher->Sent();
  h->Start(nw::Context::Background());
  // The stopped app is started at once.
  ASSERT_TRUE(Eventually([&] { return host.Status(0) == "Running"; }));
  // Four timers: the update delay, the installed apps, the cloud upkeep,
  // the next start of stopped apps.
  ASSERT_TRUE(time->WaitForTimers(4));
  const size_t lists = host.Count("vexo-cgi/applications/list.cgi");
  host.SetStatus(0, "Stopped");
  time->Advance(10min);
  ASSERT_TRUE(Eventually([&] { return host.Status(0) == "Running"; }));
  ASSERT_TRUE(Eventually([&] { return host.Count("vexo-cgi/applications/list.cgi") >= lists + 2; }));
  EXPECT_EQ(publisher->Sent(), queries);
  h->RequestCloudUpdate();
  ASSERT_TRUE(Eventually([&] { return publisher->Sent() == queries + 1; }));
  ASSERT_TRUE(time->WaitForTimerDueIn(2h));
  time->Advance(2h);
  ASSERT_TRUE(Eventually([&] { return publisher->Sent() == queries + 2; }));
  ASSERT_TRUE(h->Stop(10s));
}

}  // namespace
}  // namespace nwtest
