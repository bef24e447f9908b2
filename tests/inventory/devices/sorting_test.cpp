// The in-memory sort keys, the product tables (supported model names,
// access-control hardware IDs), the device API handle of a record and the
// discovered-device record.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "inventory/devices/fixture.hpp"
#include "inventory/devices/models.hpp"
#include "inventory/devices/quira_device.hpp"
#include "inventory/devices/sorting.hpp"
#include "inventory/discovery/discovered_device.hpp"
#include "util/strings.hpp"

namespace dv = nw::devices;
using nw::types::DeviceWithModel;

namespace {

using DeviceChange = std::function<void(nw::types::Device&)>;

// One device of a test list. An empty setup leaves the fixture's device as it is, which is how the
// cases express an unset field.
struct Item {
  const char* serial;
  DeviceChange setup;
};

// Keeps the input order, because the cases with unknown keys expect exactly that order back.
std::vector<DeviceWithModel> Build(const std::vector<Item>& items) {
  std::vector<DeviceWithModel> out;
  for (const auto& i : items) {
    auto d = nwtest::WithModel(nwtest::Dev(i.serial));
    // Calling an empty std::function throws std::bad_function_call, so items without a setup must
    // be skipped here.
    if (i.setup) i.setup(d.Device);
    out.push_back(std::move(d));
  }
  return out;
}

// Flattens a list to its serials so that one string comparison checks the whole order. An empty
// serial still takes its place between the blanks: A, B and an empty one give "A B " with a
// trailing blank.
std::string Order(const std::vector<DeviceWithModel>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.Device.DeviceID);
  return nw::Join(ids, " ");
}

// Takes a pointer to member, so one helper serves the optional text fields. The lambda keeps the
// bare pointer v, not a copy of the text, so v must outlive the list being built; string literals
// do.
DeviceChange Text(std::optional<std::string> nw::types::Device::*field, const char* v) {
  return [field, v](nw::types::Device& d) { d.*field = v; };
}
// A null pointer clears the address, so that case does not depend on what the fixture's device
// starts with.
DeviceChange IP(const char* v) {
  return [v](nw::types::Device& d) {
    if (v)
      d.IP = v;
    else
      d.IP.reset();
  };
}
// Three states matter to the sort: true, false and unset, the last given as nullopt.
DeviceChange Credentials(std::optional<bool> v) {
  return [v](nw::types::Device& d) { d.CredentialsStatus = v; };
}
// Only the number of entries counts for the sort, so n default-made ones are enough.
DeviceChange AppCount(int n) {
  return [n](nw::types::Device& d) { d.InstalledApplications = std::vector<nw::types::InstalledApplication>(n); };
}
// The date is the second member of Warranty; the first stays empty. It is kept as text, and
// year-month-day texts compare in date order.
DeviceChange WarrantyUntil(const char* date) {
  return [date](nw::types::Device& d) { d.Warranty = nw::types::Warranty{"", date}; };
}
// Sets the three fields that together decide the status rank. For a reachable device with good
// credentials, own credentials give rank 4 and their absence rank 5, so changing just one argument
// can move a device.
DeviceChange Status(std::optional<nw::types::NetworkStatus> net, bool credentials, bool own) {
  return [=](nw::types::Device& d) {
    d.NetworkStatus = net;
    d.CredentialsStatus = credentials;
    d.HasNwSpecificCredentials = own;
  };
}

using D = nw::types::Device;

// One sort key with its input and expected order. The key is a field name, an underscore and the
// direction, matched with case: "Serial_ASC" is not known although "serial_ASC" is.
struct Case {
  const char* key;
  std::vector<Item> items;  // in input order
  const char* want;         // serials in sorted order
};

TEST(SortingTest, InMemoryKeys) {
  const auto none = DeviceChange{};
  // "beta" and "BETA" tie once lower-cased, so C comes before E in both directions. The empty text
  // of A and the unset one of D share the last places.
  const std::vector<Item> names = {{"C", Text(&D::SSDPFriendlyName, "beta")},
                                   {"A", Text(&D::SSDPFriendlyName, "")},
                                   {"B", Text(&D::SSDPFriendlyName, "Alpha")},
                                   {"E", Text(&D::SSDPFriendlyName, "BETA")},
                                   {"D", none}};
  const std::vector<Item> ips = {{"A", IP("10.0.0.10")}, {"B", IP("10.0.0.2")}, {"C", IP("not an address")},
                                 {"D", IP(nullptr)},     {"E", IP("::1")},      {"F", IP("10.0.0.2")}};
  // C and D tie on true and keep the smaller serial first in both directions, while the unset A
  // never leaves the end.
  const std::vector<Item> creds = {
      {"A", Credentials(std::nullopt)}, {"B", Credentials(false)}, {"C", Credentials(true)}, {"D", Credentials(true)}};
  // Versions compare part by part as numbers: 9.80.3 < 10.9.2 < 10.12.1, where plain text would
  // give the reverse. C and E tie, and B without a version is last both ways.
  const std::vector<Item> versions = {{"A", Text(&D::FirmwareVersion, "10.9.2")},
                                      {"B", none},
                                      {"C", Text(&D::FirmwareVersion, "10.12.1")},
                                      {"D", Text(&D::FirmwareVersion, "9.80.3")},
                                      {"E", Text(&D::FirmwareVersion, "10.12.1")}};
  const std::vector<Item> warranties = {
      {"A", WarrantyUntil("2026-01-01")}, {"B", none}, {"C", WarrantyUntil("2025-01-01")}, {"D", WarrantyUntil("2026-01-01")}};
  // The number behind a line is its expected rank. A and E tie on 4: ascending gives A before E,
  // descending E before A, unlike the name and address keys, where the smaller serial leads both
  // ways.
  const std::vector<Item> statuses = {
      {"A", Status(nw::types::NetworkStatus::Reachable, true, true)},   // 4
      {"B", Status(nw::types::NetworkStatus::NotReachable, false, false)},  // 0
      {"C", Status(std::nullopt, false, false)},                        // 1
      {"D", Status(nw::types::NetworkStatus::Reachable, true, false)},  // 5
      {"E", Status(nw::types::NetworkStatus::Reachable, true, true)},   // 4
  };
  const Case cases[] = {
      {"serial_ASC", {{"B", none}, {"", none}, {"A", none}}, "A B "},
      {"serial_DESC", {{"B", none}, {"", none}, {"A", none}}, "B A "},
      // lower-cased texts, empty last in both directions, ties by the smaller serial
      {"name_ASC", names, "B C E A D"},
      {"name_DESC", names, "C E B A D"},
      {"moniker_ASC", {{"B", Text(&D::Name, "lobby")}, {"A", Text(&D::Name, "Garage")}, {"C", none}}, "A B C"},
      {"moniker_DESC", {{"B", Text(&D::Name, "lobby")}, {"A", Text(&D::Name, "Garage")}, {"C", none}}, "B A C"},
      {"modelName_ASC", {{"B", Text(&D::ModelName, "VEXO Q9104")}, {"A", Text(&D::ModelName, "vexo p7101")}}, "A B"},
      {"manufacturer_DESC", {{"A", Text(&D::Manufacturer, "acme")}, {"B", Text(&D::Manufacturer, "Vexo")}}, "B A"},
      {"hostname_ASC", {{"A", Text(&D::Hostname, "cam-2")}, {"B", Text(&D::Hostname, "CAM-1")}}, "B A"},
      {"hostname_DESC", {{"A", Text(&D::Hostname, "cam-2")}, {"B", Text(&D::Hostname, "CAM-1")}}, "A B"},
      // unset manufacturer stands as "Vexo"
      {"deviceType_ASC", {{"B", Text(&D::Manufacturer, "Vexo")}, {"C", Text(&D::Manufacturer, "Acme")}}, "C B"},
      {"deviceType_DESC", {{"C", Text(&D::Manufacturer, "Acme")}, {"B", none}}, "B C"},
      // addresses as numbers; one that does not parse first ascending, last descending
      // (IPv4 compares in its IPv6-mapped form, so ::1 comes before it)
      {"ip_ASC", ips, "C D E B F A"},
      {"ip_DESC", ips, "A B F E C D"},
      // true first ascending, false first descending, unset last
      {"credentialsStatus_ASC", creds, "C D B A"},
      {"credentialsStatus_DESC", creds, "B C D A"},
      {"firmwareVersion_ASC", versions, "D A C E B"},
      {"firmwareVersion_DESC", versions, "C E A D B"},
      // dates as stored, empty last; descending ties go to the larger serial
      {"warrantyDate_ASC", warranties, "C A D B"},
      {"warrantyDate_DESC", warranties, "D A C B"},
      {"status_ASC", statuses, "B C A E D"},
      {"status_DESC", statuses, "D E A C B"},
      {"uvroCount_ASC", {{"A", AppCount(2)}, {"B", none}, {"C", AppCount(5)}}, "B A C"},
      {"uvroCount_DESC", {{"A", AppCount(2)}, {"B", none}, {"C", AppCount(5)}}, "C A B"},
      // no comparison: the list keeps its order
      {"", {{"C", none}, {"A", none}, {"B", none}}, "C A B"},
      {"bogus_ASC", {{"C", none}, {"A", none}, {"B", none}}, "C A B"},
      {"Serial_ASC", {{"C", none}, {"A", none}, {"B", none}}, "C A B"},
  };
  for (const auto& c : cases) {
    auto list = Build(c.items);
    // The list is built anew for each case, so no case sees an order left by another. The key is
    // printed because the cases share this one check.
    EXPECT_EQ(Order(dv::SortDevices(list, dv::SortFuncByName(c.key))), c.want) << c.key;
  }
}

// A missing sales unit record and a record without the wanted date must sort alike: last in both
// directions.
TEST(SortingTest, SalesUnitKeys) {
  auto make = [](const char* serial, const char* endOfLife, const char* endOfSupport) {
    auto d = nwtest::WithModel(nwtest::Dev(serial));
    // With both dates null the optional record itself stays unset, which differs from a record
    // with empty dates.
    if (endOfLife || endOfSupport) {
      d.ModelInfoBySalesUnit.emplace();
      if (endOfLife) d.ModelInfoBySalesUnit->EndOfLife = endOfLife;
      if (endOfSupport) d.ModelInfoBySalesUnit->EndOfSupport = endOfSupport;
    }
    return d;
  };
  std::vector<DeviceWithModel> list = {make("A", "2030-01-01", "2032-01-01"), make("B", nullptr, nullptr),
                                       make("C", "2028-01-01", "2033-01-01"), make("D", "2030-01-01", nullptr)};
  auto sorted = [&](const char* key) {
    // Sorting works on a copy, so each key starts from the same input order.
    auto l = list;
    return Order(dv::SortDevices(l, dv::SortFuncByName(key)));
  };
  // A and D share 2030-01-01: the smaller serial leads ascending, the larger one descending.
  EXPECT_EQ(sorted("endOfLife_ASC"), "C A D B");
  EXPECT_EQ(sorted("endOfLife_DESC"), "D A C B");
  // B has no record and D no support date, yet they tie at the end, again in the order of the
  // serials for the direction.
  EXPECT_EQ(sorted("endOfSupport_ASC"), "A C B D");
  EXPECT_EQ(sorted("endOfSupport_DESC"), "C A D B");
}

// "Vexo" and an unset manufacturer compare equal by their texts, yet not
// as equal lower-cased texts: the device-type rules are no consistent
// order. Sorting must still end, stay in bounds and keep every device.
TEST(SortingTest, InconsistentRulesStaySafe) {
  // The fixed seed makes the data the same on each run, so a failure can be repeated. The
  // generator runs on across the keys, so they get different lists.
  std::mt19937 rng(7);
  const char* makers[] = {"Vexo", "vexo", nullptr, "Acme", "ACME", "", "acme"};
  for (const char* key : {"deviceType_ASC", "deviceType_DESC", "ip_ASC", "uvroCount_DESC", "name_ASC"}) {
    std::vector<DeviceWithModel> list;
    for (int i = 0; i < 300; ++i) {
      // Every 17th device has an empty serial; the others draw from 50 values, so among 282 of
      // them duplicates are certain and the tie rule by serial cannot always decide.
      auto d = nwtest::WithModel(nwtest::Dev(i % 17 == 0 ? "" : std::to_string(rng() % 50)));
      // The null entry keeps the fixture's manufacturer, while "" is set as an empty text.
      if (const char* m = makers[rng() % 7]) d.Device.Manufacturer = m;
      d.Device.IP = (rng() % 3 == 0) ? "x" : "10.0.0." + std::to_string(rng() % 9);
      d.Device.InstalledApplications = std::vector<nw::types::InstalledApplication>(rng() % 3);
      list.push_back(std::move(d));
    }
    auto sorted = list;
    dv::SortDevices(sorted, dv::SortFuncByName(key));
    // The order is not checked, since these rules define none. std::sort demands a strict weak
    // ordering and may run past the range without one, so this test matters when the sorting
    // algorithm is changed.
    ASSERT_EQ(sorted.size(), list.size()) << key;
  }
}

TEST(ModelsTest, SupportedModelNames) {
  // Every built-in model of the device simulator, one per series letter.
  for (const char* name : {"VEXO P7101", "VEXO M5102", "VEXO Q9104", "VEXO F4105", "VEXO I7106", "VEXO S7107",
                           "VEXO C7108", "VEXO A7109", "VEXO D7110", "VEXO T7111", "VEXO P7101 Network Camera"})
    EXPECT_TRUE(dv::isModelNameSupported(name)) << name;
  // The cases sit at the borders of the rules: "VEXO P7" passes with one digit while "VEXO P" does
  // not, and I8116-E passes with a suffix while I7107 fails although I7106 is supported.
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"VEXO W1234", false},    // series letter after V
      {"VEXO B1234", false},    // a letter without a condition
      {"VEXO M8102", false},    // digit outside the series' range
      {"VEXO M0102", false},
      {"VEXO FL200", true},     // the series' extra letter
      {"VEXO FK200", false},
      {"VEXO A9109", false},    // prefix series: no prefix matches
      {"VEXO A8100", true},
      {"VEXO I7107", false},
      {"VEXO I8116-E", true},
      {"VEXO S2100", true},     // either rule of the series
      {"VEXO S7207", true},
      {"VEXO S7307", false},
      {"VEXO T5111", false},
      {"VEXO P", false},        // too short
      {"VEXO P7", true},
      {"vexo p7101", false},    // case matters
      {"VEXOP7101", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dv::isModelNameSupported(c.name), c.want) << c.name;
}

TEST(ModelsTest, ToQuiraDevice) {
  auto d = nwtest::Dev("ACCC8E000001");
  d.PresentationURL = "https://10.0.0.5:8443";
  EXPECT_EQ(dv::ToQuiraDevice(d).URL, "https://10.0.0.5:8443/");
  d.PresentationURL = "http://10.0.0.5/";
  d.Username = "root";
  d.Password = "pass";
  auto q = dv::ToQuiraDevice(d);
  EXPECT_EQ(q.URL, "http://10.0.0.5/");
  EXPECT_EQ(q.Username, "root");
  EXPECT_EQ(q.Password, "pass");
  d.Username.reset();
  d.Password.reset();
  // Unset credentials become empty texts, as the handle has no unset state for them.
  EXPECT_EQ(dv::ToQuiraDevice(d).Username, "");
  EXPECT_EQ(dv::ToQuiraDevice(d).Password, "");
}

TEST(DiscoveredDeviceTest, WhatWasNotLearnedStaysEmpty) {
  nw::discovery::DiscoveredDevice d;
  d.Serial = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.Protocol = std::string(nw::discovery::protocol::SSDP);
  d.DeviceType = std::string(nw::discovery::kDeviceTypeVexo);
  EXPECT_EQ(d.ModelName, "");
  // Port 0 stands for a port that was not learned.
  EXPECT_EQ(d.HTTPPort, 0);
  EXPECT_EQ(d.HTTPSPort, 0);
  std::vector<nw::discovery::DiscoveredDevice> got;
  // The callback takes the record by value, so d is copied on the call and can still be compared
  // afterwards.
  nw::discovery::DiscoverCallback report = [&](nw::discovery::DiscoveredDevice r) { got.push_back(std::move(r)); };
  report(d);
  // Must stop the test on failure, since got[0] of an empty vector is undefined.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], d);
}

}  // namespace
