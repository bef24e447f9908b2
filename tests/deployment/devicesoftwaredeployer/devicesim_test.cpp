// Firmware deployment end to end: images from the software-delivery
// service through the binary cache to simulated devices over their real
// HTTP API, with the inspection stood in for by a watcher that stores what
// the simulator reports (the device's firmware version once it is back on
// the network, the end of its factory state), as the inspection of a site
// does. What the devices received is compared with curl's upload of the
// same image; the stored record is read back with sqlite3 and msgpack.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "crypto/digest.hpp"
#include "deployment/devicesoftwaredeployer/fixture.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/factorydefault.hpp"
#include "support/peer.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace dsd = nw::devicesoftwaredeployer;
using nlohmann::json;
using nw::testing::DeviceSim;
using nw::types::Device;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace st = nw::types::firmwaredeploystate;

namespace {

enum Dev { kPlan, kOlder, kOtherVersion, kCurl, kOurs, kRetries, kCount };

struct Permission : nw::quira::cgi::IAuthenticationObserver {
  bool IsBasicAllowed() const override { return false; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

using nwtest::Hex;
// A simulated image: its JSON line, then a payload.
std::string Image(const std::string& version) {
  return json{{"version", version}, {"model", "P7101"}}.dump() + "\n" + std::string(100000, 'f');
}

class SimFirmware : public nwtest::DeployerTest {
 protected:
  static void SetUpTestSuite() {
    json devices = json::array();
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}, {"firmware", "9.80.1"}});
    devices[kOlder]["firmware"] = "11.5.0";
    devices[kOlder]["variants"] = {{"profile", "older"}};
    devices[kOtherVersion]["firmware"] = "10.12.0";
    devices[kOtherVersion]["variants"] = {{"upgradeVersion", "11.0.0"}};
    devices[kOurs]["firmware"] = "11.5.0";
    devices[kRetries]["firmware"] = "11.5.0";
    devices[kRetries]["variants"] = {{"failNext", {{"commit", 3}}}};
    sim_ = new DeviceSim({.fleet = {{"count", kCount},
                                    {"rootPassword", "pass"},
                                    {"variants", {{"restartMs", 50}, {"upgradeMs", 50}}},
                                    {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    DeployerTest::SetUp();
    deviceAPI = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(),
                                             std::make_shared<Permission>());
    factoryDefault = std::make_shared<nw::quira::factorydefault::Handler>(deviceAPI);
    std::vector<nw::types::FirmwareInfo> releases;
    for (auto [v, latest] : std::vector<std::pair<std::string, bool>>{
             {"9.80.1", true}, {"10.10.69", false}, {"10.12.0", false}, {"11.5.0", true}, {"11.11.0", true}}) {
      auto f = Release(v, latest);
      f.Hash = Hex(nw::crypto::SHA256(Image(v)));
      cloud.files["/" + v + ".bin"] = Image(v);
      releases.push_back(f);
    }
    Put(Model("7A1.1", releases));
    Make();
    ASSERT_TRUE(dep->DeployStorage().CreateCacheFolders());
  }
  void TearDown() override {
    StopWatching();
    DeployerTest::TearDown();
  }

  static const nw::testing::SimDevice& Sim(Dev d) { return sim_->Device(d); }
  static json State(Dev d) { return sim_->State(Sim(d).serial); }
  static bool Online(Dev d) {
    for (const auto& x : sim_->Control("GET", "/devices"))
      if (x["serial"] == Sim(d).serial) return x["online"].get<bool>();
    return false;
  }

  // The site record of a simulated device, as the registry stores it.
  Device Stored(Dev d) {
    Device r;
    r.DeviceID = Sim(d).serial;
    r.IP = Sim(d).address;
    r.PresentationURL = Sim(d).HttpURL();
    r.HTTPPort = Sim(d).http_port;
    r.IsPartOfSite = true;
    r.NetworkStatus = nw::types::NetworkStatus::Reachable;
    r.CredentialsStatus = true;
    r.Username = "root";
    r.Password = "pass";
    r.HardwareID = "7A1.1";
    r.FirmwareVersion = State(d)["firmware"]["active"].get<std::string>();
    r.FactoryDefaulted = false;
    return r;
  }
  void Select(Dev d, const std::string& version) {
    auto wm = dep->getDeviceWithModel(Sim(d).serial);
    for (const auto& s : wm.SelectableFirmwareForDevice(true, false, nw::types::recommendedrule::LTS)) {
      if (s.Version != version) continue;
      Device sel;
      sel.DeviceID = Sim(d).serial;
      sel.Firmware = nw::types::Firmware{};
      sel.Firmware->Selected = s;
      Put(sel);
      return;
    }
    FAIL() << "no selectable " << version;
  }

  // A site device with a version selected, watched as the inspection does.
  void Prepare(Dev d, const std::string& version) {
    Put(Stored(d));
    Select(d, version);
    Watch(d);
  }

  // The inspection: a device back on the network has its firmware version
  // stored, and one that came back in its factory state is no longer
  // marked as being reset.
  void Watch(Dev d) {
    watching_ = true;
    watcher_ = std::thread([this, d] {
      std::string known = State(d)["firmware"]["active"];
      while (watching_) {
        std::this_thread::sleep_for(20ms);  // the simulator is another process: polled
        if (!Online(d)) continue;
        json s = State(d);
        Device now;
        now.DeviceID = Sim(d).serial;
        bool change = false;
        if (s["firmware"]["active"] != known) {
          known = s["firmware"]["active"];
          now.FirmwareVersion = known;
          change = true;
        }
        auto [stored, found] = dep->GetDevice(Sim(d).serial);
        if (found && nw::types::IsTrue(stored.FactoryDefaulted) && s["setup"] == true) {
          now.FactoryDefaulted = false;
          change = true;
        }
        if (change) Put(now);
      }
    });
  }
  void StopWatching() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
  }

  // Runs `f` on its own thread, moving the clock past the pauses of
  // firmware deployment while it runs.
  template <class F>
  auto Driving(F f) {
    auto run = std::async(std::launch::async, std::move(f));
    const auto& t = dep->GetTimings();
    while (run.wait_for(0s) != std::future_status::ready)
      for (nw::Nanos pause : {t.IntermediatePause, t.FactoryDefaultPause, t.CommitRetryPause, t.FirmwareStatusPause})
        if (time->WaitForTimerDueIn(pause, 20ms)) time->Advance(pause);
    return run.get();
  }

  // Runs the selected deployment, moving the clock past its pauses: between
  // steps, between factory-default attempts (the device is still
  // restarting into its new firmware) and between commit attempts.
  nw::Result<void> Deploy(Dev d) {
    auto device = dep->GetDevice(Sim(d).serial).first;
    auto policy = FirmwarePolicy("fw", nw::types::firmwarepolicy::OrloRecommended, {Sim(d).serial}, true);
    return Driving([&] { return dep->deployFirmware(ctx, false, device, policy); });
  }

  static json Uploads(Dev d) {
    json out = json::array();
    for (const auto& r : sim_->Requests(Sim(d).serial))
      if (!r["parts"].empty()) out.push_back(r);
    return out;
  }
  static std::vector<std::string> Paths(Dev d) {
    std::vector<std::string> out;
    for (const auto& r : sim_->Requests(Sim(d).serial))
      if (r["status"] != 401) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  static DeviceSim* sim_;
  std::atomic<bool> watching_{false};
  std::thread watcher_;
};
DeviceSim* SimFirmware::sim_ = nullptr;

std::vector<std::string> Transitions(nw::eventsource::EventStream& events, const std::string& id) {
  std::vector<std::string> out;
  while (events.HasNext() || events.WaitChangeFor(200ms)) {
    const auto& ev = events.Next();
    const Device* before = ev.Before.As<Device>();
    const Device* after = ev.After.As<Device>();
    if (!after || after->DeviceID != id || !after->FirmwareDeploy) continue;
    if (before && before->FirmwareDeploy && before->FirmwareDeploy->StateChanged == after->FirmwareDeploy->StateChanged &&
        before->FirmwareDeploy->State == after->FirmwareDeploy->State)
      continue;
    const auto& r = *after->FirmwareDeploy;
    out.push_back(nw::types::String(r.State) + " " + nw::types::String(r.ToVersion));
  }
  return out;
}

TEST_F(SimFirmware, PlanThroughIntermediateVersions) {
  Prepare(kPlan, "11.11.0");
  auto events = store->ObserveRealtime<Device>();
  auto r = Deploy(kPlan);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(Transitions(events, Sim(kPlan).serial),
              ElementsAre("STARTED 10.10.69", "SENDING 10.10.69", "STARTED 11.5.0", "SENDING 11.5.0", "STARTED 11.11.0",
                          "SENDING 11.11.0", "COMPLETED 11.11.0"));
  json fw = State(kPlan)["firmware"];
  EXPECT_EQ(fw["active"], "11.11.0");
  EXPECT_EQ(fw["inactive"], "11.5.0");
  EXPECT_EQ(fw["committed"], true) << "the nodeward committed the upgrade";

  // Each image went up with its command, as a whole file.
  json ups = Uploads(kPlan);
  ASSERT_EQ(ups.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string v = std::vector<std::string>{"10.10.69", "11.5.0", "11.11.0"}[i];
    const json& parts = ups[i]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["name"], "command");
    EXPECT_EQ(parts[0]["contentType"], "application/json");
    EXPECT_EQ(parts[1]["name"], "file");
    EXPECT_EQ(parts[1]["filename"], "fimage");
    EXPECT_EQ(parts[1]["contentType"], "application/octet-stream");
    EXPECT_EQ(parts[1]["size"], Image(v).size());
    EXPECT_EQ(parts[1]["sha256"], Hex(nw::crypto::SHA256(Image(v)))) << v;
  }

  // The stored record as another reader finds it.
  if (!nwtest::HaveTool("sqlite3") || !nwtest::HaveTool("/usr/bin/python3"))
    NW_PEER_MISSING("sqlite3 or /usr/bin/python3 missing");
  int status = 0;
  const std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"Device\" WHERE id = '" +
                          Sim(kPlan).serial + "'";
  auto out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) + " " + nwtest::ShellQuote(sql) +
                             " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                         &status);
  ASSERT_EQ(status, 0) << out;
  auto row = json::parse(out.substr(out.find(' ', out.find(' ') + 1) + 1));
  const json& rec = row["FirmwareDeploy"];
  EXPECT_EQ(rec["State"], "COMPLETED");
  EXPECT_EQ(rec["FromVersion"], "11.5.0") << "the last step starts from the version before it";
  EXPECT_EQ(rec["ToVersion"], "11.11.0");
  EXPECT_EQ(rec["TargetVersion"], "11.11.0");
  EXPECT_EQ(rec["Type"], "UPGRADE");
  EXPECT_EQ(row["FirmwareVersion"], "11.11.0");
  EXPECT_EQ(row["InactiveFirmwareVersion"], "11.5.0");
}

TEST_F(SimFirmware, OlderDeviceIsFactoryDefaultedAfterADowngrade) {
  Prepare(kOlder, "10.12.0");
  auto r = Deploy(kOlder);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(Paths(kOlder), ElementsAre("POST vexo-cgi/admin/firmwaremanagement.cgi",
                                         "POST vexo-cgi/admin/firmwareupgrade.cgi",
                                         "GET vexo-cgi/hardfactorydefault.cgi"));
  EXPECT_EQ(State(kOlder)["firmware"]["active"], "10.12.0");
  EXPECT_EQ(State(kOlder)["setup"], true);
  auto d = dep->GetDevice(Sim(kOlder).serial).first;
  EXPECT_EQ(d.FirmwareDeploy->State, st::Completed);
  EXPECT_EQ(d.FirmwareDeploy->Type, nw::types::firmwaredeploymenttype::Downgrade);
  EXPECT_FALSE(nw::types::IsTrue(d.FactoryDefaulted));
}

TEST_F(SimFirmware, ADeviceBackWithAnotherVersion) {
  Prepare(kOtherVersion, "11.11.0");
  auto events = store->ObserveRealtime<Device>();
  auto r = Deploy(kOtherVersion);
  ASSERT_FALSE(r);
  // The first step (11.5.0) finds 11.0.0; the second attempt is refused
  // while that one is not committed, and the nodeward commits it so the
  // device can go on; the deployment ends there.
  EXPECT_EQ(r.error().Message(), "failed to deploy version 11.5.0 after 2 attempts: Current firmware is not active.");
  EXPECT_THAT(Transitions(events, Sim(kOtherVersion).serial),
              ElementsAre("STARTED 11.5.0", "SENDING 11.5.0", "RETRY 11.5.0", "STARTED 11.5.0", "SENDING 11.5.0",
                          "FAILED 11.5.0"));
  auto d = dep->GetDevice(Sim(kOtherVersion).serial).first;
  EXPECT_EQ(d.FirmwareVersion, "11.0.0");
  EXPECT_EQ(d.FirmwareDeploy->StatusCategory, nw::types::firmwaredeploystatus::NotDelivered);
  EXPECT_EQ(State(kOtherVersion)["firmware"]["committed"], true);
}

TEST_F(SimFirmware, UploadLaidOutAsCurlSendsIt) {
  if (!nwtest::HaveTool("curl") || !nwtest::HaveTool("sha256sum")) NW_PEER_MISSING("curl or sha256sum missing");
  // The image the deployer sends (its cached copy) and the same one by curl.
  const std::string image = dir.File("image");
  const std::string cmd = dir.File("cmd.json");
  std::ofstream(image, std::ios::binary) << Image("11.11.0");
  std::ofstream(cmd) << R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"15","factoryDefaultMode":"none","autoCommit":"never"}})";
  int status = 0;
  auto out = nwtest::Run("curl -sS --digest -u root:pass -F " + nwtest::ShellQuote("command=<" + cmd + ";type=application/json") +
                             " -F " + nwtest::ShellQuote("file=@" + image + ";filename=fimage") + " " +
                             nwtest::ShellQuote(Sim(kCurl).HttpURL() + "vexo-cgi/admin/firmwaremanagement.cgi"),
                         &status);
  ASSERT_EQ(status, 0) << out;
  auto sum = nwtest::Run("sha256sum " + nwtest::ShellQuote(image), &status);
  ASSERT_EQ(status, 0);
  json curled = Uploads(kCurl);
  ASSERT_EQ(curled.size(), 1u);

  Prepare(kOurs, "11.11.0");
  ASSERT_TRUE(Deploy(kOurs));
  json ours = Uploads(kOurs).back();
  ASSERT_EQ(ours["parts"].size(), curled[0]["parts"].size());
  for (size_t i = 0; i < ours["parts"].size(); ++i) {
    for (const char* k : {"name", "filename", "contentType"}) EXPECT_EQ(ours["parts"][i][k], curled[0]["parts"][i][k]) << k;
  }
  EXPECT_EQ(ours["parts"][1]["size"], curled[0]["parts"][1]["size"]);
  EXPECT_EQ(ours["parts"][1]["sha256"], sum.substr(0, 64));
  EXPECT_EQ(curled[0]["parts"][1]["sha256"], sum.substr(0, 64));
}

TEST_F(SimFirmware, CommitAndStatusAreRetried) {
  // Three commits fail, then the device takes one.
  Prepare(kRetries, "11.11.0");
  auto r = Deploy(kRetries);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(State(kRetries)["firmware"]["committed"], true);
  int commits = 0;
  for (const auto& q : sim_->Requests(Sim(kRetries).serial))
    if (q["status"] == 200 && q["body"].get<std::string>().find("\"commit\"") != std::string::npos) ++commits;
  EXPECT_EQ(commits, 4);

  // The status answers on the fourth request; the inactive version and the
  // time of the last upgrade are stored.
  Device clear;
  clear.DeviceID = Sim(kRetries).serial;
  clear.InactiveFirmwareVersion = "";
  Put(clear);
  sim_->PatchVariants(Sim(kRetries).serial, {{"failNext", {{"status", 3}}}});
  auto device = dep->GetDevice(Sim(kRetries).serial).first;
  Driving([&] {
    dep->updateFirmwareManagementStatus(device);
    return 0;
  });
  auto after = dep->GetDevice(Sim(kRetries).serial).first;
  EXPECT_EQ(after.InactiveFirmwareVersion, "11.5.0");
  ASSERT_TRUE(after.Firmware && after.Firmware->LastUpgradeAt);
}

}  // namespace
