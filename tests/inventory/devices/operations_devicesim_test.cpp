// The registry's operations against simulated devices: storing credentials
// (accepted, refused, unreachable), root passwords for devices in their
// set-up state (and one that refuses), restart and the 4CIF snapshot.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/restart.hpp"
#include "deviceapi/quira/snapshot.hpp"
#include "deviceapi/quira/users.hpp"
#include "inventory/devices/fixture.hpp"
#include "inventory/devices/handler.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace dv = nw::devices;
using nlohmann::json;
using nw::testing::DeviceSim;
using nw::types::Device;
using nw::types::NetworkStatus;
using namespace std::chrono_literals;

namespace {

// The values double as indexes into the simulated fleet. SetUpTestSuite patches entries of the
// device array by them, Sim() looks a device up by them, and SetUp stores one record for each
// value below kCount, so a new kind of device goes before kCount.
enum Dev { kGood, kSetupA, kSetupB, kOffline, kHasRoot, kCount };

// Width and height from a JPEG's first start-of-frame marker.
std::pair<int, int> JPEGSize(const std::string& b) {
  // Starts at 2 to skip the two-byte start-of-image marker. The bound keeps the furthest read, b[i
  // + 8], inside the string, so a truncated image ends the loop.
  for (size_t i = 2; i + 9 < b.size();) {
    if (static_cast<uint8_t>(b[i]) != 0xFF) return {0, 0};
    const uint8_t marker = static_cast<uint8_t>(b[i + 1]);
    // The big-endian segment length counts its own two bytes but not the marker's two, which is
    // why the step below adds 2. A segment of length 16 at offset 2 puts the next marker at offset
    // 20.
    const size_t len = (static_cast<uint8_t>(b[i + 2]) << 8) | static_cast<uint8_t>(b[i + 3]);
    // After marker and length comes one precision byte, then height before width. Height bytes 02
    // 40 give 576 and width bytes 02 C0 give 704, returned as {704, 576}.
    if (marker >= 0xC0 && marker <= 0xC2) {
      int h = (static_cast<uint8_t>(b[i + 5]) << 8) | static_cast<uint8_t>(b[i + 6]);
      int w = (static_cast<uint8_t>(b[i + 7]) << 8) | static_cast<uint8_t>(b[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

// Runs the registry with real CGI, user, restart and snapshot handlers against one simulator
// shared by the suite. A device's state in the simulator therefore carries over between tests,
// while SetUp builds the registry and writes the records again for each. The root-password test
// keeps its device calls to kSetupA, kSetupB and kHasRoot, and the other two tests use kGood and
// kOffline, so their order does not matter.
class OperationsOnDevices : public nwtest::RegistryStore {
 protected:
  static void SetUpTestSuite() {
    json devices = json::array();
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}});
    // The null overrides the fleet-wide password "pass" for the two devices that are to accept a
    // first root password.
    devices[kSetupA]["state"] = {{"setup", true}, {"rootPassword", nullptr}};
    devices[kSetupB]["state"] = {{"setup", true}, {"rootPassword", nullptr}};
    devices[kOffline]["variants"] = {{"offline", true}};
    sim_ = new DeviceSim({.fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    RegistryStore::SetUp();
    auto cgi = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(), auth);
    dv::HandlerDeps deps;
    deps.database = db;
    deps.eventSource = store;
    deps.deviceRepository = repo;
    deps.siteHandler = site;
    deps.authenticationObserver = auth;
    deps.usersHandler = std::make_shared<nw::quira::users::Handler>(cgi);
    deps.restartHandler = std::make_shared<nw::quira::restart::Handler>(cgi);
    deps.snapshotHandler = std::make_shared<nw::quira::snapshot::Handler>(cgi);
    deps.devicePool = std::make_shared<nw::WorkerPool>(nw::WorkerPoolOptions{.Name = "devices", .Workers = 2});
    deps.routines.Time = time;
    // Stands in for the inspection job. It can be called from a pool thread as well as the test's
    // own, hence the lock, and it keeps only the serials of forced inspections.
    deps.routines.StartInspectJob = [this](bool force, bool, const nw::discovery::DiscoveredDevice& d) {
      std::lock_guard l(mu);
      if (force) forced.push_back(d.Serial);
      inspected.notify_all();
    };
    deps.routines.Fatal = [](const std::string& m) { ADD_FAILURE() << "raised: " << m; };
    // Kept because deps is moved into the registry below, and TearDown must stop the pool after
    // the registry.
    pool = deps.devicePool;
    ASSERT_TRUE(pool->Start(ctx));
    registry = dv::Handler::New(std::move(deps));
    ASSERT_TRUE(registry->Start(ctx));
    for (int i = 0; i < kCount; ++i) Put(Stored(static_cast<Dev>(i)));
  }
  void TearDown() override {
    EXPECT_TRUE(registry->Stop(10s));
    (void)pool->Stop(5s);
  }
  static const nw::testing::SimDevice& Sim(Dev d) { return sim_->Device(d); }
  // No record holds a password, which lets the tests read a missing one as "nothing was stored".
  // kOffline is recorded as reachable too, so only contact with the simulator shows that it is
  // down.
  static Device Stored(Dev d) {
    Device r = nwtest::Dev(Sim(d).serial, Sim(d).address);
    r.PresentationURL = Sim(d).HttpURL();
    r.IsPartOfSite = true;
    r.NetworkStatus = NetworkStatus::Reachable;
    r.Name = "Entrance";
    if (d == kSetupA || d == kSetupB) r.IsRootPasswordNotSet = true;
    else r.CredentialsStatus = d == kGood;
    return r;
  }
  std::vector<std::string> Forced() {
    std::lock_guard l(mu);
    return forced;
  }
  Device Now(Dev d) { return Read<Device>(Sim(d).serial); }

  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<nw::WorkerPool> pool;
  std::mutex mu;
  std::condition_variable inspected;
  std::vector<std::string> forced;
  const nw::Context ctx = nw::Context::Background();
  static DeviceSim* sim_;
};

DeviceSim* OperationsOnDevices::sim_ = nullptr;

TEST_F(OperationsOnDevices, StoringCredentialsOnOneDevice) {
  struct Case {
    Dev dev;
    const char* password;
    std::string error;
  };
  // The refused pairs come first, while kGood still has no stored password; the accepted pair
  // would break that check if it ran earlier.
  const Case cases[] = {
      {kGood, "wrong", "invalid supplied credentials for device %s"},
      {kOffline, "pass", "invalid supplied credentials for device %s"},
      {kGood, "pass", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto r = registry->TrySetCredentialsOnDevice(ctx, Sim(c.dev).serial, "root", c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Now(c.dev).Password, c.password);
      EXPECT_EQ(Now(c.dev).Name, "Entrance");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), nw::Sprintf(c.error, Sim(c.dev).serial));
      EXPECT_FALSE(Now(c.dev).Password);  // left as it was
    }
  }
  // Only the stored pair forces an inspection, in the background.
  {
    // The predicate covers an inspection recorded before the wait begins. The block must end
    // before Forced(), which locks the same mutex.
    std::unique_lock l(mu);
    EXPECT_TRUE(inspected.wait_for(l, 10s, [&] { return !forced.empty(); }));
  }
  EXPECT_EQ(Forced(), std::vector<std::string>{Sim(kGood).serial});
}

TEST_F(OperationsOnDevices, RootPasswords) {
  // One device in its set-up state takes the password.
  ASSERT_TRUE(registry->SetDeviceRootPassword(ctx, Sim(kSetupA).serial, "new-root"));
  EXPECT_EQ(Now(kSetupA).Username, "root");
  EXPECT_EQ(Now(kSetupA).Password, "new-root");
  // Two results in one: the outer tells whether the check could be made, the inner whether the
  // device accepted the pair.
  auto works = registry->CheckDeviceCredentials(ctx, "root", "new-root", Now(kSetupA));
  ASSERT_TRUE(works);
  EXPECT_TRUE(*works);
  EXPECT_EQ(Forced(), std::vector<std::string>{Sim(kSetupA).serial});  // in the caller's thread

  // A device that already has one refuses: the refusal is returned and
  // nothing is stored or forced.
  auto refused = registry->SetDeviceRootPassword(ctx, Sim(kHasRoot).serial, "other");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("failed to set root credentials for " + Sim(kHasRoot).serial))
      << refused.error().Message();
  EXPECT_FALSE(Now(kHasRoot).Password);
  EXPECT_EQ(Forced().size(), 1u);

  // On all: only online site devices without a root password are given one.
  {
    auto tx = store->MustBegin(true);
    // A copy of kSetupA's record, flag included, under another serial. Being unreachable is what
    // must keep it from getting a password.
    Device lost = Stored(kSetupA);
    lost.DeviceID = "ACCC8E00DDDD";
    lost.NetworkStatus = NetworkStatus::NotReachable;
    tx.MustPut(lost);
    tx.MustCommit();
  }
  // Succeeds as a whole although kSetupA refuses the new password.
  ASSERT_TRUE(registry->SetDeviceRootPasswordOnAll(ctx, "all-root"));
  EXPECT_EQ(Now(kSetupB).Password, "all-root");
  EXPECT_EQ(Now(kSetupA).Password, "new-root");  // its flag is still set, the device refused
  EXPECT_FALSE(Read<Device>("ACCC8E00DDDD").Password);
  EXPECT_EQ(Now(kGood).Password, std::nullopt);
}

TEST_F(OperationsOnDevices, RestartAndSnapshot) {
  // Stores the pair the simulator accepts, since Stored() leaves the credentials out.
  Put([] {
    Device d = Stored(kGood);
    d.Username = "root";
    d.Password = "pass";
    return d;
  }());
  // The request count so far marks where to start reading, so only requests made by the restart
  // are searched.
  const uint64_t before = sim_->Requests(Sim(kGood).serial).size();
  ASSERT_TRUE(registry->RestartDevice(Sim(kGood).serial));
  auto reqs = sim_->Requests(Sim(kGood).serial, before);
  bool restarted = false;
  for (const auto& r : reqs) restarted |= r["path"].get<std::string>().find("restart.cgi") != std::string::npos;
  EXPECT_TRUE(restarted) << reqs.dump();
  // Back on the network before the snapshot.
  sim_->Control("POST", "/devices/" + Sim(kGood).serial + "/restart", {{"downtimeMs", 0}});
  // Starts as an error so that the loop runs at least once. It allows 100 tries with 50 ms between
  // them, about 5 s plus the time of the calls.
  nw::Result<std::string> jpeg = nw::Err("not tried");
  for (int i = 0; i < 100 && !jpeg; ++i) {
    jpeg = registry->GetLargeSnapshot(ctx, Now(kGood));
    if (!jpeg) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_EQ(JPEGSize(*jpeg), std::make_pair(704, 576));

  auto down = registry->RestartDevice(Sim(kOffline).serial);
  EXPECT_FALSE(down);
}

}  // namespace
