/*
 * Finds devices on the local networks by multicast DNS. Discover starts two listeners per local
 * address, and each one opens a socket, sends the four service queries in rounds and listens for a
 * fixed window. Each datagram received goes through parsePacket, which rejects whatever does not
 * have the expected answer layout, and then through handlePacketRoutine, which picks an address
 * and hands a device to the callback. Devices are reported as their answers arrive, while the
 * first listener error is kept and returned after all listeners have ended.
 */
#include "inventory/discovery/bonjour.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "host/network/discovery_socket.hpp"
#include "host/network/network.hpp"
#include "inventory/discovery/listener.hpp"
#include "util/group.hpp"

namespace nw::discovery::bonjour {

namespace {

using namespace std::chrono_literals;

// The window has to outlast the probes: four rounds with three pauses of 500 ms make 6 s, which
// leaves about 1 s for answers to the last queries.
constexpr Nanos kWindow = 7s;
constexpr Nanos kProbePause = 500ms;
constexpr int kRounds = 4;
// Also guarantees that the 12 header bytes exist, so parsePacket can read them without further
// checks.
constexpr size_t kMinimumAnswer = 50;
constexpr int kMaxAdditional = 20;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSRV = 33;

// Writes each label as a length byte and its text, so "_tcp" takes 5 bytes. The query for
// "_quira-https" is 12 + 13 + 5 + 6 + 1 + 4 = 41 bytes long. The binary literals carry explicit
// lengths because they contain zero bytes, where a plain C string would end.
std::string MakeQuery(std::initializer_list<std::string_view> labels) {
  // ID 0, flags 0, one question, no other records.
  std::string q("\0\0\0\0\0\x01\0\0\0\0\0\0", 12);
  for (std::string_view l : labels) {
    q += static_cast<char>(l.size());
    q += l;
  }
  q += '\0';
  q += std::string_view("\0\x0c\0\x01", 4);  // PTR, IN
  return q;
}

// Bounds-checked reads of one datagram: every read past its end rejects it.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  size_t size() const { return d_.size(); }
  // True when `n` bytes from `pos` lie inside the datagram.
  bool Has(size_t pos, size_t n) const { return pos <= d_.size() && n <= d_.size() - pos; }
  // Does no bounds check of its own, unlike U16, so callers must first establish the range with
  // Has or a size check. The cast keeps bytes from 0x80 up from turning negative where char is
  // signed.
  uint8_t At(size_t pos) const { return static_cast<uint8_t>(d_[pos]); }
  std::optional<uint16_t> U16(size_t pos) const {
    if (!Has(pos, 2)) return std::nullopt;
    // DNS numbers have the high byte first: 0x00 0x21 reads as 33, the SRV type.
    return static_cast<uint16_t>(At(pos) << 8 | At(pos + 1));
  }
  std::string_view Sub(size_t pos, size_t n) const { return d_.substr(pos, n); }

 private:
  std::string_view d_;
};

struct Name {
  std::string text;
  size_t next = 0;  // where the field after the name starts
};

// Labels joined without separators, up to a zero byte or a compression
// pointer (two top bits set; the pointer is not followed and the name ends
// there). A length of 0x40 to 0xBF (no label is longer than 63 bytes) or a
// label past the end rejects the datagram.
std::optional<Name> parseStringWithUnknownLength(const Bytes& d, size_t pos) {
  Name n;
  for (;;) {
    if (!d.Has(pos, 1)) return std::nullopt;
    uint8_t b = d.At(pos);
    if (b == 0) {
      n.next = pos + 1;
      return n;
    }
    if (b >= 0xC0) {
      // A pointer takes two bytes and ends the name, so the next field starts right after it. This
      // may lie past the end of the datagram, which the checked read of that field then catches.
      // Since pointers are not followed, pointers that form a loop cannot trap this code.
      n.next = pos + 2;
      return n;
    }
    if (b >= 0x40) return std::nullopt;
    if (!d.Has(pos + 1, b)) return std::nullopt;
    std::string_view label = d.Sub(pos + 1, b);
    // Only the kept text is cut at a 0xC0 byte; the position still moves by the full label length,
    // so the next label is read from the right place.
    n.text.append(label.substr(0, label.find('\xC0')));
    pos += 1 + size_t{b};
  }
}

// Searches for a substring because the parsed names are joined with the labels after them, as in
// "_vexo-video_tcplocal". "quira-http" also matches the "quira-https" service.
bool checkValidService(std::string_view name) {
  return name.find("vexo-video") != std::string_view::npos || name.find("vexo-nvr") != std::string_view::npos ||
         name.find("quira-http") != std::string_view::npos;
}

// The TXT record whose TYPE is at `t`: the serial from its first string
// carrying "sn=" or "macaddress=" (empty without one), and where the next
// record starts.
std::optional<size_t> parseTypeTXTForMac(const Bytes& d, size_t t, std::string& mac) {
  // From TYPE, a record holds 2 bytes of type, 2 of class, 4 of TTL and 2 of data length, so the
  // length is at offset 8 and the data at 10. The other record readers use the same offsets.
  auto rdlength = d.U16(t + 8);
  if (!rdlength || !d.Has(t + 10, *rdlength)) return std::nullopt;
  size_t end = t + 10 + *rdlength;
  size_t pos = t + 10;
  while (pos < end) {
    uint8_t n = d.At(pos);
    if (!d.Has(pos + 1, n)) return std::nullopt;
    std::string_view s = d.Sub(pos + 1, n);
    if (s.find("sn=") != std::string_view::npos) {
      mac = std::string(s.substr(3));
      // Returns the end of the whole record, so strings after the serial are skipped and the
      // caller lands on the next record.
      return end;
    }
    if (s.find("macaddress=") != std::string_view::npos) {
      mac = std::string(s.substr(11));
      return end;
    }
    pos += 1 + size_t{n};
  }
  mac.clear();
  return pos;
}

std::string parseTypeA(const Bytes& d, size_t t) {
  return std::to_string(d.At(t + 10)) + "." + std::to_string(d.At(t + 11)) + "." + std::to_string(d.At(t + 12)) +
         "." + std::to_string(d.At(t + 13));
}

Error Rejected(std::string_view why) { return Errorf("not a device answer: %s", why); }

// Captures the model in front of a 12-digit upper-case hexadecimal suffix: "VEXO M30 -
// 0A1B2C3D4E5F" gives "VEXO M30". The pattern is compiled once and shared by later calls.
const RE2& ModelNamePattern() {
  static const RE2 re("^(VEXO .+) - [A-F0-9]{12}$", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // names are bytes, not always UTF-8
    o.set_log_errors(false);
    return o;
  }());
  return re;
}

// Takes the queries by position, so reordering Queries changes which one goes without a pause.
std::vector<Probe> BonjourProbes() {
  const auto& q = Queries();
  std::vector<Probe> out;
  for (int round = 0; round < kRounds; ++round) {
    out.push_back({kProbePause, "Bonjour " + std::string(q[0].name), std::string(q[0].bytes)});
    out.push_back({kProbePause, "Bonjour " + std::string(q[1].name), std::string(q[1].bytes)});
    out.push_back({kProbePause, "Bonjour " + std::string(q[2].name), std::string(q[2].bytes)});
    out.push_back({Nanos::zero(), "Bonjour " + std::string(q[3].name), std::string(q[3].bytes)});
  }
  return out;
}

}  // namespace

const std::array<Query, 4>& Queries() {
  static const std::string https = MakeQuery({"_quira-https", "_tcp", "local"});
  static const std::string http = MakeQuery({"_quira-http", "_tcp", "local"});
  static const std::string video = MakeQuery({"_vexo-video", "_tcp", "local"});
  static const std::string nvr = MakeQuery({"_vexo-nvr", "_tcp", "local"});
  static const std::array<Query, 4> queries{{{"vexoHTTPSRequestPacket", https},
                                             {"vexoHTTPRequestPacket", http},
                                             {"vexoVideoRequestPacket", video},
                                             {"vexoNvrRequestPacket", nvr}}};
  return queries;
}

Result<packet> parsePacket(std::string_view datagram, std::string_view sender) {
  Bytes d(datagram);
  if (d.size() < kMinimumAnswer) return Unexpected(Rejected("shorter than 50 bytes"));
  if (d.At(0) != 0 || d.At(1) != 0) return Unexpected(Rejected("ID is not 0"));
  // 0x84 is the response bit (0x80) plus the authoritative bit (0x04). Requiring the exact value
  // also rejects truncated answers and other opcodes, and the zero in the next byte means no error
  // code.
  if (d.At(2) != 0x84 || d.At(3) != 0) return Unexpected(Rejected("not an authoritative answer without error"));
  uint16_t qdcount = *d.U16(4);
  if (qdcount > 1) return Unexpected(Rejected("more than one question"));
  if (*d.U16(6) != 1) return Unexpected(Rejected("not exactly one answer"));
  if (d.At(8) != 0 || d.At(9) != 0) return Unexpected(Rejected("authority records"));
  uint16_t arcount = *d.U16(10);
  if (arcount < 1 || arcount > kMaxAdditional) return Unexpected(Rejected("not 1 to 20 additional records"));

  packet p;
  size_t pos = 12;
  if (qdcount == 1) {
    auto q = parseStringWithUnknownLength(d, 12);
    if (!q) return Unexpected(Rejected("bad question name"));
    auto qtype = d.U16(q->next);
    if (!qtype || *qtype != kTypePTR) return Unexpected(Rejected("question is not PTR"));
    // Steps over the question's type and class, 2 bytes each.
    pos = q->next + 4;
    if (!q->text.empty()) {
      if (!checkValidService(q->text)) return Unexpected(Rejected("question for another service"));
      p.service = std::move(q->text);
    }
  }

  // The answer: one PTR record whose data begins with the instance label.
  auto owner = parseStringWithUnknownLength(d, pos);
  if (!owner) return Unexpected(Rejected("bad answer name"));
  // An owner name that is only a compression pointer has no text here. The service taken from the
  // question then stands.
  if (!owner->text.empty()) {
    if (!checkValidService(owner->text)) return Unexpected(Rejected("answer for another service"));
    p.service = std::move(owner->text);
  }
  size_t t = owner->next;
  auto type = d.U16(t);
  if (!type || *type != kTypePTR) return Unexpected(Rejected("answer is not PTR"));
  auto rdlength = d.U16(t + 8);
  if (!rdlength || !d.Has(t + 10, 1)) return Unexpected(Rejected("truncated answer"));
  uint8_t l = d.At(t + 10);
  if (!d.Has(t + 11, l)) return Unexpected(Rejected("instance name past the end"));
  p.name = std::string(d.Sub(t + 11, l));
  // Moves by the record's data length, not the label's, because a pointer or more labels may
  // follow the instance label. With a 24-byte label and a 2-byte pointer the data is 1 + 24 + 2 =
  // 27 bytes.
  pos = t + 10 + *rdlength;

  for (int i = 0; i < arcount; ++i) {
    auto n = parseStringWithUnknownLength(d, pos);
    if (!n) return Unexpected(Rejected("bad record name"));
    // A record's own name serves only as a fallback for an empty instance label.
    if (!n->text.empty() && p.name.empty()) p.name = std::move(n->text);
    t = n->next;
    auto rtype = d.U16(t);
    if (!rtype) return Unexpected(Rejected("truncated record"));
    if (*rtype == kTypeSRV) {
      auto len = d.U16(t + 8);
      if (!len || !d.Has(t + 10, *len)) return Unexpected(Rejected("SRV record past the end"));
      // SRV data starts with priority and weight, 2 bytes each, so the port is at offset 14. It
      // counts as the HTTPS port only for the "quira-https" service; for the others it becomes the
      // HTTP port.
      auto port = d.U16(t + 14);
      if (!port) return Unexpected(Rejected("SRV record past the end"));
      (p.service.find("quira-https") != std::string::npos ? p.httpsPort : p.httpPort) = *port;
      pos = t + 10 + *len;
    } else if (*rtype == kTypeTXT) {
      auto next = parseTypeTXTForMac(d, t, p.mac);
      if (!next) return Unexpected(Rejected("TXT record past the end"));
      pos = *next;
    } else if (*rtype == kTypeA) {
      if (!d.Has(t, 14)) return Unexpected(Rejected("A record past the end"));
      p.addresses.push_back(parseTypeA(d, t));
      pos = t + 14;
    } else if (*rtype == kTypeAAAA) {
      auto len = d.U16(t + 8);
      if (!len || !d.Has(t + 10, *len)) return Unexpected(Rejected("AAAA record past the end"));
      // IPv6 addresses are stepped over, not collected, so `addresses` holds only IPv4 texts.
      pos = t + 10 + *len;
    } else {
      break;  // another kind of record: what was read so far stands
    }
  }
  p.source = std::string(SenderAddress(sender));
  return p;
}

std::string friendlyNameToModelName(std::string_view instanceName) {
  std::string model;
  if (!RE2::PartialMatch(instanceName, ModelNamePattern(), &model)) return "";
  return model;
}

void handlePacketRoutine(const packet& p, const DiscoverCallback& callback) {
  // A nameless answer is accepted only if the sender's address is among the addresses it
  // announces.
  if (p.name.empty() && std::find(p.addresses.begin(), p.addresses.end(), p.source) == p.addresses.end()) return;
  std::string ip;
  auto consider = [&](const std::string& a) {
    if (!a.starts_with("169.254.")) ip = a;
  };
  consider(p.source);
  for (const auto& a : p.addresses) consider(a);
  callback(DiscoveredDevice{
      .Serial = p.mac,
      .IP = ip,
      .HTTPPort = p.httpPort,
      .HTTPSPort = p.httpsPort,
      .Protocol = std::string(protocol::Bonjour),
      .DeviceType = std::string(kDeviceTypeVexo),
      .ModelName = friendlyNameToModelName(p.name),
  });
}

Discoverer::Discoverer(Options options) : options_(std::move(options)) {
  // Fills in the defaults once, so the other methods can use both options without checking them.
  if (!options_.Time) options_.Time = SystemTime();
  if (!options_.LocalAddresses) options_.LocalAddresses = [] { return network::LocalAddresses(); };
}

Result<void> Discoverer::Discover(const Context& ctx, const DiscoverCallback& callback) const {
  std::mutex mu;
  std::optional<Error> first;
  // Takes both failures to start a listener and failures of a running one. The lock covers only
  // `first`; the callback is called outside it.
  auto record = [&](const Result<void>& r) {
    if (r) return;
    std::lock_guard l(mu);
    if (!first) first = r.error();
  };
  {
    Group listeners;
    for (const std::string& address : options_.LocalAddresses()) {
      // One listener on a port of its own, whose queries are answered by
      // unicast, and one on the group, whose queries (from 5353) are
      // answered by multicast.
      record(listeners.Go(ctx, "bonjour", [&, address](const Context& c) {
        record(discoverOnInterface(c, address, address, 0, callback));
      }));
      record(listeners.Go(ctx, "bonjour-group", [&, address](const Context& c) {
        record(discoverOnInterface(c, std::string(kGroup), address, kPort, callback));
      }));
    }
    // The listeners hold references to the mutex, `first` and `record`, so they must end before
    // this function returns. `address` is captured by copy because the loop variable changes with
    // each pass.
    listeners.Wait();
  }
  if (first) return Unexpected(*first);
  return {};
}

Result<void> Discoverer::discoverOnInterface(const Context& ctx, const std::string& listenAddress,
                                             const std::string& interfaceAddress, int port,
                                             const DiscoverCallback& callback) const {
  auto opened = network::DiscoverySocket::NewDiscoverySocket(listenAddress, interfaceAddress, port);
  if (!opened) return Unexpected(opened.error());
  std::shared_ptr<network::DiscoverySocket> socket = std::move(*opened);
  Window w{.time = *options_.Time,
           .length = kWindow,
           .destination = std::string(kGroup),
           .port = kPort,
           .probes = BonjourProbes()};
  return RunWindow(ctx, socket, w, [&](const Context&, std::string_view data, const std::string& sender) {
    // A datagram that does not parse is dropped without an error, so unrelated traffic on the
    // group does not end the window.
    if (auto p = parsePacket(data, sender)) handlePacketRoutine(*p, callback);
  });
}

}  // namespace nw::discovery::bonjour
