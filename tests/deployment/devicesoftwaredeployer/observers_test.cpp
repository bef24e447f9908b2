// The deployer's reactions to stored changes, over the real store and
// policy engine: a device joining and leaving the site, firmware versions,
// installed apps, firmware and app policies, device models and the site's
// parallel limit; the early-firmware opt-in; the reaction pool's folding.

#include <gmock/gmock.h>

#include <thread>

#include "fixture.hpp"
#include "storage/types/makers.hpp"

namespace nwtest {
namespace {

using namespace std::chrono_literals;
using nw::types::Device;
using nw::types::Policy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fp = nw::types::firmwarepolicy;

// Device requests: every path recorded, every answer 404 (no app support).
struct NoApps final : nw::quira::cgi::HTTPClientAccessor {
  nw::Result<nw::httpclient::Response> DoAuth(nw::httpclient::Request& req, std::chrono::nanoseconds,
                                              const nw::quira::Device&, bool) override {
    return Answer(req);
  }
  nw::Result<nw::httpclient::Response> Do(nw::httpclient::Request& req, std::chrono::nanoseconds) override {
    return Answer(req);
  }
  nw::Result<nw::httpclient::Response> Answer(const nw::httpclient::Request& req) {
    std::lock_guard l(mu);
    paths.push_back(req.URL);
    return nw::httpclient::MakeResponse(404, "");
  }
  size_t Calls(const std::string& host) {
    std::lock_guard l(mu);
    return std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(host) != std::string::npos; });
  }
  std::mutex mu;
  std::vector<std::string> paths;
};

// The devices' firmware operations: the status is answered and counted.
struct StatusDevice final : dsd::FirmwareDeviceClient {
  nw::quira::firmwaredeploy::InstallResult InstallFirmware(const nw::quira::Device&,
                                                           std::shared_ptr<nw::httpclient::BodyReader>, int64_t,
                                                           bool) override {
    return {true, nw::Err("not here")};
  }
  nw::Result<void> CommitInstall(const nw::quira::Device&) override { return nw::Err("not here"); }
  nw::Result<void> RollbackFirmware(const nw::quira::Device&) override { return nw::Err("not here"); }
  nw::Result<nw::quira::firmwaredeploy::FirmwareManagementStatusData> FirmwareManagementStatus(
      const nw::quira::Device& d) override {
    std::lock_guard l(mu);
    asked.push_back(d.URL);
    nw::quira::firmwaredeploy::FirmwareManagementStatusData s;
    s.InactiveFirmwareVersion = "9.80.1";
    return s;
  }
  nw::Result<void> HardFactoryDefault(const nw::quira::Device&) override { return nw::Err("not here"); }
  size_t Asked() {
    std::lock_guard l(mu);
    return asked.size();
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

struct Started final : dsd::appStartedObserver {
  void AppStarted(const nw::dsdcommon::AppConfigParams&) override { ++count; }
  std::atomic<int> count{0};
};

class Observers : public DeployerTest {
 protected:
  void SetUp() override {
    DeployerTest::SetUp();
    timings.UvroRetryDelay = {};
    timings.FirmwareStatusPause = {};
    apps = std::make_shared<NoApps>();
    struct DigestOnly : nw::quira::cgi::IAuthenticationObserver {
      bool IsBasicAllowed() const override { return false; }
      void AddChangeCallback(std::function<void(bool)>) override {}
    };
    uvro = std::make_shared<nw::quira::uvro::Handler>(
        nw::quira::cgi::Handler::New(apps, std::make_shared<DigestOnly>()));
    status = std::make_shared<StatusDevice>();
    firmwareDevice = status;
  }
  void Begin() {
    Make();
    StartAndWait();
  }
  // Every reaction has run.
  void Settle() { ASSERT_TRUE(dep->WaitReactionsIdle(ctx)); }
  // Waits (at most 10 s) until `cond` holds with no reaction running: the
  // observer threads take a stored change at their own pace.
  template <class F>
  bool Eventually(F cond) {
    for (int i = 0; i < 10000; ++i) {
      if (!dep->WaitReactionsIdle(ctx)) return false;
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Every stored policy change so far has been handled by the policy
  // observer and its reactions have run: a marker policy is stored and
  // waited for (the observer handles changes in commit order).
  bool SettleObservers() {
    Policy marker;
    marker.ID = "marker-" + std::to_string(++markers);
    marker.Name = marker.ID;
    marker.Settings = nw::types::VexoSettings{};
    marker.DeviceConnections.emplace();
    Put(marker);
    return Eventually([&] { return dep->LastObservedPolicy() == marker.ID; });
  }
  int markers = 0;
  // A change event as the store publishes it.
  template <class R>
  static nw::eventsource::Event Event(nw::eventsource::eventOperation op, R before, R after) {
    nw::eventsource::Event ev;
    ev.EntityTypeName = std::string(R::kTypeName);
    ev.EventOperation = op;
    ev.Before = nw::eventsource::RecordRef::Of(std::move(before));
    ev.After = nw::eventsource::RecordRef::Of(std::move(after));
    return ev;
  }
  // A site device that can be reached with working credentials.
  static Device Live(const std::string& id) {
    Device d = SiteDev(id);
    d.Username = "root";
    d.Password = "pass";
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    return d;
  }
  Device Stored(const std::string& id) { return *Get<Device>(id); }
  Device WithFirmwareState(Device d) {
    nw::types::DesiredFirmware want;
    want.Version = "11.0.0";
    d.DesiredFirmware = want;
    d.FirmwareDeploy = nw::types::FirmwareDeploy{};
    d.FirmwareDeploy->State = nw::types::firmwaredeploystate::Pending;
    nw::types::DesiredApplication a;
    a.ID = 414120;
    a.Version = "1.0";
    d.DesiredApplications = std::vector{a};
    d.ManagedApplications = std::vector{414120};
    return d;
  }

  static bool Connects(const std::optional<Policy>& p, const std::string& id) {
    return p && p->HasDeviceConnection(id);
  }
  size_t ReasonLines(nwtest::LogCapture& cap, const std::string& reason) {
    return cap.Find(nw::log::LogLevel::Debug, "Reason: \"" + reason + "\"").size();
  }

  std::shared_ptr<NoApps> apps;
  std::shared_ptr<StatusDevice> status;
};

using Op = nw::eventsource::eventOperation;

TEST_F(Observers, ADeviceJoiningTheSiteIsConnectedToTheFixedPoliciesAndRefreshed) {
  Begin();
  const std::string id = "ACCC8E000001";
  Device outside = Live("ACCC8E000002");
  outside.IsPartOfSite = false;
  Put(outside);
  Device joined = Live(id);
  joined.IsSupported = false;  // the fixed policies skip the supported check
  Put(joined);
  ASSERT_TRUE(Eventually([&] {
    auto d = Stored(id);
    return d.ManagedApplications && d.DesiredFirmware && d.InactiveFirmwareVersion && apps->Calls(*joined.IP) > 0;
  }));
  auto system = Get<Policy>(std::string(dsd::kSystemManagedUVROPolicyID));
  for (const auto& p : {Get<Policy>(dep->OrloRecommendedPolicyID()),
                        Get<Policy>(std::string(dsd::kUserManagedUVROPolicyID)), system}) {
    EXPECT_TRUE(Connects(p, id));
    EXPECT_FALSE(Connects(p, outside.DeviceID));
  }
  auto d = Stored(id);
  EXPECT_EQ(*d.ManagedApplications, system->Settings->ApplicationDeploy->Applications);
  EXPECT_EQ(d.DesiredFirmware->Version, "11.0.0");
  EXPECT_EQ(*d.InactiveFirmwareVersion, "9.80.1");
  EXPECT_EQ(apps->Calls(*outside.IP), 0u);
  // The desired apps follow within the batch interval: one request for the
  // device's model and version.
  EXPECT_TRUE(cloud.Requests("/get-device-sw-info-v1").empty());
  time->Advance(timings.DesiredAppBatchInterval);
  ASSERT_TRUE(Eventually([&] { return cloud.Requests("/get-device-sw-info-v1").size() == 1; }));
  EXPECT_THAT(cloud.Requests("/get-device-sw-info-v1")[0].body, HasSubstr(R"("models":{"2A1":{"10.12.0":[)"));
}

TEST_F(Observers, LeavingTheSiteClearsDesiredSoftwareAndTheDeployRecord) {
  Begin();
  struct Case {
    const char* name;
    std::string id;
    bool joinedFirst;  // else the flag is absent before it turns false
  };
  for (const auto& c : std::vector<Case>{{"true to false", "ACCC8E000011", true}, {"absent to false", "ACCC8E000012", false}}) {
    Device d = Live(c.id);
    if (c.joinedFirst) {
      Put(d);
      ASSERT_TRUE(Eventually([&] { return Stored(c.id).ManagedApplications.has_value(); })) << c.name;
    } else {
      d.IsPartOfSite.reset();
    }
    Device fields;
    fields.DeviceID = c.id;
    Put(c.joinedFirst ? WithFirmwareState(fields) : WithFirmwareState(d));
    Device leave;
    leave.DeviceID = c.id;
    leave.IsPartOfSite = false;
    Put(leave);
    EXPECT_TRUE(Eventually([&] {
      auto now = Stored(c.id);
      return !now.DesiredFirmware && !now.FirmwareDeploy && !now.DesiredApplications && !now.ManagedApplications;
    })) << c.name;
  }
}

TEST_F(Observers, DeviceChangesThatStartNothing) {
  Put(Live("ACCC8E000021"));
  Device outside = Live("ACCC8E000022");
  outside.IsPartOfSite = false;
  Put(outside);
  Begin();
  Settle();
  Device site = Live("ACCC8E000021");
  Device moved = site;
  moved.IP = "10.1.0.99";
  Device newer = site;
  newer.FirmwareVersion = "11.0.0";
  Device outsideNewer = outside;
  outsideNewer.FirmwareVersion = "11.0.0";
  Device unreachable = site;
  unreachable.NetworkStatus = nw::types::NetworkStatus::NotReachable;
  struct Case {
    const char* name;
    nw::eventsource::Event ev;
    size_t statusAsked;  // firmware management status requests it causes
  };
  const std::vector<Case> cases = {
      {"created outside the site", Event(Op::Created, Device{}, outside), 0},
      {"other fields only", Event(Op::Updated, site, moved), 0},
      {"version change outside the site", Event(Op::Updated, outside, outsideNewer), 0},
      {"deleted", Event(Op::Deleted, site, Device{}), 0},
      {"version change on the site", Event(Op::Updated, site, newer), 1},
      {"reachable again without its status", Event(Op::Updated, unreachable, site), 1},
  };
  for (const auto& c : cases) {
    const size_t asked = status->Asked(), calls = apps->Calls("10.1.0.");
    dep->handleDeviceEvent(c.ev);
    Settle();
    EXPECT_EQ(status->Asked() - asked, c.statusAsked) << c.name;
    EXPECT_EQ(apps->Calls("10.1.0."), calls) << c.name;
  }
}

TEST_F(Observers, AppObserversHearOfAppsThatTurnRunning) {
  auto started = std::make_shared<Started>();
  Make();
  dep->RegisterAppStartedObserver(411003, started);
  StartAndWait();
  auto app = [](int id, const char* status) {
    nw::types::InstalledApplication a;
    a.ID = id;
    a.Status = nw::types::ApplicationStatus(status);
    return a;
  };
  using List = std::optional<std::vector<nw::types::InstalledApplication>>;
  struct Case {
    const char* name;
    List before, after;
    int heard;
  };
  const std::vector<Case> cases = {
      {"running in the first list", std::nullopt, List{{app(411003, "Running")}}, 1},
      {"stopped to running", List{{app(411003, "Stopped")}}, List{{app(411003, "Running")}}, 1},
      {"running to running", List{{app(411003, "Running")}}, List{{app(411003, "Running")}}, 0},
      {"running to stopped", List{{app(411003, "Running")}}, List{{app(411003, "Stopped")}}, 0},
      {"another app turns running", List{{app(411001, "Stopped")}}, List{{app(411001, "Running")}}, 0},
      {"list gone", List{{app(411003, "Stopped")}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    started->count = 0;
    dep->notifyAppObservers(c.before, c.after);
    EXPECT_EQ(started->count, c.heard) << c.name;
  }
  // Through the device observer, for a site device.
  started->count = 0;
  Device before = Live("ACCC8E000031"), after = before;
  before.InstalledApplications = cases[1].before;
  after.InstalledApplications = cases[1].after;
  dep->handleDeviceEvent(Event(Op::Updated, before, after));
  Settle();
  EXPECT_EQ(started->count, 1);
}

TEST_F(Observers, FirmwareAndAppPolicyChanges) {
  Begin();
  for (auto id : {"ACCC8E000041", "ACCC8E000042"}) {
    Put(Live(id));
    ASSERT_TRUE(Eventually([&] { return Stored(id).ManagedApplications.has_value(); }));
  }
  // The joins' own recomputations are over before the cases begin.
  ASSERT_TRUE(SettleObservers());
  auto reset = [&] {
    for (auto id : {"ACCC8E000041", "ACCC8E000042"}) {
      Device d;
      d.DeviceID = id;
      Put(WithFirmwareState(d));
    }
  };
  Policy onlyB = FirmwarePolicy("user-fw", fp::TuzoMaster, {"ACCC8E000042"});
  Policy onlyA = FirmwarePolicy("user-fw", fp::TuzoMaster, {"ACCC8E000041"});
  Policy both = onlyB;
  both.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{};
  both.DeviceConnections = {Conn("ACCC8E000041"), Conn("ACCC8E000042")};
  Policy noFirmware = onlyB;
  noFirmware.Settings->FirmwareDeploy.reset();
  noFirmware.Settings->SSH = true;
  struct Case {
    const char* name;
    nw::eventsource::Event ev;
    std::vector<std::string> firmwareCleared, appsCleared;
    size_t recomputed;  // desired-firmware lines with the policy reason
  };
  const std::vector<Case> cases = {
      {"A added, B removed", Event(Op::Updated, onlyB, onlyA), {"ACCC8E000042"}, {}, 2},
      {"the rule alone changes", Event(Op::Updated, onlyB, FirmwarePolicy("user-fw", fp::TuzoWeekly, {"ACCC8E000042"})),
       {}, {}, 0},
      {"firmware setting removed", Event(Op::Updated, onlyB, noFirmware), {"ACCC8E000042"}, {}, 0},
      {"firmware setting gained", Event(Op::Updated, noFirmware, onlyB), {}, {}, 0},
      {"deleted with both settings", Event(Op::Deleted, both, Policy{}), {"ACCC8E000041", "ACCC8E000042"},
       {"ACCC8E000041", "ACCC8E000042"}, 0},
  };
  for (const auto& c : cases) {
    reset();
    nwtest::LogCapture cap;
    dep->handlePolicyEvent(c.ev);
    Settle();
    for (auto id : {"ACCC8E000041", "ACCC8E000042"}) {
      auto d = Stored(id);
      const bool fw = std::find(c.firmwareCleared.begin(), c.firmwareCleared.end(), id) != c.firmwareCleared.end();
      const bool app = std::find(c.appsCleared.begin(), c.appsCleared.end(), id) != c.appsCleared.end();
      EXPECT_EQ(!d.DesiredFirmware && !d.FirmwareDeploy, fw) << c.name << " " << id;
      EXPECT_EQ(!d.DesiredApplications, app) << c.name << " " << id;
      EXPECT_TRUE(d.ManagedApplications) << c.name << " " << id;  // never cleared by a policy change
    }
    EXPECT_EQ(ReasonLines(cap, "device(s) being added to firmware policy"), c.recomputed) << c.name;
  }
}

TEST_F(Observers, SiteLimitAndDeviceModelChanges) {
  Put(Live("ACCC8E000051"));
  Begin();
  Settle();
  nw::types::Site three = site, five = site, none = site, renamed = site;
  three.MaxParallelFirmwareDeployments = 3;
  five.MaxParallelFirmwareDeployments = 5;
  renamed.MaxParallelFirmwareDeployments = 3;
  renamed.Name = "renamed";
  struct SiteCase {
    const char* name;
    nw::eventsource::Event ev;
    int limit;
  };
  const std::vector<SiteCase> sites = {
      {"raised", Event(Op::Updated, three, five), 5},
      {"removed gives 1", Event(Op::Updated, three, none), 1},
      {"left equal", Event(Op::Updated, three, renamed), 7},
      {"created", Event(Op::Created, nw::types::Site{}, five), 7},
  };
  for (const auto& c : sites) {
    dep->SetMaxParallelFirmwareDeployments(7);
    dep->handleSiteEvent(c.ev);
    EXPECT_EQ(dep->GetMaxParallelFirmwareDeployments(), c.limit) << c.name;
  }

  auto model = Model("2A1", {Release("11.0.0", true)});
  auto soc = model;
  soc.SystemOnChip = "S5";
  auto newer = Model("2A1", {Release("11.0.0", false), Release("11.5.0", true)});
  struct ModelCase {
    const char* name;
    nw::eventsource::Event ev;
    size_t recomputed;
  };
  const std::vector<ModelCase> models = {
      {"only the system on chip", Event(Op::Updated, model, soc), 0},
      {"deleted", Event(Op::Deleted, model, nw::types::DeviceModel{}), 0},
      {"firmware list changed", Event(Op::Updated, model, newer), 1},
      {"created", Event(Op::Created, nw::types::DeviceModel{}, model), 1},
  };
  for (const auto& c : models) {
    nwtest::LogCapture cap;
    dep->handleDeviceModelEvent(c.ev);
    Settle();
    EXPECT_EQ(ReasonLines(cap, "DeviceModel firmware is changed"), c.recomputed) << c.name;
  }
}

TEST_F(Observers, OptOutOfEarlyFirmwareMovesStoredBetaDevicesToTheRecommendedPolicy) {
  Make(nw::track::Track("beta"));
  StartAndWait();
  auto map = dep->FirmwarePoliciesMap();
  ASSERT_TRUE(map.contains(std::string(fp::BetaChannel)));
  ASSERT_TRUE(map.contains(std::string(fp::BetaChannelNightly)));
  // A device on the beta channel, as the user left it.
  Device d = Live("ACCC8E000061");
  d.IsPartOfSite.reset();
  Put(d);
  {
    auto beta = Get<Policy>(map.at(std::string(fp::BetaChannel)));
    ASSERT_TRUE(beta);
    beta->DeviceConnections = {Conn(d.DeviceID)};
    Put(*beta);
  }
  Device in;
  in.DeviceID = d.DeviceID;
  in.IsPartOfSite = true;
  auto tx = store->MustBegin(true);
  tx.MustPut(in);
  tx.MustCommit();

  // The next start on another track knows only its own table.
  Restart(nw::track::Track("stable"), false);
  StartAndWait();
  EXPECT_EQ(dep->FirmwarePoliciesMap().size(), 1u);
  for (const auto& p : Policies()) {
    if (p.Settings && p.Settings->FirmwareDeploy) {
      EXPECT_NE(p.Settings->FirmwareDeploy->FirmwarePolicyRule, fp::BetaChannel) << p.ID;
    }
  }
  EXPECT_TRUE(Connects(Get<Policy>(dep->OrloRecommendedPolicyID()), d.DeviceID));

  // With the channel policies in use the opt-out does nothing.
  Restart(nw::track::Track("alpha"), true);
  StartAndWait();
  const auto before = Policies().size();
  EXPECT_TRUE(dep->setEarlyFirmwareOptIn(false));
  EXPECT_EQ(Policies().size(), before);
  EXPECT_GT(dep->FirmwarePoliciesMap().size(), 1u);
}

TEST_F(Observers, WaitingReactionsOfOneKeyFold) {
  Begin();
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> ran{0};
  // Every worker busy, then three identical reactions: one waits, two fold.
  for (size_t i = 0; i < dep->Reactions().Options().Workers; ++i)
    dep->runReaction("", [&] { std::lock_guard l(gate); });
  while (dep->Reactions().Running() < dep->Reactions().Options().Workers) std::this_thread::yield();
  const size_t folded = dep->Reactions().Folded();
  for (int i = 0; i < 3; ++i) dep->runReaction("site/ACCC8E000071", [&] { ++ran; });
  EXPECT_EQ(dep->Reactions().Folded() - folded, 2u);
  hold.unlock();
  Settle();
  EXPECT_EQ(ran, 1);
}

// Joins that arrive together are handled together: each fixed policy is
// written once for the batch, and the whole site is recomputed once.
class JoinBatches : public Observers {
 protected:
  static constexpr nw::Nanos kWindow = 100ms;
  static std::vector<std::string> Ids(int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back("ACCC8E0002" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    return out;
  }
  std::vector<std::string> FixedPolicyIDs() {
    return {dep->OrloRecommendedPolicyID(), std::string(dsd::kUserManagedUVROPolicyID),
            std::string(dsd::kSystemManagedUVROPolicyID)};
  }
  std::vector<uint64_t> Versions() {
    std::vector<uint64_t> out;
    for (const auto& id : FixedPolicyIDs()) out.push_back(Get<Policy>(id)->Version);
    return out;
  }
  // Every device is connected to every fixed policy and has its managed
  // apps and desired firmware.
  bool Landed(const std::vector<std::string>& ids) {
    for (const auto& pid : FixedPolicyIDs()) {
      auto p = Get<Policy>(pid);
      for (const auto& id : ids)
        if (!Connects(p, id)) return false;
    }
    for (const auto& id : ids) {
      auto d = Stored(id);
      if (!d.ManagedApplications || !d.DesiredFirmware) return false;
    }
    return true;
  }
  // The observers have put all `n` devices in the join batch.
  bool Waiting(size_t n) {
    return Eventually([&] { return dep->MembershipBatch().Waiting() >= n; });
  }
  // Moves the clock a window at a time until `cond` holds with no reaction
  // running (the later batches of a burst wait for their windows too).
  template <class F>
  bool AfterWindows(F cond) {
    for (int i = 0; i < 2000; ++i) {
      if (!dep->WaitReactionsIdle(ctx)) return false;
      if (cond()) return true;
      time->Advance(kWindow);
      std::this_thread::sleep_for(1ms);  // the observer threads take the commits
    }
    return false;
  }
};

TEST_F(JoinBatches, ABurstOfJoinsAllLandWithOneWriteOfEachFixedPolicy) {
  timings.ReactionBatchWindow = kWindow;
  Begin();
  const auto before = Versions();
  const auto burst = Ids(0, 12);
  nwtest::LogCapture cap;
  for (const auto& id : burst) Put(Live(id));
  ASSERT_TRUE(Waiting(burst.size()));
  Settle();
  // Nothing is written before the window has passed.
  EXPECT_EQ(Versions(), before);
  ASSERT_TRUE(AfterWindows([&] { return Landed(burst); }));
  const auto after = Versions();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] + 1) << FixedPolicyIDs()[i];
  for (const auto& id : burst) {
    EXPECT_FALSE(cap.Find(nw::log::LogLevel::Debug, "Added device " + id + " to policy " + dep->OrloRecommendedPolicyID()).empty());
    EXPECT_EQ(Stored(id).InactiveFirmwareVersion.value_or(""), "9.80.1") << id;  // its status was asked
  }

  // A join after the burst is a batch of its own.
  const auto late = Ids(20, 1);
  Put(Live(late[0]));
  ASSERT_TRUE(AfterWindows([&] { return Landed(late); }));
  const auto last = Versions();
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(last[i], after[i] + 1) << FixedPolicyIDs()[i];
}

TEST_F(JoinBatches, EachJoiningDeviceIsComputedOnce) {
  // Every hand-over of the desired-apps batch asks the cloud, and one
  // device at a time is handed over: each computation is a request.
  timings.ReactionBatchWindow = kWindow;
  timings.DesiredAppBatchSize = 1;
  Begin();
  const auto burst = Ids(70, 6);
  nwtest::LogCapture cap;
  for (const auto& id : burst) Put(Live(id));
  ASSERT_TRUE(Waiting(burst.size()));
  ASSERT_TRUE(AfterWindows([&] { return Landed(burst); }));
  // The last one waits for the interval; the hand-over then runs on the
  // batch's own thread.
  time->Advance(timings.DesiredAppBatchInterval);
  ASSERT_TRUE(Eventually([&] { return cloud.Requests("/get-device-sw-info-v1").size() >= burst.size(); }));
  Settle();
  // Not again for the app policies' new connections, nor for the new
  // device's firmware version, nor as the recommended policy's gain.
  EXPECT_EQ(cloud.Requests("/get-device-sw-info-v1").size(), burst.size());
  EXPECT_EQ(ReasonLines(cap, "device added to site"), burst.size());
  EXPECT_EQ(ReasonLines(cap, "firmware version changed"), 0u);
  EXPECT_EQ(ReasonLines(cap, "device(s) being added to firmware policy"), 0u);
}

TEST_F(JoinBatches, WithoutAWindowJoinsAndLeavesInOneBurstEndAsStored) {
  Begin();  // no window: each batch takes what waits when it starts
  const auto burst = Ids(30, 10);
  for (const auto& id : burst) Put(Live(id));
  // Two of them leave again at once: whatever the batches saw, they end
  // outside every fixed policy and without managed apps.
  for (const auto& id : {burst[3], burst[7]}) {
    Device leave;
    leave.DeviceID = id;
    leave.IsPartOfSite = false;
    Put(leave);
  }
  std::vector<std::string> stay;
  for (const auto& id : burst)
    if (id != burst[3] && id != burst[7]) stay.push_back(id);
  ASSERT_TRUE(Eventually([&] { return Landed(stay); }));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& id : {burst[3], burst[7]}) {
      auto d = Stored(id);
      if (d.ManagedApplications || d.DesiredFirmware) return false;
    }
    return true;
  }));
}

TEST_F(JoinBatches, ADeviceThatLeftBeforeItsBatchWroteGetsNoManagedApps) {
  // A batch that found both in the site, the first having left before the
  // batch's writes: the leave's clearing stands, the member gets its list.
  timings.ReactionBatchWindow = kWindow;  // the observers' own batch waits
  Begin();
  const auto ids = Ids(60, 2);
  Device left = Live(ids[0]);
  left.IsPartOfSite = false;
  Put(left);
  Put(Live(ids[1]));
  dep->handleSiteJoins(ids);
  EXPECT_FALSE(Stored(ids[0]).ManagedApplications.has_value());
  EXPECT_TRUE(Stored(ids[1]).ManagedApplications.has_value());
  ASSERT_TRUE(AfterWindows([&] { return Landed({ids[1]}); }));
  const auto d = Stored(ids[0]);
  EXPECT_FALSE(d.ManagedApplications.has_value());
  EXPECT_FALSE(d.DesiredFirmware.has_value());
}

TEST_F(JoinBatches, ADeviceThatCannotBeConnectedKeepsNoneOfItsBatchOut) {
  timings.ReactionBatchWindow = kWindow;
  Make();
  dep->RegisterHandlers(*dsd::PolicyHandlerOf(engine));  // the overlap check knows the firmware setting
  StartAndWait();
  const auto burst = Ids(40, 3);
  // The middle device already has a firmware policy: the recommended one
  // would overlap it.
  Put(FirmwarePolicy("user-fw", fp::TuzoMaster, {burst[1]}));
  nwtest::LogCapture cap;
  for (const auto& id : burst) Put(Live(id));
  ASSERT_TRUE(Waiting(burst.size()));
  ASSERT_TRUE(AfterWindows([&] {
    return Connects(Get<Policy>(dep->OrloRecommendedPolicyID()), burst[0]) &&
           Connects(Get<Policy>(dep->OrloRecommendedPolicyID()), burst[2]) &&
           Connects(Get<Policy>(std::string(dsd::kSystemManagedUVROPolicyID)), burst[1]);
  }));
  EXPECT_FALSE(Connects(Get<Policy>(dep->OrloRecommendedPolicyID()), burst[1]));
  EXPECT_TRUE(Connects(Get<Policy>(std::string(dsd::kUserManagedUVROPolicyID)), burst[1]));
  auto warned = cap.Find(nw::log::LogLevel::Warn, "[" + burst[1] + "] Failed to add device-policy connection (" +
                                                      dep->OrloRecommendedPolicyID() + ")");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("Settings overlap"));
}

TEST_F(JoinBatches, AStopWithJoinsWaitingLosesNothingStored) {
  timings.ReactionBatchWindow = kWindow;
  Begin();
  const auto burst = Ids(50, 8);
  for (const auto& id : burst) Put(Live(id));
  ASSERT_TRUE(Waiting(burst.size()));
  const auto before = Versions();
  ASSERT_TRUE(dep->Stop(std::chrono::seconds(10)));
  time->Advance(kWindow);  // the batch's turn comes after the stop: it is dropped
  EXPECT_EQ(Versions(), before);
  for (const auto& id : burst) EXPECT_TRUE(Stored(id).PartOfSite()) << id;
  // The next start connects the site's devices that the stop left out.
  Restart(nw::track::Track("stable"), false);
  StartAndWait();
  ASSERT_TRUE(AfterWindows([&] {
    for (const auto& pid : FixedPolicyIDs())
      for (const auto& id : burst)
        if (!Connects(Get<Policy>(pid), id)) return false;
    return true;
  }));
}

TEST_F(JoinBatches, TheWholeSiteIsRecomputedOnceTheJoinsHaveBeenHandled) {
  Begin();
  const auto site = Ids(60, 2);
  for (const auto& id : site) Put(Live(id));
  ASSERT_TRUE(Eventually([&] { return Landed(site); }));
  // A drain of joins is on its way (the test plays it) when the
  // recommended policy gains a device.
  auto& joins = dep->MembershipBatch();
  ASSERT_TRUE(joins.Add("ACCC8E0002FF"));
  Policy before = *Get<Policy>(dep->OrloRecommendedPolicyID());
  Policy after = before;
  after.DeviceConnections->push_back(Conn("ACCC8E0002FF"));
  nwtest::LogCapture cap;
  dep->handlePolicyEvent(Event(Op::Updated, before, after));
  Settle();
  EXPECT_EQ(ReasonLines(cap, "device(s) being added to firmware policy"), 0u);
  std::vector<std::function<void()>> idle;
  EXPECT_EQ(joins.Take(idle).size(), 1u);
  ASSERT_FALSE(joins.More(idle));
  ASSERT_EQ(idle.size(), 1u);  // the recomputation, kept for the drain's end
  idle[0]();
  Settle();
  EXPECT_EQ(ReasonLines(cap, "device(s) being added to firmware policy"), site.size());
}

TEST(DeviceBatch, CollectsOnceHandsOverInOrderAndEndsItsDrain) {
  dsd::DeviceBatch b;
  std::vector<std::function<void()>> idle;
  int deferredRan = 0;
  EXPECT_FALSE(b.DeferUntilIdle("k", [&] { ++deferredRan; }));  // no drain: the caller runs it
  EXPECT_TRUE(b.Add("A", "first"));                            // the caller starts the drain
  EXPECT_FALSE(b.Add("B"));
  EXPECT_FALSE(b.Add("A", "second"));  // waiting already: folded, first tag kept
  EXPECT_TRUE(b.DeferUntilIdle("k", [&] { ++deferredRan; }));
  EXPECT_TRUE(b.DeferUntilIdle("k", [&] { ++deferredRan; }));  // once per key
  auto turn = b.Take(idle);
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0].id, "A");
  EXPECT_EQ(turn[0].tag, "first");
  EXPECT_EQ(turn[1].id, "B");
  EXPECT_TRUE(idle.empty());
  EXPECT_FALSE(b.Add("A"));  // taken, so waiting again, for the drain's next turn
  EXPECT_TRUE(b.More(idle));
  EXPECT_EQ(b.Take(idle).size(), 1u);
  EXPECT_FALSE(b.More(idle));  // the drain ends and hands over what was deferred
  ASSERT_EQ(idle.size(), 1u);
  idle[0]();
  EXPECT_EQ(deferredRan, 1);
  EXPECT_TRUE(b.Add("C"));  // a new drain
  EXPECT_EQ(b.Drop(), 1u);
  EXPECT_EQ(b.Waiting(), 0u);
  EXPECT_TRUE(b.Add("D"));  // dropped: the next addition starts one again
}

TEST(RetryOptimistic, RetriesOnlyTheLockConflictAndStopsAtTheBound) {
  const nw::Error lock = nw::Errorf("%w", nw::eventsource::ErrOptimisticLock);
  struct Case {
    const char* name;
    int succeedAt;  // 0: never
    bool otherError;
    int attempts;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"conflict every time", 0, false, 5, false},
      {"third attempt stores", 3, false, 3, true},
      {"another failure", 0, true, 1, false},
  };
  for (const auto& c : cases) {
    int n = 0;
    auto r = dsd::RetryOptimistic(5, [&](int attempt) -> nw::Result<void> {
      n = attempt;
      if (c.otherError) return nw::Err("disk full");
      if (attempt == c.succeedAt) return {};
      return nw::Unexpected(lock);
    });
    EXPECT_EQ(n, c.attempts) << c.name;
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace nwtest
