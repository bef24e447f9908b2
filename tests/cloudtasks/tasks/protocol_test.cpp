// The task protocol: the generated schema's totals, presence of empty and
// unknown members on hand-made bytes, the same bytes as Python's protobuf
// runtime (generated from the same files), the zone table against Python's
// zoneinfo, and the mapping of waiting tasks to cloud tasks.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "cloudtasks/tasks/client.hpp"
#include "cloudtasks/tasks/tz.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "task/create_device_tasks.pb.h"
#include "task/create_external_task.pb.h"
#include "task/create_site_tasks.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "task/groups.pb.h"
#include "task/remove_device_account.pb.h"
#include "task/set_device_account.pb.h"
#include "task/update_task_status.pb.h"
#include "util/strings.hpp"

namespace nw::tasks::testing {
namespace {

namespace pb = google::protobuf;
using WaitingTask = task::GetWaitingTasksResponse_Ok_Task;
using ::testing::HasSubstr;

// Paths relative to the proto folder, which is how the descriptor pool names files. The totals in
// the first test cover just these files, so imports such as google/type/date.proto do not count. A
// new schema file needs a line here and new totals there.
const char* const kFiles[] = {
    "task/add_managed_application_payload.proto", "task/clear_update_window_payload.proto",
    "task/configure_device_payload.proto",        "task/create_device_tasks.proto",
    "task/create_external_task.proto",            "task/create_site_tasks.proto",
    "task/get_waiting_tasks.proto",               "task/groups.proto",
    "task/remove_application_payload.proto",      "task/remove_device_account.proto",
    "task/remove_device_account_payload.proto",   "task/remove_device_from_site_payload.proto",
    "task/remove_maintenance_window_payload.proto", "task/restart_application_payload.proto",
    "task/restore_device_payload.proto",          "task/set_device_account.proto",
    "task/set_device_account_payload.proto",      "task/set_fake_task_status_payload.proto",
    "task/set_maintenance_window_payload.proto",  "task/set_update_window_payload.proto",
    "task/task_status.proto",                     "task/update_device_software.proto",
    "task/update_task_status.proto",              "task/update_window_target.proto",
    "task/upgrade_firmware_payload.proto",
};

// Adds to the caller's counters, which must start at zero. The message counts itself, then its own
// enumerations, then each nested message in the same way: a message holding one enumeration and
// one plain nested message adds two messages and one enumeration.
void Count(const pb::Descriptor* d, int& messages, int& enums) {
  ++messages;
  enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) Count(d->nested_type(i), messages, enums);
}

// Linking every file's message pulls its descriptor into the generated pool.
void LinkAll() {
  // The objects are never used; naming their types is what makes the linker keep the generated
  // code. The payload files have no object of their own here, and the lookup of each kFiles entry
  // in the first test shows whether they came along too.
  task::CreateDeviceTasksRequest a;
  task::CreateSiteTasksRequest b;
  task::GroupsRequest c;
  task::CreateSetDeviceAccountTasksRequest d;
  task::CreateRemoveDeviceAccountTasksRequest e;
  task::CreateExternalTaskRequest f;
  task::UpdateTaskStatusRequest g;
  task::GetWaitingTasksRequest h;
}

// Guards against a schema file, message or enumeration that was lost or added unnoticed. The
// totals are fixed numbers, so a deliberate change of the schema has to change them as well.
TEST(Protocol, TheSchemaHoldsItsTwentyFiveFilesFiftyNineMessagesAndTenEnumerations) {
  LinkAll();
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  int files = 0, messages = 0, enums = 0;
  for (const char* name : kFiles) {
    const pb::FileDescriptor* f = pool->FindFileByName(name);
    // Stops the test here, since the next lines read through the pointer.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->package(), "task");
    ++files;
    // Enumerations at file level belong to no message, so Count would not see them.
    enums += f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) Count(f->message_type(i), messages, enums);
  }
  EXPECT_EQ(files, 25);
  EXPECT_EQ(messages, 59);
  EXPECT_EQ(enums, 10);
  // Only the two deprecated targets carry an option.
  auto target = [&](const char* msg) {
    // The option is false unless the schema sets it, so true here proves that the generated
    // descriptor kept it.
    return pool->FindMessageTypeByName(msg)->FindFieldByName("target")->options().deprecated();
  };
  EXPECT_TRUE(target("task.SetUpdateWindowPayload"));
  EXPECT_TRUE(target("task.ClearUpdateWindowPayload"));
  // Protobuf puts an enumeration's values in the scope around the enumeration, so the full name
  // has the message but not the enumeration in it. FindValueByName below takes the short name
  // instead.
  EXPECT_NE(pool->FindEnumValueByName("task.UpgradeFirmwarePayload.TRACK_LATESTS_LTS"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("task.CreateDeviceTasksRequest")->FindFieldByName("update_device_software"),
            nullptr);
  EXPECT_EQ(pool->FindEnumTypeByName("task.GroupsResponse.Ok.Group.TaskType")
                ->FindValueByName("TASK_TYPE_ADD_DEVICE_TO_SITE_V2")
                ->number(),
            11);
  const auto* zones = pool->FindEnumTypeByName("task.ConfigureDevicePayload.TimeZone");
  // One value for zero, which names no zone in the table, and one for each number from 1 to 96.
  // ZoneLookup checks the same limits on the table's side.
  ASSERT_EQ(zones->value_count(), 97);
  // Every zone's name follows from the table's IANA name.
  for (int v = 1; v <= tz::kZones; ++v) {
    // Number 25 as an example: America/New_York becomes TIMEZONE_AMERICA/NEW_YORK here, and the
    // slash then turns into an underscore. This ties the order of the table to the numbers in the
    // schema, so a moved row fails.
    std::string want = "TIMEZONE_" + ToUpper(std::string(*tz::Lookup(v)));
    std::replace(want.begin(), want.end(), '/', '_');
    EXPECT_EQ(zones->FindValueByNumber(v)->name(), want);
  }
}

// Takes int because a value such as 0x9a does not fit a signed char and would be refused inside
// braces. Appending byte by byte keeps zero bytes, at which a C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Parses bytes written by hand, so that the checks do not depend on this runtime's own encoder for
// their input.
TEST(Protocol, EmptyMembersArePresentAndUnknownOnesAreKept) {
  struct Case {
    std::string bytes;
    int which;
  };
  // A tag byte is the field number times eight plus the wire type, and type 2 means a length
  // follows. So 0x52 is 82, or 10 * 8 + 2: field 10, here with length 0. In the same way 0x62 is
  // field 12 and 0x72 is field 14.
  for (const Case& c : {Case{Bytes({0x52, 0x00}), 10}, Case{Bytes({0x62, 0x00}), 12}, Case{Bytes({0x72, 0x00}), 14}}) {
    WaitingTask t;
    ASSERT_TRUE(t.ParseFromString(c.bytes));
    // The case value of a oneof is the field number of the member that is set.
    EXPECT_EQ(static_cast<int>(t.payload_case()), c.which);
    // An empty member must be written again as tag and zero length. If presence were lost, the
    // output would be an empty string and the task would have no kind.
    EXPECT_EQ(t.SerializeAsString(), c.bytes);
  }
  // Field 19 (length 0) is no member of this schema: no payload, kept.
  WaitingTask t;
  // The tag needs two bytes: 0x9a gives its low seven bits, 26, and 0x01 adds 128. That makes 154,
  // or 19 * 8 + 2.
  ASSERT_TRUE(t.ParseFromString(Bytes({0x9a, 0x01, 0x00})));
  EXPECT_EQ(t.payload_case(), WaitingTask::PAYLOAD_NOT_SET);
  EXPECT_EQ(t.GetReflection()->GetUnknownFields(t).field_count(), 1);
  EXPECT_EQ(t.SerializeAsString(), Bytes({0x9a, 0x01, 0x00}));
  // Truncated input does not parse.
  EXPECT_FALSE(t.ParseFromString(Bytes({0x0a, 0x05, 0x01})));
  // Both members of a oneof: the last on the wire wins.
  task::UpgradeFirmwarePayload u;
  // 0x08 0x01 sets field 1, the track, to 1. 0x12 0x01 then sets field 2, the version, to the one
  // byte that follows. Setting the second member clears the first.
  ASSERT_TRUE(u.ParseFromString(Bytes({0x08, 0x01, 0x12, 0x01, 'v'})));
  EXPECT_TRUE(u.has_version());
  EXPECT_FALSE(u.has_track());
  // An enumeration number without a name is kept.
  task::ConfigureDevicePayload cfg;
  // 0x18 is field 3 as a plain number. 97 is the first number after the last zone and still fits
  // one byte, so the text written back can be compared byte for byte.
  ASSERT_TRUE(cfg.ParseFromString(Bytes({0x18, 97})));
  EXPECT_EQ(static_cast<int>(cfg.time_zone()), 97);
  EXPECT_EQ(cfg.SerializeAsString(), Bytes({0x18, 97}));
  // No member in a response.
  task::UpdateTaskStatusResponse r;
  // Empty input is a valid message with nothing set, so a successful parse alone does not say that
  // the response has a result. The two bytes parsed next hold field 1 with length 0, and that does
  // count as ok.
  ASSERT_TRUE(r.ParseFromString(""));
  EXPECT_EQ(r.result_case(), task::UpdateTaskStatusResponse::RESULT_NOT_SET);
  ASSERT_TRUE(r.ParseFromString(Bytes({0x0a, 0x00})));
  EXPECT_TRUE(r.has_ok());
}

// Zero, a negative number and the first number past the end give no zone rather than a
// neighbouring one. The known numbers are not in alphabetical order, Etc/UTC being 70 and
// Africa/Cairo 95, because they follow the schema; sorting the table would change what a number
// means.
TEST(Protocol, ZoneLookup) {
  EXPECT_FALSE(tz::Lookup(0));
  EXPECT_FALSE(tz::Lookup(97));
  EXPECT_FALSE(tz::Lookup(-1));
  EXPECT_EQ(*tz::Lookup(70), "Etc/UTC");
  EXPECT_EQ(*tz::Lookup(95), "Africa/Cairo");
  EXPECT_EQ(*tz::Lookup(25), "America/New_York");
  EXPECT_EQ(*tz::Lookup(96), "Africa/Casablanca");
}

// --- peers ------------------------------------------------------------------------

TEST(ProtocolPeers, EveryZoneIsKnownToPythonsZoneinfo) {
  if (!nwtest::HaveTool("/usr/bin/python3")) NW_PEER_MISSING("python3 is missing");
  nwtest::TempDir dir;
  std::string names;
  // One name per line. The script splits its input at white space, which works because zone names
  // hold none.
  for (int v = 1; v <= tz::kZones; ++v) names += std::string(*tz::Lookup(v)) + "\n";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it.
  std::ofstream(dir.File("zones.txt")) << names;
  std::ofstream(dir.File("zones.py")) << "import sys, zoneinfo\n"
                                          "for z in open(sys.argv[1]).read().split():\n"
                                          "    zoneinfo.ZoneInfo(z)\n"
                                          "print('known')\n";
  int rc = 0;
  auto out = nwtest::Run("/usr/bin/python3 " + dir.File("zones.py") + " " + dir.File("zones.txt") + " 2>&1", &rc);
  // ZoneInfo raises an error for a name it cannot find, so the script ends with a status other
  // than zero. Its error text is part of the output and names the zone.
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(std::string(TrimSpace(out)), "known");
}

// Messages in text format, encoded here and by Python's runtime.
struct Sample {
  // The full name with its package. New looks it up in the generated pool, and the Python script
  // looks up the same name in its symbol database.
  const char* type;
  // May run over several lines, but must not contain a tab, which separates the columns of the
  // file handed to Python. A line break may stand only between fields, because it is turned into a
  // space there.
  const char* text;
};
// The samples mix set, empty and repeated members, nested oneofs, enumerations and raw bytes with
// the values 0 and 255. A sample whose type lives in another schema file also needs that file's
// module in the import list of the Python script.
const Sample kSamples[] = {
    {"task.GetWaitingTasksRequest", R"(organization_id: "3f1c2b4a-0000-4000-8000-000000000001" site_id: "s")"},
    {"task.UpdateTaskStatusRequest", R"(organization_id: "o" site_id: "s" task_id: "t" task_status: TASK_STATUS_DONE)"},
    {"task.CreateExternalTaskRequest",
     R"(organization_id: "o" site_id: "s" group_id: "g" task_id: "t" target_id: "ACCC8E000001"
        task_type: TASK_TYPE_ADD_DEVICE_V2 task_status: TASK_STATUS_FAILED created_at { seconds: 1714552200 nanos: 5 })"},
    {"task.GetWaitingTasksResponse",
     R"(ok { tasks { id: "a" group_id: "b" target_id: "c" upgrade_firmware_payload { track: TRACK_LATESTS_LTS } }
             tasks { id: "d" configure_device_payload { ntp { static { hosts: "pool.ntp.org" hosts: "10.0.0.1" } }
                     text_overlay { text: "Lobby" color: COLOR_RED position: POSITION_BOTTOM_RIGHT font_size: 14 }
                     time_zone: TIMEZONE_EUROPE_BERLIN } }
             tasks { id: "e" set_maintenance_window_payload { start_hour: 2 duration: 3 week_interval: 1
                     week_interval_start_date { year: 2025 month: 2 day: 28 } weekdays { sunday: true saturday: true } } }
             tasks { id: "f" update_device_software_payload {} }
             tasks { id: "g" restore_device_payload { file_data: "\000\001\377" } }
             tasks { id: "h" set_device_account_payload { username: "u" password: "p" role: ROLE_VIEWER_WITH_PTZ } } })"},
    {"task.GetWaitingTasksResponse", R"(error { reason: "no such site" })"},
    {"task.UpdateTaskStatusResponse", R"(ok {})"},
    {"task.CreateExternalTaskResponse", R"(error { })"},
    {"task.CreateDeviceTasksRequest",
     R"(organization_id: "o" device_serial_numbers: "A" device_serial_numbers: "B" update_device_software {})"},
    {"task.CreateSiteTasksRequest",
     R"(site_ids: "s" set_update_window_payload { target { firmware: true } hour_interval { start_hour: 1 stop_hour: 5 } weekday { monday: true } })"},
    {"task.CreateSetDeviceAccountTasksRequest",
     R"(device_accounts { device_serial_number: "A" payload { username: "u" role: ROLE_ADMIN } })"},
    {"task.GroupsResponse",
     R"(ok { count: 1 cursor: "x" groups { id: "g" created { seconds: 1 } task_type: TASK_TYPE_REMOVE_DEVICE_ACCOUNT
             status_counts { done: 1 waiting: 8 } } })"},
};

// Makes an empty message from its type name, or null when the pool does not know the name. LinkAll
// comes first so that the type is there to be found. The prototype belongs to the factory; the
// copy made from it belongs to the caller.
std::unique_ptr<pb::Message> New(const char* type) {
  LinkAll();
  const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!d) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Runs in three steps: generate Python modules from the schema, hand over each sample as text and
// as C++ bytes, then compare Python's answers line by line with the bytes kept in ours.
TEST(ProtocolPeers, PythonsRuntimeEncodesTheSameBytesAndDecodesBothWays) {
  if (!nwtest::HaveTool("/usr/bin/python3") || !nwtest::HaveTool("protoc"))
    NW_PEER_MISSING("python3 or protoc is missing");
  nwtest::TempDir dir;
  const std::string proto = std::string(NW_SOURCE_DIR) + "/proto";
  int grc = 0;
  // protoc runs inside the proto folder so that the files keep names starting with task/. The
  // modules then land in a task folder below the temporary one, where the script's imports look
  // for them. The date schema lies outside that folder and is listed by itself.
  auto gout = nwtest::Run("cd " + proto + " && protoc -I . --python_out=" + dir.path +
                              " task/*.proto google/type/date.proto 2>&1",
                          &grc);
  ASSERT_EQ(grc, 0) << gout;
  // Python reads "type<TAB>hex of the C++ bytes<TAB>text" lines and prints,
  // per line, the hex of its own encoding of the text and whether the C++
  // bytes decode to the same message.
  std::string input;
  std::vector<std::string> ours;
  for (const auto& s : kSamples) {
    auto m = New(s.type);
    ASSERT_TRUE(m) << s.type;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(s.text, m.get())) << s.text;
    // Kept in the order of kSamples, because the answers are matched to the samples by position.
    ours.push_back(m->SerializeAsString());
    std::string oneLine = s.text;
    // The input file holds one sample per line, so a text written over several lines must become
    // one. Text format treats both characters as white space between fields.
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    input += std::string(s.type) + "\t" + nwtest::Hex(ours.back()) + "\t" + oneLine + "\n";
  }
  std::ofstream(dir.File("in.txt")) << input;
  // The generated modules are put first on Python's search path. Importing them registers their
  // types, which GetSymbol needs. For each line the script encodes the text itself and decodes the
  // C++ bytes, so a difference in writing and one in reading show up separately.
  std::ofstream(dir.File("peer.py")) << R"(import sys, importlib
sys.path.insert(0, sys.argv[1])
from google.protobuf import text_format, symbol_database
import google.protobuf.message_factory as mf
mods = ["get_waiting_tasks", "update_task_status", "create_external_task", "create_device_tasks",
        "create_site_tasks", "set_device_account", "groups"]
for m in mods:
    importlib.import_module("task." + m + "_pb2")
db = symbol_database.Default()
for line in open(sys.argv[2]):
    typ, hexed, text = line.rstrip("\n").split("\t")
    cls = db.GetSymbol(typ)
    mine = text_format.Parse(text, cls())
    theirs = cls()
    theirs.ParseFromString(bytes.fromhex(hexed))
    print(mine.SerializeToString().hex(), theirs == mine)
)";
  int rc = 0;
  auto out = nwtest::Run("/usr/bin/python3 " + dir.File("peer.py") + " " + dir.path + " " + dir.File("in.txt") +
                             " 2>&1",
                         &rc);
  ASSERT_EQ(rc, 0) << out;
  auto lines = Split(TrimSpace(out), "\n");
  // There is one answer per sample. Error output is merged in, so a stray warning breaks this
  // count and is shown in the failure instead of shifting the answers against the samples.
  ASSERT_EQ(lines.size(), std::size(kSamples)) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto parts = Split(lines[i], " ");
    ASSERT_EQ(parts.size(), 2u) << lines[i];
    // Equal bytes are a stricter demand than equal meaning: field order and the way numbers are
    // packed must match too.
    EXPECT_EQ(parts[0], nwtest::Hex(ours[i])) << kSamples[i].type;
    EXPECT_EQ(parts[1], "True") << kSamples[i].type;
    // Python's bytes decode here to the same message.
    auto back = New(kSamples[i].type);
    std::string raw;
    // Two hex digits make one byte, for example ff gives 15 * 16 + 15 = 255.
    for (size_t k = 0; k + 1 < parts[0].size(); k += 2)
      raw.push_back(static_cast<char>(HexDigitValue(parts[0][k]) * 16 + HexDigitValue(parts[0][k + 1])));
    ASSERT_TRUE(back->ParseFromString(raw));
    // Built again from the sample's text, so the decoded message is compared field by field with
    // the source and not with the bytes under test.
    auto want = New(kSamples[i].type);
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kSamples[i].text, want.get()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *want)) << kSamples[i].type;
  }
}

// --- mapping of waiting tasks -------------------------------------------------------

WaitingTask Parse(const std::string& text) {
  WaitingTask t;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &t)) << text;
  return t;
}

// Differs from kGroup, so a mapping that mixed up the two IDs would fail the checks.
constexpr const char* kID = "0b7c3a52-6f0e-4b8e-9a51-2d3f4e5a6b7c";
constexpr const char* kGroup = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// Puts the three IDs of a valid task in front of a payload in text format. An empty rest gives a
// task whose only defect is that it has no payload.
std::string WithIDs(const std::string& rest) {
  return std::string("id: \"") + kID + "\" group_id: \"" + kGroup + "\" target_id: \"ACCC8E000001\" " + rest;
}

// Compares the JSON as exact text, so key names, key order and left-out members are all part of
// what is checked.
TEST(Mapping, EachPayloadMemberGivesItsRecordAndType) {
  struct Case {
    std::string text;
    types::TaskType type;
    std::string json;  // the record's JSON text
  };
  // Numbers without a name become 0: status 9, track 7 and role 6. A missing message can vanish
  // from the JSON, as weekdays and start_date do, while an empty week_interval_start_date is
  // present and gives a date of zeros. File data turns into base64, bytes 1 and 2 giving AQI=. The
  // doubled backslashes leave the escapes for the text format parser. The device configuration has
  // its own cases further down.
  const Case cases[] = {
      {"restart_application_payload { id: 7 }", types::TaskType::RESTART_APP, R"({"applicationID":7})"},
      {"set_fake_task_status_payload { run_async: true task_status: FAKE_TASK_STATUS_FAILED }",
       types::TaskType::TEST_TYPE, R"({"async":true,"status":3})"},
      {"set_fake_task_status_payload { task_status: 9 }", types::TaskType::TEST_TYPE, R"({"async":false,"status":0})"},
      {"upgrade_firmware_payload { track: TRACK_LATESTS_LTS }", types::TaskType::UPGRADE_FIRMWARE,
       R"({"track":3,"version":""})"},
      {"upgrade_firmware_payload { track: 7 }", types::TaskType::UPGRADE_FIRMWARE, R"({"track":0,"version":""})"},
      {"upgrade_firmware_payload { version: \"11.9.60\" }", types::TaskType::UPGRADE_FIRMWARE,
       R"({"track":0,"version":"11.9.60"})"},
      {"clear_update_window_payload { target { uvro: true } }", types::TaskType::CLEAR_UPDATE_WINDOW,
       R"({"policyTarget":{"uvro":true,"firmware":false}})"},
      {"clear_update_window_payload {}", types::TaskType::CLEAR_UPDATE_WINDOW,
       R"({"policyTarget":{"uvro":false,"firmware":false}})"},
      {"set_update_window_payload { target { firmware: true } hour_interval { start_hour: 1 stop_hour: 4 } "
       "weekday { sunday: true saturday: true } }",
       types::TaskType::SET_UPDATE_WINDOW,
       R"({"policyTarget":{"uvro":false,"firmware":true},"startHour":1,"stopHour":4,"weekdays":{"sunday":true,"monday":false,"tuesday":false,"wednesday":false,"thursday":false,"friday":false,"saturday":true}})"},
      {"set_update_window_payload {}", types::TaskType::SET_UPDATE_WINDOW,
       R"({"policyTarget":{"uvro":false,"firmware":false},"startHour":0,"stopHour":0})"},
      {"update_device_software_payload {}", types::TaskType::UPDATE_DEVICE_SOFTWARE, "{}"},
      {"set_maintenance_window_payload { start_hour: 2 duration: 3 week_interval: 2 week_interval_start_date {} }",
       types::TaskType::SET_MAINTENANCE_WINDOW,
       R"({"start_hour":2,"start_date":{"year":0,"month":0,"day":0},"duration":3,"week_interval":2})"},
      {"set_maintenance_window_payload { start_hour: 2 }", types::TaskType::SET_MAINTENANCE_WINDOW,
       R"({"start_hour":2,"duration":0,"week_interval":0})"},
      {"remove_device_from_site_payload {}", types::TaskType::REMOVE_DEVICE_FROM_SITE, "{}"},
      {"restore_device_payload { file_data: \"\\001\\002\" }", types::TaskType::RESTORE_DEVICE,
       R"({"file_data":"AQI="})"},
      {"remove_maintenance_window_payload {}", types::TaskType::REMOVE_MAINTENANCE_WINDOW, "{}"},
      {"set_device_account_payload { username: \"u\" password: \"p\" role: ROLE_OPERATOR_WITH_PTZ }",
       types::TaskType::SET_DEVICE_ACCOUNT, R"({"username":"u","password":"p","role":4})"},
      {"set_device_account_payload { username: \"u\" role: 6 }", types::TaskType::SET_DEVICE_ACCOUNT,
       R"({"username":"u","password":"","role":0})"},
      {"add_managed_application_payload { app_id: 42 }", types::TaskType::ADD_MANAGED_APPLICATION,
       R"({"appId":42})"},
      {"remove_application_payload { app_id: 43 }", types::TaskType::REMOVE_APPLICATION, R"({"appId":43})"},
      {"remove_device_account_payload { username: \"guest\" }", types::TaskType::REMOVE_DEVICE_ACCOUNT,
       R"({"username":"guest"})"},
  };
  for (const auto& c : cases) {
    auto t = MapWaitingTask(Parse(WithIDs(c.text)));
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->TaskID.String(), kID);
    EXPECT_EQ(t->GroupID.String(), kGroup);
    EXPECT_EQ(t->TargetID, "ACCC8E000001");
    // The next checks read through the pointer, so a null payload has to stop the test.
    ASSERT_TRUE(t->Payload);
    EXPECT_EQ(t->Payload->TaskType(), c.type) << c.text;
    EXPECT_EQ(t->Payload->JSONText(), c.json) << c.text;
  }
}

// Each case breaks one thing and leaves the rest valid, so the expected text shows which step gave
// up.
TEST(Mapping, TasksThatCannotBeMapped) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"id: \"not-a-uuid\" group_id: \"" + std::string(kGroup) + "\" update_device_software_payload {}",
       "[mapToCloudTaskCreate] failed to parse cloud task ID \"not-a-uuid\", "},
      {"id: \"" + std::string(kID) + "\" group_id: \"g\" update_device_software_payload {}",
       "[mapToCloudTaskCreate] failed to parse cloud task group \"g\" for task \"" + std::string(kID) + "\", "},
      {WithIDs(""), "[mapToCloudTaskCreate] failed to parse cloud task payload for task \"" + std::string(kID) +
                        "\", unknown payload type"},
  };
  for (const auto& c : cases) {
    auto t = MapWaitingTask(Parse(c.text));
    ASSERT_FALSE(t) << c.text;
    // Only the start is compared, because the reason after a bad ID comes from elsewhere and may
    // be worded differently.
    EXPECT_THAT(t.error().Message(), ::testing::StartsWith(c.error));
  }
  // Only field 19: the unknown member is no payload.
  WaitingTask unknown = Parse(WithIDs(""));
  // Adds through reflection what the bytes 9a 01 00 hold in the protocol test above. The task then
  // has contents, yet no payload member is set.
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddLengthDelimited(19, "");
  auto t = MapWaitingTask(unknown);
  ASSERT_FALSE(t);
  // Checks the kind of error and not its wording, so code that calls the mapping can tell this
  // case apart from a bad ID.
  EXPECT_TRUE(t.error().Is(ErrUnknownPayloadType));
}

// MapConfigureDevice is called directly, so the cases need no IDs. It returns the record itself
// and no error: values it cannot map show up as null in the JSON.
TEST(Mapping, DeviceConfiguration) {
  struct Case {
    std::string text;
    std::string json;
  };
  // dhcp: false still gives true, as the member's presence decides. An empty static member stays
  // as an empty object, while an ntp without a member becomes null. In the overlay, colour 6,
  // position 7 and font size 0 each count as not set, and when no setting is left textSetting as a
  // whole is null. Zone 97 is past the table and gives null like a missing one.
  const Case cases[] = {
      // Only which NTP member is set counts.
      {"ntp { disable: false }",
       R"({"ntp":{"disable":true,"dhcp":null,"static":null},"textOverlay":null,"timeZone":null})"},
      {"ntp { dhcp: false }",
       R"({"ntp":{"disable":null,"dhcp":true,"static":null},"textOverlay":null,"timeZone":null})"},
      {"ntp { static {} }",
       R"({"ntp":{"disable":null,"dhcp":null,"static":{}},"textOverlay":null,"timeZone":null})"},
      {"ntp { static { hosts: \"a\" hosts: \"b\" } }",
       R"({"ntp":{"disable":null,"dhcp":null,"static":{"servers":["a","b"]}},"textOverlay":null,"timeZone":null})"},
      {"ntp {}",
       R"({"ntp":null,"textOverlay":null,"timeZone":null})"},
      {"text_overlay { text: \"Hall\" }",
       R"({"ntp":null,"textOverlay":{"text":"Hall","textSetting":null},"timeZone":null})"},
      {"text_overlay { text: \"Hall\" font_size: 0 color: 6 position: 7 }",
       R"({"ntp":null,"textOverlay":{"text":"Hall","textSetting":null},"timeZone":null})"},
      {"text_overlay { color: COLOR_SEMI_TRANSPARENT background_color: COLOR_BLACK outline_color: COLOR_WHITE "
       "position: POSITION_TOP_LEFT font_size: 12 }",
       R"({"ntp":null,"textOverlay":{"text":"","textSetting":{"textColor":"semiTransparent","textBackgroundColor":"black","textOutlineColor":"white","position":"topLeft","fontSize":12}},"timeZone":null})"},
      {"text_overlay { position: POSITION_BOTTOM_RIGHT }",
       R"({"ntp":null,"textOverlay":{"text":"","textSetting":{"textColor":null,"textBackgroundColor":null,"textOutlineColor":null,"position":"bottomRight","fontSize":null}},"timeZone":null})"},
      {"time_zone: TIMEZONE_AMERICA_NEW_YORK",
       R"({"ntp":null,"textOverlay":null,"timeZone":{"id":"America/New_York"}})"},
      {"time_zone: 97",
       R"({"ntp":null,"textOverlay":null,"timeZone":null})"},
      {"", R"({"ntp":null,"textOverlay":null,"timeZone":null})"},
  };
  for (const auto& c : cases) {
    task::ConfigureDevicePayload p;
    // The last case is an empty text, which parses to a message with nothing set.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, &p)) << c.text;
    EXPECT_EQ(MapConfigureDevice(p).JSONText(), c.json) << c.text;
  }
}

}  // namespace
}  // namespace nw::tasks::testing
