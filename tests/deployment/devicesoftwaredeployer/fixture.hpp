#pragma once
// The deployer over a real event store in a temporary folder, the real
// policy engine (not started: its connections and check hand-over are all
// the deployer uses), the fake clock, and a fake software-delivery service
// that records what it was sent.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/uvro.hpp"
#include "policies/policy/handler.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nwtest {

namespace dsd = nw::devicesoftwaredeployer;

// The software-delivery service: answers by path, records every request.
struct FakeDSD {
  struct Seen {
    std::string path;
    std::string body;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::string supported = "[]";
  std::string swInfo = R"({"models":{},"applicationMap":{}})";
  // Downloads by URL path (the query left off).
  std::map<std::string, std::string> files;
  // Runs as a download of `files` begins.
  std::function<void(const std::string& path)> onFile;

  std::shared_ptr<const nw::httpclient::Client> Client() {
    auto rt = nw::httpclient::RoundTripperFunc([this](nw::httpclient::Request& req) -> nw::Result<nw::httpclient::Response> {
      std::string body;
      if (req.Body) {
        char buf[4096];
        for (;;) {
          auto n = req.Body->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
      }
      auto path = req.URL.substr(req.URL.find('/', 8));
      if (onFile && files.contains(path.substr(0, path.find('?')))) onFile(path);
      std::lock_guard l(mu);
      seen.push_back({path, body});
      if (path == "/get-supported-uvros") return nw::httpclient::MakeResponse(200, supported);
      if (path == "/get-device-sw-info-v1") return nw::httpclient::MakeResponse(200, swInfo);
      if (auto f = files.find(path.substr(0, path.find('?'))); f != files.end())
        return nw::httpclient::MakeResponse(200, f->second);
      return nw::httpclient::MakeResponse(404, "");
    });
    return std::make_shared<nw::httpclient::Client>(rt);
  }
  std::vector<Seen> Requests(const std::string& path) {
    std::lock_guard l(mu);
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.path == path) out.push_back(s);
    return out;
  }
};

struct HostSerials : dsd::NodewardConfig {
  std::vector<std::string> serials;
  bool IsNodewardSerialNumber(const std::string& s) const override {
    return std::find(serials.begin(), serials.end(), s) != serials.end();
  }
};

// The policy engine's view with the immediate checks recorded instead of
// handed to an engine that is not running.
struct RecordingPolicies : dsd::PolicyHandler {
  explicit RecordingPolicies(std::shared_ptr<dsd::PolicyHandler> real) : real(std::move(real)) {}
  nw::Result<std::vector<nw::types::DevicePolicyConnection>> AddDeviceConnections(
      nw::eventsource::Transaction& tx, const std::string& id, const std::vector<std::string>& ids, bool ignore) override {
    return real->AddDeviceConnections(tx, id, ids, ignore);
  }
  void CheckPolicies(const std::vector<std::string>& policies, const std::vector<std::string>& devices) override {
    std::lock_guard l(mu);
    checks.emplace_back(policies, devices);
  }
  void RegisterHandler(std::shared_ptr<nw::policy::SettingsHandler> h, const nw::types::VexoSettings& t) override {
    real->RegisterHandler(std::move(h), t);
  }
  nw::Result<void> RemoveDeviceConnection(const std::string& id, const std::vector<std::string>& ids) override {
    return real->RemoveDeviceConnection(id, ids);
  }
  nw::Result<void> RemoveDeviceConnectionWithTx(nw::eventsource::Transaction& tx, const std::string& id,
                                                const std::vector<std::string>& ids) override {
    return real->RemoveDeviceConnectionWithTx(tx, id, ids);
  }
  nw::Result<void> Update(const nw::types::Policy& p) override { return real->Update(p); }
  nw::Result<void> UpdateWithTx(nw::eventsource::Transaction& tx, const nw::types::Policy& p) override {
    return real->UpdateWithTx(tx, p);
  }
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> Checks() {
    std::lock_guard l(mu);
    return checks;
  }
  std::shared_ptr<dsd::PolicyHandler> real;
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> checks;
};

class DeployerTest : public TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    engine = nw::policy::Handler::New(store, nullptr, nullptr, nullptr, "quaybox");
    // Batches of reactions start at once: the tests wait for the reaction
    // pool, not for the clock (the window has tests of its own).
    timings.ReactionBatchWindow = {};
    site.ID = "3f1c7c36-0d6b-4a3e-9e53-2f8c2b7d6a10";
    site.OrganizationID = "8d3b6f0e-52a4-4c55-9d0e-7a1b2c3d4e5f";
    // The model of the devices SiteDev makes, so that no computation waits
    // for it on the fake clock; tests that wait use other hardware IDs.
    Put(Model("2A1", {Release("11.0.0", true)}));
  }
  void TearDown() override {
    if (dep) {
      EXPECT_TRUE(dep->Stop(std::chrono::seconds(10)));
    }
  }

  std::shared_ptr<dsd::Handler> Make(nw::track::Track track = nw::track::Track("stable"), bool tuzo = false) {
    dsd::DeployerParams p;
    p.Site = site;
    p.Track = track;
    p.TuzoPoliciesEnabled = tuzo;
    p.CloudHTTPClient = cloudClient ? cloudClient : cloud.Client();
    p.NwConfig = hosts;
    p.DeviceAPIClient = deviceAPI ? deviceAPI : std::shared_ptr<const nw::quira::cgi::CgiHandler>(DeviceCgi());
    dsd::Options o;
    o.Time = time;
    o.CacheBase = dir.path;
    o.SiteVersion = "3.272.0";
    o.DSDAccessKey = dsdKey;
    o.Timings = timings;
    o.FirmwareDevice = firmwareDevice;
    std::shared_ptr<dsd::PolicyHandler> view = policyView ? policyView : dsd::PolicyHandlerOf(engine);
    if (recordChecks) view = policies = std::make_shared<RecordingPolicies>(view);
    dep = dsd::Handler::New(db, dsdURL, store, view, devicesView, factoryDefault, true, uvro, p, o);
    return dep;
  }
  // A fresh deployer over the same store (the next start of the process).
  std::shared_ptr<dsd::Handler> Restart(nw::track::Track track, bool tuzo) {
    if (dep) {
      EXPECT_TRUE(dep->Stop(std::chrono::seconds(10)));
    }
    dep.reset();
    return Make(track, tuzo);
  }
  void StartAndWait() {
    ASSERT_TRUE(dep->Start(ctx));
    ASSERT_TRUE(dep->WaitStarted(ctx));
  }

  template <class R>
  void Put(const R& r) {
    auto tx = store->MustBegin(true);
    tx.MustPut(r);
    tx.MustCommit();
  }
  // Stores site devices after the start as the registry adds them, lets
  // the deployer's reactions to their joining run out, then gives each the
  // stored state the test wants.
  void Joined(const std::vector<nw::types::Device>& devices) {
    for (const auto& d : devices) Put(d);
    for (const auto& d : devices) {
      for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(dep->WaitReactionsIdle(ctx));
        if (Get<nw::types::Device>(d.DeviceID)->ManagedApplications) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    auto tx = store->MustBegin(true);
    for (const auto& d : devices) {
      nw::types::Device stored;
      tx.MustGet(d.DeviceID, &stored);
      nw::types::Device want = d;
      want.Version = stored.Version;
      ASSERT_TRUE(tx.ReplaceOptimistic(want));
    }
    tx.MustCommit();
  }
  template <class R>
  std::optional<R> Get(const std::string& key) {
    auto tx = store->MustBegin(false);
    R r;
    auto got = tx.Get(key, &r);
    tx.MustRollback();
    if (!got) return std::nullopt;
    return r;
  }
  std::vector<nw::types::Policy> Policies() {
    auto tx = store->MustBegin(false);
    auto all = tx.MustValueMap<nw::types::Policy>();
    tx.MustRollback();
    std::vector<nw::types::Policy> out;
    for (auto& [k, p] : all) out.push_back(p);
    return out;
  }
  std::optional<nw::types::Policy> PolicyNamed(const std::string& name) {
    for (auto& p : Policies())
      if (p.Name == name) return p;
    return std::nullopt;
  }
  static std::vector<std::string> Connected(const nw::types::Policy& p) {
    std::vector<std::string> out;
    if (p.DeviceConnections)
      for (const auto& c : *p.DeviceConnections) out.push_back(c.DeviceID);
    std::sort(out.begin(), out.end());
    return out;
  }

  static nw::types::Device SiteDev(const std::string& id, const std::string& hw = "2A1", const std::string& fw = "10.12.0") {
    nw::types::Device d;
    d.DeviceID = id;
    d.IP = "10.1.0." + std::to_string(id.back() - '0' + 10);
    d.PresentationURL = "http://" + *d.IP + "/";
    d.IsPartOfSite = true;
    d.HardwareID = hw;
    d.FirmwareVersion = fw;
    return d;
  }
  // A reachable site device at a simulated device's address, root/pass.
  static nw::types::Device OnSimulator(const std::string& serial, const std::string& address, const std::string& url) {
    nw::types::Device d = SiteDev(serial);
    d.IP = address;
    d.PresentationURL = url;
    d.Username = "root";
    d.Password = "pass";
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    return d;
  }
  // The device API client the wiring makes, over Digest only.
  static std::shared_ptr<const nw::quira::cgi::Handler> DeviceCgi() {
    struct DigestOnly : nw::quira::cgi::IAuthenticationObserver {
      bool IsBasicAllowed() const override { return false; }
      void AddChangeCallback(std::function<void(bool)>) override {}
    };
    return nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(),
                                        std::make_shared<DigestOnly>());
  }
  // The device app client the wiring makes.
  static std::shared_ptr<const nw::quira::uvro::Handler> DeviceApps() {
    return std::make_shared<nw::quira::uvro::Handler>(DeviceCgi());
  }
  static nw::types::Policy FirmwarePolicy(const std::string& id, const nw::types::FirmwarePolicyType& rule,
                                          std::vector<std::string> devices, bool manual = true) {
    nw::types::Policy p;
    p.ID = id;
    p.Name = "user " + id;
    p.Manual = manual;
    p.Settings = nw::types::VexoSettings{};
    p.Settings->FirmwareDeploy = nw::types::FirmwareDeploySetting{rule};
    std::vector<nw::types::DevicePolicyConnection> conns;
    for (auto& d : devices) conns.push_back(Conn(d));
    p.DeviceConnections = conns;
    return p;
  }
  static nw::types::FirmwareInfo Release(const std::string& v, bool latest, const std::string& track = "ACTIVE") {
    nw::types::FirmwareInfo f;
    f.Version = v;
    f.IsLatest = latest;
    f.Track = track;
    f.URLToBin = "https://dl.vexo.com/" + v + ".bin";
    f.APIKeyToBin = "fw-download-key";
    f.Hash = std::string(64, 'a');
    return f;
  }
  static nw::types::DeviceModel Model(const std::string& hw, std::vector<nw::types::FirmwareInfo> final,
                                      std::map<std::string, nw::types::FirmwareInfo> daily = {}) {
    nw::types::DeviceModel m;
    m.HardwareID = hw;
    m.Firmware = nw::types::DeviceModelFirmware{std::move(final), std::move(daily)};
    return m;
  }

  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::shared_ptr<nw::policy::Handler> engine;
  std::shared_ptr<HostSerials> hosts = std::make_shared<HostSerials>();
  nw::types::Site site;
  dsd::Timings timings{};
  FakeDSD cloud;
  // Stand-ins for the engine, the registry and the devices' firmware
  // operations; null: the engine's view, none, the device API's.
  std::shared_ptr<dsd::PolicyHandler> policyView;
  std::shared_ptr<dsd::DevicesHandler> devicesView;
  std::shared_ptr<dsd::FirmwareDeviceClient> firmwareDevice;
  std::shared_ptr<const nw::quira::cgi::CgiHandler> deviceAPI;
  std::shared_ptr<const nw::quira::factorydefault::Handler> factoryDefault;
  std::shared_ptr<dsd::Handler> dep;
  // Set before Make: the device app client, and whether immediate policy
  // checks are recorded (in `policies`) instead of handed to the engine.
  std::shared_ptr<const nw::quira::uvro::Handler> uvro;
  bool recordChecks = false;
  // The software-delivery service and downloads: the fake above unless a
  // client is given.
  std::shared_ptr<const nw::httpclient::Client> cloudClient;
  std::string dsdURL = "https://dsd.test";
  std::string dsdKey = "dsd-key-never-logged";
  std::shared_ptr<RecordingPolicies> policies;
  const nw::Context ctx = nw::Context::Background();
};

}  // namespace nwtest
