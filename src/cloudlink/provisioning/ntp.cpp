#include "cloudlink/provisioning/ntp.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::provisioning {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Host names and addresses as a UDP client names them: "[v6]" allowed.
std::string Unbracket(const std::string& s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

Result<void> testNTPServer(const Context& ctx, const std::string& server, const NTPProbeOptions& opts) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opts.Port);
  if (int rc = ::getaddrinfo(Unbracket(server).c_str(), port.c_str(), &hints, &res); rc != 0 || res == nullptr)
    return Err("failed to connect: %v", Errorf("lookup %s: %s", server, ::gai_strerror(rc)));
  Fd sock;
  std::string connectErr;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      connectErr = ErrnoText(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      sock.fd = fd;
      break;
    }
    connectErr = ErrnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (sock.fd < 0) return Err("failed to connect: %v", Error(connectErr));

  auto deadline = std::chrono::steady_clock::now() + opts.Timeout;
  // Leap indicator 0, version 3, mode 3 (client); everything else zero.
  std::array<unsigned char, 48> req{};
  req[0] = 0x1B;
  if (::send(sock.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return Err("failed to send request: %v", Error(ErrnoText(errno)));

  std::array<unsigned char, 48> resp{};
  for (;;) {
    if (ctx.Done()) return Err("failed to read response: %v", *ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err("failed to read response: %v", Error("i/o timeout"));
    // Short slices, so that an ended context is noticed soon.
    pollfd p{sock.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) return Err("failed to read response: %v", Error(ErrnoText(errno)));
    if (n <= 0) continue;
    ssize_t got = ::recv(sock.fd, resp.data(), resp.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Err("failed to read response: %v", Error(ErrnoText(errno)));
    }
    if (got == 0 || (resp[0] & 0x07) != 4) return Err("invalid NTP response");
    return {};
  }
}

}  // namespace nw::provisioning
