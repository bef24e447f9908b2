#include <thread>

#include <gtest/gtest.h>

#include "cloudtasks/taskworkers/adddevicetositev2.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/files.hpp"

namespace nw::taskworkers {
namespace {

using types::TaskEndStatus;

// Until the registry serves these tests: the device record as discovery
// leaves a factory-defaulted device, and the credential check as one
// authenticated GET through the device API client.
struct ThinRegistry : DevicesHandler {
  types::Device device;
  std::vector<std::string> added;
  std::string checkFailure;
  std::pair<types::Device, bool> GetDevice(const std::string&) override { return {device, true}; }
  Result<void> TrySetCredentialsOnDevice(const Context& ctx, const std::string& serial, const std::string& user,
                                         const std::string& pw) override {
    auto cgi = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), nullptr);
    quira::Device d{*device.PresentationURL, user, pw};
    auto body = cgi->GetTextRequest(ctx, std::chrono::seconds(10), d, "vexo-cgi/admin/pwdgrp.cgi?action=get");
    if (!body) {
      checkFailure = body.error().Message();
      return Err("invalid supplied credentials for device %s", serial);
    }
    return {};
  }
  Result<void> AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& s) override {
    added.insert(added.end(), s.begin(), s.end());
    return {};
  }
  void AddImportedDevice(const std::string&, const types::Device&) override {}
};

types::DispatchedTask<types::AddDeviceV2TaskPayload> Task(const std::string& serial, const std::string& pw) {
  types::DispatchedTask<types::AddDeviceV2TaskPayload> t;
  t.ID = *types::UUID::Parse("6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  t.TargetID = serial;
  t.Payload.FactoryDefaultPassword = pw;
  return t;
}

types::Device SetupDevice(const std::string& serial, const std::string& url) {
  types::Device d;
  d.DeviceID = serial;
  d.PresentationURL = url;
  d.NetworkStatus = types::NetworkStatus::Reachable;
  d.IsRootPasswordNotSet = true;
  return d;
}

// Every character with a meaning in a URL query; devices take printable
// ASCII only (the unit tests add a non-ASCII one).
const std::string kPassword = "a&b=c d%+#;?/";

// The query of the recorded root-password request, as Python's own parser
// reads it.
std::string DecodedPwd(const std::string& query) {
  nwtest::TempDir dir;
  (void)WriteFile(dir.File("q"), query, 0600);
  return nwtest::Run("/usr/bin/python3 -c \"import sys, urllib.parse; q = urllib.parse.parse_qs(open(sys.argv[1]).read()); "
                     "sys.stdout.buffer.write(q['pwd'][0].encode())\" " + dir.File("q"));
}

TEST(RootPasswordOnDevicesim, HTTPAndHTTPS) {
  if (!nwtest::HaveTool("/usr/bin/python3")) NW_PEER_MISSING("python3 is not installed");
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    nw::testing::DeviceSim sim({.fleet = {{"count", 1}}});
    const auto& dev = sim.Device(0);
    auto reg = std::make_shared<ThinRegistry>();
    reg->device = SetupDevice(dev.serial, https ? dev.HttpsURL() : dev.HttpURL());
    nwtest::LogCapture logs;
    AddDeviceToSiteV2 worker(reg);
    EXPECT_EQ(worker.Perform(Task(dev.serial, kPassword)), TaskEndStatus::Done) << reg->checkFailure;
    EXPECT_EQ(reg->added, std::vector<std::string>{dev.serial});
    EXPECT_EQ(sim.State(dev.serial)["setup"], false);
    std::string query;
    for (const auto& r : sim.Requests(dev.serial))
      if (r["path"].get<std::string>().find("pwdgrp.cgi") != std::string::npos && r["method"] == "GET" &&
          r["query"].get<std::string>().find("action=add") != std::string::npos) {
        query = r["query"];
        EXPECT_EQ(r["scheme"], https ? "https" : "http");
      }
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(DecodedPwd(query), kPassword);
    for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("a&b=c"), std::string::npos) << m;
  }
}

TEST(RootPasswordOnDevicesim, ASilentDeviceIsTriedElevenTimes) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}}});
  const auto& dev = sim.Device(0);
  sim.PatchVariants(dev.serial, {{"hang", true}});
  auto reg = std::make_shared<ThinRegistry>();
  reg->device = SetupDevice(dev.serial, dev.HttpURL());
  auto time = std::make_shared<nwtest::FakeTime>();
  AddDeviceV2Options o;
  o.Time = time;
  o.RequestTimeout = std::chrono::milliseconds(100);
  AddDeviceToSiteV2 worker(reg, o);
  nwtest::LogCapture logs;
  TaskEndStatus end{};
  std::thread t([&] { end = worker.Perform(Task(dev.serial, kPassword)); });
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(time->WaitForTimerDueIn(std::chrono::milliseconds(100))) << i;  // the request's time-out
    time->Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(time->WaitForTimerDueIn(std::chrono::seconds(1))) << i;  // the pause
    time->Advance(std::chrono::seconds(1));
  }
  t.join();
  EXPECT_EQ(end, TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(log::LogLevel::Debug, "RETRY_DEVICE_OPERATION: making call nbr: ").size(), 11u);
  EXPECT_TRUE(reg->added.empty());
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find("pwdgrp"), std::string::npos) << m;
    EXPECT_EQ(m.find("a%26b"), std::string::npos) << m;
  }
}

TEST(RootPasswordOnDevicesim, AnAnswerOf401CountsAsAnswered) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}}});
  const auto& dev = sim.Device(0);
  sim.PatchVariants(dev.serial, {{"answers", {{{"path", "vexo-cgi/pwdgrp.cgi"}, {"status", 401}, {"beforeAuth", true}}}}});
  auto reg = std::make_shared<ThinRegistry>();
  reg->device = SetupDevice(dev.serial, dev.HttpURL());
  nwtest::LogCapture logs;
  AddDeviceToSiteV2 worker(reg);
  EXPECT_EQ(worker.Perform(Task(dev.serial, kPassword)), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(log::LogLevel::Debug, "RETRY_DEVICE_OPERATION: making call nbr: ").size(), 1u);
  EXPECT_EQ(logs.Find(log::LogLevel::Error, "AddDevice task unable to log in to device " + dev.serial + " with given credentials: ").size(), 1u);
}

}  // namespace
}  // namespace nw::taskworkers
