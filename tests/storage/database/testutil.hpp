#pragma once
// Test helpers shared by the storage tests: temporary folders, log capture,
// and peer processes (the sqlite3 and python3 command-line tools).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"

namespace nwtest {

// The sqlite3 command-line tool on a file: the output of `sql`.
inline std::string Sqlite(const std::string& file, const std::string& sql) {
  return Run("sqlite3 " + ShellQuote(file) + " " + ShellQuote(sql) + " 2>&1");
}

// A child process with pipes on its standard input and output.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Write(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  // Reads until `marker` appears in the output or the time is up.
  bool WaitFor(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return ReadUntil([&] { return output_.find(marker) != std::string::npos; }, limit);
  }
  // Reads until the output holds `n` lines or the time is up.
  bool WaitForLines(size_t n, std::chrono::milliseconds limit) {
    return ReadUntil([&] { return Lines() >= n; }, limit);
  }
  size_t Lines() const {
    size_t n = 0;
    for (char c : output_) n += c == '\n';
    return n;
  }
  // Closes its input and waits for it to end; returns the exit status.
  int Finish() {
    ::close(in_);
    in_ = -1;
    WaitFor("\x01never", std::chrono::seconds(20));
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  const std::string& Output() const { return output_; }
  pid_t Pid() const { return pid_; }

 private:
  template <class Done>
  bool ReadUntil(Done done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) return done();
      output_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
};

}  // namespace nwtest
