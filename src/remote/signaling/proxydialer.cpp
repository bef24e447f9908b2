#include "remote/signaling/proxydialer.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "http/url.hpp"
#include "remote/signaling/log.hpp"
#include "util/format.hpp"
#include "util/sync.hpp"

namespace nw::signaling {

namespace {

constexpr size_t kAnswerBuffer = 4096;

std::string ErrnoText(int e) { return std::string(std::strerror(e)); }

class Direct : public ForwardDialer {
 public:
  Result<UniqueFd> Dial(const std::string& network, const std::string& address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") return Err("dial %s: unknown network", network);
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Err("dial tcp %s: missing port in address", address);
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return Err("dial tcp %s: %s", address, std::string(gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
    int last = ECONNREFUSED;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd) {
        last = errno;
        continue;
      }
      if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
      last = errno;
    }
    return Err("dial tcp %s: %s", address, ErrnoText(last));
  }
};

// The socket under the watchdog: it shuts the socket down when the answer
// is late, never after the owner has let go of it.
struct Watched {
  Mutex mu;
  int fd NW_GUARDED_BY(mu) = -1;
  bool timedOut NW_GUARDED_BY(mu) = false;
};

}  // namespace

std::shared_ptr<ForwardDialer> DirectDialer() { return std::make_shared<Direct>(); }

Result<std::shared_ptr<ProxyDialer>> NewDialer(const std::string& proxyURL, std::shared_ptr<ForwardDialer> forward,
                                               TimeSourcePtr clock) {
  auto u = http::ParseURL(proxyURL);
  if (!u) return Err("Dial via proxy: cannot parse the proxy URL");
  if (u->Scheme != "http") return Err("Dial via proxy: unsupported scheme %s", u->Scheme);
  auto d = std::shared_ptr<ProxyDialer>(new ProxyDialer());
  d->proxyHostPort_ = u->Port().empty() ? u->Host + ":80" : u->Host;
  d->forward_ = forward ? std::move(forward) : DirectDialer();
  d->clock_ = clock ? std::move(clock) : SystemTime();
  return d;
}

Result<UniqueFd> ProxyDialer::Dial(const std::string& network, const std::string& address) {
  log::Debugf("Dialing network type; %s, address: %s", network, address);
  auto conn = forward_->Dial(network, proxyHostPort_);
  if (!conn) return Unexpected(conn.error());
  auto target = http::ParseURL("http://" + address);
  if (!target || target->Host.empty() || target->Host.find_first_of(" \r\n") != std::string::npos) {
    Error e = target ? Error("invalid address") : target.error();
    log::Warnf("Failed to Pars addr, %s", e);
    return Unexpected(e);
  }
  std::string req = "CONNECT " + target->Host + " HTTP/1.1\r\nHost: " + target->Host + "\r\n\r\n";
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(conn->Get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Errorf("write: %s", ErrnoText(errno));
      log::Warnf("Failed to write to connection, %s", e);
      return Unexpected(e);
    }
    off += static_cast<size_t>(n);
  }

  auto w = std::make_shared<Watched>();
  {
    MutexLock l(w->mu);
    w->fd = conn->Get();
  }
  TimerHandle watchdog = clock_->AfterFunc(kProxyAnswerTimeout, [w] {
    MutexLock l(w->mu);
    if (w->fd < 0) return;
    w->timedOut = true;
    ::shutdown(w->fd, SHUT_RDWR);
  });
  // The answer's head, at most one buffer of it, read a byte at a time so
  // that nothing of the tunnel's first bytes is taken.
  std::string head;
  std::optional<Error> readErr;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kAnswerBuffer) {
      readErr = Error("malformed HTTP response: header too long");
      break;
    }
    char c;
    ssize_t n = ::recv(conn->Get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      readErr = n == 0 ? Error("unexpected EOF") : Errorf("read: %s", ErrnoText(errno));
      break;
    }
    head += c;
  }
  watchdog.Stop();
  bool timedOut;
  {
    MutexLock l(w->mu);
    timedOut = w->timedOut;
    w->fd = -1;
  }
  if (timedOut || readErr) {
    if (timedOut) {
      std::string quoted = "//" + address;
      log::Infof("Connecting via proxy timed out: no connection to %q after %v", quoted, kProxyAnswerTimeout);
      return Err("connecting via proxy timed out: no connection to %q after %v", quoted, kProxyAnswerTimeout);
    }
    log::Debugf("Failed to create a connection: %s", *readErr);
    return Unexpected(*readErr);
  }
  // "HTTP/1.1 200 Connection established": the status is what follows the
  // version.
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp = line.find(' ');
  std::string status = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (!line.starts_with("HTTP/1.") || status.empty()) {
    Error e("malformed HTTP response");
    log::Debugf("Failed to create a connection: %s", e);
    return Unexpected(e);
  }
  if (!status.starts_with("200")) {
    log::Infof("Connect via proxy failed: non-OK status: %v", status);
    return Err("connect via proxy failed: non-OK status: %v", status);
  }
  log::Debugf("Dial via proxy successful");
  return conn;
}

}  // namespace nw::signaling
