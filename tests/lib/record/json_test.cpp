// JSON forms of described values: what is written for each kind, and how
// the reader matches keys, treats null and refuses wrong types.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record/test_records.hpp"
#include "record/json.hpp"

using nw::record::Base64Decode;
using nw::record::Base64Encode;
using nw::record::FromJSONText;
using nw::record::ToJSONText;

namespace {

TEST(JSONForm, WritesEveryKind) {
  nwtest::Device d;
  d.DeviceID = "ACCC8E000001";
  // 18446744073709551615 is 2^64-1, the largest uint64. It has to be written digit for digit,
  // which neither a signed 64-bit integer nor a double could do.
  d.Version = 18446744073709551615u;
  d.HTTPPort = 80;
  d.NetworkStatus = nwtest::NetStatus::Unreachable;
  // The bytes are picked for their base64 text: 0, 1, 2 give "AAEC", and 253, 254, 255 give
  // "/f7/", whose slashes exist in the standard alphabet but not in the URL-safe one.
  d.Snapshot = std::vector<uint8_t>{0, 1, 2, 253, 254, 255};
  // The offset is resolved on the way in and the time is written in UTC with trailing zeros of the
  // fraction dropped: 14:05:09.250+01:00 becomes 13:05:09.25Z.
  d.LastSnapshotTime = nw::Must(nw::ParseRFC3339("2024-03-01T14:05:09.250+01:00"));
  d.Temperature = 21.5;
  d.InstalledApplications = std::vector<nwtest::App>{{7, "Motion", std::nullopt, true, "scratch"}};
  d.Labels = std::map<std::string, std::string>{{"b", "2"}, {"a", "<&>"}};
  d.SDCards = std::vector<nwtest::SDCard>{{"sd", std::nullopt, 0}};
  // The whole text is compared, so field order is part of the contract, as are the nulls for
  // absent fields. Labels is a std::map, which puts "a" ahead of "b" whatever the insertion order.
  EXPECT_EQ(ToJSONText(d),
            R"({"DeviceID":"ACCC8E000001","Version":18446744073709551615,"IP":null,"PresentationURL":null,)"
            R"("HTTPPort":80,"Name":null,"NetworkStatus":1,"IsPartOfSite":null,"Username":null,"Password":null,)"
            R"("Snapshot":"AAEC/f7/","LastSnapshotTime":"2024-03-01T13:05:09.25Z","Temperature":21.5,)"
            R"("FirmwareInfo":null,)"
            // Nested keys by JSON name; omit-empty and skipped fields left out.
            R"("InstalledApplications":[{"id":7,"name":"Motion","Running":true}],"ManagedApplications":null,)"
            R"("Warranty":null,"SalesUnitID":null,"SDCards":[{"Name":"sd","FreeSize":null}],)"
            R"("Labels":{"a":"\u003c\u0026\u003e","b":"2"}})");
}

TEST(JSONForm, ReadsBack) {
  nwtest::Device d;
  d.DeviceID = "X";
  d.Snapshot = std::vector<uint8_t>{};
  d.LastSnapshotTime = nw::TimePoint{};
  d.Warranty = nwtest::Warranty{"2026-01-01", false};
  d.InstalledApplications = std::vector<nwtest::App>{{7, "Motion", "1.2", true, ""}};
  auto back = nw::Must(FromJSONText<nwtest::Device>(ToJSONText(d)));
  EXPECT_TRUE(nw::record::Equal(back, d));
  // Present but empty differs from absent: empty bytes are written as "" and must not come back as
  // null. This is checked on its own so that the test does not rest on how Equal treats the two.
  EXPECT_TRUE(back.Snapshot && back.Snapshot->empty());
  // Without omit-empty, a default record still writes each field as null instead of shrinking to
  // {}.
  EXPECT_EQ(ToJSONText(nwtest::Firmware{}), R"({"Version":null,"LastUpgradeAt":null,"APIKeyToBin":null})");
}

TEST(JSONForm, KeysNullsAndUnknowns) {
  auto d = nw::Must(FromJSONText<nwtest::Device>(
      R"({"deviceid":"A","http_port":1,"HTTPPORT":8080,"Unknown":{"x":[1]},"Warranty":{"WARRANTYDATE":"2030-01-01"},)"
      R"("InstalledApplications":[{"ID":3,"Note":"never read"}],"Name":null})"));
  // Keys match whatever their case, nested ones included, and an unknown key is passed over
  // together with its whole value.
  EXPECT_EQ(d.DeviceID, "A");
  EXPECT_EQ(d.HTTPPort, 8080);
  EXPECT_EQ(d.Warranty->WarrantyDate, "2030-01-01");
  EXPECT_EQ((*d.InstalledApplications)[0].ID, 3);
  // Note is a skipped field, so its text in the input is ignored even though the key matches.
  EXPECT_EQ((*d.InstalledApplications)[0].Note, "");
  EXPECT_FALSE(d.Name);

  // Null leaves what cannot be absent as it was.
  nwtest::SDCard card{"keep", 5, 9};
  // FromJSON fills an existing object, so the card starts with values in place to show what null
  // does: the optional FreeSize loses its 5, while the plain Name and TotalSize keep theirs.
  ASSERT_TRUE(nw::record::FromJSON(nw::record::Describe<nwtest::SDCard>(), &card,
                                   nlohmann::ordered_json::parse(R"({"Name":null,"FreeSize":null,"TotalSize":null})")));
  EXPECT_EQ(card.Name, "keep");
  EXPECT_FALSE(card.FreeSize);
  EXPECT_EQ(card.TotalSize, 9);
}

// Each message gives the path by declared names, so the key "id" is reported as
// InstalledApplications[0].ID. A whole number that does not fit is quoted, as 4294967296 (2^32) is
// for an int, while 1.5 is refused without being quoted.
TEST(JSONForm, RefusesWrongTypes) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"HTTPPort":"80"})", "json: cannot unmarshal string into field Device.HTTPPort of type int"},
      {R"({"HTTPPort":1.5})", "json: cannot unmarshal number into field Device.HTTPPort of type int"},
      {R"({"HTTPPort":4294967296})", "json: cannot unmarshal number 4294967296 into field Device.HTTPPort of type int"},
      {R"({"Version":-1})", "json: cannot unmarshal number -1 into field Device.Version of type uint64"},
      {R"({"IsPartOfSite":1})", "json: cannot unmarshal number into field Device.IsPartOfSite of type bool"},
      {R"({"InstalledApplications":{}})",
       "json: cannot unmarshal object into field Device.InstalledApplications of type []App"},
      {R"({"InstalledApplications":[{"id":"7"}]})",
       "json: cannot unmarshal string into field Device.InstalledApplications[0].ID of type int"},
      {R"({"Snapshot":"AA="})", "json: field Device.Snapshot: illegal base64 data: length 3 is not a multiple of 4"},
      {R"({"LastSnapshotTime":"yesterday"})", "json: field Device.LastSnapshotTime: parsing time \"yesterday\" as "
                                              "\"2006-01-02T15:04:05Z07:00\": cannot parse"},
      {R"({"LastSnapshotTime":"0100-01-01T00:00:00Z"})",
       "json: field Device.LastSnapshotTime: time \"0100-01-01T00:00:00Z\" is out of range"},
      {R"([1])", "json: cannot unmarshal array into field Device of type Device"},
  };
  for (const auto& c : cases) {
    auto r = FromJSONText<nwtest::Device>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.err) << c.json;
  }
  // The broken text holds a password, so the error may give only a position. Counting from 1, the
  // stray "o" of oops is byte 24: the comma is byte 22 and the space byte 23.
  auto bad = FromJSONText<nwtest::Device>(R"({"Password":"hunter2", oops})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid JSON at byte 24");  // no text of the input
  // A number no double holds is refused the same way (found by fuzzing).
  auto huge = FromJSONText<nwtest::Device>(R"({"Password":1E400})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "invalid JSON: a number out of range");
  EXPECT_FALSE(nw::record::ParseJSON("[111111111111111111911111111111111E1111111100012]"));
}

TEST(JSONForm, Base64) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff}, "+/8="}};
  // The inputs cover both padding lengths and none. The bytes fb ff split into the six-bit values
  // 62, 63 and 60, giving "+/8=" and so both non-alphanumeric characters.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(nw::Must(Base64Decode(c.text)), c.bytes) << c.text;
  }
  // In turn: padding missing, data after padding, one character that holds only six bits, a
  // character outside the alphabet, padding in front, and two padded texts joined together.
  for (const char* bad : {"Zg", "Zg=a", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg=="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
