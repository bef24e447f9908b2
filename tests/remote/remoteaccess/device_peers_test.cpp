// The on-device app's provisioning against simulated devices running app
// 413622, through the real device API client (Digest over HTTPS); the
// bodies the devices received are read back with jq.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deviceapi/quira/cgi.hpp"
#include "remote/remoteaccess/device_fixture.hpp"
#include "support/peer.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nwtest {
namespace {

using nw::log::LogLevel;
using nw::types::RemoteAccessStatus;
using json = nlohmann::json;

struct AllowDigestOnly : nw::quira::cgi::IAuthenticationObserver {
  bool IsBasicAllowed() const override { return false; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

json RemoteAccessApp() {
  return json::array(
      {{{"name", "RemoteAccess"}, {"applicationId", 413622}, {"status", "Running"}, {"version", "1.4.2"}}});
}

class DeviceAppSim : public DeviceAppBase {
 protected:
  void SetUp() override {
    DeviceAppBase::SetUp();
    if (!HaveTool("jq")) NW_PEER_MISSING("jq is not installed");
    cgi = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(),
                                       std::make_shared<AllowDigestOnly>());
    h = NewHandler(cgi);
    h->InitializeDevicePolicy();
  }
  // The device as the registry stores it: over HTTPS unless told.
  Device Record(const nw::testing::SimDevice& d, bool https = true) {
    Device r = EngineTest::Dev(d.serial);
    r.IP = d.address;
    r.PresentationURL = https ? d.HttpsURL() : d.HttpURL();
    if (https) r.HTTPSPort = d.https_port;
    r.Username = "root";
    r.Password = "pass";
    PutDevice(r);
    return r;
  }
  void Install(const Device& d) {
    Drive([&] { h->InstallAndProvisionDeviceRemoteAccess(Config(d.DeviceID), d); });
  }
  // The app calls a device answered (not the authentication challenges).
  json AppCalls(const nw::testing::DeviceSim& sim, const std::string& serial) {
    json out = json::array();
    for (const auto& r : sim.Requests(serial))
      if (r["path"] == "local/webrtc/config.cgi" && r["status"] != 401) out.push_back(r);
    return out;
  }
  static std::string Jq(const std::string& filter, const std::string& doc) {
    std::string out = nwtest::Run("printf %s " + ShellQuote(doc) + " | jq -c " + ShellQuote(filter));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::shared_ptr<nw::quira::cgi::Handler> cgi;
  std::shared_ptr<nw::remoteaccess::DeviceHandler> h;
};

TEST_F(DeviceAppSim, ScriptedAppsEndAsTheirScriptsSay) {
  json devices = json::array();
  // 0: an "error" member three times, then the key; 1: twelve failed key
  // calls; 2: the eleventh failed configuration; 3: HTTP only; 4: not
  // running for three calls after the install.
  devices.push_back({{"state", {{"apps", RemoteAccessApp()}}},
                     {"variants", {{"failNext", {{"getPublicKey", 3}}}}}});
  devices.push_back({{"state", {{"apps", RemoteAccessApp()}}}, {"variants", {{"webrtcFail", {{"getPublicKey", 12}}}}}});
  devices.push_back(
      {{"state", {{"apps", RemoteAccessApp()}}}, {"variants", {{"webrtcFail", {{"setConfiguration", 11}}}}}});
  devices.push_back({{"state", {{"apps", RemoteAccessApp()}}}, {"variants", {{"https", false}}}});
  devices.push_back({{"state", {{"apps", RemoteAccessApp()}}}, {"variants", {{"webrtcNotRunning", 3}}}});
  nw::testing::DeviceSim sim({.fleet = {{"count", 5}, {"rootPassword", "pass"}, {"devices", devices}}});
  std::vector<Device> recs;
  for (int i = 0; i < 5; ++i) recs.push_back(Record(sim.Device(i), i != 3));

  // 0: the key once it comes; the app holds what it was given.
  Install(recs[0]);
  auto ra = Stored(recs[0].DeviceID).RemoteAccessStatus;
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->Status, RemoteAccessStatus::EnabledOnline);
  ASSERT_TRUE(ra->PubKey);
  EXPECT_TRUE(ra->PubKey->starts_with("MCowBQYDK2VwAyEA")) << *ra->PubKey;
  json state = sim.State(recs[0].DeviceID)["webrtc"];
  EXPECT_EQ(state["username"], "root");
  EXPECT_EQ(state["password"], "pass");
  EXPECT_EQ(state["configuration"],
            json({{"targetId", recs[0].DeviceID},
                  {"orgId", "org-1"},
                  {"debugLoggingEnabled", false},
                  {"permissions", {{"allowVideo", true}, {"allowAudio", false}, {"allowHttpTunneling", true}}},
                  {"restart", true},
                  {"signalingServer", kSignaling}}));
  json calls = AppCalls(sim, recs[0].DeviceID);
  std::vector<std::string> methods;
  for (const auto& c : calls) {
    EXPECT_EQ(c["scheme"], "https");
    EXPECT_EQ(c["method"], "POST");
    std::string body = c["body"].get<std::string>();
    EXPECT_EQ(Jq("keys_unsorted", body), R"(["apiVersion","method","context","params"])") << body;
    EXPECT_EQ(Jq("[.apiVersion,.context]", body), R"(["1.0","optional"])");
    methods.push_back(Jq(".method", body));
    if (Jq(".method", body) == R"("setConfiguration")") {
      EXPECT_EQ(Jq(".params | keys_unsorted", body),
                R"(["targetId","orgId","debugLoggingEnabled","permissions","restart","signalingServer"])");
      EXPECT_EQ(Jq(".params.permissions | keys_unsorted", body), R"(["allowVideo","allowAudio","allowHttpTunneling"])");
      EXPECT_EQ(Jq(".params.signalingServer", body), std::string("\"") + kSignaling + "\"");
    }
  }
  EXPECT_EQ(methods, (std::vector<std::string>{R"("getConfiguration")", R"("createLocalCredentials")",
                                               R"("getPublicKey")", R"("getPublicKey")", R"("getPublicKey")",
                                               R"("getPublicKey")", R"("setConfiguration")"}));

  // 1: twelve failures: status 1 without a key, the parameters still set.
  Install(recs[1]);
  ra = Stored(recs[1].DeviceID).RemoteAccessStatus;
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->Status, RemoteAccessStatus::EnabledOffline);
  EXPECT_FALSE(ra->PubKey);
  EXPECT_EQ(sim.State(recs[1].DeviceID)["webrtc"]["configuration"]["targetId"], recs[1].DeviceID);

  // 2: the eleventh failed configuration: no record.
  int writes = registry->updates;
  Install(recs[2]);
  EXPECT_EQ(registry->updates, writes);
  EXPECT_FALSE(Stored(recs[2].DeviceID).RemoteAccessStatus);
  EXPECT_EQ(AppCalls(sim, recs[2].DeviceID).size(), 1u + 1u + 1u + 11u);

  // 3: HTTP only: the credentials never leave, nothing is written.
  Install(recs[3]);
  EXPECT_FALSE(Stored(recs[3].DeviceID).RemoteAccessStatus);
  EXPECT_EQ(sim.State(recs[3].DeviceID)["webrtc"]["username"], "");
  for (const auto& c : AppCalls(sim, recs[3].DeviceID)) EXPECT_EQ(Jq(".method", c["body"].get<std::string>()), R"("getConfiguration")");
  EXPECT_GE(Count(LogLevel::Warn, "refusing to pass credentials to WebRTC Uvro over plain HTTP"), 1u);

  // 4: waited for until it runs.
  Install(recs[4]);
  EXPECT_EQ(Stored(recs[4].DeviceID).RemoteAccessStatus->Status, RemoteAccessStatus::EnabledOnline);
  EXPECT_EQ(Count(LogLevel::Warn, "WebRTC error from getConfiguration, could not make call to cgi: "), 3u);

  // Every device joined the hidden policy once, and each was asked to
  // install it.
  EXPECT_EQ(AppPolicy()->NbrConnectedDevices(), 5u);
  EXPECT_EQ(installer->calls.size(), 5u);
}

TEST_F(DeviceAppSim, ADeviceWithoutTheAppAnswersNotFoundUntilTheWaitEnds) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  Device d = Record(sim.Device(0));
  Install(d);
  EXPECT_FALSE(Stored(d.DeviceID).RemoteAccessStatus);
  EXPECT_EQ(Count(LogLevel::Warn, "WebRTC Uvro did not start within 5m0s"), 1u);
  json calls = AppCalls(sim, d.DeviceID);
  EXPECT_EQ(calls.size(), 31u);
  for (const auto& c : calls) EXPECT_EQ(c["status"], 404);
}

}  // namespace
}  // namespace nwtest
