/*
 * Answers mDNS queries and SSDP searches for many simulated devices and sends their announcements.
 * Start opens sockets on each device's address and, with multicast on, a pair on the group
 * addresses; ReadLoop drains them into OnMdns and OnSsdp, which log, parse and post the query to
 * the strand of one device or of every device. There MdnsQuery and SsdpQuery match it against the
 * device's current identity and answer after a random delay. The log has a mutex and the counters
 * are atomic because several strands share them. Devices must be added before Start, which opens
 * sockets just for those it finds.
 */
#include "devicesim/lan.hpp"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "devicesim/dns.hpp"
#include "devicesim/mdns.hpp"
#include "devicesim/ssdp.hpp"
#include "devicesim/text.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::devicesim {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// A network namespace is identified by the inode and device of its /proc entry. Being in another
// one than process 1 counts as having our own; if our own entry cannot be read the answer is
// false.
bool InOwnNetworkNamespace() {
  struct stat self {}, other {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  auto same = [&](const struct stat& o) { return o.st_ino == self.st_ino && o.st_dev == self.st_dev; };
  if (::stat("/proc/1/ns/net", &other) == 0) return !same(other);
  // Where process 1 cannot be looked at (a sandbox), a namespace that was
  // made with `ip netns add` counts: it is one of /run/netns.
  DIR* dir = ::opendir("/run/netns");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/run/netns/") + e->d_name;
    if (::stat(path.c_str(), &other) == 0 && same(other)) found = true;
  }
  ::closedir(dir);
  return found;
}

// ---- log and counters ---------------------------------------------------------

uint64_t LanLog::Add(LanDatagram d) {
  std::lock_guard lock(mu_);
  // The number is taken under the lock, so entries_ stays sorted by seq, which SetIgnored relies
  // on to stop early.
  d.seq = next_++;
  // Only the stored bytes are cut; the size field, filled in by the caller, still tells the full
  // length.
  if (d.bytes.size() > kLogBytes) d.bytes.resize(kLogBytes);
  entries_.push_back(std::move(d));
  while (entries_.size() > kEntries) entries_.pop_front();
  return next_ - 1;
}

// Searches from the newest entry, since the datagram was logged a moment before. The entry may
// have been pushed out or cleared meanwhile, and then nothing is marked.
void LanLog::SetIgnored(uint64_t seq, const std::string& why) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->seq == seq) {
      it->ignored = why;
      return;
    }
    if (it->seq < seq) return;
  }
}

nlohmann::ordered_json LanLog::After(uint64_t seq) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::lock_guard lock(mu_);
  for (const auto& d : entries_) {
    // Strictly later entries: with 5, 6 and 7 held, After(6) lists just 7, so a caller can pass
    // the last number it saw.
    if (d.seq <= seq) continue;
    nlohmann::ordered_json j = {{"seq", d.seq},        {"time", FormatRFC3339(d.time)},
                                {"protocol", d.protocol}, {"sender", d.sender},
                                {"to", d.to},          {"size", d.size},
                                {"bytes", HexEncode(reinterpret_cast<const unsigned char*>(d.bytes.data()), d.bytes.size())}};
    if (!d.ignored.empty()) j["ignored"] = d.ignored;
    list.push_back(std::move(j));
  }
  return list;
}

void LanLog::Clear() {
  std::lock_guard lock(mu_);
  // next_ is left alone, so the numbers go on rising and one remembered from before still works
  // with After.
  entries_.clear();
}

// Each counter is loaded by itself, so the figures are not one snapshot while traffic runs.
nlohmann::ordered_json LanCounters::Json() const {
  return {{"received", received.load()},         {"ignored", ignored.load()},
          {"answers", answers.load()},           {"announcements", announcements.load()},
          {"rateLimited", rate_limited.load()},  {"dropped", dropped.load()},
          {"sendErrors", send_errors.load()}};
}

// ---- sockets ------------------------------------------------------------------

namespace {

// One byte above the largest message, so that a datagram of exactly dns::kMaxMessage bytes can be
// told from a longer one.
constexpr size_t kReadBuffer = dns::kMaxMessage + 1;
constexpr int kReadsPerWake = 64;
constexpr int kMaxPending = 64;  // answers waiting per device and protocol

void Say(const std::string& s) { std::fprintf(stderr, "devicesim: %s\n", s.c_str()); }

struct Interface {
  unsigned index = 0;
  std::string name;
};

// Interfaces that are up, can multicast and carry an IPv4 address; not
// loopback.
std::vector<Interface> MulticastInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned f = i->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    // getifaddrs lists an interface once per address. Keeping one entry stops OpenGroup from
    // joining a group twice on the same interface, which the kernel refuses, and announcements
    // from going out twice.
    if (!seen.insert(i->ifa_name).second) continue;
    out.push_back({if_nametoindex(i->ifa_name), i->ifa_name});
  }
  freeifaddrs(list);
  return out;
}

std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

sockaddr_in Endpoint(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

struct Received {
  std::string data;
  size_t size = 0;  // as sent, even when larger than what was read
  bool truncated = false;
  sockaddr_in from{};
  unsigned ifindex = 0;
};

// One datagram, with the interface it came in on; false when none waits.
bool ReadOne(int fd, Received& r, std::vector<char>& buf) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr mh{};
  mh.msg_name = &r.from;
  mh.msg_namelen = sizeof r.from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  // MSG_TRUNC makes recvmsg return the datagram's real length even when it exceeds the buffer, so
  // the length is clamped before the bytes are copied.
  ssize_t n = ::recvmsg(fd, &mh, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) return false;
  size_t got = std::min(static_cast<size_t>(n), buf.size());
  r.truncated = static_cast<size_t>(n) > buf.size() - 1 || (mh.msg_flags & MSG_TRUNC) != 0;
  r.data.assign(buf.data(), got);
  r.size = static_cast<size_t>(n);
  // ReadLoop reuses r for the next datagram, so an earlier index must not remain. 0 means unknown,
  // and SendOne then leaves the choice of interface to routing.
  r.ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.ifindex = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return true;
}

// Sends from the socket's own address; through `ifindex` when it is not 0.
bool SendOne(int fd, const std::string& bytes, const sockaddr_in& to, unsigned ifindex) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr_in*>(&to);
  mh.msg_namelen = sizeof to;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (ifindex != 0) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(ifindex);
    // The source stays the device's address: without it the interface's
    // own address would be taken.
    info.ipi_spec_dst = self.sin_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // A full send buffer makes this fail at once rather than block the strand. Send counts the
  // failure and does not retry.
  return ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

Result<std::unique_ptr<udp::socket>> OpenUdp(asio::any_io_executor ex, const std::string& address, uint16_t port,
                                             int multicast_ttl) {
  auto s = std::make_unique<udp::socket>(ex);
  error_code ec;
  udp::endpoint ep(asio::ip::make_address_v4(address, ec), port);
  if (ec) return Err("bad address %s", address);
  s->open(udp::v4(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. The address
  // option has to precede bind to have an effect on it.
  if (!ec) s->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->bind(ep, ec);
  if (!ec) s->non_blocking(true, ec);
  if (ec) return Err("cannot bind %s:%d: %s", address, port, ec.message());
  int fd = s->native_handle();
  // IP_PKTINFO makes the kernel attach the arrival interface that ReadOne looks for.
  int one = 1, zero = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof multicast_ttl);
  // The fleet's own group listeners need not hear what its devices send.
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
  int buf = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return s;
}

std::chrono::milliseconds RandomDelay(int64_t lo, int64_t hi) {
  // One generator per thread, so strands running on different threads need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both ends are included. An empty or reversed range gives lo, so a range of 0 to 0 means no
  // delay.
  if (hi <= lo) return std::chrono::milliseconds(lo);
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(lo, hi)(gen));
}

}  // namespace

// ---- devices --------------------------------------------------------------------

struct Lan::DeviceState {
  // Position in the order of the AddDevice calls, the same number Announce takes.
  size_t index = 0;
  std::string address;
  asio::any_io_executor strand;
  IdentitySource identity;
  // Null until Start, which sets mdns and ssdp together or not at all. ssdp_own is opened by
  // SsdpSender on first use.
  std::unique_ptr<udp::socket> mdns, ssdp, ssdp_own;
  // On the strand:
  int pending_mdns = 0, pending_ssdp = 0;
  // Keyed by service and interface index: when the last multicast answer left, and below it which
  // answers still wait for their delay.
  std::map<std::pair<std::string, unsigned>, SteadyClock::time_point> last_multicast;
  std::set<std::pair<std::string, unsigned>> multicast_pending;
};

struct Lan::Impl {
  // Handlers keep raw pointers to Impl and to DeviceState, so none may run once the Lan is
  // destroyed. The devices are held by unique_ptr, which keeps their addresses fixed while the
  // vector grows.
  Impl(asio::io_context& io, Lan& lan) : io(io), lan(lan), group_strand(asio::make_strand(io)) {}
  asio::io_context& io;
  Lan& lan;
  asio::any_io_executor group_strand;
  std::vector<std::unique_ptr<DeviceState>> devices;
  std::vector<Interface> interfaces;
  std::unique_ptr<udp::socket> mdns_group, ssdp_group;
  LanCounters mdns, ssdp;

  // Reads a socket until it would block (at most kReadsPerWake at a time),
  // hands each datagram to `f`, and waits for the next.
  template <class F>
  void ReadLoop(udp::socket* s, std::shared_ptr<std::vector<char>> buf, F f) {
    // The handler runs on the socket's executor and waits again only after its reads, so the loop
    // never has two reads in one buffer. An error, such as the socket being closed, ends the loop.
    s->async_wait(udp::socket::wait_read, [this, s, buf, f](error_code ec) {
      if (ec) return;
      Received r;
      // After 64 datagrams other work on the strand gets its turn; anything left over makes the
      // next wait complete at once.
      for (int i = 0; i < kReadsPerWake && ReadOne(s->native_handle(), r, *buf); ++i) f(r);
      ReadLoop(s, buf, f);
    });
  }

  uint64_t Record(const char* protocol, const Received& r, const std::string& to) {
    // Add overwrites the leading 0 with the real sequence number, which the caller needs for
    // SetIgnored.
    return lan.log_.Add(LanDatagram{0, std::chrono::system_clock::now(), protocol, Text(r.from), to,
                                    r.size, r.data, ""});
  }

  // ---- mDNS

  void OnMdns(const Received& r, DeviceState* only) {
    mdns.received++;
    // Logged before any check, so that malformed and oversized datagrams show up too, with the
    // reason added by Ignore.
    uint64_t seq = Record("mdns", r, only ? only->address + ":5353" : std::string(kMdnsGroup) + ":5353");
    if (r.truncated) return Ignore(mdns, seq, "larger than 9000 bytes");
    auto q = ParseDnsQuery(r.data);
    if (!q) return Ignore(mdns, seq, q.error().Message());
    if (only != nullptr) {
      // A query sent to one device is answered without waiting for more known answers, even with
      // TC set.
      if (!q->questions.empty()) DispatchMdns(std::make_shared<const DnsQuery>(std::move(*q)), r.from, r.ifindex, only);
      return;
    }
    // A querier whose known answers do not fit one message sets TC and
    // sends the rest in messages of known answers only; the devices wait
    // for them before they answer (RFC 6762 section 7.2).
    std::pair<uint32_t, uint16_t> key{r.from.sin_addr.s_addr, r.from.sin_port};
    // 0x0200 is the TC bit of the DNS header's flags.
    bool more = (q->flags & 0x0200) != 0;
    // Take three messages from one sender, the first two with TC set and only the first with a
    // question. The first is held, the second adds its known answers, and the third adds its own
    // and releases the query at once instead of at the timer.
    if (auto it = held.find(key); it != held.end()) {
      if (q->questions.empty()) {
        auto& known = it->second.query->known_answers;
        for (auto& k : q->known_answers) {
          // Known answers past the 4096th are dropped, which bounds what one held query can grow
          // to.
          if (known.size() < kMaxHeldKnown) known.push_back(std::move(k));
        }
        if (!more) Release(key);
        return;
      }
      Release(key);  // a new query begins
    }
    // Known answers with no held query to join have nothing to answer.
    if (q->questions.empty()) return;
    // With 64 queries held already, a further one is answered at once, without the rest of its
    // known answers.
    if (more && held.size() < kMaxHeld) {
      Held h{std::make_shared<DnsQuery>(std::move(*q)), std::make_shared<asio::steady_timer>(group_strand), r.from,
             r.ifindex};
      h.timer->expires_after(RandomDelay(400, 500));
      // The handler shares ownership of the timer, so the timer lives until it fires or is
      // cancelled. A cancelled wait arrives with an error code and releases nothing.
      h.timer->async_wait([this, key, t = h.timer](error_code ec) {
        if (!ec) Release(key);
      });
      held.emplace(key, std::move(h));
      return;
    }
    DispatchMdns(std::make_shared<const DnsQuery>(std::move(*q)), r.from, r.ifindex, nullptr);
  }

  // A query held for the rest of its known answers, on the group's strand.
  struct Held {
    std::shared_ptr<DnsQuery> query;
    std::shared_ptr<asio::steady_timer> timer;
    sockaddr_in from;
    unsigned ifindex;
  };
  static constexpr size_t kMaxHeld = 64, kMaxHeldKnown = 4096;
  std::map<std::pair<uint32_t, uint16_t>, Held> held;

  void Release(std::pair<uint32_t, uint16_t> key) {
    auto it = held.find(key);
    if (it == held.end()) return;
    // Moved out and erased before the dispatch, so the map has room for the sender's next query
    // under the same key.
    Held h = std::move(it->second);
    held.erase(it);
    h.timer->cancel();
    DispatchMdns(std::move(h.query), h.from, h.ifindex, nullptr);
  }

  // Hands a query to one device, or to every device.
  void DispatchMdns(std::shared_ptr<const DnsQuery> query, sockaddr_in from, unsigned ifindex, DeviceState* only) {
    auto one = [this, query, from, ifindex, group = only == nullptr](DeviceState* d) {
      // The query is shared and const, so many strands can read it at the same time without a copy
      // for each device.
      asio::post(d->strand, [this, d, query, from, ifindex, group] { MdnsQuery(*d, *query, from, ifindex, group); });
    };
    if (only != nullptr) {
      one(only);
    } else {
      for (auto& d : devices) one(d.get());
    }
  }

  void Ignore(LanCounters& c, uint64_t seq, const std::string& why) {
    c.ignored++;
    lan.log_.SetIgnored(seq, why);
  }

  // On the device's strand.
  void MdnsQuery(DeviceState& d, const DnsQuery& q, sockaddr_in from, unsigned ifindex, bool group) {
    // Null where Start could not bind this device's sockets.
    if (!d.mdns) return;
    // The identity is asked for at each query, so a change to the device shows in its next answer.
    // A device with no identity, or with mDNS off, stays silent.
    auto id = d.identity();
    if (!id || !id->MdnsOn()) return;
    bool from_mdns_port = ntohs(from.sin_port) == kMdnsPort;
    for (auto& m : MatchMdnsQuery(q, *id)) {
      // A query sent to the device's own address, one from another port
      // than 5353, and one that asks for it is answered by unicast.
      bool unicast = !group || !from_mdns_port || m.question.UnicastResponse();
      MdnsForm form;
      form.multicast = !unicast;
      form.id = q.id;
      form.question = m.question;
      // A query to the group from port 40000 gets a unicast answer in the legacy form. One from
      // port 5353 to the device's own address also gets unicast, but not the legacy form.
      form.legacy = !from_mdns_port;
      std::pair<std::string, unsigned> key{m.service, ifindex};
      if (form.multicast) {
        // One multicast answer per service and interface a second, and none
        // while one waits (RFC 6762 section 6).
        auto last = d.last_multicast.find(key);
        auto interval = std::chrono::milliseconds(id->mdns.multicast_interval_ms);
        // With an interval of 1000 ms and an answer sent at 0, a query at 900 ms counts as rate
        // limited and one at 1000 ms passes.
        if (d.multicast_pending.count(key) ||
            (last != d.last_multicast.end() && SteadyClock::now() - last->second < interval)) {
          mdns.rate_limited++;
          continue;
        }
      }
      // Counts answers still waiting for their delay, so a burst of queries cannot pile up timers
      // without end.
      if (d.pending_mdns >= kMaxPending) {
        mdns.dropped++;
        continue;
      }
      auto bytes = std::make_shared<std::string>(BuildMdnsAnswer(*id, m.service, form));
      sockaddr_in to = form.multicast ? Endpoint(kMdnsGroup, kMdnsPort) : from;
      // A multicast answer goes out where the query came in; a unicast one follows the routing
      // table.
      unsigned via = form.multicast ? ifindex : 0;
      // The count and the key must be set before After, which runs the function at once when the
      // delay is 0. Set later, the key would stay in multicast_pending and block this service on
      // the interface for good.
      d.pending_mdns++;
      if (form.multicast) d.multicast_pending.insert(key);
      After(d, RandomDelay(id->mdns.delay_min_ms, id->mdns.delay_max_ms), [this, &d, bytes, to, via, key, multicast = form.multicast] {
        d.pending_mdns--;
        if (multicast) {
          d.multicast_pending.erase(key);
          // The interval runs from the moment of sending, not from the query.
          d.last_multicast[key] = SteadyClock::now();
        }
        Send(mdns, *d.mdns, *bytes, to, via, mdns.answers);
      });
    }
  }

  template <class F>
  void After(DeviceState& d, std::chrono::milliseconds delay, F f) {
    if (delay.count() <= 0) {
      f();
      return;
    }
    // Captured by its own handler, because destroying the timer would cancel the wait.
    auto t = std::make_shared<asio::steady_timer>(d.strand, delay);
    t->async_wait([t, f](error_code ec) {
      if (!ec) f();
    });
  }

  void Send(LanCounters& c, udp::socket& s, const std::string& bytes, const sockaddr_in& to, unsigned ifindex,
            std::atomic<uint64_t>& sent) {
    // sent is passed apart from c because answers and announcements are counted in different
    // fields, while errors share one per protocol.
    if (SendOne(s.native_handle(), bytes, to, ifindex)) {
      sent++;
    } else {
      c.send_errors++;
    }
  }

  // ---- SSDP

  void OnSsdp(const Received& r, DeviceState* only) {
    ssdp.received++;
    uint64_t seq = Record("ssdp", r, only ? only->address + ":1900" : std::string(kSsdpGroup) + ":1900");
    if (r.truncated) return Ignore(ssdp, seq, "larger than 9000 bytes");
    auto s = ParseSsdpSearch(r.data, only == nullptr);
    if (!s) return Ignore(ssdp, seq, s.error().Message());
    auto search = std::make_shared<const SsdpSearch>(std::move(*s));
    auto one = [this, search, from = r.from, group = only == nullptr](DeviceState* d) {
      asio::post(d->strand, [this, d, search, from, group] { SsdpQuery(*d, *search, from, group); });
    };
    if (only != nullptr) {
      one(only);
    } else {
      for (auto& d : devices) one(d.get());
    }
  }

  udp::socket* SsdpSender(DeviceState& d, const LanIdentity& id) {
    if (id.ssdp.source_port != "own") return d.ssdp.get();
    // Opened once, with port 0 so that the system picks a free one, then reused. If that fails the
    // answer leaves from the SSDP port instead, and the next search tries again.
    if (!d.ssdp_own) {
      auto s = OpenUdp(d.strand, d.address, 0, 2);
      if (!s) {
        Say(Sprintf("%s: SSDP answers from a port of its own: %s", d.address, s.error().Message()));
        return d.ssdp.get();
      }
      d.ssdp_own = std::move(*s);
    }
    return d.ssdp_own.get();
  }

  // On the device's strand.
  void SsdpQuery(DeviceState& d, const SsdpSearch& s, sockaddr_in from, bool group) {
    if (!d.ssdp) return;
    auto id = d.identity();
    if (!id || !id->SsdpOn()) return;
    auto targets = MatchSsdpSearch(s, *id);
    if (targets.empty()) return;
    if (d.pending_ssdp >= kMaxPending) {
      ssdp.dropped++;
      return;
    }
    // A random delay up to MX seconds, bounded by the variant's cap.
    int64_t bound = std::min<int64_t>(int64_t{s.mx.value_or(0)} * 1000, id->ssdp.max_delay_ms);
    if (!group && !s.mx) bound = 0;
    udp::socket* sender = SsdpSender(d, *id);
    d.pending_ssdp++;
    // The matching targets share one delay and one pending count and go out back to back. The
    // identity moves into the handler, so the answers describe the device as it was when the
    // search came.
    After(d, RandomDelay(0, bound), [this, &d, sender, ident = std::move(*id), targets = std::move(targets), from] {
      d.pending_ssdp--;
      auto now = std::chrono::system_clock::now();
      for (const auto& t : targets) Send(ssdp, *sender, BuildSsdpAnswer(ident, t, now), from, 0, ssdp.answers);
    });
  }

  // ---- announcements, on the device's strand

  void AnnounceNow(DeviceState& d, bool automatic, bool mdns_again) {
    if (!lan.options_.multicast) return;
    auto id = d.identity();
    if (!id) return;
    // Automatic announcements obey the announce setting. Requested ones skip it but still need
    // mDNS to be on, and SSDP below works the same way.
    if (d.mdns && id->MdnsOn() && (!automatic || id->mdns.announce)) {
      MdnsForm form;
      for (const auto& service : MdnsServices(*id)) {
        std::string bytes = BuildMdnsAnswer(*id, service, form);
        for (const auto& i : interfaces) {
          Send(mdns, *d.mdns, bytes, Endpoint(kMdnsGroup, kMdnsPort), i.index, mdns.announcements);
        }
      }
      // A responder announces at least twice, a second apart (RFC 6762
      // section 8.3).
      if (mdns_again) {
        DeviceState* dp = &d;
        After(d, std::chrono::seconds(1), [this, dp, automatic] { AnnounceMdnsOnly(*dp, automatic); });
      }
    }
    if (d.ssdp && id->SsdpOn() && (!automatic || id->ssdp.announce)) {
      for (const auto& t : SsdpTargets(*id)) {
        std::string bytes = BuildSsdpNotify(*id, t);
        for (const auto& i : interfaces) {
          Send(ssdp, *d.ssdp, bytes, Endpoint(kSsdpGroup, kSsdpPort), i.index, ssdp.announcements);
        }
      }
    }
  }

  // The second round, a second after AnnounceNow. It reads the identity afresh, so a device whose
  // mDNS was switched off in between sends nothing, and it schedules no further round.
  void AnnounceMdnsOnly(DeviceState& d, bool automatic) {
    auto id = d.identity();
    if (!id || !d.mdns || !id->MdnsOn() || (automatic && !id->mdns.announce)) return;
    MdnsForm form;
    for (const auto& service : MdnsServices(*id)) {
      std::string bytes = BuildMdnsAnswer(*id, service, form);
      for (const auto& i : interfaces) {
        Send(mdns, *d.mdns, bytes, Endpoint(kMdnsGroup, kMdnsPort), i.index, mdns.announcements);
      }
    }
  }

  Result<std::unique_ptr<udp::socket>> OpenGroup(const char* group, uint16_t port) {
    // Bound to the group address itself, the socket receives only what was sent to the group.
    // Datagrams to a device's own address reach that device's socket, which is how the handlers
    // tell the two apart.
    auto s = OpenUdp(group_strand, group, port, 255);
    if (!s) return Unexpected(s.error());
    for (const auto& i : interfaces) {
      ip_mreqn m{};
      inet_pton(AF_INET, group, &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(i.index);
      // Joined by index on each interface. One failure gives up the whole listener, and closing
      // the socket leaves the groups already joined.
      if (::setsockopt((*s)->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        return Err("cannot join %s on %s: %s", group, i.name, std::strerror(errno));
      }
    }
    return s;
  }
};

Lan::Lan(asio::io_context& io, Options options) : impl_(std::make_unique<Impl>(io, *this)), options_(options) {}

// Impl is a complete type here, as destroying it requires.
Lan::~Lan() = default;

void Lan::AddDevice(const std::string& address, asio::any_io_executor strand, IdentitySource identity) {
  auto d = std::make_unique<DeviceState>();
  d->index = impl_->devices.size();
  d->address = address;
  // Must run one handler at a time, since the device's counters and maps have no lock of their
  // own.
  d->strand = std::move(strand);
  d->identity = std::move(identity);
  impl_->devices.push_back(std::move(d));
}

Result<void> Lan::Start() {
  Impl& impl = *impl_;
  for (auto& dp : impl.devices) {
    DeviceState* d = dp.get();
    auto m = OpenUdp(d->strand, d->address, kMdnsPort, 255);
    auto s = OpenUdp(d->strand, d->address, kSsdpPort, 2);
    // Both or neither: one failed bind leaves this device without responders, the socket that did
    // open is closed, and the rest of the fleet goes on.
    if (!m || !s) {
      Say(Sprintf("%s: no discovery responders: %s", d->address, (!m ? m : s).error().Message()));
      continue;
    }
    d->mdns = std::move(*m);
    d->ssdp = std::move(*s);
    // Both loops can share the buffer because their handlers run on the same strand and copy the
    // bytes out before they return.
    auto buf = std::make_shared<std::vector<char>>(kReadBuffer);
    impl.ReadLoop(d->mdns.get(), buf, [&impl, d](const Received& r) { impl.OnMdns(r, d); });
    impl.ReadLoop(d->ssdp.get(), buf, [&impl, d](const Received& r) { impl.OnSsdp(r, d); });
  }
  if (options_.multicast) {
    impl.interfaces = MulticastInterfaces();
    if (impl.interfaces.empty()) Say("no multicast interface in this network namespace: no group listeners");
    if (!impl.interfaces.empty()) {
      auto m = impl.OpenGroup(kMdnsGroup, kMdnsPort);
      // Unlike a device's failed bind, a group listener that cannot be opened ends Start with an
      // error. The devices' own read loops have been started by then.
      if (!m) return Err("mDNS listener: %w", m.error());
      auto s = impl.OpenGroup(kSsdpGroup, kSsdpPort);
      if (!s) return Err("SSDP listener: %w", s.error());
      impl.mdns_group = std::move(*m);
      impl.ssdp_group = std::move(*s);
      auto buf = std::make_shared<std::vector<char>>(kReadBuffer);
      impl.ReadLoop(impl.mdns_group.get(), buf, [&impl](const Received& r) { impl.OnMdns(r, nullptr); });
      impl.ReadLoop(impl.ssdp_group.get(), buf, [&impl](const Received& r) { impl.OnSsdp(r, nullptr); });
      std::vector<std::string> names;
      for (const auto& i : impl.interfaces) names.push_back(i.name);
      Say(Sprintf("mDNS and SSDP group listeners on %s", Join(names, ", ")));
    }
    for (size_t i = 0; i < impl.devices.size(); ++i) {
      DeviceState* d = impl.devices[i].get();
      // Each device draws its own delay between 0 and announce_spread, so a large fleet does not
      // announce in one burst.
      auto t = std::make_shared<asio::steady_timer>(d->strand, RandomDelay(0, options_.announce_spread.count()));
      t->async_wait([t, &impl, d](error_code ec) {
        if (!ec) impl.AnnounceNow(*d, true, true);
      });
    }
  }
  return {};
}

void Lan::Announce(size_t index, bool automatic) {
  if (index >= impl_->devices.size()) return;
  DeviceState* d = impl_->devices[index].get();
  Impl* impl = impl_.get();
  // Posted because the device's state belongs to its strand. The last argument asks for the second
  // mDNS round, so a requested announcement goes out once and an automatic one twice.
  asio::post(d->strand, [impl, d, automatic] { impl->AnnounceNow(*d, automatic, automatic); });
}

nlohmann::ordered_json Lan::Stats() const {
  return {{"multicast", options_.multicast}, {"mdns", impl_->mdns.Json()}, {"ssdp", impl_->ssdp.Json()}};
}

}  // namespace nw::devicesim
