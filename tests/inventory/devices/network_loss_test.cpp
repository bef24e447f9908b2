// The daily network-loss counter on a real event store and database, with
// the fake clock driven across hour boundaries, in three process zones that
// must give equal counts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "inventory/devices/fixture.hpp"
#include "inventory/devices/network_loss.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace dv = nw::devices;
using namespace std::chrono_literals;
using nw::types::NetworkStatus;

namespace {

// Polls `f` until it holds or `limit` passes (the counter's loop runs on a
// thread of its own).
template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using nwtest::Utc;

class NetworkLoss : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    zone.emplace(GetParam());
    nw::database::SetCurrentProgramDBVersion(40);
    db = nw::database::MustOpenCreateDB(dir.path);
    nw::eventsource::HandlerOptions opts;
    opts.Time = time;
    store = nw::eventsource::Handler::New(db, opts);
    nw::types::MustAddEntityTypes(*store);
    repo = std::make_shared<dv::repositoryHandler>(store, std::make_shared<nwtest::FakePolicy>());
    counter = std::make_unique<dv::dailyNetworkLossHandler>(
        db, repo, store, dv::NetworkLossOptions{.Time = time, .RecountPeriod = std::chrono::hours(1),
                                                .CleanUpPeriod = std::chrono::hours(24),
                                                .Fatal = [](const std::string& m) { FAIL() << m; }});
  }
  void TearDown() override {
    if (counter) (void)counter->Stop();
    zone.reset();
  }

  void Put(const nw::types::Device& d) {
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // Writes the status and waits until the counter has handled the event.
  void SetStatus(const std::string& serial, NetworkStatus s) {
    uint64_t before = counter->Handled();
    int was = Value(serial);
    nw::types::Device d;
    d.DeviceID = serial;
    d.NetworkStatus = s;
    // Something else changes too, so that a write that keeps the status is
    // still an event (as a later inspection's is).
    d.Comment = std::to_string(++writes);
    Put(d);
    // The write itself, and the counter's own write when the value moved:
    // a loss of a site device moves it, and the counter's write of it may
    // come after the first event is handled (a slow, sanitized build).
    WaitUntil([&] { return counter->Handled() > before; }, 5s);
    if (s == NetworkStatus::NotReachable) WaitUntil([&] { return Value(serial) != was; }, 1s);
  }
  int Value(const std::string& serial) {
    auto d = repo->getDevice(serial);
    return d && d->DailyNetworkLoss ? *d->DailyNetworkLoss : -1;
  }
  std::string Rows() {
    auto tx = db->MustBegin(false);
    auto rows = tx.Query(
        "select device_id || ':' || time || ':' || counter from projection_deviceDailyNetworkLoss order by 1");
    std::string out;
    for (const auto& v : *rows) out += v.Text() + " ";
    tx.MustRollback();
    return out;
  }
  nw::types::Device Site(const std::string& serial) {
    auto d = nwtest::Dev(serial);
    d.IsPartOfSite = true;
    d.NetworkStatus = NetworkStatus::Reachable;
    d.DailyNetworkLoss = 0;
    return d;
  }
  // Moves the clock to `t` and lets the hourly recount run when a period
  // ends on the way.
  void AdvanceTo(nw::TimePoint t) {
    auto d = t - time->Now();
    time->Advance(std::chrono::duration_cast<nw::Nanos>(d));
  }

  int writes = 0;
  std::optional<nwtest::ScopedZone> zone;
  nwtest::TempDir dir;
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>(Utc(2024, 3, 15, 10, 15));
  std::shared_ptr<nw::database::DB> db;
  std::shared_ptr<nw::eventsource::Handler> store;
  std::shared_ptr<dv::repositoryHandler> repo;
  std::unique_ptr<dv::dailyNetworkLossHandler> counter;
  const nw::Context ctx = nw::Context::Background();
};

TEST_P(NetworkLoss, LossesCountPerHourAndLeaveTheWindowAfter24Hours) {
  Put(Site("ACCC8E000001"));
  Put(Site("ACCC8E000002"));
  auto outside = nwtest::Dev("ACCC8E000003");
  outside.NetworkStatus = NetworkStatus::Reachable;
  outside.DailyNetworkLoss = 7;
  Put(outside);
  // A device created lost does not count.
  auto createdLost = Site("ACCC8E000004");
  createdLost.NetworkStatus = NetworkStatus::NotReachable;
  Put(createdLost);
  ASSERT_TRUE(counter->Start(ctx));
  EXPECT_EQ(Value("ACCC8E000003"), 7);  // outside the site: not recounted

  // Lost at 10:15 UTC, back, lost again at 11:05.
  SetStatus("ACCC8E000001", NetworkStatus::NotReachable);
  EXPECT_EQ(Value("ACCC8E000001"), 1);
  // Staying lost counts once.
  SetStatus("ACCC8E000001", NetworkStatus::NotReachable);
  SetStatus("ACCC8E000001", NetworkStatus::Reachable);
  AdvanceTo(Utc(2024, 3, 15, 11, 5));
  SetStatus("ACCC8E000001", NetworkStatus::NotReachable);
  EXPECT_EQ(Value("ACCC8E000001"), 2);
  // A further loss in the same hour counts too.
  SetStatus("ACCC8E000002", NetworkStatus::NotReachable);
  SetStatus("ACCC8E000002", NetworkStatus::Reachable);
  SetStatus("ACCC8E000002", NetworkStatus::NotReachable);
  EXPECT_EQ(Value("ACCC8E000002"), 2);
  // Outside the site a loss does not count.
  SetStatus("ACCC8E000003", NetworkStatus::NotReachable);
  EXPECT_EQ(Value("ACCC8E000003"), 7);
  EXPECT_EQ(Value("ACCC8E000004"), 0);
  EXPECT_EQ(Rows(), "ACCC8E000001:2024031510:1 ACCC8E000001:2024031511:1 ACCC8E000002:2024031511:2 ");

  // The next day: at 10:30 hour 10 has left the window, at 11:30 hour 11.
  counter->updateDevices();
  EXPECT_EQ(counter->dailyNetworkLossCounter("ACCC8E000001"), 2);
  AdvanceTo(Utc(2024, 3, 16, 10, 30));
  EXPECT_EQ(counter->dailyNetworkLossCounter("ACCC8E000001"), 1);
  counter->updateDevices();
  EXPECT_EQ(Value("ACCC8E000001"), 1);
  EXPECT_EQ(Value("ACCC8E000002"), 2);
  AdvanceTo(Utc(2024, 3, 16, 11, 30));
  counter->updateDevices();
  EXPECT_EQ(Value("ACCC8E000001"), 0);
  EXPECT_EQ(Value("ACCC8E000002"), 0);
  EXPECT_EQ(Value("ACCC8E000003"), 7);

  // The clean-up keeps the cut-off hour and later.
  counter->deleteOldRecords();
  EXPECT_EQ(Rows(), "ACCC8E000001:2024031511:1 ACCC8E000002:2024031511:2 ");
  AdvanceTo(Utc(2024, 3, 16, 12, 0));
  counter->deleteOldRecords();
  EXPECT_EQ(Rows(), "");
}

TEST_P(NetworkLoss, TheHourlyRecountRunsOnTheClock) {
  Put(Site("ACCC8E000001"));
  ASSERT_TRUE(counter->Start(ctx));
  SetStatus("ACCC8E000001", NetworkStatus::NotReachable);
  EXPECT_EQ(Value("ACCC8E000001"), 1);
  // 24 hourly recounts later the loss has left the window.
  for (int h = 0; h < 25; ++h) {
    ASSERT_TRUE(time->WaitForTimers(2));
    time->Advance(1h);
  }
  WaitUntil([&] { return Value("ACCC8E000001") == 0; }, 5s);
  EXPECT_EQ(Value("ACCC8E000001"), 0);
}

TEST_P(NetworkLoss, ARecountWritesOnlyTheCounter) {
  Put(Site("ACCC8E000001"));
  ASSERT_TRUE(counter->Start(ctx));
  SetStatus("ACCC8E000001", NetworkStatus::NotReachable);
  // A rename after the loss survives every recount.
  auto renamed = Site("ACCC8E000001");
  renamed.Name = "Gate";
  renamed.NetworkStatus.reset();
  renamed.DailyNetworkLoss.reset();
  Put(renamed);
  AdvanceTo(time->Now() + 25h);
  counter->updateDevices();
  auto d = repo->getDevice("ACCC8E000001");
  ASSERT_TRUE(d);
  EXPECT_EQ(nw::types::String(d->Name), "Gate");
  EXPECT_EQ(d->DailyNetworkLoss, 0);
}

INSTANTIATE_TEST_SUITE_P(Zones, NetworkLoss, ::testing::Values("UTC", "Asia/Kolkata", "America/New_York"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
