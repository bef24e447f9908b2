// The settings-handler contract and the engine's pure decisions: status
// names, the registration rules, the status text, the adjust decision with
// its trigger, the execution categories.

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "policies/policy/engine_fixture.hpp"
#include "storage/types/makers.hpp"
#include "util/timeutil.hpp"

namespace {

using namespace nwtest;
using nw::policy::deviceAdjustStatus;
using nw::policy::deviceCheckStatus;
using nw::types::DetailedPolicyStatus;
using nw::types::DetailedSettingStatus;
namespace trig = nw::policy::trigger;

// The casts to 6 and -1 produce values outside the enum, which must get a fixed name and count as
// not satisfied. A device that does not support the setting counts as satisfied, since there is
// nothing left to adjust.
TEST(Contract, StatusNamesAndWhatCountsAsSatisfied) {
  struct Case {
    int value;
    const char* name;
    bool ok;
  } cases[] = {
      {0, "DeviceSettingMatch", true},           {1, "DeviceSettingMismatchAdjust", false},
      {2, "DeviceSettingMismatchNoAdjust", false}, {3, "DeviceSettingCheckFailed", false},
      {4, "DeviceSettingDeviceNotSupported", true}, {5, "DeviceSettingDeviceNotAvailable", false},
      {6, "UNKNOWN STATUS", false},               {-1, "UNKNOWN STATUS", false},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    auto s = static_cast<deviceCheckStatus>(c.value);
    EXPECT_EQ(EnumName(s), c.name) << c.value;
    EXPECT_EQ(nw::policy::deviceCheckStatusOk(s), c.ok) << c.value;
  }
  // Each of the two unknown values went through both functions, yet only two entries appear, so
  // just one of the functions logs.
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "Unknown device check status: ").size(), 2u);
  EXPECT_EQ(EnumName(deviceAdjustStatus::DeviceAdjustSuccess), "DeviceAdjustSuccess");
  EXPECT_EQ(EnumName(deviceAdjustStatus::DeviceAdjustFailed), "DeviceAdjustFailed");
  EXPECT_EQ(EnumName(deviceAdjustStatus::DeviceAdjustDeviceNotAvailable), "DeviceAdjustDeviceNotAvailable");
  EXPECT_EQ(EnumName(static_cast<deviceAdjustStatus>(3)), "UNKNOWN STATUS");
}

class Registration : public EngineTest {};

// A template's present fields, not the handler's own kind, decide what is registered. Faults in
// the wiring raise PanicError instead of returning a result, and the engine stays usable after the
// first one.
TEST_F(Registration, OneRecordPerKindAndFatalFaultsOfTheWiring) {
  Make();
  // One handler for three kinds: each kind keeps its own count.
  auto multi = std::make_shared<FakeHandler>(vs::Bonjour);
  nw::types::VexoSettings tmpl;
  // False still counts as present, so this claims the kind; the value does not matter.
  tmpl.Bonjour = false;
  tmpl.SSH = false;
  tmpl.RootPassword = "marker";
  engine->RegisterHandler(multi, tmpl);
  try {
    // SSH is already taken by multi through its template, although that handler was built for
    // Bonjour.
    engine->RegisterHandler(std::make_shared<FakeHandler>(vs::SSH), nw::policy::testing::Template(vs::SSH));
    FAIL() << "a second handler for SSH was accepted";
  } catch (const nw::log::PanicError& e) {
    EXPECT_STREQ(e.what(), "log.Panic: There is already a handler for the setting SSH registered");
  }
  EXPECT_EQ(Probe::ThreadsRunning(*engine, vs::RootPassword), 0u);
  ASSERT_TRUE(engine->Start(nw::Context::Background()));
  nw::types::VexoSettings late;
  late.Audio = true;
  // Carries a recognisable password so that the message, which prints the template, can be
  // searched for it.
  late.RootPassword = "s3cret-marker";
  try {
    engine->RegisterHandler(std::make_shared<FakeHandler>(vs::Audio), late);
    FAIL() << "a registration after the start was accepted";
  } catch (const nw::log::PanicError& e) {
    std::string what = e.what();
    // A position of 0 means the message starts with this text.
    EXPECT_EQ(what.find("log.Panic: Attempted to register new handler for setting {"), 0u) << what;
    EXPECT_NE(what.find("but policy engine has already started."), std::string::npos) << what;
    // The template is printed, never the password it carries.
    EXPECT_EQ(what.find("s3cret-marker"), std::string::npos) << what;
  }
}

// Overlap is decided by kind, not by value: Bonjour on in one policy and off in the other still
// clash.
TEST_F(Registration, OverlapAsksTheHandlersAndIsFalseWithoutThem) {
  Make();
  nw::types::VexoSettings a, b;
  a.Bonjour = true;
  b.Bonjour = false;
  // Both sides set Bonjour, but no handler is registered that could report the clash.
  EXPECT_FALSE(Probe::Queue(*engine).settingsHasOverlap(a, b));
  Register(vs::Bonjour);
  EXPECT_TRUE(Probe::Queue(*engine).settingsHasOverlap(a, b));
  // Leaves the two sides without a common kind, so the registered handler has nothing to report.
  b.Bonjour.reset();
  b.SSH = true;
  EXPECT_FALSE(Probe::Queue(*engine).settingsHasOverlap(a, b));
}

// Builds one setting's outcome from a plain number. As the rows below show, 0 adds no text, 1
// shows the given text, and 2 and 3 show fixed texts in its place.
DetailedPolicyStatus D(const nw::types::VexoSettingsEnum& s, int status, std::string text = "") {
  return {s, static_cast<DetailedSettingStatus>(status), std::move(text)};
}

// The length is measured with a leading ", " that the result drops, so 102 measured bytes give a
// text of 100. Beyond that the text is cut to 97 bytes and three dots are added, which makes 100
// again.
TEST(StatusText, SummaryOfFailedSettingsCutToAHundredBytesOfValidUTF8) {
  // With "SSH: " in front this is 102 bytes, so in the row with two settings the cut falls inside
  // the first and the second never shows.
  const std::string e97(97, 'e');
  struct Case {
    const char* name;
    PolicyStatus status;
    std::vector<DetailedPolicyStatus> detailed;
    std::string want;
  } cases[] = {
      {"only AppliedWithError has a text", PolicyStatus::Applied, {D(vs::SSH, 1, "boom")}, ""},
      {"success adds nothing", PolicyStatus::AppliedWithError, {D(vs::SSH, 0, "ignored")}, ""},
      {"internal error with its text", PolicyStatus::AppliedWithError, {D(vs::SSH, 1, "boom")}, "SSH: boom"},
      {"fixed texts for not available and not supported",
       PolicyStatus::AppliedWithError,
       {D(vs::Ftp, 2, "timeout"), D(vs::Audio, 3, "no audio")},
       "Ftp: device not available, Audio: device not supported"},
      {"empty internal error text", PolicyStatus::AppliedWithError, {D(vs::SSH, 1)}, "SSH: "},
      // ", SSH: " is 7 bytes: 95 more make 102, kept whole.
      {"102 bytes kept whole", PolicyStatus::AppliedWithError, {D(vs::SSH, 1, std::string(95, 'x'))},
       "SSH: " + std::string(95, 'x')},
      {"103 bytes cut to 97 and dots", PolicyStatus::AppliedWithError, {D(vs::SSH, 1, std::string(96, 'x'))},
       "SSH: " + std::string(92, 'x') + "..."},
      {"many settings", PolicyStatus::AppliedWithError, {D(vs::SSH, 1, e97), D(vs::Ftp, 2)},
       ("SSH: " + e97).substr(0, 97) + "..."},
      // The 97th byte falls inside a two-byte character: it goes whole.
      {"no half character", PolicyStatus::AppliedWithError,
       {D(vs::SSH, 1, std::string(91, 'x') + "\xC3\xA9" + std::string(10, 'y'))},
       "SSH: " + std::string(91, 'x') + "..."},
      {"a three-byte character that fits stays", PolicyStatus::AppliedWithError,
       {D(vs::SSH, 1, std::string(89, 'x') + "\xE2\x82\xAC" + std::string(10, 'y'))},
       "SSH: " + std::string(89, 'x') + "\xE2\x82\xAC" + "..."},
  };
  for (const auto& c : cases) {
    std::string got = nw::policy::policyStatusText(c.status, c.detailed);
    EXPECT_EQ(got, c.want) << c.name;
    // The limit is in bytes and also holds after a cut at a character boundary. In the two-byte
    // row 5 + 91 = 96 bytes remain, and the dots make 99; in the three-byte row 5 + 89 + 3 = 97
    // fits exactly and gives 100.
    EXPECT_LE(got.size(), 100u) << c.name;
  }
}

// The rows fix the order of the rules. An API request adjusts whatever else is set; next, a window
// policy on a device with a window follows that window, even when manual; after that, manual means
// check only; anything else adjusts. The MaintenanceWindow trigger is reported only when an open
// window led to the adjustment.
TEST(JobMode, AdjustDecisionAndTrigger) {
  // Monday 2026-01-05 09:00 UTC; one window open now, one closed.
  const nw::TimePoint now = nw::FromUnixNano(1767603600LL * 1000000000LL);
  nw::types::MaintenanceWindow open, closed;
  // ASAP alone makes the window open, with no start or duration set.
  open.ASAP = true;
  closed.StartHour = 22;
  closed.Duration = 2;
  closed.WeekInterval = 1;
  struct Case {
    const char* name;
    bool api;
    bool manual;
    bool windowEnabled;
    // Null stands for a device without a window, in which case the policy's window flag has no
    // effect.
    const nw::types::MaintenanceWindow* window;
    bool checkOnly;
    nw::policy::Trigger trigger;
  } cases[] = {
      {"api adjusts, even manual and outside the window", true, true, true, &closed, false, trig::API},
      {"open window of a window policy", false, true, true, &open, false, trig::MaintenanceWindow},
      {"closed window of a window policy", false, false, true, &closed, true, trig::Schedule},
      {"manual checks only", false, true, false, &open, true, trig::Schedule},
      {"manual, window policy without a device window", false, true, true, nullptr, true, trig::Schedule},
      {"plain policy adjusts", false, false, false, nullptr, false, trig::Schedule},
      {"plain policy ignores an open window", false, false, false, &open, false, trig::Schedule},
      {"window policy, device without a window, adjusts", false, false, true, nullptr, false, trig::Schedule},
  };
  for (const auto& c : cases) {
    Policy p;
    p.Manual = c.manual;
    p.MaintenanceWindowEnabled = c.windowEnabled;
    auto got = nw::policy::decideJobMode(c.api, p, c.window, now);
    EXPECT_EQ(got.checkOnly, c.checkOnly) << c.name;
    EXPECT_EQ(got.trigger, c.trigger) << c.name;
  }
}

// The serial number is looked at before the hardware: HOST1 and REC share a hardware ID, but only
// HOST1 is in the list and gets IsNodeward.
TEST(Categories, NodewardHostsSwitchesAndTheRest) {
  FakeConfig cfg;
  cfg.serials = {"HOST1"};
  auto dev = [](const char* id, std::optional<std::string> hw) {
    Device d;
    d.DeviceID = id;
    d.HardwareID = hw;
    return d;
  };
  struct Case {
    Device d;
    const char* want;
  } cases[] = {
      {dev("HOST1", "4F7.1"), "IsNodeward"},
      {dev("REC", "4F7.1"), "HasSwitch"},
      {dev("REC2", "52C"), "HasSwitch"},
      {dev("CAM", "7A1.1"), "NoSwitch"},
      {dev("SHORT", "4F"), "NoSwitch"},
      {dev("NONE", std::nullopt), "NoSwitch"},
  };
  // The first three characters of the hardware ID decide about the switch, so "4F" is too short to
  // match, and an absent ID is handled like an unknown one.
  for (const auto& c : cases) EXPECT_EQ(nw::policy::getPolicyExecutionCategory(&c.d, &cfg), c.want) << c.d.DeviceID;
  // Without a device there is no category at all, which differs from NoSwitch.
  EXPECT_EQ(nw::policy::getPolicyExecutionCategory(nullptr, &cfg), "");
  EXPECT_EQ(nw::types::makers::kSwitchHardwareIDPrefixes.size(), 8u);
  // Pins the prefix length, on which the result for the short ID above depends.
  for (auto p : nw::types::makers::kSwitchHardwareIDPrefixes) EXPECT_EQ(p.size(), 3u);
}

}  // namespace
