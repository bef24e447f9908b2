#pragma once
// Installing and controlling the service. On Linux the service manager is
// systemd: a unit file in the unit folder, driven with systemctl. Where
// systemd does not run, every operation fails with ErrNoServiceManager.

#include <memory>
#include <string>
#include <vector>

#include "host/platform/process.hpp"
#include "util/error.hpp"

namespace nw::platform {

struct ServiceDefinition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Program;        // the program file
  std::string WorkingFolder;  // its folder
  std::vector<std::string> Arguments;
};

// What to do when the service process fails.
struct FailureActions {
  int ResetPeriodSeconds = 60;
  std::vector<int> RestartDelaysMs = {10'000, 30'000, 1'800'000};
};

extern const Error ErrNoServiceManager;
// Their texts carry the words callers look for: "service does not exist" and
// "is not installed".
extern const Error ErrServiceDoesNotExist;
extern const Error ErrServiceNotInstalled;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual Result<void> Install(const ServiceDefinition& def) = 0;
  virtual Result<void> Configure(const std::string& name, const FailureActions& fa) = 0;
  virtual Result<void> Uninstall(const std::string& name) = 0;
  virtual Result<void> Start(const std::string& name) = 0;
  virtual Result<void> Stop(const std::string& name) = 0;
  virtual Result<void> Restart(const std::string& name) = 0;
  // Asks the manager to restart the service without waiting for it (used
  // by the running service on itself).
  virtual Result<void> RestartNoWait(const std::string& name) = 0;
  virtual bool Installed(const std::string& name) = 0;
};

struct SystemdOptions {
  std::string UnitDir = "/etc/systemd/system";
  // The folder whose presence tells that systemd runs ("/run/systemd/system").
  std::string RuntimeMarker = "/run/systemd/system";
  std::shared_ptr<CommandRunner> Runner;  // default: DefaultCommandRunner()
};

std::unique_ptr<ServiceControl> NewSystemdServiceControl(SystemdOptions opts = {});

// The unit file text for a service definition.
std::string UnitFile(const ServiceDefinition& def, const FailureActions& fa);

}  // namespace nw::platform
