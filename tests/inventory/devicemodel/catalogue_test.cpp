// The catalogue over a real event store with a fake cloud and the fake
// clock: what a device change, the start-up check and the two-hourly
// refresh write, the 5 s batch and its 100-device hand-over, the failures
// that leave records alone, and the answers that name devices the site
// does not hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "inventory/devicemodel/handler.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"

namespace dm = nw::devicemodel;
using namespace std::chrono_literals;
using nw::types::Device;
using nw::types::DeviceModel;
using nw::types::DeviceModelBySalesUnit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

// Drives the real handler from both ends: tests commit devices to the store and move a fake clock,
// then read back the records written and the call lists kept by the fake cloud. A committed device
// opens a batch, which shows up as a pending timer; advancing the clock hands it over, and the
// handler asks for sales units, then model information, then firmware. The handler works on
// threads of its own, so a test waits for the timer before it advances, for the firmware call
// before it reads call lists, and polls for records. Whatever the first refresh should meet must
// be stored, and the cloud's tables filled, before Start.
nw::types::FirmwareInfo FW(const std::string& version, const std::string& stage = "final") {
  nw::types::FirmwareInfo f;
  f.Version = version;
  f.Track = "LTS";
  f.BuildStage = stage;
  f.URLToBin = "https://dl.vexo.com/" + version + ".bin";
  return f;
}

// Answers from tables, records every call, and lets a test wait for one.
class FakeCloud : public dm::DSDCloud {
 public:
  // The call is recorded before failFirmware is looked at, so a failed look-up counts for
  // WaitFirmwareCalls too. The table is searched by major hardware ID but the answer is keyed by
  // the full one: "2A1.1" and "2A1.2" both get the row "2A1". An ID without a row is left out,
  // which is not an error.
  nw::Result<dm::FirmwareByHardwareID> GetFirmware(const std::vector<dm::DeviceSoftwareInfoInput>& inputs) override {
    std::lock_guard l(mu);
    firmwareCalls.push_back(inputs);
    cv.notify_all();
    if (failFirmware) return nw::Err("firmware look-up failed");
    dm::FirmwareByHardwareID out;
    for (const auto& in : inputs)
      if (auto it = firmware.find(dm::MajorHardwareID(in.hardwareID)); it != firmware.end()) out[in.hardwareID] = it->second;
    return out;
  }
  nw::Result<nw::types::ModelInfoBySalesUnitMap> GetModelInfoV2(const std::vector<std::string>& ids) override {
    std::lock_guard l(mu);
    modelCalls.push_back(ids);
    cv.notify_all();
    nw::types::ModelInfoBySalesUnitMap out;
    for (const auto& id : ids)
      if (auto it = models.find(id); it != models.end()) out[id] = it->second;
    return out;
  }
  nw::Result<nw::types::SalesUnitInfo> GetSalesUnitIDs(const std::vector<std::string>& serials) override {
    // The exchange empties the hook before it runs, so it fires once. It runs before mu is taken,
    // so a slow hook does not block a test that reads the call lists.
    if (duringSerials) std::exchange(duringSerials, nullptr)();
    std::lock_guard l(mu);
    serialCalls.push_back(serials);
    cv.notify_all();
    nw::types::SalesUnitInfo out;
    for (const auto& s : serials)
      if (auto it = units.find(s); it != units.end()) out.SalesUnitIDs[s] = it->second;
    // Added whatever was asked for, to imitate an answer that names foreign serials.
    for (const auto& [s, id] : extraUnits) out.SalesUnitIDs[s] = id;
    return out;
  }
  // Waits until the firmware look-up was called n times in all.
  bool WaitFirmwareCalls(size_t n) {
    std::unique_lock l(mu);
    // The count runs from the creation of the fake, so callers pass a total and not an increase.
    // It gives up with false after ten seconds of real time.
    return cv.wait_for(l, 10s, [&] { return firmwareCalls.size() >= n; });
  }
  size_t FirmwareCalls() {
    std::lock_guard l(mu);
    return firmwareCalls.size();
  }

  // Guards the call lists, which handler threads append to while a test reads them. The tests fill
  // the tables and flags without it, and so must do that before Start.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> units, extraUnits;
  nw::types::ModelInfoBySalesUnitMap models;
  dm::FirmwareByHardwareID firmware;  // by major hardware ID
  bool failFirmware = false;
  std::function<void()> duringSerials;  // runs once, before the next answer
  std::vector<std::vector<dm::DeviceSoftwareInfoInput>> firmwareCalls;
  std::vector<std::vector<std::string>> modelCalls, serialCalls;
};

// SalesUnitID stays unset, so the handler has to ask for it unless a test fills it in.
Device SiteDevice(const std::string& serial, const std::string& hwid, const std::string& model = "P7101",
                  const std::string& fw = "11.9.60") {
  Device d;
  d.DeviceID = serial;
  d.IP = "10.0.0.1";
  d.PresentationURL = "http://10.0.0.1/";
  d.IsPartOfSite = true;
  d.HardwareID = hwid;
  d.ModelName = model;
  d.FirmwareVersion = fw;
  return d;
}

// The id serves both as the key in the fake's table and as the record's key in the store, so "101"
// finds it in either place.
DeviceModelBySalesUnit Info(const std::string& id, const std::string& name) {
  DeviceModelBySalesUnit m;
  m.SalesUnitID = id;
  m.ModelName = name;
  m.ProductVariantID = 7;
  m.EndOfLife = "2030-01-01";
  m.EndOfSupport = "2032-01-01";
  m.ModelReplacement = nw::types::ModelReplacement{"N/A", {}};
  return m;
}

// Polls the store: the catalogue writes after its cloud calls return.
template <class F>
bool Eventually(F f) {
  // 2000 rounds of 5 ms give a condition about ten seconds of real time; the fake clock plays no
  // part.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Joins the store of the base fixture, the fake cloud and the fake clock to one handler, which
// each test starts itself so that it can prepare records first.
class Catalogue : public nwtest::TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    cloud = std::make_shared<FakeCloud>();
    cloud->firmware["2A1"] = {{FW("11.9.60"), FW("12.0.1")}, {{"master", FW("12.1.0", "daily")}}};
    // S1 and S3 share unit 101, so three devices make only two distinct units.
    cloud->units = {{"S1", 101}, {"S2", 102}, {"S3", 101}};
    cloud->models = {{"101", Info("101", "P7101 Bullet")}, {"102", Info("102", "P7102 Dome")}};
    nw::types::Site site;
    site.ID = "site-1";
    site.OrganizationID = "org-1";
    handler = dm::Handler::NewHandler(db, "https://dsd.invalid", nullptr, "alpha", store, site,
                                      {.Time = time, .Version = "9.9.9"});
    // The handler was built without an HTTP client; the fake has to be in place before Start, as
    // the first refresh asks the cloud at once.
    handler->SetDSDCloud(cloud);
  }
  void TearDown() override {
    // Also runs after a test that has stopped the handler itself, so a second Stop must succeed as
    // well.
    ASSERT_TRUE(handler->Stop(5s));
    handler.reset();
  }
  void Put(const Device& d) {
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // Returns a copy read in a transaction of its own, or nullopt when there is no such row. Tests
  // that dereference the result directly rely on the record being there already.
  template <class R>
  std::optional<R> Get(const std::string& key) {
    auto tx = store->MustBegin(false);
    R r;
    bool found = tx.TryGet(key, &r);
    tx.MustRollback();
    if (!found) return std::nullopt;
    return r;
  }
  // Starts the handler and lets its first refresh run through (it asks for
  // firmware when the store holds models).
  void StartAndSettle(size_t firmwareCallsOfRefresh = 0) {
    ASSERT_TRUE(handler->Start(ctx));
    // Zero skips the wait: with no model stored, the first refresh makes no firmware call and
    // waiting for one would time out.
    if (firmwareCallsOfRefresh) {
      ASSERT_TRUE(cloud->WaitFirmwareCalls(firmwareCallsOfRefresh));
    }
    // A timer of a batch opened by the start-up check satisfies this too. A test that has such a
    // batch and needs both timers waits for two itself.
    ASSERT_TRUE(Eventually([&] { return time->PendingTimers() >= 1; }));  // the refresh loop waits
  }
  // Commits devices and hands the batch they open over.
  void PutAndHandOver(std::vector<Device> devices, size_t firmwareCallsAfter) {
    // Counted before the commit, because the batch may open as soon as the commit lands; a later
    // count could include its timer, and the wait below would then expect one too many.
    size_t timers = time->PendingTimers();
    {
      auto tx = store->MustBegin(true);
      for (const auto& d : devices) tx.MustPut(d);
      tx.MustCommit();
    }
    ASSERT_TRUE(time->WaitForTimers(timers + 1));  // the batch's interval
    // The observer adds the devices one event at a time: the batch opens
    // with the first, and the interval ends once all of them are in.
    std::set<std::string> ids;
    for (const auto& d : devices) ids.insert(d.DeviceID);
    // Advancing earlier could hand over a batch holding only the first devices, and the rest would
    // open another one whose interval nobody ends.
    ASSERT_TRUE(Eventually([&] { return handler->PendingDevices() >= ids.size(); }));
    time->Advance(5s);
    // Only says that the firmware look-up was called. The records are written after it returns, so
    // callers still poll for them.
    ASSERT_TRUE(cloud->WaitFirmwareCalls(firmwareCallsAfter));
  }

  // Stands still until a test advances it, so neither the batch interval nor the two-hour refresh
  // costs real time.
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  nw::Context ctx = nw::Context::Background();
  std::shared_ptr<FakeCloud> cloud;
  std::shared_ptr<dm::Handler> handler;
};

TEST_F(Catalogue, ADeviceAddedToTheSiteGetsItsModelFiveSecondsLaterThenUnitInfoAndFirmware) {
  StartAndSettle();
  size_t timers = time->PendingTimers();
  Put(SiteDevice("S1", "2A1.1"));
  ASSERT_TRUE(time->WaitForTimers(timers + 1));
  // 4.9 s is still inside the interval and must leave no model; the next 100 ms make exactly 5 s
  // and end it.
  time->Advance(4900ms);
  EXPECT_FALSE(Get<DeviceModel>("2A1.1"));
  time->Advance(100ms);
  ASSERT_TRUE(cloud->WaitFirmwareCalls(1));
  // Waits for the Firmware member and not just for the record, since the model may be stored
  // before its firmware is known.
  ASSERT_TRUE(Eventually([&] {
    auto m = Get<DeviceModel>("2A1.1");
    return m && m->Firmware;
  }));
  auto m = *Get<DeviceModel>("2A1.1");
  ASSERT_EQ(m.Firmware->Final.size(), 2u);
  EXPECT_EQ(m.Firmware->Final[1].Version, "12.0.1");
  EXPECT_EQ(m.Firmware->Daily.at("master").Version, "12.1.0");
  // The new record holds an empty string here, which does not compare equal to an unset value.
  EXPECT_EQ(m.SystemOnChip, std::optional<std::string>(""));
  EXPECT_EQ(Get<Device>("S1")->SalesUnitID, std::optional<int64_t>(101));
  EXPECT_EQ(Get<DeviceModelBySalesUnit>("101")->ModelName, std::optional<std::string>("P7101 Bullet"));
  std::lock_guard l(cloud->mu);
  EXPECT_THAT(cloud->serialCalls.back(), ElementsAre("S1"));
  EXPECT_THAT(cloud->modelCalls.back(), ElementsAre("101"));
  ASSERT_EQ(cloud->firmwareCalls.back().size(), 1u);
  EXPECT_EQ(cloud->firmwareCalls.back()[0].firmwareVersion, "11.9.60");
}

// Three devices, two hardware IDs under the major "2A1" and two units: the handler must send three
// serials, but each unit and each hardware ID only once.
TEST_F(Catalogue, DevicesSharingAMajorHardwareIDAreAllProcessedAndEachModelIsAskedForOnce) {
  StartAndSettle();
  PutAndHandOver({SiteDevice("S1", "2A1.1"), SiteDevice("S2", "2A1.2", "P7102"), SiteDevice("S3", "2A1.1")}, 1);
  ASSERT_TRUE(Eventually([&] { return Get<DeviceModel>("2A1.1") && Get<DeviceModel>("2A1.2"); }));
  std::lock_guard l(cloud->mu);
  ASSERT_EQ(cloud->serialCalls.size(), 1u);
  EXPECT_THAT(cloud->serialCalls[0], ElementsAre("S1", "S2", "S3"));
  // Two distinct units, neither stored yet.
  EXPECT_THAT(cloud->modelCalls.back(), ElementsAre("101", "102"));
  ASSERT_EQ(cloud->firmwareCalls.size(), 1u);
  std::vector<std::string> hwids;
  for (const auto& in : cloud->firmwareCalls[0]) hwids.push_back(in.hardwareID);
  EXPECT_THAT(hwids, ElementsAre("2A1.1", "2A1.2"));
}

// The rows build on one another, as each changes the same device further. "joins the site again"
// needs the row before it, so the order matters. Four hand-overs advance the clock by 4 x 5 s = 20
// s in all, far from the two-hour refresh that would add a firmware call.
TEST_F(Catalogue, OnlyJoiningTheSiteOrANewHardwareIDOrModelNameStartsWork) {
  StartAndSettle();
  Device d = SiteDevice("S9", "2A1.1");
  PutAndHandOver({d}, 1);
  struct {
    const char* what;
    std::function<void(Device&)> change;
    bool starts;
  } cases[] = {
      {"another firmware version", [](Device& d) { d.FirmwareVersion = "12.0.1"; }, false},
      {"another name", [](Device& d) { d.Name = "lobby"; }, false},
      {"another model name", [](Device& d) { d.ModelName = "P7101-E"; }, true},
      {"another hardware ID", [](Device& d) { d.HardwareID = "2A1.7"; }, true},
      {"leaves the site", [](Device& d) { d.IsPartOfSite = false; }, false},
      {"joins the site again", [](Device& d) { d.IsPartOfSite = true; }, true},
      {"hardware ID emptied", [](Device& d) { d.HardwareID = ""; }, false},
  };
  for (const auto& c : cases) {
    size_t calls = cloud->FirmwareCalls();
    c.change(d);
    if (c.starts) {
      PutAndHandOver({d}, calls + 1);
    } else {
      size_t timers = time->PendingTimers();
      Put(d);
      // The observer has a moment to see the change: no batch opens.
      std::this_thread::sleep_for(50ms);
      // The previous batch's timer is gone after its hand-over, so an unchanged count means that
      // no new batch opened.
      EXPECT_EQ(time->PendingTimers(), timers) << c.what;
    }
  }
}

TEST_F(Catalogue, TheHundredthDeviceHandsTheBatchOverInTheAddingThread) {
  StartAndSettle();
  {
    auto tx = store->MustBegin(true);
    // Every device gets a major hardware ID of its own, "3B0" to "3B99", so the firmware request
    // has 100 entries as well. The fake knows none of them, but records the calls all the same.
    for (int i = 0; i < 100; ++i) tx.MustPut(SiteDevice("D" + std::to_string(1000 + i), "3B" + std::to_string(i) + ".1"));
    tx.MustCommit();
  }
  // No time passes: the hand-over came from the size alone.
  ASSERT_TRUE(cloud->WaitFirmwareCalls(1));
  std::lock_guard l(cloud->mu);
  EXPECT_EQ(cloud->serialCalls.back().size(), 100u);
  EXPECT_EQ(cloud->firmwareCalls.back().size(), 100u);
}

TEST_F(Catalogue, SalesUnitAnswersAboutOtherOrDeletedSerialsAreSkipped) {
  nwtest::LogCapture cap;
  Put(SiteDevice("S1", "2A1.1"));
  Put(SiteDevice("S2", "2A1.1"));
  cloud->extraUnits = {{"NOT-OURS", 555}};
  // S2 is asked for, and deleted before the answer is written.
  // (The store offers no deletion of devices; the row goes by SQL.)
  cloud->duringSerials = [&] {
    // Runs on the thread that is asking for the units, after the handler chose S2 and before it
    // writes the answer, which is the gap the test is about.
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("DELETE FROM \"Device\" WHERE id = ?", {"S2"}));
    tx.MustCommit();
  };
  StartAndSettle();
  ASSERT_TRUE(Eventually([&] { return Get<Device>("S1")->SalesUnitID.has_value(); }));
  EXPECT_EQ(Get<Device>("S1")->SalesUnitID, std::optional<int64_t>(101));
  EXPECT_FALSE(Get<Device>("NOT-OURS"));
  EXPECT_FALSE(Get<Device>("S2"));
  // Exactly one line each, because the clock never moves: the batch opened by the start-up check
  // is not handed over, and only the first refresh asks for units.
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Debug, "Skipping sales unit ID: 555 for device: NOT-OURS, which was not asked for")
                .size(),
            1u);
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Debug, "Skipping sales unit ID: 102 for device: S2, which is no longer stored")
                .size(),
            1u);
  std::lock_guard l(cloud->mu);
  // A skipped unit must not lead to a request for its model information either.
  for (const auto& call : cloud->modelCalls) EXPECT_THAT(call, ::testing::Not(::testing::Contains("555")));
}

// S1 has its model and unit record, and S4 is not on the site, so neither is batched. S2 points to
// unit 999, which has no record, and S3 has no stored model.
TEST_F(Catalogue, TheStartUpCheckBatchesDevicesWithoutTheirRecords) {
  nwtest::LogCapture cap;
  Device complete = SiteDevice("S1", "2A1.1");
  complete.SalesUnitID = 101;
  Device noUnitRecord = SiteDevice("S2", "2A1.1");
  noUnitRecord.SalesUnitID = 999;
  Device noModel = SiteDevice("S3", "4C2.5");
  Device notSite = SiteDevice("S4", "5D1");
  notSite.IsPartOfSite = false;
  {
    auto tx = store->MustBegin(true);
    DeviceModel m;
    m.HardwareID = "2A1.1";
    tx.MustPut(complete, noUnitRecord, noModel, notSite, m, Info("101", "P7101 Bullet"));
    tx.MustCommit();
  }
  StartAndSettle(1);
  auto lines = cap.Find(nw::log::LogLevel::Info, "lacks a DeviceModel");
  // The same message covers a missing unit record: the model "2A1.1" named for S2 is stored, while
  // its unit 999 is not.
  EXPECT_THAT(lines, UnorderedElementsAre(
                         "Detected a Device: \"S2\" which lacks a DeviceModel: \"2A1.1\". Creating it now",
                         "Detected a Device: \"S3\" which lacks a DeviceModel: \"4C2.5\". Creating it now"));
  ASSERT_TRUE(time->WaitForTimers(2));
  time->Advance(5s);
  // The total is two: one call from the first refresh, which found the stored model, and one from
  // the batch.
  ASSERT_TRUE(cloud->WaitFirmwareCalls(2));
  ASSERT_TRUE(Eventually([&] { return Get<DeviceModel>("4C2.5").has_value(); }));
  std::lock_guard l(cloud->mu);
  EXPECT_THAT(cloud->serialCalls.back(), ElementsAre("S2", "S3"));
}

TEST_F(Catalogue, TheFullRefreshRunsAtOnceAndEveryTwoHoursAndAsksWithASiteDevicesVersion) {
  nwtest::LogCapture cap;
  Device withUnit = SiteDevice("S1", "2A1.1", "P7101", "11.9.60");
  withUnit.SalesUnitID = 102;
  Device noUnit = SiteDevice("S2", "2A1.1");
  noUnit.IsPartOfSite = false;  // not batched at start: the refresh alone is seen
  {
    auto tx = store->MustBegin(true);
    DeviceModel onSite, gone;
    onSite.HardwareID = "2A1.1";
    onSite.SystemOnChip = "artpec-8";
    gone.HardwareID = "9Z9.1";  // no site device has it any more
    Device s3 = SiteDevice("S3", "2A1.1");
    tx.MustPut(withUnit, noUnit, s3, onSite, gone, Info("102", "P7102 Dome"));
    tx.MustCommit();
  }
  ASSERT_TRUE(handler->Start(ctx));
  ASSERT_TRUE(cloud->WaitFirmwareCalls(1));
  {
    std::lock_guard l(cloud->mu);
    // S1 has a unit already and S2 is off the site, which leaves S3.
    EXPECT_THAT(cloud->serialCalls[0], ElementsAre("S3"));
    // Unit 102 is asked for although its record is stored: a refresh renews what is there.
    EXPECT_THAT(cloud->modelCalls[0], ElementsAre("101", "102"));  // read after S3 got 101
    ASSERT_EQ(cloud->firmwareCalls[0].size(), 2u);
    EXPECT_EQ(cloud->firmwareCalls[0][0].hardwareID, "2A1.1");
    EXPECT_EQ(cloud->firmwareCalls[0][0].firmwareVersion, "11.9.60");
    EXPECT_EQ(cloud->firmwareCalls[0][0].systemOnChip, "artpec-8");
    EXPECT_EQ(cloud->firmwareCalls[0][1].hardwareID, "9Z9.1");
    // No device has this hardware ID, so there is no version to send and the member stays empty.
    EXPECT_EQ(cloud->firmwareCalls[0][1].firmwareVersion, "");
  }
  ASSERT_TRUE(Eventually([&] { return cap.Has("Refresh of DeviceModels is now done in background routine"); }));
  EXPECT_TRUE(cap.Has("Starting background routine to refresh DeviceModels firmware/modelinfo in 2.00 hours"));
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "No firmware was found for devicemodel with hwid: \"9Z9.1\"").size(), 1u);
  EXPECT_EQ(Get<DeviceModel>("2A1.1")->SystemOnChip, std::optional<std::string>("artpec-8"));
  ASSERT_TRUE(Eventually([&] { return time->PendingTimers() >= 2; }));  // the batch's and the refresh's
  // Passes the batch's 5 s but stops 1 ms short of two hours. The count of two below shows that
  // the refresh has not run; the last millisecond brings the third call.
  time->Advance(7200s - 1ms);
  // The start-up check batched S3 (no unit record): that hand-over is one
  // firmware call more.
  ASSERT_TRUE(cloud->WaitFirmwareCalls(2));
  EXPECT_EQ(cloud->FirmwareCalls(), 2u);
  time->Advance(1ms);
  ASSERT_TRUE(cloud->WaitFirmwareCalls(3));
}

TEST_F(Catalogue, AFailedFirmwareLookUpKeepsTheStoredListsAndWarnsPerHardwareID) {
  nwtest::LogCapture cap;
  {
    auto tx = store->MustBegin(true);
    DeviceModel m;
    m.HardwareID = "2A1.1";
    // The list that has to survive the failed look-up.
    m.Firmware = nw::types::DeviceModelFirmware{{FW("10.0.0")}, {}};
    tx.MustPut(m);
    tx.MustCommit();
  }
  cloud->failFirmware = true;
  // Leaves S1 with a known unit number that has no model information.
  cloud->models.erase("101");
  StartAndSettle(1);
  // The log can be read without polling: no device is stored yet, so the timer StartAndSettle
  // waited for belongs to the refresh loop and the refresh is over.
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "Failed to get firmware info for hwids: [2A1.1] err: firmware look-up failed")
                .size(),
            1u);
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "No firmware was found for devicemodel with hwid: \"2A1.1\"").size(), 1u);
  EXPECT_EQ(Get<DeviceModel>("2A1.1")->Firmware->Final[0].Version, "10.0.0");
  // A new device gets its unit; the unit has no model information.
  PutAndHandOver({SiteDevice("S1", "2A1.1")}, 2);
  ASSERT_TRUE(Eventually([&] {
    return !cap.Find(nw::log::LogLevel::Warn, "No model info was found for DeviceModelBySalesUnitId with sales unit id: \"101\"")
                .empty();
  }));
  EXPECT_FALSE(Get<DeviceModelBySalesUnit>("101"));
  // The unit number is kept on the device even though nothing was found for the unit.
  EXPECT_EQ(Get<Device>("S1")->SalesUnitID, std::optional<int64_t>(101));
}

TEST_F(Catalogue, StopDropsWhatTheBatchHoldsAndLaterChangesStartNothing) {
  StartAndSettle();
  size_t timers = time->PendingTimers();
  Put(SiteDevice("S1", "2A1.1"));
  ASSERT_TRUE(time->WaitForTimers(timers + 1));
  // Stops while the batch is open and its timer still runs. Each 10 s advance afterwards is longer
  // than the 5 s interval, so a batch that was kept, or one opened by S2, would have come due.
  ASSERT_TRUE(handler->Stop(5s));
  time->Advance(10s);
  Put(SiteDevice("S2", "2A1.3"));
  time->Advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Get<DeviceModel>("2A1.1"));
  EXPECT_FALSE(Get<DeviceModel>("2A1.3"));
  EXPECT_EQ(cloud->FirmwareCalls(), 0u);
}

}  // namespace
