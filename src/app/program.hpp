#pragma once
// How the process runs once no one-shot command applies: as the service
// NodewardSrv under the service manager, or in the foreground.

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/flags.hpp"
#include "platform/service.hpp"

namespace nw::app {

inline constexpr const char* kServiceName = "NodewardSrv";
inline constexpr const char* kServiceDisplayName = "Vexo Nodeward Service";
inline constexpr const char* kServiceDescription = "Vexo Nodeward manages devices.";
inline constexpr const char* kDataFolderFile = "dataFolder";

platform::ServiceConfig ServiceConfiguration();

// The data folder of a service run: the content of "dataFolder" beside the
// executable (white space trimmed) when it can be read and is non-empty,
// else the executable's folder.
std::string DataFolder(const std::string& exe_dir);

class ProgramQuaybox : public platform::ServiceProgram {
 public:
  ProgramQuaybox(Flags flags, platform::ServiceHost* host);
  Result<void> Start() override;
  Result<void> Stop() override;
  // The main routine: returns when the root context ends (or early, for the
  // test publications).
  void Run();
  void RunAsService();

 private:
  Flags flags_;
  platform::ServiceHost* host_;
  std::shared_ptr<platform::SystemLogger> serviceLogger_;
  std::thread runner_;
  bool serviceMode_ = false;
};

// The whole program: parses the arguments, runs a one-shot command or the
// nodeward; returns the exit code.
int StartQuaybox(const std::vector<std::string>& args, const CommandSet& commands);

}  // namespace nw::app
