#include "host/platform/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::platform {

namespace {

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockSignals() {
  sigset_t set = Watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockSignals() {
  sigset_t set = Watched();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWatcher::~SignalWatcher() { (void)Stop(); }  // unbounded: cannot time out

namespace {

// A descriptor closed with its last owner: the wake-up of a context's end may
// still be writing to it when the delivery thread has ended.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

}  // namespace

Result<void> SignalWatcher::Start(const Context& ctx) {
  sigset_t set = Watched();
  auto sigfd = std::make_shared<OwnedFd>(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sigfd->fd < 0) return Err("failed to watch the signals: signalfd: %s", ErrnoText(errno));
  auto wakefd = std::make_shared<OwnedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakefd->fd < 0) return Err("failed to watch the signals: eventfd: %s", ErrnoText(errno));
  return group_.Go(ctx, "signals", [this, sigfd, wakefd](const Context& c) {
    // The end of the context wakes the poll below.
    auto wake = c.OnDone([wakefd] {
      uint64_t one = 1;
      (void)!::write(wakefd->fd, &one, sizeof one);
    });
    Run(c, sigfd->fd, wakefd->fd);
  });
}

Result<void> SignalWatcher::Stop(Nanos bound) { return group_.Stop(bound); }

void SignalWatcher::Run(const Context& ctx, int sigfd, int wakefd) {
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {wakefd, POLLIN, 0}};
  while (!ctx.Done()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    while (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      std::map<int, std::function<void(int)>> copy;
      {
        std::lock_guard l(mu_);
        copy = handlers_;
      }
      for (auto& [id, f] : copy) f(static_cast<int>(info.ssi_signo));
    }
  }
}

int SignalWatcher::Add(std::function<void(int)> f) {
  std::lock_guard l(mu_);
  int id = next_++;
  handlers_.emplace(id, std::move(f));
  return id;
}

void SignalWatcher::Remove(int id) {
  std::function<void(int)> gone;  // dropped after the lock is released
  std::lock_guard l(mu_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return;
  gone = std::move(it->second);
  handlers_.erase(it);
}

}  // namespace nw::platform
