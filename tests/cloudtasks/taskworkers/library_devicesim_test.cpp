// The workers that log in to devices, through the real device operations
// library on simulated devices: configuration, restore and accounts, with
// what each task leaves on the device read back from the simulator, and
// the device's own refusals.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fakes.hpp"

#include "cloudtasks/taskworkers/configuredevice.hpp"
#include "cloudtasks/taskworkers/deviceaccounts.hpp"
#include "cloudtasks/taskworkers/registry_adapter.hpp"
#include "cloudtasks/taskworkers/restoredevice.hpp"
#include "crypto/encryption.hpp"
#include "record/json.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::taskworkers {
namespace {

using nlohmann::json;
using nw::log::LogLevel;
using types::TaskEndStatus;

// Each name is a device's index in the fleet, and kCount is the number of simulators to start and
// the bound of the look-up loop, so a new device goes before kCount. The tests divide the devices
// among themselves by these names.
enum Dev { kJSON, kCGI, kRefusing, kIntercom, kRestore, kAccounts, kCount };

// P7101 is the default model and only kIntercom names another. Firmware 9.80.1 gives a device that
// takes JSON calls, 8.40.0 one that takes parameter requests. kRefusing answers the time zone and
// NTP calls with errors but has none set for overlays, so a task with all three parts ends half
// applied.
json Fleet() {
  // The index is written into the entry itself, so an entry is tied to its enum name and not to
  // its place in the list.
  auto device = [](int index, json more) {
    more["index"] = index;
    return more;
  };
  // In nlohmann::json a brace list of string-keyed pairs becomes an object and other lists become
  // arrays. The extra braces round an overlay therefore make an array of one object, which the
  // tests read back as overlays[0].
  return {{"count", kCount},
          {"rootPassword", "pass"},
          {"models", {"P7101"}},
          {"devices",
           {device(kJSON, {{"firmware", "9.80.1"}, {"state", {{"overlays", {{{"identity", 1}, {"text", "old"}}}}}}}),
            device(kCGI, {{"firmware", "8.40.0"}}),
            device(kRefusing, {{"firmware", "9.80.1"},
                               {"state", {{"overlays", {{{"identity", 1}, {"text", "old"}}}}}},
                               {"variants",
                                {{"jsonErrors",
                                  {{"setTimeZone", {{"code", 2002}, {"message", "zone refused"}}},
                                   {"setNTPClientConfiguration", {{"code", 2003}, {"message", "ntp locked"}}}}}}}}),
            device(kIntercom, {{"model", "I7106"}, {"firmware", "12.2.41"}}),
            device(kRestore, {{"firmware", "8.40.0"}}),
            device(kAccounts, {{"firmware", "9.80.1"}})}}};
}

// Turns a simulated device into the registry record a worker would find. The simulator is
// borrowed, so `sim` must be set before the first look-up and must outlive the workers' use of
// this object.
struct SimDevices : AccountDevicesHandler {
  nw::testing::DeviceSim* sim;
  std::pair<types::DeviceWithModel, bool> GetDeviceWithModel(const std::string& serial) override {
    for (size_t i = 0; i < kCount; ++i) {
      const auto& d = sim->Device(i);
      // The serials come from the running simulator, so the record is found by comparing them one
      // by one; a serial that none of them has ends in the not-found pair.
      if (d.serial != serial) continue;
      types::DeviceWithModel dm;
      dm.Device.DeviceID = serial;
      dm.Device.PresentationURL = d.HttpsURL();
      dm.Device.Username = "root";
      // Must equal the fleet's rootPassword, or the workers could not log in.
      dm.Device.Password = "pass";
      return {dm, true};
    }
    return {{}, false};
  }
};

using testing::TaskFor;

// The parse result is dereferenced unchecked, so `text` has to be valid JSON that fits the payload
// type.
types::ConfigureDeviceTaskPayload Payload(const char* text) {
  return *record::FromJSON<types::ConfigureDeviceTaskPayload>(nlohmann::ordered_json::parse(text));
}

// Three independent parts: time zone, NTP servers and text overlay. The refusal test depends on
// that split, as two parts fail there and the third has to get through.
const char* kAll = R"({"timeZone":{"id":"Asia/Jerusalem"},"ntp":{"static":{"servers":["ntp1.example"]}},
  "textOverlay":{"text":"Gate 4","textSetting":{"textColor":"red","position":"topRight"}}})";

// The simulators start once for the whole suite and keep their state from test to test. Each test
// therefore works on devices no other test uses, which keeps the result independent of the order
// they run in.
class OnDevicesim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new nw::testing::DeviceSim({.fleet = Fleet()});
    devices_ = std::make_shared<SimDevices>();
    devices_->sim = sim_;
  }
  static void TearDownTestSuite() {
    // The records go first, because they hold a plain pointer to the simulator deleted next.
    devices_.reset();
    delete sim_;
  }
  static const std::string& Serial(int i) { return sim_->Device(static_cast<size_t>(i)).serial; }
  static json State(int i) { return sim_->State(Serial(i)); }
  // Makes a new worker for each call and aims the task at the simulator's own serial, since
  // TaskFor's default serial need not exist in the fleet.
  static TaskEndStatus Configure(int i, const char* payload) {
    ConfigureDevice w(devices_, DeviceConfigurationClients());
    return w.Perform(TaskFor(Payload(payload), Serial(i)));
  }
  static inline nw::testing::DeviceSim* sim_ = nullptr;
  static inline std::shared_ptr<SimDevices> devices_;
};

TEST_F(OnDevicesim, EveryPartReachesTheDevice) {
  // One payload goes to both kinds of device, so the two protocols must lead to the same outcome
  // although they store it under different names.
  for (int dev : {kJSON, kCGI}) {
    SCOPED_TRACE(dev);
    nwtest::LogCapture logs;
    EXPECT_EQ(Configure(dev, kAll), TaskEndStatus::Done) << ::testing::PrintToString(logs.Messages());
    // In the rule expected below, IST-2 lies two hours ahead of UTC, as POSIX offsets count
    // westwards. M3.4.4/26 is hour 26 counted from the fourth Thursday of March, which is 02:00 on
    // the Friday.
    json state = State(dev);
    // The parameter devices keep the zone's POSIX rule only.
    EXPECT_EQ(state["params"][dev == kJSON ? "Time.TimeZone" : "Time.POSIXTimeZone"],
              dev == kJSON ? "Asia/Jerusalem" : "IST-2IDT,M3.4.4/26,M10.5.0");
    for (const auto& r : sim_->Requests(Serial(dev))) {
      bool hasHeader = false;
      // HTTP header names ignore case, so the name is compared that way; the value has to match
      // exactly.
      for (const auto& h : r["headers"]) hasHeader |= EqualFold(h[0].get<std::string>(), "Vexo-Orig-sw") && h[1] == "true";
      EXPECT_TRUE(hasHeader) << r["target"];
    }
  }
  json json1 = State(kJSON);
  EXPECT_EQ(json1["ntp"]["serversSource"], "static");
  EXPECT_EQ(json1["ntp"]["staticServers"], json({"ntp1.example"}));
  EXPECT_EQ(json1["overlays"][0]["text"], "Gate 4");
  json cgi = State(kCGI);
  EXPECT_EQ(cgi["params"]["Time.NTP.Server"], "ntp1.example");
  EXPECT_EQ(cgi["params"]["Image.I0.Text.String"], "Gate 4");
}

TEST_F(OnDevicesim, TwoRefusedPartsOneApplied) {
  nwtest::LogCapture logs;
  EXPECT_EQ(Configure(kRefusing, kAll), TaskEndStatus::Failed);
  // The failures are gathered into one line with their count, the zone before NTP. Only the fixed
  // start is searched for, and the device's own messages are looked up within the line found.
  auto lines = logs.Find(LogLevel::Error, "could not apply device configuration, 2error(s) occurred, set time zone: ");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.Messages());
  EXPECT_NE(lines[0].find("zone refused"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(", set NTP mode: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ntp locked"), std::string::npos) << lines[0];
  EXPECT_EQ(State(kRefusing)["overlays"][0]["text"], "Gate 4");  // the overlay still went through
}

TEST_F(OnDevicesim, WithoutOverlaysNothingIsSent) {
  // Drops what was logged before, so that the loop below judges this task's requests alone.
  sim_->ClearRequests(Serial(kIntercom));
  nwtest::LogCapture logs;
  // The payload asks for a time zone and no overlay, yet the task ends as unsupported as a whole
  // and not as failed, without a log line.
  EXPECT_EQ(Configure(kIntercom, R"({"timeZone":{"id":"Asia/Jerusalem"}})"), TaskEndStatus::Unsupported);
  EXPECT_TRUE(logs.Messages().empty()) << ::testing::PrintToString(logs.Messages());
  // Only the feature queries reached the device: no change of any kind.
  for (const auto& r : sim_->Requests(Serial(kIntercom))) {
    // A change could travel in either form: as a parameter update in the URL, or as a JSON method
    // name in the body checked next.
    EXPECT_EQ(r["target"].get<std::string>().find("action=update"), std::string::npos) << r["target"];
    EXPECT_EQ(r.value("body", "").find("setTimeZone"), std::string::npos) << r["target"];
  }
  EXPECT_NE(State(kIntercom)["params"].value("Time.TimeZone", ""), "Asia/Jerusalem");
}

TEST_F(OnDevicesim, Restore) {
  const std::string dir = NW_SOURCE_DIR "/tests/deviceapi/deviceops/fixtures/restore/";
  // Reads the file in binary so its bytes reach the worker unchanged. A file that cannot be opened
  // gives empty FileData and no error here, so a wrong name shows up only in the result of
  // Perform.
  auto file = [&](const std::string& name) {
    std::ifstream in(dir + name, std::ios::binary);
    types::RestoreDeviceTaskPayload p;
    p.FileData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return p;
  };
  RestoreDevice w(devices_, DeviceRestore());
  {
    nwtest::LogCapture logs;
    EXPECT_EQ(w.Perform(TaskFor(file("not_json.txt"), Serial(kRestore))), TaskEndStatus::Failed);
    EXPECT_EQ(logs.Find(LogLevel::Error, "[Perform] task \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\" failed: failed to read fileData: ")
                  .size(),
              1u)
        << ::testing::PrintToString(logs.Messages());
  }
  {
    nwtest::LogCapture logs;
    EXPECT_EQ(w.Perform(TaskFor(file("empty.json"), Serial(kRestore))), TaskEndStatus::Done)
        << ::testing::PrintToString(logs.Messages());
  }
  // The full file: everything but one profile applies; the task fails.
  nwtest::LogCapture logs;
  // A partial restore counts as failed but is not rolled back: the overlay text checked next stays
  // on the device.
  EXPECT_EQ(w.Perform(TaskFor(file("full.json"), Serial(kRestore))), TaskEndStatus::Failed);
  EXPECT_EQ(State(kRestore)["params"]["Image.I0.Text.String"], "Restored");
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("Restore-Secret"), std::string::npos) << m;
}

TEST_F(OnDevicesim, AccountsWithEachRole) {
  auto key = std::make_shared<const crypto::PrivateKey>(*crypto::GenerateRSA(2048));
  // Seals with the public half what the worker opens with the private half, by OAEP with SHA-256
  // and then Base64.
  auto sealed = [&](const std::string& pw) {
    return Base64Encode(*crypto::EncryptOAEP(key->Public(), crypto::Hash::SHA256, pw));
  };
  SetDeviceAccount set(devices_, key, DeviceOperationsClients());
  RemoveDeviceAccount remove(devices_, DeviceOperationsClients());
  // The groups expected for each role number. The arrays are compared in order, so "ptz" has to
  // come last.
  const std::pair<int, json> roles[] = {
      {1, {"viewer", "operator", "admin", "ptz"}},
      {2, {"viewer", "operator"}},
      {3, {"viewer"}},
      {4, {"viewer", "operator", "ptz"}},
      {5, {"viewer", "ptz"}},
  };
  auto account = [&](const std::string& user) -> json {
    // The state is kept in a variable because the loop runs over a part of it, and a temporary
    // could be gone before the first step.
    const json state = State(kAccounts);
    for (const auto& a : state["accounts"])
      if (a["user"] == user) return a;
    return nullptr;
  };
  // The same user goes through all five roles, so the first round creates it and the later ones
  // change it. From role 2 to 3 the groups must shrink from viewer and operator to viewer alone,
  // which shows they are replaced and not merged. A password of its own for each round shows that
  // it changes too.
  for (const auto& [role, groups] : roles) {
    SCOPED_TRACE(role);
    types::SetDeviceAccountTaskPayload p;
    p.Username = "op";
    p.Password = sealed("Pass-" + std::to_string(role));
    p.Role = static_cast<types::SetDeviceAccountTaskPayloadRole>(role);
    nwtest::LogCapture logs;
    ASSERT_EQ(set.Perform(TaskFor(p, Serial(kAccounts))), TaskEndStatus::Done) << ::testing::PrintToString(logs.Messages());
    json a = account("op");
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(a["groups"], groups);
    EXPECT_EQ(a["password"], "Pass-" + std::to_string(role));
  }
  // Removing it, then removing the absent account: both done.
  types::RemoveDeviceAccountTaskPayload gone;
  gone.Username = "op";
  EXPECT_EQ(remove.Perform(TaskFor(gone, Serial(kAccounts))), TaskEndStatus::Done);
  EXPECT_TRUE(account("op").is_null());
  // An account that is already gone counts as removed, so repeating the task does no harm.
  EXPECT_EQ(remove.Perform(TaskFor(gone, Serial(kAccounts))), TaskEndStatus::Done);
}

}  // namespace
}  // namespace nw::taskworkers
