// The inspection against simulated devices: one table of fleet variants
// (what the device is and what the store holds) and what the job saves and
// why it ended; the recorded requests show what each step sent, and that no
// credentials reach a device whose challenge names another serial.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/image.hpp"
#include "deviceapi/quira/users.hpp"
#include "host/deviceauth/auth.hpp"
#include "inventory/devices/fixture.hpp"
#include "inventory/devices/inspection.hpp"
#include "inventory/devices/network_loss.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace dv = nw::devices;
using nlohmann::json;
using nw::testing::DeviceSim;
using nw::types::NetworkStatus;
using namespace std::chrono_literals;

namespace {

enum Dev {
  kSite,        // site device, root/pass: gets the service account
  kFactory,     // root password "wolk"
  kSetup,       // factory setup state
  kOffline,     // refuses connections
  kHang,        // reads requests, never answers
  kWrongCreds,  // stored credentials do not work
  kLeaving,     // left the site, the record holds the service account
  kAddressOf,   // another stored serial's address now belongs to this device
  kDiscovered,  // reported by discovery, not stored
  kSlow,        // answers slowly: a rename lands while the job runs
  kRefuseAdd,   // refuses to add an account
  kRefuseInfo,  // refuses the basic information and the parameter list
  kPeers,       // read back by sqlite3 and msgpack
  kLeftCancel,  // left the site with the service account; the job is cancelled after its delete
  kCount
};

constexpr const char* kServicePassword = "Svc12345";
constexpr const char* kStranger = "ACCC8E00FFFF";

bool HasHeader(const json& rec, std::string_view name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return true;
  return false;
}

class Inspection : public nwtest::RegistryStore {
 public:
  using RegistryStore::Put;

 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    json devices = json::array();
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}});
    devices[kFactory]["state"] = {{"rootPassword", "wolk"}};
    devices[kSetup]["state"] = {{"setup", true}, {"rootPassword", nullptr}};
    devices[kOffline]["variants"] = {{"offline", true}};
    devices[kHang]["variants"] = {{"hang", true}};
    devices[kLeaving]["state"] = {
        {"accounts", json::array({{{"user", "VexoDeviceMgmt"}, {"password", kServicePassword}, {"groups", "admin"}}})}};
    devices[kLeftCancel]["state"] = devices[kLeaving]["state"];
    devices[kSlow]["variants"] = {{"delayMs", 150}};
    devices[kRefuseAdd]["variants"] = {
        {"answers", json::array({{{"path", "vexo-cgi/pwdgrp.cgi"}, {"method", "POST"}, {"bodyContains", "action=add"},
                                  {"status", 500}, {"body", "Error: no"}},
                                 {{"path", "vexo-cgi/admin/pwdgrp.cgi"}, {"queryContains", "action=add"},
                                  {"status", 500}, {"body", "Error: no"}}})}};
    devices[kRefuseInfo]["variants"] = {
        {"answers", json::array({{{"path", "vexo-cgi/basicdeviceinfo.cgi"}, {"status", 500}, {"body", "x"}},
                                 {{"path", "vexo-cgi/param.cgi"}, {"status", 500}, {"body", "x"}}})}};
    sim_ = new DeviceSim({.fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    RegistryStore::SetUp();
    StartJobs(nw::WorkerPoolOptions{.Name = "devices", .Workers = 4});
  }
  using CgiOf = std::function<std::shared_ptr<const nw::quira::cgi::CgiHandler>(
      std::shared_ptr<const nw::quira::cgi::CgiHandler>)>;
  // A registry with the users API (its device client through `wrap`) and
  // the jobs on a pool of that shape, under `root`.
  void StartJobs(nw::WorkerPoolOptions shape, CgiOf wrap = {}, std::optional<nw::Context> root = {}) {
    std::shared_ptr<const nw::quira::cgi::CgiHandler> cgi =
        nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(), auth);
    if (wrap) cgi = wrap(std::move(cgi));
    dv::HandlerDeps deps;
    deps.database = db;
    deps.eventSource = store;
    deps.deviceRepository = repo;
    deps.siteHandler = site;
    deps.authenticationObserver = auth;
    deps.usersHandler = std::make_shared<nw::quira::users::Handler>(cgi);
    registry = dv::Handler::New(std::move(deps));
    pool = std::make_shared<nw::WorkerPool>(std::move(shape));
    ASSERT_TRUE(pool->Start(ctx));
    dv::InspectionOptions o;
    o.Time = time;
    o.RetryPause = 0s;  // no pause on the fake clock
    o.Retries = 2;
    o.ProbeClient = nw::deviceauth::NoProxyShortKeepAliveClientWithHTTPS(1s);
    o.LocalAddresses = *nw::types::AddressBlocks::Parse("127.0.0.3");
    o.Fatal = [](const std::string& m) { ADD_FAILURE() << "raised: " << m; };
    o.Resolver = resolver;
    jobs = dv::deviceJobsHandler::New(*registry, pool, o);
    ASSERT_TRUE(jobs->Start(root.value_or(ctx)));
  }
  void TearDown() override {
    (void)jobs->Stop(5s);
    (void)pool->Stop(5s);
  }

 public:
  static const nw::testing::SimDevice& Sim(Dev d) { return sim_->Device(d); }
  // A stored record at the device's address, with the root credentials.
  static nw::types::Device Stored(Dev d, bool site = true) {
    nw::types::Device r = nwtest::Dev(Sim(d).serial, Sim(d).address);
    r.HTTPPort = Sim(d).http_port;
    r.HTTPSPort = Sim(d).https_port;
    r.ModelName = "VEXO P7101";
    r.Username = "root";
    r.Password = "pass";
    r.IsPartOfSite = site;
    r.NetworkStatus = NetworkStatus::Reachable;
    r.Name = "Entrance";
    return r;
  }
  static nw::discovery::DiscoveredDevice Report(Dev d) {
    return {.Serial = Sim(d).serial, .IP = Sim(d).address, .HTTPPort = Sim(d).http_port,
            .HTTPSPort = Sim(d).https_port, .Protocol = "HTTPScan", .DeviceType = "VEXO", .ModelName = ""};
  }
  void Inspect(const nw::discovery::DiscoveredDevice& report, bool force, bool discovered) {
    jobs->startInspectJob(force, discovered, report);
    ASSERT_TRUE(jobs->WaitIdle(nw::WithTimeout(ctx, 60s).first));
  }
  std::optional<nw::types::Device> Read(const std::string& serial) { return repo->getDevice(serial); }
  // The abort reason logged for the serial, or "".
  std::string AbortReason(const std::string& serial) {
    const std::string prefix = "Inspection job for " + serial + " was aborted: ";
    std::string out;
    for (const auto& m : logs.Messages())
      if (m.rfind(prefix, 0) == 0) out = m.substr(prefix.size());
    return out;
  }
  bool DeviceHasAccount(Dev d, const std::string& user) {
    return sim_->State(Sim(d).serial).dump().find("\"" + user + "\"") != std::string::npos;
  }

  nwtest::LogCapture logs;
  std::shared_ptr<nwtest::FakeTime> time =
      std::make_shared<nwtest::FakeTime>(nw::FromUnixNano(1767616200LL * 1000000000LL));  // 2026-01-05 12:30 UTC
  std::shared_ptr<nw::WorkerPool> pool;
  std::shared_ptr<dv::deviceJobsHandler> jobs;
  std::shared_ptr<dv::ReverseResolver> resolver;  // none: the system's
  const nw::Context ctx = nw::Context::Background();
  static DeviceSim* sim_;
};

DeviceSim* Inspection::sim_ = nullptr;

TEST_F(Inspection, ScenarioTable) {
  struct Case {
    const char* name;
    Dev dev;
    std::function<void(Inspection&)> arrange;
    bool force, discovered;
    std::string abort;  // "" when the job was not aborted
    std::function<void(Inspection&, const std::optional<nw::types::Device>&)> check;
  };
  const Case cases[] = {
      {"site device gets the service account", kSite, [](Inspection& t) { t.Put(Stored(kSite)); }, true, false, "",
       [](Inspection& t, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(nw::types::String(r->Username), "VexoDeviceMgmt");
         EXPECT_EQ(nw::types::String(r->Password).size(), 8u);
         EXPECT_EQ(r->HasNwSpecificCredentials, true);
         EXPECT_EQ(r->CredentialsStatus, true);
         EXPECT_EQ(r->HasDefaultPassword, false);
         EXPECT_EQ(r->IsRootPasswordNotSet, false);
         EXPECT_EQ(r->NetworkStatus, NetworkStatus::Reachable);
         EXPECT_EQ(nw::types::String(r->ModelName), "VEXO P7101");
         EXPECT_EQ(r->IsSupported, true);
         EXPECT_EQ(nw::types::String(r->PresentationURL), Sim(kSite).HttpsURL());
         EXPECT_EQ(nw::types::String(r->Name), "Entrance");
         ASSERT_TRUE(r->Users);
         EXPECT_FALSE(r->Users->empty());
         EXPECT_TRUE(std::is_sorted(r->Users->begin(), r->Users->end(),
                                    [](const auto& a, const auto& b) { return a.Username < b.Username; }));
         EXPECT_TRUE(t.DeviceHasAccount(kSite, "VexoDeviceMgmt"));
         // The thumbnail of 12:30 and the memory card.
         ASSERT_TRUE(r->Snapshot);
         auto img = nw::quira::DecodeJPEG(std::string(r->Snapshot->begin(), r->Snapshot->end()));
         ASSERT_TRUE(img);
         EXPECT_EQ(img->Width, 80);
         EXPECT_EQ(img->Height, 60);
         EXPECT_TRUE(r->LastSnapshotTime);
         ASSERT_TRUE(r->SDCards);
         EXPECT_FALSE(r->ExternalIP.value_or("").empty());
       }},
      {"factory password", kFactory,
       [](Inspection& t) {
         auto r = Stored(kFactory);
         r.Password = "wolk";
         t.Put(r);
       },
       true, false, "",
       [](Inspection&, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->HasDefaultPassword, true);
         EXPECT_EQ(nw::types::String(r->Username), "VexoDeviceMgmt");
       }},
      {"setup state ends after step 12", kSetup, [](Inspection& t) { t.Put(Stored(kSetup)); }, true, false, "",
       [](Inspection& t, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->IsRootPasswordNotSet, true);
         EXPECT_FALSE(r->HasDefaultPassword);
         // No request carried credentials.
         for (const auto& q : sim_->Requests(Sim(kSetup).serial)) EXPECT_FALSE(HasHeader(q, "Authorization")) << q;
         (void)t;
       }},
      {"new discovered device that does not answer", kOffline, [](Inspection&) {}, false, true,
       "Aborted since device is not reachable",
       [](Inspection&, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->NetworkStatus, NetworkStatus::NotReachable);
         EXPECT_EQ(nw::types::String(r->PresentationURL), "http://" + Sim(kOffline).address + "/");
         EXPECT_EQ(nw::types::String(r->ModelName), "Unknown");
         EXPECT_EQ(r->HTTPSPort, Sim(kOffline).https_port);
         EXPECT_EQ(r->HTTPPort, Sim(kOffline).http_port);
       }},
      {"hanging device is lost", kHang, [](Inspection& t) { t.Put(Stored(kHang)); }, true, false,
       "Aborted since device is not reachable",
       [](Inspection&, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->NetworkStatus, NetworkStatus::NotReachable);
         EXPECT_EQ(nw::types::String(r->Username), "root");
       }},
      {"wrong credentials: no account, still online", kWrongCreds,
       [](Inspection& t) {
         auto r = Stored(kWrongCreds);
         r.Password = "wrong";
         t.Put(r);
       },
       true, false, "Aborted since we do not have working credentials",
       [](Inspection& t, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->NetworkStatus, NetworkStatus::Reachable);
         EXPECT_EQ(r->CredentialsStatus, false);
         EXPECT_EQ(nw::types::String(r->Password), "wrong");
         EXPECT_FALSE(t.DeviceHasAccount(kWrongCreds, "VexoDeviceMgmt"));
       }},
      {"left the site: the account goes", kLeaving,
       [](Inspection& t) {
         auto r = Stored(kLeaving, false);
         r.Username = "VexoDeviceMgmt";
         r.Password = kServicePassword;
         r.HasNwSpecificCredentials = true;
         r.CredentialsStatus = true;
         t.Put(r);
       },
       true, false, "",
       [](Inspection& t, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Username, std::optional<std::string>(""));
         EXPECT_EQ(r->Password, std::optional<std::string>(""));
         EXPECT_EQ(r->HasNwSpecificCredentials, false);
         EXPECT_FALSE(t.DeviceHasAccount(kLeaving, "VexoDeviceMgmt"));
         // The next inspection has no working credentials.
         t.Inspect(Report(kLeaving), true, false);
         EXPECT_EQ(t.AbortReason(Sim(kLeaving).serial), "Aborted since we do not have working credentials");
       }},
      {"another device answers at the address", kAddressOf,
       [](Inspection& t) {
         auto r = Stored(kAddressOf);
         r.DeviceID = kStranger;
         r.ModelName = "VEXO Q9104";
         t.Put(r);
       },
       true, false, std::string(dv::kAbortOtherDevice),
       [](Inspection& t, const auto&) {
         auto r = t.Read(kStranger);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->NetworkStatus, NetworkStatus::NotReachable);
         EXPECT_EQ(nw::types::String(r->ModelName), "VEXO Q9104");
         EXPECT_EQ(nw::types::String(r->Username), "root");
         EXPECT_FALSE(r->IsRootPasswordNotSet);
         // Nothing the device got carried credentials.
         auto got = sim_->Requests(Sim(kAddressOf).serial);
         EXPECT_FALSE(got.empty());
         for (const auto& q : got) EXPECT_FALSE(HasHeader(q, "Authorization")) << q;
         EXPECT_FALSE(t.Read(Sim(kAddressOf).serial));
       }},
      {"discovered device outside the site", kDiscovered, [](Inspection&) {}, false, true,
       "Aborted since we do not have working credentials",
       [](Inspection&, const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->NetworkStatus, NetworkStatus::Reachable);
         EXPECT_EQ(nw::types::String(r->ModelName), "VEXO P7101");
         EXPECT_EQ(nw::types::String(r->DeviceType), "VEXO");
         EXPECT_EQ(r->HTTPSStatus, nw::types::HTTPSStatus::Supported);
         EXPECT_FALSE(r->Username);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    std::string serial = c.dev == kAddressOf ? std::string(kStranger) : Sim(c.dev).serial;
    auto report = Report(c.dev);
    report.Serial = serial;
    Inspect(report, c.force, c.discovered);
    EXPECT_EQ(AbortReason(serial), c.abort);
    c.check(*this, Read(serial));
  }
}

// The device client of the users API, which ends the jobs' context once
// the device has answered an account's removal.
class CancelAfterRemove : public nw::quira::cgi::CgiHandler {
 public:
  CancelAfterRemove(std::shared_ptr<const nw::quira::cgi::CgiHandler> inner, std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  nw::Result<std::string> GetTextRequest(const nw::Context& c, std::chrono::nanoseconds t, const nw::quira::Device& d,
                                         std::string_view path) const override {
    auto r = inner_->GetTextRequest(c, t, d, path);
    if (r && path.find("action=remove") != std::string_view::npos) cancel_();
    return r;
  }
  nw::Result<std::string> PostTextRequest(const nw::Context& c, std::chrono::nanoseconds t, const nw::quira::Device& d,
                                          std::string_view path, std::string body) const override {
    bool remove = body.find("action=remove") != std::string::npos;
    auto r = inner_->PostTextRequest(c, t, d, path, std::move(body));
    if (r && remove) cancel_();
    return r;
  }
  nw::Result<nw::quira::cgi::Answer> Send(nw::httpclient::Request q, std::chrono::nanoseconds t,
                                          const nw::quira::Device& d) const override {
    return inner_->Send(std::move(q), t, d);
  }
  nw::Result<nw::httpclient::Response> SendUnauthenticated(nw::httpclient::Request q, std::chrono::nanoseconds t) const override {
    return inner_->SendUnauthenticated(std::move(q), t);
  }

 private:
  std::shared_ptr<const nw::quira::cgi::CgiHandler> inner_;
  std::function<void()> cancel_;
};

// A stop that lands right after the device deleted the service account:
// the stored record no longer names the deleted account.
TEST_F(Inspection, AStopAfterTheServiceAccountsDeleteLeavesItsCredentialsCleared) {
  (void)jobs->Stop(5s);
  (void)pool->Stop(5s);
  auto [root, cancel] = nw::WithCancel(ctx);
  StartJobs(nw::WorkerPoolOptions{.Name = "devices", .Workers = 2},
            [cancel](auto inner) { return std::make_shared<CancelAfterRemove>(std::move(inner), cancel); }, root);
  auto r = Stored(kLeftCancel, false);
  r.Username = "VexoDeviceMgmt";
  r.Password = kServicePassword;
  r.HasNwSpecificCredentials = true;
  r.CredentialsStatus = true;
  Put(r);
  Inspect(Report(kLeftCancel), true, false);
  EXPECT_EQ(AbortReason(Sim(kLeftCancel).serial), "Cancelled while removing service account");
  EXPECT_FALSE(DeviceHasAccount(kLeftCancel, "VexoDeviceMgmt"));
  auto got = Read(Sim(kLeftCancel).serial);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, std::optional<std::string>(""));
  EXPECT_EQ(got->Password, std::optional<std::string>(""));
  EXPECT_EQ(got->HasNwSpecificCredentials, false);
}

TEST_F(Inspection, TheSaveKeepsARenameMadeWhileTheJobRuns) {
  Put(Stored(kSlow));
  jobs->startInspectJob(true, false, Report(kSlow));
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return !sim_->Requests(Sim(kSlow).serial).empty(); }));
  nw::types::Device rename;
  rename.DeviceID = Sim(kSlow).serial;
  rename.Name = "Lobby";
  Put(rename);
  ASSERT_TRUE(jobs->WaitIdle(nw::WithTimeout(ctx, 60s).first));
  auto r = Read(Sim(kSlow).serial);
  ASSERT_TRUE(r);
  EXPECT_EQ(nw::types::String(r->Name), "Lobby");
  EXPECT_EQ(nw::types::String(r->Username), "VexoDeviceMgmt");
}

TEST_F(Inspection, ARefusingDeviceStaysOnlineAndAnAddedAccountIsKept) {
  // The device answers and refuses the account: not a network loss.
  Put(Stored(kRefuseAdd));
  Inspect(Report(kRefuseAdd), true, false);
  EXPECT_EQ(AbortReason(Sim(kRefuseAdd).serial), "Aborted since device is not reachable while checking for service account");
  auto r = Read(Sim(kRefuseAdd).serial);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NetworkStatus, NetworkStatus::Reachable);
  EXPECT_EQ(nw::types::String(r->Username), "root");

  // The account was added, then the job aborted: its password is stored.
  Put(Stored(kRefuseInfo));
  Inspect(Report(kRefuseInfo), true, false);
  EXPECT_EQ(AbortReason(Sim(kRefuseInfo).serial), "Aborted since device is not reachable while retrieving parameters");
  r = Read(Sim(kRefuseInfo).serial);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NetworkStatus, NetworkStatus::Reachable);
  EXPECT_EQ(nw::types::String(r->Username), "VexoDeviceMgmt");
  EXPECT_EQ(r->HasNwSpecificCredentials, true);
  EXPECT_TRUE(DeviceHasAccount(kRefuseInfo, "VexoDeviceMgmt"));
  // The next job finds the account it stored and keeps it.
  const std::string password = nw::types::String(r->Password);
  Inspect(Report(kRefuseInfo), true, false);
  EXPECT_EQ(nw::types::String(Read(Sim(kRefuseInfo).serial)->Password), password);
}

TEST_F(Inspection, OneJobPerSerialAndAForcedStartCancelsTheRunningOne) {
  Put(Stored(kSlow));
  const std::string serial = Sim(kSlow).serial;
  // The simulated devices serve every test of the suite: only requests
  // after this point show that the first job runs.
  const size_t before = sim_->Requests(serial).size();
  jobs->startInspectJob(false, false, Report(kSlow));
  jobs->startInspectJob(false, true, Report(kSlow));
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return sim_->Requests(serial).size() > before; }));
  jobs->startInspectJob(true, false, Report(kSlow));  // returns once the first job is gone
  ASSERT_TRUE(jobs->WaitIdle(nw::WithTimeout(ctx, 60s).first));
  // The last lines of a job come after it left the table.
  const std::string removed = "Device inspection job for " + serial + " was completely done and removed";
  std::vector<std::string> messages;
  auto count = [&](const std::string& m) { return std::count(messages.begin(), messages.end(), m); };
  DeviceSim::WaitFor([&] {
    messages = logs.Messages();
    return count(removed) >= 2;
  });
  EXPECT_EQ(count("Job for " + serial + " is already running and force not specified - Ignored"), 1);
  EXPECT_EQ(count("Job for " + serial + " is already running, but force was specified so we cancel it"), 1);
  EXPECT_EQ(count(removed), 2);
  int cancelled = 0;
  for (const auto& m : messages)
    if (m.rfind("Inspection job for " + serial + " was aborted: Cancelled while", 0) == 0) ++cancelled;
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(nw::types::String(Read(serial)->Username), "VexoDeviceMgmt");
  EXPECT_THAT(jobs->StatisticsLine(), ::testing::MatchesRegex(
                                          "Inspections discovered:1:1:1 started:2:2:2 completed:1:1:1 aborted:1:1:1 "
                                          "maxjobs:1 avgjob:.*"));
}

TEST_F(Inspection, AnUnchangedSiteDeviceReportedAgainCostsNoRequest) {
  Put(Stored(kSite));
  const size_t before = sim_->Requests(Sim(kSite).serial).size();
  Inspect(Report(kSite), false, true);
  EXPECT_EQ(sim_->Requests(Sim(kSite).serial).size(), before);
  EXPECT_FALSE(logs.Has("Device inspection job for " + Sim(kSite).serial + ": Was discovered"));
}

TEST_F(Inspection, PeersReadTheSavedRowAndTheLossRow) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  if (!nwtest::HaveTool("identify")) NW_PEER_MISSING("identify (imagemagick) is not installed");
  int st = 0;
  nwtest::Run("/usr/bin/python3 -c 'import msgpack' 2>&1", &st);
  if (st != 0) NW_PEER_MISSING("python3-msgpack is not installed");

  dv::dailyNetworkLossHandler counter(db, repo, store, {.Time = time, .RecountPeriod = std::chrono::hours(1),
                                                        .CleanUpPeriod = std::chrono::hours(24),
                                                        .Fatal = [](const std::string& m) { ADD_FAILURE() << m; }});
  ASSERT_TRUE(counter.Start(ctx));
  const std::string serial = Sim(kPeers).serial;
  Put(Stored(kPeers));
  Inspect(Report(kPeers), true, false);
  sim_->SetOffline(serial, true);
  Inspect(Report(kPeers), true, false);
  sim_->SetOffline(serial, false);
  EXPECT_EQ(AbortReason(serial), "Aborted since device is not reachable");
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return Read(serial)->DailyNetworkLoss == 1; }));
  (void)counter.Stop();

  const std::string file = dir.File("nodeward.sqlite3");
  // The store stamps the event with the system clock.
  const std::string hour = dv::HourKey(nw::Clock::now());
  EXPECT_EQ(nwtest::Run("sqlite3 " + nwtest::ShellQuote(file) +
                        " 'SELECT device_id, time, counter FROM projection_deviceDailyNetworkLoss'"),
            serial + "|" + hour + "|1\n");
  std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(file) + " " +
                                nwtest::ShellQuote("SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM "
                                                   "\"Device\" WHERE id = '" + serial + "'") +
                                " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  json row = json::parse(out.substr(out.find(' ', out.find(' ') + 1) + 1));
  EXPECT_EQ(row["NetworkStatus"], 1) << row;
  EXPECT_EQ(row["DailyNetworkLoss"], 1) << row;
  EXPECT_EQ(row["Name"], "Entrance") << row;
  EXPECT_EQ(row["Username"], "VexoDeviceMgmt") << row;
  EXPECT_EQ(row["IsPartOfSite"], true) << row;
  // Only what the store, the inspection and the counter write.
  const std::set<std::string> written = {
      "DeviceID", "Version", "IP", "PresentationURL", "ExternalIP", "HTTPPort", "HTTPSPort", "DeviceType",
      "Manufacturer", "ModelName", "ModelNumber", "HardwareID", "FirmwareVersion", "ModelDescription",
      "SSDPFriendlyName", "BonjourFriendlyName", "Name", "Hostname", "NetworkStatus", "Username", "Password",
      "IsRootPasswordNotSet", "CredentialsStatus", "HasNwSpecificCredentials", "FactoryDefaulted",
      "HasDefaultPassword", "Snapshot", "LastSnapshotTime", "DailyNetworkLoss", "IsPartOfSite", "SystemOnChip",
      "HTTPSStatus", "IsSupported", "Users", "SDCards"};
  for (const auto& [key, value] : row.items())
    EXPECT_TRUE(written.count(key) || value.is_null()) << key << " " << value;

  // The thumbnail as a peer sees it.
  auto rec = Read(serial);
  ASSERT_TRUE(rec && rec->Snapshot);
  const std::string jpeg = dir.File("thumb.jpg");
  {
    std::ofstream f(jpeg, std::ios::binary);
    f.write(reinterpret_cast<const char*>(rec->Snapshot->data()), static_cast<std::streamsize>(rec->Snapshot->size()));
  }
  EXPECT_EQ(nwtest::Run("identify -format '%w %h %m' " + nwtest::ShellQuote(jpeg)), "80 60 JPEG");
}

// A fleet larger than the device pool's queue, found in one round: the
// jobs that do not fit wait for room instead of being dropped.
class FleetInspection : public Inspection {
 protected:
  static constexpr int kFleet = 1500;
  static void SetUpTestSuite() {
    fleet_ = new DeviceSim({.fleet = {{"count", kFleet}, {"rootPassword", "pass"}}, .start_timeout = 120s});
  }
  static void TearDownTestSuite() {
    delete fleet_;
    fleet_ = nullptr;
  }
  // Loopback addresses have no names; the system's resolver would still
  // ask the network's DNS for each, and the test is not about that.
  struct NoNames : dv::ReverseResolver {
    nw::Result<std::vector<std::string>> LookupAddr(const nw::Context&, const std::string& ip) override {
      return nw::Err("lookup %s: no name", ip);
    }
  };
  void SetUp() override {
    RegistryStore::SetUp();
    resolver = std::make_shared<NoNames>();
    // The process's device pool: 8 running, 1024 waiting.
    StartJobs(nw::WorkerPoolOptions{.Name = "device", .Workers = 8, .QueueCapacity = 1024});
  }
  static DeviceSim* fleet_;
};

DeviceSim* FleetInspection::fleet_ = nullptr;

TEST_F(FleetInspection, EveryFoundDeviceGetsARecordAfterOneRound) {
  for (int i = 0; i < kFleet; ++i) {
    const auto& d = fleet_->Device(i);
    jobs->startInspectJob(false, true,
                          {.Serial = d.serial, .IP = d.address, .HTTPPort = d.http_port, .HTTPSPort = d.https_port,
                           .Protocol = "HTTPScan", .DeviceType = "VEXO", .ModelName = ""});
  }
  ASSERT_TRUE(jobs->WaitIdle(nw::WithTimeout(ctx, 300s).first)) << "the jobs of the round did not end";
  int missing = 0;
  for (int i = 0; i < kFleet; ++i)
    if (!Read(fleet_->Device(i).serial)) ++missing;
  EXPECT_EQ(missing, 0);
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("was not started"), std::string::npos) << m;
}

TEST_F(Inspection, ForcedRefreshOfAnUnknownSerialWritesNothing) {
  nw::discovery::DiscoveredDevice report;
  report.Serial = "ACCC8E00EEEE";
  Inspect(report, true, false);
  EXPECT_EQ(AbortReason("ACCC8E00EEEE"), std::string(dv::kAbortNotInDB));
  EXPECT_FALSE(Read("ACCC8E00EEEE"));
}

}  // namespace
