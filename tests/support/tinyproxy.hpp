#pragma once
// tinyproxy on a free loopback port, its configuration and log in a test's
// folder, gone with the test even when the test dies. It logs every tunnel
// it opens ("CONNECT host:port") and every connection it closes ("Closed
// connection"); `extra` adds configuration lines ("Timeout 1\n" closes a
// tunnel idle for a second, so that the next request opens its own).
//
//   nwtest::Tinyproxy proxy(dir.path, "Timeout 1\n");
//   if (!proxy.Ready()) FAIL() << proxy.Log();
//   client.Proxy = proxy.URL();
//   proxy.Count("CONNECT 127.0.0.1:8443");

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/peer.hpp"

namespace nwtest {

class Tinyproxy {
 public:
  explicit Tinyproxy(std::string dir, const std::string& extra = "") : dir_(std::move(dir)) {
    // A port said free a moment ago may be taken by the time it binds.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = FreeTCPPort();
      std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                              << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Info\n"
                                              << extra;
      Start();
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ready_ && Running() && std::chrono::steady_clock::now() < end) {
        ready_ = PortAnswers(port_);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ready_) Stop();
    }
  }
  ~Tinyproxy() { Stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(dir_ + "/tinyproxy.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // How often `text` stands in the log.
  size_t Count(const std::string& text) const { return Occurrences(Log(), text); }

 private:
  void Start() {
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      std::string conf = dir_ + "/tinyproxy.conf";
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  bool Running() {
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace nwtest
