// Firmware deployment against a scripted device: the deploy record's
// transitions as the store publishes them, the plan of versions, rollback,
// downgrade with factory default, the refused image, a device that comes
// back with another version, cancels, the settings handler's answers and
// the upgrade task's end statuses. The device writes what the inspection
// would write when it comes back (its firmware version, its factory state),
// so the deployment's waits end as they do on a site.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "crypto/digest.hpp"
#include "deployment/devicesoftwaredeployer/firmware_settings.hpp"
#include "deployment/devicesoftwaredeployer/fixture.hpp"
#include "deviceapi/quira/device.hpp"
#include "storage/dsddbsettings/settings.hpp"

namespace dsd = nw::devicesoftwaredeployer;

namespace {

using namespace std::chrono_literals;
using nw::types::Device;
using nw::types::FirmwareDeploy;
using nw::types::Policy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace st = nw::types::firmwaredeploystate;
namespace fp = nw::types::firmwarepolicy;
using Track = nw::types::UpgradeFirmwareTaskPayloadTrack;
using nw::types::TaskEndStatus;

using nwtest::Hex;
std::string Image(const std::string& version) { return "image " + version; }
std::string ImageHash(const std::string& version) { return Hex(nw::crypto::SHA256(Image(version))); }

void Store(nw::eventsource::Handler& store, const Device& d) {
  auto tx = store.MustBegin(true);
  tx.MustPut(d);
  tx.MustCommit();
}

// The device: what it was asked, what it answers, and what the inspection
// stores when it comes back.
class ScriptedDevice final : public dsd::FirmwareDeviceClient {
 public:
  explicit ScriptedDevice(std::shared_ptr<nw::eventsource::Handler> store) : store_(std::move(store)) {}
  ~ScriptedDevice() override { StopInspection(); }

  // Answers of the next installs (empty: accepted).
  std::deque<std::string> installRefusals;
  bool managed = true;         // the device manages its firmware
  std::deque<std::string> comesBackAs;  // versions other than the image's, one per install
  int commitFailures = 0;
  bool neverComesBack = false;
  // Runs after each accepted install, once the device is back.
  std::function<void()> afterInstall;

  nw::quira::firmwaredeploy::InstallResult InstallFirmware(const nw::quira::Device&, std::shared_ptr<nw::httpclient::BodyReader> image,
                                       int64_t size, bool downgrade) override {
    std::string content;
    char buf[4096];
    for (;;) {
      auto n = image->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      content.append(buf, *n);
    }
    std::string refusal;
    {
      std::lock_guard l(mu_);
      calls_.push_back(nw::Sprintf("install %s %d %s", content, size, downgrade ? "downgrade" : "upgrade"));
      if (!installRefusals.empty()) {
        refusal = installRefusals.front();
        installRefusals.pop_front();
      }
    }
    if (!refusal.empty()) return {managed, nw::Err("%s", refusal)};
    std::string version = content.substr(std::string("image ").size());
    if (downgrade && managed) resetting_ = true;  // the device resets itself
    std::string back = version;
    {
      std::lock_guard l(mu_);
      if (!comesBackAs.empty()) {
        back = comesBackAs.front();
        comesBackAs.pop_front();
      }
    }
    if (!neverComesBack) ComeBack(back);
    if (afterInstall) afterInstall();
    return {managed, {}};
  }
  nw::Result<void> CommitInstall(const nw::quira::Device&) override {
    std::lock_guard l(mu_);
    calls_.push_back("commit");
    if (commitFailures > 0) {
      --commitFailures;
      return nw::Err("firmwaremanagement.cgi status: not committed");
    }
    return {};
  }
  nw::Result<void> RollbackFirmware(const nw::quira::Device&) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back("rollback");
    }
    Device d = Stored();
    ComeBack(nw::types::String(d.InactiveFirmwareVersion));
    return {};
  }
  nw::Result<nw::quira::firmwaredeploy::FirmwareManagementStatusData> FirmwareManagementStatus(
      const nw::quira::Device&) override {
    std::lock_guard l(mu_);
    calls_.push_back("status");
    nw::quira::firmwaredeploy::FirmwareManagementStatusData s;
    s.ActiveFirmwareVersion = active_;
    s.InactiveFirmwareVersion = inactive_;
    s.IsCommitted = true;
    s.LastUpgradeAt = nw::TimePoint(std::chrono::seconds(1'800'000'000));
    return s;
  }
  nw::Result<void> HardFactoryDefault(const nw::quira::Device&) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back("factory-default");
      // The flag the deployer stored must be there before the reset.
      calls_.push_back(nw::Sprintf("factory-defaulted-before-reset=%v", nw::types::IsTrue(Stored().FactoryDefaulted)));
    }
    Device back;
    back.DeviceID = id;
    back.FactoryDefaulted = false;
    Store(*store_, back);
    return {};
  }

  // Resets the devices that reset themselves after a downgrade, once the
  // deployer has marked them, as the inspection sees them come back.
  void StartInspection() {
    auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
    cancel_ = cancel;
    events_ = std::make_unique<nw::eventsource::EventStream>(store_->ObserveRealtime<Device>());
    inspection_ = std::thread([this, ctx] {
      while (events_->WaitChange(ctx)) {
        const auto& ev = events_->Next();
        const Device* after = ev.After.As<Device>();
        if (after && after->DeviceID == id && nw::types::IsTrue(after->FactoryDefaulted) && resetting_.exchange(false)) {
          Device back;
          back.DeviceID = id;
          back.FactoryDefaulted = false;
          Store(*store_, back);
        }
      }
    });
  }
  void StopInspection() {
    if (cancel_) (*cancel_)();
    if (inspection_.joinable()) inspection_.join();
  }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  Device Stored() {
    auto tx = store_->MustBegin(false);
    Device d;
    EXPECT_TRUE(tx.Get(id, &d));
    tx.MustRollback();
    return d;
  }

  std::string id;

 private:
  void ComeBack(const std::string& version) {
    Device before = Stored();
    Device back;
    back.DeviceID = id;
    back.InactiveFirmwareVersion = before.FirmwareVersion;
    back.FirmwareVersion = version;
    {
      std::lock_guard l(mu_);
      inactive_ = nw::types::String(before.FirmwareVersion);
      active_ = version;
    }
    Store(*store_, back);
  }

  std::shared_ptr<nw::eventsource::Handler> store_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string active_, inactive_;
  std::atomic<bool> resetting_{false};
  std::unique_ptr<nw::eventsource::EventStream> events_;
  std::thread inspection_;
  std::optional<nw::CancelFunc> cancel_;
};

// The engine's view with the check hand-over recorded.
class RecordingPolicies final : public dsd::PolicyHandler {
 public:
  explicit RecordingPolicies(std::shared_ptr<dsd::PolicyHandler> e) : e_(std::move(e)) {}
  nw::Result<std::vector<nw::types::DevicePolicyConnection>> AddDeviceConnections(
      nw::eventsource::Transaction& tx, const std::string& p, const std::vector<std::string>& d, bool i) override {
    return e_->AddDeviceConnections(tx, p, d, i);
  }
  void CheckPolicies(const std::vector<std::string>& p, const std::vector<std::string>& d) override {
    std::lock_guard l(mu);
    checks.push_back(p.at(0) + " " + d.at(0));
  }
  void RegisterHandler(std::shared_ptr<nw::policy::SettingsHandler> h, const nw::types::VexoSettings& t) override {
    e_->RegisterHandler(std::move(h), t);
  }
  nw::Result<void> RemoveDeviceConnection(const std::string& p, const std::vector<std::string>& d) override {
    return e_->RemoveDeviceConnection(p, d);
  }
  nw::Result<void> RemoveDeviceConnectionWithTx(nw::eventsource::Transaction& tx, const std::string& p,
                                                const std::vector<std::string>& d) override {
    return e_->RemoveDeviceConnectionWithTx(tx, p, d);
  }
  nw::Result<void> Update(const Policy& p) override { return e_->Update(p); }
  nw::Result<void> UpdateWithTx(nw::eventsource::Transaction& tx, const Policy& p) override {
    return e_->UpdateWithTx(tx, p);
  }

  std::mutex mu;
  std::vector<std::string> checks;

 private:
  std::shared_ptr<dsd::PolicyHandler> e_;
};

// The registry's selection: a pending record for the chosen version, and
// afterwards what a test asks the "policy engine" to have done.
class Selections final : public dsd::DevicesHandler {
 public:
  explicit Selections(std::shared_ptr<nw::eventsource::Handler> store) : store_(std::move(store)) {}
  std::pair<Device, bool> GetDevice(const std::string&) override { return {Device{}, false}; }
  nw::Result<bool> CheckDeviceCredentials(const nw::Context&, const std::string&, const std::string&,
                                          const Device&) override {
    return true;
  }
  nw::Result<bool> SetSelectedFirmwares(const std::string& id, const std::string& version, const Policy&) override {
    selected.push_back(version);
    if (refuse) return nw::Err("selected firmware does not match a SelectableFirmware");
    if (!declined) {
      Device d;
      d.DeviceID = id;
      FirmwareDeploy r;
      r.ToVersion = version;
      r.TargetVersion = version;
      r.State = st::Pending;
      d.FirmwareDeploy = r;
      Store(*store_, d);
    }
    if (afterSelect) afterSelect();
    return !declined;
  }
  std::vector<std::string> selected;
  bool refuse = false, declined = false;
  std::function<void()> afterSelect;

 private:
  std::shared_ptr<nw::eventsource::Handler> store_;
};

class Firmware : public nwtest::DeployerTest {
 protected:
  void SetUp() override {
    DeployerTest::SetUp();
    device = std::make_shared<ScriptedDevice>(store);
    device->id = kID;
    firmwareDevice = device;
    policies = std::make_shared<RecordingPolicies>(dsd::PolicyHandlerOf(engine));
    policyView = policies;
    selections = std::make_shared<Selections>(store);
    devicesView = selections;
  }
  void TearDown() override {
    device->StopInspection();
    DeployerTest::TearDown();
  }

  static constexpr const char* kID = "ACCC8E7A0001";

  // The deployer with its cache folders (the start-up makes them).
  void MakeFw() {
    Make();
    ASSERT_TRUE(dep->DeployStorage().CreateCacheFolders());
  }

  // A release of the model with its image served by the cloud.
  nw::types::FirmwareInfo Served(const std::string& v, bool latest, const std::string& track = "ACTIVE") {
    auto f = Release(v, latest, track);
    f.Hash = ImageHash(v);
    f.URLToBin = "https://dl.vexo.com/" + v + ".bin";
    cloud.files["/" + v + ".bin"] = Image(v);
    return f;
  }
  // A reachable site camera of the simulated "7A1" model at `fw`.
  Device Camera(const std::string& fw) {
    Device d = SiteDev(kID, "7A1.1", fw);
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    d.Username = "root";
    d.Password = "pass";
    return d;
  }
  void PutModel(std::vector<nw::types::FirmwareInfo> releases) { Put(Model("7A1.1", std::move(releases))); }
  // The user's selection as the registry stores it.
  void Select(const std::string& version) {
    auto wm = dep->getDeviceWithModel(kID);
    for (const auto& s : wm.SelectableFirmwareForDevice(true, false, nw::types::recommendedrule::LTS)) {
      if (s.Version != version) continue;
      Device d;
      d.DeviceID = kID;
      d.Firmware = nw::types::Firmware{};
      d.Firmware->Selected = s;
      Put(d);
      return;
    }
    FAIL() << "no selectable " << version;
  }
  // A camera at 9.80.1 whose desired firmware is 11.11.0, past the
  // mandatory 10.10.69.
  void PutDesired() {
    PutModel({Served("9.80.1", true), Served("10.10.69", false), Served("11.11.0", true)});
    Device d = Camera("9.80.1");
    nw::types::DesiredFirmware want;
    want.Version = "11.11.0";
    want.URLToBin = "https://dl.vexo.com/11.11.0.bin";
    want.Hash = ImageHash("11.11.0");
    d.DesiredFirmware = want;
    Put(d);
  }
  Policy Manual() { return FirmwarePolicy("fw-policy", fp::OrloRecommended, {kID}, true); }
  Policy Automatic() { return FirmwarePolicy("fw-policy", fp::OrloRecommended, {kID}, false); }

  // Runs the deployment on its own thread; the test moves the clock past
  // the pauses between steps.
  nw::Result<void> Deploy(const Policy& policy, bool window = false, int pauses = 0) {
    auto got = dep->GetDevice(kID);
    EXPECT_TRUE(got.second);
    auto run = std::async(std::launch::async, [&] { return dep->deployFirmware(ctx, window, got.first, policy); });
    for (int i = 0; i < pauses; ++i) {
      EXPECT_TRUE(time->WaitForTimerDueIn(dep->GetTimings().IntermediatePause)) << "pause " << i;
      time->Advance(dep->GetTimings().IntermediatePause);
    }
    return run.get();
  }

  // The deploy records the store published for the device, each once.
  std::vector<FirmwareDeploy> Published(nw::eventsource::EventStream& events) {
    std::vector<FirmwareDeploy> out;
    while (events.HasNext() || events.WaitChangeFor(200ms)) {
      const auto& ev = events.Next();
      const Device* before = ev.Before.As<Device>();
      const Device* after = ev.After.As<Device>();
      if (!after || after->DeviceID != kID || !after->FirmwareDeploy) continue;
      if (before && before->FirmwareDeploy && before->FirmwareDeploy->StateChanged == after->FirmwareDeploy->StateChanged &&
          before->FirmwareDeploy->State == after->FirmwareDeploy->State)
        continue;
      out.push_back(*after->FirmwareDeploy);
    }
    return out;
  }
  static std::vector<std::string> States(const std::vector<FirmwareDeploy>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
      out.push_back(nw::types::String(r.State) + " " + nw::types::String(r.FromVersion) + ">" +
                    nw::types::String(r.ToVersion) + " " + r.Type);
    return out;
  }

  std::shared_ptr<ScriptedDevice> device;
  std::shared_ptr<RecordingPolicies> policies;
  std::shared_ptr<Selections> selections;
};

// --- transitions ------------------------------------------------------------------

TEST_F(Firmware, TransitionsWriteTheirFields) {
  MakeFw();
  Device d = Camera("9.80.1");
  FirmwareDeploy r;
  r.FromVersion = "9.80.1";
  r.ToVersion = "10.10.69";
  r.TargetVersion = "11.11.0";
  r.Type = nw::types::firmwaredeploymenttype::Upgrade;
  r.Status = "old failure";
  r.StatusCategory = nw::types::firmwaredeploystatus::NotDelivered;
  r.TryCount = 3;
  r.Duration = 7;
  d.FirmwareDeploy = r;

  // FAILED without a start time keeps the duration and the given text.
  Device out = dep->updateFirmwareDeployState(st::Failed, "boom", std::nullopt, d);
  EXPECT_EQ(out.FirmwareDeploy->Duration, 7);
  EXPECT_EQ(out.FirmwareDeploy->Status, "boom");
  EXPECT_EQ(out.FirmwareDeploy->StatusCategory, nw::types::firmwaredeploystatus::NotDelivered);
  EXPECT_FALSE(out.FirmwareVersion.has_value()) << "only the ID and the record";
  EXPECT_EQ(out.FirmwareDeploy->TryCount, 3);

  EXPECT_FALSE(dep->deviceHasBeenInDeployStartedState(kID));
  d.FirmwareDeploy = dep->updateFirmwareDeployState(st::Started, std::nullopt, std::nullopt, d).FirmwareDeploy;
  EXPECT_TRUE(dep->deviceHasBeenInDeployStartedState(kID));
  EXPECT_EQ(d.FirmwareDeploy->StartTime, time->Now());
  EXPECT_EQ(d.FirmwareDeploy->Status, "old failure") << "no text given: the stored one";
  // "SUCCESS" clears the category; a step of 59.9 s counts 59.
  time->Advance(59900ms);
  out = dep->updateFirmwareDeployState(st::Completed, std::nullopt, nw::types::FirmwareDeployStatusCategory("SUCCESS"), d);
  EXPECT_EQ(out.FirmwareDeploy->Duration, 59);
  EXPECT_FALSE(out.FirmwareDeploy->StatusCategory.has_value());
  EXPECT_EQ(out.FirmwareDeploy->StateChanged, time->Now());
  EXPECT_EQ(out.FirmwareDeploy->TargetVersion, "11.11.0");
}

TEST_F(Firmware, ATransitionWithoutARecordStoresNothing) {
  Device stored = Camera("9.80.1");
  Put(stored);
  MakeFw();
  Device stale = stored;
  stale.FirmwareVersion = "1.0.0";  // an old copy
  for (const auto& s : {st::Retry, st::Failed, st::Sending, st::Completed, st::Pending}) {
    EXPECT_FALSE(dep->setFirmwareDeployState(s, "x", std::nullopt, stale).has_value());
  }
  auto now = device->Stored();
  EXPECT_EQ(now.FirmwareVersion, "9.80.1") << "the stale copy is never written back";
  EXPECT_FALSE(now.FirmwareDeploy.has_value());
}

TEST_F(Firmware, ACancelStoredDuringTheRunIsKept) {
  Device d = Camera("9.80.1");
  Put(d);
  MakeFw();
  FirmwareDeploy r;
  r.ToVersion = "10.10.69";
  d.FirmwareDeploy = r;
  dsd::deployRun run;
  run.began = time->Now();
  d.FirmwareDeploy = dep->setFirmwareDeployState(st::Started, std::nullopt, std::nullopt, d, &run);
  EXPECT_FALSE(run.cancelled);

  // A cancel from before the run does not count; one during it does.
  time->Advance(1s);
  Device cancel;
  cancel.DeviceID = kID;
  cancel.FirmwareDeploy = *d.FirmwareDeploy;
  cancel.FirmwareDeploy->State = st::Canceled;
  cancel.FirmwareDeploy->StateChanged = run.began - 1s;
  Put(cancel);
  dep->setFirmwareDeployState(st::Sending, std::nullopt, std::nullopt, d, &run);
  EXPECT_FALSE(run.cancelled);
  cancel.FirmwareDeploy->StateChanged = time->Now();
  Put(cancel);
  auto kept = dep->setFirmwareDeployState(st::Completed, std::nullopt, std::nullopt, d, &run);
  EXPECT_TRUE(run.cancelled);
  EXPECT_EQ(kept->State, st::Canceled);
  EXPECT_EQ(device->Stored().FirmwareDeploy->State, st::Canceled);
}

// --- what is due and the plan --------------------------------------------------------------

TEST_F(Firmware, PlanGoesThroughMandatoryAndSupportedVersions) {
  // 10.10.69 is not supported but mandatory for 7A1; 11.5 is supported.
  PutModel({Served("9.80.1", true), Served("10.10.69", false), Served("10.10.80", false), Served("11.5.0", true),
            Served("11.11.0", true), Served("12.0.0", true)});
  Put(Camera("9.80.1"));
  MakeFw();
  auto wm = dep->getDeviceWithModel(kID);
  auto list = wm.SelectableFirmwareForDevice(true, false, nw::types::recommendedrule::LTS);
  auto target = *std::find_if(list.begin(), list.end(), [](const auto& s) { return s.Version == "11.11.0"; });
  std::vector<std::string> plan;
  for (const auto& s : dsd::versionsToDeploy(list, wm.Device, target)) plan.push_back(s.Version);
  EXPECT_THAT(plan, ElementsAre("10.10.69", "11.5.0", "11.11.0"));

  // A downgrade is the target alone; another model has no mandatory step.
  Device high = wm.Device;
  high.FirmwareVersion = "12.0.0";
  auto all = wm.SelectableFirmwareForDevice(false, false, nw::types::recommendedrule::LTS);
  auto low = *std::find_if(all.begin(), all.end(), [](const auto& s) { return s.Version == "9.80.1"; });
  EXPECT_EQ(dsd::versionsToDeploy(list, high, low).size(), 1u);
  Device other = wm.Device;
  other.HardwareID = "2A1";
  plan.clear();
  for (const auto& s : dsd::versionsToDeploy(list, other, target)) plan.push_back(s.Version);
  EXPECT_THAT(plan, ElementsAre("11.5.0", "11.11.0"));
}

TEST_F(Firmware, WhetherADeploymentIsDue) {
  PutModel({Served("9.80.1", true), Served("11.11.0", true)});
  MakeFw();
  auto desired = [](const std::string& v) {
    nw::types::DesiredFirmware f;
    f.Version = v;
    return f;
  };
  auto selected = [](const std::string& v) {
    nw::types::Firmware f;
    f.Selected = nw::types::SelectableFirmware{};
    f.Selected->Version = v;
    return f;
  };
  struct Case {
    std::string name;
    std::function<void(Device&)> edit;
    bool manual, window, host;
    std::string refusal;  // empty: due
  };
  std::vector<Case> cases = {
      {"no hardware ID", [](Device& d) { d.HardwareID.reset(); }, false, false, false, "device does not have HardwareID set"},
      {"nothing desired", [](Device&) {}, false, false, false, "device has no upgrade to do"},
      {"desired above", [&](Device& d) { d.DesiredFirmware = desired("11.11.0"); }, false, false, false, ""},
      {"desired below, automatic", [&](Device& d) { d.DesiredFirmware = desired("9.80.1"); }, false, false, false,
       "current FW:\"10.12.0\" <= target FW: \"9.80.1\". FW not deployed"},
      // The window deploys the desired firmware, even under a manual policy:
      // never lower.
      {"desired below, manual, window", [&](Device& d) { d.DesiredFirmware = desired("9.80.1"); }, true, true, false,
       "current FW:\"10.12.0\" <= target FW: \"9.80.1\". FW not deployed"},
      {"selected below, manual", [&](Device& d) { d.Firmware = selected("9.80.1"); }, true, false, false, ""},
      {"selected below, manual, host", [&](Device& d) { d.Firmware = selected("9.80.1"); }, true, false, true,
       "current FW:\"10.12.0\" <= target FW: \"9.80.1\". FW not deployed"},
  };
  for (const auto& c : cases) {
    Device d = Camera("10.12.0");
    c.edit(d);
    hosts->serials = c.host ? std::vector<std::string>{kID} : std::vector<std::string>{};
    Policy p = c.manual ? Manual() : Automatic();
    auto r = dep->shouldDeployFirmware(c.window, d, p);
    if (c.refusal.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    else
      EXPECT_EQ(r ? std::string("due") : r.error().Message(), c.refusal) << c.name;
  }
  Device d = Camera("10.12.0");
  d.DesiredFirmware = desired("11.11.0");
  dep->SetOnboardingRunning(true);
  EXPECT_EQ(dep->shouldDeployFirmware(false, d, Automatic()).error().Message(),
            "onboarding in process, won't upgrade until done");
}

// --- deployments -------------------------------------------------------------------------

TEST_F(Firmware, SelectedUpgradeThroughIntermediateSteps) {
  PutModel({Served("9.80.1", true), Served("10.10.69", false), Served("11.5.0", true), Served("11.11.0", true)});
  Put(Camera("9.80.1"));
  MakeFw();
  Select("11.11.0");
  auto events = store->ObserveRealtime<Device>();
  ASSERT_TRUE(Deploy(Manual(), false, 2));

  EXPECT_THAT(States(Published(events)),
              ElementsAre("STARTED 9.80.1>10.10.69 UPGRADE", "SENDING 9.80.1>10.10.69 UPGRADE",
                          "STARTED 10.10.69>11.5.0 UPGRADE", "SENDING 10.10.69>11.5.0 UPGRADE",
                          "STARTED 11.5.0>11.11.0 UPGRADE", "SENDING 11.5.0>11.11.0 UPGRADE",
                          "COMPLETED 11.5.0>11.11.0 UPGRADE"));
  auto calls = device->Calls();
  EXPECT_THAT(calls, ElementsAre("install image 10.10.69 14 upgrade", "commit", "status",
                                 "install image 11.5.0 12 upgrade", "commit", "status",
                                 "install image 11.11.0 13 upgrade", "commit", "status"));
  Device end = device->Stored();
  EXPECT_EQ(end.FirmwareVersion, "11.11.0");
  EXPECT_EQ(end.InactiveFirmwareVersion, "11.5.0");
  EXPECT_EQ(end.FirmwareDeploy->TargetVersion, "11.11.0");
  EXPECT_EQ(end.FirmwareDeploy->FirmwareCategory, nw::types::firmwarecategory::Supported);
  ASSERT_TRUE(end.Firmware && end.Firmware->LastUpgradeAt);
  EXPECT_EQ(cloud.Requests("/10.10.69.bin").size(), 1u);
}

TEST_F(Firmware, RollbackSendsTheCommandAndNoImage) {
  PutModel({Served("10.12.0", true), Served("11.5.0", true)});
  Device d = Camera("11.5.0");
  d.InactiveFirmwareVersion = "10.12.0";
  Put(d);
  MakeFw();
  Select("10.12.0");
  auto events = store->ObserveRealtime<Device>();
  ASSERT_TRUE(Deploy(Manual()));
  EXPECT_THAT(device->Calls(), ElementsAre("rollback"));
  EXPECT_THAT(States(Published(events)), ElementsAre("STARTED 11.5.0>10.12.0 ROLLBACK", "COMPLETED 11.5.0>10.12.0 ROLLBACK"));
  EXPECT_TRUE(cloud.Requests("/10.12.0.bin").empty());
  EXPECT_FALSE(nw::types::IsTrue(device->Stored().FactoryDefaulted));
}

TEST_F(Firmware, DowngradeFactoryDefaultsTheDevice) {
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "firmware management" : "older device");
    PutModel({Served("10.12.0", true), Served("11.5.0", true)});
    Device d = Camera("11.5.0");
    d.FactoryDefaulted = false;
    d.InactiveFirmwareVersion = "";
    d.FirmwareDeploy.reset();
    Put(d);
    device = std::make_shared<ScriptedDevice>(store);
    device->id = kID;
    device->managed = managed;
    device->StartInspection();
    firmwareDevice = device;
    if (dep) {
      ASSERT_TRUE(dep->Stop(10s));
    }
    MakeFw();
    Select("10.12.0");
    ASSERT_TRUE(Deploy(Manual()));
    auto calls = device->Calls();
    if (managed)
      EXPECT_THAT(calls, ElementsAre("install image 10.12.0 13 downgrade"));
    else
      EXPECT_THAT(calls, ElementsAre("install image 10.12.0 13 downgrade", "factory-default",
                                     "factory-defaulted-before-reset=true"));
    Device end = device->Stored();
    EXPECT_EQ(end.FirmwareDeploy->State, st::Completed);
    EXPECT_EQ(end.FirmwareDeploy->Type, nw::types::firmwaredeploymenttype::Downgrade);
    EXPECT_FALSE(nw::types::IsTrue(end.FactoryDefaulted));
    device->StopInspection();
  }
}

TEST_F(Firmware, ARefusedDowngradeLeavesTheFactoryFlagAlone) {
  PutModel({Served("10.12.0", true), Served("11.5.0", true)});
  Device d = Camera("11.5.0");
  d.FactoryDefaulted = false;
  Put(d);
  device->installRefusals = {"Invalid firmware file.", "Invalid firmware file."};
  MakeFw();
  Select("10.12.0");
  auto r = Deploy(Manual());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to deploy version 10.12.0 after 2 attempts: Invalid firmware file.");
  Device end = device->Stored();
  EXPECT_FALSE(nw::types::IsTrue(end.FactoryDefaulted));
  EXPECT_EQ(end.FirmwareDeploy->State, st::Failed);
  EXPECT_EQ(end.FirmwareDeploy->StatusCategory, nw::types::firmwaredeploystatus::NotDelivered);
  EXPECT_EQ(end.FirmwareDeploy->Status, "Invalid firmware file.");
}

TEST_F(Firmware, AnImageForAnotherDeviceIsDownloadedAgain) {
  PutModel({Served("10.12.0", true), Served("11.11.0", true)});
  Put(Camera("10.12.0"));
  device->installRefusals = {"Firmware image does not match this device."};
  MakeFw();
  Select("11.11.0");
  auto events = store->ObserveRealtime<Device>();
  ASSERT_TRUE(Deploy(Manual()));
  EXPECT_EQ(cloud.Requests("/11.11.0.bin").size(), 2u) << "the refused file left the cache";
  auto states = States(Published(events));
  EXPECT_THAT(states, ElementsAre("STARTED 10.12.0>11.11.0 UPGRADE", "SENDING 10.12.0>11.11.0 UPGRADE",
                                  "RETRY 10.12.0>11.11.0 UPGRADE", "STARTED 10.12.0>11.11.0 UPGRADE",
                                  "SENDING 10.12.0>11.11.0 UPGRADE", "COMPLETED 10.12.0>11.11.0 UPGRADE"));
  EXPECT_FALSE(device->Stored().FirmwareDeploy->StatusCategory.has_value()) << "STARTED cleared it";
}

TEST_F(Firmware, StepFailuresAndTheirCategories) {
  struct Case {
    std::string name;
    std::function<void(ScriptedDevice&)> script;
    std::string status;
    nw::types::FirmwareDeployStatusCategory category;
  };
  std::vector<Case> cases = {
      {"comes back with another version", [](ScriptedDevice& d) { d.comesBackAs = {"11.0.0", "11.0.1"}; },
       "has version \"11.0.1\" after firmware version change, expected to have \"11.11.0\"",
       nw::types::firmwaredeploystatus::NotApplied},
      {"never comes back", [](ScriptedDevice& d) { d.neverComesBack = true; },
       "error when waiting for firmware version to change: timed out waiting for firmware version to change",
       nw::types::firmwaredeploystatus::NotApplied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutModel({Served("10.12.0", true), Served("11.11.0", true)});
    Device d = Camera("10.12.0");
    d.FirmwareDeploy.reset();
    Put(d);
    device = std::make_shared<ScriptedDevice>(store);
    device->id = kID;
    c.script(*device);
    firmwareDevice = device;
    if (dep) {
      ASSERT_TRUE(dep->Stop(10s));
    }
    MakeFw();
    Select("11.11.0");
    auto got = dep->GetDevice(kID).first;
    auto run = std::async(std::launch::async, [&] { return dep->deployFirmware(ctx, false, got, Manual()); });
    if (device->neverComesBack) {
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(time->WaitForTimerDueIn(dep->GetTimings().FirmwareVersionWait));
        time->Advance(dep->GetTimings().FirmwareVersionWait);
      }
    }
    auto r = run.get();
    ASSERT_FALSE(r);
    Device end = device->Stored();
    EXPECT_EQ(end.FirmwareDeploy->State, st::Failed);
    EXPECT_EQ(end.FirmwareDeploy->Status, c.status);
    EXPECT_EQ(end.FirmwareDeploy->StatusCategory, c.category);
  }
}

TEST_F(Firmware, DesiredDeploymentStopsAtAFailedStep) {
  PutDesired();
  device->installRefusals = {"Invalid firmware file.", "Invalid firmware file."};
  MakeFw();
  auto events = store->ObserveRealtime<Device>();
  auto r = Deploy(Automatic());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Invalid firmware file.");
  auto recs = Published(events);
  EXPECT_THAT(States(recs), ElementsAre("STARTED 9.80.1>10.10.69 UPGRADE", "SENDING 9.80.1>10.10.69 UPGRADE",
                                        "RETRY 9.80.1>10.10.69 UPGRADE", "STARTED 9.80.1>10.10.69 UPGRADE",
                                        "SENDING 9.80.1>10.10.69 UPGRADE", "FAILED 9.80.1>10.10.69 UPGRADE"));
  EXPECT_EQ(recs.back().FirmwareCategory, "UNKNOWN");
  EXPECT_EQ(device->Calls().size(), 2u) << "11.11.0 is never sent";
}

TEST_F(Firmware, DesiredDeploymentReadsTheDeviceAfterEachStep) {
  PutDesired();
  MakeFw();
  auto events = store->ObserveRealtime<Device>();
  ASSERT_TRUE(Deploy(Automatic()));
  EXPECT_THAT(States(Published(events)),
              ElementsAre("STARTED 9.80.1>10.10.69 UPGRADE", "SENDING 9.80.1>10.10.69 UPGRADE",
                          "COMPLETED 9.80.1>10.10.69 UPGRADE", "STARTED 10.10.69>11.11.0 UPGRADE",
                          "SENDING 10.10.69>11.11.0 UPGRADE", "COMPLETED 10.10.69>11.11.0 UPGRADE"));
}

TEST_F(Firmware, ACancelEndsTheDeploymentAtTheNextStep) {
  PutModel({Served("9.80.1", true), Served("10.10.69", false), Served("11.11.0", true)});
  Put(Camera("9.80.1"));
  MakeFw();
  Select("11.11.0");
  auto got = dep->GetDevice(kID).first;
  auto run = std::async(std::launch::async, [&] { return dep->deployFirmware(ctx, false, got, Manual()); });
  // During the pause after the first step, the user cancels.
  ASSERT_TRUE(time->WaitForTimerDueIn(dep->GetTimings().IntermediatePause));
  Device cancel;
  cancel.DeviceID = kID;
  cancel.FirmwareDeploy = *device->Stored().FirmwareDeploy;
  cancel.FirmwareDeploy->State = st::Canceled;
  cancel.FirmwareDeploy->StateChanged = time->Now();
  Put(cancel);
  time->Advance(dep->GetTimings().IntermediatePause);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dsd::ErrFirmwareDeploymentCancelled));
  EXPECT_EQ(device->Stored().FirmwareDeploy->State, st::Canceled);
  EXPECT_EQ(device->Stored().FirmwareVersion, "10.10.69");
  EXPECT_EQ(r.error().Message(), "firmware deployment cancelled");
}

TEST_F(Firmware, ADeviceThatLeavesGetsNothingMoreAndNothingWrittenBack) {
  struct Case {
    const char* name;
    std::function<void(nw::eventsource::Handler&)> leave;
    bool stays;  // the record is still in the store afterwards
  };
  const std::vector<Case> cases = {
      {"leaves the site",
       [](nw::eventsource::Handler& s) {
         // As the removal task and the deployer's own observer leave it.
         auto tx = s.MustBegin(true);
         Device d;
         tx.MustGet(kID, &d);
         d.IsPartOfSite = false;
         d.FirmwareDeploy.reset();
         d.DesiredFirmware.reset();
         ASSERT_TRUE(tx.ReplaceOptimistic(d));
         tx.MustCommit();
       },
       true},
      {"loses its credentials",
       [](nw::eventsource::Handler& s) {
         Device d;
         d.DeviceID = kID;
         d.CredentialsStatus = false;
         Store(s, d);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    PutDesired();
    MakeFw();
    // The device goes while it reboots into the first of two versions.
    device->afterInstall = [&] {
      device->afterInstall = nullptr;
      c.leave(*store);
    };
    auto events = store->ObserveRealtime<Device>();
    auto r = Deploy(Automatic());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(dsd::ErrFirmwareDeploymentCancelled)) << r.error().Message();
    EXPECT_THAT(device->Calls(), ElementsAre("install image 10.10.69 14 upgrade")) << "11.11.0 is never sent";
    // Nothing the deployment wrote after the device went.
    EXPECT_THAT(States(Published(events)),
                ElementsAre("STARTED 9.80.1>10.10.69 UPGRADE", "SENDING 9.80.1>10.10.69 UPGRADE"));
    auto tx = store->MustBegin(false);
    Device after;
    const bool stays = static_cast<bool>(tx.Get(kID, &after));
    tx.MustRollback();
    EXPECT_EQ(stays, c.stays);
    if (stays && !nw::types::IsTrue(after.IsPartOfSite)) {
      EXPECT_FALSE(after.FirmwareDeploy);
    }
  }
}

TEST_F(Firmware, NoStreamOfTheStepIsLeftUnreadDuringTheDownload) {
  // A store that reports an observer 20 events behind.
  TearDown();
  storeOptions.ObserverLagLimit = 20;
  SetUp();
  PutModel({Served("9.80.1", true), Served("11.11.0", true)});
  Put(Camera("9.80.1"));
  MakeFw();
  Select("11.11.0");
  // While the image downloads, the site's other devices change.
  cloud.onFile = [&](const std::string&) {
    for (int i = 0; i < 50; ++i) {
      Device other = SiteDev("ACCC8E7A0F00", "7A1.1", nw::Sprintf("9.80.%d", i));
      Store(*store, other);
    }
  };
  nwtest::LogCapture logs;
  ASSERT_TRUE(Deploy(Manual()));
  EXPECT_EQ(device->Stored().FirmwareVersion, "11.11.0");
  EXPECT_THAT(logs.Find(nw::log::LogLevel::Error, "values behind"), ::testing::IsEmpty());
}

// --- a deployment left by an earlier run --------------------------------------------------

TEST_F(Firmware, CompletionCheckAfterARestart) {
  PutModel({Served("10.12.0", true), Served("11.5.0", true), Served("11.11.0", true)});
  Put(Manual());
  MakeFw();
  auto left = [&](const std::string& state, const std::string& from, const std::string& to, const std::string& target,
                  const std::string& version) {
    Device d = Camera(version);
    d.FirmwareDeploy = FirmwareDeploy{};
    d.FirmwareDeploy->State = state;
    d.FirmwareDeploy->FromVersion = from;
    d.FirmwareDeploy->ToVersion = to;
    d.FirmwareDeploy->TargetVersion = target;
    d.FirmwareDeploy->StartTime = time->Now() - 90s;
    Put(d);
    return dep->GetDevice(kID).first;
  };
  // Already at the step's version: committed and completed, no wait.
  ASSERT_TRUE(dep->checkFirmwareDeploymentComplete(left("SENDING", "10.12.0", "11.11.0", "11.11.0", "11.11.0")));
  EXPECT_THAT(device->Calls(), ElementsAre("commit"));
  EXPECT_EQ(device->Stored().FirmwareDeploy->State, st::Completed);
  EXPECT_EQ(device->Stored().FirmwareDeploy->Duration, 90);

  // An intermediate step reached: pending again, and the policy is checked.
  ASSERT_TRUE(dep->checkFirmwareDeploymentComplete(left("SENDING", "10.12.0", "11.5.0", "11.11.0", "11.5.0")));
  EXPECT_EQ(device->Stored().FirmwareDeploy->State, st::Pending);
  EXPECT_THAT(policies->checks, ElementsAre(std::string("fw-policy ") + kID));

  // The device never changes: failed after the wait.
  auto stuck = left("STARTED", "10.12.0", "11.11.0", "11.11.0", "10.12.0");
  auto check = std::async(std::launch::async, [&] { return dep->checkFirmwareDeploymentComplete(stuck); });
  ASSERT_TRUE(time->WaitForTimerDueIn(dep->GetTimings().CompletionCheckWait));
  time->Advance(dep->GetTimings().CompletionCheckWait);
  auto r = check.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "error when waiting for firmware version to change: timed out waiting for firmware version to change");
  EXPECT_EQ(device->Stored().FirmwareDeploy->State, st::Failed);
  EXPECT_EQ(device->Stored().FirmwareDeploy->StatusCategory, nw::types::firmwaredeploystatus::NotApplied);

  // A deployment this process started is its own business.
  auto mine = left("SENDING", "10.12.0", "11.11.0", "11.11.0", "11.11.0");
  dep->setDeviceHasBeenInDeployStartedState(kID);
  ASSERT_TRUE(dep->checkFirmwareDeploymentComplete(mine));
  EXPECT_EQ(device->Stored().FirmwareDeploy->State, st::Sending);
}

// --- the settings handler ---------------------------------------------------------------------

TEST_F(Firmware, SettingsHandlerAnswers) {
  // The recommended version is 11.11.0, which the check finds desired.
  PutModel({Served("10.12.0", false), Served("11.11.0", true)});
  Put(Camera("10.12.0"));
  Put(Automatic());
  MakeFw();
  auto h = dsd::NewFirmwareSettingsHandler(dep);
  using CS = nw::policy::deviceCheckStatus;
  using AS = nw::policy::deviceAdjustStatus;
  const auto sched = nw::policy::trigger::Schedule;
  EXPECT_EQ(h->String(), "Firmware Setting");
  EXPECT_EQ(h->ExecuteCheck(ctx, kID, Automatic(), sched).Status, CS::DeviceSettingMismatchAdjust);
  EXPECT_EQ(h->ExecuteCheck(ctx, "ACCC8E000099", Automatic(), sched).Error, "Device not found in database");
  EXPECT_EQ(h->ExecuteAdjust(ctx, "ACCC8E000099", Automatic(), {}, sched).Error, "Device not found");

  // An update delay: matching, and an adjustment that does nothing.
  dep->SetDeviceSoftwareUpdateDelay(30min);
  EXPECT_EQ(h->ExecuteCheck(ctx, kID, Automatic(), sched).Status, CS::DeviceSettingMatch);
  auto a = h->ExecuteAdjust(ctx, kID, Automatic(), {}, sched);
  EXPECT_EQ(a.Status, AS::DeviceAdjustFailed);
  EXPECT_EQ(a.Error, "");
  time->Advance(30min + 1s);
  EXPECT_EQ(h->ExecuteCheck(ctx, kID, Automatic(), sched).Status, CS::DeviceSettingMismatchAdjust);

  // An ongoing deployment is left alone; an unreachable device is not
  // available.
  Device sending;
  sending.DeviceID = kID;
  sending.FirmwareDeploy = FirmwareDeploy{};
  sending.FirmwareDeploy->State = st::Sending;
  Put(sending);
  EXPECT_EQ(h->ExecuteCheck(ctx, kID, Automatic(), sched).Status, CS::DeviceSettingMismatchNoAdjust);
  Device off;
  off.DeviceID = kID;
  off.NetworkStatus = nw::types::NetworkStatus::NotReachable;
  Put(off);
  auto c = h->ExecuteCheck(ctx, kID, Automatic(), sched);
  EXPECT_EQ(c.Status, CS::DeviceSettingDeviceNotAvailable);
  EXPECT_EQ(c.Error, "Device not accessible");

  // The target equals the version: a match.
  Device there;
  there.DeviceID = kID;
  there.NetworkStatus = nw::types::NetworkStatus::Reachable;
  there.FirmwareVersion = "11.11.0";
  there.FirmwareDeploy = FirmwareDeploy{};
  there.FirmwareDeploy->State = st::Completed;
  Put(there);
  EXPECT_EQ(h->ExecuteCheck(ctx, kID, Automatic(), sched).Status, CS::DeviceSettingMatch);

  // The limit follows the site's.
  dep->SetMaxParallelFirmwareDeployments(3);
  EXPECT_EQ(h->Options().MaxParallelJobs, 3u);
  EXPECT_TRUE(h->Options().UtilizePolicyExecutionCategories);
  nw::types::VexoSettings fw, apps;
  fw.FirmwareDeploy = nw::types::FirmwareDeploySetting{};
  apps.ApplicationDeploy = nw::types::ApplicationDeploySetting{};
  EXPECT_TRUE(h->SettingsHasOverlap(fw, fw));
  EXPECT_FALSE(h->SettingsHasOverlap(fw, apps));
}

TEST(FirmwareSettings, OnlyADirectlyWrappedSilentDeviceIsNotAvailable) {
  auto silent = nw::quira::NewError("http://10.1.0.5/", 0, "connection refused");
  auto answered = nw::quira::NewError("http://10.1.0.5/", 500, "internal");
  struct Case {
    std::string name;
    nw::Error err;
    bool notAvailable;
  };
  std::vector<Case> cases = {
      {"wrapped once", nw::Errorf("send: %w", silent), true},
      {"the error itself", silent, false},
      {"wrapped twice", nw::Errorf("deploy: %w", nw::Errorf("send: %w", silent)), false},
      {"in the text only", nw::Errorf("send: %v", silent), false},
      {"answered", nw::Errorf("send: %w", answered), false},
  };
  for (const auto& c : cases) EXPECT_EQ(dsd::WrapsUnansweredDeviceError(c.err), c.notAvailable) << c.name;
}

// --- the upgrade task ------------------------------------------------------------------------

class Upgrade : public Firmware {
 protected:
  void SetUp() override {
    Firmware::SetUp();
    PutModel({Served("10.12.0", true, "LTS_2024"), Served("11.5.0", true, "LTS_2024"), Served("11.11.0", false),
              Served("12.0.0", false)});
    Put(Camera("10.12.0"));
    timings.CheckProgressInterval = 60s;
    MakeFw();
    orloID = dep->addOrUpdateOrloRecommendedPolicy();
    auto p = dep->OrloRecommendedPolicyExists();
    ASSERT_TRUE(p);
    ASSERT_THAT(Connected(*p), ElementsAre(kID));
  }
  // Runs the task; `each` runs at every progress pause before the clock
  // moves past it.
  nw::taskworkers::DeployOutcome Run(const std::string& version, Track track,
                                     std::function<void(int)> each = nullptr) {
    auto task = std::async(std::launch::async, [&] { return dep->UpgradeFirmware(kID, version, track); });
    for (int pause = 0; task.wait_for(0s) != std::future_status::ready; ++pause) {
      if (!time->WaitForTimerDueIn(60s, 200ms)) continue;
      if (each) each(pause);
      time->Advance(60s);
    }
    return task.get();
  }
  std::string orloID;
  void Record(const std::string& state, const std::string& to, nw::TimePoint at) {
    Device d;
    d.DeviceID = kID;
    d.FirmwareDeploy = FirmwareDeploy{};
    d.FirmwareDeploy->State = state;
    d.FirmwareDeploy->ToVersion = to;
    d.FirmwareDeploy->TargetVersion = "11.11.0";
    d.FirmwareDeploy->StateChanged = at;
    Put(d);
  }
};

TEST_F(Upgrade, VersionsByTrack) {
  struct Case {
    Track track;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{Track::LTS, "10.12.0"}, {Track::Latest, "12.0.0"}, {Track::LatestLTS, "11.5.0"}}) {
    auto v = dep->getVersionFromTrack(kID, c.track);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.want) << static_cast<int>(c.track);
  }
  EXPECT_EQ(dep->getVersionFromTrack(kID, Track::None).error().Message(),
            "[getVersionFromTrack] requested track \"0\" is not supported");
  Device odd;
  odd.DeviceID = kID;
  odd.FirmwareVersion = "CVP-1";
  Put(odd);
  EXPECT_EQ(dep->getVersionFromTrack(kID, Track::Latest).error().Message(),
            "[getVersionFromTrack] device \"ACCC8E7A0001\" does not contain a current semantic version \"CVP-1\"");
}

TEST_F(Upgrade, EndStatuses) {
  // Already there: done at once, nothing selected.
  auto out = Run("10.12.0", Track::None);
  EXPECT_EQ(out.Status, TaskEndStatus::Done);
  EXPECT_TRUE(selections->selected.empty());

  // The deployment completes: done, after the engine was asked to check.
  selections->afterSelect = [&] {
    Device d;
    d.DeviceID = kID;
    d.FirmwareVersion = "11.11.0";
    Put(d);
  };
  out = Run("11.11.0", Track::None);
  EXPECT_EQ(out.Status, TaskEndStatus::Done);
  EXPECT_THAT(policies->checks, ElementsAre(orloID + " " + kID));
  selections->afterSelect = nullptr;
  Device back = Camera("10.12.0");
  Put(back);

  // The deployment fails: failed, with the text.
  out = Run("11.11.0", Track::None, [&](int pause) {
    if (pause == 1) Record("FAILED", "11.11.0", time->Now());
  });
  EXPECT_EQ(out.Status, TaskEndStatus::Failed);
  EXPECT_THAT(out.Err->Message(), HasSubstr("[checkProgress] upgrade firmware failed for device \"ACCC8E7A0001\""));
  EXPECT_THAT(out.Err->Message(), HasSubstr("[pollProgress] failed on try number 2 with a check progress interval of 1m0s"));

  // Cancelled through the engine: status cancelled with its text.
  out = Run("11.11.0", Track::None, [&](int) { Record("CANCELED", "11.11.0", time->Now()); });
  EXPECT_EQ(out.Status, TaskEndStatus::Canceled);
  EXPECT_THAT(out.Err->Message(), HasSubstr("upgrade firmware cancelled for device"));

  // The selection refused: failed.
  selections->refuse = true;
  out = Run("11.11.0", Track::None);
  EXPECT_EQ(out.Status, TaskEndStatus::Failed);
  EXPECT_THAT(out.Err->Message(), HasSubstr("[upgradeFirmware] failed to set selected firmware \"11.11.0\""));
}

TEST_F(Upgrade, PollingFollowsProgress) {
  // A deployment through an intermediate step that takes 15 checks: the
  // task follows it while its record moves, and ends done.
  int checks = 0;
  auto out = Run("11.11.0", Track::None, [&](int pause) {
    ++checks;
    if (pause < 14 && pause % 3 == 0) Record("SENDING", pause < 6 ? "11.5.0" : "11.11.0", time->Now());
    if (pause == 14) {
      Device d;
      d.DeviceID = kID;
      d.FirmwareVersion = "11.11.0";
      Put(d);
    }
  });
  EXPECT_EQ(out.Status, TaskEndStatus::Done) << (out.Err ? out.Err->Message() : "");
  EXPECT_EQ(checks, 15);

  // Without progress it gives up after ten checks in a row.
  Put(Camera("10.12.0"));
  selections->declined = true;
  checks = 0;
  out = Run("11.11.0", Track::None, [&](int) { ++checks; });
  EXPECT_EQ(out.Status, TaskEndStatus::Failed);
  EXPECT_EQ(out.Err->Message(),
            "[pollProgress] failed to deduce state of firmware update for device \"ACCC8E7A0001\" after 10 number of "
            "tries and gave up");
  EXPECT_EQ(checks, 10);
}

TEST_F(Upgrade, PolicyLookUps) {
  EXPECT_EQ(dep->getPolicy("ACCC8E000099").error().Message(), "policy had no device connection to device");
  auto out = dep->UpgradeFirmware("ACCC8E000099", "11.11.0", Track::None);
  EXPECT_EQ(out.Status, TaskEndStatus::Failed);
  EXPECT_EQ(out.Err->Message(), "failed to get policy: policy had no device connection to device");
}


// --- the software update of one device --------------------------------------------------------

class SoftwareUpdate : public Upgrade {
 protected:
  // An app policy of the device, its connection with the given status.
  Policy Apps(nw::types::PolicyStatus status, const std::string& text, nw::TimePoint changed) {
    Policy p;
    p.ID = "apps";
    p.Name = "apps";
    p.Settings = nw::types::VexoSettings{};
    p.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{{411003}};
    auto c = nwtest::Conn(kID);
    c.Status = status;
    c.StatusText = text;
    c.StatusChanged = changed;
    p.DeviceConnections = std::vector{c};
    return p;
  }
  // Runs the task; `engine` plays the policy engine once the check was
  // asked for (null: nothing is written and the wait runs out).
  nw::taskworkers::DeployOutcome Update(std::function<void()> engine) {
    auto task = std::async(std::launch::async, [&] { return dep->UpdateDeviceSoftware(kID); });
    for (int i = 0; i < 10000 && task.wait_for(0s) != std::future_status::ready; ++i) {
      {
        std::lock_guard l(policies->mu);
        if (std::find(policies->checks.begin(), policies->checks.end(), std::string("apps ") + kID) !=
            policies->checks.end())
          break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (engine) {
      engine();
    } else if (time->WaitForTimerDueIn(900s)) {
      time->Advance(900s);
    }
    return task.get();
  }
};

TEST_F(SoftwareUpdate, TheSiteRuleChoosesTheTrack) {
  // LATEST: track 2, the newest release; no app policy, done after it.
  nw::dsddbsettings::SaveRecommendedFirmwareRule(*db, "LATEST");
  selections->afterSelect = [&] {
    Device d;
    d.DeviceID = kID;
    d.FirmwareVersion = "12.0.0";
    Put(d);
  };
  auto task = std::async(std::launch::async, [&] { return dep->UpdateDeviceSoftware(kID); });
  while (task.wait_for(0s) != std::future_status::ready)
    if (time->WaitForTimerDueIn(60s, 200ms)) time->Advance(60s);
  auto out = task.get();
  EXPECT_EQ(out.Status, TaskEndStatus::Done) << (out.Err ? out.Err->Message() : "");
  EXPECT_THAT(selections->selected, ElementsAre("12.0.0"));
}

TEST_F(SoftwareUpdate, TheWaitEndsWithTheStatusOfTheCheckItAskedFor) {
  // LTS: the device runs 10.12.0 already, so only the apps are waited for.
  const auto before = time->Now() - 1h;
  struct Case {
    const char* name;
    std::vector<std::pair<nw::types::PolicyStatus, std::string>> writes;  // after the request
    TaskEndStatus status;
    const char* error;
  };
  using S = nw::types::PolicyStatus;
  const std::vector<Case> cases = {
      {"applied", {{S::Applying, ""}, {S::Applied, ""}}, TaskEndStatus::Done, nullptr},
      {"applied again: already right", {{S::Applied, ""}}, TaskEndStatus::Done, nullptr},
      {"with an error", {{S::Applying, ""}, {S::AppliedWithError, "Fence Guard: upload failed"}}, TaskEndStatus::Failed,
       "Fence Guard: upload failed"},
      {"cancelled", {{S::Canceled, "cancelled"}}, TaskEndStatus::Failed, "cancelled"},
      {"nothing written", {}, TaskEndStatus::Failed, "timed out waiting for deployment to be done"},
  };
  for (const auto& c : cases) {
    Put(Apps(S::Applied, "", before));  // the state at the request
    {
      std::lock_guard l(policies->mu);
      policies->checks.clear();
    }
    int n = 0;
    auto out = Update(c.writes.empty() ? std::function<void()>() : [&] {
      for (const auto& [status, text] : c.writes) Put(Apps(status, text, before + std::chrono::seconds(++n)));
    });
    EXPECT_EQ(out.Status, c.status) << c.name;
    if (c.error) {
      ASSERT_TRUE(out.Err) << c.name;
      EXPECT_EQ(out.Err->Message(), c.error) << c.name;
    }
  }
}

}  // namespace
