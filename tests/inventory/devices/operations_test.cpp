// The registry's operations without devices: pages and filters, site
// membership with the site maximum, warranty and forced refreshes, imported
// devices, record updates, the refusals of the credential and root-password
// operations, restart of an unknown serial, and the firmware selection.

#include <gtest/gtest.h>

#include <thread>

#include "inventory/devices/fixture.hpp"
#include "inventory/devices/handler.hpp"
#include "support/eventually.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace dv = nw::devices;
using nw::types::Device;
using nw::types::NetworkStatus;
using namespace std::chrono_literals;

namespace {

using nwtest::Eventually;

// Runs the registry on a real event store and worker pool, with fakes for the clock and the
// warranty service and no handlers for users, restart or snapshots. Tests write records straight
// to the store with Put or PutSite, call the registry, then check the returned value, the stored
// record and the side effects: warranty registrations and forced inspections. Inspections are
// recorded from background threads, so tests that expect some poll for them with Eventually.
class Operations : public nwtest::RegistryStore {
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
    deps.routines.StartInspectJob = [this](bool force, bool, const nw::discovery::DiscoveredDevice& d) {
      std::lock_guard l(mu);
      if (force) forced.push_back(d.Serial);
    };
    deps.routines.Fatal = [](const std::string& m) { ADD_FAILURE() << "raised: " << m; };
    // The counter and the inspection get the same handler, so a fatal error in either also fails
    // the running test.
    deps.networkLoss.Fatal = deps.routines.Fatal;
    deps.inspection.Fatal = deps.routines.Fatal;
    // The test keeps its own pointer because deps is moved away below. The pool starts before the
    // registry and stops after it.
    pool = deps.devicePool;
    ASSERT_TRUE(pool->Start(ctx));
    registry = dv::Handler::New(std::move(deps));
    ASSERT_TRUE(registry->Start(ctx));
  }
  void TearDown() override {
    EXPECT_TRUE(registry->Stop(10s));
    (void)pool->Stop(5s);
  }
  std::vector<std::string> Forced() {
    std::lock_guard l(mu);
    return forced;
  }
  // Site devices are numbered from 1 and the others from 501, so both groups can be stored
  // together: PutSite(2, false) writes ACCC8E000501 and ACCC8E000502. Names restart at "cam 1" in
  // each group.
  void PutSite(int n, bool site = true) {
    auto tx = store->MustBegin(true);
    for (int i = 1; i <= n; ++i) {
      auto d = nwtest::Dev(nw::Sprintf("ACCC8E%06d", i + (site ? 0 : 500)));
      d.IsPartOfSite = site;
      d.NetworkStatus = NetworkStatus::Reachable;
      d.Name = nw::Sprintf("cam %d", i);
      tx.MustPut(d);
    }
    tx.MustCommit();
  }
  static std::vector<std::string> Serials(const dv::DevicePage& p) {
    std::vector<std::string> out;
    for (const auto& d : p.Devices) out.push_back(d.Device.DeviceID);
    return out;
  }

  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<nwtest::FakeWarranty> warranty = std::make_shared<nwtest::FakeWarranty>();
  std::shared_ptr<nw::WorkerPool> pool;
  std::mutex mu;
  std::vector<std::string> forced;
  const nw::Context ctx = nw::Context::Background();
};

TEST_F(Operations, PagesOfFilteredSiteDevices) {
  PutSite(8);
  PutSite(2, false);
  struct Case {
    int64_t offset, count;
    size_t size;
    std::string first;
  };
  // A count of 0 means no limit, so {2, 0} gives the six devices from the third on. {7, 5} is cut
  // to the one device left. An offset at or past the end, or a negative offset or count, gives an
  // empty page and no error.
  const Case cases[] = {
      {0, 0, 8, "ACCC8E000001"}, {10, 0, 0, ""}, {8, 1, 0, ""},         {2, 0, 6, "ACCC8E000003"},
      {2, 3, 3, "ACCC8E000003"}, {7, 5, 1, "ACCC8E000008"}, {0, -1, 0, ""}, {-1, 2, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nw::Sprintf("offset %d count %d", c.offset, c.count));
    auto p = registry->FilterDevicesPartOfSite("serial_ASC", c.offset, c.count, {});
    ASSERT_TRUE(p);
    // The total counts what the filter matches, not what the page holds, so it stays 8 even for an
    // empty page.
    EXPECT_EQ(p->Total, 8);
    ASSERT_EQ(p->Devices.size(), c.size);
    if (c.size) {
      EXPECT_EQ(p->Devices[0].Device.DeviceID, c.first);
    }
  }
  // The sort key orders the page; an unknown key keeps the repository's order.
  auto desc = registry->DevicesPartOfSite("serial_DESC", 0, 2);
  EXPECT_EQ(Serials(desc), (std::vector<std::string>{"ACCC8E000008", "ACCC8E000007"}));
  EXPECT_EQ(Serials(registry->DevicesPartOfSite("nonsense", 0, 1)), std::vector<std::string>{"ACCC8E000001"});
  // Both devices outside the site were stored as reachable, so both are counted.
  EXPECT_EQ(registry->DiscoveredReachableDevices("", 0, 0).Total, 2);

  // A free-text filter, the serials of a filter, and a filter error.
  dv::Filter f;
  // Only one record matches: the two devices outside the site are named "cam 1" and "cam 2".
  f.FreeTextSearch = "cam 3";
  auto one = registry->FilterDevicesPartOfSite("", 0, 0, f);
  ASSERT_TRUE(one);
  EXPECT_EQ(Serials(*one), std::vector<std::string>{"ACCC8E000003"});
  EXPECT_EQ(*registry->GetDeviceIDByFilter(true, f), std::vector<std::string>{"ACCC8E000003"});
  // No filter at all selects the whole site, and still leaves out the two devices beyond it.
  EXPECT_EQ(registry->FilterDevicesPartOfSiteIDs(std::nullopt)->size(), 8u);
  auto outside = registry->FilterDevicesNotPartOfSite("", 0, 0, {});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->Total, 2);
  dv::Filter bad;
  // An unknown property must be reported as an error, not treated as a filter that matches
  // nothing.
  bad.PropertyFilters.push_back({.Property = dv::DeviceProperty("NoSuchProperty"), .Operator = dv::Operator("EQUALS"), .Comparand = "x"});
  EXPECT_FALSE(registry->FilterDevicesPartOfSite("", 0, 0, bad));
}

TEST_F(Operations, AddingToTheSiteRegistersWarrantyAndForcesInspectionsUnlessTheMaximumStopsIt) {
  PutSite(3, false);
  ASSERT_TRUE(registry->AddDevicesToSiteByDeviceIDs({"ACCC8E000501", "ACCC8E000502"}));
  {
    std::lock_guard l(warranty->mu);
    // Both serials go to the warranty service in one call, not one call each.
    ASSERT_EQ(warranty->registered.size(), 1u);
    EXPECT_EQ(warranty->registered[0], (std::vector<std::string>{"ACCC8E000501", "ACCC8E000502"}));
  }
  ASSERT_TRUE(Eventually([&] { return Forced().size() == 2; }));
  EXPECT_TRUE(Read<Device>("ACCC8E000501").PartOfSite());

  // Two devices are already in the site, so the maximum is now reached and a third must be
  // refused.
  site->max = 2;
  auto r = registry->AddDevicesToSiteByDeviceIDs({"ACCC8E000503"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reached max number 2 of added devices");
  {
    std::lock_guard l(warranty->mu);
    // Still the single call from before: the refusal comes ahead of any registration.
    EXPECT_EQ(warranty->registered.size(), 1u);
  }
  EXPECT_EQ(Forced().size(), 2u);

  // An imported device is stored and joins the site even at the maximum.
  Device imported = nwtest::Dev("ACCC8E000777", "10.0.0.77");
  // The maximum of 2 still applies here, and the import has to pass it.
  imported.IsPartOfSite = true;
  imported.Username = "root";
  imported.Password = "pw";
  registry->AddImportedDevice("user-1", imported);
  EXPECT_TRUE(Read<Device>("ACCC8E000777").PartOfSite());
  EXPECT_EQ(policy->copied.back(), "ACCC8E000777");
  std::lock_guard l(warranty->mu);
  EXPECT_EQ(warranty->registered.back(), std::vector<std::string>{"ACCC8E000777"});
}

TEST_F(Operations, RemovingByFilter) {
  PutSite(3);
  // A filter without matches is a success with an empty list, and nothing is removed.
  dv::Filter none;
  none.FreeTextSearch = "no such camera";
  auto r = registry->RemoveDevicesFromSiteByFilter(none);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  dv::Filter two;
  // With no other condition the filter covers the whole site apart from the excluded serial, so
  // devices 1 and 3 of the three are removed.
  two.ExcludeDeviceIDs = {"ACCC8E000002"};
  r = registry->RemoveDevicesFromSiteByFilter(two);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"ACCC8E000001", "ACCC8E000003"}));
  EXPECT_FALSE(Read<Device>("ACCC8E000001").PartOfSite());
  EXPECT_TRUE(Read<Device>("ACCC8E000002").PartOfSite());
  // Exactly two: the earlier call that matched nothing must not have forced an inspection.
  ASSERT_TRUE(Eventually([&] { return Forced().size() == 2; }));
  ASSERT_TRUE(registry->RemoveDevicesFromSiteByDeviceIDs({"ACCC8E000002"}));
  EXPECT_FALSE(Read<Device>("ACCC8E000002").PartOfSite());
  ASSERT_TRUE(Eventually([&] { return Forced().size() == 3; }));
}

TEST_F(Operations, RefusalsWithTheirTexts) {
  PutSite(1);
  struct Case {
    const char* name;
    std::function<nw::Result<void>()> call;
    std::string error;
  };
  // Each call is wrapped in a lambda so that it runs inside the loop, under the trace that names
  // its case. The empty root password is tried on a stored device, so the refusal can only come
  // from the password.
  const Case cases[] = {
      {"credentials of an unknown device", [&] { return registry->TrySetCredentialsOnDevice(ctx, "ACCC8E00FFFF", "u", "p"); },
       "device ACCC8E00FFFF not found"},
      {"bulk credentials without a password", [&] { return registry->TrySetCredentialsOnAllDevices("root", ""); },
       "invalid credentials, username or password is nil"},
      {"bulk credentials without a user", [&] { return registry->TrySetCredentialsOnAllDevices("", "p"); },
       "invalid credentials, username or password is nil"},
      {"root password empty", [&] { return registry->SetDeviceRootPassword(ctx, "ACCC8E000001", ""); },
       "invalid credentials, username or password is nil"},
      {"root password on all, empty", [&] { return registry->SetDeviceRootPasswordOnAll(ctx, ""); },
       "invalid credentials, username or password is nil"},
      {"restart of an unknown device", [&] { return registry->RestartDevice("ACCC8E00FFFF"); },
       "device ACCC8E00FFFF not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Outside the table because it checks the kind of error, not its text.
  auto unknown = registry->SetDeviceRootPassword(ctx, "ACCC8E00FFFF", "pw");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(nw::eventsource::ErrNotFound));
  // Covers the whole test: no refused operation may leave a forced inspection behind.
  EXPECT_TRUE(Forced().empty());
}

TEST_F(Operations, UpdateDeviceMergesAndReturnsTheDeviceWithItsModel) {
  PutSite(1);
  // Only the serial and the comment are set. Fields left unset mean "no change", which is why the
  // name written by PutSite survives.
  Device change;
  change.DeviceID = "ACCC8E000001";
  change.Comment = "lobby";
  auto r = registry->UpdateDevice(change);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Device.Comment, "lobby");
  EXPECT_EQ(r->Device.Name, "cam 1");  // kept
  // The same change for an unknown serial must fail, not create a device.
  change.DeviceID = "ACCC8E00FFFF";
  auto missing = registry->UpdateDevice(change);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "device not found");
}

TEST_F(Operations, FirmwareSelection) {
  nw::types::DeviceModel model;
  model.HardwareID = "7A1";
  model.Firmware.emplace();
  auto info = [](const char* version, const char* track, bool latest) {
    nw::types::FirmwareInfo f;
    f.Version = version;
    f.Track = track;
    f.IsLatest = latest;
    return f;
  };
  // Two tracks, each with its latest version. A device running 11.11.2 can move to 12.0.1, while
  // 11.11.2 itself is no choice for it.
  model.Firmware->Final = {info("11.9.0", "LTS", false), info("11.11.2", "LTS", true), info("12.0.1", "ACTIVE", true)};
  // This model exists but lists no final versions, which gives a different error from a hardware
  // ID without a model.
  nw::types::DeviceModel empty;
  empty.HardwareID = "7A2";
  empty.Firmware.emplace();
  Put(model, empty);
  // Meets every condition for a selection, so each case below needs to spoil just one thing.
  auto ready = [](const std::string& serial) {
    Device d = nwtest::Dev(serial);
    d.IsPartOfSite = true;
    d.NetworkStatus = NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    d.HardwareID = "7A1";
    d.FirmwareVersion = "11.11.2";
    return d;
  };
  struct Case {
    const char* name;
    std::function<void(Device&)> arrange;
    std::string version;
    // There are three outcomes: an error, a success that selected nothing (false), and a success
    // that stored the selection (true). A device that is not ready gives the second, a version
    // that cannot be chosen or a model that cannot be used gives the first.
    bool selected;
    std::string error;  // "" for no error
  };
  const Case cases[] = {
      {"a ready device", [](Device&) {}, "12.0.1", true, ""},
      {"the version it runs", [](Device&) {}, "11.11.2", false, "selected firmware does not match a SelectableFirmware"},
      {"an unknown version", [](Device&) {}, "13.0.0", false, "selected firmware does not match a SelectableFirmware"},
      {"offline", [](Device& d) { d.NetworkStatus = NetworkStatus::NotReachable; }, "12.0.1", false, ""},
      {"outside the site", [](Device& d) { d.IsPartOfSite = false; }, "12.0.1", false, ""},
      {"without working credentials", [](Device& d) { d.CredentialsStatus = false; }, "12.0.1", false, ""},
      {"deployment sending",
       [](Device& d) {
         // An update already being sent blocks a new selection without an error.
         d.FirmwareDeploy.emplace();
         d.FirmwareDeploy->State = nw::types::firmwaredeploystate::Sending;
       },
       "12.0.1", false, ""},
      {"no hardware ID", [](Device& d) { d.HardwareID.reset(); }, "12.0.1", false,
       "device model cannot be found because hardwardID is empty"},
      {"no model", [](Device& d) { d.HardwareID = "7A9"; }, "12.0.1", false,
       "failed to get device model for device with id: %s and hardwareID 7A9"},
      {"no final versions", [](Device& d) { d.HardwareID = "7A2"; }, "12.0.1", false, "device has no selectable firmware"},
  };
  nw::types::Policy firmwarePolicy;
  firmwarePolicy.ID = "fw";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new serial for each case keeps the selection stored by the first one out of the later
    // checks; the tenth case gets ACCC8E000010.
    const std::string serial = nw::Sprintf("ACCC8E0000%02d", ++n);
    Device d = ready(serial);
    c.arrange(d);
    Put(d);
    auto r = registry->SetSelectedFirmwares(serial, c.version, firmwarePolicy);
    auto stored = Read<Device>(serial);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // Each error carries the same prefix. Only the text with a %s is formatted, with the serial
      // that the loop has just made.
      EXPECT_EQ(r.error().Message(),
                "[SetSelectedFirmwares] could not set selected firmware: " +
                    (c.error.find("%s") != std::string::npos ? nw::Sprintf(c.error, serial) : c.error));
      // Checks the selection and not the deployment, because the "deployment sending" case stores
      // a deployment of its own beforehand.
      EXPECT_FALSE(stored.Firmware);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.selected);
    if (!c.selected) {
      EXPECT_FALSE(stored.Firmware);
      continue;
    }
    ASSERT_TRUE(stored.Firmware && stored.Firmware->Selected);
    EXPECT_EQ(stored.Firmware->Selected->Version, "12.0.1");
    ASSERT_TRUE(stored.FirmwareDeploy);
    // The deployment starts from the version the device runs, and both its next and its target
    // version are the selected one.
    EXPECT_EQ(stored.FirmwareDeploy->FromVersion, "11.11.2");
    EXPECT_EQ(stored.FirmwareDeploy->ToVersion, "12.0.1");
    EXPECT_EQ(stored.FirmwareDeploy->TargetVersion, "12.0.1");
    EXPECT_EQ(stored.FirmwareDeploy->State, nw::types::firmwaredeploystate::Pending);
    // Exact equality works because the fake clock does not move during this test.
    EXPECT_EQ(stored.FirmwareDeploy->StateChanged, time->Now());
    EXPECT_EQ(stored.FirmwareDeploy->FirmwareCategory, stored.Firmware->Selected->Category);
  }
  EXPECT_FALSE(registry->SetSelectedFirmwares("ACCC8E00FFFF", "12.0.1", firmwarePolicy));
}

}  // namespace
