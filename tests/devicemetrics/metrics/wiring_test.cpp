// The nodeward's wiring of the metrics service: the track check, the
// device source, the log writer, the start; and the engine's device report
// and public-address lookup on fakes.

#include <gtest/gtest.h>

#include "devicemetrics/metrics/helpers.hpp"
#include "devicemetrics/metrics/service.hpp"
#include "devicemetrics/vexometricservice/service.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::vexometricservice {
namespace {

using namespace std::chrono_literals;

// An empty `want` marks a pair that must be refused. The experimental track passes only with the
// value qyx, given apart or joined to the name, and both forms give "stage".
TEST(Wiring, TrackMapping) {
  struct Case {
    std::string name, experimental, want;
  } cases[] = {{"stable", "", "stable"},        {"beta", "", "beta"},     {"alpha", "", "alpha"},
               {"nightly", "", "nightly"},      {"experimental", "qyx", "stage"},
               {"experimental-qyx", "", "stage"}, {"experimental", "foo", ""}, {"", "", ""}};
  for (const auto& c : cases) {
    auto r = validateTrack(c.name, c.experimental);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), "invalid track");
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Builds a device that GetDevices accepts as it is; the cases below each spoil one or two fields,
// so a missing device can be put down to that change. The HTTPS status is left unset and comes out
// as UNKNOWN.
types::DeviceWithModel Dev(std::string serial) {
  types::DeviceWithModel d;
  d.Device.DeviceID = serial;
  d.Device.IsPartOfSite = true;
  d.Device.NetworkStatus = types::NetworkStatus::Reachable;
  d.Device.CredentialsStatus = true;
  d.Device.PresentationURL = "http://10.1.1.1/";
  d.Device.FirmwareVersion = "11.1.0";
  d.Device.Username = "root";
  d.Device.Password = "s3cret-pass";
  d.Device.DeviceType = "VEXO";
  return d;
}

TEST(Wiring, DeviceSource) {
  nwtest::LogCapture logs;
  std::vector<types::DeviceWithModel> list;
  auto offline = Dev("A1");
  offline.Device.NetworkStatus = types::NetworkStatus::NotReachable;
  auto refused = Dev("A2");
  refused.Device.CredentialsStatus = false;
  auto foreign = Dev("A3");
  foreign.Device.IsPartOfSite = false;
  // Two fields are missing at once, to show that the check stops at the first: the firmware
  // version is logged and the user name is not.
  auto incomplete = Dev("A4");
  incomplete.Device.FirmwareVersion.reset();
  incomplete.Device.Username.reset();
  auto https3 = Dev("A5");
  // A value the conversion can't name: the device is left out with a warning instead of being
  // passed on as UNKNOWN.
  https3.Device.HTTPSStatus = static_cast<types::HTTPSStatus>(3);
  auto onvif = Dev("A6");
  onvif.Device.DeviceType = "ONVIF";
  auto other = Dev("A7");
  other.Device.DeviceType = "OTHER";
  auto host = Dev("HOST1");
  host.Device.HTTPSStatus = types::HTTPSStatus::Supported;
  // The accepted devices keep the order of this list, which the index further down relies on.
  list = {offline, refused, foreign, incomplete, https3, onvif, other, host, Dev("Z9")};
  types::Site site;
  site.UvroRuntime = true;
  // Equal to the serial of `host`, so only that device gets the profile ID of the onboarding
  // record.
  site.MachineID = "HOST1";
  site.Onboarding = types::Onboarding{.DeviceProfileID = "arn:device-profile:o/g/p1", .State = {}};
  auto got = GetDevices([&] { return list; }, [&] { return site; });
  std::vector<std::string> serials;
  for (const auto& d : got) serials.push_back(d.SerialNumber + "/" + d.HTTPSStatus + "/" + d.DeviceType + "/" + d.DeviceProfileID);
  EXPECT_EQ(serials, (std::vector<std::string>{"A6/UNKNOWN/ONVIF/", "HOST1/SUPPORTED/VEXO/arn:device-profile:o/g/p1",
                                               "Z9/UNKNOWN/VEXO/"}));
  auto msgs = logs.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "qmx/device: FirmwareVersion is nil"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "qmx/device: Username is nil"), 0);
  auto warn = logs.Find(log::LogLevel::Warn, "Could not parse HTTPS status for device");
  ASSERT_EQ(warn.size(), 1u);
  // The warning is about a device that holds a password, which must not end up in the log text.
  EXPECT_EQ(warn[0].find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(logs.Find(log::LogLevel::Warn, "Could not parse device type for device").size(), 1u);
  // Devices that are offline or refuse the credentials are skipped silently, so their serials
  // appear in no message.
  for (const auto& m : msgs) {
    EXPECT_EQ(m.find("A1"), std::string::npos) << m;
    EXPECT_EQ(m.find("A2"), std::string::npos) << m;
  }
  // Without the onboarding record the host device has no profile.
  site.Onboarding.reset();
  // The lambdas capture by reference, so this call sees the site without its record. Index 1 is
  // HOST1, between A6 and Z9.
  got = GetDevices([&] { return list; }, [&] { return site; });
  EXPECT_EQ(got[1].DeviceProfileID, "");
}

// The writer takes the level from the JSON line but logs the whole line as the message, less its
// line ending.
TEST(Wiring, LogWriterLevels) {
  nwtest::LogCapture logs;
  QMXLogWriter w;
  std::string warn = R"({"level":"warn","time":1,"message":"w"})";
  ASSERT_TRUE(w.Write(warn + "\r\n"));
  // A line without a level is still logged, as Info.
  ASSERT_TRUE(w.Write(R"({"time":1,"message":"none"})" "\n"));
  // The line ending is optional.
  ASSERT_TRUE(w.Write(R"({"level":"debug","message":"d"})"));
  ASSERT_TRUE(w.Write(R"({"level":"error","message":"e"})" "\n"));
  auto bad = w.Write("not json\n");
  EXPECT_FALSE(bad);
  auto e = logs.Entries();
  // Four good lines give four entries, so the line that failed to parse left nothing in the log.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Level, log::LogLevel::Warn);
  EXPECT_EQ(e[0].Message, warn);
  EXPECT_EQ(e[1].Level, log::LogLevel::Info);
  EXPECT_EQ(e[1].Message, R"({"time":1,"message":"none"})");
  EXPECT_EQ(e[2].Level, log::LogLevel::Debug);
  EXPECT_EQ(e[3].Level, log::LogLevel::Error);
}

// The track is checked before the start delay. The fake clock is never advanced here, so a call
// that waited first would hang instead of returning the error.
TEST(Wiring, InvalidTrackFailsAtOnce) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  StartConfig cfg{.SiteID = "s", .Track = track::Track("experimental", "foo"), .Version = "3.272.0",
                  .HTTPClient = nullptr, .AppName = "", .SiteHandler = nullptr};
  auto r = New(Context::Background(), "prod", nullptr, false, "o", nullptr, cfg, {.Time = clock});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to validate track: invalid track");
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // A client around a null pointer can still be called and answers with an error.
  Client none(nullptr);
  EXPECT_EQ(none.Do({}).error().Message(), "vexometricsservice: client is nil");
}

TEST(Wiring, StartWaitsFiveMinutesAndEndsWithTheContext) {
  nwtest::LogCapture logs;
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  StartConfig cfg{.SiteID = "s", .Track = track::Track("stable"), .Version = "3.272.0",
                  .HTTPClient = nullptr, .AppName = "", .SiteHandler = nullptr};
  // Written by the thread and read only after the join, so it needs no lock.
  std::optional<Result<void>> r;
  // New blocks during its start delay, so it runs on a thread of its own while the test looks at
  // the clock and the log.
  std::thread t([&, c = ctx] { r = New(c, "prod", nullptr, false, "o", nullptr, cfg, {.Time = clock}); });
  // Once the timer is pending, New has reached its wait, and the log checks below don't race with
  // it.
  ASSERT_TRUE(clock->WaitForTimerDueIn(300s));
  EXPECT_TRUE(logs.Has("Waiting 5m before starting QMX..."));
  EXPECT_FALSE(logs.Has("Starting QMX..."));
  // Time stands still, so cancelling is the only way out of the wait.
  cancel();
  t.join();
  // Ending during the delay counts as success, not as an error.
  ASSERT_TRUE(r && *r);
}

struct FakeDevices : metrics::DeviceGetter {
  std::vector<metrics::TranslatedDevice> list;
  std::vector<metrics::TranslatedDevice> GetDevices() override { return list; }
  // Always fails, so a report that goes through can't depend on looking up single devices.
  Result<metrics::TranslatedDevice> GetDevice(const std::string&) override { return Err("none"); }
};
struct FakeReporter : metrics::DevicesReporter {
  // One entry for each call, so the tests can tell no report from an empty one.
  std::vector<std::vector<std::string>> sent;
  Result<void> ReportDevices(const Context&, const std::vector<std::string>& s) override {
    sent.push_back(s);
    return {};
  }
};
struct FixedOptIn : metrics::OptInSource {
  Result<bool> value = true;
  Result<bool> GetValue(const Context&) override { return value; }
};

// Walks one set of fakes through the cases in order: no devices, opted out, opt-in unreadable,
// then both conditions met. Only the last may send, which is why the count at the end is exactly
// one.
TEST(Reporting, OnlyWhenOptedInAndWithDevices) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  FakeDevices devices;
  FakeReporter reporter;
  FixedOptIn optIn;
  auto bg = Context::Background();
  // Having nothing to report is a success, and the reporter isn't called with an empty list.
  ASSERT_TRUE(metrics::ReportOnce(bg, devices, reporter, optIn, *clock));
  EXPECT_TRUE(reporter.sent.empty());
  devices.list.resize(2);
  devices.list[0].Serial = "B";
  devices.list[1].Serial = "A";
  optIn.value = false;
  ASSERT_TRUE(metrics::ReportOnce(bg, devices, reporter, optIn, *clock));
  EXPECT_TRUE(reporter.sent.empty());
  // A failed opt-in read is passed on to the caller with a prefix; it is not taken as a quiet
  // "no".
  optIn.value = Unexpected(Error("down"));
  EXPECT_EQ(metrics::ReportOnce(bg, devices, reporter, optIn, *clock).error().Message(), "failed to get optin: down");
  optIn.value = true;
  ASSERT_TRUE(metrics::ReportOnce(bg, devices, reporter, optIn, *clock));
  ASSERT_EQ(reporter.sent.size(), 1u);
  // Serials go out in the order of the device list, here B before A, without sorting.
  EXPECT_EQ(reporter.sent[0], (std::vector<std::string>{"B", "A"}));
}

TEST(Reporting, PublicAddressIsTheBodyAsItStands) {
  struct Case {
    int status;
    // `want` holds the address on success and the error message on failure, so one comparison
    // serves both.
    std::string body, want;
  } cases[] = {{200, "203.0.113.7", "203.0.113.7"},
               {200, "2001:db8::1", "2001:db8::1"},
               {200, "203.0.113.7\n", "invalid IP address format: 203.0.113.7\n"},
               {500, "", "failed to fetch IP: non-200 status code: 500"}};
  for (const auto& c : cases) {
    auto doer = std::make_shared<nw::testing::FakeDoer>(
        [&](const nw::testing::SeenRequest&) -> Result<httpclient::Response> { return httpclient::MakeResponse(c.status, c.body); });
    metrics::CepIpGetter ip("https://echo.test/prod", doer);
    auto r = ip.GetIP(Context::Background());
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace nw::vexometricservice
