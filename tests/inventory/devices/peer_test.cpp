// The repository against independent readers of its database: Python's
// sqlite3 module runs the statements of every sort key, page and serial
// list on the same file and must give the same pages and totals; the
// sqlite3 tool and Python's msgpack read the rows that adding to and
// removing from the site wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "inventory/devices/fixture.hpp"
#include "inventory/devices/sorting.hpp"
#include "storage/database/testutil.hpp"
#include "util/format.hpp"

namespace dv = nw::devices;
using nw::types::Device;
using nlohmann::json;

namespace {

// Fixture for tests that read the repository's database file from other processes. Oracle answers
// page and list requests through Python, and Rows dumps the stored objects. Both open the file by
// its path, so a test has to commit its data before it calls them.
class PeerTest : public nwtest::RegistryStore {
 protected:
  void SetUp() override {
    nwtest::RegistryStore::SetUp();
    if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
    int st = 0;
    // One command imports both modules, so a single exit status covers the interpreter and the two
    // of them. The path is the one Oracle and Rows use, so the interpreter probed here is the one
    // that runs later.
    nwtest::Run("/usr/bin/python3 -c 'import sqlite3, msgpack' 2>&1", &st);
    if (st != 0) NW_PEER_MISSING("python3 with sqlite3 and msgpack is not installed");
  }

  std::string File() const { return dir.File("nodeward.sqlite3"); }

  // The oracle's answers to the requests, one per request.
  std::vector<json> Oracle(const std::vector<json>& requests) {
    std::string in = dir.File("requests.jsonl");
    {
      // dump() without an indent puts a request on one line and escapes line breaks inside
      // strings, so a line is a request. The inner block closes the stream, which flushes the file
      // before the script reads it.
      std::ofstream f(in);
      for (const auto& r : requests) f << r.dump() << "\n";
    }
    int st = 0;
    // Error output is merged into the answers so that a Python traceback appears in the failure
    // message of the checks below.
    std::string out = nwtest::Run("/usr/bin/python3 " NW_SOURCE_DIR "/tests/inventory/devices/sql_oracle.py " +
                                      nwtest::ShellQuote(File()) + " < " + nwtest::ShellQuote(in) + " 2>&1",
                                  &st);
    EXPECT_EQ(st, 0) << out;
    std::vector<json> answers;
    std::istringstream lines(out);
    // With exceptions turned off, a line that is not JSON becomes a discarded value instead of
    // ending the test here. It still counts as an answer.
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line, nullptr, false));
    // This check does not stop the test, so callers assert the size again before they index the
    // answers by request number.
    EXPECT_EQ(answers.size(), requests.size()) << out;
    return answers;
  }

  // Every row of the device table, decoded by Python's msgpack, by serial.
  std::map<std::string, json> Rows() {
    // hex() keeps the binary object free of spaces and line breaks, so a row stays on one line
    // with three fields. The ordering by id only makes the output stable, as the result is a map.
    std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"Device\" ORDER BY id";
    int st = 0;
    std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(File()) + " " + nwtest::ShellQuote(sql) +
                                      " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                                  &st);
    EXPECT_EQ(st, 0) << out;
    std::map<std::string, json> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // A line reads like "ACCC8E000031 0 {...}". The text before the first space is the serial,
      // the deleted flag between the two spaces is dropped, and the rest is the JSON. Later spaces
      // belong to the JSON and are left alone.
      auto first = line.find(' '), second = line.find(' ', first + 1);
      rows[line.substr(0, first)] = json::parse(line.substr(second + 1));
    }
    return rows;
  }

  // A varied inventory: ties, NULLs, addresses that are not IPv4, every
  // status, both sides of the site.
  void Inventory() {
    // A null pointer or nullopt means that the value is missing, while "" is a value of its own.
    // The site flag therefore has three states: member, not a member, and unset.
    struct Row {
      const char* serial;
      std::optional<bool> site;
      std::optional<int> net;  // NetworkStatus
      const char* name;
      const char* model;
      const char* maker;
      const char* ip;
      const char* host;
      std::optional<bool> creds;
      std::optional<bool> noRoot;
      const char* firmware;
      const char* warranty;
      int apps;
    } rows[] = {
        {"ACCC8E000010", true, 0, "Lobby", "VEXO P7101", "Vexo", "10.0.0.10", "cam-10", true, false, "10.12.1",
         "2026-01-01", 2},
        {"ACCC8E000002", true, 0, "lobby", "VEXO M5102", "vexo", "10.0.0.2", "CAM-2", false, std::nullopt, "9.80.3",
         "2025-06-30", 0},
        {"ACCC8E000003", true, 1, "Garage", "VEXO Q9104", "Acme", "10.0.1.1", nullptr, std::nullopt, std::nullopt,
         "10.9.2", nullptr, 1},
        {"ACCC8E000004", true, std::nullopt, nullptr, nullptr, nullptr, "cam.local", "cam-4", true, true, nullptr,
         "2026-01-01", 3},
        {"ACCC8E000005", true, 0, "Yard", "VEXO F4105", "Vexo", "192.168.1.5", "yard", true, true, "11.1.0", nullptr,
         0},
        {"ACCC8E000006", true, 0, "", "VEXO I7106", "", "010.000.000.006", "", std::nullopt, false, "10.12.1",
         "2027-03-01", 5},
        {"ACCC8E000007", true, 0, "Dock", "VEXO S7107", "Vexo", "fe80::1", "dock", false, false, "", "2024-12-31",
         1},
        {"ACCC8E000008", true, 1, "Lobby", "VEXO C7108", "Vexo", "10.0.0.8", "cam-8", true, false, "10.12.1", "", 2},
        {"ACCC8E000009", true, 0, "attic", "VEXO A7109", "Vexo", nullptr, "attic", true, false, "12.0.0",
         "2026-01-01", 0},
        {"ACCC8E000011", true, 2, "Hall", "VEXO D7110", "Other", "255.255.255.255", "hall", true, false, "10.12.10",
         "2030-01-01", 4},
        {"ACCC8E000012", true, 0, "Hall", "VEXO T7111", "Vexo", "0.0.0.0", "hall", true, false, "10.12.9",
         "2030-01-01", 4},
        {"ACCC8E000013", true, 0, "\xc3\x84rger", "VEXO P7101", "Vexo", "10.0.0.13", "cam-13", false, true, "8.40.1",
         "2029-01-01", 1},
        {"ACCC8E000014", true, 0, "zeta", "vexo p7101", "Vexo", "-1.2.3.4", "cam-14", true, false, "10.12.1",
         nullptr, 0},
        {"ACCC8E000020", false, 0, "New", "VEXO P7101", "Vexo", "10.0.2.20", "new-20", std::nullopt, std::nullopt,
         "10.12.1", nullptr, 0},
        {"ACCC8E000021", std::nullopt, 0, "Newer", "VEXO M5102", "Vexo", "10.0.2.3", "new-21", std::nullopt,
         std::nullopt, "9.80.3", nullptr, 0},
        {"ACCC8E000022", false, 1, "Gone", "VEXO Q9104", "Vexo", "10.0.2.22", "gone", std::nullopt, std::nullopt,
         nullptr, nullptr, 0},
        {"ACCC8E000023", std::nullopt, std::nullopt, "Unknown", nullptr, nullptr, "10.0.2.23", nullptr, std::nullopt,
         std::nullopt, nullptr, nullptr, 0},
        {"ACCC8E000024", false, 0, "Newest", "VEXO Q9104", "Acme", "10.0.2.1", "new-24", true, false, "11.0.0",
         nullptr, 2},
    };
    // One transaction holds the whole inventory. Another process sees none of it before the commit
    // below, so Oracle must not run until this method has returned.
    auto tx = store->MustBegin(true);
    for (const auto& r : rows) {
      Device d = nwtest::Dev(r.serial, r.ip ? r.ip : "10.9.9.9");
      if (!r.ip) d.IP = "";  // mandatory, so the empty text stands for "no address"
      d.IsPartOfSite = r.site;
      if (r.net) d.NetworkStatus = static_cast<nw::types::NetworkStatus>(*r.net);
      // Keeps missing and empty text apart: the name of ACCC8E000004 stays unset while that of
      // ACCC8E000006 is stored as "". A sort has to place the two in the same way as the oracle
      // does.
      auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
      d.Name = text(r.name);
      d.ModelName = text(r.model);
      d.Manufacturer = text(r.maker);
      d.Hostname = text(r.host);
      d.CredentialsStatus = r.creds;
      d.IsRootPasswordNotSet = r.noRoot;
      d.FirmwareVersion = text(r.firmware);
      // The test is on the pointer, not on the text, so ACCC8E000008 with "" still gets a warranty
      // object, whereas ACCC8E000003 gets none.
      if (r.warranty) d.Warranty = nw::types::Warranty{"", r.warranty};
      // The applications are blank because just their number matters here. A count of 0 leaves the
      // list unset instead of storing an empty one.
      if (r.apps) d.InstalledApplications = std::vector<nw::types::InstalledApplication>(static_cast<size_t>(r.apps));
      tx.MustPut(d);
    }
    tx.MustCommit();
  }
};

// Reduces a page to its serials in page order. The comparisons below are on vectors, so a wrong
// order fails as well as a wrong set.
std::vector<std::string> Ids(const dv::DevicePage& page) {
  std::vector<std::string> ids;
  for (const auto& d : page.Devices) ids.push_back(d.Device.DeviceID);
  return ids;
}

TEST_F(PeerTest, SortedPagesAsTheDatabaseGivesThem) {
  Inventory();
  // Hand-written keys that the oracle has to treat the same way: an empty one, and others such as
  // one with spaces around it. The loop adds the table's keys except those sorted in memory, and
  // skips an empty key because it is listed already.
  std::vector<std::string> keys = {"", "moniker_ASC", "bogus", " status_ASC "};
  for (const auto& [key, op] : dv::SortTable())
    if (!op.inMemory && !key.empty()) keys.push_back(key);
  // Pins the number of database-sorted keys in the table. Whoever adds or removes one has to
  // change the 24, which also shows that the loop did pick up the table.
  ASSERT_EQ(keys.size(), 4u + 24u);
  // The pairs are limit first, then offset, the reverse of the order devicesSorted takes. They
  // cover no limit (-1), a limit of 0, and pages that run past the end: with 13 site rows, {5, 10}
  // has 3 rows left and {4, 12} has one.
  const std::pair<int64_t, int64_t> pages[] = {{-1, 0}, {5, 0}, {5, 10}, {3, 2}, {0, 0}, {4, 12}, {100, 3}};
  std::vector<json> requests;
  std::vector<dv::DevicePage> ours;
  for (const auto& key : keys)
    for (bool site : {true, false})
      for (auto [limit, offset] : pages) {
        // Request and page are pushed in the same step, so index i means the same case in both
        // vectors. 28 keys, 2 sides and 7 pages give 392 cases, which one run of the oracle
        // answers.
        requests.push_back({{"key", key}, {"partOfSite", site}, {"limit", limit}, {"offset", offset}});
        ours.push_back(repo->devicesSorted(key, offset, limit, site));
      }
  auto answers = Oracle(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(Ids(ours[i]), answers[i]["ids"].get<std::vector<std::string>>()) << requests[i].dump();
    EXPECT_EQ(ours[i].Total, answers[i]["total"].get<int64_t>()) << requests[i].dump();
  }
  // Spot checks that the pages mean what they should.
  EXPECT_EQ(Ids(repo->devicesSorted("uvroCount_DESC", 0, 1, true)), std::vector<std::string>{"ACCC8E000006"});
  // 13 is the number of inventory rows whose site flag is true, whatever their network status.
  EXPECT_EQ(repo->devicesSorted("serial_ASC", 0, -1, true).Total, 13);
  // Outside the site, a false flag and an unset one count alike, but the status matters:
  // ACCC8E000022 has status 1 and ACCC8E000023 has none, and both stay out of the list.
  EXPECT_EQ(Ids(repo->devicesSorted("serial_ASC", 0, -1, false)),
            (std::vector<std::string>{"ACCC8E000020", "ACCC8E000021", "ACCC8E000024"}));
}

TEST_F(PeerTest, SerialListsAndTheSiteIterator) {
  Inventory();
  // The lists cover no serial at all, a single one, a mix of both sides with an unknown serial,
  // one serial given twice, and a text with a quote character next to a real serial.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"ACCC8E000002"},
      {"ACCC8E000010", "ACCC8E000020", "ACCC8E000022", "NOPE"},
      {"ACCC8E000023", "ACCC8E000021", "ACCC8E000004", "ACCC8E000004"},
      {"x' OR 1=1 --", "ACCC8E000003"},
  };
  std::vector<json> requests;
  std::vector<dv::DevicePage> ours;
  for (const auto& ids : lists)
    for (bool site : {true, false}) {
      requests.push_back({{"ids", ids}, {"partOfSite", site}});
      ours.push_back(repo->devicesByIDs(ids, site));
    }
  // Goes last and has no partner in ours, so requests is one longer than ours. The loop below
  // therefore stops at ours.size(), and answers.back() is the answer for the iterator.
  requests.push_back({{"iterator", true}});
  auto answers = Oracle(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(Ids(ours[i]), answers[i]["ids"].get<std::vector<std::string>>()) << requests[i].dump();
    EXPECT_EQ(ours[i].Total, answers[i]["total"].get<int64_t>()) << requests[i].dump();
  }
  std::vector<std::string> iterated;
  auto it = registry->GetAllSiteDeviceIterator();
  while (it.Next()) iterated.push_back(nw::Must(it.Value()).DeviceID);
  ASSERT_TRUE(it.Close());
  EXPECT_EQ(iterated, answers.back()["ids"].get<std::vector<std::string>>());
  // The fixed number catches the case where both readers return the same list but a short one.
  EXPECT_EQ(iterated.size(), 13u);
}

// Adding and removing change the flag and the loss counter, and nothing
// else of a row.
TEST_F(PeerTest, MembershipRows) {
  // The first device is going to be added, the second is a bystander that no call names, and the
  // third is a member from the start.
  Device a = nwtest::Dev("ACCC8E000031"), b = nwtest::Dev("ACCC8E000032"), m = nwtest::Dev("ACCC8E000033");
  for (Device* d : {&a, &b, &m}) {
    d->Username = "root";
    d->Password = "pass";
    d->Name = "Lobby";
    // Not zero, so that a reset to 0 shows up as a changed field.
    d->DailyNetworkLoss = 5;
    d->NetworkStatus = nw::types::NetworkStatus::Reachable;
    d->Users = std::vector<nw::types::User>{{"root", "Administrator"}};
  }
  m.IsPartOfSite = true;
  Put(a, b, m);
  auto before = Rows();
  ASSERT_EQ(before.size(), 3u);

  // The first serial is given twice and the second is already a member, so one call covers a real
  // addition, a repeat and a case with nothing to do.
  auto added = repo->addDevicesToSite({"ACCC8E000031", "ACCC8E000033", "ACCC8E000031"}, 1000);
  ASSERT_FALSE(added.Err);
  auto after = Rows();
  // Lists the keys in which two rows differ. The first loop finds new and altered keys, the second
  // those that were dropped, so no key is listed twice. contains() has to come before the lookup,
  // because x is const and [] on a const object needs the key to exist.
  auto changed = [](const json& x, const json& y) {
    std::vector<std::string> keys;
    for (auto it = y.begin(); it != y.end(); ++it)
      if (!x.contains(it.key()) || x[it.key()] != it.value()) keys.push_back(it.key());
    for (auto it = x.begin(); it != x.end(); ++it)
      if (!y.contains(it.key())) keys.push_back(it.key());
    return keys;
  };
  // The matcher wants exactly these keys, so a write that touched the password, the users or any
  // other stored field would fail here.
  EXPECT_THAT(changed(before["ACCC8E000031"], after["ACCC8E000031"]),
              ::testing::UnorderedElementsAre("IsPartOfSite", "DailyNetworkLoss", "Version"));
  EXPECT_EQ(after["ACCC8E000031"]["IsPartOfSite"], true);
  EXPECT_EQ(after["ACCC8E000031"]["DailyNetworkLoss"], 0);
  // The version ends at 2 although the request named this serial twice.
  EXPECT_EQ(after["ACCC8E000031"]["Version"], 2);
  EXPECT_EQ(after["ACCC8E000033"], before["ACCC8E000033"]);  // already a member: untouched
  EXPECT_EQ(after["ACCC8E000032"], before["ACCC8E000032"]);

  ASSERT_TRUE(repo->removeDevicesFromSite({"ACCC8E000031", "ACCC8E000033", "ACCC8E000099"}));
  auto removed = Rows();
  EXPECT_EQ(removed.size(), 3u);  // the unknown serial made no row
  // The loss counter is missing from this list because adding the device had already set it to 0.
  // The next device kept its 5 through the addition, so for it the counter does change.
  EXPECT_THAT(changed(after["ACCC8E000031"], removed["ACCC8E000031"]),
              ::testing::UnorderedElementsAre("IsPartOfSite", "Version"));
  EXPECT_THAT(changed(after["ACCC8E000033"], removed["ACCC8E000033"]),
              ::testing::UnorderedElementsAre("IsPartOfSite", "DailyNetworkLoss", "Version"));
  EXPECT_EQ(removed["ACCC8E000033"]["IsPartOfSite"], false);
  EXPECT_EQ(removed["ACCC8E000033"]["DailyNetworkLoss"], 0);
  EXPECT_EQ(removed["ACCC8E000033"]["Password"], after["ACCC8E000033"]["Password"]);  // still sealed, still there

  // The index columns the pages order by follow the rows.
  EXPECT_EQ(nwtest::Sqlite(File(), "SELECT id, IsPartOfSite FROM \"Device\" ORDER BY id"),
            "ACCC8E000031|0\nACCC8E000032|\nACCC8E000033|0\n");
}

}  // namespace
