// App deployment to simulated devices: the package goes from the download
// (through the cache) to the device's upload CGI, the device lists the app
// at the desired version and runs it, and the deployment record goes
// ONGOING then COMPLETED; devices that answer an upload with an error yet
// install it, whose app does not start, or that land another version.

#include <gmock/gmock.h>

#include <fstream>

#include "crypto/digest.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/uvro.hpp"
#include "fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nwtest {
namespace {

using json = nlohmann::json;
using nw::types::Device;
using nw::types::Policy;
namespace st = nw::types::applicationdeploymentstate;

constexpr int kFence = 411003;

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class AppsOnDevices : public DeployerTest {
 protected:
  void SetUp() override {
    DeployerTest::SetUp();
    // Waits of the retries are zero: every attempt runs at once.
    timings.AppDeployAttempts = 2;
    timings.AppDeployRetryDelay = {};
    timings.AppBetweenDelay = {};
    timings.UvroRetryDelay = {};
    timings.AppStartAttempts = 2;
    uvro = DeviceApps();
    package = R"({"name":"fenceguard","niceName":"Vexo Fence Guard","version":"2.1","applicationId":411003})"
              "\n" +
              std::string(200000, 'x');
    cloud.files["/apps/fenceguard_2_1.eap"] = package;
  }
  Device Record(const nw::testing::SimDevice& s) {
    Device d = OnSimulator(s.serial, s.address, s.HttpURL());
    d.HardwareID = "";  // no desired-app computation: the test gives the desired app
    d.InstalledApplications = std::vector<nw::types::InstalledApplication>{};
    nw::types::DesiredApplication a;
    a.ID = kFence;
    a.Name = "Vexo Fence Guard";
    a.Version = "2.1";
    a.URLToBin = "https://dl.vexo.com/apps/fenceguard_2_1.eap?X-Signature=do-not-send";
    a.APIKeyToBin = "app-key";
    a.Hash = Hex(nw::crypto::SHA256(package));
    d.DesiredApplications = std::vector{a};
    d.ManagedApplications = std::vector{kFence};
    return d;
  }
  static Policy SystemPolicy(const std::vector<std::string>& ids) {
    Policy p;
    p.ID = std::string(dsd::kSystemManagedUVROPolicyID);
    p.Name = "System Managed UVRO Policy";
    p.Manual = false;
    p.Settings = nw::types::VexoSettings{};
    p.Settings->ApplicationDeploy = nw::types::ApplicationDeploySetting{{}, true, false};
    std::vector<nw::types::DevicePolicyConnection> conns;
    for (const auto& id : ids) conns.push_back(Conn(id));
    p.DeviceConnections = conns;
    return p;
  }
  static json App(const json& state, const std::string& name) {
    for (const auto& a : state["apps"])
      if (a["name"] == name) return a;
    return json();
  }
  std::string package;
};

TEST_F(AppsOnDevices, DeployedStartedAndRecorded) {
  json devices = json::array();
  for (int i = 0; i < 4; ++i) devices.push_back({{"model", "P7101"}, {"state", {{"apps", json::array()}}}});
  devices[1]["variants"] = {{"uploadErrorAfterInstall", 9}};
  devices[2]["variants"] = {{"stuckApps", {"fenceguard"}}};
  devices[3]["variants"] = {{"installedVersions", {{"fenceguard", "2.0"}}}};
  nw::testing::DeviceSim sim({.fleet = {{"count", 4}, {"rootPassword", "pass"}, {"devices", devices}}});
  std::vector<std::string> ids;
  for (const auto& s : sim.Devices()) {
    Put(Record(s));
    ids.push_back(s.serial);
  }
  Policy policy = SystemPolicy(ids);
  Put(policy);
  Make();
  dep->initializeCache();  // what the start's first step does
  auto handler = dsd::newApplicationSettingsHandler(store, dep);

  struct Case {
    const char* name;
    bool ok;
    const char* state;
    const char* status;       // of the deployment record
    const char* appStatus;    // on the device
    const char* appVersion;
  };
  const std::vector<Case> cases = {
      {"installs and starts", true, "COMPLETED", "", "Running", "2.1"},
      {"answers Error: 9 but installs", true, "COMPLETED", "", "Running", "2.1"},
      {"start answers OK, app stays stopped", false, "FAILED", "failed to start application", "Stopped", "2.1"},
      {"lands another version", false, "FAILED", "the application was not installed/updated", "Stopped", "2.0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& id = ids[i];
    auto check = handler->ExecuteCheck(ctx, id, policy, nw::policy::trigger::Schedule);
    EXPECT_EQ(check.Status, nw::policy::deviceCheckStatus::DeviceSettingMismatchAdjust) << check.Error;
    LogCapture cap;
    auto adjust = handler->ExecuteAdjust(ctx, id, policy, check, nw::policy::trigger::Schedule);
    EXPECT_EQ(adjust.Status == nw::policy::deviceAdjustStatus::DeviceAdjustSuccess, c.ok) << adjust.Error;
    if (!c.ok) {
      EXPECT_THAT(adjust.Error, ::testing::HasSubstr("failed to deploy application \"Vexo Fence Guard\" (411003)"));
    }

    auto app = App(sim.State(id), "fenceguard");
    ASSERT_FALSE(app.is_null());
    EXPECT_EQ(app["version"], c.appVersion);
    EXPECT_EQ(app["status"], c.appStatus);
    auto d = Get<Device>(id);
    ASSERT_TRUE(d->ApplicationDeploys);
    ASSERT_EQ(d->ApplicationDeploys->size(), 1u);
    const auto& rec = d->ApplicationDeploys->front();
    EXPECT_EQ(std::string(rec.State), c.state);
    EXPECT_EQ(rec.Status.value_or(""), c.status);
    // A later attempt sees the copy its predecessor installed.
    if (c.ok) {
      EXPECT_FALSE(rec.FromVersion);
    }
    EXPECT_TRUE(rec.StartTime);
    // Each attempt goes ONGOING first, then to its end state.
    auto ongoing = cap.Find(nw::log::LogLevel::Info, "Deploy Application -> ONGOING");
    auto ended = cap.Find(nw::log::LogLevel::Info, std::string("Deploy Application -> ") + c.state);
    EXPECT_EQ(ongoing.size(), c.ok ? 1u : 2u);
    EXPECT_EQ(ended.size(), ongoing.size());
    if (c.ok) {
      auto again = handler->ExecuteCheck(ctx, id, policy, nw::policy::trigger::Schedule);
      EXPECT_EQ(again.Status, nw::policy::deviceCheckStatus::DeviceSettingMatch) << again.Error;
    }
  }

  // Stopped by hand: the check asks for an adjustment, which starts the app
  // and uploads nothing.
  ASSERT_TRUE(dep->SetApplicationState(ids[0], kFence, "Stopped"));
  EXPECT_EQ(App(sim.State(ids[0]), "fenceguard")["status"], "Stopped");
  const size_t requests = sim.Requests(ids[0]).size();
  auto check = handler->ExecuteCheck(ctx, ids[0], policy, nw::policy::trigger::Schedule);
  EXPECT_EQ(check.Status, nw::policy::deviceCheckStatus::DeviceSettingMismatchAdjust);
  auto adjust = handler->ExecuteAdjust(ctx, ids[0], policy, check, nw::policy::trigger::Schedule);
  EXPECT_EQ(adjust.Status, nw::policy::deviceAdjustStatus::DeviceAdjustSuccess) << adjust.Error;
  EXPECT_EQ(App(sim.State(ids[0]), "fenceguard")["status"], "Running");
  const json after = sim.Requests(ids[0]);
  for (size_t i = requests; i < after.size(); ++i) EXPECT_NE(after[i]["path"], "vexo-cgi/applications/upload.cgi");

  // The upload as the device read it: the file part is named after the
  // URL's last segment, without the signed query; curl sends the same parts.
  auto uploads = [&](const std::string& id) {
    json out = json::array();
    for (const auto& r : sim.Requests(id))
      if (r["path"] == "vexo-cgi/applications/upload.cgi" && r.contains("parts"))
        for (auto p : r["parts"]) out.push_back(p);
    return out;
  };
  auto ours = uploads(ids[0]);
  ASSERT_EQ(ours.size(), 1u) << ours.dump();
  EXPECT_EQ(ours[0]["name"], "file");
  EXPECT_EQ(ours[0]["filename"], "fenceguard_2_1.eap");
  EXPECT_EQ(ours[0]["size"], package.size());
  for (const auto& r : sim.Requests(ids[0])) EXPECT_EQ(r.dump().find("do-not-send"), std::string::npos);

  if (!HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  TempDir tmp;
  const std::string file = tmp.File("fenceguard_2_1.eap");
  std::ofstream(file, std::ios::binary) << package;
  sim.ClearRequests(ids[0]);
  int status = 0;
  auto out = nwtest::Run("curl -sS --digest -u root:pass -F file=@" + ShellQuote(file) + " " +
                     ShellQuote(sim.Device(0).HttpURL() + "vexo-cgi/applications/upload.cgi"),
                 &status);
  ASSERT_EQ(status, 0) << out;
  auto theirs = uploads(ids[0]);
  ASSERT_EQ(theirs.size(), 1u) << theirs.dump();
  EXPECT_EQ(theirs[0]["name"], ours[0]["name"]);
  EXPECT_EQ(theirs[0]["filename"], ours[0]["filename"]);
  EXPECT_EQ(theirs[0]["contentType"], ours[0]["contentType"]);
  EXPECT_EQ(theirs[0]["size"], ours[0]["size"]);
}

// The site has one app deployment at a time: a device that does not answer
// gives it up after one attempt, and the rest of its attempts wait for a
// later job, so that it delays another device by one attempt at most.
TEST_F(AppsOnDevices, AnUnansweredAttemptGivesTheSlotUp) {
  timings.AppDeployAttempts = 3;
  nw::testing::SimDevice gone;
  gone.serial = "ACCC8E0AB001";
  gone.address = "127.0.0.1";
  // Nothing listens there: every request is refused.
  Device d = Record(gone);
  d.PresentationURL = "http://127.0.0.1:" + std::to_string(FreeTCPPort()) + "/";
  Put(d);
  Policy policy = SystemPolicy({gone.serial});
  Put(policy);
  Make();
  dep->initializeCache();
  auto handler = dsd::newApplicationSettingsHandler(store, dep);
  auto check = handler->ExecuteCheck(ctx, gone.serial, policy, nw::policy::trigger::Schedule);
  LogCapture cap;
  auto adjust = handler->ExecuteAdjust(ctx, gone.serial, policy, check, nw::policy::trigger::Schedule);
  EXPECT_NE(adjust.Status, nw::policy::deviceAdjustStatus::DeviceAdjustSuccess) << adjust.Error;
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "got no answer, left for later").size(), 1u);
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Info, "Deploy Application -> ONGOING").size(), 1u) << "one attempt";
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Info, "Deploy Application -> FAILED").size(), 1u);
}

}  // namespace
}  // namespace nwtest
