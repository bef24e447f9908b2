// The software, app and window workers against a recording deployer: the
// payload checks in their order, what the deployer receives, the end
// statuses and the log lines; the start-date carry-over against glibc's
// timegm; the individual seed against Python's int(..., 16).

#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudtasks/taskworkers/softwareworkers.hpp"
#include "cloudtasks/taskworkers/windowworkers.hpp"
#include "fakes.hpp"
#include "support/support.hpp"

namespace nw::taskworkers::testing {
namespace {

using types::TaskEndStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Level = nw::log::LogLevel;
using Track = types::UpgradeFirmwareTaskPayloadTrack;

const types::UUID kTask = *types::UUID::Parse("0b8e7c2a-5d1f-4c3e-9a7b-6f2d1e0c9b8a");
constexpr const char* kDevice = "ACCC8E0F1E2D";

template <class P>
types::DispatchedTask<P> Task(P p, std::string target = kDevice) {
  return {kTask, std::move(target), std::move(p)};
}

struct Case {
  std::string name;
  std::function<TaskEndStatus(RecordingDeployer&)> perform;
  std::optional<std::string> fail;  // what the deployer answers
  std::vector<std::string> calls;   // what it receives
  TaskEndStatus end;
  Level level;
  std::string line;  // a part of the line at `level`; empty: no line at all
};

types::UpgradeFirmwareTaskPayload Firmware(Track t, std::string v) {
  types::UpgradeFirmwareTaskPayload p;
  p.Track = t;
  p.Version = std::move(v);
  return p;
}
template <class P>
P App(int32_t id) {
  P p;
  if constexpr (requires { p.AppID; })
    p.AppID = id;
  else
    p.ApplicationID = id;
  return p;
}
types::SetUpdateWindowTaskPayload Update(bool uvro, bool fw, int64_t start, int64_t stop,
                                         std::optional<types::SetUpdateWindowTaskPayloadWeekday> days = {}) {
  types::SetUpdateWindowTaskPayload p;
  p.PolicyTarget = {uvro, fw};
  p.StartHour = start;
  p.StopHour = stop;
  p.Weekdays = days;
  return p;
}
types::SetMaintenanceWindowTaskPayload Window(int64_t start, int64_t duration, int64_t interval,
                                              std::optional<types::SetMaintenanceWindowTaskPayloadStartDate> date) {
  types::SetMaintenanceWindowTaskPayload p;
  p.StartHour = start;
  p.Duration = duration;
  p.WeekInterval = interval;
  p.StartDate = date;
  return p;
}
types::SetMaintenanceWindowTaskPayloadStartDate Date(int32_t y, int32_t m, int32_t d) {
  types::SetMaintenanceWindowTaskPayloadStartDate s;
  s.Year = y;
  s.Month = m;
  s.Day = d;
  return s;
}

template <class W, class P>
std::function<TaskEndStatus(RecordingDeployer&)> Run(P payload, std::string target = kDevice) {
  return [payload, target](RecordingDeployer& d) {
    // The worker sees the recording deployer through its one view.
    auto self = std::shared_ptr<RecordingDeployer>(&d, [](RecordingDeployer*) {});
    return W(self).Perform(Task(payload, target));
  };
}

std::vector<Case> Cases() {
  const std::string fw = Sprintf("UpgradeFirmware %s ", kDevice);
  types::SetUpdateWindowTaskPayloadWeekday none, some;
  some.Sunday = some.Wednesday = some.Saturday = true;
  return {
      {"firmware by track", Run<UpgradeFirmwareWorker>(Firmware(Track::Latest, "")), {}, {fw + "\"\" 2"},
       TaskEndStatus::Done, Level::Error, ""},
      {"firmware by version, track out of range", Run<UpgradeFirmwareWorker>(Firmware(Track(7), "11.11.70")), {},
       {fw + "\"11.11.70\" 7"}, TaskEndStatus::Done, Level::Error, ""},
      {"firmware with neither", Run<UpgradeFirmwareWorker>(Firmware(Track::None, "")), {}, {}, TaskEndStatus::Failed,
       Level::Error, "failed, one of track and version must be specified"},
      {"firmware with both", Run<UpgradeFirmwareWorker>(Firmware(Track::LTS, "11.11.70")), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed, only one of track and version must be specified"},
      {"firmware deployment cancelled", Run<UpgradeFirmwareWorker>(Firmware(Track::LTS, "")),
       "[checkProgress] upgrade firmware cancelled for device \"ACCC8E0F1E2D\"", {fw + "\"\" 1"},
       TaskEndStatus::Failed, Level::Error,
       "failed to upgrade firmware on device ACCC8E0F1E2D: [checkProgress] upgrade firmware cancelled"},
      {"software update", Run<UpdateDeviceSoftwareWorker>(types::UpdateDeviceSoftwareTaskPayload{}), {},
       {Sprintf("UpdateDeviceSoftware %s", kDevice)}, TaskEndStatus::Done, Level::Error, ""},
      {"software update fails", Run<UpdateDeviceSoftwareWorker>(types::UpdateDeviceSoftwareTaskPayload{}),
       "timed out waiting for deployment to be done", {Sprintf("UpdateDeviceSoftware %s", kDevice)},
       TaskEndStatus::Failed, Level::Error, "failed to upgrade firmware on device ACCC8E0F1E2D: timed out"},
      {"app added", Run<AddManagedApplicationWorker>(App<types::AddManagedApplicationTaskPayload>(413622)), {},
       {Sprintf("AddManagedApplication %s 413622", kDevice)}, TaskEndStatus::Done, Level::Warn, ""},
      {"app 0 not added", Run<AddManagedApplicationWorker>(App<types::AddManagedApplicationTaskPayload>(0)), {}, {},
       TaskEndStatus::Failed, Level::Info, "failed validation: 0 is not a valid app ID"},
      {"app -1 not added", Run<AddManagedApplicationWorker>(App<types::AddManagedApplicationTaskPayload>(-1)), {}, {},
       TaskEndStatus::Failed, Level::Info, "failed validation: -1 is not a valid app ID"},
      {"app not supported", Run<AddManagedApplicationWorker>(App<types::AddManagedApplicationTaskPayload>(5)),
       "app is not supported", {Sprintf("AddManagedApplication %s 5", kDevice)}, TaskEndStatus::Failed, Level::Warn,
       "failed to add app 5 to the device ACCC8E0F1E2D: app is not supported"},
      {"app removed", Run<RemoveApplicationWorker>(App<types::RemoveApplicationTaskPayload>(9)), {},
       {Sprintf("RemoveManagedApplication %s 9", kDevice)}, TaskEndStatus::Done, Level::Warn, ""},
      {"app 0 not removed", Run<RemoveApplicationWorker>(App<types::RemoveApplicationTaskPayload>(0)), {}, {},
       TaskEndStatus::Failed, Level::Warn, "failed validation: 0 is not a valid app ID"},
      {"removal refused", Run<RemoveApplicationWorker>(App<types::RemoveApplicationTaskPayload>(9)),
       "no access to device", {Sprintf("RemoveManagedApplication %s 9", kDevice)}, TaskEndStatus::Failed, Level::Warn,
       "failed to remove app 9 from the device ACCC8E0F1E2D: no access to device"},
      {"app restarted", Run<RestartApplicationWorker>(App<types::RestartApplicationTaskPayload>(7)), {},
       {Sprintf("RestartApplication %s 7", kDevice)}, TaskEndStatus::Done, Level::Error, ""},
      {"restart of -1", Run<RestartApplicationWorker>(App<types::RestartApplicationTaskPayload>(-1)), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed, applicationID must be greater than 0"},
      {"restart fails", Run<RestartApplicationWorker>(App<types::RestartApplicationTaskPayload>(7)),
       "operations are not allowed on this app", {Sprintf("RestartApplication %s 7", kDevice)}, TaskEndStatus::Failed,
       Level::Error, "failed, operations are not allowed on this app"},
      // The update window: both targets change whatever the flags, every
      // fourth week.
      {"update window, firmware only, over midnight", Run<SetUpdateWindowWorker>(Update(false, true, 22, 2)), {},
       {"SetSchedule 22 2 [] 4"}, TaskEndStatus::Done, Level::Error, ""},
      {"update window weekdays", Run<SetUpdateWindowWorker>(Update(true, false, 1, 3, some)), {},
       {"SetSchedule 1 3 [0 3 6] 4"}, TaskEndStatus::Done, Level::Error, ""},
      {"update window, no weekday flag", Run<SetUpdateWindowWorker>(Update(true, false, 1, 3, none)), {},
       {"SetSchedule 1 3 [] 4"}, TaskEndStatus::Done, Level::Error, ""},
      {"update window, no target", Run<SetUpdateWindowWorker>(Update(false, false, 1, 3)), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: no valid policy target(s)"},
      {"update window, hour 24", Run<SetUpdateWindowWorker>(Update(true, true, 24, 3)), {}, {}, TaskEndStatus::Failed,
       Level::Error, "failed: start hour must be between 0-23"},
      {"update window, negative hour", Run<SetUpdateWindowWorker>(Update(true, true, -1, 3)), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: start hour must be between 0-23"},
      {"update window, stop hour 24", Run<SetUpdateWindowWorker>(Update(true, true, 3, 24)), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: stop hour must be between 0-23"},
      {"update window, policy update fails", Run<SetUpdateWindowWorker>(Update(true, true, 3, 4)),
       "failed to update Orlo Recommended policy: x", {"SetSchedule 3 4 [] 4"}, TaskEndStatus::Failed, Level::Error,
       "failed: failed to update Orlo Recommended policy: x"},
      {"clear update window", Run<ClearUpdateWindowWorker>([] {
         types::ClearUpdateWindowTaskPayload p;
         p.PolicyTarget = {true, false};
         return p;
       }()),
       {}, {"ClearSchedule true false"}, TaskEndStatus::Done, Level::Error, ""},
      {"clear update window, no target", Run<ClearUpdateWindowWorker>(types::ClearUpdateWindowTaskPayload{}), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: no valid policy target(s)"},
      // The maintenance window, in the check order.
      {"window set", Run<SetMaintenanceWindowWorker>(Window(3, 2, 1, Date(2025, 6, 1))), {},
       {Sprintf("SetMaintenanceWindow %s", kDevice)}, TaskEndStatus::Done, Level::Info,
       "Set maintenance window to {StartDate:"},
      {"window hour 24", Run<SetMaintenanceWindowWorker>(Window(24, 30, 0, std::nullopt)), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: start hour must be between 0-23"},
      {"window interval 0", Run<SetMaintenanceWindowWorker>(Window(3, 2, 0, Date(2025, 6, 1))), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: week interval must be between 1-4"},
      {"window interval 5", Run<SetMaintenanceWindowWorker>(Window(3, 2, 5, Date(2025, 6, 1))), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: week interval must be between 1-4"},
      {"window without date", Run<SetMaintenanceWindowWorker>(Window(3, 2, 1, std::nullopt)), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: start date must be set"},
      {"window with zero date", Run<SetMaintenanceWindowWorker>(Window(3, 2, 1, Date(0, 0, 0))), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: start date must be set"},
      {"window duration 25", Run<SetMaintenanceWindowWorker>(Window(3, 25, 1, Date(2025, 6, 1))), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: duration must be between 0-24"},
      {"window duration 0 refused by the deployer", Run<SetMaintenanceWindowWorker>(Window(3, 0, 1, Date(2025, 6, 1))),
       "maintenance window is not valid: duration must be between 1 and 24",
       {Sprintf("SetMaintenanceWindow %s", kDevice)}, TaskEndStatus::Failed, Level::Error,
       "failed: maintenance window is not valid: duration must be between 1 and 24"},
      {"window date out of range", Run<SetMaintenanceWindowWorker>(Window(3, 2, 1, Date(2025, 2147483647, 1))), {}, {},
       TaskEndStatus::Failed, Level::Error, "failed: start date is out of range"},
      {"window removed", Run<RemoveMaintenanceWindowWorker>(types::RemoveMaintenanceWindowTaskPayload{}), {},
       {Sprintf("RemoveMaintenanceWindow %s", kDevice)}, TaskEndStatus::Done, Level::Info,
       "Removed maintenance window for ACCC8E0F1E2D"},
      {"window removal fails", Run<RemoveMaintenanceWindowWorker>(types::RemoveMaintenanceWindowTaskPayload{}),
       "failed to replace device: busy", {Sprintf("RemoveMaintenanceWindow %s", kDevice)}, TaskEndStatus::Failed,
       Level::Error, "failed: failed to replace device: busy"},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Workers : public ::testing::TestWithParam<Case> {};

TEST_P(Workers, CheckCallAndEnd) {
  const Case& c = GetParam();
  nwtest::LogCapture logs;
  RecordingDeployer d;
  if (c.fail) d.fail = Error::Sentinel(*c.fail);
  EXPECT_EQ(c.perform(d), c.end);
  EXPECT_EQ(d.Calls(), c.calls);
  auto lines = logs.Find(c.level, c.line.empty() ? std::string() : c.line);
  if (c.line.empty()) {
    EXPECT_THAT(lines, IsEmpty());
  } else {
    ASSERT_THAT(lines, ::testing::SizeIs(1)) << ::testing::PrintToString(logs.Messages());
    // Failure lines name the task.
    if (c.end != TaskEndStatus::Done) {
      EXPECT_THAT(lines[0], HasSubstr(kTask.String()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, Workers, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string n;
  for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// The deployer answers done without error only once the device runs the
// firmware; whatever else it answers without error is the end status.
TEST(SoftwareWorkers, TheDeployersStatusIsTheEndWithoutAnError) {
  RecordingDeployer d;
  auto self = std::shared_ptr<RecordingDeployer>(&d, [](RecordingDeployer*) {});
  d.status = TaskEndStatus::Unsupported;
  EXPECT_EQ(UpgradeFirmwareWorker(self).Perform(Task(Firmware(Track::LTS, ""))), TaskEndStatus::Unsupported);
  EXPECT_EQ(UpdateDeviceSoftwareWorker(self).Perform(Task(types::UpdateDeviceSoftwareTaskPayload{})),
            TaskEndStatus::Unsupported);
}

// Mandatory software updates: the deployer's unsupported error, wrapped or
// not, ends the task unsupported without a line; its text alone does not.
TEST(WindowWorkers, UnsupportedIsKnownByIdentity) {
  struct Answer {
    std::optional<Error> err;
    TaskEndStatus end;
  };
  const Answer answers[] = {
      {types::ErrUnsupported, TaskEndStatus::Unsupported},
      {Errorf("cannot remove: %w", types::ErrUnsupported), TaskEndStatus::Unsupported},
      {Error::Sentinel("unsupported"), TaskEndStatus::Failed},
  };
  for (const auto& a : answers) {
    nwtest::LogCapture logs;
    RecordingDeployer d;
    d.fail = a.err;
    auto self = std::shared_ptr<RecordingDeployer>(&d, [](RecordingDeployer*) {});
    EXPECT_EQ(RemoveMaintenanceWindowWorker(self).Perform(Task(types::RemoveMaintenanceWindowTaskPayload{})), a.end);
    EXPECT_EQ(logs.Find(Level::Error, "").size(), a.end == TaskEndStatus::Failed ? 1u : 0u);
    EXPECT_TRUE(logs.Find(Level::Info, "").empty());
  }
}

// The window the deployer gets: the payload's fields, the mapped date, the
// weekdays in order, not ASAP, and the seed of the device ID read as hex
// (as Python reads it); a device ID that is no hex number gets seed 1.
TEST(WindowWorkers, TheWindowHandedOn) {
  RecordingDeployer d;
  auto self = std::shared_ptr<RecordingDeployer>(&d, [](RecordingDeployer*) {});
  auto p = Window(5, 3, 2, Date(2025, 0, 0));
  types::SetMaintenanceWindowTaskPayloadWeekday days;
  days.Monday = days.Friday = true;
  p.Weekdays = days;
  ASSERT_EQ(SetMaintenanceWindowWorker(self).Perform(Task(p, "0F1E2D3C4B5A")), TaskEndStatus::Done);
  nwtest::LogCapture logs;
  ASSERT_EQ(SetMaintenanceWindowWorker(self).Perform(Task(p, "not-hex")), TaskEndStatus::Done);
  ASSERT_EQ(d.windows.size(), 2u);
  const auto& w = d.windows[0];
  EXPECT_EQ(w.StartDate, MapStartDate(Date(2024, 11, 30)).value());
  EXPECT_THAT(w.Weekdays, ElementsAre(1, 5));
  EXPECT_EQ(w.StartHour, 5);
  EXPECT_EQ(w.Duration, 3);
  EXPECT_EQ(w.WeekInterval, 2);
  EXPECT_FALSE(w.ASAP);
  auto python = nwtest::Run("/usr/bin/python3 -c \"print(int('0F1E2D3C4B5A', 16))\"");
  EXPECT_EQ(std::to_string(w.IndividualSeed) + "\n", python);
  EXPECT_EQ(d.windows[1].IndividualSeed, 1u);
  EXPECT_TRUE(logs.Has("SetIndividualSeed of \"not-hex\" to 1"));
}

// The carry-over of month and day values out of range, against glibc's
// timegm normalisation called from Python.
TEST(MapStartDate, CarriesOverAsTimegmDoes) {
  const std::vector<std::array<int32_t, 3>> dates = {
      {2025, 0, 0},  {2025, 13, 1}, {2024, 2, 30}, {2025, 1, 400}, {2025, -1, 1},  {2025, 1, -1},
      {2025, -25, -40}, {2000, 2, 29}, {1970, 1, 1}, {2025, 12, 31}, {1999, 24, 0},
  };
  std::string script = "import ctypes\n"
                       "class tm(ctypes.Structure):\n"
                       "  _fields_=[(n,ctypes.c_int) for n in 'sec min hour mday mon year wday yday isdst'.split()]"
                       "+[('gmtoff',ctypes.c_long),('zone',ctypes.c_char_p)]\n"
                       "libc=ctypes.CDLL('libc.so.6'); libc.timegm.restype=ctypes.c_longlong\n";
  for (const auto& d : dates)
    script += Sprintf("t=tm(0,0,0,%d,%d,%d,0,0,0,0,None); print(libc.timegm(ctypes.byref(t)))\n", d[2], d[1] - 1,
                      d[0] - 1900);
  nwtest::TempDir dir;
  std::string file = dir.File("oracle.py");
  std::ofstream(file) << script;
  int status = 0;
  auto out = nwtest::Run("/usr/bin/python3 " + file, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  for (const auto& d : dates) {
    long long want = 0;
    ASSERT_TRUE(lines >> want);
    auto got = MapStartDate(Date(d[0], d[1], d[2]));
    ASSERT_TRUE(got) << Sprintf("%v", got.error());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), want)
        << d[0] << "-" << d[1] << "-" << d[2];
  }
}

TEST(MapStartDate, OutOfRange) {
  for (auto d : {Date(2025, 2147483647, 1), Date(-2147483647 - 1, 1, 1), Date(2025, 1, 2147483647),
                 Date(0, 1, 1), Date(9999, 13, 1), Date(2263, 1, 1)}) {
    auto got = MapStartDate(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "start date is out of range");
  }
}

}  // namespace
}  // namespace nw::taskworkers::testing
