// Tunnels through a proxy before TLS: an HTTP CONNECT (RFC 9110 section
// 9.3.6) or SOCKS5 (RFC 1928, with RFC 1929 user and password). The
// exchanges are a few hundred bytes, done with blocking calls on the
// non-blocking socket that also wake when the dial's context ends.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "http/detail/dial.hpp"
#include "http/detail/pools.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::http::detail {

CancelFD::Holder::~Holder() {
  if (fd >= 0) ::close(fd);
}

CancelFD::CancelFD(const Context& ctx) {
  holder_ = std::make_shared<Holder>();
  holder_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (holder_->fd < 0) return;
  // The callback holds its own reference to the Holder, so the descriptor cannot be closed, and
  // its number reused, while a write to it may still come.
  reg_ = ctx.OnDone([h = holder_] {
    uint64_t one = 1;
    (void)!::write(h->fd, &one, sizeof one);
  });
}

namespace {

constexpr size_t kMaxProxyAnswer = 16 * 1024;

// One blocking conversation with the proxy over a borrowed descriptor. Reads and writes try the
// socket first and go to Wait only when it would block. The descriptor is not closed here and the
// context is kept by reference, so both must outlive the object.
class Exchange {
 public:
  Exchange(int fd, const Context& ctx) : fd_(fd), ctx_(ctx), wake_(ctx) {}

  Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto r = Wait(POLLOUT); !r) return r;
        continue;
      }
      return Err("write: %s", std::string(std::strerror(errno)));
    }
    return {};
  }

  // Exactly `n` bytes.
  Result<std::string> Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[512];
      // Asks for no more than is still owed, since anything past n belongs to the next message or
      // to the tunnelled traffic. For n = 600 the first call asks for 512 and, if that is filled,
      // the next for 88.
      size_t want = std::min(sizeof buf, n - out.size());
      auto k = ReadSome(buf, want);
      if (!k) return Unexpected(k.error());
      out.append(buf, *k);
    }
    return out;
  }

  // Up to and with the blank line that ends an HTTP head, one byte at a
  // time so that nothing of what follows is taken.
  Result<std::string> ReadHead() {
    std::string out;
    // The size test comes first because out.size() - 4 would wrap around on a shorter string.
    while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
      if (out.size() >= kMaxProxyAnswer) return Err("answer head too large");
      char c;
      auto k = ReadSome(&c, 1);
      if (!k) return Unexpected(k.error());
      out += c;
    }
    return out;
  }

 private:
  Result<size_t> ReadSome(char* buf, size_t n) {
    for (;;) {
      ssize_t k = ::recv(fd_, buf, n, 0);
      if (k > 0) return static_cast<size_t>(k);
      if (k == 0) return Err("connection closed by the proxy");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto r = Wait(POLLIN); !r) return Unexpected(r.error());
        continue;
      }
      return Err("read: %s", std::string(std::strerror(errno)));
    }
  }

  // Sleeps without a timeout until the socket is ready or the context ends. Success only means the
  // call is worth repeating: poll also returns on a socket error or hang-up, which the next send
  // or recv then reports.
  Result<void> Wait(short events) {
    BusyScope busy;
    pollfd p[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
      if (ctx_.Done()) return Unexpected(*ctx_.Err());
      int rc = ::poll(p, wake_.fd() >= 0 ? 2 : 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      // A wake-up through the eventfd says nothing about the socket, so the context is asked again
      // before success is returned; it also wins when both happen together.
      if (ctx_.Done()) return Unexpected(*ctx_.Err());
      if (rc < 0) return Err("poll: %s", std::string(std::strerror(errno)));
      return {};
    }
  }

  int fd_;
  const Context& ctx_;
  CancelFD wake_;
};

// A colon marks an IPv6 literal, which needs brackets to keep the port apart: "::1" and "443" give
// "[::1]:443".
std::string HostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

Result<void> Connect(Exchange& x, const Url& proxy, const std::string& host, const std::string& port) {
  std::string target = HostPort(host, port);
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.User.empty() || proxy.HasPassword)
    head += "Proxy-Authorization: Basic " + Base64Encode(proxy.User + ":" + proxy.Password) + "\r\n";
  head += "\r\n";
  if (auto r = x.Write(head); !r) return r;
  auto answer = x.ReadHead();
  if (!answer) return Unexpected(answer.error());
  // "HTTP/1.1 200 Connection established"
  std::string_view line(*answer);
  line = line.substr(0, line.find("\r\n"));
  auto sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  // A refusal is reported from the status code on, as in "407 Proxy Authentication Required"; an
  // answer line without a space leaves rest empty and is reported whole.
  if (!line.starts_with("HTTP/1.") || !rest.starts_with("200")) return Err("%s", std::string(rest.empty() ? line : rest));
  return {};
}

std::string_view SocksReply(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

Result<void> Socks5(Exchange& x, const Url& proxy, const std::string& host, const std::string& port) {
  bool auth = !proxy.User.empty() || proxy.HasPassword;
  // Each length is sent as a single byte, so 255 is the most that fits.
  if (auth && (proxy.User.size() > 255 || proxy.Password.size() > 255)) return Err("user or password too long");
  if (host.size() > 255) return Err("host name too long");
  // The lengths are explicit because the bytes include NULs, at which a plain C string would end.
  // With credentials both methods are offered, 0 (none) and 2 (user and password); otherwise only
  // 0.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto r = x.Write(hello); !r) return r;
  auto chosen = x.Read(2);
  if (!chosen) return Unexpected(chosen.error());
  if ((*chosen)[0] != 5) return Err("not a SOCKS5 server");
  uint8_t method = static_cast<uint8_t>((*chosen)[1]);
  // Method 0 skips this step even when credentials are set. A server that picks 2 unasked ends in
  // the else branch and is refused, as is any other value.
  if (method == 2 && auth) {
    std::string up = "\x01";
    up += static_cast<char>(proxy.User.size());
    up += proxy.User;
    up += static_cast<char>(proxy.Password.size());
    up += proxy.Password;
    if (auto r = x.Write(up); !r) return r;
    auto st = x.Read(2);
    if (!st) return Unexpected(st.error());
    if ((*st)[1] != 0) return Err("username/password authentication failed");
  } else if (method != 0) {
    return Err("no acceptable authentication methods");
  }
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) return Err("bad port %q", port);
  std::string req("\x05\x01\x00", 3);
  // A literal address goes out in binary form. A failed parse sets ec and means a name, which is
  // sent as it is for the proxy to resolve.
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req += '\x01';
    auto b = addr.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && addr.is_v6()) {
    req += '\x04';
    auto b = addr.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: 443 is 0x01bb and goes out as 0x01, 0xbb.
  req += static_cast<char>(p >> 8);
  req += static_cast<char>(p & 0xff);
  if (auto r = x.Write(req); !r) return r;
  auto rep = x.Read(4);
  if (!rep) return Unexpected(rep.error());
  if ((*rep)[0] != 5) return Err("not a SOCKS5 server");
  if ((*rep)[1] != 0) return Err("%s", std::string(SocksReply(static_cast<uint8_t>((*rep)[1]))));
  size_t skip = 0;
  switch ((*rep)[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      auto n = x.Read(1);
      if (!n) return Unexpected(n.error());
      skip = static_cast<uint8_t>((*n)[0]);
      break;
    }
    default: return Err("unknown address type in the answer");
  }
  // The address and its two port bytes are not used but must be consumed, or they would be taken
  // for the start of the tunnelled stream. An IPv4 answer leaves 6 bytes, a 9-byte name 11.
  if (auto r = x.Read(skip + 2); !r) return Unexpected(r.error());
  return {};
}

}  // namespace

Result<void> ProxyHandshake(tcp::socket& s, const Url& proxy, const std::string& host, const std::string& port,
                            const Context& ctx) {
  Exchange x(s.native_handle(), ctx);
  Result<void> r;
  if (proxy.Scheme == "http") {
    r = Connect(x, proxy, host, port);
  } else if (proxy.Scheme == "socks5") {
    r = Socks5(x, proxy, host, port);
  } else {
    return Err("proxy: unknown scheme: %s", proxy.Scheme);
  }
  if (!r) {
    // Once the context has ended, its own error is returned without the proxy prefix, whichever
    // step failed.
    if (ctx.Done()) return Unexpected(*ctx.Err());
    return Err("proxy %s: %w", proxy.Scheme == "http" ? "CONNECT" : "socks5", r.error());
  }
  return {};
}

}  // namespace nw::http::detail
