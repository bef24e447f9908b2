// The registry's routines on the fake clock: the discovery timer (1 s, then
// 300 s, runs only with automatic discovery), requested runs, lost marking,
// the site monitor, the one-off scans and their limits, the pacer's spacing
// and the forced refresh. Discovery methods are fakes; inspection requests
// are recorded instead of run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "inventory/devices/fixture.hpp"
#include "inventory/devices/handler.hpp"
#include "inventory/discovery/handler.hpp"
#include "storage/types/site.hpp"
#include "support/eventually.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace dv = nw::devices;
using nw::discovery::DiscoveredDevice;
using nw::types::NetworkStatus;
using namespace std::chrono_literals;

namespace {

struct Request {
  bool force = false;
  bool discovered = false;
  DiscoveredDevice device;
  nw::SteadyTime at;
};

// Waits (in real time, bounded) until `pred` holds.
using nwtest::Eventually;

class Routines : public nwtest::RegistryStore {
 protected:
  void SetUp() override {
    RegistryStore::SetUp();
    dv::HandlerDeps deps;
    deps.database = db;
    deps.eventSource = store;
    deps.deviceRepository = repo;
    deps.siteHandler = site;
    deps.warrantyHandler = warranty;
    deps.authenticationObserver = auth;
    deps.devicePool = std::make_shared<nw::WorkerPool>(nw::WorkerPoolOptions{.Name = "devices", .Workers = 2});
    deps.routines.Time = time;
    deps.routines.IdleWait = idleWait;
    deps.routines.StartInspectJob = [this](bool force, bool discovered, const DiscoveredDevice& d) {
      std::lock_guard l(mu);
      requests.push_back({force, discovered, d, time->Steady()});
    };
    deps.routines.Fatal = [](const std::string& m) { ADD_FAILURE() << "raised: " << m; };
    deps.networkLoss.Fatal = deps.routines.Fatal;
    deps.inspection.Fatal = deps.routines.Fatal;
    pool = deps.devicePool;
    ASSERT_TRUE(pool->Start(ctx));
    registry = dv::Handler::New(std::move(deps));
    nw::discovery::Methods m;
    m.SSDP = [this](const nw::Context&, const nw::discovery::DiscoverCallback& cb) -> nw::Result<void> {
      runs++;
      if (duringRun) duringRun();
      for (const auto& d : found) cb(d);
      return {};
    };
    m.Bonjour = [](const nw::Context&, const nw::discovery::DiscoverCallback&) -> nw::Result<void> { return {}; };
    m.Scan = [this](const nw::Context&, const std::vector<std::string>& ranges,
                    const nw::discovery::DiscoverCallback& cb) -> nw::Result<void> {
      std::lock_guard l(mu);
      scans.push_back(ranges);
      for (const auto& d : scanFinds) cb(d);
      return {};
    };
    registry->SetDiscovery(nw::discovery::Handler::New({.scanRanger = registry, .Time = time, .methods = m}));
  }
  void TearDown() override {
    EXPECT_TRUE(registry->Stop(10s));
    (void)pool->Stop(5s);
  }

  void Start() { ASSERT_TRUE(registry->Start(ctx)); }
  void SetAutomatic(bool on) {
    std::lock_guard l(site->mu);
    site->site.AutomaticDeviceDiscovery = on;
  }
  std::vector<Request> Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  // Waits until the routine has ended `n` runs.
  bool RunsEnded(nw::observable::Stream<bool>& done, int n) {
    int ended = 0;
    auto limit = nw::WithTimeout(ctx, 10s).first;
    while (ended < n) {
      if (!done.WaitChange(limit)) return false;
      if (done.Next()) ++ended;
    }
    return true;
  }
  static DiscoveredDevice Found(const std::string& serial) {
    return {.Serial = serial, .IP = "10.0.0.9", .HTTPPort = 80, .HTTPSPort = 443, .Protocol = "SSDP",
            .DeviceType = "VEXO", .ModelName = "P7101"};
  }

  nw::Nanos idleWait = 24h;  // the pacer stays out of the way unless a test needs it
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<nwtest::FakeWarranty> warranty = std::make_shared<nwtest::FakeWarranty>();
  std::shared_ptr<nw::WorkerPool> pool;
  std::mutex mu;
  std::vector<Request> requests;
  std::vector<std::vector<std::string>> scans;
  std::vector<DiscoveredDevice> found;
  std::vector<DiscoveredDevice> scanFinds;
  std::function<void()> duringRun;
  std::atomic<int> runs{0};
  const nw::Context ctx = nw::Context::Background();
};

TEST_F(Routines, TimedRunsOneSecondAfterStartThenEvery300SecondsWithAutomaticDiscovery) {
  SetAutomatic(true);
  found = {Found("ACCC8E000001")};
  auto done = registry->DiscoverDoneChan().Observe();
  Start();
  ASSERT_TRUE(time->WaitForTimers(2));  // the discovery timer and the pacer's wait
  time->Advance(999ms);
  EXPECT_EQ(runs, 0);
  time->Advance(1ms);
  ASSERT_TRUE(RunsEnded(done, 1));
  EXPECT_EQ(runs, 1);
  // The run handed its device to the inspection: not forced, discovered.
  auto r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].force);
  EXPECT_TRUE(r[0].discovered);
  EXPECT_EQ(r[0].device, Found("ACCC8E000001"));
  // The next one 300 s after the first ended.
  ASSERT_TRUE(time->WaitForTimers(2));
  time->Advance(299s);
  EXPECT_EQ(runs, 1);
  time->Advance(1s);
  ASSERT_TRUE(RunsEnded(done, 1));
  EXPECT_EQ(runs, 2);
}

TEST_F(Routines, WithoutAutomaticDiscoveryOnlyRequestsRunAndTheTimerStillRearms) {
  SetAutomatic(false);
  auto done = registry->DiscoverDoneChan().Observe();
  Start();
  ASSERT_TRUE(time->WaitForTimers(2));
  time->Advance(1s);
  ASSERT_TRUE(time->WaitForTimers(2));  // re-armed without a run
  time->Advance(300s);
  ASSERT_TRUE(time->WaitForTimers(2));
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(registry->Discover(ctx));
  ASSERT_TRUE(RunsEnded(done, 1));
  EXPECT_EQ(runs, 1);
  // The run offered false at its start, then true.
  auto again = registry->DiscoverDoneChan().Observe();
  ASSERT_TRUE(registry->Discover(ctx));
  ASSERT_TRUE(again.WaitChange(nw::WithTimeout(ctx, 10s).first));
  EXPECT_FALSE(again.Next());
  ASSERT_TRUE(again.WaitChange(nw::WithTimeout(ctx, 10s).first));
  EXPECT_TRUE(again.Next());
}

TEST_F(Routines, DiscoverBeforeStartAndAfterStopReturnsAtOnce) {
  EXPECT_FALSE(registry->Discover(ctx));
  Start();
  ASSERT_TRUE(registry->Stop(10s));
  EXPECT_FALSE(registry->Discover(ctx));
  EXPECT_FALSE(registry->DiscoverOnce(ctx, {"10.0.0.0/24"}));
}

TEST_F(Routines, ARunMarksStoredDevicesOutsideTheSiteThatItDidNotFindAsLost) {
  auto keep = nwtest::Dev("ACCC8E000001");  // outside the site, found
  keep.NetworkStatus = NetworkStatus::Reachable;
  auto lost = nwtest::Dev("ACCC8E000002");  // outside the site, not found
  lost.NetworkStatus = NetworkStatus::Reachable;
  lost.Name = "kept name";
  auto local = nwtest::Dev("ACCC8E000003", "127.0.0.3");  // the machine's own device
  local.NetworkStatus = NetworkStatus::Reachable;
  auto member = nwtest::Dev("ACCC8E000004");  // a site device, not found
  member.IsPartOfSite = true;
  member.NetworkStatus = NetworkStatus::Reachable;
  auto gone = nwtest::Dev("ACCC8E000005");  // deleted while the run looks
  gone.NetworkStatus = NetworkStatus::Reachable;
  Put(keep, lost, local, member, gone);
  found = {Found("ACCC8E000001")};
  // Device records cannot be removed through the store; a reset of the
  // database can take one away underneath.
  duringRun = [this] {
    auto r = db->Exec("DELETE FROM \"Device\" WHERE id = ?", {std::string("ACCC8E000005")});
    EXPECT_TRUE(r) << r.error().Message();
  };
  auto done = registry->DiscoverDoneChan().Observe();
  Start();
  ASSERT_TRUE(registry->Discover(ctx));
  ASSERT_TRUE(RunsEnded(done, 1));
  EXPECT_EQ(Read<nw::types::Device>("ACCC8E000001").NetworkStatus, NetworkStatus::Reachable);
  auto l = Read<nw::types::Device>("ACCC8E000002");
  EXPECT_EQ(l.NetworkStatus, NetworkStatus::NotReachable);
  EXPECT_EQ(l.Name, "kept name");  // only the status was written
  EXPECT_EQ(Read<nw::types::Device>("ACCC8E000003").NetworkStatus, NetworkStatus::Reachable);
  EXPECT_EQ(Read<nw::types::Device>("ACCC8E000004").NetworkStatus, NetworkStatus::Reachable);
  // The deleted record was skipped, not raised over, and not brought back.
  auto tx = store->MustBegin(false);
  EXPECT_FALSE(tx.MustExist<nw::types::Device>("ACCC8E000005"));
  tx.MustRollback();
}

TEST_F(Routines, EveryRoundStartsEveryFoundDeviceFromAnotherPlace) {
  for (int i = 1; i <= 5; ++i) found.push_back(Found("ACCC8E00000" + std::to_string(i)));
  auto done = registry->DiscoverDoneChan().Observe();
  Start();
  std::vector<std::string> lasts;
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(registry->Discover(ctx));
    ASSERT_TRUE(RunsEnded(done, 1));
    auto r = Requests();
    ASSERT_EQ(r.size(), 5u * round);
    std::vector<std::string> order;
    for (size_t i = r.size() - 5; i < r.size(); ++i) order.push_back(r[i].device.Serial);
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"ACCC8E000001", "ACCC8E000002", "ACCC8E000003", "ACCC8E000004",
                                                "ACCC8E000005"}));
    // The found order, from another start.
    const size_t at = std::find(order.begin(), order.end(), "ACCC8E000001") - order.begin();
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(order[(at + i) % 5], sorted[i]);
    lasts.push_back(order.back());
  }
  EXPECT_TRUE(lasts[0] != lasts[1] || lasts[1] != lasts[2]) << "the same device was last in every round";
}

TEST_F(Routines, AChangeOfTheSiteAddressRangesStartsARunOtherSiteChangesDoNot) {
  nw::types::Site s;
  s.ID = "site";
  s.Name = "Main";
  Put(s);
  auto done = registry->DiscoverDoneChan().Observe();
  Start();
  // None to one range: a run.
  s.IPRanges = std::vector<nw::types::IPRanges>{{"r1", "office", {"10.1.0.0/24"}}};
  Put(s);
  ASSERT_TRUE(RunsEnded(done, 1));
  // A change elsewhere on the site, then the same ranges written again:
  // nothing. Then another range: the second run.
  s.Name = "Renamed";
  Put(s);
  Put(s);
  s.IPRanges->push_back({"r2", "lab", {"10.2.0.0/24"}});
  Put(s);
  ASSERT_TRUE(RunsEnded(done, 1));
  EXPECT_EQ(runs, 2);
}

TEST_F(Routines, OneOffScansCheckTheirRangesFirst) {
  Start();
  struct Case {
    std::vector<std::string> ranges;
    bool queued;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {{"10.0.0.0/16"}, false, "ip range count is larger than allowed (25600)"},
      {{"10.0.0.0/24", "10.0.300.0/24"}, false, "unable to parse subrange 10.0.300.0/24"},
      {{"10.0.0.0/24"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nw::Sprintf("%v", c.ranges));
    auto r = registry->DiscoverOnce(ctx, c.ranges);
    EXPECT_EQ(static_cast<bool>(r), c.queued);
    if (!r) {
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      if (c.error.starts_with("ip range count")) {
        EXPECT_TRUE(r.error().Is(nw::types::ErrIPRangeCountTooLarge));
      }
    }
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return scans.size() == 1;
  }));
  EXPECT_EQ(scans[0], std::vector<std::string>{"10.0.0.0/24"});
  ASSERT_TRUE(registry->DiscoverLocalhost(ctx));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return scans.size() == 2;
  }));
  EXPECT_EQ(scans[1], std::vector<std::string>{"127.0.0.3/32"});
  EXPECT_EQ(runs, 0);  // a one-off scan is no discovery run

  // On the caller's thread: the same limit (logged, nothing scanned), and
  // the devices found, each handed to the inspection.
  EXPECT_TRUE(registry->DiscoveryIPRangeReturningDevicesFound(ctx, {"10.0.0.0/16"}).empty());
  scanFinds = {Found("ACCC8E0000AA")};
  auto got = registry->DiscoveryIPRangeReturningDevicesFound(ctx, {"10.0.5.0/24"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Serial, "ACCC8E0000AA");
  std::lock_guard l(mu);
  EXPECT_EQ(scans.size(), 3u);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].discovered);
  EXPECT_FALSE(requests[0].force);
}

TEST_F(Routines, TheRangeQueueHoldsTenScansAndTheNextSenderWaits) {
  // The routine is busy in a run that waits until the test lets it go.
  std::atomic<bool> release{false};
  duringRun = [&] { release.wait(false); };
  Start();
  std::thread requester([&] { EXPECT_TRUE(registry->Discover(ctx)); });
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(registry->DiscoverOnce(ctx, {nw::Sprintf("10.0.%d.0/24", i)}));
  auto [shortCtx, cancel] = nw::WithTimeout(ctx, 50ms);
  EXPECT_FALSE(registry->DiscoverOnce(shortCtx, {"10.0.99.0/24"}));  // waited, then gave up
  release = true;
  release.notify_all();
  requester.join();
  // The run's own scan of the site's ranges, then the ten queued ones in
  // order.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return scans.size() == 11;
  }));
  std::lock_guard l(mu);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(scans[i + 1], std::vector<std::string>{nw::Sprintf("10.0.%d.0/24", i)});
}

TEST_F(Routines, ForcedRefresh) {
  auto a = nwtest::Dev("ACCC8E000001");
  auto b = nwtest::Dev("ACCC8E000002");
  b.IsPartOfSite = true;
  Put(a, b);
  Start();
  // The pacer hands the site device over too (not forced): only forced
  // requests count here.
  auto forcedOnly = [this] {
    auto all = Requests();
    std::erase_if(all, [](const Request& q) { return !q.force; });
    return all;
  };
  registry->forceRefreshDevices(std::vector<std::string>{});
  EXPECT_TRUE(forcedOnly().empty());
  registry->forceRefreshDevices(std::nullopt);  // every stored device, site or not
  auto r = forcedOnly();
  ASSERT_EQ(r.size(), 2u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(r[i].force);
    EXPECT_FALSE(r[i].discovered);
    DiscoveredDevice only;
    only.Serial = i ? "ACCC8E000002" : "ACCC8E000001";
    EXPECT_EQ(r[i].device, only);
  }
}

class Pacer : public Routines {
 protected:
  void SetUp() override {
    idleWait = 10s;
    Routines::SetUp();
  }
  void PutSiteDevices(int n) {
    auto tx = store->MustBegin(true);
    for (int i = 0; i < n; ++i) {
      auto d = nwtest::Dev(nw::Sprintf("ACCC8E%06X", i));
      d.IsPartOfSite = true;
      tx.MustPut(d);
    }
    tx.MustCommit();
  }
  bool RequestsReach(size_t n) {
    return Eventually([&] { return Requests().size() >= n; });
  }
};

struct PacerCase {
  int devices;
  nw::Nanos pause;
};

class PacerSpacing : public Pacer, public ::testing::WithParamInterface<PacerCase> {};

TEST_P(PacerSpacing, SpacesOneSweepOverAMinutePerStartedHundredDevices) {
  const auto& c = GetParam();
  PutSiteDevices(c.devices);
  Start();
  ASSERT_TRUE(RequestsReach(1));
  for (size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(time->WaitForTimers(2));
    time->Advance(c.pause - 1ns);
    EXPECT_EQ(Requests().size(), k);
    time->Advance(1ns);
    ASSERT_TRUE(RequestsReach(k + 1));
  }
  auto r = Requests();
  EXPECT_EQ(r[1].at - r[0].at, c.pause);
  EXPECT_EQ(r[3].at - r[2].at, c.pause);
  EXPECT_FALSE(r[0].force);
  EXPECT_FALSE(r[0].discovered);
  if (c.devices > 1) {
    EXPECT_EQ(r[1].device.Serial, "ACCC8E000001");  // by serial
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PacerSpacing,
                         ::testing::Values(PacerCase{1, 60s}, PacerCase{150, 800ms}, PacerCase{1000, 660ms}));

TEST_F(Pacer, WithoutSiteDevicesLooksAgainEveryTenSecondsAndReportsInternalRecords) {
  Start();
  ASSERT_TRUE(time->WaitForTimers(2));
  auto d = nwtest::Dev("ACCC8E0000B1", "10.0.0.77");
  d.IsPartOfSite = true;
  d.DeviceType = "VEXO";  // no HTTPPort stored
  Put(d);
  time->Advance(9s);
  EXPECT_TRUE(Requests().empty());
  time->Advance(1s);
  ASSERT_TRUE(RequestsReach(1));
  EXPECT_EQ(Requests()[0].device, (DiscoveredDevice{.Serial = "ACCC8E0000B1", .IP = "10.0.0.77", .HTTPPort = 80,
                                                    .HTTPSPort = 0, .Protocol = "Internal", .DeviceType = "VEXO",
                                                    .ModelName = ""}));
}

}  // namespace
