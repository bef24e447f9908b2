#include "host/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace nw::platform {

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return Err("exec: %q: %s", name, ErrnoText(errno));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin", ":")) {
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return Err("exec: %q: executable file not found in $PATH", name);
}

std::string CommandLine(const std::vector<std::string>& argv) { return Join(argv, " "); }

namespace {

class PosixRunner : public CommandRunner {
 public:
  Result<CommandOutput> Run(const std::vector<std::string>& argv) override {
    return RunWithLimit(argv, std::chrono::nanoseconds::max());
  }

  Result<CommandOutput> RunWithLimit(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) override {
    if (argv.empty()) return Err("exec: no command");
    const bool limited = limit != std::chrono::nanoseconds::max();
    const auto deadline = limited ? std::chrono::steady_clock::now() +
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)
                                  : std::chrono::steady_clock::time_point::max();
    auto prog = LookPath(argv[0]);
    if (!prog) return Unexpected(prog.error());
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Err("pipe: %s", ErrnoText(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return Err("pipe: %s", ErrnoText(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A limited program gets a process group of its own, so that the kill
    // reaches what it started too (a helper holding the pipes open would
    // otherwise keep the reader waiting).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (limited) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawn(&pid, prog->c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      return Err("fork/exec %s: %s", *prog, ErrnoText(rc));
    }
    CommandOutput result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    char buf[8192];
    while (open > 0) {
      int wait_ms = -1;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ::kill(-pid, SIGKILL);
          killed = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      }
      int ready = ::poll(fds, 2, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.Stdout : result.Stderr).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed) return Err("%s: killed after %v", *prog, limit);
    return result;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> DefaultCommandRunner() { return std::make_shared<PosixRunner>(); }

}  // namespace nw::platform
