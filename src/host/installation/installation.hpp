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

// Restarts the service, optionally putting a new program file in place
// first; never returns. Only the first caller in the process restarts; any
// later caller waits with it for the end.
[[noreturn]] void MustRestartService(const std::optional<std::string>& newExecutable = std::nullopt);
// Waits `delay` on `time`, then restarts the service as MustRestartService
// does (never returning). A stop of `ctx` during the wait ends the wait
// without a restart: the error says so, and the caller goes on stopping.
// `restart` stands in for MustRestartService (tests).
Result<void> MustRestartServiceWithTimeout(const Context& ctx, std::chrono::nanoseconds delay, TimeSource& time,
                                           const std::function<void()>& restart = {});

// Beside the program file, the program that ran before the last update.
inline constexpr const char* kPreviousSuffix = ".previous";

// The restart itself, without the final wait (tests).
Result<void> RestartNow(Env& env, const std::optional<std::string>& newExecutable,
                        const std::function<Result<void>(const std::vector<std::string>&)>& reexec);

// The arguments the process was started with (for a restart in place), and
// the names of the options among them whose values are secrets (masked
// wherever the command line is logged).
void SetProcessArguments(std::vector<std::string> argv, std::vector<std::string> secretOptions = {});

}  // namespace nw::installation
