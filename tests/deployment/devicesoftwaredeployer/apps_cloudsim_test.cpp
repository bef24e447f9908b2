// Apps from the simulated cloud to simulated devices: the software-delivery
// service names each device's desired apps, the packages come from the
// download servers with their keys, and the app policies' checks and
// adjustments install them: the system-managed policy each device's own
// managed apps, the manual user-managed policy only the selected ones.

#include <gmock/gmock.h>

#include <future>

#include "crypto/digest.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/uvro.hpp"
#include "fixture.hpp"
#include "host/cloudenv/table.hpp"
#include "httpclient/curl_transport.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nwtest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using nw::types::Device;
using nw::types::Policy;
using ::testing::ElementsAre;

// One app package as the test sees it. The cloud lists the nice name, while the device reports the
// short one, for example "Alpha" against "alpha".
struct Pkg {
  int id;
  std::string name, nice, version;
  // The first line is the package's description as JSON, and the filler after the newline gives
  // the body some bulk. The content is the same at every call, so its hash is stable.
  std::string Content() const {
    return json({{"name", name}, {"niceName", nice}, {"version", version}, {"applicationId", id}}).dump() + "\n" +
           std::string(50000, 'p');
  }
  std::string File() const { return name + ".eap"; }
};

// The test finds 500001 and 500002 installed by the system-managed policy and 411007 by the
// user-managed one. 411003 is offered but not selected, so it must not appear on a device.
const std::vector<Pkg> kPkgs = {
    {411003, "fenceguard", "Vexo Fence Guard", "2.1"},
    {411007, "peoplecounter", "Vexo People Counter", "1.4"},
    {500001, "alpha", "Alpha", "1.0"},
    {500002, "beta", "Beta", "3.0"},
};

class AppsFromTheCloud : public DeployerTest {
 protected:
  // The order matters: the download server must hold the files before their URLs and hashes can be
  // read back, these go into the application map, and the settings, devices and delays are in
  // place before Make() and StartAndWait().
  void SetUp() override {
    DeployerTest::SetUp();
    json files = json::object(), supported = json::array();
    for (const auto& p : kPkgs) {
      files[p.File()] = {{"content", p.Content()}, {"key", "DLKEY"}};
      supported.push_back({{"id", p.id}, {"name", p.nice}});
    }
    // Starts with files and supported apps only; the application map follows once the URLs are
    // known.
    sim = std::make_unique<nw::testing::CloudSim>(nw::testing::CloudSimOptions{
        .config = {{"modules", {{"softwaredelivery", {{"supportedApps", supported}}}, {"downloads", {{"files", files}}}}}}});
    auto downloads = sim->State("downloads");
    json keys = json::array(), map = json::object();
    for (const auto& p : kPkgs) {
      const auto& f = downloads["files"][p.File()];
      // Links the two tables: the per-firmware list names "app-500001" and the map describes it
      // under the same key.
      const std::string key = "app-" + std::to_string(p.id);
      keys.push_back(key);
      map[key] = {{"appId", p.id},          {"name", p.nice},        {"version", p.version},
                  {"urlToBin", f["url"]},   {"apiKeyToBin", "DLKEY"}, {"hash", f["sha256"]}};
    }
    // All four apps are offered to this model and firmware, so what a device ends up with is
    // decided by selection and policy, not by the catalogue.
    sim->Control("PUT", "/control/softwaredelivery",
                 {{"applications", {{"2A1", {{"10.12.0", keys}}}}}, {"applicationMap", map}});
    auto table = nw::cloudenv::LoadFile(sim->SettingsFile());
    ASSERT_TRUE(table) << table.error().Message();
    // The client trusts the simulator through the anchors from its settings file, so the table has
    // to be loaded first.
    auto t = nw::httpclient::MustNewCurlTransport({.TLS = {.ExtraRootCAsPEM = table->TrustAnchorsPEM()}});
    cloudClient = std::make_shared<nw::httpclient::Client>(t, 60s);
    dsdURL = *nw::cloudenv::GetDSDCloudBaseURL("prod", *table);
    dsdKey = *table->APIKey(nw::cloudenv::key::DSDDeviceSoftware, "prod");

    // Both devices start with no apps, so everything Apps() reports later was installed by the
    // test.
    devices = std::make_unique<nw::testing::DeviceSim>(nw::testing::DeviceSimOptions{
        .fleet = {{"count", 2},
                  {"rootPassword", "pass"},
                  {"devices", json::array({{{"model", "P7101"}, {"state", {{"apps", json::array()}}}},
                                           {{"model", "P7101"}, {"state", {{"apps", json::array()}}}}})}}});
    for (const auto& s : devices->Devices()) {
      Device d = OnSimulator(s.serial, s.address, s.HttpURL());
      // Must equal the firmware key in the catalogue above, and be set before the device is
      // stored, or no desired apps would be found for it.
      d.FirmwareVersion = "10.12.0";
      Put(d);
      ids.push_back(s.serial);
    }
    // The app delays are emptied so that a job is not held up between attempts or between apps.
    timings.UvroRetryDelay = {};
    timings.AppDeployRetryDelay = {};
    timings.AppBetweenDelay = {};
    uvro = DeviceApps();
    recordChecks = true;
    Make();
    StartAndWait();
    handler = dsd::newApplicationSettingsHandler(store, dep);
  }

  // Runs f while moving the fake clock on whenever it waits (the batch of
  // desired-app requests waits 10 s).
  template <class F>
  auto Drive(F f) {
    // f runs on its own thread because it blocks on the fake clock, which only this thread moves.
    // A step of 10 s ends the batch wait in one go.
    auto fut = std::async(std::launch::async, f);
    while (fut.wait_for(1ms) != std::future_status::ready)
      if (time->PendingTimers() > 0) time->Advance(10s);
    return fut.get();
  }
  // Check, then adjust when the check asks for it, as a policy job does.
  nw::policy::AdjustResult Job(const std::string& id, const Policy& p) {
    auto check = Drive([&] { return handler->ExecuteCheck(ctx, id, p, nw::policy::trigger::Schedule); });
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
    // adjustment therefore still runs after an unexpected check status.
    EXPECT_EQ(check.Status, nw::policy::deviceCheckStatus::DeviceSettingMismatchAdjust) << check.Error;
    // The adjustment is given the result of the check, so the two must run in this order for the
    // same device and policy.
    return Drive([&] { return handler->ExecuteAdjust(ctx, id, p, check, nw::policy::trigger::Schedule); });
  }
  // Reads the simulated device itself, not the store, and gives entries such as "alpha" to "1.0
  // Running". Tests compare the whole map, so an app too many fails as well as one missing.
  std::map<std::string, std::string> Apps(const std::string& id) {
    std::map<std::string, std::string> out;
    const json state = devices->State(id);
    for (const auto& a : state["apps"])
      out[a["name"].get<std::string>()] = a["version"].get<std::string>() + " " + a["status"].get<std::string>();
    return out;
  }
  // The device's deployment records as another reader decodes them.
  json StoredDeploys(const std::string& id) {
    // The test checks for both tools before it starts, so finding one missing here counts as a
    // failure.
    if (!HaveTool("sqlite3") || !HaveTool("/usr/bin/python3")) {
      ADD_FAILURE() << "sqlite3 or /usr/bin/python3 missing";
      return json();
    }
    int status = 0;
    const std::string sql =
        "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"Device\" WHERE id = '" + id + "'";
    // The script's error output is merged into out, so that a failed decode shows its reason in
    // the message below.
    auto out = nwtest::Run("sqlite3 " + ShellQuote(dir.File("nodeward.sqlite3")) + " " + ShellQuote(sql) +
                       " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                   &status);
    EXPECT_EQ(status, 0) << out;
    // The decoded row reads like "S1 0 {...}". The inner find gives the first space at 2, the
    // outer one the second at 4, and the JSON is parsed from 5. This relies on an id without
    // spaces.
    return json::parse(out.substr(out.find(' ', out.find(' ') + 1) + 1))["ApplicationDeploys"];
  }
  // Dereferences the result unchecked, so the policy must already be in the store.
  Policy Stored(std::string_view id) { return *Get<Policy>(std::string(id)); }

  std::unique_ptr<nw::testing::CloudSim> sim;
  std::unique_ptr<nw::testing::DeviceSim> devices;
  std::vector<std::string> ids;
  std::shared_ptr<nw::policy::SettingsHandler> handler;
};

TEST_F(AppsFromTheCloud, EachDeviceGetsItsOwnManagedAppAndTheSelectedOnes) {
  if (!HaveTool("sqlite3") || !HaveTool("/usr/bin/python3")) NW_PEER_MISSING("sqlite3 or /usr/bin/python3 missing");
  // Two devices, a different new app each: managed, not in any policy.
  auto r = dep->DeployApplications({{ids[0], {500001}}, {ids[1], {500002}}}, false);
  ASSERT_TRUE(r) << r.error().Message();
  // Both policies are read from the store after start-up, not built by the test.
  const Policy system = Stored(dsd::kSystemManagedUVROPolicyID);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(ids[i]);
    auto adjust = Job(ids[i], system);
    EXPECT_EQ(adjust.Status, nw::policy::deviceAdjustStatus::DeviceAdjustSuccess) << adjust.Error;
  }
  // The catalogue offers beta to this device too, so its absence shows that the selection is kept
  // per device.
  EXPECT_EQ(Apps(ids[0]), (std::map<std::string, std::string>{{"alpha", "1.0 Running"}}));
  EXPECT_EQ(Apps(ids[1]), (std::map<std::string, std::string>{{"beta", "3.0 Running"}}));
  auto stored = StoredDeploys(ids[0]);
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["ID"], 500001);
  EXPECT_EQ(stored[0]["State"], "COMPLETED");
  EXPECT_EQ(stored[0]["ToVersion"], "1.0");

  // The manual user-managed policy: only the selected app, installed and
  // not started (its apps start by hand), and the selection is served.
  r = dep->DeployApplications({{ids[0], {411007}}}, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Pending, 1);
  // The second record is there before any job has run: DeployApplications writes it, next to the
  // completed one.
  EXPECT_EQ(StoredDeploys(ids[0]).size(), 2u);
  auto adjust = Job(ids[0], Stored(dsd::kUserManagedUVROPolicyID));
  EXPECT_EQ(adjust.Status, nw::policy::deviceAdjustStatus::DeviceAdjustSuccess) << adjust.Error;
  // alpha keeps running: the user-managed job leaves alone an app that belongs to the other
  // policy.
  EXPECT_EQ(Apps(ids[0]), (std::map<std::string, std::string>{{"alpha", "1.0 Running"}, {"peoplecounter", "1.4 Stopped"}}));
  auto d = Get<Device>(ids[0]);
  ASSERT_TRUE(d->SelectedApplications);
  // The list is still set but empty, meaning the selection was used up by the successful job.
  EXPECT_TRUE(d->SelectedApplications->empty());
  stored = StoredDeploys(ids[0]);
  ASSERT_EQ(stored.size(), 2u);
  // Records keep their order of selection, so the newer app is at index 1.
  EXPECT_EQ(stored[1]["ID"], 411007);
  EXPECT_EQ(stored[1]["State"], "COMPLETED");

  // Every package came with its key.
  for (const auto& req : sim->Requests("downloads")) {
    // Covers the downloads of both policies, since the records are not cleared during the test.
    // Name and value must match exactly here, including case.
    bool bearer = false;
    for (const auto& h : req["headers"])
      if (h[0] == "Authorization" && h[1] == "Bearer DLKEY") bearer = true;
    EXPECT_TRUE(bearer) << req.dump();
  }
}

}  // namespace
}  // namespace nwtest
