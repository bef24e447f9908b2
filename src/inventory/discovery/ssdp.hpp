#pragma once
// SSDP discovery: on every local IPv4 address a listener sends the search
// for the Vexo basic service twelve times and listens seven seconds; each
// answer (or announcement) that names a description (USN and LOCATION) on
// its own sender is fetched, read (ssdp_description.hpp) and reported with
// Protocol "SSDP".
//
// Answers are outside input from any host of the LAN: a description is
// fetched only from the host that sent the answer, over http or https,
// within 10 s and 256 KiB, by at most 200 handlers at a time; Discover
// waits for them, so no report comes after it has returned.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/http.hpp"
#include "inventory/discovery/discovered_device.hpp"
#include "inventory/discovery/ssdp_description.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::discovery::ssdp {

inline constexpr std::string_view kGroup = "239.255.255.250";
inline constexpr int kPort = 1900;

// The 121-byte M-SEARCH for "urn:vexo-com:service:BasicService:1".
std::string_view SearchMessage();

// One header line of an answer: the key as received, the value trimmed.
struct headerType {
  std::string key;
  std::string value;
  bool operator==(const headerType&) const = default;
};

// The header lines after the first line, up to the first empty one; a
// line without ":" is "invalid line while parsing HTTP headers: <line>".
Result<std::vector<headerType>> parseHTTPUHeaders(std::string_view datagram);

// The first steps of a packet handler: the LOCATION of a search answer or
// announcement from `sender` ("address:port"), or none, with the DEBUG
// line that says why where there is one.
std::optional<std::string> locationOf(std::string_view datagram, std::string_view sender);

// Whether a LOCATION may be fetched: an http or https URL whose host is the
// sender's own address.
Result<void> checkLocation(std::string_view location, std::string_view senderAddress);

// IP and HTTP port of a report: the presentation URL's host when it is the
// sender's IPv4 address, else the sender's address; the URL's port, or 80.
std::pair<std::string, int> addressAndPort(std::string_view presentationURL, std::string_view sender);

// The description fetch: no proxy, 5 s to connect, 10 s for the answer's
// head and overall, 16384 bytes of head; redirects are not followed.
httpclient::Client DescriptionClient();
inline constexpr size_t kMaxDescriptionBytes = 256 * 1024;

struct Options {
  TimeSourcePtr Time = SystemTime();
  std::function<std::vector<std::string>()> LocalAddresses{};
  // Made with DescriptionClient() when absent.
  std::optional<httpclient::Client> Client{};
};

class Discoverer {
 public:
  explicit Discoverer(Options options = {});

  // Listens on every local address for the seven-second window (ended
  // early by `ctx`), then waits for the packet handlers (at most 10 s
  // more). Returns the first failure to open a socket.
  Result<void> Discover(const Context& ctx, const DiscoverCallback& callback) const;

  // One packet handler: reads the datagram, fetches and reads the
  // description, reports the device.
  void parseUDPPacket(const Context& ctx, std::string_view datagram, const std::string& sender,
                      const DiscoverCallback& callback) const;

  // The description at `location`, with its failure logged.
  Result<xmlDevice> getXMLUsingHTTP(const Context& ctx, const std::string& location) const;

 private:
  struct Handlers;
  Result<void> discoverOnInterface(const Context& ctx, const std::string& address, Handlers& handlers,
                                   const DiscoverCallback& callback) const;

  Options options_;
  httpclient::Client client_;
};

}  // namespace nw::discovery::ssdp
