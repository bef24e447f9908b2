#include <unistd.h>

#include <cstdio>
#include <exception>

#include "app/flags.hpp"
#include "app/program.hpp"
#include "app/services.hpp"
#include "host/installation/installation.hpp"
#include "host/platform/allocator.hpp"
#include "host/platform/signals.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  // Before any thread allocates: the arenas the threads share.
  nw::platform::LimitAllocatorArenas(nw::platform::DefaultAllocatorArenas());
  nw::platform::KeepLargeBlocksMapped();
  // Before any thread starts, so that every thread inherits the blocked set
  // and the signals reach only the process's signal watcher.
  nw::platform::BlockSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  nw::installation::SetProcessArguments(std::vector<std::string>(argv, argv + argc), nw::app::SecretFlagNames());
  int code;
  try {
    code = nw::app::StartQuaybox(args, nw::app::CommandsWith({.discovery = nw::app::NewDeviceDiscovery(), .nodewards = nw::app::NewNodewardListing(), .report = nw::app::NewSystemReport()}));
  } catch (const std::exception& e) {
    // An unrecovered raise: message to standard error (the crash file in
    // service mode), exit code 2.
    std::fprintf(stderr, "%s\n", e.what());
    code = 2;
  }
  // What is still queued reaches its sinks before the process ends, within a
  // bound: a blocked sink does not hold the exit.
  (void)nw::log::Close(std::chrono::seconds(2));
  std::fflush(nullptr);
  _exit(code);
}
