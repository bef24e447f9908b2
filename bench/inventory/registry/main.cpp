// The device registry over a real event store in a temporary folder, with
// fakes for the site, the policy engine and the warranty registration,
// against a block of simulated devices:
//   (1) a one-off scan of the block until every device found is stored;
//   (2) all added to the site with their credentials stored, one forced
//       refresh until every job has completed (service accounts created);
//   (3) a second forced refresh until every job has completed.
// Between the phases it runs `count-command` (the requests the devices
// recorded so far) so that the script can count the requests of (3).
//
//   registry-bench RANGE DEVICES COUNT-COMMAND
// prints: phase1=<s> phase2=<s> phase3=<s> devices=<n> threads=<peak> rss_kb=<peak>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/restart.hpp"
#include "deviceapi/quira/snapshot.hpp"
#include "deviceapi/quira/users.hpp"
#include "host/deviceauth/observer.hpp"
#include "inventory/devices/handler.hpp"
#include "inventory/devices/inspection.hpp"
#include "inventory/discovery/handler.hpp"
#include "storage/database/db.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy_connections.hpp"
#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace dv = nw::devices;

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  return 0;
}

struct Site : dv::SiteHandler {
  nw::types::Site GetSite() override { return {}; }
  int64_t MaxNumberOfAddedDevices() override { return 1000; }
};
struct Warranty : dv::WarrantyHandler {
  void RegisterDevices(std::vector<std::string>) override {}
};
struct Policies : dv::PolicyHandler {
  void CopySitePoliciesToDevice(const std::string&, nw::eventsource::Transaction&) override {}
  void RemovePoliciesFromDevices(const std::vector<std::string>&, nw::eventsource::Transaction&) override {}
};
struct Auth : nw::deviceauth::IAuthenticationObserver {
  void AddChangeCallback(std::function<void(bool)>) override {}
  bool IsBasicAllowed() const override { return false; }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: registry-bench RANGE DEVICES COUNT-COMMAND\n");
    return 2;
  }
  const std::string range = argv[1];
  const int64_t want = std::stoll(argv[2]);
  const std::string countCommand = argv[3];
  char tmpl[] = "/tmp/nw-bench-registry-XXXXXX";
  const std::string dir = mkdtemp(tmpl);

  nw::database::SetCurrentProgramDBVersion(40);
  auto db = nw::database::MustOpenCreateDB(dir);
  auto store = nw::eventsource::Handler::New(db);
  nw::types::MustAddEntityTypes(*store);
  auto repo = std::make_shared<dv::repositoryHandler>(store, std::make_shared<Policies>());
  auto auth = std::make_shared<Auth>();
  auto cgi = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(), auth);

  dv::HandlerDeps deps;
  deps.database = db;
  deps.eventSource = store;
  deps.deviceRepository = repo;
  deps.siteHandler = std::make_shared<Site>();
  deps.warrantyHandler = std::make_shared<Warranty>();
  deps.usersHandler = std::make_shared<nw::quira::users::Handler>(cgi);
  deps.restartHandler = std::make_shared<nw::quira::restart::Handler>(cgi);
  deps.snapshotHandler = std::make_shared<nw::quira::snapshot::Handler>(cgi);
  deps.authenticationObserver = auth;
  deps.inspection.FactoryPassword = "pass";
  auto registry = dv::Handler::New(std::move(deps));
  registry->SetDiscovery(nw::discovery::Handler::New({.scanRanger = registry}));

  std::atomic<bool> done{false};
  std::atomic<long> peakThreads{StatusField("Threads:")};
  std::thread sampler([&] {
    while (!done) {
      peakThreads = std::max(peakThreads.load(), StatusField("Threads:"));
      std::this_thread::sleep_for(5ms);
    }
  });
  const nw::Context ctx = nw::Context::Background();
  if (auto r = registry->Start(ctx); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().Message().c_str());
    return 1;
  }
  auto jobs = registry->DeviceJobs();
  // Stored devices, or those with the service account.
  auto count = [&](bool serviceAccount) {
    auto tx = store->MustBegin(false);
    int64_t n = 0;
    for (const auto& [serial, d] : tx.MustValueMap<nw::types::Device>())
      if (!serviceAccount || nw::types::IsTrue(d.HasNwSpecificCredentials)) ++n;
    tx.MustRollback();
    return n;
  };
  auto waitFor = [&](bool serviceAccount, int64_t n) {
    auto until = std::chrono::steady_clock::now() + 600s;
    while (count(serviceAccount) < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    jobs->WaitIdle(nw::WithTimeout(ctx, 600s).first);
  };

  // (1)
  auto t = std::chrono::steady_clock::now();
  if (auto r = registry->DiscoverOnce(ctx, {range}); !r) {
    std::fprintf(stderr, "scan: %s\n", r.error().Message().c_str());
    return 1;
  }
  waitFor(false, want);
  const double phase1 = Seconds(t);
  std::vector<std::string> serials;
  {
    auto tx = store->MustBegin(false);
    serials = nw::Must(tx.Keys<nw::types::Device>());
    tx.MustRollback();
  }

  // (2) Credentials stored, all added (the addition forces the refresh).
  t = std::chrono::steady_clock::now();
  {
    auto tx = store->MustBegin(true);
    for (const auto& s : serials) {
      nw::types::Device d;
      d.DeviceID = s;
      d.Username = "root";
      d.Password = "pass";
      tx.MustPut(d);
    }
    tx.MustCommit();
  }
  if (auto r = registry->AddDevicesToSiteByDeviceIDs(serials); !r) {
    std::fprintf(stderr, "add: %s\n", r.error().Message().c_str());
    return 1;
  }
  waitFor(true, static_cast<int64_t>(serials.size()));
  const double phase2 = Seconds(t);

  // (3)
  if (std::system((countCommand + " before").c_str()) != 0) return 1;
  const std::string before = jobs->StatisticsLine();
  t = std::chrono::steady_clock::now();
  registry->forceRefreshDevices(serials);
  jobs->WaitIdle(nw::WithTimeout(ctx, 600s).first);
  const double phase3 = Seconds(t);
  if (std::system((countCommand + " after").c_str()) != 0) return 1;

  done = true;
  sampler.join();
  std::fprintf(stderr, "%s\n%s\n", before.c_str(), jobs->StatisticsLine().c_str());
  std::printf("phase1=%.3f phase2=%.3f phase3=%.3f devices=%zu site=%lld threads=%ld rss_kb=%ld\n", phase1, phase2,
              phase3, serials.size(), static_cast<long long>(count(true)),
              peakThreads.load() - 1, StatusField("VmHWM:"));
  (void)registry->Stop(30s);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
