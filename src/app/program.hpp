#pragma once
// How the process runs once no one-shot command applies: as the service
// NodewardSrv under the service manager, or in the foreground.

#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/flags.hpp"
#include "host/platform/service.hpp"
#include "host/platform/signals.hpp"
#include "util/context.hpp"
#include "util/group.hpp"

namespace nw::app {

inline constexpr const char* kServiceName = "NodewardSrv";
inline constexpr const char* kServiceDisplayName = "Vexo Nodeward Service";
inline constexpr const char* kServiceDescription = "Vexo Nodeward manages devices.";
inline constexpr const char* kDataFolderFile = "dataFolder";

// The whole stop of the main routine (every component, tracing's flush and
// the log's last lines) takes at most this long; a service stop ends the
// process when it is over, whatever is still running.
inline constexpr std::chrono::seconds kStopBound{15};
// Each component's stop within it: one that hangs is left to end with the
// process and the ones started before it still stop.
inline constexpr std::chrono::seconds kStepStopBound{5};

platform::ServiceConfig ServiceConfiguration();

// The data folder of a service run: the content of "dataFolder" beside the
// executable (white space trimmed) when it can be read and is non-empty,
// else the executable's folder.
std::string DataFolder(const std::string& exe_dir);

class ProgramQuaybox : public platform::ServiceProgram {
 public:
  ProgramQuaybox(Flags flags, platform::ServiceHost* host, platform::SignalWatcher* signals);
  Result<void> Start() override;
  Result<void> Stop() override;
  // The main routine: returns when the root context ends (an interrupt or
  // termination signal, or a service stop) and everything it started has
  // stopped.
  void Run();
  void RunAsService();

 private:
  Result<void> startMainRoutine();
  Flags flags_;
  platform::ServiceHost* host_;
  platform::SignalWatcher* signals_;
  std::shared_ptr<platform::SystemLogger> serviceLogger_;
  bool serviceMode_ = false;
  // The root context of the main routine, cancelled by the first signal or
  // the service stop.
  Context root_;
  CancelFunc cancelRoot_;
  Group runner_;  // the main routine in service mode
};

// The whole program: parses the arguments, runs a one-shot command or the
// nodeward; returns the exit code.
int StartQuaybox(const std::vector<std::string>& args, const CommandSet& commands);

}  // namespace nw::app
