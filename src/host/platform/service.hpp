#pragma once
// How the process runs under the system's service manager.
//
// On Linux the service manager is systemd: a process it starts (INVOCATION_ID
// in the environment) or one started without a terminal runs as a service;
// otherwise it is interactive and runs in the foreground. Stop and shutdown
// controls arrive as SIGTERM/SIGINT.

#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace nw::platform {

// The service's own logger: the system log (syslog/journal) in service mode,
// the console otherwise.
class SystemLogger {
 public:
  virtual ~SystemLogger() = default;
  virtual Result<void> Info(const std::string& msg) = 0;
  virtual Result<void> Error(const std::string& msg) = 0;
};

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

// What the service host calls back.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // False only when the service manager started the process; with or
  // without a terminal, any other start is interactive, and so is every
  // start where no service system is known.
  virtual bool Interactive() const = 0;
  virtual Result<std::shared_ptr<SystemLogger>> Logger() = 0;
  // Calls program.Start, reports the service running, blocks until a stop or
  // shutdown control (or Finish) arrives, then calls program.Stop. Returns
  // the service exit status: 0, 1 when Start failed, 2 when Stop failed.
  virtual int Run(ServiceProgram& program) = 0;
  // Ends Run as if a stop control had arrived (the main routine returned).
  virtual void Finish() = 0;
};

class SignalWatcher;

// `signals` delivers the stop and shutdown controls (SIGTERM, SIGINT); it
// must outlive the host.
std::unique_ptr<ServiceHost> NewServiceHost(const ServiceConfig& cfg, SignalWatcher& signals);

// Interactive by the rules above, from the environment and the terminal.
bool IsInteractive();

// Sends a state line to the service manager (READY=1, STOPPING=1, ...) when
// it asked for notifications; a no-op otherwise.
void NotifyServiceManager(const std::string& state);

// A console logger (stdout), used in foreground runs.
std::shared_ptr<SystemLogger> ConsoleSystemLogger();

}  // namespace nw::platform
