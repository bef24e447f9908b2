#pragma once
// Running other programs: always an argument vector, never a shell line.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace nw::platform {

struct CommandOutput {
  int ExitCode = 0;  // the program's exit status; 128+n when killed by signal n
  std::string Stdout;
  std::string Stderr;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (searched on PATH when it has no slash) and waits for it.
  // Fails only when the program cannot be started.
  virtual Result<CommandOutput> Run(const std::vector<std::string>& argv) = 0;
  // As Run, but the program (with everything it started in its process
  // group) is killed once `limit` has passed; that is an error ("%s: killed
  // after %v"). A runner without a clock of its own (a test's fake) runs
  // the program as Run does.
  virtual Result<CommandOutput> RunWithLimit(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) {
    (void)limit;
    return Run(argv);
  }
};

std::shared_ptr<CommandRunner> DefaultCommandRunner();

// The full path of a program on PATH, or an error.
Result<std::string> LookPath(const std::string& name);

// "prog arg1 arg2": for log lines only.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace nw::platform
