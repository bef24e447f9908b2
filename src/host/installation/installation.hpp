#pragma once
// Installing, configuring, removing and controlling the nodeward service,
// recording the installed version, the firewall rules of the program, and
// restarts of the running service from inside.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "host/platform/firewall.hpp"
#include "host/platform/registry.hpp"
#include "host/platform/servicecontrol.hpp"
#include "semver/semver.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::installation {

inline constexpr const char* kVersionValueName = "NodewardVersion";

// The platform facilities the operations work on; tests point them at
// temporary files and fakes.
struct Env {
  platform::ServiceControl* control = nullptr;
  platform::Registry* registry = nullptr;
  platform::FirewallRules* firewall = nullptr;
  std::function<Result<std::string>()> exePath;
  // Removes the remote-access firewall rules; the program's commands set
  // it to the remote-access component's uninstall step.
  std::function<void()> removeRemoteAccessRules;
};

// The process's own facilities (systemd, the registry file, the rule file).
Env& DefaultEnv();

// The service definition: name, display name, description; the program and
// its folder are filled in at installation.
platform::ServiceDefinition NodewardService();

Result<void> InstallAndStartService(Env& env, platform::ServiceDefinition def, const std::string& version);
Result<void> StopAndUninstallService(Env& env, const platform::ServiceDefinition& def);
Result<void> StartService(Env& env, const platform::ServiceDefinition& def);
Result<void> StopService(Env& env, const platform::ServiceDefinition& def);
Result<void> RestartService(Env& env, const platform::ServiceDefinition& def);
// 1 when `version` is older than the installed version, else 0.
int CheckVersion(Env& env, const platform::ServiceDefinition& def, const std::string& version);
Result<void> SetVersion(Env& env, const std::string& name, const std::string& version);
Result<void> ConfigureService(Env& env, const std::string& name);
Result<void> AddFirewallExceptionRule(Env& env, const std::string& ruleName);
Result<void> RemoveFirewallExceptionRule(Env& env, const std::string& ruleName);

// The release-version comparison (installed, target): 0 when the target is
// older, 1 when equal or undecided, 2 when newer; the one self-update uses.
using semver::CompareVersions;

// The versions of an update: the program put in place and the one it
// replaces (the running one). Empty when the caller does not know them.
struct UpdateVersions {
  std::string New;
  std::string Previous;
};

// Restarts the service, optionally putting a new program file in place
// first (and marking its first start, see CheckFirstStart); never returns.
// Only the first caller in the process restarts; any later caller waits
// with it for the end.
[[noreturn]] void MustRestartService(const std::optional<std::string>& newExecutable = std::nullopt,
                                     const UpdateVersions& versions = {});
// Waits `delay` on `time`, then restarts the service as MustRestartService
// does (never returning). A stop of `ctx` during the wait ends the wait
// without a restart: the error says so, and the caller goes on stopping.
// `restart` stands in for MustRestartService (tests).
Result<void> MustRestartServiceWithTimeout(const Context& ctx, std::chrono::nanoseconds delay, TimeSource& time,
                                           const std::function<void()>& restart = {});

// Beside the program file, the program that ran before the last update.
inline constexpr const char* kPreviousSuffix = ".previous";

// Beside the program file while a new program makes its first start: the
// marker the program before it wrote (JSON: "version", "previousVersion",
// "previous", "tries").
inline constexpr const char* kFirstStartSuffix = ".firststart";
// Beside the program file: the version that did not complete its first
// start here and was replaced by the previous program again. Self-update
// does not install that version again.
inline constexpr const char* kRejectedSuffix = ".rejected";

struct FirstStartMarker {
  std::string Version;          // of the new program
  std::string PreviousVersion;  // of the program it replaced
  std::string Previous;         // where that program is kept
  int Tries = 0;                // starts of the new program so far
  int Stops = 0;                // tries given back for a stop signal (ReturnStoppedFirstStart)
};
Result<FirstStartMarker> ReadFirstStartMarker(const std::string& exe);
// Written whole or not at all (a temporary file renamed over the marker).
Result<void> WriteFirstStartMarker(const std::string& exe, const FirstStartMarker& m);

struct FirstStartOptions {
  std::string Exe;             // the program file
  std::string RunningVersion;  // the version of this program
  // Starts the new program may make without reaching the point where its
  // start counts as good; the next start returns to the previous program.
  int AllowedTries = 1;
  // Restarts on the program now at Exe (the previous one, put back); in the
  // program it does not return.
  std::function<void()> Restart;
};
enum class FirstStart {
  None,        // no update to prove: an ordinary start
  Trying,      // the new program's start is on trial; ConfirmFirstStart ends it
  RolledBack,  // the previous program is back in place and Restart was called
};
// Run early in every start, before anything that a faulty new program could
// fail at. A marker of the version that runs counts a try, or, when the
// tries are used up, puts the previous program back over the program file
// (one rename), records the version as rejected, logs an ERROR naming both
// versions, removes the marker and restarts. A marker that names the
// running version as the previous one is left from an update whose restart
// never happened, and is removed. An error leaves everything as it is.
Result<FirstStart> CheckFirstStart(const FirstStartOptions& o);
// The start counts as good: the marker goes; the previous program stays
// beside the new one as the fall-back. Without a marker nothing happens.
Result<void> ConfirmFirstStart(const std::string& exe);
// A stop signal (an operator's stop, a reboot) ended the start before it
// counted as good: its try is given back, so that the next start tries
// again instead of returning to the previous program, at most `maxReturns`
// times in all (a program that hangs in its start still goes back). Whether
// a try was given back; without a marker nothing happens.
Result<bool> ReturnStoppedFirstStart(const std::string& exe, int maxReturns = 2);
// The version that was rejected beside `exe`, if any.
std::optional<std::string> RejectedVersion(const std::string& exe);

// The restart itself, without the final wait (tests). With a new program
// file, the program that runs is kept as "<exe>.previous" and the first
// start of the new one is marked, before the new one is renamed in place.
Result<void> RestartNow(Env& env, const std::optional<std::string>& newExecutable,
                        const std::function<Result<void>(const std::vector<std::string>&)>& reexec,
                        const UpdateVersions& versions = {});

// The arguments the process was started with (for a restart in place), and
// the names of the options among them whose values are secrets (masked
// wherever the command line is logged).
void SetProcessArguments(std::vector<std::string> argv, std::vector<std::string> secretOptions = {});

}  // namespace nw::installation
