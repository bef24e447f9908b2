// The on-device remote-access app: the hidden app policy in a real event
// store with the real policy engine, and the provisioning against a
// scripted app endpoint on the fake clock (every pause is 10 s of it).

#include "remote/remoteaccess/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "remote/remoteaccess/device_fixture.hpp"

namespace nwtest {
namespace {

using namespace std::chrono_literals;
using nw::log::LogLevel;
using nw::remoteaccess::DeviceHandler;
using nw::types::DeviceRemoteAccessStatusAndConfig;
using nw::types::RemoteAccessStatus;
using json = nlohmann::json;

constexpr const char* kSerial = "ACCC8E000001";
const std::string& kPolicyID = kAppPolicyID;

// The app endpoint: per method a queue of answers (then the last one
// again); a failed call is an error of the device request.
class ScriptedApp final : public nw::quira::cgi::CgiHandler {
 public:
  struct Answer {
    bool fail = false;
    std::string body;
  };
  struct Call {
    std::string url, user, path, method, body;
  };
  static Answer Fails() { return {true, ""}; }
  static Answer Body(std::string b) { return {false, std::move(b)}; }

  void Script(const std::string& method, std::vector<Answer> answers) {
    std::lock_guard l(mu_);
    script_[method] = std::deque<Answer>(answers.begin(), answers.end());
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& method) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.method == method) out.push_back(c);
    return out;
  }

  nw::Result<std::string> PostTextRequest(const nw::Context&, std::chrono::nanoseconds, const nw::quira::Device& d,
                                          std::string_view path, std::string body) const override {
    std::lock_guard l(mu_);
    std::string method = json::parse(body).value("method", "");
    calls_.push_back({d.URL, d.Username, std::string(path), method, body});
    auto it = script_.find(method);
    Answer a = Body(R"({"apiVersion":"1.0","method":")" + method + R"(","context":"optional","data":{}})");
    if (it != script_.end() && !it->second.empty()) {
      a = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (a.fail) return nw::Unexpected(nw::quira::NewError(d.URL, 500, "Internal Server Error"));
    return a.body;
  }
  nw::Result<std::string> GetTextRequest(const nw::Context&, std::chrono::nanoseconds, const nw::quira::Device&,
                                         std::string_view) const override {
    return nw::Err("not used");
  }
  nw::Result<nw::quira::cgi::Answer> Send(nw::httpclient::Request, std::chrono::nanoseconds,
                                          const nw::quira::Device&) const override {
    return nw::Err("not used");
  }
  nw::Result<nw::httpclient::Response> SendUnauthenticated(nw::httpclient::Request,
                                                           std::chrono::nanoseconds) const override {
    return nw::Err("not used");
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::deque<Answer>> script_;
  mutable std::vector<Call> calls_;
};

std::string KeyAnswer(const std::string& key) {
  return R"({"apiVersion":"1.0","method":"getPublicKey","context":"optional","data":{"publicKey":")" + key + R"("}})";
}
const std::string kErrorAnswer =
    R"({"apiVersion":"1.0","method":"getPublicKey","context":"optional","error":{"code":1100,"message":"not ready"}})";
const std::string kNoDataAnswer = R"({"apiVersion":"1.0","method":"getPublicKey","context":"optional"})";

class DeviceApp : public DeviceAppBase {
 protected:
  void SetUp() override {
    DeviceAppBase::SetUp();
    app = std::make_shared<ScriptedApp>();
    h = NewHandler(app);
    PutDevice(TheDevice());
  }
  static Device TheDevice() {
    Device d = EngineTest::Dev(kSerial);
    d.IP = "10.0.0.5";
    d.PresentationURL = "https://10.0.0.5/";
    d.HTTPSPort = 443;
    d.Username = "root";
    d.Password = "secret";
    return d;
  }
  static DeviceRemoteAccessStatusAndConfig Config(std::optional<bool> autoupdate = std::nullopt) {
    return DeviceAppBase::Config(kSerial, autoupdate);
  }
  Device Stored() { return DeviceAppBase::Stored(kSerial); }
  int Install(const Device& d = TheDevice(), DeviceRemoteAccessStatusAndConfig c = Config()) {
    return Drive([&] { h->InstallAndProvisionDeviceRemoteAccess(c, d); });
  }

  std::shared_ptr<ScriptedApp> app;
  std::shared_ptr<DeviceHandler> h;
};

TEST_F(DeviceApp, TheHiddenPolicyIsCreatedOnceAndItsMaintenanceWindowKeptOn) {
  h->InitializeDevicePolicy();
  auto p = AppPolicy();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PolicyName(), "Remote Access Uvro Policy");
  EXPECT_EQ(p->Hidden, true);
  EXPECT_EQ(p->Manual, false);
  EXPECT_EQ(p->MaintenanceWindowEnabled, true);
  EXPECT_FALSE(p->IntervalSchedule);
  EXPECT_EQ(p->NbrConnectedDevices(), 0u);
  ASSERT_TRUE(p->Settings && p->Settings->ApplicationDeploy);
  EXPECT_EQ(p->Settings->ApplicationDeploy->Applications, std::vector<int>{413622});
  EXPECT_FALSE(p->Settings->ApplicationDeploy->UseDeviceManagedApplications);
  EXPECT_FALSE(p->Settings->ApplicationDeploy->DisableAutoStart);
  EXPECT_EQ(p->Settings->ActiveSettings().size(), 1u);
  EXPECT_FALSE(p->Notes || p->Tags || p->SiteConnection || p->SendToCloudDespiteHidden);
  const auto version = p->Version;

  // A later start with the window on writes nothing.
  h->InitializeDevicePolicy();
  EXPECT_EQ(AppPolicy()->Version, version);

  // A cleared window comes back on; the rest stays as it was.
  Policy changed = *p;
  changed.MaintenanceWindowEnabled = false;
  changed.Manual = true;
  {
    auto tx = store->MustBegin(true);
    tx.MustPut(changed);
    tx.MustCommit();
  }
  h->InitializeDevicePolicy();
  p = AppPolicy();
  EXPECT_EQ(p->MaintenanceWindowEnabled, true);
  EXPECT_EQ(p->Manual, true);
  EXPECT_EQ(p->Version, version + 2);
}

TEST_F(DeviceApp, AutoUpdateWritesOnlyWhenThePolicyDisagrees) {
  struct Case {
    bool manual, autoupdate, manualAfter, written;
  } cases[] = {{true, true, false, true}, {false, true, false, false}, {false, false, true, true},
               {true, false, true, false}};
  h->InitializeDevicePolicy();
  app->Script("getPublicKey", {ScriptedApp::Body(KeyAnswer("K"))});
  Install();  // connects the device: the rounds below write only the flag
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << ", autoupdate " << c.autoupdate);
    Policy p = *AppPolicy();
    p.Manual = c.manual;
    {
      auto tx = store->MustBegin(true);
      tx.MustPut(p);
      tx.MustCommit();
    }
    auto before = AppPolicy()->Version;
    Install(TheDevice(), Config(c.autoupdate));
    EXPECT_EQ(AppPolicy()->Manual, c.manualAfter);
    EXPECT_EQ(AppPolicy()->Version, c.written ? before + 1 : before);
  }
}

TEST_F(DeviceApp, ProvisioningTakesTheKeyWhenItComesAndWritesTheRecord) {
  h->InitializeDevicePolicy();
  app->Script("getConfiguration", {ScriptedApp::Fails(), ScriptedApp::Body("{}")});
  app->Script("getPublicKey", {ScriptedApp::Body(kErrorAnswer), ScriptedApp::Body(kErrorAnswer),
                               ScriptedApp::Body(kErrorAnswer), ScriptedApp::Body(KeyAnswer("PUBKEY"))});
  int pauses = Install();
  EXPECT_EQ(pauses, 4);  // one after the failed configuration read, three without a key

  auto calls = app->Calls();
  std::vector<std::string> methods;
  for (auto& c : calls) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"getConfiguration", "getConfiguration", "createLocalCredentials",
                                               "getPublicKey", "getPublicKey", "getPublicKey", "getPublicKey",
                                               "setConfiguration"}));
  for (auto& c : calls) {
    EXPECT_EQ(c.path, "local/webrtc/config.cgi");
    EXPECT_EQ(c.url, "https://10.0.0.5/");
    EXPECT_EQ(c.user, "root");
  }
  EXPECT_EQ(app->CallsOf("createLocalCredentials")[0].body,
            R"({"apiVersion":"1.0","method":"createLocalCredentials","context":"optional",)"
            R"("params":{"username":"root","password":"secret"}})");
  EXPECT_EQ(app->CallsOf("getPublicKey")[0].body,
            R"({"apiVersion":"1.0","method":"getPublicKey","context":"optional","params":{}})");
  EXPECT_EQ(app->CallsOf("setConfiguration")[0].body,
            R"({"apiVersion":"1.0","method":"setConfiguration","context":"optional","params":{"targetId":)"
            R"("ACCC8E000001","orgId":"org-1","debugLoggingEnabled":false,"permissions":{"allowVideo":true,)"
            R"("allowAudio":false,"allowHttpTunneling":true},"restart":true,"signalingServer":)"
            R"("wss://signaling.example.test"}})");

  // Installed through the app policy, once.
  EXPECT_EQ(installer->calls, std::vector<std::string>{kPolicyID + " " + kSerial});
  EXPECT_TRUE(AppPolicy()->HasDeviceConnection(kSerial));

  auto ra = Stored().RemoteAccessStatus;
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->Status, RemoteAccessStatus::EnabledOnline);
  EXPECT_EQ(ra->PubKey, "PUBKEY");
  EXPECT_EQ(ra->RemoteAccessID, kSerial);
  ASSERT_TRUE(ra->SignalingServer);
  EXPECT_EQ(ra->SignalingServer->URL, kSignaling);
  EXPECT_FALSE(ra->SignalingServer->FingerPrint);
  EXPECT_EQ(Stored().Password, "secret");  // nothing else of the record changed
  EXPECT_EQ(Count(LogLevel::Info, "Installing WebRTC Uvro on ACCC8E000001"), 1u);
  EXPECT_EQ(Count(LogLevel::Warn, "WebRTC error from getConfiguration, could not make call to cgi: "), 1u);
  EXPECT_EQ(Count(LogLevel::Info, "Installation and provisioning of WebRTC Uvro completed"), 1u);
}

TEST_F(DeviceApp, TwelveFailedKeyCallsStoreStatusOneAndStillConfigure) {
  h->InitializeDevicePolicy();
  app->Script("getPublicKey", {ScriptedApp::Fails()});
  Install();
  EXPECT_EQ(app->CallsOf("getPublicKey").size(), 12u);
  EXPECT_EQ(app->CallsOf("setConfiguration").size(), 1u);
  auto ra = Stored().RemoteAccessStatus;
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->Status, RemoteAccessStatus::EnabledOffline);
  EXPECT_FALSE(ra->PubKey);
  EXPECT_EQ(Count(LogLevel::Warn, "Uvro not available, retry number "), 11u);
  EXPECT_EQ(Count(LogLevel::Warn, "Uvro not available, retry number 11 out of 12: could not make call to cgi: "), 1u);
  EXPECT_EQ(Count(LogLevel::Warn, "Error while waiting for the public key from the WebRTC uvro: error waiting for "
                                  "public key: could not make call to cgi: "),
            1u);
}

TEST_F(DeviceApp, AnAppThatNeverGivesAKeyIsWaitedForFiveMinutes) {
  h->InitializeDevicePolicy();
  app->Script("getPublicKey", {ScriptedApp::Body(kNoDataAnswer)});
  Install();
  EXPECT_EQ(app->CallsOf("getPublicKey").size(), 31u);  // at 0 s, then every 10 s up to 300 s
  EXPECT_EQ(Stored().RemoteAccessStatus->Status, RemoteAccessStatus::EnabledOffline);
  EXPECT_EQ(Count(LogLevel::Warn, "error waiting for public key: no public key within 5m0s"), 1u);
}

TEST_F(DeviceApp, AFinalStepFailureWritesNoRecord) {
  struct Case {
    const char* name;
    std::function<void(ScriptedApp&, Device&)> arrange;
    const char* method;  // the method sent 11 times (or never, with attempts 0)
    size_t attempts;
    const char* warning;
  } cases[] = {
      {"setConfiguration fails 11 times",
       [](ScriptedApp& a, Device&) { a.Script("setConfiguration", {ScriptedApp::Fails()}); }, "setConfiguration", 11,
       "Error while updating params for WebRTC uvro: could not make call to cgi: "},
      {"no stored credentials", [](ScriptedApp&, Device& d) { d.Password.reset(); }, "createLocalCredentials", 0,
       "Error passing credentials to the WebRTC uvro: device credentials needed in order to setup remote access uvro"},
      {"HTTP only", [](ScriptedApp&, Device& d) {
         d.PresentationURL = "http://10.0.0.5/";
         d.HTTPSPort.reset();
       },
       "createLocalCredentials", 0,
       "Error passing credentials to the WebRTC uvro: refusing to pass credentials to WebRTC Uvro over plain HTTP"},
      {"HTTPS switched off", [](ScriptedApp&, Device& d) {
         d.PresentationURL = "http://10.0.0.5/";
         d.HTTPSStatus = nw::types::HTTPSStatus::NotSupported;
       },
       "createLocalCredentials", 0,
       "Error passing credentials to the WebRTC uvro: refusing to pass credentials to WebRTC Uvro over plain HTTP"},
      {"the app refuses the credentials",
       [](ScriptedApp& a, Device&) {
         a.Script("createLocalCredentials",
                  {ScriptedApp::Body(R"({"apiVersion":"1.0","error":{"code":1,"message":"bad user"}})")});
       },
       "createLocalCredentials", 11,
       "Error passing credentials to the WebRTC uvro: problems passing credentials to webrtc uvro: bad user"},
      {"the app answers no JSON",
       [](ScriptedApp& a, Device&) { a.Script("createLocalCredentials", {ScriptedApp::Body("<html>")}); },
       "createLocalCredentials", 11,
       "Error passing credentials to the WebRTC uvro: error unmarshalling JSON response when passing credentials to "
       "WebRTC Uvro: "},
      {"the app never runs", [](ScriptedApp& a, Device&) { a.Script("getConfiguration", {ScriptedApp::Fails()}); },
       "createLocalCredentials", 0, "WebRTC Uvro did not start within 5m0s"},
  };
  h->InitializeDevicePolicy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = std::make_shared<ScriptedApp>();
    Device d = TheDevice();
    c.arrange(*app, d);
    PutDevice(d);
    size_t warned = Count(LogLevel::Warn, c.warning);
    size_t completed = Count(LogLevel::Info, "Installation and provisioning of WebRTC Uvro completed");
    h = NewHandler(app);
    int before = registry->updates;
    Install(Stored());
    EXPECT_EQ(app->CallsOf(c.method).size(), c.attempts);
    EXPECT_EQ(registry->updates, before);
    EXPECT_EQ(Count(LogLevel::Warn, c.warning), warned + 1) << testing::PrintToString(logs.Messages());
    EXPECT_EQ(Count(LogLevel::Info, "Installation and provisioning of WebRTC Uvro completed"), completed);
  }
}

TEST_F(DeviceApp, CredentialsGoOverHTTPSOnly) {
  struct Case {
    const char* presentation;
    const char* ip;
    std::optional<int> httpsPort;
    const char* url;  // where the credentials went
  } cases[] = {{"https://10.0.0.5:8443/", "10.0.0.5", std::nullopt, "https://10.0.0.5:8443/"},
               {"HTTPS://10.0.0.5", "10.0.0.5", std::nullopt, "HTTPS://10.0.0.5/"},
               {"http://10.0.0.5/", "10.0.0.5", 8443, "https://10.0.0.5:8443/"},
               {"http://[fd00::5]/", "fd00::5", 443, "https://[fd00::5]:443/"}};
  h->InitializeDevicePolicy();
  app->Script("getPublicKey", {ScriptedApp::Body(KeyAnswer("K"))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presentation);
    Device d = TheDevice();
    d.PresentationURL = c.presentation;
    d.IP = c.ip;
    d.HTTPSPort = c.httpsPort;
    PutDevice(d);
    size_t before = app->Calls().size();
    Install(Stored());
    auto calls = app->Calls();
    ASSERT_GT(calls.size(), before);
    for (size_t i = before; i < calls.size(); ++i) {
      // The calls without a secret keep the stored address.
      std::string base = std::string(c.presentation);
      if (!base.ends_with('/')) base += '/';
      EXPECT_EQ(calls[i].url, calls[i].method == "createLocalCredentials" ? c.url : base) << calls[i].method;
    }
  }
}

TEST_F(DeviceApp, ADeviceAlreadyInThePolicyIsProvisionedWithoutANewInstall) {
  h->InitializeDevicePolicy();
  app->Script("getPublicKey", {ScriptedApp::Body(KeyAnswer("FIRST"))});
  Install();
  ASSERT_EQ(installer->calls.size(), 1u);
  // A second onboarding after the first one went wrong half-way.
  app->Script("getPublicKey", {ScriptedApp::Body(KeyAnswer("SECOND"))});
  Install();
  EXPECT_EQ(installer->calls.size(), 1u);
  EXPECT_EQ(AppPolicy()->NbrConnectedDevices(), 1u);
  EXPECT_EQ(app->CallsOf("createLocalCredentials").size(), 2u);
  EXPECT_EQ(Stored().RemoteAccessStatus->PubKey, "SECOND");
  // A third whose app gives no key leaves no earlier key behind: the
  // onboarding would take it for the new one.
  app->Script("getPublicKey", {ScriptedApp::Fails()});
  Install();
  EXPECT_EQ(Stored().RemoteAccessStatus->Status, RemoteAccessStatus::EnabledOffline);
  EXPECT_FALSE(Stored().RemoteAccessStatus->PubKey);
}

TEST_F(DeviceApp, ARecordGoneMeanwhileUsesTheCopyInHand) {
  h->InitializeDevicePolicy();
  app->Script("getPublicKey", {ScriptedApp::Body(KeyAnswer("K"))});
  Drive([&] {
    // The connection finds the stored device; every re-read misses it.
    struct Gone final : nw::remoteaccess::DeviceRegistry {
      explicit Gone(std::shared_ptr<StoreRegistry> r) : r(std::move(r)) {}
      std::pair<Device, bool> GetDevice(const std::string&) override { return {Device{}, false}; }
      nw::Result<void> UpdateDevice(const Device&) override { return nw::Err("no such device"); }
      nw::quira::Device ToQuiraDevice(const Device& d) override { return r->ToQuiraDevice(d); }
      std::shared_ptr<StoreRegistry> r;
    };
    auto gone = NewHandler(app, std::make_shared<Gone>(registry));
    gone->InstallAndProvisionDeviceRemoteAccess(Config(), TheDevice());
    gone->ProvisionDeviceRemoteAccess(Config(), TheDevice());
  });
  auto errors = logs.Find(LogLevel::Error, "could not find the device in the database");
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "could not find the device in the database, using old device credentials before passing creds "
                        "to WebRTC Uvro.",
                        "could not find the device in the database, using old device credentials before waiting for "
                        "public key in WebRTC Uvro.",
                        "could not find the device in the database, using old device credentials  before setting "
                        "parameters in WebRTC Uvro.",
                        "could not find the device in the database, using old device credentials before passing creds "
                        "to WebRTC Uvro.",
                        "could not find the device in the database, using old device credentials before waiting for "
                        "public key in WebRTC Uvro.",
                        "could not find the device in the database, using old device credentials before setting "
                        "parameters in WebRTC Uvro."}));
  // The copy's credentials were used; the final write failed and said so.
  EXPECT_EQ(app->CallsOf("createLocalCredentials").size(), 2u);
  EXPECT_EQ(Count(LogLevel::Warn, "error during final device update while installing WebRTC Uvro: no such device"), 2u);
  EXPECT_EQ(Count(LogLevel::Info, "Installation and provisioning of WebRTC Uvro completed"), 1u);
  EXPECT_EQ(Count(LogLevel::Info, "Provisioning of WebRTC Uvro completed"), 0u);
}

TEST_F(DeviceApp, ProvisioningAloneNeitherConnectsNorInstalls) {
  app->Script("getPublicKey", {ScriptedApp::Body(KeyAnswer("K"))});
  Drive([&] { h->ProvisionDeviceRemoteAccess(Config(), TheDevice()); });
  EXPECT_TRUE(installer->calls.empty());
  EXPECT_FALSE(AppPolicy());
  EXPECT_EQ(Stored().RemoteAccessStatus->Status, RemoteAccessStatus::EnabledOnline);
  EXPECT_EQ(Count(LogLevel::Info, "Begin installing and provisioning WebRTC Uvro"), 1u);
  EXPECT_EQ(Count(LogLevel::Info, "Provisioning of WebRTC Uvro completed"), 1u);
}

TEST_F(DeviceApp, RemovingTheDeviceClearsItsRemoteAccessRecord) {
  h->InitializeDevicePolicy();
  app->Script("getPublicKey", {ScriptedApp::Body(KeyAnswer("K"))});
  Install();
  ASSERT_TRUE(Stored().RemoteAccessStatus);
  h->RemoveDevicePolicy(TheDevice());
  EXPECT_FALSE(AppPolicy()->HasDeviceConnection(kSerial));
  EXPECT_FALSE(Stored().RemoteAccessStatus);
  EXPECT_EQ(Stored().Password, "secret");
  // Without the app policy the engine refuses: that is logged and the
  // record is still cleared.
  ASSERT_TRUE(engine->Remove(kPolicyID));
  Device again = Stored();
  again.RemoteAccessStatus = Config();
  PutDevice(again);
  h->RemoveDevicePolicy(TheDevice());
  EXPECT_FALSE(Stored().RemoteAccessStatus);
  EXPECT_EQ(Count(LogLevel::Error, "[ACCC8E000001] Failed to remove Remote Access Uvro Policy from device: "), 1u)
      << testing::PrintToString(logs.Messages());
  EXPECT_EQ(Count(LogLevel::Error, "error when updating device"), 0u);
}

TEST_F(DeviceApp, TheInstallRequestReachesTheAppSettingsHandler) {
  auto apps = std::make_shared<FakeHandler>(vs::ApplicationDeploy);
  nw::types::VexoSettings tmpl;
  tmpl.ApplicationDeploy.emplace();
  engine->RegisterHandler(apps, tmpl);
  h->InitializeDevicePolicy();
  {
    auto tx = store->MustBegin(true);
    ASSERT_TRUE(engine->AddDeviceConnections(tx, kPolicyID, {kSerial}, true));
    tx.MustCommit();
  }
  ASSERT_TRUE(engine->Start(nw::Context::Background()));
  ASSERT_TRUE(Settle([&] { return !apps->Calls().empty(); }));
  size_t before = apps->Calls().size();
  nw::remoteaccess::WebRTCPolicyExecutor executor(std::make_shared<EnginePolicies>(engine));
  EXPECT_TRUE(executor.InstallWebRTC(kPolicyID, TheDevice()));
  ASSERT_TRUE(Settle([&] { return apps->Calls().size() > before; }));
  auto c = apps->Calls().back();
  EXPECT_EQ(c.deviceID, kSerial);
  EXPECT_EQ(c.policyID, kPolicyID);
}

}  // namespace
}  // namespace nwtest
