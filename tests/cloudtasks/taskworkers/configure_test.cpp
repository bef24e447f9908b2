// The configuration and restore workers against a fake registry and fake
// device clients: the payload check, the support check before anything is
// sent, each part applied on its own and the combined failure text, and the
// restore's time limit on the injectable clock.
#include <gtest/gtest.h>

#include "cloudtasks/taskworkers/configuredevice.hpp"
#include "cloudtasks/taskworkers/restoredevice.hpp"
#include "fakes.hpp"
#include "record/json.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {
namespace {

namespace ops = deviceops::ops;
using nw::log::LogLevel;
using types::TaskEndStatus;

using testing::kSerial;
using testing::TaskFor;
// The expected log lines are built with this ID, so it has to equal the ID of the task that
// TaskFor makes.
constexpr const char* kTaskID = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

using Devices = nw::taskworkers::testing::AccountDevices;

// One site device with a presentation URL and the nodeward's credentials.
struct DeviceRecord : ::testing::Test {
  // Shared with the workers, so a test can change or remove the record and the worker sees it on
  // its next lookup.
  std::shared_ptr<Devices> devices = std::make_shared<Devices>();
  // The tables below also call this by hand before each case, to bring back a record that the
  // previous case removed or changed.
  void SetUp() override {
    types::Device d;
    d.DeviceID = kSerial;
    d.PresentationURL = "https://192.0.2.10/";
    d.Username = "nodeward";
    d.Password = "pw";
    devices->devices[kSerial] = d;
  }
};

// Records every call in order; the named operations fail with their text.
struct FakeConfigurationDevice {
  std::vector<std::string> calls;
  // The keys are the names passed to Call, such as "SetNTP". A name that matches none of them
  // makes nothing fail.
  std::map<std::string, std::string> failing;  // operation -> error text
  bool supportsOverlay = true;
  // When set, the factory returns this error and no client is made, so the call list stays empty.
  std::optional<std::string> clientError;
  std::string clientLogin;
  ops::TextOverlay overlay{};

  // The returned function and its clients keep a pointer to this object, so it must outlive the
  // worker. Assigning a fresh value to it is fine, as its address stays the same.
  ConfigurationClientFactory Factory() {
    return [this](const Context&, std::string_view user, std::string_view pw,
                  std::string_view url) -> Result<std::unique_ptr<ConfigurationClient>> {
      // Recorded before the error check, so the credentials and the URL are known even when no
      // client is returned.
      clientLogin = Sprintf("%s:%s@%s", user, pw, url);
      if (clientError) return Unexpected(Error(*clientError));
      struct C : ConfigurationClient {
        FakeConfigurationDevice* f;
        // The method is const but writes through the pointer f, which is allowed because the
        // object pointed to is not const.
        bool Supports(std::initializer_list<ops::Operation> wanted) const override {
          // The support check counts as a call of its own, so the expected call counts below
          // include it.
          f->calls.push_back(Sprintf("Supports %d", wanted.size()));
          for (auto o : wanted)
            if (o == ops::OperationTextOverlay && !f->supportsOverlay) return false;
          return true;
        }
        Result<void> Call(const std::string& op, std::string what) {
          // The call is recorded before it can fail, so a failing operation still shows up in the
          // list.
          f->calls.push_back(op + " " + what);
          if (auto it = f->failing.find(op); it != f->failing.end()) return Unexpected(Error(it->second));
          return {};
        }
        Result<void> SetTimeZone(const Context&, std::string_view zone) override {
          return Call("SetTimeZone", std::string(zone));
        }
        Result<void> SetNTP(const Context&, bool disable, bool dhcp, const std::vector<std::string>& servers) override {
          return Call("SetNTP", Sprintf("%t %t %v", disable, dhcp, servers));
        }
        Result<void> SetTextOverlay(const Context&, const ops::TextOverlay& o) override {
          // Saved in full because the call list holds the text alone; the tests read the colors,
          // the position and the font size from here.
          f->overlay = o;
          return Call("SetTextOverlay", o.Text);
        }
      };
      auto c = std::make_unique<C>();
      c->f = this;
      return std::unique_ptr<ConfigurationClient>(std::move(c));
    };
  }
};

// Throws on a payload that does not parse, so a typing error in a test fails with its message
// instead of passing as a worker failure.
types::ConfigureDeviceTaskPayload Parse(const std::string& json) {
  auto p = record::FromJSON<types::ConfigureDeviceTaskPayload>(nlohmann::ordered_json::parse(json));
  if (!p) throw std::runtime_error(p.error().Message());
  return *p;
}

struct ConfigureTest : DeviceRecord {
  FakeConfigurationDevice device;
  // Builds a new worker for each run, so no state carries over from one payload to the next. The
  // capture is a parameter because it has to be in place before the worker logs.
  TaskEndStatus Run(const std::string& payload, nwtest::LogCapture& logs) {
    (void)logs;
    ConfigureDevice w(devices, device.Factory());
    return w.Perform(TaskFor(Parse(payload)));
  }
};

const char* kAll = R"({"timeZone":{"id":"Europe/Stockholm"},"ntp":{"static":{"servers":["ntp1.example","ntp2.example"]}},
  "textOverlay":{"text":"Gate 4","textSetting":{"textColor":"red","textBackgroundColor":"semiTransparent",
  "textOutlineColor":"white","position":"topRight","fontSize":32}}})";

TEST_F(ConfigureTest, EveryPartInStepOrder) {
  nwtest::LogCapture logs;
  EXPECT_EQ(Run(kAll, logs), TaskEndStatus::Done);
  // A single support check asks for three operations at once and comes first. The parts then
  // follow in a fixed order: time zone, NTP, overlay.
  EXPECT_EQ(device.calls, (std::vector<std::string>{"Supports 3", "SetTimeZone Europe/Stockholm",
                                                    "SetNTP false false [ntp1.example ntp2.example]",
                                                    "SetTextOverlay Gate 4"}));
  EXPECT_EQ(device.clientLogin, "nodeward:pw@https://192.0.2.10/");
  EXPECT_EQ(device.overlay.TextColor, ops::TextOverlayColor::Red);
  EXPECT_EQ(device.overlay.TextBackgroundColor, ops::TextOverlayColor::SemiTransparent);
  EXPECT_EQ(device.overlay.TextOutlineColor, ops::TextOverlayColor::White);
  EXPECT_EQ(device.overlay.Position, ops::TextOverlayPosition::TopRight);
  EXPECT_EQ(device.overlay.FontSize, 32);
  EXPECT_TRUE(logs.Messages().empty()) << ::testing::PrintToString(logs.Messages());
}

TEST_F(ConfigureTest, NTPModes) {
  // The third row sets disable to false beside a static list. The false value does not count as a
  // second option, so the payload is valid and the servers are sent.
  const std::pair<const char*, const char*> table[] = {
      {R"({"ntp":{"disable":true}})", "SetNTP true false []"},
      {R"({"ntp":{"dhcp":true}})", "SetNTP false true []"},
      {R"({"ntp":{"disable":false,"static":{"servers":["a.example"]}}})", "SetNTP false false [a.example]"},
  };
  for (auto [payload, call] : table) {
    device.calls.clear();
    nwtest::LogCapture logs;
    EXPECT_EQ(Run(payload, logs), TaskEndStatus::Done) << payload;
    // The last call is compared, as the first entry is the support check.
    EXPECT_EQ(device.calls.back(), call) << payload;
  }
}

TEST_F(ConfigureTest, OverlayNumbers) {
  // The last pair is a name the library has no color for. It maps to Unset; refusing such a value
  // is left to the payload check, which the failure table covers.
  const std::pair<const char*, ops::TextOverlayColor> colors[] = {
      {"black", ops::TextOverlayColor::Black}, {"red", ops::TextOverlayColor::Red},
      {"semiTransparent", ops::TextOverlayColor::SemiTransparent}, {"transparent", ops::TextOverlayColor::Transparent},
      {"white", ops::TextOverlayColor::White}, {"blue", ops::TextOverlayColor::Unset}};
  for (auto [text, n] : colors) EXPECT_EQ(LibraryColor(types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor(text)), n) << text;
  EXPECT_EQ(LibraryColor(std::nullopt), ops::TextOverlayColor::Unset);
  const std::pair<const char*, ops::TextOverlayPosition> positions[] = {
      {"bottom", ops::TextOverlayPosition::Bottom}, {"bottomLeft", ops::TextOverlayPosition::BottomLeft},
      {"bottomRight", ops::TextOverlayPosition::BottomRight}, {"top", ops::TextOverlayPosition::Top},
      {"topLeft", ops::TextOverlayPosition::TopLeft}, {"topRight", ops::TextOverlayPosition::TopRight},
      {"middle", ops::TextOverlayPosition::Unset}};
  for (auto [text, n] : positions)
    EXPECT_EQ(LibraryPosition(types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition(text)), n) << text;
  // No text setting: every number 0, font size 0.
  nwtest::LogCapture logs;
  EXPECT_EQ(Run(R"({"textOverlay":{"text":"plain"}})", logs), TaskEndStatus::Done);
  EXPECT_EQ(device.overlay.TextColor, ops::TextOverlayColor::Unset);
  EXPECT_EQ(device.overlay.Position, ops::TextOverlayPosition::Unset);
  EXPECT_EQ(device.overlay.FontSize, 0);
}

TEST_F(ConfigureTest, FailureTable) {
  // %q puts the values in quotes, as the worker's log line has them.
  const std::string head = Sprintf("[configureDevice] task=%q, target=%q, ", kTaskID, kSerial);
  struct Case {
    const char* name;
    std::string payload;
    // Changes the fixture just before the run. It gets the fixture as an argument, so the table
    // can be built without capturing it.
    std::function<void(ConfigureTest&)> arrange;
    TaskEndStatus end;
    std::string log;  // empty: no line at all
    // Zero shows that the task failed before the device was asked anything. The one call in the
    // last case is the support check, after which nothing is sent.
    size_t calls;     // how many client calls were made
  };
  const std::string tz = R"({"timeZone":{"id":"Europe/Stockholm"}})";
  std::vector<Case> cases = {
      {"nothing to configure", "{}", [](auto&) {}, TaskEndStatus::Failed, head + "payload has no configuration defined", 0},
      {"ntp dhcp false alone", R"({"ntp":{"dhcp":false}})", [](auto&) {}, TaskEndStatus::Failed,
       head + "ntp does not contain exactly 1 option", 0},
      {"two ntp options", R"({"ntp":{"dhcp":true,"disable":true}})", [](auto&) {}, TaskEndStatus::Failed,
       head + "ntp does not contain exactly 1 option", 0},
      {"empty overlay text", R"({"textOverlay":{"text":""}})", [](auto&) {}, TaskEndStatus::Failed,
       head + "overlay text cannot be empty", 0},
      {"colour in lower case", R"({"textOverlay":{"text":"x","textSetting":{"textColor":"semitransparent"}}})",
       [](auto&) {}, TaskEndStatus::Failed, head + "invalid text color value", 0},
      {"unknown position", R"({"textOverlay":{"text":"x","textSetting":{"position":"middle"}}})", [](auto&) {},
       TaskEndStatus::Failed, head + "invalid overlay position value", 0},
      {"unknown device", tz, [](auto& t) { t.devices->devices.clear(); }, TaskEndStatus::Failed,
       head + "device not found (id=\"ACCC8E000001\")", 0},
      {"no presentation URL", tz, [](auto& t) { t.devices->devices[kSerial].PresentationURL.reset(); },
       TaskEndStatus::Failed, head + "presentationURL was nil for device \"ACCC8E000001\"", 0},
      {"device without client", tz, [](auto& t) { t.device.clientError = "no known API"; }, TaskEndStatus::Failed,
       head + "could not instantiate device client, no known API", 0},
      // Only the time zone is asked for, but the overlay is missing: nothing is sent.
      {"no overlay on the device", tz, [](auto& t) { t.device.supportsOverlay = false; }, TaskEndStatus::Unsupported,
       "", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the fake device and the site record are reset before the case changes them. The order
    // matters: calling SetUp after arrange would undo the change.
    device = FakeConfigurationDevice{};
    SetUp();
    c.arrange(*this);
    nwtest::LogCapture logs;
    EXPECT_EQ(Run(c.payload, logs), c.end);
    // An unsupported device is an outcome and not an error, so that case must log nothing at all,
    // not just no ERROR.
    if (c.log.empty())
      EXPECT_TRUE(logs.Messages().empty()) << ::testing::PrintToString(logs.Messages());
    else
      EXPECT_EQ(logs.Find(LogLevel::Error, c.log).size(), 1u) << ::testing::PrintToString(logs.Messages());
    EXPECT_EQ(device.calls.size(), c.calls) << ::testing::PrintToString(device.calls);
  }
}

TEST_F(ConfigureTest, FailingPartsDoNotStopTheOthers) {
  // The first and the last part fail while the one between them works, which shows both that the
  // worker goes on after a failure and that it goes on to the end.
  device.failing = {{"SetTimeZone", "unknown zone"}, {"SetTextOverlay", "overlay refused"}};
  nwtest::LogCapture logs;
  EXPECT_EQ(Run(kAll, logs), TaskEndStatus::Failed);
  // The support check plus three parts makes 4.
  EXPECT_EQ(device.calls.size(), 4u);  // the NTP part still reached the device
  EXPECT_EQ(logs.Find(LogLevel::Error, Sprintf("[configureDevice] task=%q, target=%q, could not apply device configuration, "
                                               "2error(s) occurred, set time zone: unknown zone, set text overlay: overlay refused",
                                               kTaskID, kSerial))
                .size(),
            1u)
      << ::testing::PrintToString(logs.Messages());
  // No failures combine to success, so the worker can pass its list on without checking whether it
  // is empty.
  EXPECT_TRUE(CombineErrors({}));
  EXPECT_EQ(CombineErrors({{"set NTP mode", "x"}}).error().Message(), "1error(s) occurred, set NTP mode: x");
}

struct RestoreTest : DeviceRecord {
  // The same clock goes to the worker and is moved by the test, so five minutes pass without any
  // waiting.
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  types::RestoreDeviceTaskPayload Payload(std::string_view data) {
    types::RestoreDeviceTaskPayload p;
    p.FileData.assign(data.begin(), data.end());
    return p;
  }
};

TEST_F(RestoreTest, PathsAndTheWholeRestoreLimit) {
  std::string got;
  // A copy kept outside the callback, so the context can still be asked about its state after
  // Perform has returned.
  Context seen = Context::Background();
  RestoreDevice ok(devices, [&](const Context& ctx, std::string_view user, std::string_view pw, std::string_view url,
                                std::string_view data) -> Result<void> {
    got = Sprintf("%s:%s@%s %s", user, pw, url, data);
    seen = ctx;
    // The limit counts on the injectable clock from the start of the task.
    time->Advance(std::chrono::seconds(299));
    // At 299 seconds the context must still be open, and one second later, at 300, it must be
    // done. Either error text makes Perform fail, and the captured log then shows which check it
    // was.
    if (ctx.Done()) return Err("ended early");
    time->Advance(std::chrono::seconds(1));
    if (!ctx.Done()) return Err("still running after 300 s");
    // The limit has run out by now, yet success is returned and the task ends as Done: the result
    // of the restore decides, not the state of the context.
    return {};
  }, {.Time = time});
  nwtest::LogCapture logs;
  EXPECT_EQ(ok.Perform(TaskFor(Payload("{\"ntp\":1}"))), TaskEndStatus::Done) << ::testing::PrintToString(logs.Messages());
  EXPECT_EQ(got, "nodeward:pw@https://192.0.2.10/ {\"ntp\":1}");
  EXPECT_TRUE(seen.Done());  // released on the way out

  const std::string head = Sprintf("[Perform] task %q failed: ", kTaskID);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string log;
  } cases[] = {
      {"unknown device", [&] { devices->devices.clear(); }, head + "device not found (id=\"ACCC8E000001\")"},
      {"no presentation URL", [&] { devices->devices[kSerial].PresentationURL.reset(); },
       head + "presentationURL was nil for device \"ACCC8E000001\""},
      {"the library refuses the file", [] {}, head + "failed to read fileData: syntax error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    int restores = 0;
    // Counts per case, to tell a failure before the restore from one that the restore itself
    // reported.
    RestoreDevice w(devices, [&](const Context&, std::string_view, std::string_view, std::string_view,
                                 std::string_view) -> Result<void> {
      ++restores;
      return Err("failed to read fileData: syntax error");
    }, {.Time = time});
    nwtest::LogCapture l;
    // The worker passes the file on without judging its content, so this text fails only where the
    // restore function refuses it.
    EXPECT_EQ(w.Perform(TaskFor(Payload("not json"))), TaskEndStatus::Failed);
    EXPECT_EQ(l.Find(LogLevel::Error, c.log).size(), 1u) << ::testing::PrintToString(l.Messages());
    // The first two cases fail while looking up the device, so the restore function must not run
    // for them; in the third it runs once, with no second try.
    EXPECT_EQ(restores, std::string(c.name) == "the library refuses the file" ? 1 : 0);
  }
}

}  // namespace
}  // namespace nw::taskworkers
