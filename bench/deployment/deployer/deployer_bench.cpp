// 1000 site devices join in one burst (one commit each) while the deployer
// follows the store: time until every device has its three fixed-policy
// connections, its managed apps and its desired apps, with the peak thread
// count and the resident memory growth. The reference, in the same run: the
// same burst into a store with the policy engine running and the deployer's
// observers not started.
//
// The devices are records only (not reachable, so no device is called); the
// software-delivery service is an in-process answer with one app for the
// model.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <fstream>
#include <string>
#include <thread>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "httpclient/http.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "policies/policy/handler.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/policy_connections.hpp"
#include "util/clock.hpp"

namespace {

using nw::types::Device;
using nw::types::Policy;
namespace dsd = nw::devicesoftwaredeployer;

int kDevices = 1000;

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    std::getline(in, k);
  }
  return 0;
}

// Samples the thread count until stopped; the sampler itself is left out.
struct ThreadPeak {
  ThreadPeak() : t([this] {
      while (!stop) {
        long n = StatusField("Threads:") - 1;
        if (n > peak) peak = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~ThreadPeak() {
    stop = true;
    t.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread t;
};

Device MakeDevice(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "ACCC8E%06X", i);
  Device d;
  d.DeviceID = id;
  d.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  d.PresentationURL = "http://" + *d.IP + "/";
  d.HardwareID = "7A1";
  d.FirmwareVersion = "10.12.0";
  d.IsPartOfSite = true;
  return d;
}

std::shared_ptr<const nw::httpclient::Client> SoftwareDelivery() {
  auto rt = nw::httpclient::RoundTripperFunc([](nw::httpclient::Request& req) -> nw::Result<nw::httpclient::Response> {
    if (req.URL.ends_with("/get-device-sw-info-v1"))
      return nw::httpclient::MakeResponse(
          200, R"({"models":{"7A1":{"applications":{"10.12.0":["k1"]}}},"applicationMap":{"k1":{"appId":414120,)"
               R"("name":"Diagnostics","version":"1.2","urlToBin":"https://dl.test/d","apiKeyToBin":"k","hash":"h"}}})");
    return nw::httpclient::MakeResponse(200, "[]");
  });
  return std::make_shared<nw::httpclient::Client>(rt);
}

struct Site {
  explicit Site(const std::string& dir) {
    nw::database::SetCurrentProgramDBVersion(40);
    db = nw::database::MustOpenCreateDB(dir);
    store = nw::eventsource::Handler::New(db);
    nw::types::MustAddEntityTypes(*store);
    engine = nw::policy::Handler::New(store, nullptr, nullptr, nullptr, "quaybox");
    // The devices' model, with its releases: no desired-firmware
    // computation waits for it.
    nw::types::DeviceModel m;
    m.HardwareID = "7A1";
    nw::types::FirmwareInfo f;
    f.Version = "11.0.0";
    f.IsLatest = true;
    f.Track = "ACTIVE";
    f.URLToBin = "https://dl.test/11.0.0.bin";
    f.Hash = std::string(64, 'a');
    m.Firmware = nw::types::DeviceModelFirmware{{f}, {}};
    auto tx = store->MustBegin(true);
    tx.MustPut(m);
    tx.MustCommit();
  }
  std::shared_ptr<nw::database::DB> db;
  std::shared_ptr<nw::eventsource::Handler> store;
  std::shared_ptr<nw::policy::Handler> engine;
};

void Burst(nw::eventsource::Handler& store) {
  for (int i = 0; i < kDevices; ++i) {
    auto tx = store.MustBegin(true);
    tx.MustPut(MakeDevice(i));
    tx.MustCommit();
  }
}

// What is missing: devices without managed apps, without desired apps,
// and connections missing from the three policies.
std::string Missing(nw::eventsource::Handler& store, const std::vector<std::string>& policies) {
  auto tx = store.MustBegin(false);
  auto devices = tx.MustValueMap<Device>();
  std::map<std::string, Policy> stored = tx.MustValueMap<Policy>();
  tx.MustRollback();
  size_t managed = 0, desired = 0, connections = 0;
  for (const auto& [id, d] : devices) {
    if (!d.ManagedApplications) ++managed;
    if (!d.DesiredApplications || d.DesiredApplications->empty()) ++desired;
  }
  for (const auto& id : policies) {
    auto p = stored.find(id);
    size_t have = p == stored.end() || !p->second.DeviceConnections ? 0 : p->second.DeviceConnections->size();
    connections += static_cast<size_t>(kDevices) - std::min(have, static_cast<size_t>(kDevices));
  }
  if (devices.size() < static_cast<size_t>(kDevices)) managed += kDevices - devices.size();
  if (managed + desired + connections == 0) return "";
  char out[128];
  std::snprintf(out, sizeof out, "managed %zu desired %zu connections %zu", managed, desired, connections);
  return out;
}

std::string TempDir() {
  char tmpl[] = "/tmp/nwbench-deployer-XXXXXX";
  return ::mkdtemp(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kDevices = std::atoi(argv[1]);
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Warn, {std::make_shared<nw::log::ConsoleLogger>()}));
  const auto ctx = nw::Context::Background();
  using Clock = std::chrono::steady_clock;

  // The reference: the store and the running policy engine.
  double ref = 0;
  {
    Site s(TempDir());
    (void)s.engine->Start(ctx);
    auto begun = Clock::now();
    Burst(*s.store);
    ref = std::chrono::duration<double>(Clock::now() - begun).count();
    (void)s.engine->Stop(std::chrono::seconds(30));
  }

  // The deployer following the burst.
  Site s(TempDir());
  dsd::DeployerParams params;
  params.Site.ID = "3f1c7c36-0d6b-4a3e-9e53-2f8c2b7d6a10";
  params.Track = nw::track::Track("stable");
  params.CloudHTTPClient = SoftwareDelivery();
  params.DesiredAppBatchInterval = std::chrono::milliseconds(50);
  dsd::Options options;
  options.CacheBase = TempDir();
  auto view = dsd::PolicyHandlerOf(s.engine);
  auto dep = dsd::Handler::New(s.db, "https://dsd.test", s.store, view, nullptr, nullptr, true, nullptr, params, options);
  dep->RegisterHandlers(*view);
  (void)s.engine->Start(ctx);
  if (auto r = dep->Start(ctx); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().Message().c_str());
    return 1;
  }
  dep->WaitStarted(ctx);
  // The reaction pool starts one worker and adds more as work waits, up to
  // its bound: those it may add count as the deployer's own.
  const long fixedThreads = StatusField("Threads:") + static_cast<long>(options.ReactionWorkers) - 1;
  const long rssBefore = StatusField("VmRSS:");
  const std::vector<std::string> policies = {dep->OrloRecommendedPolicyID(), std::string(dsd::kUserManagedUVROPolicyID),
                                             std::string(dsd::kSystemManagedUVROPolicyID)};
  double ours = 0;
  long peak = 0;
  {
    ThreadPeak threads;
    auto begun = Clock::now();
    Burst(*s.store);
    for (std::string missing; !(missing = Missing(*s.store, policies)).empty();) {
      if (Clock::now() - begun > std::chrono::minutes(5)) {
        std::fprintf(stderr, "not done after 5 minutes: %s\n", missing.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ours = std::chrono::duration<double>(Clock::now() - begun).count();
    peak = threads.peak;
  }
  const double growth = (StatusField("VmHWM:") - rssBefore) / 1024.0;
  (void)dep->Stop(std::chrono::seconds(30));
  (void)s.engine->Stop(std::chrono::seconds(30));

  std::printf("BENCH deployer join-%d %.2f s reference=%.2f ratio=%.2f goal=<=3\n", kDevices, ours, ref, ours / ref);
  // Every thread of the started deployer counts as fixed: the pool's
  // workers (up to its bound), the observers, the periodic jobs, the batch,
  // the engine. A thread per device or per reaction would exceed it.
  std::printf("BENCH deployer peak-threads %ld threads reference=%ld ratio=%.2f goal=<=1\n", peak, fixedThreads,
              double(peak) / double(fixedThreads));
  std::printf("BENCH deployer rss-growth %.1f MiB reference=100 ratio=%.2f goal=<1\n", growth, growth / 100);
  return 0;
}
