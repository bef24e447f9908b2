// Entity tables: creation, column adjustment, legacy conversion, the row
// write and the index values, checked with the sqlite3 command-line tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record/test_records.hpp"
#include "storage/database/open.hpp"
#include "storage/database/testutil.hpp"
#include "storage/eventsource/tables.hpp"

using nw::database::Value;
using nw::eventsource::TableType;
using nw::record::F;

namespace {

template <class T>
TableType Table() {
  return nw::Must(nw::eventsource::MakeTableType(nw::Must(nw::eventsource::GetTypeInfo<T>())));
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = nw::Must(nw::database::DB::Open(dir.File("nodeward.sqlite3")));
    ASSERT_TRUE(db->Initialize());
  }
  std::string Cli(const std::string& sql) { return nwtest::Sqlite(dir.File("nodeward.sqlite3"), sql); }
  template <class T>
  void Save(const T& rec, bool deleted = false) {
    auto t = Table<T>();
    auto codec = pool.Get();
    auto data = nw::Must(codec->EncodeRow(rec));
    auto tx = db->MustBegin(true);
    auto idx = nw::Must(nw::eventsource::IndexValues(t, &rec));
    auto key = nw::Must(nw::record::Lookup(*t.info.record, &rec, t.info.primaryKeyName));
    ASSERT_TRUE(tx.SaveSnapshot(*static_cast<const std::string*>(key.value), t.name, data, idx, deleted, true));
    tx.MustCommit();
  }
  nwtest::TempDir dir;
  std::shared_ptr<nw::database::DB> db;
  nwtest::FakeSealer sealer;
  nw::eventsource::CodecPool pool{{&sealer}};
};

TEST_F(TablesTest, CreatedTablesAndTheirIndexes) {
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::Device>(), pool));
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::LogEntry>(), pool));
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::Site>(), pool));
  EXPECT_EQ(Cli(".schema LogEntry"),
            "CREATE TABLE IF NOT EXISTS \"LogEntry\" (id VARCHAR NOT NULL PRIMARY KEY, serializedObj BLOB NOT NULL, "
            "deleted INTEGER DEFAULT 0, lastUpdated INTEGER DEFAULT 0, \"When\" INTEGER);\n"
            "CREATE INDEX LogEntry_When_idx ON LogEntry (\"When\");\n"
            "CREATE INDEX LogEntry_lastUpdated_idx ON LogEntry (\"lastUpdated\");\n");
  EXPECT_EQ(Cli("SELECT name FROM pragma_index_list('Site') WHERE origin = 'c'"), "Site_lastUpdated_idx\n");
  EXPECT_EQ(Cli("SELECT name FROM pragma_index_list('Device') WHERE origin = 'c' ORDER BY name"),
            "Device_IP_idx\nDevice_InstalledApplications_count_idx\nDevice_IsPartOfSite_idx\nDevice_Name_idx\n"
            "Device_NetworkStatus_idx\nDevice_SalesUnitID_idx\nDevice_Warranty_Registered_idx\n"
            "Device_Warranty_WarrantyDate_idx\nDevice_lastUpdated_idx\n");
  EXPECT_EQ(Cli("SELECT group_concat(name || ':' || type, ' ') FROM pragma_table_info('Device')"),
            "id:VARCHAR serializedObj:BLOB deleted:INTEGER lastUpdated:INTEGER IP:TEXT InstalledApplications_count:INTEGER "
            "IsPartOfSite:INTEGER Name:TEXT NetworkStatus:INTEGER SalesUnitID:INTEGER Warranty_Registered:INTEGER "
            "Warranty_WarrantyDate:TEXT\n");
  // A second registration finds the table as it is.
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::Device>(), pool));
  // The legacy table goes once it is empty.
  ASSERT_TRUE(nw::eventsource::EnsureSnapshotTableIsRemoved(*db));
  EXPECT_EQ(Cli("SELECT count(*) FROM sqlite_master WHERE name='snapshots'"), "0\n");
  ASSERT_TRUE(nw::eventsource::EnsureSnapshotTableIsRemoved(*db));
}

TEST_F(TablesTest, IndexValuesFollowTheRecordAsWritten) {
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::Device>(), pool));
  nwtest::Device a;
  a.DeviceID = "A";
  a.IP = "10.0.0.1";
  a.IsPartOfSite = true;
  a.NetworkStatus = nwtest::NetStatus::Unreachable;
  a.InstalledApplications = std::vector<nwtest::App>(3);
  a.Warranty = nwtest::Warranty{"2025-01-01", false};
  a.Password = "pw";
  Save(a);
  nwtest::Device b;
  b.DeviceID = "B";
  b.IP = "10.0.0.2";
  Save(b);
  EXPECT_EQ(Cli("SELECT id, IP, ifnull(Name, 'NULL'), IsPartOfSite, NetworkStatus, InstalledApplications_count, "
                "ifnull(Warranty_WarrantyDate, 'NULL'), ifnull(Warranty_Registered, 'NULL'), deleted, "
                "lastUpdated > 0 FROM Device ORDER BY id"),
            "A|10.0.0.1|NULL|1|1|3|2025-01-01|0|0|1\nB|10.0.0.2|NULL|||0|NULL|NULL|0|1\n");
  // The serialized record never holds the password in the clear.
  EXPECT_THAT(Cli("SELECT hex(serializedObj) FROM Device WHERE id='A'"), testing::Not(testing::HasSubstr("7077")));

  // An update rewrites exactly the given columns and keeps lastUpdated when
  // told so.
  std::string before = Cli("SELECT lastUpdated FROM Device WHERE id='B'");
  auto tx = db->MustBegin(true);
  ASSERT_TRUE(tx.SaveSnapshot("B", "Device", "\x80", {{"Name", Value("n")}}, true, false));
  tx.MustCommit();
  EXPECT_EQ(Cli("SELECT Name, IP, deleted, lastUpdated FROM Device WHERE id='B'"),
            "n|10.0.0.2|1|" + before.substr(0, before.size() - 1) + "\n");
}

TEST_F(TablesTest, TimeIndexTextIsUTC) {
  auto t = nw::Must(nw::ParseRFC3339("2024-03-01T14:05:09.25+01:00"));
  EXPECT_EQ(nw::eventsource::TimeIndexText(t), "2024-03-01 13:05:09.25+00:00");
  EXPECT_EQ(nw::eventsource::TimeIndexText(nw::Must(nw::ParseRFC3339("2024-03-01T14:05:09Z"))),
            "2024-03-01 14:05:09+00:00");
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::LogEntry>(), pool));
  // Across a zone change, text order stays time order.
  nwtest::LogEntry early{"a1", 1, nw::Must(nw::ParseRFC3339("2024-03-31T01:30:00+01:00")), "early"};
  nwtest::LogEntry late{"a2", 1, nw::Must(nw::ParseRFC3339("2024-03-31T03:10:00+02:00")), "late"};
  Save(early);
  Save(late);
  EXPECT_EQ(Cli("SELECT id, \"When\" FROM LogEntry ORDER BY \"When\""),
            "a1|2024-03-31 00:30:00+00:00\na2|2024-03-31 01:10:00+00:00\n");
}

TEST_F(TablesTest, WriteStatementAndReadTransaction) {
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::LogEntry>(), pool));
  auto tx = db->MustBegin(false);
  auto r = tx.SaveSnapshot("a1", "LogEntry", "\x80", {{"When", Value()}}, false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't do write in read tx");
  EXPECT_EQ(tx.DeleteSnapshot("a1", "LogEntry").error().Message(), "can't do write in read tx");
  tx.MustRollback();
  auto w = db->MustBegin(true);
  EXPECT_THROW((void)w.SaveSnapshot("a1", "Log\"Entry", "\x80", {}, false, true), nw::MustError);
  try {
    (void)w.SaveSnapshot("a1", "LogEntry", "\x80", {{"When); DROP TABLE x; --", Value()}}, false, true);
    FAIL();
  } catch (const nw::MustError& e) {
    EXPECT_STREQ(e.what(), "Invalid SQL identifier 'When); DROP TABLE x; --'");
  }
  ASSERT_TRUE(w.DeleteSnapshot("none", "LogEntry"));
  w.MustRollback();
}

TEST(NumSort, SortKeys) {
  struct Case {
    uint64_t n;
    const char* s;
  } cases[] = {{0, "a0"}, {7, "a7"}, {9, "a9"}, {10, "b10"}, {123, "c123"}, {18446744073709551615ULL, "t18446744073709551615"}};
  for (const auto& c : cases) {
    EXPECT_EQ(nw::eventsource::EncNumSort(c.n), c.s);
    EXPECT_EQ(nw::Must(nw::eventsource::DecNumSort(c.s)), c.n);
  }
  EXPECT_LT(std::string("a9"), std::string("b10"));
  for (const char* bad : {"", "b1", "a12", "x"})
    EXPECT_EQ(nw::eventsource::DecNumSort(bad).error().Message(),
              nw::Sprintf("the string '%s' is not encoded correctly", bad));
  EXPECT_EQ(nw::eventsource::DecNumSort("bxy").error().Message(), "strconv.ParseUint: parsing \"xy\": invalid syntax");
}

// Two forms of one type across program versions: the first indexes Name,
// the second drops that index and adds one on Hostname.
struct DeviceV1 {
  std::string DeviceID;
  uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Hostname;
  static constexpr std::string_view kTypeName = "Device";
  static auto FieldTable() {
    return std::tuple{F("DeviceID", &DeviceV1::DeviceID, "key"), F("Version", &DeviceV1::Version, "version"),
                      F("Name", &DeviceV1::Name, "ifield"), F("Hostname", &DeviceV1::Hostname)};
  }
};
struct DeviceV2 {
  std::string DeviceID;
  uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Hostname;
  static constexpr std::string_view kTypeName = "Device";
  static auto FieldTable() {
    return std::tuple{F("DeviceID", &DeviceV2::DeviceID, "key"), F("Version", &DeviceV2::Version, "version"),
                      F("Name", &DeviceV2::Name), F("Hostname", &DeviceV2::Hostname, "ifield")};
  }
};

TEST_F(TablesTest, IndexColumnsFollowTheTypeAcrossVersions) {
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<DeviceV1>(), pool));
  Save(DeviceV1{"A", 1, "a", "host-a"});
  Save(DeviceV1{"B", 1, "b", "host-b"}, true);
  ASSERT_TRUE(db->Exec("CREATE TABLE keep (x)"));
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<DeviceV2>(), pool));
  EXPECT_EQ(Cli("SELECT id, Hostname, deleted FROM Device ORDER BY id"), "A|host-a|0\nB|host-b|1\n");
  EXPECT_EQ(Cli("SELECT group_concat(name, ' ') FROM pragma_table_info('Device')"),
            "id serializedObj deleted lastUpdated Hostname\n");
  EXPECT_EQ(Cli("SELECT name FROM pragma_index_list('Device') ORDER BY name"),
            "Device_Hostname_idx\nDevice_lastUpdated_idx\nsqlite_autoindex_Device_1\n");
}

TEST_F(TablesTest, UnwantedColumnWithoutIndexFailsTheSetUp) {
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<DeviceV2>(), pool));
  Save(DeviceV2{"A", 1, "a", "h"});
  ASSERT_TRUE(db->Exec("ALTER TABLE Device ADD COLUMN \"Extra\" TEXT"));
  auto r = nw::eventsource::EnsureCorrectDBModel(*db, Table<DeviceV2>(), pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such index: Device_Extra_idx");
  EXPECT_EQ(Cli("SELECT group_concat(name, ' ') FROM pragma_table_info('Device')"),
            "id serializedObj deleted lastUpdated Hostname Extra\n");
}

TEST_F(TablesTest, LegacyRowsAreTakenOver) {
  nw::record::Codec plain;
  nwtest::Policy p;
  p.ID = "p1";
  p.Name = "Site policy";
  auto data = nw::Must(plain.EncodeRow(p));
  auto removed = nw::Must(plain.EncodeUntyped({{"ID", "p2"}, {"Name", "gone"}, {"InternalDeleted", true}}));
  nwtest::LogEntry l{"a1", 1, nw::FromUnixNano(1'700'000'000'000'000'000), "m"};
  auto logData = nw::Must(plain.EncodeRow(l));
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("INSERT INTO snapshots (id, type, data, lastUpdated) VALUES (?, 'Policy', ?, 42), "
                        "(?, 'Policy', ?, 43), (?, 'LogEntry', ?, 44), ('x', 'Unregistered', x'80', 1)",
                        {"p1", Value::Blob(data), "p2", Value::Blob(removed), "a1", Value::Blob(logData)}));
    tx.MustCommit();
  }
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::Policy>(), pool));
  ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::LogEntry>(), pool));
  EXPECT_EQ(Cli("SELECT id, deleted, lastUpdated FROM Policy ORDER BY id"), "p1|0|42\np2|1|43\n");
  EXPECT_EQ(Cli("SELECT id, \"When\" FROM LogEntry"), "a1|2023-11-14 22:13:20+00:00\n");
  // The legacy data is taken over unchanged.
  EXPECT_EQ(Cli("SELECT length(serializedObj) FROM Policy WHERE id='p1'"), std::to_string(data.size()) + "\n");
  EXPECT_EQ(Cli("SELECT type FROM snapshots"), "Unregistered\n");
  auto r = nw::eventsource::EnsureSnapshotTableIsRemoved(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot remove snapshot table, since it is not empty");
  EXPECT_EQ(Cli("SELECT count(*) FROM snapshots"), "1\n");
}

TEST_F(TablesTest, ALegacyRowThatDoesNotDecodeRollsTheTypeBack) {
  ASSERT_TRUE(db->Exec("INSERT INTO snapshots (id, type, data) VALUES ('bad', 'LogEntry', x'81a2494401')"));
  auto r = nw::eventsource::EnsureCorrectDBModel(*db, Table<nwtest::LogEntry>(), pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "LogEntry.ID: msgpack: cannot decode uint into string");
  EXPECT_EQ(Cli("SELECT count(*) FROM sqlite_master WHERE name='LogEntry'"), "0\n");
  EXPECT_EQ(Cli("SELECT count(*) FROM snapshots"), "1\n");
}

}  // namespace
