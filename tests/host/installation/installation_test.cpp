#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/installation/installation.hpp"
#include "host/platform/process.hpp"
#include "support/fake_time.hpp"
#include "support/secret_forms.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace nw;

namespace {

using nwtest::TempDir;

// Records the commands instead of running them.
struct FakeRunner : platform::CommandRunner {
  Result<platform::CommandOutput> Run(const std::vector<std::string>& argv) override {
    std::lock_guard l(mu);
    calls.push_back(platform::CommandLine(argv));
    return platform::CommandOutput{fail_with, "", fail_with ? "boom" : ""};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  int fail_with = 0;
};

// A complete set of facilities on temporary files. The program path has a
// space so that it must travel as one argument.
struct Fixture {
  Fixture(bool systemd_running = true) {
    fs::create_directories(dir.path + "/run/systemd/system");
    fs::create_directories(dir.path + "/opt/my app");
    exe = dir.path + "/opt/my app/nodeward";
    EXPECT_TRUE(WriteFile(exe, "old", 0755));
    runner = std::make_shared<FakeRunner>();
    platform::SystemdOptions o;
    o.UnitDir = dir.path + "/units";
    o.RuntimeMarker = systemd_running ? dir.path + "/run/systemd/system" : dir.path + "/absent";
    o.Runner = runner;
    control = platform::NewSystemdServiceControl(o);
    registry = std::make_unique<platform::Registry>(dir.path + "/registry.json");
    firewall = std::make_unique<platform::FirewallRules>(dir.path + "/firewall.json");
    env.control = control.get();
    env.registry = registry.get();
    env.firewall = firewall.get();
    env.exePath = [this] { return Result<std::string>(exe); };
  }
  std::string Stored() {
    auto v = registry->GetString(platform::ServiceKey("NodewardSrv"), "NodewardVersion");
    return v ? *v : "<none>";
  }
  TempDir dir;
  std::string exe;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<platform::ServiceControl> control;
  std::unique_ptr<platform::Registry> registry;
  std::unique_ptr<platform::FirewallRules> firewall;
  installation::Env env;
};

}  // namespace

TEST(Install, WritesTheUnitRecordsTheVersionAndStarts) {
  Fixture f;
  ASSERT_TRUE(installation::InstallAndStartService(f.env, installation::NodewardService(), "3.272.0"));
  EXPECT_EQ(f.Stored(), "3.272.0");
  auto unit = ReadFile(f.dir.path + "/units/NodewardSrv.service");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("ExecStart=\"" + f.exe + "\"\n"), std::string::npos);
  EXPECT_NE(unit->find("Description=Vexo Nodeward Service: Vexo Nodeward manages devices.\n"), std::string::npos);
  EXPECT_NE(unit->find("Restart=on-failure\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(f.dir.path + "/units/NodewardSrv.service.d/10-failure-actions.conf"));
  EXPECT_EQ(f.runner->calls, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable NodewardSrv.service",
                                                        "systemctl daemon-reload", "systemctl start NodewardSrv.service"}));
  auto rules = f.firewall->List();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0], (platform::FirewallRule{"Vexo Nodeward Service", "in", "allow", f.exe, "", true, ""}));
  EXPECT_EQ((*rules)[1].Dir, "out");
}

TEST(Install, VersionRules) {
  struct Case {
    const char* stored;   // nullptr: fresh
    const char* version;
    bool ok;
    const char* after;
  } cases[] = {
      {nullptr, "3.272.0", true, "3.272.0"},
      {"3.100.0", "3.272.0", true, "3.272.0"},
      {"3.272.0", "3.272.0", true, "3.272.0"},
      {"3.300.0", "3.272.0", false, "3.300.0"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.stored) {
      ASSERT_TRUE(f.registry->SetString(platform::ServiceKey("NodewardSrv"), "NodewardVersion", c.stored));
    }
    auto r = installation::InstallAndStartService(f.env, installation::NodewardService(), c.version);
    EXPECT_EQ(r.has_value(), c.ok) << (c.stored ? c.stored : "fresh");
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), std::string("could not compare versions ") + c.stored + " and " + c.version);
      EXPECT_TRUE(f.runner->calls.empty());  // nothing was touched
    }
    EXPECT_EQ(f.Stored(), c.after);
  }
}

TEST(Uninstall, NothingInstalledIsFine) {
  Fixture f;
  EXPECT_TRUE(installation::StopAndUninstallService(f.env, installation::NodewardService()));
  ASSERT_TRUE(installation::InstallAndStartService(f.env, installation::NodewardService(), "3.272.0"));
  f.runner->calls.clear();
  ASSERT_TRUE(installation::StopAndUninstallService(f.env, installation::NodewardService()));
  EXPECT_FALSE(fs::exists(f.dir.path + "/units/NodewardSrv.service"));
  EXPECT_EQ(f.runner->calls, (std::vector<std::string>{"systemctl stop NodewardSrv.service", "systemctl disable NodewardSrv.service",
                                                        "systemctl daemon-reload"}));
  EXPECT_TRUE(f.firewall->List()->empty());
}

TEST(Control, FailuresAreReported) {
  Fixture f;
  // Not installed.
  auto start = installation::StartService(f.env, installation::NodewardService());
  ASSERT_FALSE(start);
  EXPECT_NE(start.error().Message().find("failed to start service, "), std::string::npos);
  EXPECT_TRUE(installation::StopService(f.env, installation::NodewardService()));  // "does not exist" is fine
  // Installed, but systemctl fails.
  ASSERT_TRUE(installation::InstallAndStartService(f.env, installation::NodewardService(), "3.272.0"));
  f.runner->fail_with = 1;
  auto stop = installation::StopService(f.env, installation::NodewardService());
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "failed to stop service, systemctl stop NodewardSrv.service: exit status 1: boom");
  EXPECT_FALSE(installation::RestartService(f.env, installation::NodewardService()));
}

TEST(Control, WithoutSystemdEveryCommandFailsClearly) {
  Fixture f(/*systemd_running=*/false);
  for (auto op : {installation::StartService, installation::StopService, installation::RestartService,
                  installation::StopAndUninstallService}) {
    auto r = op(f.env, installation::NodewardService());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(platform::ErrNoServiceManager));
    EXPECT_NE(r.error().Message().find("systemd is not running"), std::string::npos);
  }
  EXPECT_FALSE(installation::InstallAndStartService(f.env, installation::NodewardService(), "3.272.0"));
  EXPECT_TRUE(f.runner->calls.empty());
}

TEST(CheckVersion, AgainstTheRecordedOne) {
  Fixture f;
  EXPECT_EQ(installation::CheckVersion(f.env, installation::NodewardService(), "3.272.0"), 0);  // none: 0.0.0.0
  ASSERT_TRUE(f.registry->SetString(platform::ServiceKey("NodewardSrv"), "NodewardVersion", "3.300.0"));
  EXPECT_EQ(installation::CheckVersion(f.env, installation::NodewardService(), "3.272.0"), 1);
  EXPECT_EQ(installation::CheckVersion(f.env, installation::NodewardService(), "3.300.0"), 0);
}

TEST(CompareVersions, Table) {
  struct Case {
    const char *installed, *target;
    int want;
  } cases[] = {
      {"3.272.0", "3.271.9", 0}, {"3.272.0", "3.272.0", 1}, {"3.272.0", "3.273.0", 2}, {"0.0.0.0", "3.272.0", 2},
      {"3.272.0", "garbage", 1}, {"3.272.0", "3.272.0-rc1", 0}, {"3.272.0-rc1", "3.272.0", 2}, {"3.9.0", "3.10.0", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(installation::CompareVersions(c.installed, c.target), c.want) << c.installed << " " << c.target;
}

TEST(Restart, ThroughTheServiceManagerWithANewProgramFile) {
  Fixture f;
  ASSERT_TRUE(installation::InstallAndStartService(f.env, installation::NodewardService(), "3.272.0"));
  f.runner->calls.clear();
  std::string fresh = f.dir.path + "/nodeward-new";
  ASSERT_TRUE(WriteFile(fresh, "new", 0755));
  bool reexec = false;
  ASSERT_TRUE(installation::RestartNow(f.env, fresh, [&](const std::vector<std::string>&) {
    reexec = true;
    return Result<void>{};
  }));
  EXPECT_FALSE(reexec);
  EXPECT_EQ(*ReadFile(f.exe), "new");
  // The program that ran is kept beside it.
  EXPECT_EQ(*ReadFile(f.exe + installation::kPreviousSuffix), "old");
  EXPECT_EQ(f.runner->calls, std::vector<std::string>{"systemctl --no-block restart NodewardSrv.service"});
}

TEST(Restart, InTheForegroundStartsTheProgramAgain) {
  Fixture f;
  installation::SetProcessArguments({"nodeward", "-datadir", "/x"});
  std::vector<std::string> got;
  ASSERT_TRUE(installation::RestartNow(f.env, std::nullopt, [&](const std::vector<std::string>& argv) {
    got = argv;
    return Result<void>{};
  }));
  EXPECT_EQ(got, (std::vector<std::string>{f.exe, "-datadir", "/x"}));
}

// The wait before a restart (a busy port, a failed listener) is on the
// clock and ends with a stop: no restart then.
TEST(Restart, TheWaitBeforeARestartEndsWithAStop) {
  auto time = std::make_shared<nwtest::FakeTime>();
  for (bool stop : {true, false}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> restarted{false};
    Result<void> got;
    std::thread waiter([&, ctx = ctx] {
      got = installation::MustRestartServiceWithTimeout(ctx, std::chrono::seconds(300), *time, [&] { restarted = true; });
    });
    ASSERT_TRUE(time->WaitForTimers(1)) << "the restart never began its wait";
    if (stop)
      cancel();
    else
      time->Advance(std::chrono::seconds(300));
    waiter.join();
    EXPECT_EQ(restarted.load(), !stop);
    EXPECT_EQ(got.has_value(), !stop);
    if (stop) {
      EXPECT_NE(got.error().Message().find("stopped while waiting to restart"), std::string::npos);
    }
  }
}

TEST(Restart, InTheForegroundLogsNoSecretOfTheCommandLine) {
  for (const auto& f : nwtest::ProxySecretForms()) {
    Fixture fx;
    nwtest::LogCapture logs;
    installation::SetProcessArguments(
        {"nodeward", "-otp", "eyJhbGciOi.OneTime.Token", "-cloudproxy", f.text, "-proxy=" + f.text, "-datadir", "/x"},
        {"otp"});
    std::vector<std::string> got;
    ASSERT_TRUE(installation::RestartNow(fx.env, std::nullopt, [&](const std::vector<std::string>& argv) {
      got = argv;
      return Result<void>{};
    }));
    // The program gets its arguments as they were; only the log masks them.
    EXPECT_EQ(got.at(2), "eyJhbGciOi.OneTime.Token");
    auto lines = logs.Find(nw::log::LogLevel::Info, "About to run command: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("OneTime"), std::string::npos) << lines[0];
    EXPECT_EQ(nwtest::ShownPiece(lines[0], f.password), "") << lines[0];
    EXPECT_NE(lines[0].find("-datadir /x"), std::string::npos) << lines[0];
  }
  installation::SetProcessArguments({});
}

namespace {
// The settings of a unit file and its drop-ins, later files winning, as
// the service manager reads them: section.key -> value.
std::map<std::string, std::string> UnitProperties(const std::vector<std::string>& texts) {
  std::map<std::string, std::string> out;
  for (const auto& text : texts) {
    std::string section;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        section = line.substr(1, line.find(']') - 1);
        continue;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos) out[section + "." + line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}
}  // namespace

TEST(UnitFile, KeepsRestartingAFailingServiceForEver) {
  Fixture f;
  ASSERT_TRUE(installation::InstallAndStartService(f.env, installation::NodewardService(), "3.272.0"));
  auto unit = ReadFile(f.dir.path + "/units/NodewardSrv.service");
  auto dropIn = ReadFile(f.dir.path + "/units/NodewardSrv.service.d/10-failure-actions.conf");
  ASSERT_TRUE(unit && dropIn);
  for (const auto& props : {UnitProperties({*unit}), UnitProperties({*unit, *dropIn})}) {
    // No start limit (0 turns it off), a restart 10 s after every failure.
    EXPECT_EQ(props.at("Unit.StartLimitIntervalSec"), "0");
    EXPECT_EQ(props.count("Unit.StartLimitBurst"), 0u);
    EXPECT_EQ(props.at("Service.Restart"), "on-failure");
    EXPECT_EQ(props.at("Service.RestartSec"), "10");
  }
}

TEST(UnitFile, PassesSystemdAnalyzeVerify) {
  if (!platform::LookPath("systemd-analyze")) NW_PEER_MISSING("systemd-analyze is not installed (scripts/install-deps)");
  TempDir d;
  fs::create_directories(d.path + "/my app");
  std::string exe = d.path + "/my app/nodeward";
  ASSERT_TRUE(WriteFile(exe, "#!/bin/sh\n", 0755));
  auto def = installation::NodewardService();
  def.Program = exe;
  def.WorkingFolder = d.path + "/my app";
  std::string unit = d.path + "/NodewardSrv.service";
  ASSERT_TRUE(WriteFile(unit, platform::UnitFile(def, platform::FailureActions{}), 0644));
  auto out = platform::DefaultCommandRunner()->Run({"systemd-analyze", "verify", unit});
  ASSERT_TRUE(out);
  // Without a running systemd the tool may complain about the manager; it
  // must not complain about the unit itself.
  EXPECT_EQ(out->Stderr.find("NodewardSrv.service:"), std::string::npos) << out->Stderr;
}

namespace {
// An update put in place through the service manager: "old" (3.272.0) kept
// as the previous program, "new" (3.273.0) under the program file, its
// first start marked.
struct Updated : Fixture {
  Updated() {
    EXPECT_TRUE(installation::InstallAndStartService(env, installation::NodewardService(), "3.272.0"));
    std::string fresh = dir.path + "/nodeward-new";
    EXPECT_TRUE(WriteFile(fresh, "new", 0755));
    EXPECT_TRUE(installation::RestartNow(
        env, fresh, [](const std::vector<std::string>&) { return Result<void>{}; }, {"3.273.0", "3.272.0"}));
  }
  // One start of the program that `running` names.
  Result<installation::FirstStart> Start(const std::string& running) {
    return installation::CheckFirstStart({.Exe = exe, .RunningVersion = running, .Restart = [this] { ++restarts; }});
  }
  bool Has(const char* suffix) { return fs::exists(exe + suffix); }
  int restarts = 0;
};
}  // namespace

TEST(FirstStart, TheUpdateMarksTheNewProgramsFirstStart) {
  Updated u;
  auto m = installation::ReadFirstStartMarker(u.exe);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "3.273.0");
  EXPECT_EQ(m->PreviousVersion, "3.272.0");
  EXPECT_EQ(m->Previous, u.exe + installation::kPreviousSuffix);
  EXPECT_EQ(m->Tries, 0);
}

// A start that reaches the good point keeps the new program; one that does
// not is the last: the next start puts the previous program back, records
// the version as rejected and restarts on it.
TEST(FirstStart, AFailedFirstStartReturnsToThePreviousProgram) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "failed");
    Updated u;
    nwtest::LogCapture logs;
    auto first = u.Start("3.273.0");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*first, installation::FirstStart::Trying);
    EXPECT_EQ(installation::ReadFirstStartMarker(u.exe)->Tries, 1);
    if (confirmed) {
      ASSERT_TRUE(installation::ConfirmFirstStart(u.exe));
    }

    auto second = u.Start("3.273.0");
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_FALSE(u.Has(installation::kFirstStartSuffix));
    if (confirmed) {
      EXPECT_EQ(*second, installation::FirstStart::None);
      EXPECT_EQ(*ReadFile(u.exe), "new");
      EXPECT_EQ(*ReadFile(u.exe + installation::kPreviousSuffix), "old") << "the fall-back stays";
      EXPECT_EQ(u.restarts, 0);
      EXPECT_FALSE(installation::RejectedVersion(u.exe));
      continue;
    }
    EXPECT_EQ(*second, installation::FirstStart::RolledBack);
    EXPECT_EQ(*ReadFile(u.exe), "old");
    EXPECT_EQ(fs::status(u.exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(u.Has(installation::kPreviousSuffix)) << "moved back, not copied";
    EXPECT_EQ(u.restarts, 1);
    EXPECT_EQ(installation::RejectedVersion(u.exe), "3.273.0");
    auto errors = logs.Find(nw::log::LogLevel::Error, "did not complete its first start");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("3.273.0"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("3.272.0"), std::string::npos) << errors[0];
    // The previous program's own start is an ordinary one.
    EXPECT_EQ(*u.Start("3.272.0"), installation::FirstStart::None);
    EXPECT_EQ(u.restarts, 1);
  }
}

// Starts that a stop signal ended before they counted give their try back,
// twice at most: a reboot during the first start does not send the site
// back, a program that hangs in its start until it is stopped still goes.
TEST(FirstStart, StartsEndedByAStopGiveTheirTryBackTwiceAtMost) {
  Updated u;
  EXPECT_FALSE(*installation::ReturnStoppedFirstStart(u.exe)) << "no try made yet";
  for (int stop = 1; stop <= 2; stop++) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(*u.Start("3.273.0"), installation::FirstStart::Trying);
    auto back = installation::ReturnStoppedFirstStart(u.exe);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back);
    auto m = installation::ReadFirstStartMarker(u.exe);
    EXPECT_EQ(m->Tries, 0);
    EXPECT_EQ(m->Stops, stop);
  }
  // The third stopped start counts, and the next start goes back.
  ASSERT_EQ(*u.Start("3.273.0"), installation::FirstStart::Trying);
  EXPECT_FALSE(*installation::ReturnStoppedFirstStart(u.exe));
  EXPECT_EQ(*u.Start("3.273.0"), installation::FirstStart::RolledBack);
  EXPECT_EQ(*ReadFile(u.exe), "old");
  // Once the marker is gone (confirmed or rolled back) a stop changes nothing.
  EXPECT_FALSE(*installation::ReturnStoppedFirstStart(u.exe));
}

// Markers that prove nothing never replace a program.
TEST(FirstStart, MarkersThatProveNothingAreRemoved) {
  struct Case {
    std::string what;
    std::function<void(Updated&)> arrange;
    std::string running;
    std::string log;  // expected in a WARN or ERROR line
  };
  const Case cases[] = {
      {"the previous program still runs (its restart never happened)", [](Updated&) {}, "3.272.0", "still runs"},
      {"not JSON", [](Updated& u) { ASSERT_TRUE(WriteFile(u.exe + installation::kFirstStartSuffix, "tries=9", 0644)); },
       "3.273.0", "Ignoring the first-start marker: "},
      {"a count that is no count",
       [](Updated& u) {
         ASSERT_TRUE(WriteFile(u.exe + installation::kFirstStartSuffix, R"({"version":"3.273.0","tries":"1"})", 0644));
       },
       "3.273.0", "is not a count"},
      {"a stop count that is no count",
       [](Updated& u) {
         ASSERT_TRUE(WriteFile(u.exe + installation::kFirstStartSuffix, R"({"version":"3.273.0","tries":0,"stops":-1})",
                               0644));
       },
       "3.273.0", "\"stops\" is not a count"},
      {"tries used up and no previous program",
       [](Updated& u) {
         fs::remove(u.exe + installation::kPreviousSuffix);
         ASSERT_TRUE(installation::WriteFirstStartMarker(u.exe, {"3.273.0", "3.272.0", "", 1}));
       },
       "3.273.0", "there is no previous program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Updated u;
    c.arrange(u);
    nwtest::LogCapture logs;
    auto r = u.Start(c.running);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, installation::FirstStart::None);
    EXPECT_FALSE(u.Has(installation::kFirstStartSuffix));
    EXPECT_EQ(*ReadFile(u.exe), "new");
    EXPECT_EQ(u.restarts, 0);
    bool logged = false;
    for (const auto& m : logs.Messages()) logged = logged || m.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged) << c.log;
  }
}

// Without its marker the new program would start unguarded: the update is
// refused and the program that runs stays in place.
TEST(FirstStart, AnUpdateThatCannotMarkTheStartReplacesNothing) {
  Fixture f;
  fs::create_directories(f.exe + installation::kFirstStartSuffix + "/in-the-way");
  std::string fresh = f.dir.path + "/nodeward-new";
  ASSERT_TRUE(WriteFile(fresh, "new", 0755));
  auto r = installation::RestartNow(
      f.env, fresh, [](const std::vector<std::string>&) { return Result<void>{}; }, {"3.273.0", "3.272.0"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("mark the first start of"), std::string::npos) << r.error().Message();
  EXPECT_EQ(*ReadFile(f.exe), "old");
  EXPECT_FALSE(fs::exists(f.exe + ".new"));
  EXPECT_TRUE(f.runner->calls.empty()) << "no restart";
}
