// Task payloads: the rules Validate checks, in their order and with their
// texts; JSON round trips of every payload record compared with jq -S; the
// task-type, status and source names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "storage/database/testutil.hpp"
#include "storage/types/payloads.hpp"
#include "util/format.hpp"

using namespace nw::types;

namespace {

// The text of the first broken rule, or "" when the payload is valid.
std::string Check(const Payloader& p) {
  auto r = p.Validate();
  return r ? "" : r.error().Message();
}

template <class P>
P From(const std::string& json) {
  // Parsing does not apply the rules of Validate. That is how the table below gets payloads with
  // forbidden values as far as Check.
  return nw::Must(ParsePayloadAs<P>(json));
}

TEST(TaskModel, Names) {
  EXPECT_EQ(EnumName(TaskType::ADD_DEVICE_TO_SITE_V2), "ADD_DEVICE_TO_SITE_V2");
  EXPECT_EQ(EnumName(TaskType::REMOVE_DEVICE_ACCOUNT), "REMOVE_DEVICE_ACCOUNT");
  // These numbers belong to no task type, and each gives the placeholder name.
  for (int n : {0, 1, 20, 255}) EXPECT_EQ(EnumName(static_cast<TaskType>(n)), "UNKNOWN") << n;
  // A new task type needs this count changed, and the loop after it then checks that its name
  // reads back.
  EXPECT_EQ(AllTaskTypes().size(), 18u);
  for (auto t : AllTaskTypes()) EXPECT_EQ(ParseEnum<TaskType>(EnumName(t)), t);
  EXPECT_EQ(nw::Sprintf("%v %v", TaskStatus::DISPATCHED, TaskStatus::CANCELED), "DISPATCHED CANCELED");
  EXPECT_EQ(EnumName(static_cast<TaskStatus>(kTaskStatusUnsupportedNumber)), "UNSUPPORTED");
  // The status has a number reserved for unsupported values, and a number without a meaning gets
  // the same name. Each enum has its own fallback: UNKNOWN for types, UNSUPPORTED here and N/A for
  // sources.
  EXPECT_EQ(EnumName(static_cast<TaskStatus>(0)), "UNSUPPORTED");
  EXPECT_EQ(EnumName(TaskSource::CLOUD), "CLOUD");
  EXPECT_EQ(EnumName(static_cast<TaskSource>(0)), "N/A");
  EXPECT_EQ(Ptr(TaskType::RESTORE_DEVICE), std::optional<TaskType>(TaskType::RESTORE_DEVICE));
}

TEST(Payloads, TaskTypes) {
  EXPECT_EQ(SetTaskStatusTaskPayload().TaskType(), TaskType::TEST_TYPE);
  EXPECT_EQ(AddDeviceV2TaskPayload().TaskType(), TaskType::ADD_DEVICE_TO_SITE_V2);
  EXPECT_EQ(SetMaintenanceWindowTaskPayload().TaskType(), TaskType::SET_MAINTENANCE_WINDOW);
  // Two records share this task type, one with numbers and one with texts, so the type alone does
  // not tell which of them a JSON text belongs to.
  EXPECT_EQ(AddSetMaintenanceWindowTaskPayload().TaskType(), TaskType::SET_MAINTENANCE_WINDOW);
  EXPECT_EQ(RemoveDeviceAccountTaskPayload().TaskType(), TaskType::REMOVE_DEVICE_ACCOUNT);
  // Every type reads back into the payload record of its own type.
  for (auto t : AllTaskTypes()) {
    // An empty object is enough for every type, because missing fields are a matter for Validate
    // and not for parsing.
    auto p = ParsePayload(t, "{}");
    ASSERT_TRUE(p) << EnumName(t) << ": " << p.error().Message();
    EXPECT_EQ((*p)->TaskType(), t);
  }
  // A number without a payload record gives an error that names the number, not an empty pointer.
  auto none = ParsePayload(static_cast<TaskType>(1), "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no payload for task type 1");
}

TEST(Payloads, ValidateRulesAndTexts) {
  // The check is a function because the payload types differ from case to case; each is parsed and
  // validated only when the loop calls it. An empty want means that the payload is valid.
  struct Case {
    std::string name;
    std::function<std::string()> check;
    std::string want;
  };
  // Shared by the cases with no option and with two. A false disable or dhcp does not count as
  // chosen, so dhcp true beside disable false is one option. A static section counts by being
  // present, even when it is empty.
  const std::string noOption = "ntp does not contain exactly 1 option";
  // Validate reports the first broken rule only, so some cases break two on purpose: a window with
  // start hour 99 and no target gets the message about the target. Limits are tested just outside,
  // such as hour 24 or -1. Track 7 is not a known track and counts as not given, so it may stand
  // beside a version. System account names are refused whatever their case.
  std::vector<Case> cases = {
      {"status 0", [] { return Check(From<SetTaskStatusTaskPayload>(R"({"status":0})")); }, "invalid status"},
      {"status -1", [] { return Check(From<SetTaskStatusTaskPayload>(R"({"status":-1})")); }, "invalid status"},
      {"status 4", [] { return Check(From<SetTaskStatusTaskPayload>(R"({"status":4})")); }, ""},
      {"track and version",
       [] { return Check(From<UpgradeFirmwareTaskPayload>(R"({"track":2,"version":"11.1.0"})")); },
       "only one of track and version must be specified"},
      {"neither track nor version", [] { return Check(From<UpgradeFirmwareTaskPayload>(R"({"track":0})")); },
       "one of track and version must be specified"},
      {"unknown track with version",
       [] { return Check(From<UpgradeFirmwareTaskPayload>(R"({"track":7,"version":"11.1.0"})")); }, ""},
      {"track alone", [] { return Check(From<UpgradeFirmwareTaskPayload>(R"({"track":3})")); }, ""},
      {"clear without target", [] { return Check(ClearUpdateWindowTaskPayload()); }, "no valid policy target(s)"},
      {"clear firmware",
       [] { return Check(From<ClearUpdateWindowTaskPayload>(R"({"policyTarget":{"firmware":true}})")); }, ""},
      {"window without target", [] { return Check(From<SetUpdateWindowTaskPayload>(R"({"startHour":99})")); },
       "no valid policy target(s)"},
      {"window start 24",
       [] { return Check(From<SetUpdateWindowTaskPayload>(R"({"policyTarget":{"uvro":true},"startHour":24})")); },
       "start hour must be between 0-23"},
      {"window stop -1",
       [] { return Check(From<SetUpdateWindowTaskPayload>(R"({"policyTarget":{"uvro":true},"stopHour":-1})")); },
       "stop hour must be between 0-23"},
      {"nothing to configure", [] { return Check(ConfigureDeviceTaskPayload()); }, "payload has no configuration defined"},
      {"ntp dhcp", [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"ntp":{"disable":false,"dhcp":true}})")); },
       ""},
      {"ntp two options",
       [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"ntp":{"disable":true,"dhcp":true}})")); }, noOption},
      {"ntp dhcp and static",
       [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"ntp":{"dhcp":true,"static":{}}})")); }, noOption},
      {"ntp no option", [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"ntp":{"disable":false}})")); },
       noOption},
      {"ntp static", [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"ntp":{"static":{"servers":[]}}})")); },
       ""},
      {"empty overlay", [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"textOverlay":{"text":""}})")); },
       "overlay text cannot be empty"},
      {"overlay without setting",
       [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"textOverlay":{"text":"Gate"}})")); }, ""},
      {"colour in capitals",
       [] {
         // Colour names are matched with their case, so "Red" is refused.
         return Check(From<ConfigureDeviceTaskPayload>(
             R"({"textOverlay":{"text":"Gate","textSetting":{"textOutlineColor":"Red"}}})"));
       },
       "invalid text color value"},
      {"bad colour before bad position",
       [] {
         // Both the colour and the position are wrong, and the message shows that colours are
         // checked first.
         return Check(From<ConfigureDeviceTaskPayload>(
             R"({"textOverlay":{"text":"G","textSetting":{"position":"middle","textBackgroundColor":"pink"}}})"));
       },
       "invalid text color value"},
      {"bad position",
       [] {
         // The colour is valid this time, so the check gets as far as the position.
         return Check(From<ConfigureDeviceTaskPayload>(
             R"({"textOverlay":{"text":"G","textSetting":{"textColor":"semiTransparent","position":"middle"}}})"));
       },
       "invalid overlay position value"},
      {"time zone only", [] { return Check(From<ConfigureDeviceTaskPayload>(R"({"timeZone":{"id":"x"}})")); }, ""},
      {"restart app -1", [] { return Check(From<RestartApplicationTaskPayload>(R"({"applicationID":-1})")); },
       "applicationID must be greater than 0"},
      {"restart app 0", [] { return Check(RestartApplicationTaskPayload()); }, "applicationID must be greater than 0"},
      {"restart app 7", [] { return Check(From<RestartApplicationTaskPayload>(R"({"applicationID":7})")); }, ""},
      {"add v2 user name only", [] { return Check(From<AddDeviceV2TaskPayload>(R"({"username":"root"})")); },
       "at least one of username together with password OR factoryDefaultPassword need to be specified"},
      {"add v2 factory password",
       [] { return Check(From<AddDeviceV2TaskPayload>(R"({"factoryDefaultPassword":"pass"})")); }, ""},
      {"add v2 credentials",
       [] { return Check(From<AddDeviceV2TaskPayload>(R"({"username":"root","password":"x"})")); }, ""},
      {"maintenance start 24",
       [] {
         // The interval and the date are valid, which leaves the hour as the only broken rule.
         return Check(From<SetMaintenanceWindowTaskPayload>(
             R"({"start_hour":24,"week_interval":1,"start_date":{"year":2024}})"));
       },
       "start hour must be between 0-23"},
      {"maintenance interval 5",
       [] { return Check(From<SetMaintenanceWindowTaskPayload>(R"({"start_hour":3,"week_interval":5})")); },
       "week interval must be between 1-4"},
      {"maintenance without date",
       [] { return Check(From<SetMaintenanceWindowTaskPayload>(R"({"week_interval":1})")); }, "start date must be set"},
      {"maintenance zero date",
       [] {
         // A date object whose parts are all zero counts as no date, just like a missing one.
         return Check(From<SetMaintenanceWindowTaskPayload>(
             R"({"week_interval":1,"start_date":{"year":0,"month":0,"day":0}})"));
       },
       "start date must be set"},
      {"maintenance duration 0",
       [] {
         // Zero is an allowed duration. A date with only the day filled in is enough to count as
         // set, since the year and month are not checked on their own.
         return Check(From<SetMaintenanceWindowTaskPayload>(
             R"({"week_interval":2,"duration":0,"start_date":{"day":1}})"));
       },
       ""},
      {"maintenance duration 25",
       [] {
         // 25 is the first value above the limit.
         return Check(From<SetMaintenanceWindowTaskPayload>(
             R"({"week_interval":2,"duration":25,"start_date":{"day":1}})"));
       },
       "duration must be between 0-24"},
      {"all-text form empty", [] { return Check(AddSetMaintenanceWindowTaskPayload()); },
       "at least one of start hour, start date, duration and weekday need to be specified"},
      {"all-text form weekdays",
       [] { return Check(From<AddSetMaintenanceWindowTaskPayload>(R"({"weekdays":"1,3"})")); }, ""},
      {"system account in capitals",
       [] { return Check(From<SetDeviceAccountTaskPayload>(R"({"username":"VexoDeviceMgmt","role":1})")); },
       "invalid username \"VexoDeviceMgmt\", modification of system accounts is disallowed"},
      {"role 0", [] { return Check(From<SetDeviceAccountTaskPayload>(R"({"username":"operator1","role":0})")); },
       "invalid role"},
      {"role 5", [] { return Check(From<SetDeviceAccountTaskPayload>(R"({"username":"operator1","role":5})")); }, ""},
      {"remove remote-access account",
       [] { return Check(From<RemoveDeviceAccountTaskPayload>(R"({"username":"WEBRTCUVROUSER"})")); },
       "invalid username \"WEBRTCUVROUSER\", modification of system accounts is disallowed"},
      {"remove user account", [] { return Check(From<RemoveDeviceAccountTaskPayload>(R"({"username":"guest"})")); },
       ""},
      // App IDs: 0 and negative numbers are refused alike.
      {"remove app 0", [] { return Check(RemoveApplicationTaskPayload()); }, "0 is not a valid app ID"},
      {"remove app -1", [] { return Check(From<RemoveApplicationTaskPayload>(R"({"appId":-1})")); },
       "-1 is not a valid app ID"},
      {"remove app 42", [] { return Check(From<RemoveApplicationTaskPayload>(R"({"appId":42})")); }, ""},
      {"add managed app -5", [] { return Check(From<AddManagedApplicationTaskPayload>(R"({"appId":-5})")); },
       "-5 is not a valid app ID"},
      {"add managed app 0", [] { return Check(AddManagedApplicationTaskPayload()); }, "0 is not a valid app ID"},
      {"no rules", [] { return Check(RestoreDeviceTaskPayload()) + Check(DiscoverAddDeviceTaskPayload()); }, ""},
  };
  // The table goes on after a failure, and the case name tells which payload gave the wrong text.
  for (const auto& c : cases) EXPECT_EQ(c.check(), c.want) << c.name;
}

TEST(Payloads, ConfigureHelpers) {
  // Only dhcp is given for the time server, so exactly one of the three helpers may say yes.
  auto p = From<ConfigureDeviceTaskPayload>(
      R"({"ntp":{"dhcp":true},"textOverlay":{"text":"Gate","textSetting":{"fontSize":12}},"timeZone":{"id":"CET"}})");
  EXPECT_TRUE(IsDynamic(p.GetNTPConfiguration()));
  EXPECT_FALSE(IsDisable(p.GetNTPConfiguration()));
  EXPECT_FALSE(IsStatic(p.GetNTPConfiguration()));
  EXPECT_EQ(p.GetTimeZoneConfiguration(), "CET");
  EXPECT_EQ(p.GetTextOverlayConfiguration()->Text, "Gate");
  EXPECT_EQ(GetTextSetting(p.GetTextOverlayConfiguration())->FontSize, 12);
  // An empty payload gives empty results, and the helpers accept those too. A caller can pass the
  // overlay straight on to GetTextSetting without testing it first.
  ConfigureDeviceTaskPayload none;
  EXPECT_FALSE(none.GetNTPConfiguration());
  EXPECT_FALSE(none.GetTimeZoneConfiguration());
  EXPECT_FALSE(GetTextSetting(none.GetTextOverlayConfiguration()));
  EXPECT_FALSE(IsDynamic(none.NTP));
}

TEST(Payloads, SecretsStayOutOfTextForms) {
  auto p = From<DiscoverAddDeviceTaskPayload>(R"({"serialNumber":"ACCC8E000001","username":"root","password":"s3cr3t"})");
  // Shows that the password was read, so its absence from the printed text below cannot come from
  // a value lost in parsing.
  EXPECT_EQ(p.Password, "s3cr3t");
  std::string text = nw::Sprintf("%+v", p);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // The stored form keeps it: the worker needs it.
  EXPECT_NE(p.JSONText().find("s3cr3t"), std::string::npos);
  auto v2 = From<AddDeviceV2TaskPayload>(R"({"factoryDefaultPassword":"fact0ry"})");
  // The factory default password is a separate field in another record and has to be kept out of
  // the text there as well.
  EXPECT_EQ(nw::Sprintf("%v", v2).find("fact0ry"), std::string::npos);
}

// The same text written by jq -S, for comparing JSON forms.
std::string Canonical(const std::string& json) {
  // A file of its own: test binaries of other checkouts may run at once.
  std::string file = ::testing::TempDir() + "/payload_jq_XXXXXX";
  // Replaces the six X in place and creates the file in the same step, so no other process can
  // take the name in between. That is why the call needs the writable buffer of the string.
  int fd = ::mkstemp(file.data());
  if (fd < 0) return "<no file>";
  // The stream takes over the descriptor, so the one fclose below closes both. It also flushes the
  // text, which must be in the file before jq reads it.
  FILE* f = ::fdopen(fd, "w");
  std::fputs(json.c_str(), f);
  std::fclose(f);
  int status = 0;
  std::string out = nwtest::Run("jq -S . " + file + " 2>&1", &status);
  ::unlink(file.c_str());
  // Records the failure without leaving the function: the fatal assertions of GoogleTest return
  // without a value and cannot be used in a function that returns text.
  if (status != 0 || out.empty()) ADD_FAILURE() << "jq refused " << json << ": " << out;
  return out;
}

// Every payload record read from the JSON form the task tables hold and
// written back gives the same JSON: keys, nulls, omitted fields, base64.
TEST(Payloads, JSONRoundTripsCompareEqualUnderJq) {
  // The values cover what a writer could easily change: a null port against the nicename that is
  // left out, false against null, an empty static section, quotes and angle brackets in a text,
  // empty file data, and the smallest and largest 32-bit app IDs. Types with optional parts appear
  // twice, once with and once without them.
  struct Case {
    TaskType type;
    std::string json;
  } cases[] = {
      {TaskType::TEST_TYPE, R"({"async":true,"status":3})"},
      {TaskType::UPGRADE_FIRMWARE, R"({"track":0,"version":"11.9.60"})"},
      {TaskType::CLEAR_UPDATE_WINDOW, R"({"policyTarget":{"uvro":true,"firmware":false}})"},
      {TaskType::SET_UPDATE_WINDOW,
       R"({"policyTarget":{"uvro":false,"firmware":true},"startHour":22,"stopHour":4,
           "weekdays":{"sunday":true,"monday":false,"tuesday":false,"wednesday":true,"thursday":false,
                       "friday":false,"saturday":true}})"},
      {TaskType::SET_UPDATE_WINDOW, R"({"policyTarget":{"uvro":true,"firmware":true},"startHour":0,"stopHour":23})"},
      {TaskType::ADD_DEVICE_TO_SITE, R"({"userID":"auth0|5f2a"})"},
      {TaskType::DISCOVER_AND_ADD_DEVICE,
       R"({"serialNumber":"ACCC8E000001","ip":"192.168.1.20","userID":"u1","username":"root","password":"p\"w<>&",
           "httpPort":80,"httpsPort":null,"nicename":"Gate cam"})"},
      {TaskType::DISCOVER_AND_ADD_DEVICE,
       R"({"serialNumber":"ACCC8E000002","ip":"10.0.0.2","userID":"","username":"","password":"",
           "httpPort":null,"httpsPort":443})"},
      {TaskType::CONFIGURE_DEVICE,
       R"({"ntp":{"disable":null,"dhcp":null,"static":{"servers":["0.pool.ntp.org","1.pool.ntp.org"]}},
           "textOverlay":{"text":"Entrance \u00e9","textSetting":{"textColor":"white","textBackgroundColor":null,
             "textOutlineColor":"black","position":"topLeft","fontSize":14}},
           "timeZone":{"id":"Europe/Stockholm"}})"},
      {TaskType::CONFIGURE_DEVICE, R"({"ntp":{"disable":true,"dhcp":false,"static":{}},"textOverlay":null,"timeZone":null})"},
      {TaskType::RESTART_APP, R"({"applicationID":415})"},
      {TaskType::ADD_DEVICE_TO_SITE_V2,
       R"({"userID":"u2","username":"root","password":"pass","factoryDefaultPassword":""})"},
      {TaskType::UPDATE_DEVICE_SOFTWARE, R"({})"},
      {TaskType::SET_MAINTENANCE_WINDOW,
       R"({"start_hour":2,"start_date":{"year":2024,"month":3,"day":1},"duration":3,"week_interval":2,
           "weekdays":{"sunday":false,"monday":true,"tuesday":false,"wednesday":true,"thursday":false,
                       "friday":true,"saturday":false}})"},
      {TaskType::SET_MAINTENANCE_WINDOW, R"({"start_hour":23,"duration":1,"week_interval":1})"},
      {TaskType::REMOVE_DEVICE_FROM_SITE, R"({})"},
      {TaskType::RESTORE_DEVICE, R"({"file_data":"UEsDBBQAAAAIAP8="})"},
      {TaskType::RESTORE_DEVICE, R"({"file_data":""})"},
      {TaskType::REMOVE_MAINTENANCE_WINDOW, R"({})"},
      {TaskType::SET_DEVICE_ACCOUNT, R"({"username":"operator1","password":"pw","role":4})"},
      {TaskType::REMOVE_APPLICATION, R"({"appId":-2147483648})"},
      {TaskType::ADD_MANAGED_APPLICATION, R"({"appId":2147483647})"},
      {TaskType::REMOVE_DEVICE_ACCOUNT, R"({"username":"guest"})"},
  };
  for (const auto& c : cases) {
    auto p = ParsePayload(c.type, c.json);
    // Ends the test on failure, since the pointer inside the result is used next.
    ASSERT_TRUE(p) << EnumName(c.type) << ": " << p.error().Message();
    std::string again = (*p)->JSONText();
    // The input was laid out by hand, so both sides go through jq before they are compared.
    EXPECT_EQ(Canonical(again), Canonical(c.json)) << EnumName(c.type) << "\n" << again;
    // And what was written reads back to the same text.
    auto p2 = ParsePayload(c.type, again);
    ASSERT_TRUE(p2);
    // Compared without jq, because both texts come from the same writer and must agree in key
    // order and spacing as well.
    EXPECT_EQ((*p2)->JSONText(), again);
  }
  // The all-text form of the type-12 payload, with the same keys.
  std::string text = R"({"start_hour":"2","start_date":"2024-03-01","duration":"3","week_interval":"1","weekdays":"1,3"})";
  // The record is named directly instead of being found by its type: SET_MAINTENANCE_WINDOW also
  // belongs to the record with numbers, and here the hour is the text "2".
  EXPECT_EQ(Canonical(From<AddSetMaintenanceWindowTaskPayload>(text).JSONText()), Canonical(text));
}

TEST(Payloads, ForeignJSONIsReadWithItsGaps) {
  // Missing keys keep their defaults, unknown keys are ignored, and the
  // omit-empty fields are left out again on writing.
  auto p = From<DiscoverAddDeviceTaskPayload>(R"({"serialNumber":"ACCC8E000001","extra":[1,2]})");
  // The unknown key is gone, missing texts come back as empty texts and missing ports as null. The
  // nicename does not appear at all, since it is left out when empty.
  EXPECT_EQ(Canonical(p.JSONText()),
            Canonical(R"({"serialNumber":"ACCC8E000001","ip":"","userID":"","username":"","password":"",
                          "httpPort":null,"httpsPort":null})"));
  // Values of the wrong kind or out of range are refused and name the field.
  for (auto [type, json] : std::vector<std::pair<TaskType, std::string>>{
           {TaskType::RESTART_APP, R"({"applicationID":"7"})"},
           {TaskType::RESTART_APP, R"({"applicationID":2147483648})"},
           {TaskType::SET_DEVICE_ACCOUNT, R"({"role":256})"},
           {TaskType::SET_DEVICE_ACCOUNT, R"({"role":-1})"},
           {TaskType::RESTORE_DEVICE, R"({"file_data":"not base64!"})"},
           {TaskType::CONFIGURE_DEVICE, R"({"ntp":{"static":{"servers":"pool"}}})"},
           {TaskType::TEST_TYPE, R"([1,2])"},
           {TaskType::TEST_TYPE, R"({"async":tru)"}}) {
    // These fail while parsing, before any rule of Validate applies; role 0, by contrast, parses
    // and is refused later. 2147483648 is one above the 32-bit limit, and 256 and -1 lie just
    // outside an unsigned byte. A list is valid JSON but not an object, and the last text breaks
    // off in the middle of a word.
    auto r = ParsePayload(type, json);
    EXPECT_FALSE(r) << json;
  }
  // The slash belongs to the standard base64 alphabet and not to the URL variant, and the padding
  // shows that a length not divisible by three is read correctly: four bytes come out.
  auto bytes = From<RestoreDeviceTaskPayload>(R"({"file_data":"AAEC/w=="})");
  EXPECT_EQ(bytes.FileData, (std::vector<uint8_t>{0, 1, 2, 255}));
}

}  // namespace

namespace {

TEST(UUIDs, TextFormsAndRandomOnes) {
  auto u = nw::Must(UUID::Parse("6F1C2A8E-0B7D-4c55-9a1e-3d2f4b5c6d7e"));
  // Letters are read in either case and written in lower case.
  EXPECT_EQ(u.String(), "6f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7e");
  // Braces, the urn prefix and the form without dashes are other spellings of the same value, so
  // each must equal the first one.
  EXPECT_EQ(nw::Must(UUID::Parse("{6f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7e}")), u);
  EXPECT_EQ(nw::Must(UUID::Parse("urn:uuid:6f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7e")), u);
  EXPECT_EQ(nw::Must(UUID::Parse("6f1c2a8e0b7d4c559a1e3d2f4b5c6d7e")), u);
  // Braces are accepted only around the form with dashes, and only as a pair. Dashes must stand at
  // all four places or at none. The last two texts have the right length but begin with a sign,
  // which a general number reader might accept where a hexadecimal digit is required.
  for (std::string bad : {"", "{6f1c2a8e0b7d4c559a1e3d2f4b5c6d7e}", "6f1c2a8e0b7d4c559a1e3d2f4b5c6d7", "6f1c2a8e0b7d-4c559a1e3d2f4b5c6d7e", "6f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7", "6f1c2a8e-0b7d-4c55-9a1e_3d2f4b5c6d7e",
                          "6f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7g", "{6f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7e", "-f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7e", "+f1c2a8e-0b7d-4c55-9a1e-3d2f4b5c6d7e"})
    EXPECT_FALSE(UUID::Parse(bad)) << bad;
  // A UUID made without a value is the nil one, so it can be told from a generated one.
  EXPECT_TRUE(UUID().IsNil());
  auto a = nw::Must(NewRandomUUID()), b = nw::Must(NewRandomUUID());
  EXPECT_NE(a, b);
  // The uuidparse tool reads the type from the UUID text itself, which checks the version and
  // variant bits independently of the code under test.
  EXPECT_EQ(nwtest::Run("uuidparse -n -o TYPE " + a.String() + " " + b.String()), "random\nrandom\n");
  // Many at once: each random and different.
  auto many = nw::Must(NewRandomUUIDs(100));
  ASSERT_EQ(many.size(), 100u);
  // A set drops duplicates, so 100 elements remain only if all the values differ.
  std::set<UUID> distinct(many.begin(), many.end());
  EXPECT_EQ(distinct.size(), 100u);
  std::string args;
  // All the values go into one command line, so the tool is started once and not a hundred times.
  for (const auto& m : many) args += " " + m.String();
  // Equal lines are merged, so one line is left if all the types are the same; a single UUID of
  // another type would add a second.
  auto types = nwtest::Run("uuidparse -n -o TYPE" + args + " | sort -u");
  EXPECT_EQ(types, "random\n");
  // Asking for none succeeds with an empty list.
  EXPECT_TRUE(nw::Must(NewRandomUUIDs(0)).empty());
}

}  // namespace
