// The device repository over a real event store: the joined lists, the
// policy map and filtering, site membership with its limit, removal, single
// records, and the paged lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "inventory/devices/fixture.hpp"
#include "inventory/devices/sorting.hpp"
#include "util/strings.hpp"

namespace dv = nw::devices;
using nw::types::Device;
using nw::types::DeviceWithModel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::string Serials(const std::vector<DeviceWithModel>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.Device.DeviceID);
  return nw::Join(ids, " ");
}

class RepositoryTest : public nwtest::RegistryStore {
 protected:
  Device Member(const std::string& serial, bool site = true) {
    Device d = nwtest::Dev(serial);
    d.IsPartOfSite = site;
    return d;
  }
  void Members(int n, const std::string& prefix = "S") {
    auto tx = store->MustBegin(true);
    for (int i = 0; i < n; ++i) tx.MustPut(Member(prefix + std::to_string(100 + i)));
    tx.MustCommit();
  }
  nw::types::Policy SitePolicy(const std::string& id) {
    nw::types::Policy p;
    p.ID = id;
    p.Name = id;
    p.Settings = nw::types::VexoSettings{};
    p.SiteConnection = nw::types::SitePolicyConnection{};
    p.DeviceConnections.emplace();
    return p;
  }
};

TEST_F(RepositoryTest, AllDevicesJoinCatalogueRecordsOfSiteDevices) {
  Device a = Member("A2"), b = Member("A1", false), c = Member("A3");
  for (Device* d : {&a, &b}) {
    d->HardwareID = "7A1.1";
    d->SalesUnitID = 41234;
  }
  c.HardwareID = "9Z9.1";  // no model stored
  c.SalesUnitID = 1;
  nw::types::DeviceModel m;
  m.HardwareID = "7A1.1";
  m.SystemOnChip = "S7";
  nw::types::DeviceModelBySalesUnit u;
  u.SalesUnitID = "41234";
  u.EndOfLife = "2030-01-01";
  Put(a, b, c, m, u);

  auto all = repo->allDevices();
  EXPECT_EQ(Serials(all), "A1 A2 A3");
  EXPECT_FALSE(all[0].Model);
  EXPECT_FALSE(all[0].ModelInfoBySalesUnit);
  ASSERT_TRUE(all[1].Model);
  EXPECT_EQ(all[1].Model->SystemOnChip, "S7");
  ASSERT_TRUE(all[1].ModelInfoBySalesUnit);
  EXPECT_EQ(all[1].ModelInfoBySalesUnit->EndOfLife, "2030-01-01");
  EXPECT_FALSE(all[2].Model);
  EXPECT_FALSE(all[2].ModelInfoBySalesUnit);
}

TEST_F(RepositoryTest, SiteAndDiscoveredLists) {
  Device online = Member("B1", false), lost = Member("B2", false), unknown = Member("B3", false), site = Member("B4");
  online.NetworkStatus = nw::types::NetworkStatus::Reachable;
  lost.NetworkStatus = nw::types::NetworkStatus::NotReachable;
  site.NetworkStatus = nw::types::NetworkStatus::Reachable;
  Device unset = nwtest::Dev("B5");
  unset.NetworkStatus = nw::types::NetworkStatus::Reachable;
  Put(online, lost, unknown, site, unset);
  EXPECT_EQ(Serials(repo->devicesPartOfSite()), "B4");
  EXPECT_EQ(Serials(repo->devicesNotPartOfSiteReachable()), "B1 B5");
}

TEST(RepositoryFailureTest, FailedReadGivesEmptyListAndOneError) {
  nwtest::TempDir dir;
  nw::database::SetCurrentProgramDBVersion(40);
  auto db = nw::database::MustOpenCreateDB(dir.path);
  auto store = nw::eventsource::Handler::New(db);
  store->MustAddEntityType<Device>();  // the catalogue types are not registered: their reads fail
  {
    auto tx = store->MustBegin(true);
    tx.MustPut(nwtest::Dev("C1"));
    tx.MustCommit();
  }
  dv::repositoryHandler repo(store, std::make_shared<nwtest::FakePolicy>());
  nwtest::LogCapture logs;
  EXPECT_THAT(repo.allDevices(), IsEmpty());
  EXPECT_THAT(repo.devicesPartOfSite(), IsEmpty());
  auto errors = logs.Find(nw::log::LogLevel::Error, "failed to read the stored devices: ");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("DeviceModel"));
}

TEST_F(RepositoryTest, PolicyMapAndFilter) {
  nw::types::Policy p = SitePolicy("lobby");
  p.Tags = std::vector<std::string>{"cams"};
  p.DeviceConnections = std::vector{nwtest::Conn("D1"), nwtest::Conn("GONE")};
  Device d1 = Member("D1"), d2 = Member("D2"), d3 = Member("D3");
  d1.Name = "Lobby east";
  d2.Name = "Garage";
  d3.Name = "lobby west";
  Put(p, d1, d2, d3);

  auto m = repo->devicePolicyMap();
  ASSERT_EQ(m.size(), 4u);
  ASSERT_EQ(m["D1"].size(), 1u);
  EXPECT_EQ(m["D1"][0]->ID, "lobby");
  EXPECT_THAT(m["D2"], IsEmpty());
  EXPECT_EQ(m["GONE"].size(), 1u);

  dv::Filter f;
  f.FreeTextSearch = "  LOBBY \t";
  auto got = repo->filterDevices(repo->allDevices(), f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Serials(*got), "D1 D3");
  f.ExcludeDeviceIDs = {"D3", "d1"};
  EXPECT_EQ(Serials(*repo->filterDevices(repo->allDevices(), f)), "D1");

  dv::Filter tags;
  tags.PropertyFilters = {{"devicePropertyPolicyTags", "", "cams"}};
  tags.LogicalOperator = "OR";
  EXPECT_EQ(Serials(*repo->filterDevices(repo->allDevices(), tags)), "D1");

  // One malformed stored date fails every filter on that date for the whole list.
  Device bad = Member("D4");
  bad.Warranty = nw::types::Warranty{"", "31/12/2026"};
  d2.Warranty = nw::types::Warranty{"", "2026-12-31"};
  Put(bad, d2);
  dv::Filter dates;
  dates.PropertyFilters = {{"warrantyDate", ">", "2026-01-01"}};
  dates.LogicalOperator = "OR";
  auto failed = repo->filterDevices(repo->allDevices(), dates);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to use filter \"warrantyDate > 2026-01-01\" for device D4 http://10.0.0.5/, failed to parse value "
            "\"31/12/2026\", parsing time \"31/12/2026\" as \"2006-01-02\": cannot parse \"31/12/2026\" as \"2006\"");
}

TEST_F(RepositoryTest, AddingAtTheLimitAddsNothing) {
  Members(2);
  Put(Member("N1", false));
  auto got = repo->addDevicesToSite({"N1"}, 2);
  EXPECT_THAT(got.Serials, IsEmpty());
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(), "reached max number 2 of added devices");
  EXPECT_FALSE(Read<Device>("N1").PartOfSite());
  EXPECT_THAT(policy->copied, IsEmpty());
}

TEST_F(RepositoryTest, AddingStopsAtTheLimitAndKeepsWhatCameBefore) {
  Members(8);
  for (const char* s : {"N1", "N2", "N3", "N4", "N5"}) {
    Device d = Member(s, false);
    d.DailyNetworkLoss = 7;
    d.Username = "root";
    Put(d);
  }
  Put(SitePolicy("site-wide"));
  nwtest::LogCapture logs;
  auto got = repo->addDevicesToSite({"N1", "N2", "N3", "N4", "N5"}, 10);
  EXPECT_THAT(got.Serials, ElementsAre("N1", "N2"));
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(), "reached max number 10 of added devices");
  for (const char* s : {"N1", "N2"}) {
    Device d = Read<Device>(s);
    EXPECT_TRUE(d.PartOfSite()) << s;
    EXPECT_EQ(d.DailyNetworkLoss, 0) << s;
    EXPECT_EQ(d.Username, "root") << s;  // the rest of the record stays
  }
  EXPECT_FALSE(Read<Device>("N3").PartOfSite());
  EXPECT_EQ(Read<Device>("N3").DailyNetworkLoss, 7);
  EXPECT_THAT(policy->copied, ElementsAre("N1", "N2"));
  auto p = Read<nw::types::Policy>("site-wide");
  ASSERT_TRUE(p.DeviceConnections);
  EXPECT_EQ(p.DeviceConnections->size(), 2u);
  EXPECT_FALSE(logs.Find(nw::log::LogLevel::Debug, "Adding device N2 #10 of max 10").empty());
}

TEST_F(RepositoryTest, AddingStopsAtASerialWithoutRecord) {
  Put(Member("N1", false), Member("N3", false));
  nwtest::LogCapture logs;
  auto got = repo->addDevicesToSite({"N1", "N2", "N3"}, 1000);
  EXPECT_THAT(got.Serials, ElementsAre("N1"));
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(), "device N2 cannot be added, does not exist");
  EXPECT_TRUE(Read<Device>("N1").PartOfSite());
  EXPECT_FALSE(Read<Device>("N3").PartOfSite());
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "Device does not exists N2").size(), 1u);
}

// A serial listed twice counts once; a device already in the site is
// reported as added, keeps its record and loss counter, and does not count
// toward the maximum.
TEST_F(RepositoryTest, MembersAndRepeatsDoNotCount) {
  Device member = Member("M1");
  member.DailyNetworkLoss = 4;
  Put(member, Member("N1", false));
  auto events = store->ObserveRealtime<Device>();
  auto got = repo->addDevicesToSite({"M1", "N1", "N1", "M1"}, 2);
  EXPECT_THAT(got.Serials, ElementsAre("M1", "N1"));
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(Read<Device>("M1").DailyNetworkLoss, 4);
  EXPECT_EQ(Read<Device>("M1").Version, 1u);
  EXPECT_TRUE(Read<Device>("N1").PartOfSite());
  EXPECT_THAT(policy->copied, ElementsAre("N1"));
  // One change: N1's.
  auto ev = events.WaitNext(nw::Context::Background());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->After.As<Device>()->DeviceID, "N1");
  EXPECT_FALSE(events.HasNext());
  // The site is full now, but members can still be "added".
  got = repo->addDevicesToSite({"M1", "N1"}, 2);
  EXPECT_THAT(got.Serials, ElementsAre("M1", "N1"));
  EXPECT_FALSE(got.Err);
}

// Additions that race for the last places run one after the other: the
// site never holds more than its maximum.
TEST_F(RepositoryTest, ConcurrentAdditionsKeepTheLimit) {
  Members(3);
  for (int i = 0; i < 8; ++i) Put(Member("C" + std::to_string(i), false));
  std::vector<dv::AddedDevices> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = repo->addDevicesToSite({"C" + std::to_string(i)}, 5); });
  for (auto& t : threads) t.join();
  int added = 0, refused = 0;
  for (const auto& r : results) {
    added += static_cast<int>(r.Serials.size());
    refused += r.Err && r.Err->Message() == "reached max number 5 of added devices";
  }
  EXPECT_EQ(added, 2);
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(repo->devicesPartOfSite().size(), 5u);
}

TEST_F(RepositoryTest, RemovingFromTheSite) {
  Device a = Member("R1"), b = Member("R2");
  a.DailyNetworkLoss = 3;
  a.Username = "root";
  a.Password = "pass";
  a.Name = "Lobby";
  nw::types::Policy p = SitePolicy("site-wide");
  p.DeviceConnections = std::vector{nwtest::Conn("R1"), nwtest::Conn("R9"), nwtest::Conn("KEEP")};
  Put(a, b, p);
  ASSERT_TRUE(repo->removeDevicesFromSite({"R1", "UNKNOWN", "R9"}));
  Device r1 = Read<Device>("R1");
  EXPECT_FALSE(r1.PartOfSite());
  EXPECT_EQ(r1.DailyNetworkLoss, 0);
  EXPECT_EQ(r1.Username, "root");
  EXPECT_EQ(r1.Password, "pass");
  EXPECT_EQ(r1.Name, "Lobby");
  EXPECT_TRUE(Read<Device>("R2").PartOfSite());
  Device unknown;
  auto tx = store->MustBegin(false);
  EXPECT_FALSE(tx.Get("UNKNOWN", &unknown));
  tx.MustRollback();
  ASSERT_EQ(policy->removed.size(), 1u);
  EXPECT_THAT(policy->removed[0], ElementsAre("R1", "UNKNOWN", "R9"));
  auto kept = Read<nw::types::Policy>("site-wide");
  ASSERT_EQ(kept.DeviceConnections->size(), 1u);
  EXPECT_EQ((*kept.DeviceConnections)[0].DeviceID, "KEEP");
}

TEST_F(RepositoryTest, SingleRecords) {
  Put(Member("U1"));
  EXPECT_TRUE(repo->getDevice("U1"));
  EXPECT_FALSE(repo->getDevice("U2"));

  Device change;
  change.DeviceID = "U1";
  change.Name = "Renamed";
  ASSERT_TRUE(repo->updateDevice(change));
  Device u1 = Read<Device>("U1");
  EXPECT_EQ(u1.Name, "Renamed");
  EXPECT_TRUE(u1.PartOfSite());

  nwtest::LogCapture logs;
  change.DeviceID = "U2";
  auto r = repo->updateDevice(change);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device does not exists U2");
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "Device does not exists U2").size(), 1u);
}

TEST_F(RepositoryTest, SortedPages) {
  Members(12);
  Device discovered = Member("X1", false), lost = Member("X2", false);
  discovered.NetworkStatus = nw::types::NetworkStatus::Reachable;
  lost.NetworkStatus = nw::types::NetworkStatus::NotReachable;
  Device apps = Member("S105");
  apps.InstalledApplications = std::vector<nw::types::InstalledApplication>(3);
  apps.HardwareID = "7A1.1";
  nw::types::DeviceModel m;
  m.HardwareID = "7A1.1";
  Put(discovered, lost, apps, m);

  auto page = repo->devicesSorted("serial_ASC", 10, 5, true);
  EXPECT_EQ(Serials(page.Devices), "S110 S111");
  EXPECT_EQ(page.Total, 12);
  page = repo->devicesSorted(" serial_DESC ", 0, 3, true);
  EXPECT_EQ(Serials(page.Devices), "S111 S110 S109");
  page = repo->devicesSorted("uvroCount_DESC", 0, 1, true);
  EXPECT_EQ(Serials(page.Devices), "S105");
  EXPECT_TRUE(page.Devices[0].Model);  // site devices carry their model
  EXPECT_FALSE(page.Devices[0].ModelInfoBySalesUnit);
  // No ordering: the database's own order, total still counted.
  auto plain = repo->devicesSorted("", 0, -1, true);
  EXPECT_EQ(plain.Total, 12);
  EXPECT_EQ(plain.Devices.size(), 12u);
  for (const char* key : {"moniker_ASC", "bogus"}) {
    auto p = repo->devicesSorted(key, 0, -1, true);
    EXPECT_EQ(Serials(p.Devices), Serials(plain.Devices)) << key;
  }
  EXPECT_THAT(repo->devicesSorted("serial_ASC", 0, 0, true).Devices, IsEmpty());
  // Discovered devices: online and outside the site.
  page = repo->devicesSorted("serial_ASC", 0, -1, false);
  EXPECT_EQ(Serials(page.Devices), "X1");
  EXPECT_EQ(page.Total, 1);
  EXPECT_THROW(repo->devicesSorted("serial_ASC", 2, -1, true), nw::MustError);
  EXPECT_THROW(repo->devicesSorted("endOfLife_ASC", 2, -1, true), nw::MustError);
}

// The sales-unit keys are sorted after the rows are read, then paged.
TEST_F(RepositoryTest, SalesUnitKeysSortInMemory) {
  const char* lives[] = {"2031-01-01", "2029-01-01", "", "2030-01-01"};
  for (int i = 0; i < 4; ++i) {
    Device d = Member("E" + std::to_string(i));
    if (*lives[i]) {
      d.SalesUnitID = 100 + i;
      nw::types::DeviceModelBySalesUnit u;
      u.SalesUnitID = std::to_string(100 + i);
      u.EndOfLife = lives[i];
      u.EndOfSupport = lives[3 - i];
      Put(d, u);
    } else {
      Put(d);
    }
  }
  Device outside = Member("E9", false);
  outside.NetworkStatus = nw::types::NetworkStatus::Reachable;
  Put(outside);
  auto page = repo->devicesSorted("endOfLife_ASC", 1, 2, true);
  EXPECT_EQ(Serials(page.Devices), "E3 E0");
  EXPECT_EQ(page.Total, 4);
  ASSERT_TRUE(page.Devices[0].ModelInfoBySalesUnit);
  EXPECT_EQ(Serials(repo->devicesSorted("endOfLife_DESC", 0, -1, true).Devices), "E0 E3 E1 E2");
  EXPECT_EQ(Serials(repo->devicesSorted("endOfSupport_ASC", 0, 10, true).Devices), "E0 E3 E1 E2");
  EXPECT_EQ(Serials(repo->devicesSorted("endOfSupport_ASC", 9, 10, true).Devices), "");
  EXPECT_EQ(repo->devicesSorted("endOfLife_ASC", 0, -1, false).Total, 1);
}

TEST_F(RepositoryTest, ByIDs) {
  Device online = Member("I3", false);
  Put(Member("I1"), Member("I2"), online);
  auto page = repo->devicesByIDs({"I2", "I3", "I9"}, true);
  EXPECT_EQ(Serials(page.Devices), "I2");
  EXPECT_EQ(page.Total, 1);
  // Discovered: outside the site, whatever the network status.
  page = repo->devicesByIDs({"I2", "I3"}, false);
  EXPECT_EQ(Serials(page.Devices), "I3");
  page = repo->devicesByIDs({}, true);
  EXPECT_THAT(page.Devices, IsEmpty());
  EXPECT_EQ(page.Total, 0);
  // Serials are bound values, never statement text.
  EXPECT_EQ(repo->devicesByIDs({"I1') OR (1=1"}, true).Total, 0);
}

}  // namespace
