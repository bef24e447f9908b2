// The site record: its address lists at the 25600-address limit (counts
// cross-checked with Python's ipaddress), the IDs they get, the derived
// flags, and the record as the event store keeps it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/database/testutil.hpp"
#include "storage/types/site.hpp"
#include "storage/types/store_fixture.hpp"
#include "util/format.hpp"

using nw::types::ErrIPRangeCountTooLarge;
using nw::types::ErrIPRangeNotValid;
using nw::types::IPRanges;
using nw::types::Site;

namespace {

// The address count Python's ipaddress gives for range texts in the block
// and dash forms.
int64_t PythonCount(const std::vector<std::string>& ranges) {
  std::string in;
  for (const auto& r : ranges) in += r + "\\n";
  std::string out = nwtest::Run("printf '" + in + "' | /usr/bin/python3 " NW_SOURCE_DIR
                                "/tests/lib/iprange/oracle.py | /usr/bin/python3 -c "
                                "'import json,sys; print(sum(json.loads(l)[\"count\"] for l in sys.stdin))'");
  return std::stoll(out);
}

std::vector<std::string> IDs(const Site& s) {
  std::vector<std::string> out;
  for (const auto& l : s.IPRanges.value_or(std::vector<IPRanges>{})) out.push_back(l.ID);
  return out;
}

TEST(SiteIPRanges, LimitAtAndJustOverTheBound) {
  nwtest::LogCapture logs;
  // 25344 addresses already, in the forms a user types.
  std::vector<std::string> existing = {"10.0.0.0/18", "10.1.0.0/20", "10.2.0.0/21", "10.3.0.0-255"};
  std::vector<std::string> more = {"10.6.0.0/21", "10.8.0.0/23:8080"};
  int64_t have = PythonCount(existing) + PythonCount(more);
  ASSERT_EQ(have, 25344);

  Site s;
  auto a = s.AddIPRange("first", existing);
  ASSERT_TRUE(a) << a.Err->Message();
  EXPECT_EQ(a.Count, 22784);
  ASSERT_TRUE(s.AddIPRange("second", more));

  // 256 more reach the limit exactly; one address more does not fit.
  std::vector<std::string> last = {"192.168.7.*"};
  ASSERT_EQ(PythonCount(last), 256);
  Site full = s;
  auto ok = full.AddIPRange("last", last);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.Count, 256);
  EXPECT_EQ(full.IPRanges->size(), 3u);
  EXPECT_EQ(full.IPRanges->back().ID, ok.ID);
  EXPECT_EQ(full.IPRanges->back().Name, "last");
  EXPECT_EQ(full.IPRanges->back().Ranges, last);

  std::vector<std::string> over = {"192.168.7.0/24", "192.168.8.1"};
  ASSERT_EQ(PythonCount(over), 257);
  Site before = s;
  auto refused = s.AddIPRange("over", over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.Err->Is(ErrIPRangeCountTooLarge));
  EXPECT_EQ(refused.Err->Message(), "ip range count is larger than allowed (25600)");
  EXPECT_EQ(refused.Count, 25601);
  EXPECT_EQ(refused.ID, "");
  EXPECT_EQ(IDs(s), IDs(before));
  EXPECT_TRUE(logs.Find(nw::log::LogLevel::Warn, "could not parse").empty());
}

TEST(SiteIPRanges, UnparsableListsAndNewIDs) {
  nwtest::LogCapture logs;
  Site s;
  // A stored list that no longer parses counts 0 and blocks nothing.
  s.IPRanges = std::vector<IPRanges>{{"old", "broken", {"10.0.0.1-0"}}};
  EXPECT_EQ(s.IPRanges->front().IPCount(), 0);
  auto added = s.AddIPRange("office", {"192.168.1.0/24"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added.Count, 256);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "could not parse ip range [10.0.0.1-0]").size(), 2u);

  // A list that does not parse is refused before any ID is made.
  auto bad = s.AddIPRange("bad", {"192.168.1.0/24", "nonsense"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.Err->Is(ErrIPRangeNotValid));
  EXPECT_EQ(bad.Err->Message(), "ip range not valid");
  EXPECT_EQ(bad.ID, "");
  EXPECT_EQ(s.IPRanges->size(), 2u);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "could not parse ip range [192.168.1.0/24 nonsense]").size(), 1u);

  // The IDs are random version 4 UUIDs, as uuidparse reads them.
  std::string ids;
  for (int i = 0; i < 3; ++i) {
    auto r = s.AddIPRange("n", {"10.9.9.9"});
    ASSERT_TRUE(r);
    ids += " " + r.ID;
  }
  std::string types = nwtest::Run("uuidparse -n -o TYPE" + ids);
  EXPECT_EQ(types, "random\nrandom\nrandom\n") << ids;
  EXPECT_EQ(nwtest::Run("uuidparse -n -o VARIANT" + ids), "DCE\nDCE\nDCE\n");
}

TEST(SiteIPRanges, DeleteKeepsTheOthersInOrder) {
  Site s;
  s.DeleteIPRange("x");  // no lists: nothing happens
  EXPECT_FALSE(s.IPRanges);
  std::vector<std::string> ids;
  for (auto n : {"a", "b", "c"}) ids.push_back(s.AddIPRange(n, {"10.0.0.1"}).ID);
  s.DeleteIPRange("unknown");
  EXPECT_EQ(IDs(s), ids);
  s.DeleteIPRange(ids[1]);
  EXPECT_EQ(IDs(s), (std::vector<std::string>{ids[0], ids[2]}));
}

TEST(Site, DerivedFlags) {
  Site s;
  s.DeviceManagement = std::vector<std::string>{};
  s.DeploymentMode = "quaybox";
  EXPECT_EQ(s.GetDeviceManagement(), (std::vector<std::string>{"Unmanaged"}));
  s.DeploymentMode = "cellbox";
  EXPECT_EQ(s.GetDeviceManagement(), (std::vector<std::string>{"MandatoryDeviceSoftwareUpdate"}));
  s.DeviceManagement = std::vector<std::string>{"A", "B"};
  EXPECT_EQ(s.GetDeviceManagement(), (std::vector<std::string>{"A", "B"}));
  s.DeploymentMode.reset();
  s.DeviceManagement.reset();
  EXPECT_EQ(s.GetDeviceManagement(), (std::vector<std::string>{"Unmanaged"}));

  for (auto [v, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"12", false}, {"12.", true}, {"12.0.1", true}, {"11.12.0", false}, {"1.2", false}}) {
    s.VexoOSFWVersion = v;
    EXPECT_EQ(s.IsVexoOS12(), want) << v.value_or("<nil>");
  }
  EXPECT_FALSE(s.IsComHostEnabled());
  s.CommunicationAgentEnabled = true;
  EXPECT_TRUE(s.IsComHostEnabled());
}

// The stored site: keys are the field names, the private key is sealed at
// rest and masked in text forms, and the table has no index columns.
using SiteStore = nwtest::TypesStore;

TEST_F(SiteStore, AsTheEventStoreKeepsIt) {
  store->MustAddEntityType<Site>();

  Site s;
  s.ID = "site-1";
  s.Name = "Main office";
  s.RemoteAccessStatus = nw::types::RemoteAccessStatus::EnabledOnline;
  s.Onboarding = nw::types::Onboarding{"profile-7", std::string(nw::types::kOnboardingCompleted)};
  std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n";
  s.PrivatePem = std::vector<uint8_t>(pem.begin(), pem.end());
  s.PublicPem = std::vector<uint8_t>{'p', 'u', 'b'};
  ASSERT_TRUE(s.AddIPRange("office", {"192.168.1.0/24"}));
  auto tx = store->MustBegin(true);
  tx.MustPut(s);
  tx.MustCommit();

  std::string file = dir.File(nw::database::kDBFileName);
  EXPECT_EQ(nwtest::Sqlite(file, "SELECT name FROM pragma_table_info('Site') ORDER BY cid"),
            "id\nserializedObj\ndeleted\nlastUpdated\n");
  EXPECT_EQ(nwtest::Sqlite(file, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='Site' AND sql IS NOT NULL"),
            "Site_lastUpdated_idx\n");
  std::string hex = nwtest::Sqlite(file, "SELECT hex(serializedObj) FROM Site");
  EXPECT_EQ(hex.find(nwtest::Hex("BEGIN PRIVATE KEY")), std::string::npos);
  std::string upper;
  for (char c : nwtest::Hex("Main office")) upper += static_cast<char>(std::toupper(c));
  EXPECT_NE(hex.find(upper), std::string::npos);

  Site back;
  auto rtx = store->MustBegin(false);
  rtx.MustGet("site-1", &back);
  rtx.MustRollback();
  EXPECT_EQ(back.PrivatePem, s.PrivatePem);
  EXPECT_EQ(back.Version, 1u);
  ASSERT_TRUE(back.IPRanges);
  EXPECT_EQ(back.IPRanges->front().Ranges, s.IPRanges->front().Ranges);
  EXPECT_EQ(back.Onboarding->State, "COMPLETED");
  std::string text = nw::Sprintf("%+v", back);
  EXPECT_EQ(text.find("BEGIN PRIVATE KEY"), std::string::npos) << text;
  EXPECT_NE(text.find("PrivatePem:***"), std::string::npos) << text;
}

}  // namespace
