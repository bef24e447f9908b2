// Field tables: descriptions, text forms, equality, paths and differences.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record/test_records.hpp"
#include "record/diff.hpp"
#include "record/fields.hpp"

using nw::record::Describe;
using nw::record::Kind;

namespace {

// Returns a fresh device by value, so each test may change its copy freely. HTTPPort and Labels
// stay unset because later tests rely on them as the absent case; giving them values here would
// change the text, equality and diff expectations.
nwtest::Device SampleDevice() {
  nwtest::Device d;
  d.DeviceID = "ACCC8E000001";
  d.Version = 3;
  d.IP = "10.0.0.5";
  d.PresentationURL = "http://10.0.0.5";
  d.Name = "Lobby";
  d.Username = "root";
  d.Password = "hunter2";
  d.Snapshot = std::vector<uint8_t>{1, 2, 3};
  d.Warranty = nwtest::Warranty{"2025-01-01", true};
  d.InstalledApplications = std::vector<nwtest::App>{{7, "Motion", "1.2", true, "scratch"}};
  d.FirmwareInfo = nwtest::Firmware{"11.8.61", std::nullopt, "api-key-secret"};
  return d;
}

TEST(Describe, KindsNamesAndFields) {
  const auto& d = nw::record::DescribeRecord<nwtest::Device>();
  EXPECT_EQ(d.name, "Device");
  // The count and the place of the key are fixed here, so a field added to Device's table needs
  // this number raised as well.
  ASSERT_EQ(d.fields.size(), 20u);
  EXPECT_EQ(d.fields[0].name, "DeviceID");
  EXPECT_EQ(d.fields[0].tag, "key");
  struct Case {
    const char* field;
    Kind kind;
    const char* type;
  } cases[] = {
      {"DeviceID", Kind::Text, "string"},
      {"Version", Kind::Uint, "uint64"},
      {"HTTPPort", Kind::Optional, "*int"},
      {"NetworkStatus", Kind::Optional, "*int"},
      {"Snapshot", Kind::Optional, "*[]uint8"},
      {"LastSnapshotTime", Kind::Optional, "*time.Time"},
      {"InstalledApplications", Kind::Optional, "*[]App"},
      {"Warranty", Kind::Optional, "*Warranty"},
      {"Labels", Kind::Optional, "*map[string]string"},
  };
  // An optional field reports the type name of its content with a star in front, and an enum
  // reports its underlying int, which is why NetworkStatus and HTTPPort share "*int".
  for (const auto& c : cases) {
    const auto* f = d.Field(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->type->kind, c.kind) << c.field;
    EXPECT_EQ(f->type->name, c.type) << c.field;
  }
  EXPECT_TRUE(d.Field("Password")->secret);
  EXPECT_TRUE(d.Field("Password")->Masked());
  // Snapshot has no Secret() mark; its GDPR tag alone is enough to mask it.
  EXPECT_TRUE(d.Field("Snapshot")->Masked());
  EXPECT_FALSE(d.Field("Name")->Masked());
  const auto& w = nw::record::DescribeRecord<nwtest::Warranty>();
  EXPECT_EQ(w.Field("WarrantyDate")->json, "warrantyDate");
  // Words are split at commas and trimmed. An empty word between two commas is kept, while an
  // empty text gives no words at all instead of one empty word.
  EXPECT_EQ(nw::record::TagWords(" key, deletable "), (std::vector<std::string>{"key", "deletable"}));
  EXPECT_EQ(nw::record::TagWords("key,,x"), (std::vector<std::string>{"key", "", "x"}));
  EXPECT_TRUE(nw::record::TagWords("").empty());
}

TEST(TextForm, SecretsAndPersonalFieldsAreMasked) {
  auto d = SampleDevice();
  std::string plus = nw::Sprintf("%+v", d);
  EXPECT_THAT(plus, testing::HasSubstr("DeviceID:ACCC8E000001 Version:3 IP:10.0.0.5"));
  // The mask replaces the whole value, so neither the length of the text nor the number of bytes
  // shows.
  EXPECT_THAT(plus, testing::HasSubstr("Password:*** Snapshot:***"));
  EXPECT_THAT(plus, testing::HasSubstr("FirmwareInfo:{Version:11.8.61 LastUpgradeAt:<nil> APIKeyToBin:***}"));
  EXPECT_THAT(plus, testing::HasSubstr("Warranty:{WarrantyDate:2025-01-01 Registered:true}"));
  EXPECT_THAT(plus, testing::HasSubstr("HTTPPort:<nil>"));
  for (const char* secret : {"hunter2", "api-key-secret"}) {
    EXPECT_THAT(plus, testing::Not(testing::HasSubstr(secret)));
    EXPECT_THAT(nw::Sprintf("%v", d), testing::Not(testing::HasSubstr(secret)));
  }
  EXPECT_THAT(nw::Sprintf("%v", nwtest::Warranty{"2025-01-01", false}), "{2025-01-01 false}");
  // An unset secret prints as <nil> and not as the mask, so the text still tells whether a value
  // is present.
  d.Password.reset();
  EXPECT_THAT(nw::Sprintf("%+v", d), testing::HasSubstr("Password:<nil>"));

  nwtest::Policy p;
  p.ID = "p1";
  p.Settings = nwtest::PolicySettings{"rootpw", std::vector<nwtest::DeviceAccount>{{"op", "oppw", "operator"}}, true};
  std::string pt = nw::Sprintf("%+v", p);
  // The GDPR tag on DeviceAccounts masks the whole list. An account printed on its own keeps its
  // name and role, and masks just the password.
  EXPECT_THAT(pt, testing::HasSubstr("Settings:{RootPassword:*** DeviceAccounts:*** NTP:true}"));
  EXPECT_THAT(pt, testing::Not(testing::HasSubstr("oppw")));
  EXPECT_THAT(nw::Sprintf("%v", nwtest::DeviceAccount{"op", "oppw", "operator"}), "{op *** operator}");
}

TEST(Equal, DeepAndSkippedFieldsIgnored) {
  auto a = SampleDevice(), b = SampleDevice();
  EXPECT_TRUE(nw::record::Equal(a, b));
  (*b.InstalledApplications)[0].Note = "other scratch";
  // Note is marked Skip() in App's table, so a difference there does not count; Version, changed
  // next, does.
  EXPECT_TRUE(nw::record::Equal(a, b));
  (*b.InstalledApplications)[0].Version = "1.3";
  EXPECT_FALSE(nw::record::Equal(a, b));
  // Copying a again removes the earlier change, so each check below rests on a single difference.
  b = a;
  b.Labels = std::map<std::string, std::string>{};
  EXPECT_FALSE(nw::record::Equal(a, b));  // absent and empty differ
  b = a;
  b.Warranty->Registered = false;
  EXPECT_FALSE(nw::record::Equal(a, b));
}

TEST(Lookup, PathsThroughNestedRecords) {
  const auto& desc = nw::record::DescribeRecord<nwtest::Device>();
  auto d = SampleDevice();
  auto date = nw::Must(nw::record::Lookup(desc, &d, "Warranty/WarrantyDate"));
  ASSERT_NE(date.value, nullptr);
  EXPECT_EQ(date.type->kind, Kind::Text);
  // The pointer leads to the string inside the optional, not to the optional itself, so the cast
  // must name the inner type given by date.type.
  EXPECT_EQ(*static_cast<const std::string*>(date.value), "2025-01-01");
  auto name = nw::Must(nw::record::Lookup(desc, &d, "Name"));
  EXPECT_EQ(*static_cast<const std::string*>(name.value), "Lobby");
  d.Warranty.reset();
  // With the Warranty unset the path still resolves: the type comes from the description and the
  // value is null. Callers must test the pointer before reading through it.
  auto none = nw::Must(nw::record::Lookup(desc, &d, "Warranty/Registered"));
  EXPECT_EQ(none.value, nullptr);
  EXPECT_EQ(none.type->kind, Kind::Bool);
  // Three ways to fail: a path that goes through a list, a name that no field has, and a path that
  // continues below a plain text.
  for (const char* bad : {"SDCards/FreeSize", "Nope", "Name/Inner"}) {
    auto r = nw::record::Lookup(desc, &d, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "object field not found");
  }
}

TEST(Diff, ChangedPathsWithMaskedValues) {
  auto a = SampleDevice(), b = SampleDevice();
  b.Name = "Entrance";
  b.Password = "newpass";
  b.Warranty.reset();
  // The sample has one application at index 0, so the added element is reported under the path
  // InstalledApplications/1.
  b.InstalledApplications->push_back({8, "Guard", std::nullopt, false, ""});
  b.HTTPPort = 8080;
  auto changes = nw::record::Diff(a, b);
  std::string text = nw::record::PrettyDiff(changes);
  // Lines follow the order of the field table, not the order of the changes above: HTTPPort was
  // set last but comes first. A changed secret is still listed, with both sides masked.
  EXPECT_EQ(text,
            "added HTTPPort: 8080\n"
            "modified Name: Lobby -> Entrance\n"
            "modified Password: *** -> ***\n"
            "added InstalledApplications/1: {ID:8 Name:Guard Version:<nil> Running:false Note:}\n"
            "removed Warranty: {WarrantyDate:2025-01-01 Registered:true}\n");
  EXPECT_TRUE(nw::record::Diff(a, a).empty());
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("newpass")));
}

}  // namespace
