// The provisioned start-up frame. On a test site the organisation CA
// certificate is missing, so the cloud side stays off and says nothing,
// while the site handler, the system log, the policy engine and the
// catalogue start. On a site provisioned into the simulated cloud every
// cloud sender of this build is seen at work there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <mutex>
#include <random>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "app/device_wiring.hpp"
#include "app/program.hpp"
#include "app/provisioned.hpp"
#include "remote/webrtcsignaling/harness.hpp"
#include "cloudlink/provisioning/fixture.hpp"
#include "cloudlink/site/handler.hpp"
#include "cloudlink/userevents/event.hpp"
#include "host/telemetry/telemetry.hpp"
#include "httpclient/curl_transport.hpp"
#include "remote/edgelinkws/handler.hpp"
#include "storage/types/logentry.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/sanitizers.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A site whose listeners are on ports of the test's own: another nodeward
// on the machine (one that scripts/run started, say) holds the default ones.
class OwnPorts : public nw::provisioning::testing::StoreFixture {
 protected:
  void SetUp() override {
    nw::config::FileConfig file;
    file.Ports.API = nwtest::FreeTCPPort();
    file.Ports.HTTPDiscovery = nwtest::FreeTCPPort();
    cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "nwhost", file, dir.path);
    StoreFixture::SetUp();
  }
  // The device-access proxy's port, for a frame of the test.
  int kelPort = nwtest::FreeTCPPort();
};

class Frame : public OwnPorts {};

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The next stored system-log entry, waiting at most 10 s.
std::optional<nw::types::LogEntry> NextEntry(nw::eventsource::EventStream& entries) {
  for (;;) {
    if (!entries.HasNext() && !entries.WaitChangeFor(std::chrono::seconds(10))) return std::nullopt;
    const auto& ev = entries.Next();
    if (ev.EventOperation == nw::eventsource::eventOperation::Created) return *ev.AfterAs<nw::types::LogEntry>();
  }
}

// Discovery methods that find nothing and count the runs; the registry's
// routines on a clock that stands still, so that only a requested round
// runs and no stored device is inspected.
struct QuietDiscovery {
  void Into(nw::app::ProvisionedFrame& f) {
    f.registryOptions.Time = time;
    auto none = [runs = runs](const nw::Context&, const nw::discovery::DiscoverCallback&) -> nw::Result<void> {
      ++*runs;
      return {};
    };
    f.discoveryMethods.SSDP = none;
    f.discoveryMethods.Bonjour = none;
    f.discoveryMethods.Scan = [](const nw::Context&, const std::vector<std::string>&,
                                 const nw::discovery::DiscoverCallback&) -> nw::Result<void> { return {}; };
  }
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

TEST_F(Frame, ATestSiteSkipsTheCloudSideAndReachesTheEnd) {
  auto prov = Make();
  ASSERT_TRUE(prov->ProvisionTestSite("dev"));
  nw::app::Flags flags;
  bool serviceMode = false;
  std::shared_ptr<const nw::cloudenv::Table> cloud =
      std::make_shared<const nw::cloudenv::Table>(nw::cloudenv::Table::Defaults());
  // Nothing may leave the test: every request fails at once.
  auto client = std::make_shared<nw::httpclient::Client>(nw::httpclient::RoundTripperFunc(
      [](nw::httpclient::Request&) -> nw::Result<nw::httpclient::Response> { return nw::Err("offline"); }));
  std::shared_ptr<nw::httpproxy::Handler> proxies;
  std::shared_ptr<nw::quiranew::Quira> devices;
  auto mem = nw::log::MemLogger::New();
  nw::app::ProvisionedFrame f{flags, serviceMode, cfg, db, es, prov, cloud, client, proxies, devices, mem};
  f.state = *prov->GetState();
  f.kelPort = kelPort;
  f.devicePool = std::make_shared<nw::WorkerPool>(nw::WorkerPoolOptions{.Name = "device", .Workers = 2, .QueueCapacity = 8});
  ASSERT_TRUE(f.devicePool->Start(nw::Context::Background()));
  // No public-address request within the test.
  f.siteOptions.RandomSeconds = [](int64_t, int64_t hi) { return hi * 100; };
  f.updateError = "the update check failed";
  QuietDiscovery discovery;
  discovery.Into(f);
  // The LAN announcer as the start-up made it, its sends recorded.
  auto announceTime = std::make_shared<nwtest::FakeTime>();
  std::mutex announcedMu;
  std::vector<std::string> announced;
  f.announcer = nw::nwdiscovery::ServerHandler::NewServerHandler(
      0, nw::app::kKelPort, es->ObserveRealtime<nw::types::Site>(),
      {.Time = announceTime,
       .Transmit = [&](const nw::Context&, const std::string&, int, const std::string& packet) {
         std::lock_guard l(announcedMu);
         announced.push_back(packet);
       }});
  f.announceTime = announceTime;
  auto entries = es->ObserveRealtime<nw::types::LogEntry>();
  nwtest::LogCapture logs;
  {
    nw::app::Steps steps(nw::app::ProvisionedSteps(f));
    ASSERT_TRUE(steps.Start(nw::Context::Background()));
    auto started = steps.Started();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.front(), "read the update track again");
    EXPECT_EQ(started.back(), "log the end of the start-up");

    // The site handler read and refreshed the record: its start count and
    // the version with the track.
    ASSERT_TRUE(f.siteHandler);
    EXPECT_EQ(f.site.ID, "test_org_site_id");
    EXPECT_EQ(f.site.StartCount, 1);
    EXPECT_EQ(f.site.SiteVersion, nw::site::SiteVersionText(nw::mode::kVersion, f.track));
    EXPECT_EQ(f.siteHandler->GetSite().SiteVersion, f.site.SiteVersion);
    // Spans carry the site from here on.
    EXPECT_EQ(nw::telemetry::GetSiteValues().SiteID, "test_org_site_id");
    EXPECT_EQ(nw::telemetry::GetSiteValues().OrganizationID, "test_org_org_id");
    EXPECT_EQ(nw::telemetry::GetSiteValues().CloudEnvironment, "dev");
    nw::telemetry::ResetValues();
    // The site is announced from now on, in a burst 3 s after the switch.
    {
      std::lock_guard l(announcedMu);
      EXPECT_TRUE(announced.empty());
    }
    announceTime->Advance(3s);
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard l(announcedMu);
      return !announced.empty();
    }));
    {
      std::lock_guard l(announcedMu);
      ASSERT_FALSE(announced.empty());
      EXPECT_NE(announced[0].find(R"("id":"test_org_site_id")"), std::string::npos) << announced[0];
      EXPECT_NE(announced[0].find(R"("orgid":"test_org_org_id")"), std::string::npos) << announced[0];
      EXPECT_NE(announced[0].find(R"("kelport":4144)"), std::string::npos) << announced[0];
    }

    // The system log runs: the failed update check first, then what
    // happens to the site afterwards.
    ASSERT_TRUE(f.systemLog);
    auto first = NextEntry(entries);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Why, nw::types::LogEntryWhy::NODEWARD_UPDATE_FAILED);
    nw::types::Site renamed;
    renamed.Name = "renamed";
    ASSERT_TRUE(f.siteHandler->UpdateSite(renamed));
    auto next = NextEntry(entries);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Why, nw::types::LogEntryWhy::SITE_CONFIGURATION_EDITED);
    EXPECT_EQ(f.systemLog->GetLogs(0, 50).Total, 2);
    // The cloud side never starts on a test site.
    EXPECT_FALSE(f.publisher);
    EXPECT_FALSE(f.heartbeat);
    EXPECT_FALSE(f.tasks);
    EXPECT_FALSE(f.entities);
    EXPECT_FALSE(f.logs);
    EXPECT_FALSE(f.cloudPull);
    // Made whether or not the cloud side starts: user events are stored
    // for a later send, the engine and the catalogue run.
    ASSERT_TRUE(f.warranty);
    ASSERT_TRUE(f.userEvents);
    ASSERT_TRUE(f.userEvents->RegisterUserEvents({nw::userevents::NewSiteUpdatedUserEvent("user1")}));
    EXPECT_EQ(f.userEvents->getAllUserEvents()->size(), 1u);
    ASSERT_TRUE(f.policies);
    ASSERT_TRUE(f.catalogue);
    // The deployer made its recommended-firmware policy and keeps it.
    ASSERT_TRUE(f.deployer);
    EXPECT_FALSE(f.deployer->OrloRecommendedPolicyID().empty());
    EXPECT_TRUE(f.deployer->OrloRecommendedPolicyExists());
    EXPECT_EQ(f.deployer->CloudTrack(), f.track.Name());
    // Its fixed app policies, and the app rows of the cloud tasks.
    EXPECT_TRUE(f.deployer->SystemManagedUVROPolicyExists());
    EXPECT_TRUE(f.deployer->UserManagedUVROPolicyExists());
    EXPECT_TRUE(f.deployerViews.appAdder && f.deployerViews.appRemover && f.deployerViews.appRestarter);
    // The device side: the registry reads the stored site devices, the
    // authentication observer follows the site's Basic-authentication
    // setting.
    ASSERT_TRUE(f.registry && f.discovery && f.deviceJobs && f.networkLoss && f.coreSettings);
    {
      nw::types::Device d;
      d.DeviceID = "ACCC8E000002";
      d.IP = "10.0.0.2";
      d.PresentationURL = "http://10.0.0.2/";
      d.IsPartOfSite = true;
      auto tx = es->MustBegin(true);
      tx.MustPut(d);
      tx.MustCommit();
    }
    EXPECT_EQ(f.registry->GetAllSiteDeviceIDs(), std::vector<std::string>{"ACCC8E000002"});
    ASSERT_TRUE(f.authObserver);
    EXPECT_FALSE(f.authObserver->IsBasicAllowed());
    nw::types::Site basic;
    basic.AllowBasicAuth = true;
    ASSERT_TRUE(f.siteHandler->UpdateSite(basic));
    EXPECT_TRUE(Eventually([&] { return f.authObserver->IsBasicAllowed(); }));
    // The registry runs its own scheduler and counter, and its discovery
    // loop takes the API's request: the round's discovery-done value turns
    // false, then true.
    EXPECT_EQ(f.deviceJobs, f.registry->DeviceJobs());
    EXPECT_EQ(f.networkLoss, f.registry->NetworkLoss());
    ASSERT_TRUE(f.deviceAccounts);
    auto done = f.registry->DiscoverDoneChan().Observe();
    auto trigger = nw::app::DiscoveryOf(f.registry);
    ASSERT_TRUE(trigger->DiscoverNow(nw::Context::Background()));
    auto began = done.WaitChangeFor(10s) ? std::optional<bool>(done.Next()) : std::nullopt;
    EXPECT_EQ(began, false);
    auto ended = done.WaitChangeFor(10s) ? std::optional<bool>(done.Next()) : std::nullopt;
    EXPECT_EQ(ended, true);
    EXPECT_EQ(*discovery.runs, 2);  // SSDP and Bonjour, once each
    EXPECT_EQ(nw::app::DiscoverDoneOf(f.registry)->Value(), true);
  }
  // The steps' stop joined the registry's routines: a request finds no
  // loop, and none runs.
  EXPECT_FALSE(nw::app::DiscoveryOf(f.registry)->DiscoverNow(nw::Context::Background()));
  EXPECT_EQ(*discovery.runs, 2);
  (void)f.devicePool->Stop();
  // Stopped in reverse: the system log's and the site handler's threads
  // are joined, so nothing more is stored.
  const auto stored = f.systemLog->GetLogs(0, 50).Total;
  EXPECT_GE(stored, 2);
  nw::types::Site again;
  again.Name = "again";
  ASSERT_TRUE(f.siteHandler->UpdateSite(again));
  EXPECT_EQ(f.systemLog->GetLogs(0, 50).Total, stored);
  EXPECT_FALSE(f.orgCA);
  EXPECT_FALSE(f.serverTLS);
  EXPECT_FALSE(f.dsdBaseURL.empty());
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "Test site with empty organization CA certificate").size(), 1u);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "Unable to obtain cloud TLS certificates").size(), 1u);
  EXPECT_TRUE(logs.Has("Controller is provisioned in \"dev\" and on track"));
  // The dispatchers were launched from the table; rows whose workers this
  // build lacks say so.
  ASSERT_TRUE(f.dispatchers);
  EXPECT_EQ(f.dispatchers->Rows().size(), 18u);
  EXPECT_FALSE(logs.Has("not in this build: launch the task dispatchers"));
  EXPECT_TRUE(logs.Has("Policy handler was started"));
  EXPECT_TRUE(logs.Has("Started devicemodels handler"));
  for (const char* wired : {"make the policy engine", "make the warranty handler", "start the policy engine and the deployer",
                            "make and start the device model catalogue", "make the device authentication observer",
                            "make the device API handlers", "make and start the device registry",
                            "make the device-account handler",
                            "the device registry's routines: the discovery loop, the inspection triggers and the site pacer",
                            "make the core settings and register their handlers",
                            "make the task service, the user-event handler and the user-connection handler"})
    EXPECT_FALSE(logs.Has(std::string("not in this build: ") + wired)) << wired;
  EXPECT_FALSE(logs.Has("not in this build: serve the local API"));
  EXPECT_FALSE(logs.Has("not in this build: start the cloud side"));
  // Once each, in the order of the steps.
  auto msgs = logs.Messages();
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_FALSE(logs.Has("not in this build: make, initialise and start the site handler"));
  EXPECT_FALSE(logs.Has("not in this build: start the system log"));
  // The banner after the announcement, the status report's first round
  // (with the devices it counted from the store) after the registry.
  EXPECT_LT(at("Set announce message to the provisioned information"), at("Starting ..."));
  EXPECT_FALSE(logs.Has("not in this build: the LAN announcer"));
  EXPECT_TRUE(f.announcer->Stop(5s));
  EXPECT_LT(at("devicesHandler was started"), at("0 total devices, 0 of them added to the NW, 0 of added devices "
                                                 "currently reachable, have access to 0 devices"));
  EXPECT_LT(at("Starting ..."), static_cast<long>(msgs.size()));
  // The deployer's, the device accounts' and the engine's lines, once each
  // and in the order of the steps.
  const std::vector<std::string> deploySteps = {
      "Starting deviceSoftwareDeployer...", "deviceSoftwareDeployer was started",
      "Registered device account password policy handler", "Device account handler was started",
      "Policy handler was started", "Started deviceSoftwareDeployer"};
  for (size_t i = 0; i < deploySteps.size(); ++i) {
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), deploySteps[i]), 1) << deploySteps[i];
    if (i > 0) {
      EXPECT_LT(at(deploySteps[i - 1]), at(deploySteps[i])) << deploySteps[i];
    }
  }
  EXPECT_FALSE(logs.Has("not in this build: start the periodic status report"));
  EXPECT_FALSE(logs.Has("not in this build: log the start-up banner"));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Info, "StartedNW: 3.272.0, nwhost, ").size(), 1u);
}

namespace {

constexpr const char* kOrg = "0d4f6a8c-1e3b-4c5d-8e7f-9a0b1c2d3e4f";
constexpr const char* kSite = "7a2c4e6f-8b1d-4f3a-9c5e-6d7f8a9b0c1d";
constexpr const char* kTask = "0b7c3a52-6f0e-4b8e-9a51-2d3f4e5a6b01";

// A site provisioned into the simulated cloud by a one-time token, in one
// of its two organisations: one whose ID is a UUID, as the cloud issues
// them, and "org1", whose ID is none.
class CloudFrame : public OwnPorts {
 protected:
  void Provision(const std::string& org, const std::string& site = kSite) {
    auto t = nw::cloudenv::LoadFile(cloud.SettingsFile());
    ASSERT_TRUE(t) << t.error().Message();
    table = std::make_shared<const nw::cloudenv::Table>(*t);
    proxies = nw::httpproxy::Handler::New(cfg);
    client = std::make_shared<nw::httpclient::Client>(
        nw::httpclient::NewCloudClient(proxies->ProxyFunc(), {.ExtraRootCAsPEM = table->TrustAnchorsPEM()}));
    auto h = nw::provisioning::Handler::Create(db, es, cfg, proxies, {.Cloud = table});
    ASSERT_TRUE(h) << h.error().Message();
    prov = *h;
    auto minted = cloud.MintOTP(org, "prod", {{"site", site}});
    auto r = prov->ProvisionWithOTP(nw::Context::Background(), minted["token"], "prod", "", "Lobby");
    ASSERT_TRUE(r) << r.error().Message() << "\n" << cloud.Log();
  }
  // A frame with short periods, so that every sender has sent within the
  // test.
  std::unique_ptr<nw::app::ProvisionedFrame> MakeFrame() {
    auto f = std::make_unique<nw::app::ProvisionedFrame>(nw::app::ProvisionedFrame{
        flags, serviceMode, cfg, db, es, prov, tableRef, client, proxies, devices, mem});
    f->state = *prov->GetState();
    f->kelPort = kelPort;
    f->siteOptions.RandomSeconds = [](int64_t, int64_t hi) { return hi * 100; };
    f->logOptions.Pause = 100ms;
    f->userEventOptions.Period = 100ms;
    f->taskPullOptions.PollingInterval = 100ms;
    f->taskPushOptions.Interval = 100ms;
    f->catalogueOptions.BatchInterval = 100ms;
    auto metrics = std::make_shared<nw::vexometricservice::Options>();
    metrics->StartWait = 0ms;
    metrics->Run.Dir = dir.path;
    f->metricsOptions = metrics;
    // A link of the test's own: the process's link keeps the trust
    // anchors of the first cloud it was used with.
    nw::signaling::LinkOptions link;
    link.ExtraRootsPEM = table->TrustAnchorsPEM();
    f->remoteAccessOptions.SignalingLink =
        nw::remoteaccess::LinkOf(std::make_shared<nw::signaling::Targets>(std::move(link)));
    discovery.Into(*f);
    return f;
  }
  // A device of the site, ACCC8E000001, that the catalogue knows nothing of.
  void PutSiteDevice() {
    nw::types::Device d;
    d.DeviceID = "ACCC8E000001";
    d.IP = "10.0.0.1";
    d.PresentationURL = "http://10.0.0.1/";
    d.IsPartOfSite = true;
    d.HardwareID = "2A1.1";
    d.ModelName = "P7101";
    d.Username = "root";  // the metadata-event streams log in with it
    auto tx = es->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // The key life cycle as the API drives it, with the key registered in
  // the service: remote access enabled and online.
  void EnableRemoteAccess(nw::app::ProvisionedFrame& f) {
    auto pub = f.remoteAccess->ProvisionNewKeys();
    ASSERT_TRUE(pub);
    cloud.Control("POST", "/control/signaling/targets", {{"targetId", kSite}, {"publicKey", *pub}});
    f.remoteAccess->Stop();
    ASSERT_TRUE(f.remoteAccess->EnableKey(*pub));
    f.remoteAccess->Start();
    ASSERT_TRUE(Eventually([&] {
      return f.siteHandler->GetSite().RemoteAccessStatus == nw::types::RemoteAccessStatus::EnabledOnline;
    }));
  }
  // A GraphQL query of a remote user over the edge-link HTTP tunnel: its
  // answer, once complete (or as it stood after the wait).
  json TunnelledQuery() {
    std::string corr = cloud.Control("POST", "/control/signaling/downlink",
                                     {{"targetId", kSite}, {"method", "POST"}, {"url", "query"},
                                      {"headers", {{"Content-Type", {"application/json"}}}},
                                      {"body", R"({"query":"{__typename}"})"}})["correlationId"];
    json answer;
    Eventually([&] {
      answer = cloud.Control("POST", "/control/signaling/responses", {{"correlationId", corr}});
      return answer["complete"].get<bool>();
    });
    return answer;
  }
  json Requests(const std::string& service) { return cloud.Requests(service); }
  std::string SQL(const std::string& query) {
    auto out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) + " " +
                           nwtest::ShellQuote(query));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  nw::testing::CloudSim cloud{{.config = {{"organizations", {{{"id", kOrg}}, {{"id", "org1"}}}}}}};
  nw::app::Flags flags;
  bool serviceMode = false;
  std::shared_ptr<const nw::cloudenv::Table> table;
  const std::shared_ptr<const nw::cloudenv::Table>& tableRef = table;
  std::shared_ptr<nw::httpclient::Client> client;
  std::shared_ptr<nw::httpproxy::Handler> proxies;
  std::shared_ptr<nw::quiranew::Quira> devices;
  std::shared_ptr<nw::provisioning::Handler> prov;
  std::shared_ptr<nw::log::MemLogger> mem = nw::log::MemLogger::New();
  QuietDiscovery discovery;
};

}  // namespace

TEST_F(CloudFrame, EverySenderReachesTheSimulatedCloudAndStopsWithTheFrame) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is missing");
  Provision(kOrg);
  flags.deltapublishtimeoute = 1;
  // A device the catalogue knows nothing of, and a task the cloud waits
  // to hand over.
  PutSiteDevice();
  cloud.Control("PUT", "/control/taskmanager/waiting",
                {{"tasks", {std::string("id: \"") + kTask +
                                "\" group_id: \"5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6\" target_id: \"ACCC8E000001\" "
                                "upgrade_firmware_payload { version: \"11.9.60\" }"}}});
  nw::log::LogEntry line{nw::SystemTime()->Now(), nw::log::LogLevel::Warn, "src/app/test(1)", "a line for the cloud"};
  mem->Log(line);
  nwtest::LogCapture logs;
  auto f = MakeFrame();
  {
    nw::app::Steps steps(nw::app::ProvisionedSteps(*f));
    ASSERT_TRUE(steps.Start(nw::Context::Background()));
    EXPECT_EQ(steps.Started().back(), "log the end of the start-up");
    ASSERT_TRUE(f->orgCA);
    ASSERT_TRUE(f->publisher && f->entities && f->logs && f->cloudPush && f->cloudPull);
    auto checked = [](const json& reqs) -> ::testing::AssertionResult {
      for (const auto& r : reqs)
        if (!r["checks"]["ok"].get<bool>()) return ::testing::AssertionFailure() << r["checks"].dump();
      if (reqs.empty()) return ::testing::AssertionFailure() << "no requests";
      return ::testing::AssertionSuccess();
    };
    // The entity publisher: the site and the device reach ingestion.
    ASSERT_TRUE(Eventually([&] {
      auto e = cloud.State("ingestion")["entities"];
      return e.contains(std::string("Site/") + kSite) && e.contains("Device/ACCC8E000001");
    })) << cloud.State("ingestion").dump();
    EXPECT_TRUE(checked(Requests("ingestion")));
    // The log publisher ships the in-memory log.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& r : Requests("logs"))
        for (const auto& e : r["body"]["logs"])
          if (e["message"] == "a line for the cloud") return true;
      return false;
    }));
    EXPECT_TRUE(checked(Requests("logs")));
    // The pull loop takes the waiting task and stores it.
    ASSERT_TRUE(Eventually([&] { return SQL("SELECT count(*) FROM task WHERE id = '" + std::string(kTask) + "'") == "1"; }));
    EXPECT_EQ(cloud.State("taskmanager")["received"][0]["body"]["organization_id"], kOrg);
    // The catalogue asks the software-delivery service about the device.
    ASSERT_TRUE(Eventually([&] { return !Requests("softwaredelivery").empty(); }));
    // A user event goes to the registry over mutual TLS.
    f->userEvents->RegisterUserEventsLogError({nw::userevents::NewSiteUpdatedUserEvent("user1")});
    ASSERT_TRUE(Eventually([&] { return !Requests("userevents").empty(); }));
    EXPECT_TRUE(checked(Requests("userevents")));
    // The warranty handler registers what it is handed.
    f->warranty->RegisterDevices({"ACCC8E000001"});
    ASSERT_TRUE(Eventually([&] { return !cloud.State("softwaredelivery")["warrantyRequests"].empty(); }));
    EXPECT_TRUE(logs.Has("Started warrantyHandler"));
    EXPECT_TRUE(logs.Has("Started userEventHandler"));
    // The metrics service onboards its plugin key, signed by the site, and
    // asks for the site's opt-in with its own token.
    ASSERT_TRUE(Eventually([&] { return !cloud.State("metricsgw")["received"].empty(); }))
        << cloud.State("metricsgw").dump();
    auto gw = cloud.State("metricsgw");
    ASSERT_EQ(gw["onboardings"].size(), 1u);
    EXPECT_TRUE(gw["onboardings"][0]["failures"].empty()) << gw["onboardings"][0].dump();
    EXPECT_TRUE(gw["received"][0]["jwt"]["ok"].get<bool>()) << gw["received"][0].dump();
    EXPECT_TRUE(std::filesystem::exists(dir.File("VexoMetricsServiceRSA.pem")));
    // The metadata events ask for the site device's schedules over mutual
    // TLS, and are remote access's schedules updater.
    ASSERT_TRUE(Eventually([&] {
      return cloud.State("metadataevents")["fetches"].value("ACCC8E000001", 0) >= 1;
    })) << cloud.State("metadataevents").dump();
    ASSERT_TRUE(f->metadataEvents);
    EXPECT_EQ(f->schedulesUpdater, f->metadataEvents);
    EXPECT_TRUE(f->metadataEvents->Collector()->IsDeviceStarted("ACCC8E000001"));
  }
  // Stopped in reverse: nothing more is sent.
  auto sent = Requests("").size();
  f->userEvents->RegisterUserEventsLogError({nw::userevents::NewSiteUpdatedUserEvent("user2")});
  mem->Log(line);
  std::this_thread::sleep_for(300ms);  // three periods of every sender
  EXPECT_EQ(Requests("").size(), sent);
  // Remote access: the handler is made and started with the link's
  // message handlers in their order; the on-device app's hidden policy
  // exists.
  EXPECT_FALSE(logs.Has("not in this build: the signaling link's message handlers"));
  EXPECT_FALSE(logs.Has("webrtc client has to be set"));
  EXPECT_TRUE(logs.Has("update remote access property on site 0"));
  ASSERT_EQ(f->signalingHandlers.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<nw::edgelink::MessageHandler>(f->signalingHandlers[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<nw::edgelinkws::MessageHandler>(f->signalingHandlers[1]));
  EXPECT_EQ(f->signalingHandlers[2], f->webrtc);
  EXPECT_FALSE(logs.Has("not in this build: the edge-link websocket tunnel"));
  EXPECT_EQ(f->remoteAccessInputs.APIAddress,
            "https://127.0.0.1:" + std::to_string(cfg->GetFileConfig().Ports.API) + "/");
  EXPECT_EQ(f->remoteAccessInputs.KelAddress, "http://127.0.0.1:" + std::to_string(kelPort) + "/");
  ASSERT_TRUE(f->remoteAccessDevices);
  auto appPolicy = f->policies->Get(std::string(nw::remoteaccess::kWebRTCPolicyID));
  ASSERT_TRUE(appPolicy);
  EXPECT_EQ(appPolicy->PolicyName(), "Remote Access Uvro Policy");
  EXPECT_FALSE(logs.Has("not in this build: start remote access"));
  for (const char* gone : {"the entity publisher", "the log publisher", "the cloud task push and pull loops",
                           "the user-event handler", "the warranty handler's cloud side", "the metrics service",
                           "start the metadata events"})
    EXPECT_FALSE(logs.Has(std::string("not in this build: ") + gone)) << gone;
  EXPECT_FALSE(f->metadataEvents->Collector()->IsDeviceStarted("ACCC8E000001"));
}

// The deployer in the frame: a simulated device that the store makes part
// of the site, as the registry does, is connected to the three fixed
// policies, gets the system-managed apps as managed apps, is asked for its
// apps and firmware management status, and its desired apps are asked of
// the simulated cloud within the batch interval.
TEST_F(CloudFrame, TheDeployerTakesASiteDeviceOfTheSimulatedFleet) {
  if (!nwtest::HaveTool("sqlite3") || !nwtest::HaveTool("/usr/bin/python3"))
    NW_PEER_MISSING("sqlite3 or /usr/bin/python3 missing");
  Provision(kOrg);
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  const auto& s = sim.Devices().at(0);
  auto f = MakeFrame();
  f->deployerOptions.Timings.DesiredAppBatchInterval = 200ms;
  nw::app::Steps steps(nw::app::ProvisionedSteps(*f));
  ASSERT_TRUE(steps.Start(nw::Context::Background()));
  ASSERT_TRUE(f->deployer);
  ASSERT_TRUE(f->deployer->WaitStarted(nw::Context::Background()));
  const auto before = Requests("softwaredelivery").size();

  nw::types::Device d;
  d.DeviceID = s.serial;
  d.IP = s.address;
  d.PresentationURL = s.HttpURL();
  d.HardwareID = "7A1";
  d.FirmwareVersion = "10.12.0";
  d.Username = "root";
  d.Password = "pass";
  d.NetworkStatus = nw::types::NetworkStatus::Reachable;
  d.CredentialsStatus = true;
  d.IsPartOfSite = true;
  {
    auto tx = es->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  auto called = [&](const std::string& cgi) {
    for (const auto& r : sim.Requests(s.serial))
      if (r["status"] == 200 && r["path"].get<std::string>().find(cgi) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return called("applications/list.cgi") && called("firmwaremanagement.cgi"); }))
      << sim.Requests(s.serial).dump();
  auto swInfo = [&] {
    size_t n = 0;
    auto all = Requests("softwaredelivery");
    for (size_t i = before; i < all.size(); ++i)
      if (all[i]["path"].get<std::string>().ends_with("/get-device-sw-info-v1")) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return swInfo() >= 1; })) << Requests("softwaredelivery").dump();
  EXPECT_EQ(swInfo(), 1u);
  // The stored records, as another reader sees them.
  auto row = [&](const std::string& table, const std::string& id) {
    int status = 0;
    auto out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) + " " +
                               nwtest::ShellQuote("SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"" +
                                                  table + "\" WHERE id = '" + id + "'") +
                               " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                           &status);
    EXPECT_EQ(status, 0) << out;
    return json::parse(out.substr(out.find(' ', out.find(' ') + 1) + 1));
  };
  ASSERT_TRUE(Eventually([&] { return row("Device", s.serial).contains("ManagedApplications"); }));
  auto system = row("Policy", "ac33d472-afa9-4597-a11e-7d575235b6e8");
  EXPECT_EQ(row("Device", s.serial)["ManagedApplications"], system["Settings"]["ApplicationDeploy"]["Applications"]);
  for (const std::string& id : {f->deployer->OrloRecommendedPolicyID(), std::string("6a9a1665-b8e0-491d-b945-839cf6f13926"),
                               std::string("ac33d472-afa9-4597-a11e-7d575235b6e8")}) {
    bool connected = false;
    const auto policy = row("Policy", id);
    for (const auto& c : policy["DeviceConnections"]) connected |= c["DeviceID"] == s.serial;
    EXPECT_TRUE(connected) << id;
  }
}

// Takes no message: the link needs a handler, which the tunnels and WebRTC
// add at start-up.
class Declining : public nw::signaling::MessageHandler {
 public:
  nw::signaling::Handling HandleMessage(std::string_view) override { return nw::signaling::Handling::Declined(); }
  void OnDisconnect() override {}
  nw::Result<void> Setup(const nw::Context&, std::shared_ptr<nw::signaling::SignalingServiceWriter>,
                         const std::string&, const std::string&) override {
    return {};
  }
};

// Holds a TCP port on every address while it lives, as another program on
// the machine would (a port someone else already holds stays held).
struct HeldPort {
  explicit HeldPort(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST_F(CloudFrame, RemoteAccessLinksTheSiteOnceAKeyIsEnabled) {
  Provision(kOrg);
  PutSiteDevice();
  nwtest::LogCapture logs;
  // The API port is taken: the local API serves on one the system chose,
  // and the tunnels go there.
  HeldPort held(cfg->GetFileConfig().Ports.API);
  auto f = MakeFrame();
  f->webrtcOptions = [](nw::webrtcsignaling::HandlerOptions& o) { o.LocalAddresses = {"127.0.0.1"}; };
  auto open = [&] {
    json state = cloud.State("signaling");
    for (const auto& t : state["targets"])
      if (t["open"].get<bool>()) return t;
    return json();
  };
  {
    nw::app::Steps steps(nw::app::ProvisionedSteps(*f));
    ASSERT_TRUE(steps.Start(nw::Context::Background()));
    ASSERT_TRUE(f->localAPI);
    ASSERT_NE(f->localAPI->Port(), cfg->GetFileConfig().Ports.API);
    ASSERT_TRUE(f->remoteAccess && f->remoteAccessClient && f->uplink);
    EXPECT_EQ(f->remoteAccess->Status(), nw::types::RemoteAccessStatus::Disabled);
    EnableRemoteAccess(*f);
    ASSERT_FALSE(HasFatalFailure());
    json link = open();
    ASSERT_FALSE(link.is_null()) << cloud.State("signaling").dump();
    EXPECT_EQ(link["targetId"], kSite);
    EXPECT_EQ(link["orgId"], kOrg);
    EXPECT_EQ(link["env"], "prod");
    // The library's own lines reach the log through the adapter.
    EXPECT_TRUE(Eventually([&] { return logs.Has(std::string("Target ") + kSite + ", orgId: " + kOrg + " connected"); }));
    // The second-tier syncer's list, kept until the link came up.
    ASSERT_TRUE(Eventually([&] { return !cloud.State("signaling")["secondTierDevices"].empty(); }));
    json lists = cloud.State("signaling")["secondTierDevices"];
    EXPECT_EQ(lists[0]["operation"], "existing");
    EXPECT_EQ(lists[0]["devices"], json({"ACCC8E000001"}));
    // A tunnelled request reaches the local API over the edge-link HTTP
    // tunnel (which takes the API's certificate): the API asks for a token.
    json answer = TunnelledQuery();
    ASSERT_TRUE(answer["complete"].get<bool>()) << answer.dump();
    EXPECT_EQ(answer["status"], 401) << answer.dump();
    // A remote user's session reaches WebRTC signaling: the offer comes
    // back to that client.
    json init = {{"type", "initSession"},
                 {"correlationId", "c-1"},
                 {"data", {{"sessionId", "s1"}, {"sessionRequest", {{"sessionType", "data"}}}}}};
    cloud.Control("POST", "/control/signaling/client", {{"targetId", kSite}, {"clientId", "client-1"}, {"message", init}});
    ASSERT_TRUE(Eventually([&] {
      return !cloud.State("signaling")["clients"].value("client-1", json::array()).empty();
    })) << cloud.State("signaling").dump();
    EXPECT_EQ(f->webrtc->SessionCount(), 1u);
  }
  // The steps' stop ended the link.
  EXPECT_TRUE(Eventually([&] { return open().is_null(); }));
}

// Two hundred remote sessions through the site's own signaling link, each
// ended at a random point (no answer, a bad answer, a replaced session, a
// forged fingerprint, no pair of candidates, the client's close): none is
// left behind, the link still carries an HTTP tunnel request and a new
// session, and the steps still stop in time.
TEST_F(CloudFrame, TwoHundredSessionsEndingAtRandomLeaveTheLinkWorking) {
#ifdef NWTEST_TSAN
  GTEST_SKIP() << "the sessions' connections run in libnice and GLib, which ThreadSanitizer does not see into "
                  "(it reports their own threads' work); the default and AddressSanitizer builds run this";
#endif
  Provision(kOrg);
  auto f = MakeFrame();
  f->webrtcOptions = [](nw::webrtcsignaling::HandlerOptions& o) {
    o.LocalAddresses = {"127.0.0.1"};
    o.Engine.ICECheckingTimeout = 1s;
    o.SetupTimeout = 2s;
  };
  nw::webrtc::Engine remote{nw::webrtc::EngineOptions{}};
  ASSERT_TRUE(remote.Start(nw::Context::Background()));
  struct StopRemote {
    nw::webrtc::Engine& e;
    ~StopRemote() { (void)e.Stop(); }
  } stopRemote{remote};
  namespace wt = nw::webrtcsignaling::testing;
  auto post = [&](const std::string& clientID, const std::string& m) {
    cloud.Control("POST", "/control/signaling/client",
                  {{"targetId", kSite}, {"clientId", clientID}, {"message", json::parse(m)}});
  };
  // What the site sent the client from message `from` on.
  auto sent = [&](const std::string& clientID, size_t from = 0) {
    return cloud.Control("POST", "/control/signaling/client/messages", {{"clientId", clientID}, {"from", from}})["messages"];
  };
  auto offerOf = [&](const std::string& clientID) {
    std::string sdp;
    Eventually([&] {
      for (const auto& m : sent(clientID))
        if (m["data"].contains("sdpOffer")) sdp = m["data"]["sdpOffer"]["sdp"];
      return !sdp.empty();
    });
    return sdp;
  };
  // Both sides' candidates: ours from the messages, the client's posted.
  auto exchange = [&](wt::Client& peer, const std::string& id, const std::string& clientID) {
    for (const auto& c : peer.rec.Candidates()) post(clientID, wt::CandidateMsg(id, c));
    for (const auto& m : sent(clientID)) {
      if (m["data"].contains("candidate")) {
        EXPECT_TRUE(peer.pc->AddICECandidate({m["data"]["candidate"]["candidate"], "", 0}));
      }
    }
  };
  enum Kind { NoAnswer, BadAnswer, Replaced, ForgedFingerprint, NoPair, ClientCloses, kKinds };
  std::mt19937 rng(20261229);
  std::chrono::steady_clock::duration stopTook{};
  {
    nw::app::Steps steps(nw::app::ProvisionedSteps(*f));
    ASSERT_TRUE(steps.Start(nw::Context::Background()));
    ASSERT_TRUE(f->remoteAccess && f->webrtc);
    EnableRemoteAccess(*f);
    ASSERT_FALSE(HasFatalFailure());
    // The clients of the last few sessions stay until their ends have run.
    std::deque<std::unique_ptr<wt::Client>> peers;
    for (int i = 0; i < 200; i++) {
      SCOPED_TRACE(i);
      std::string id = "r" + std::to_string(i), clientID = "c" + std::to_string(i);
      auto kind = static_cast<Kind>(rng() % kKinds);
      post(clientID, wt::InitSession(id));
      if (kind == NoAnswer) continue;
      if (kind == Replaced) {
        post(clientID, wt::InitSession(id));
        continue;
      }
      std::string offer = offerOf(clientID);
      ASSERT_FALSE(offer.empty()) << "no offer for " << id;
      if (kind == BadAnswer) {
        post(clientID, wt::Answer(id, "v=0\r\nm=application 9 DTLS/SCTP\r\n"));
        continue;
      }
      auto peer = std::make_unique<wt::Client>(remote, offer);
      std::string answer = peer->answer;
      if (kind == ForgedFingerprint) {
        auto at = answer.find("a=fingerprint:sha-256 ");
        ASSERT_NE(at, std::string::npos);
        for (size_t k = at + 22; k < answer.size() && answer[k] != '\r'; k++)
          if (answer[k] != ':') answer[k] = answer[k] == '0' ? '1' : '0';
      }
      post(clientID, wt::Answer(id, answer));
      if (kind != NoPair) exchange(*peer, id, clientID);
      if (kind == ClientCloses) {
        ASSERT_TRUE(peer->rec.WaitState(nw::webrtc::PeerConnectionState::Connected)) << peer->rec.StateText();
        peer->pc->Close();
      }
      peers.push_back(std::move(peer));
      if (peers.size() > 8) peers.pop_front();
    }
    ASSERT_TRUE(Eventually([&] { return f->webrtc->SessionCount() == 0; }, 30s)) << f->webrtc->SessionCount();
    peers.clear();
    // The HTTP tunnel over the same link: the local API asks for a token.
    json answer = TunnelledQuery();
    ASSERT_TRUE(answer["complete"].get<bool>()) << answer.dump();
    EXPECT_EQ(answer["status"], 401) << answer.dump();
    // And a new session connects.
    post("c-last", wt::InitSession("last"));
    std::string offer = offerOf("c-last");
    ASSERT_FALSE(offer.empty());
    wt::Client last(remote, offer);
    post("c-last", wt::Answer("last", last.answer));
    exchange(last, "last", "c-last");
    EXPECT_TRUE(last.rec.WaitState(nw::webrtc::PeerConnectionState::Connected)) << last.rec.StateText();
    auto begin = std::chrono::steady_clock::now();
    steps.Stop(nw::app::kStopBound, nw::app::kStepStopBound);
    stopTook = std::chrono::steady_clock::now() - begin;
  }
  EXPECT_LT(stopTook, nw::app::kStopBound + 1s) << "the steps' stop ran past its bound";
}

TEST_F(CloudFrame, ATestLogEntryIsSentAndEndsTheStartUp) {
  Provision(kOrg);
  flags.publish_log = "test entry from the command line";
  nwtest::LogCapture logs;
  auto f = MakeFrame();
  {
    nw::app::Steps steps(nw::app::ProvisionedSteps(*f));
    ASSERT_TRUE(steps.Start(nw::Context::Background()));
    EXPECT_TRUE(f->testPublication);
    auto req = Requests("logs");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_TRUE(req[0]["checks"]["ok"].get<bool>()) << req[0]["checks"].dump();
    EXPECT_EQ(req[0]["body"]["logs"][0]["message"], "test entry from the command line");
    EXPECT_EQ(req[0]["body"]["logs"][0]["caller"], "TEST LOG PUBLISHER");
    // Nothing after it started: no log publisher loop, no task loops.
    EXPECT_FALSE(f->cloudPull);
  }
  EXPECT_FALSE(logs.Has("StartedNW: "));
}

TEST_F(CloudFrame, AnOrganisationIDThatIsNoUUIDRaisesAtTheTaskLoops) {
  Provision("org1");
  auto f = MakeFrame();
  nw::app::Steps steps(nw::app::ProvisionedSteps(*f));
  try {
    (void)steps.Start(nw::Context::Background());
    ADD_FAILURE() << "no raise";
  } catch (const nw::MustError& e) {
    EXPECT_NE(std::string(e.what()).find("org1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(steps.Started().back(), "start the resource watchdog");
  steps.Stop(nw::Nanos::max());
}

// The steps that end the process when what they read cannot serve: the
// service manager restarts it. Each raises with its own text and nothing
// after it starts.
struct RaisingStep {
  const char* name;
  void (*arrange)(const std::function<void(const std::string&)>& sql, nw::app::ProvisionedFrame& f);
  const char* raised;       // the start of the raise's text
  const char* lastStarted;  // the step before the one that raised
};
const RaisingStep kRaisingSteps[] = {
    {"an organisation CA that does not parse",
     [](const auto& sql, nw::app::ProvisionedFrame&) {
       sql("UPDATE bucket SET value = '\"bm90IGEgY2VydGlmaWNhdGU=\"' WHERE key = 'cert.OrgCA'");
     },
     "log.Panic: Could not obtain organization CA certificate, ", "make the device API handlers"},
    {"no software-delivery URL for the environment",
     [](const auto&, nw::app::ProvisionedFrame& f) { f.state.CloudEnv = "mars"; }, "invalid cloudEnvironment mars",
     "make the policy engine"},
    {"no key for the site's signatures",
     [](const auto& sql, nw::app::ProvisionedFrame&) { sql("DELETE FROM bucket WHERE key = 'privateKey.MQTT'"); },
     "digital signature handler not set", "serve the local API"},
};

class RaisingFrame : public CloudFrame, public ::testing::WithParamInterface<RaisingStep> {};

TEST_P(RaisingFrame, RaisesWithItsTextAndStartsNothingAfter) {
  const auto& c = GetParam();
  Provision(kOrg);
  auto f = MakeFrame();
  c.arrange([this](const std::string& q) { (void)SQL(q); }, *f);
  nw::app::Steps steps(nw::app::ProvisionedSteps(*f));
  std::string raised;
  try {
    (void)steps.Start(nw::Context::Background());
  } catch (const std::exception& e) {
    raised = e.what();
  }
  EXPECT_TRUE(raised.starts_with(c.raised)) << "[" << raised << "]";
  ASSERT_FALSE(steps.Started().empty());
  EXPECT_EQ(steps.Started().back(), c.lastStarted);
  steps.Stop(nw::Nanos::max());
}

INSTANTIATE_TEST_SUITE_P(Steps, RaisingFrame, ::testing::ValuesIn(kRaisingSteps),
                         [](const auto& info) { return "case" + std::to_string(info.index); });
