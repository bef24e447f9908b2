#pragma once
// Bonjour discovery: devices that announce the Quira and Vexo services over
// multicast DNS. On every local IPv4 address two listeners (one on a port
// of their own, one on the mDNS group) send four PTR queries four times and
// listen seven seconds; every answer of the one shape devices send (one PTR
// answer followed by SRV, TXT, A and AAAA records) is read by the strict
// reader below and reported with Protocol "Bonjour".
//
// The reader is our own and byte-exact on purpose: it takes only the shape
// the devices write, and rejects everything else (wrong header, foreign
// services, truncated records) without reading past the datagram.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/discovery/discovered_device.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::discovery::bonjour {

inline constexpr std::string_view kGroup = "224.0.0.251";
inline constexpr int kPort = 5353;

// One of the four queries: its name in log lines and its bytes.
struct Query {
  std::string_view name;
  std::string_view bytes;
};
// HTTPS (41 bytes), HTTP (40), video (40), NVR (38): ID 0, one PTR
// question of class IN with the unicast-response bit clear.
const std::array<Query, 4>& Queries();

// What the reader takes from one answer datagram.
struct packet {
  std::string mac{};      // the serial of the last TXT record read
  std::string name{};     // the instance name
  std::string service{};  // the service name, labels joined without dots
  std::string source{};   // the sender's address
  std::vector<std::string> addresses{};  // of the A records, in order
  int httpPort = 0;
  int httpsPort = 0;

  bool operator==(const packet&) const = default;
};

// Reads one datagram from `sender` ("address:port"); a datagram of another
// shape is an error saying why.
Result<packet> parsePacket(std::string_view datagram, std::string_view sender);

// "VEXO P7101 - 0A1B2C3D4E5F" -> "VEXO P7101"; empty when the name has
// another form.
std::string friendlyNameToModelName(std::string_view instanceName);

// Reports an accepted datagram (or drops one that names no instance and
// does not come from one of its own addresses).
void handlePacketRoutine(const packet& p, const DiscoverCallback& callback);

struct Options {
  TimeSourcePtr Time = SystemTime();
  // The local IPv4 addresses to listen on.
  std::function<std::vector<std::string>()> LocalAddresses{};
};

class Discoverer {
 public:
  explicit Discoverer(Options options = {});

  // Listens on every local address for the seven-second window (ended
  // early by `ctx`) and reports each accepted answer. Returns the first
  // failure to open a socket, after every listener has ended.
  Result<void> Discover(const Context& ctx, const DiscoverCallback& callback) const;

 private:
  Result<void> discoverOnInterface(const Context& ctx, const std::string& listenAddress,
                                   const std::string& interfaceAddress, int port,
                                   const DiscoverCallback& callback) const;
  Options options_;
};

}  // namespace nw::discovery::bonjour
