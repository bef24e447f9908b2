// The onboarding endpoint: requests through its route group, runs on the
// fake clock against an event store over a real database, and stand-ins for
// the deployer and remote access that record what they were asked.

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/onboarding/onboarding.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "http/router.hpp"
#include "http/testing.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"

namespace ob = nw::onboarding;
using json = nlohmann::json;
using nw::types::Device;

namespace {

const char* kSite = "site-1";

// The route group mounted as the local API host mounts it.
nw::http::Handler Mounted(ob::Handler& h) {
  nw::http::Router router;
  auto [pattern, group] = h.Routes();
  router.Mount(pattern, group);
  return router.AsHandler();
}
const char* kHost = "ACCC8E000001";

class Devices : public ob::DevicesHandler {
 public:
  std::pair<Device, bool> GetDevice(const std::string& id) override {
    std::lock_guard l(mu);
    auto it = devices.find(id);
    if (it == devices.end()) return {{}, false};
    return {it->second, true};
  }
  std::vector<std::string> GetAllSiteDeviceIDs() override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [id, d] : devices)
      if (d.PartOfSite()) out.push_back(id);
    return out;
  }
  void Set(const Device& d) {
    std::lock_guard l(mu);
    devices[d.DeviceID] = d;
  }
  std::mutex mu;
  std::map<std::string, Device> devices;
};

class Site : public ob::SiteHandler {
 public:
  explicit Site(std::shared_ptr<nw::eventsource::Handler> s) : store(std::move(s)) {}
  void MustUpdateSite(nw::types::Site site) override {
    site.ID = kSite;
    auto tx = store->MustBegin(true);
    tx.MustPut(site);
    tx.MustCommit();
    std::lock_guard l(mu);
    if (site.Onboarding) states.push_back(site.Onboarding->State);
  }
  std::string SiteID() override { return kSite; }
  bool CloudConnected() override { return true; }
  nw::types::Site Read() {
    nw::types::Site s;
    auto tx = store->MustBegin(false);
    (void)tx.Get(kSite, &s);
    (void)tx.Rollback();
    return s;
  }
  std::shared_ptr<nw::eventsource::Handler> store;
  std::mutex mu;
  std::vector<std::string> states;
};

// Records every call; DeployApplications marks the apps running on the
// device through the event store (a change event, as the device's
// inspection would write it) unless `installs` is off.
class Deployer : public ob::Deployer {
 public:
  Deployer(std::shared_ptr<Devices> d, std::shared_ptr<nw::eventsource::Handler> s)
      : devices(std::move(d)), store(std::move(s)) {}
  void SetOnboardingRunning(bool on) override {
    std::lock_guard l(mu);
    if (running && !on) ++ended;  // a run's end: the flag goes off
    running = on;
    cv.notify_all();
  }
  void ApplyDeviceManagement(const std::vector<std::string>& dm) override {
    std::lock_guard l(mu);
    deviceManagement = dm;
  }
  nw::Result<void> DeployApplications(const std::vector<ob::DeviceApps>& entries) override {
    {
      std::lock_guard l(mu);
      deployed = entries;
    }
    if (!installs) return {};
    auto [d, found] = devices->GetDevice(entries.at(0).DeviceID);
    std::vector<nw::types::InstalledApplication> apps;
    for (int id : entries[0].AppIDs) {
      nw::types::InstalledApplication a;
      a.ID = id;
      a.Name = "app" + std::to_string(id);
      a.Status = nw::types::applicationstatus::Running;
      apps.push_back(a);
    }
    d.InstalledApplications = apps;
    devices->Set(d);
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
    return {};
  }
  std::vector<nw::types::SupportedApplication> SupportedApplications() override { return supported; }
  void SetDeviceSoftwareUpdateDelay(nw::Nanos d) override {
    std::lock_guard l(mu);
    delay = d;
  }
  nw::Result<void> SetAutomatedFirmwareUpgrades(bool on) override {
    std::lock_guard l(mu);
    automated = on;
    return {};
  }
  // Waits (real time, bounded) until `n` runs have ended.
  bool WaitEnded(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return ended >= n; });
  }
  bool Running() {
    std::lock_guard l(mu);
    return running;
  }

  std::shared_ptr<Devices> devices;
  std::shared_ptr<nw::eventsource::Handler> store;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, automated = false, installs = true;
  int ended = 0;
  nw::Nanos delay{};
  std::vector<std::string> deviceManagement;
  std::vector<ob::DeviceApps> deployed;
  std::vector<nw::types::SupportedApplication> supported;
};

class Remote : public ob::RemoteAccess, public ob::RemoteAccessDevices {
 public:
  explicit Remote(std::shared_ptr<Devices> d) : devices(std::move(d)) {}
  nw::Result<std::string> ProvisionNewKeys() override { return std::string("EDGE-KEY"); }
  nw::Result<void> EnableKey(const std::string& key) override {
    std::lock_guard l(mu);
    enabled = key;
    status = 1;
    return {};
  }
  int Status() override {
    std::lock_guard l(mu);
    return status;
  }
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  void InstallAndProvisionDeviceRemoteAccess(const nw::types::DeviceRemoteAccessStatusAndConfig& c,
                                             const Device& d) override {
    {
      std::lock_guard l(mu);
      config = c;
    }
    if (!provides) return;
    Device u = d;
    nw::types::DeviceRemoteAccessStatusAndConfig s = c;
    s.PubKey = "RTC-KEY";
    u.RemoteAccessStatus = s;
    devices->Set(u);
  }
  std::shared_ptr<Devices> devices;
  std::mutex mu;
  std::string enabled;
  int status = 0;
  std::atomic<int> starts{0}, stops{0};
  bool provides = true;
  nw::types::DeviceRemoteAccessStatusAndConfig config;
};

class Onboarding : public nwtest::TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    devices = std::make_shared<Devices>();
    site = std::make_shared<Site>(store);
    deployer = std::make_shared<Deployer>(devices, store);
    remote = std::make_shared<Remote>(devices);
    AddDevice(kHost, true);
    ob::Deps d;
    d.eventSourceHandler = store;
    d.siteHandler = site;
    d.db = db;
    d.remoteAccessDeviceHandler = remote;
    d.remoteAccessHandler = remote;
    d.devicesHandler = devices;
    d.dsdHandler = deployer;
    d.time = time;
    d.done = [this] { ++done; };
    handler = ob::Handler::New(std::move(d));
    route = Mounted(*handler);
  }
  void TearDown() override { (void)handler->Stop(); }

  void AddDevice(const std::string& id, bool complete) {
    Device d;
    d.DeviceID = id;
    d.IsPartOfSite = true;
    d.IP = "127.0.0.1";
    d.PresentationURL = "http://127.0.0.1/";
    if (complete) {
      d.HardwareID = "7A1.1";
      d.FirmwareVersion = "12.2.41";
    }
    devices->Set(d);
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }

  struct Answer {
    int status;
    std::string body;
    json j;
  };
  Answer Post(const std::string& body, std::vector<std::string> ops = {"orl_admin"}, std::string method = "POST") {
    auto r = nw::http::NewTestRequest(method, "/onboard", body);
    nw::userauthorization::SetIdentity(*r, {"user-1", ops});
    nw::http::ResponseRecorder w;
    route(w, *r);
    Answer a{w.Code(), w.Body(), json::parse(w.Body(), nullptr, false)};
    return a;
  }
  Answer Onboard(const json& params, std::vector<std::string> ops = {"orl_admin"}) {
    return Post(json{{"action", "onboard"}, {"parameters", params}}.dump(), ops);
  }
  Answer Status() { return Post(R"({"action":"status"})", {"orl_viewer"}); }

  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<Devices> devices;
  std::shared_ptr<Site> site;
  std::shared_ptr<Deployer> deployer;
  std::shared_ptr<Remote> remote;
  std::shared_ptr<ob::Handler> handler;
  nw::http::Handler route;
  std::atomic<int> done{0};
};

const json kSiteOnly = {{"siteSettings", {{"siteName", "Lobby"}}}};

TEST_F(Onboarding, RefusedTemplates) {
  struct Case {
    std::string name;
    json params;
    std::string message;
  } cases[] = {
      {"empty parameters", json::object(), "invalid onboarding input: siteSettings is a required input field\n"},
      {"Managed",
       {{"siteSettings", {{"deviceManagement", {"Unmanaged", "Managed"}}}}},
       "invalid onboarding input: invalid deviceManagement value \"Managed\"\n"},
      {"empty firmware rule",
       {{"siteSettings", json::object()}, {"firmware", {{"firmwarePolicyRule", ""}}}},
       "invalid onboarding input: firmware rule  is not a valid option\n"},
      {"own app",
       {{"siteSettings", json::object()}, {"uvros", {{"ids", {1, 413926}}}}},
       "invalid onboarding input: selected appID 413926 is the quaybox or cellbox app id. We do not allow installing it "
       "as an additional UVRO\n"},
      {"wrong type", {{"siteSettings", {{"siteName", 5}}}}, ""},
  };
  for (const auto& c : cases) {
    auto a = Onboard(c.params);
    EXPECT_EQ(a.status, 400) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body, c.message) << c.name;
    } else {
      EXPECT_TRUE(a.body.starts_with("cant unmarshal json request: ")) << a.body;
    }
  }
  EXPECT_EQ(deployer->ended, 0);
  EXPECT_FALSE(site->Read().Onboarding);
}

TEST_F(Onboarding, RequestsOtherThanOnboard) {
  struct Case {
    std::string name, body;
    std::vector<std::string> ops;
    int status;
    std::string answer;
  } cases[] = {
      {"unknown action", R"({"action":"restart"})", {"orl_admin"}, 400,
       "action 'restart' is not a valid option. Valid actions are 'onboard' and 'status'\n"},
      {"malformed", R"({"action":)", {"orl_admin"}, 400, ""},
      {"keys in any case", R"({"ACTION":"bogus"})", {"orl_admin"}, 400,
       "action 'bogus' is not a valid option. Valid actions are 'onboard' and 'status'\n"},
      {"viewer onboards", R"({"action":"onboard","parameters":{"siteSettings":{}}})", {"orl_viewer"}, 403,
       "Insufficient privileges. User is [orl_viewer], required orl_admin\n"},
      {"viewer closes", R"({"action":"close"})", {"orl_viewer"}, 403,
       "Insufficient privileges. User is [orl_viewer], required orl_admin\n"},
      {"viewer asks for status", R"({"action":"status"})", {"orl_viewer"}, 200,
       R"({"complete":false,"connectedToCloud":true,"onboardingStatus":{},"details":"","onboardingId":"","edgeLinkPublicKey":"","webRtcPublicKey":""})"},
  };
  for (const auto& c : cases) {
    auto a = Post(c.body, c.ops);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.name;
    }
  }
  EXPECT_EQ(Post(R"({"action":"status"})", {"orl_admin"}, "GET").status, 405);
}

namespace {
// A request body that a slow client sends: its first read waits until the
// test lets it go, and tells when it began.
class HeldBody final : public nw::http::BodyReader {
 public:
  explicit HeldBody(std::string data) : data_(std::move(data)) {}
  nw::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock l(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    size_t k = std::min(n, data_.size() - at_);
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  bool WaitReading(std::chrono::seconds bound) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] { return reading_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t at_ = 0;
  bool reading_ = false, released_ = false;
};
}  // namespace

TEST_F(Onboarding, ASlowBodyHoldsUpNoOtherRequest) {
  auto body = std::make_shared<HeldBody>(R"({"action":"status"})");
  std::thread slow([&] {
    auto r = nw::http::NewTestRequest("POST", "/onboard");
    r->SetBody(body);
    nw::userauthorization::SetIdentity(*r, {"user-1", {"orl_viewer"}});
    nw::http::ResponseRecorder w;
    route(w, *r);
    EXPECT_EQ(w.Code(), 200);
  });
  ASSERT_TRUE(body->WaitReading(std::chrono::seconds(10))) << "the slow request never began reading its body";
  // A status request of another viewer is answered while the slow body is
  // still being read.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::thread other([&] {
    auto a = Status();
    EXPECT_EQ(a.status, 200);
    std::lock_guard l(mu);
    answered = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return answered; }))
        << "the status request waited on the slow request's body";
  }
  body->Release();
  other.join();
  slow.join();
}

TEST_F(Onboarding, CloseThenEverythingIsClosed) {
  EXPECT_EQ(Post(R"({"action":"close"})").body, R"({"closed":true})");
  for (std::string body : {R"({"action":"status"})", "{not json", R"({"action":"onboard"})"}) {
    auto a = Post(body, {"orl_viewer"});
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, R"({"closed":true})") << body;
  }
}

TEST_F(Onboarding, SiteOnlyFirstRun) {
  auto a = Onboard({{"id", "profile-7"}, {"siteSettings", {{"siteName", "Lobby"}, {"enableCommunicationAgent", true}}}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"started":true,"details":"","version":"1"})");
  ASSERT_TRUE(deployer->WaitEnded(1));
  auto s = Status();
  EXPECT_EQ(s.j["complete"], true);
  EXPECT_EQ(s.j["onboardingStatus"], json({{"siteSettings", "COMPLETED"}}));
  EXPECT_EQ(s.j["onboardingId"], "profile-7");
  EXPECT_EQ(s.j["edgeLinkPublicKey"], "EDGE-KEY");
  EXPECT_EQ(s.j["webRtcPublicKey"], "");
  // The key is enabled once, with remote access restarted around it.
  EXPECT_EQ(remote->enabled, "EDGE-KEY");
  EXPECT_EQ(remote->stops, 1);
  EXPECT_EQ(remote->starts, 1);
  auto rec = site->Read();
  EXPECT_EQ(rec.Name, "Lobby");
  EXPECT_EQ(rec.CommunicationAgentEnabled, true);
  EXPECT_EQ(rec.DeviceManagement, std::vector<std::string>{"Unmanaged"});
  ASSERT_TRUE(rec.Onboarding);
  EXPECT_EQ(rec.Onboarding->State, "COMPLETED");
  EXPECT_EQ(rec.Onboarding->DeviceProfileID, "profile-7");
  EXPECT_EQ(site->states, (std::vector<std::string>{"IN_PROGRESS", "COMPLETED"}));
  EXPECT_EQ(deployer->deviceManagement, std::vector<std::string>{"Unmanaged"});
  EXPECT_FALSE(deployer->Running());
  EXPECT_EQ(done, 1);
}

TEST_F(Onboarding, TwoSiteDevicesFailWithoutFalseSuccess) {
  AddDevice("ACCC8E000002", true);
  ASSERT_EQ(Onboard(kSiteOnly).status, 200);
  ASSERT_TRUE(deployer->WaitEnded(1));
  auto s = Status();
  EXPECT_EQ(s.j["complete"], true);
  EXPECT_EQ(s.j["onboardingStatus"]["siteSettings"], "ERROR");
  EXPECT_EQ(s.j["details"],
            "It is required that exactly one device (the host) device is added to the site in order to run onboarding "
            "(count: 2)");
  EXPECT_EQ(site->Read().Onboarding->State, "FAILED");
  EXPECT_EQ(site->states, (std::vector<std::string>{"IN_PROGRESS", "FAILED"}));
  // Nobody needs to ask for the status to let firmware deployments go.
  EXPECT_FALSE(deployer->Running());
  EXPECT_TRUE(remote->enabled.empty());

  // A later good run starts from nothing.
  {
    std::lock_guard l(devices->mu);
    devices->devices.erase("ACCC8E000002");
  }
  ASSERT_EQ(Onboard(kSiteOnly).status, 200);
  ASSERT_TRUE(deployer->WaitEnded(2));
  s = Status();
  EXPECT_EQ(s.j["details"], "");
  EXPECT_EQ(s.j["onboardingStatus"], json({{"siteSettings", "COMPLETED"}}));
  EXPECT_EQ(site->Read().Onboarding->State, "COMPLETED");
  EXPECT_EQ(done, 1);  // the first run's end only
}

TEST_F(Onboarding, AllStepsInOrder) {
  deployer->supported = {{.ID = 77, .Name = "pre", .IsPrebundled = true}};
  json params = {{"siteSettings", {{"deviceManagement", {"MandatoryDeviceSoftwareUpdate"}}}},
                 {"uvros", {{"ids", {5, 77}}}},
                 {"firmware", {{"firmwarePolicyRule", "LATEST"}, {"useTrackedVexoOs", true},
                               {"deviceSoftwareUpdateDelayMinutes", 30}}},
                 {"webRtc", {{"webRtcDataTunnelEnabled", true}, {"webRtcAudioEnabled", false}}}};
  ASSERT_EQ(Onboard(params).status, 200);
  ASSERT_TRUE(deployer->WaitEnded(1));
  auto s = Status();
  EXPECT_EQ(s.j["onboardingStatus"], json({{"siteSettings", "COMPLETED"},
                                           {"webRtcSettings", "COMPLETED"},
                                           {"uvroSettings", "COMPLETED"},
                                           {"firmwareSettings", "COMPLETED"}}))
      << s.body;
  EXPECT_EQ(s.j["webRtcPublicKey"], "RTC-KEY");
  ASSERT_EQ(deployer->deployed.size(), 1u);
  EXPECT_EQ(deployer->deployed[0].DeviceID, kHost);
  EXPECT_EQ(deployer->deployed[0].AppIDs, (std::vector<int>{5, 77}));
  EXPECT_EQ(deployer->deviceManagement, std::vector<std::string>{"MandatoryDeviceSoftwareUpdate"});
  EXPECT_EQ(deployer->delay, std::chrono::minutes(30));
  EXPECT_TRUE(deployer->automated);
  EXPECT_EQ(nw::dsddbsettings::GetRecommendedFirmwareRule(*db), "LATEST");
  EXPECT_TRUE(nw::dsddbsettings::GetUseTrackedVexoOs(*db));
  EXPECT_EQ(remote->config.RemoteAccessID, kHost);
  ASSERT_TRUE(remote->config.AccessPermissions);
  EXPECT_TRUE(remote->config.AccessPermissions->Video);
  EXPECT_TRUE(remote->config.AccessPermissions->HTTPTunneling);
  EXPECT_FALSE(remote->config.AccessPermissions->Audio);
}

TEST_F(Onboarding, UnsupportedRulePassesAndIsNotStored) {
  ASSERT_EQ(Onboard({{"siteSettings", json::object()}, {"firmware", {{"firmwarePolicyRule", "BETA_CHANNEL_ASAP"}}}}).status,
            200);
  ASSERT_TRUE(deployer->WaitEnded(1));
  EXPECT_EQ(Status().j["onboardingStatus"]["firmwareSettings"], "COMPLETED");
  EXPECT_EQ(nw::dsddbsettings::GetRecommendedFirmwareRule(*db), "LTS");  // the default: nothing stored
  nlohmann::json stored;
  auto tx = db->MustBegin(false);
  EXPECT_FALSE(tx.GetJSONValue("DSD.RecommendedFirmwareRule", &stored));
}

// The waits run on the fake clock: a host device whose fields arrive after
// two polls, an app install that never shows, remote access that never
// gives its key.
TEST_F(Onboarding, WaitsOnTheClock) {
  AddDevice(kHost, false);
  deployer->installs = false;
  ASSERT_EQ(Onboard({{"siteSettings", json::object()}, {"uvros", {{"ids", {5, 6}}}}}).status, 200);
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(2)));
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(Status().j["onboardingStatus"]["siteSettings"], "PENDING");
  AddDevice(kHost, true);
  time->Advance(std::chrono::seconds(2));
  // Two apps: ten minutes for both.
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::minutes(10)));
  ASSERT_TRUE(deployer->WaitEnded(1));
  auto s = Status();
  EXPECT_EQ(s.j["onboardingStatus"]["siteSettings"], "COMPLETED");
  EXPECT_EQ(s.j["onboardingStatus"]["uvroSettings"], "ERROR");
  EXPECT_TRUE(s.j["details"].get<std::string>().starts_with("verification of application install timed out")) << s.body;
}

TEST_F(Onboarding, HostFieldsNeverArrive) {
  AddDevice(kHost, false);
  ASSERT_EQ(Onboard(kSiteOnly).status, 200);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(2)));
  ASSERT_TRUE(deployer->WaitEnded(1));
  EXPECT_EQ(Status().j["details"],
            "Failed while waiting for necessary device fields to be set: timed out after 5 minutes");
}

TEST_F(Onboarding, RemoteAccessKeyNeverArrives) {
  remote->provides = false;
  ASSERT_EQ(Onboard({{"siteSettings", json::object()}, {"webRtc", json::object()}}).status, 200);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(5)));
  ASSERT_TRUE(deployer->WaitEnded(1));
  auto s = Status();
  EXPECT_EQ(s.j["onboardingStatus"]["webRtcSettings"], "ERROR");
  EXPECT_EQ(s.j["details"], "timeout reached when installing WebRTC UVRO for device remote access");
}

TEST_F(Onboarding, NoDeployer) {
  ob::Deps d;
  d.siteHandler = site;
  d.devicesHandler = devices;
  auto h = ob::Handler::New(std::move(d));
  auto r = nw::http::NewTestRequest("POST", "/onboard", json{{"action", "onboard"}, {"parameters", kSiteOnly}}.dump());
  nw::userauthorization::SetIdentity(*r, {"user-1", {"orl_admin"}});
  nw::http::ResponseRecorder w;
  Mounted(*h)(w, *r);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), "unable to start onboarding process: neither dsdHandler nor mdsdHandler are set\n");
}

}  // namespace
