#include "host/platform/service.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/platform/signals.hpp"
#include "util/format.hpp"

namespace nw::platform {

bool IsInteractive() {
  // Only the service manager makes a service: it names the run it started
  // (INVOCATION_ID). A start from a script, a container or a scheduler has
  // no terminal either, and still is no service.
  const char* inv = std::getenv("INVOCATION_ID");
  return !(inv && *inv);
}

void NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t n = std::strlen(path);
  if (n >= sizeof addr.sun_path) {
    ::close(fd);
    return;
  }
  std::memcpy(addr.sun_path, path, n);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
  ::close(fd);
}

namespace {

class ConsoleLogger : public SystemLogger {
 public:
  Result<void> Info(const std::string& msg) override { return Write("I", msg); }
  Result<void> Error(const std::string& msg) override { return Write("E", msg); }

 private:
  Result<void> Write(const char* kind, const std::string& msg) {
    std::string line = Sprintf("%s: %s\n", kind, msg);
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return Err("write console: failed");
    return {};
  }
};

class SyslogLogger : public SystemLogger {
 public:
  explicit SyslogLogger(std::string ident) : ident_(std::move(ident)) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  Result<void> Info(const std::string& msg) override {
    ::syslog(LOG_INFO, "%s", msg.c_str());
    return {};
  }
  Result<void> Error(const std::string& msg) override {
    ::syslog(LOG_ERR, "%s", msg.c_str());
    return {};
  }

 private:
  std::string ident_;  // openlog keeps the pointer
};

class LinuxServiceHost : public ServiceHost {
 public:
  LinuxServiceHost(ServiceConfig cfg, SignalWatcher& signals) : cfg_(std::move(cfg)), signals_(signals) {}

  bool Interactive() const override { return IsInteractive(); }

  Result<std::shared_ptr<SystemLogger>> Logger() override {
    if (Interactive()) return ConsoleSystemLogger();
    return std::shared_ptr<SystemLogger>(std::make_shared<SyslogLogger>(cfg_.Name));
  }

  int Run(ServiceProgram& program) override {
    int id = signals_.Add([this](int sig) {
      if (sig == SIGTERM || sig == SIGINT) Finish();
    });
    if (auto r = program.Start(); !r) {
      signals_.Remove(id);
      return 1;
    }
    NotifyServiceManager("READY=1");
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_; });
    }
    NotifyServiceManager("STOPPING=1");
    signals_.Remove(id);
    if (auto r = program.Stop(); !r) return 2;
    return 0;
  }

  void Finish() override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  ServiceConfig cfg_;
  SignalWatcher& signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

std::shared_ptr<SystemLogger> ConsoleSystemLogger() { return std::make_shared<ConsoleLogger>(); }

std::unique_ptr<ServiceHost> NewServiceHost(const ServiceConfig& cfg, SignalWatcher& signals) {
  return std::make_unique<LinuxServiceHost>(cfg, signals);
}

}  // namespace nw::platform
