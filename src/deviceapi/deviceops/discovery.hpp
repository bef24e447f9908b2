#pragma once
// Multicast discovery listeners: sockets on the machine's multicast-capable
// interfaces that hear mDNS (DNS-SD) and SSDP answers and hand each useful
// one to the user as a Candidate through a bounded queue. Trigger sends the
// searches; answers heard at any time, also without a search, are
// delivered.
//
//   auto d = discovery::ListenMDNS(2000);            // "fatal, ..." on failure
//   if (!d) return Unexpected(d.error());
//   (*d)->Trigger();
//   while (auto c = (*d)->Read()) use(*c);           // until Close
//
// One thread reads every socket of a discoverer (poll), so a machine with
// many addresses costs no more threads; the queue is the only hand-over and
// a full queue drops (Dropped counts). Datagrams that do not unpack, that
// answer other services or that are not HTTP responses are ignored and not
// counted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deviceapi/deviceops/errors.hpp"
#include "deviceapi/deviceops/hwaddr.hpp"
#include "host/platform/netif.hpp"
#include "util/error.hpp"

namespace nw::deviceops::discovery {

// Every failure to set up sockets: "fatal, <what failed>".
extern const DetailedError ErrDiscoveryFatal;

inline constexpr std::string_view kMDNSGroupV4 = "224.0.0.251";
inline constexpr std::string_view kMDNSGroupV6 = "ff02::fb";
inline constexpr int kMDNSPort = 5353;
inline constexpr std::string_view kSSDPGroupV4 = "239.255.255.250";
inline constexpr std::string_view kSSDPGroupV6 = "ff0e::c";
inline constexpr int kSSDPPort = 1900;

enum class ServiceType : uint8_t {
  Unknown = 0,
  VexoVideo = 1,
  VexoNVR = 2,
  QuiraHTTP = 3,
  QuiraHTTPS = 4,
};
// "VEXO_Video", "VEXO_NVR", "QUIRA_HTTP", "QUIRA_HTTPS", else "Unknown_Service".
std::string_view EnumName(ServiceType t);
inline std::string String(ServiceType t) { return std::string(EnumName(t)); }

// The service names searched and recognised, in the order of the queries.
const std::vector<std::string_view>& ServiceNames();

struct Candidate {
  util::HardwareAddr HardwareAddr;  // mDNS: TXT "macaddress=" or "sn="
  std::string IP;                   // the sender, IPv4-mapped written as IPv4, no zone
  std::optional<std::string> ServiceURL;  // mDNS: scheme://IP:SRV port ("[v6]:port")
  discovery::ServiceType ServiceType = discovery::ServiceType::Unknown;
  std::string Name;        // mDNS: second word of the instance name; SSDP: "Server"
  std::string Location;    // SSDP: "Location"
  std::string RawMessage;  // the message in text form (informational)

  bool operator==(const Candidate&) const = default;
};

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  // Ends Read, then closes every socket (active first, then passive) and
  // returns the closing failures joined. A second call does nothing.
  virtual Result<void> Close() = 0;
  // Candidates thrown away because the queue was full.
  virtual uint64_t Dropped() const = 0;
  // Waits for the next candidate; none once Close has begun.
  virtual std::optional<Candidate> Read() = 0;
  // Sends the searches from every active socket: how many sockets sent all
  // of theirs, and the failures joined.
  virtual std::pair<int, Result<void>> Trigger() = 0;
  // "address:port" of each active socket (brackets and zone for IPv6).
  virtual std::vector<std::string> ActiveAddresses() const = 0;
};

// Where the interfaces come from; the system's by default.
struct ListenOptions {
  std::function<Result<std::vector<platform::NetInterface>>()> Interfaces{};
};

// Passive IPv4 group sockets (one per interface with IPv4), active sockets
// (one per local address), one reader. A failing constructor leaves no
// socket open.
Result<std::unique_ptr<Discoverer>> ListenMDNS(size_t capacity, ListenOptions options = {});
// Active sockets only: answers come after Trigger.
Result<std::unique_ptr<Discoverer>> ListenSSDP(size_t capacity, ListenOptions options = {});

// Parts, exposed for their tests.

// Up, running, multicast, not point-to-point, no "(dockernat)" in its name
// (any case). Loopback is not excluded.
bool isMulticastInterface(const platform::NetInterface& i);

struct LocalAddr {
  std::string IP;    // text, no zone
  std::string Zone;  // the interface name for link-local addresses
  int InterfaceIndex = 0;
  bool V4 = false;
  std::string Text() const;  // "10.0.0.1", "fe80::1%eth0"
};
// Every address of every qualifying interface, IPv4 first per interface.
std::vector<LocalAddr> localAddrs(const std::vector<platform::NetInterface>& interfaces);

// The four queries, one datagram each: random ID, no flags, one PTR
// question of class 0x8001 (unicast answer asked for), no compression.
Result<std::vector<std::string>> mdnsQueries();
// The search, five lines: "M-SEARCH * HTTP/1.1", "HOST:<dest>",
// "MAN:\"ssdp:discover\"", "ST: ssdp:all", "MX: 1".
std::string ssdpSearch(std::string_view destination);

// Fill `c` (whose IP is set) from one datagram; an error for datagrams to
// ignore ("unknown service", unpack failures, not an HTTP response).
Result<void> mdnsParsePacket(std::string_view datagram, Candidate& c);
Result<void> ssdpParsePacket(std::string_view datagram, Candidate& c);

}  // namespace nw::deviceops::discovery
