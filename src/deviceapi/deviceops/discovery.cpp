#include "deviceapi/deviceops/discovery.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "util/context.hpp"
#include "util/format.hpp"
#include "util/group.hpp"
#include "util/strings.hpp"
#include "util/sync.hpp"

namespace nw::deviceops::discovery {

const DetailedError ErrDiscoveryFatal("fatal");

std::string_view EnumName(ServiceType t) {
  switch (t) {
    case ServiceType::VexoVideo: return "VEXO_Video";
    case ServiceType::VexoNVR: return "VEXO_NVR";
    case ServiceType::QuiraHTTP: return "QUIRA_HTTP";
    case ServiceType::QuiraHTTPS: return "QUIRA_HTTPS";
    default: return "Unknown_Service";
  }
}

namespace {

// Datagrams read from one socket before the others get their turn.
constexpr int kBurst = 64;
constexpr size_t kBufferSize = 4096;
// mDNS asks for 255 (receivers may check it); SSDP's default is 2.
constexpr int kMDNSHops = 255;
constexpr int kSSDPHops = 2;

std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysErr(const char* op, int err = errno) { return Errorf("%s: %s", op, SysText(err)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      (void)Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { (void)Close(); }
  int Get() const { return fd_; }
  Result<void> Close() {
    if (fd_ < 0) return {};
    int r = ::close(std::exchange(fd_, -1));
    if (r != 0) return Unexpected(SysErr("close"));
    return {};
  }

 private:
  int fd_ = -1;
};

std::string IPv4Text(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

std::string IPv6Text(const std::array<uint8_t, 16>& b) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, b.data(), buf, sizeof buf) ? buf : "";
}

bool IsV4Mapped(const uint8_t* a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// The source of a datagram as text, or none when it is no IP address.
std::optional<std::string> SourceText(const sockaddr_storage& from) {
  char buf[INET6_ADDRSTRLEN];
  if (from.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
    return inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf) ? std::optional<std::string>(buf) : std::nullopt;
  }
  if (from.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
    if (IsV4Mapped(s->sin6_addr.s6_addr))
      return inet_ntop(AF_INET, s->sin6_addr.s6_addr + 12, buf, sizeof buf) ? std::optional<std::string>(buf) : std::nullopt;
    return inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf) ? std::optional<std::string>(buf) : std::nullopt;
  }
  return std::nullopt;
}

enum class Kind { MDNS, SSDP };

struct Active {
  Fd fd;
  LocalAddr addr;
  std::string bound;  // "address:port"
};

Result<Fd> OpenPassive(std::string_view group, int port, const platform::NetInterface& i) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Unexpected(SysErr("socket"));
  int one = 1, zero = 0;
  // Other programs (a system responder) may listen on the same port.
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Unexpected(SysErr("setsockopt"));
  // Only the memberships of this socket, so each interface is heard once.
  if (setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) return Unexpected(SysErr("setsockopt"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, std::string(group).c_str(), &sa.sin_addr);
  // Bound to the group: unicast to this port on the host stays with
  // whoever else listens there.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Unexpected(SysErr("bind"));
  ip_mreqn m{};
  m.imr_multiaddr = sa.sin_addr;
  m.imr_ifindex = i.Index;
  if (setsockopt(fd.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return Unexpected(SysErr("setsockopt"));
  return fd;
}

Result<Active> OpenActive(const LocalAddr& a, int hops) {
  Active out;
  out.addr = a;
  if (a.V4) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) return Unexpected(SysErr("socket"));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, a.IP.c_str(), &sa.sin_addr) != 1) return Err("invalid address");
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Unexpected(SysErr("bind"));
    ip_mreqn m{};
    m.imr_address = sa.sin_addr;
    m.imr_ifindex = a.InterfaceIndex;
    if (setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return Unexpected(SysErr("setsockopt"));
    if (setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) return Unexpected(SysErr("setsockopt"));
    socklen_t len = sizeof sa;
    if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Unexpected(SysErr("getsockname"));
    out.bound = Sprintf("%s:%d", a.IP, ntohs(sa.sin_port));
    out.fd = std::move(fd);
    return out;
  }
  Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Unexpected(SysErr("socket"));
  int one = 1;
  if (setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return Unexpected(SysErr("setsockopt"));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, a.IP.c_str(), &sa.sin6_addr) != 1) return Err("invalid address");
  if (!a.Zone.empty()) sa.sin6_scope_id = static_cast<uint32_t>(a.InterfaceIndex);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Unexpected(SysErr("bind"));
  unsigned index = static_cast<unsigned>(a.InterfaceIndex);
  if (setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) return Unexpected(SysErr("setsockopt"));
  if (setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) return Unexpected(SysErr("setsockopt"));
  socklen_t len = sizeof sa;
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Unexpected(SysErr("getsockname"));
  out.bound = Sprintf("[%s]:%d", a.Text(), ntohs(sa.sin6_port));
  out.fd = std::move(fd);
  return out;
}

Result<void> SendTo(int fd, bool v4, std::string_view group, int port, std::string_view data) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, std::string(group).c_str(), &sa->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, std::string(group).c_str(), &sa->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return Unexpected(SysErr("sendto"));
  if (static_cast<size_t>(n) != data.size()) return Err("sendto: short write");
  return {};
}

class Listener final : public Discoverer {
 public:
  Listener(Kind kind, size_t capacity) : kind_(kind), capacity_(capacity) {}
  ~Listener() override { (void)Close(); }

  // Opens the sockets; on failure they are closed again.
  Result<void> Open(const ListenOptions& options) {
    auto all = options.Interfaces ? options.Interfaces() : platform::ListInterfaces();
    if (kind_ == Kind::MDNS) {
      auto passive = OpenPassiveSet(all);
      if (!passive) {
        (void)Close();
        return Unexpected(ErrDiscoveryFatal.Detail(Errorf("failed to create (multicast) connections, %w", passive.error())));
      }
    }
    auto active = OpenActiveSet(all);
    if (!active) {
      (void)Close();
      return Unexpected(ErrDiscoveryFatal.Detail(Errorf("failed to create connections, %w", active.error())));
    }
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.Get() < 0) {
      Error e = SysErr("eventfd");
      (void)Close();
      return Unexpected(ErrDiscoveryFatal.Detail(Errorf("failed to create connections, %w", e)));
    }
    if (auto r = reader_.Go(Context::Background(), kind_ == Kind::MDNS ? "mdns-listen" : "ssdp-listen",
                            [this](const Context& ctx) { ReadLoop(ctx); });
        !r) {
      (void)Close();
      return Unexpected(ErrDiscoveryFatal.Detail(r.error()));
    }
    return {};
  }

  Result<void> Close() override {
    MutexLock l(mu_);
    if (closed_) return {};
    closed_ = true;
    {
      MutexLock q(qmu_);
      done_ = true;
    }
    qcv_.NotifyAll();
    // The reader ends before its sockets close: no descriptor is reused
    // under a poll that still watches it.
    (void)reader_.Stop();
    std::vector<Error> errs;
    for (auto& a : active_)
      if (auto r = a.fd.Close(); !r) errs.push_back(r.error());
    for (auto& p : passive_)
      if (auto r = p.Close(); !r) errs.push_back(r.error());
    (void)wake_.Close();
    if (errs.empty()) return {};
    return Unexpected(Error::Join(std::move(errs)));
  }

  uint64_t Dropped() const override { return dropped_.load(); }

  std::optional<Candidate> Read() override {
    MutexLock l(qmu_);
    qcv_.Wait(qmu_, [&]() NW_REQUIRES(qmu_) { return done_ || !queue_.empty(); });
    if (done_) return std::nullopt;
    Candidate c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }

  std::pair<int, Result<void>> Trigger() override {
    MutexLock l(mu_);
    if (closed_) return {0, Err("failed to send packet, use of closed discoverer")};
    int sent = 0;
    std::vector<Error> errs;
    for (auto& a : active_) {
      if (auto r = Send(a); !r)
        errs.push_back(r.error());
      else
        sent++;
    }
    if (errs.empty()) return {sent, Result<void>{}};
    return {sent, Unexpected(Error::Join(std::move(errs)))};
  }

  std::vector<std::string> ActiveAddresses() const override {
    std::vector<std::string> out;
    for (const auto& a : active_) out.push_back(a.bound);
    return out;
  }

 private:
  Result<void> OpenPassiveSet(const Result<std::vector<platform::NetInterface>>& all) {
    if (!all) return Err("failed to list interfaces, %w", all.error());
    for (const auto& i : *all) {
      if (!isMulticastInterface(i) || i.IPv4.empty()) continue;
      auto fd = OpenPassive(kMDNSGroupV4, kMDNSPort, i);
      if (!fd)
        return Unexpected(ErrDiscoveryFatal.Detail(Errorf("failed to create listener for %q on %q, %w",
                                                          Sprintf("%s:%d", kMDNSGroupV4, kMDNSPort), i.Name, fd.error())));
      passive_.push_back(std::move(*fd));
    }
    return {};
  }

  Result<void> OpenActiveSet(const Result<std::vector<platform::NetInterface>>& all) {
    if (!all)
      return Unexpected(ErrDiscoveryFatal.Detail(
          Errorf("failed to list all UDP addresses, %w", Errorf("failed to list interfaces, %w", all.error()))));
    for (const LocalAddr& a : localAddrs(*all)) {
      auto s = OpenActive(a, kind_ == Kind::MDNS ? kMDNSHops : kSSDPHops);
      if (!s) return Unexpected(ErrDiscoveryFatal.Detail(Errorf("failed to create listener on %q, %w", a.Text(), s.error())));
      active_.push_back(std::move(*s));
    }
    return {};
  }

  Result<void> Send(const Active& a) {
    if (kind_ == Kind::SSDP) {
      std::string_view group = a.addr.V4 ? kSSDPGroupV4 : kSSDPGroupV6;
      std::string dest = a.addr.V4 ? Sprintf("%s:%d", group, kSSDPPort) : Sprintf("[%s]:%d", group, kSSDPPort);
      if (auto r = SendTo(a.fd.Get(), a.addr.V4, group, kSSDPPort, ssdpSearch(dest)); !r)
        return Err("failed to send packet, %w", r.error());
      return {};
    }
    auto queries = mdnsQueries();
    if (!queries) return Unexpected(queries.error());
    std::string_view group = a.addr.V4 ? kMDNSGroupV4 : kMDNSGroupV6;
    for (const std::string& q : *queries)
      if (auto r = SendTo(a.fd.Get(), a.addr.V4, group, kMDNSPort, q); !r) return Err("failed to send packet, %w", r.error());
    return {};
  }

  void ReadLoop(const Context& ctx) {
    auto wake = ctx.OnDone([fd = wake_.Get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    std::vector<pollfd> fds;
    fds.push_back({wake_.Get(), POLLIN, 0});
    for (auto& p : passive_) fds.push_back({p.Get(), POLLIN, 0});
    for (auto& a : active_) fds.push_back({a.fd.Get(), POLLIN, 0});
    // One buffer for the reader's whole life.
    std::vector<char> buffer(kBufferSize);
    while (!ctx.Done()) {
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      for (size_t i = 1; i < fds.size(); ++i) {
        // A socket that cannot be read any more is left out.
        if (fds[i].revents && !ReadSome(fds[i].fd, buffer)) fds[i].fd = -1;
      }
    }
  }

  // Reads what is waiting (a burst at most); false when the socket failed.
  bool ReadSome(int fd, std::vector<char>& buffer) {
    for (int i = 0; i < kBurst; ++i) {
      sockaddr_storage from{};
      iovec iov{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        // ICMP errors of earlier sends come back as read errors on UDP
        // sockets; they do not end the socket.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return false;
      }
      // A datagram cut to the buffer is not the message that was sent.
      if (msg.msg_flags & MSG_TRUNC) continue;
      Handle(std::string_view(buffer.data(), static_cast<size_t>(n)), from);
    }
    return true;
  }

  void Handle(std::string_view datagram, const sockaddr_storage& from) {
    auto ip = SourceText(from);
    if (!ip) return;
    Candidate c;
    c.IP = *ip;
    auto parsed = kind_ == Kind::MDNS ? mdnsParsePacket(datagram, c) : ssdpParsePacket(datagram, c);
    if (!parsed) return;
    {
      MutexLock q(qmu_);
      if (queue_.size() >= capacity_) {
        dropped_++;
        return;
      }
      queue_.push_back(std::move(c));
    }
    qcv_.NotifyOne();
  }

  const Kind kind_;
  const size_t capacity_;
  Mutex mu_;  // Trigger and Close
  bool closed_ NW_GUARDED_BY(mu_) = false;
  // Made before the reader starts, closed after it ended.
  std::vector<Fd> passive_;
  std::vector<Active> active_;
  Fd wake_;
  Group reader_;
  Mutex qmu_;  // the queue
  CondVar qcv_;
  std::deque<Candidate> queue_ NW_GUARDED_BY(qmu_);
  bool done_ NW_GUARDED_BY(qmu_) = false;
  std::atomic<uint64_t> dropped_{0};
};

Result<std::unique_ptr<Discoverer>> Listen(Kind kind, size_t capacity, const ListenOptions& options) {
  auto l = std::make_unique<Listener>(kind, capacity);
  if (auto r = l->Open(options); !r) return Unexpected(r.error());
  return std::unique_ptr<Discoverer>(std::move(l));
}

}  // namespace

bool isMulticastInterface(const platform::NetInterface& i) {
  if (ToLower(i.Name).find("(dockernat)") != std::string::npos) return false;
  return (i.Flags & IFF_UP) && (i.Flags & IFF_RUNNING) && (i.Flags & IFF_MULTICAST) && !(i.Flags & IFF_POINTOPOINT);
}

std::string LocalAddr::Text() const { return Zone.empty() ? IP : IP + "%" + Zone; }

std::vector<LocalAddr> localAddrs(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<LocalAddr> out;
  for (const auto& i : interfaces) {
    if (!isMulticastInterface(i)) continue;
    for (const auto& [addr, mask] : i.IPv4) {
      bool linkLocal = (addr & 0xFFFF0000u) == 0xA9FE0000u;
      out.push_back({IPv4Text(addr), linkLocal ? i.Name : "", i.Index, true});
    }
    for (const auto& a : i.IPv6) {
      if (IsV4Mapped(a.data())) {
        uint32_t v4 = uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 | uint32_t{a[14]} << 8 | a[15];
        bool linkLocal = (v4 & 0xFFFF0000u) == 0xA9FE0000u;
        out.push_back({IPv4Text(v4), linkLocal ? i.Name : "", i.Index, true});
        continue;
      }
      bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
      out.push_back({IPv6Text(a), linkLocal ? i.Name : "", i.Index, false});
    }
  }
  return out;
}

Result<std::unique_ptr<Discoverer>> ListenMDNS(size_t capacity, ListenOptions options) {
  return Listen(Kind::MDNS, capacity, options);
}

Result<std::unique_ptr<Discoverer>> ListenSSDP(size_t capacity, ListenOptions options) {
  return Listen(Kind::SSDP, capacity, options);
}

}  // namespace nw::deviceops::discovery
