// The stored rows and JSON forms as independent tools see them: the rows of
// derived policy connections and of devices and policies read with the
// sqlite3 command-line tool and decoded with Python's msgpack; the JSON
// form of a device read with jq, its snapshot decoded with base64.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "record/json.hpp"
#include "storage/database/testutil.hpp"
#include "storage/types/device.hpp"
#include "storage/types/store_fixture.hpp"
#include "util/strings.hpp"

using namespace nw::types;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

DevicePolicyConnection Conn(const std::string& device, PolicyStatus status = PolicyStatus::Pending) {
  return nwtest::Conn(device, status, "2024-03-01T10:00:00.5Z");
}

class PeerTest : public nwtest::TypesStore {
 protected:
  template <class R>
  void Put(const R& r, bool remove = false) {
    auto tx = store->MustBegin(true);
    if (remove)
      tx.MustRemove(r);
    else
      tx.MustPut(r);
    tx.MustCommit();
  }

  // Every row of a table, decoded by Python's msgpack.
  std::string Decoded(const std::string& table) {
    std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"" + table + "\" ORDER BY id";
    int status = 0;
    std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) + " " +
                                      nwtest::ShellQuote(sql) + " | /usr/bin/python3 " NW_SOURCE_DIR
                                      "/tests/storage/types/rows.py 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  std::string Cli(const std::string& sql) { return nwtest::Sqlite(dir.File("nodeward.sqlite3"), sql); }
};

constexpr const char* kRowA0 =
    R"({"DetailedStatus":[],"DeviceID":"A","ID":"p1_A","RemovedFromPolicy":false,"Status":0,)"
    R"("StatusChanged":"2024-03-01T10:00:00.5Z","StatusText":"","Version":1})";

TEST_F(PeerTest, DerivedRowsThroughTheirLife) {
  Policy p;
  p.ID = "p1";
  p.Name = "Lobby";
  p.Settings = VexoSettings{};
  p.DeviceConnections = std::vector<DevicePolicyConnection>{Conn("A"), Conn("B")};
  Put(p);
  EXPECT_EQ(Decoded("DevicePolicyConnectionSending"),
            std::string("p1_A 0 ") + kRowA0 + "\n" +
                R"(p1_B 0 {"DetailedStatus":[],"DeviceID":"B","ID":"p1_B","RemovedFromPolicy":false,"Status":0,)"
                R"("StatusChanged":"2024-03-01T10:00:00.5Z","StatusText":"","Version":1})" "\n");

  // B's status changes, then B leaves the policy.
  (*p.DeviceConnections)[1] = Conn("B", PolicyStatus::Applied);
  (*p.DeviceConnections)[1].DetailedStatus = {{vexosettings::SSH, DetailedSettingStatus::DeviceInternalError, "x"}};
  Put(p);
  EXPECT_THAT(Decoded("DevicePolicyConnectionSending"),
              HasSubstr(R"(p1_B 0 {"DetailedStatus":[{"Setting":"SSH","Status":1,"StatusText":"x"}],"DeviceID":"B",)"
                        R"("ID":"p1_B","RemovedFromPolicy":false,"Status":3,)"));
  p.DeviceConnections->pop_back();
  Put(p);
  EXPECT_THAT(Decoded("DevicePolicyConnectionSending"), HasSubstr(R"(p1_B 1 {"DetailedStatus":[{"Setting":"SSH",)"));
  EXPECT_THAT(Decoded("DevicePolicyConnectionSending"), HasSubstr(R"("RemovedFromPolicy":true,"Status":3,)"));
  EXPECT_THAT(Decoded("DevicePolicyConnectionSending"), HasSubstr(R"("Version":3})"));

  // Hidden: B comes back and A changes, and the rows stay as they were.
  std::string before = Decoded("DevicePolicyConnectionSending");
  p.Hidden = true;
  p.DeviceConnections = std::vector<DevicePolicyConnection>{Conn("A", PolicyStatus::Unsatisfied), Conn("B")};
  Put(p);
  EXPECT_EQ(Decoded("DevicePolicyConnectionSending"), before);
  // Un-hidden: both rows follow the policy again.
  p.Hidden = false;
  Put(p);
  std::string after = Decoded("DevicePolicyConnectionSending");
  EXPECT_THAT(after, HasSubstr(R"(p1_A 0 {"DetailedStatus":[],"DeviceID":"A","ID":"p1_A","RemovedFromPolicy":false,)"
                               R"("Status":1,)"));
  EXPECT_THAT(after, HasSubstr(R"(p1_B 0 {"DetailedStatus":[],"DeviceID":"B","ID":"p1_B","RemovedFromPolicy":false,)"
                               R"("Status":0,"StatusChanged":"2024-03-01T10:00:00.5Z","StatusText":"","Version":4})"));

  // The policy is removed: every row is marked deleted, not removed from it.
  Put(p, true);
  after = Decoded("DevicePolicyConnectionSending");
  EXPECT_THAT(after, HasSubstr(R"(p1_A 1 {"DetailedStatus":[],"DeviceID":"A","ID":"p1_A","RemovedFromPolicy":false,)"));
  EXPECT_THAT(after, HasSubstr(R"(p1_B 1 {"DetailedStatus":[],"DeviceID":"B","ID":"p1_B","RemovedFromPolicy":false,)"));
  // The table has no index columns, and the rows' change times are set.
  EXPECT_EQ(Cli("SELECT name FROM pragma_table_info('DevicePolicyConnectionSending') ORDER BY cid"),
            "id\nserializedObj\ndeleted\nlastUpdated\n");
  EXPECT_EQ(Cli("SELECT count(*) FROM \"DevicePolicyConnectionSending\" WHERE lastUpdated > 0"), "2\n");
}

TEST_F(PeerTest, SecretsAreSealedInTheRows) {
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.PresentationURL = "http://10.0.0.5/";
  d.Username = "root";
  d.Password = "hunter2-password";
  d.Snapshot = std::vector<uint8_t>{1, 2, 3};
  d.Warranty = Warranty{"2023-01-01", "2026-01-01", 3, WarrantyState::Success, true, false};
  d.InstalledApplications = std::vector<InstalledApplication>{{"a", "", "1", 1, "Running", "", false, false}};
  Put(d);
  Policy p;
  p.ID = "p1";
  p.Name = "Accounts";
  p.Settings = VexoSettings{};
  p.Settings->RootPassword = "root-password-1";
  p.Settings->DeviceAccounts = DeviceAccountSetting{{{"operator", "operator-password-2"}}};
  p.DeviceConnections = std::vector<DevicePolicyConnection>{};
  Put(p);

  std::string device = Decoded("Device");
  EXPECT_THAT(device, HasSubstr(R"j("Password":"sealed(83)")j"));
  EXPECT_THAT(device, HasSubstr(R"j("Snapshot":"bytes(3)")j"));
  EXPECT_THAT(device, HasSubstr(R"("Warranty":{"InfoMissing":false,"Registered":true,"State":2,)"
                                R"("WarrantyStartDate":"2023-01-01","WarrantyYears":3,"warrantyDate":"2026-01-01"})"));
  std::string policy = Decoded("Policy");
  EXPECT_THAT(policy, HasSubstr(R"j("RootPassword":"sealed(83)")j"));
  EXPECT_THAT(policy, HasSubstr(R"j("DeviceAccounts":{"AccountPasswords":"sealed(83)"})j"));
  std::string raw = Cli("SELECT hex(serializedObj) FROM \"Device\"") + Cli("SELECT hex(serializedObj) FROM \"Policy\"");
  for (const char* secret : {"hunter2-password", "root-password-1", "operator-password-2"}) {
    EXPECT_THAT(nw::ToLower(raw), Not(HasSubstr(nwtest::Hex(secret)))) << secret;
  }
  // The index columns hold the values of the record.
  EXPECT_EQ(Cli("SELECT IP, Warranty_WarrantyDate, Warranty_Registered, InstalledApplications_count, "
                "quote(NetworkStatus) FROM \"Device\""),
            "10.0.0.5|2026-01-01|1|1|NULL\n");
}

TEST_F(PeerTest, DeviceJSONThroughJq) {
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.PresentationURL = "http://10.0.0.5/";
  d.Snapshot = std::vector<uint8_t>{0xff, 0xd8, 0xff, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  d.LastSnapshotTime = nw::Must(nw::ParseRFC3339("2024-03-01T14:05:09.25+01:00"));
  d.NetworkStatus = NetworkStatus::NotReachable;
  d.MaintenanceWindow = MaintenanceWindow{};
  d.MaintenanceWindow->StartHour = 22;
  d.Warranty = Warranty{};
  d.Warranty->WarrantyDate = "2026-01-01";
  d.RemoteAccessStatus = DeviceRemoteAccessStatusAndConfig{};
  d.RemoteAccessStatus->AccessPermissions = DeviceRemoteAccessPermissions{true, false, true};
  std::ofstream(dir.File("device.json")) << nw::record::ToJSONText(d);

  auto jq = [&](const std::string& filter) {
    return nwtest::Run("jq -c " + nwtest::ShellQuote(filter) + " " + dir.File("device.json") + " 2>&1");
  };
  EXPECT_EQ(jq("keys_unsorted[0:4]"), "[\"DeviceID\",\"Version\",\"IP\",\"PresentationURL\"]\n");
  EXPECT_EQ(jq("keys_unsorted | length"), "53\n");
  EXPECT_EQ(jq("[.Name, .HTTPPort, .NetworkStatus, .LastSnapshotTime, .Warranty.warrantyDate]"),
            "[null,null,1,\"2024-03-01T13:05:09.25Z\",\"2026-01-01\"]\n");
  EXPECT_EQ(jq(".MaintenanceWindow | [.start_date, .start_hour, has(\"weekdays\")]"),
            "[\"0001-01-01T00:00:00Z\",22,false]\n");
  EXPECT_EQ(jq(".RemoteAccessStatus.AccessPermissions"), "{\"allowVideo\":true,\"allowAudio\":false,\"allowHttpTunneling\":true}\n");
  EXPECT_EQ(nwtest::Run("jq -r .Snapshot " + dir.File("device.json") + " | base64 -d | od -An -tx1 | tr -s ' '"),
            " ff d8 ff 00 10 4a 46 49 46\n");
  // And back: jq's own rewrite of the document reads as the same record.
  std::string rewritten = jq(".");
  auto back = nw::Must(nw::record::FromJSONText<Device>(rewritten));
  EXPECT_TRUE(nw::record::Equal(back, d));
}

}  // namespace
