#pragma once
// A helper program started by a test that says "ready" on its standard
// output once it serves (the simulators): started with its standard error
// in a file, stopped with SIGTERM and reaped, killed with the test if the
// test dies first.
//
//   nwtest::ReadyProcess p;
//   std::string err;
//   if (!p.Start({binary, "--info-file", info}, dir + "/stderr.txt", 30s, &err)) ...
//   bool clean = p.Stop();  // exit status 0

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nwtest {

class ReadyProcess {
 public:
  ReadyProcess() = default;
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;
  ~ReadyProcess() { Stop(); }

  // Starts argv[0] with the arguments and waits for its "ready" line. On
  // failure the process is stopped and `error` holds what it wrote on
  // standard error (or why it did not start).
  bool Start(std::vector<std::string> argv, const std::string& stderrPath, std::chrono::milliseconds timeout,
             std::string* error) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> cargs;
      for (auto& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execv(cargs[0], cargs.data());
      _exit(127);
    }
    close(out[1]);
    pid_ = pid;
    fd_ = out[0];
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c[256];
      ssize_t n = read(fd_, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    if (line.rfind("ready\n", 0) == 0) return true;
    Stop();
    std::ifstream in(stderrPath);
    std::stringstream s;
    s << in.rdbuf();
    if (error) *error = s.str().empty() ? "no ready line" : s.str();
    return false;
  }

  // SIGTERM, then waits; true when it exited with status 0.
  bool Stop() {
    if (pid_ <= 0) return exit_ok_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return exit_ok_;
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exit_ok_ = false;
};

}  // namespace nwtest
