#pragma once
// Which network interfaces take part in LAN discovery, their addresses, and
// small network helpers (port checks, host and port of a URL).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/platform/netif.hpp"
#include "util/error.hpp"

namespace nw::network {

// The raw listing of the system (name, index, flags, hardware address, IPv4
// and IPv6 addresses), in the system's order.
using Interface = platform::NetInterface;
inline Result<std::vector<Interface>> SystemInterfaces() { return platform::ListInterfaces(); }

// Up, multicast-capable, not point-to-point, no "(dockernat)" in its name
// (any case), and at least one address that is neither unspecified nor
// link-local (unicast or multicast). Checked in that order.
bool IsSuitable(const Interface& i);
std::vector<Interface> SuitableInterfaces(const std::vector<Interface>& all);

// The suitable interfaces of the system; an empty list and the error when
// the system cannot list them.
Result<std::vector<Interface>> Interfaces();

// The IPv4 addresses of the suitable interfaces as dotted text, interface by
// interface. Errors yield fewer addresses.
std::vector<std::string> LocalAddresses();

// "%s %-15s %s": hardware address, name (cut to 14 characters when longer
// than 15) and the IPv4 addresses as "192.168.1.20/24(255.255.255.0)"
// joined by ",".
std::string InterfaceText(const Interface& i);
std::vector<std::string> InterfaceTexts();

// Go's text of an interface for log lines:
// "{Index:2 MTU:1500 Name:eth0 HardwareAddr:aa:bb:cc:dd:ee:ff Flags:up|broadcast|multicast}".
std::string InterfaceDescription(const Interface& i);

// True when the text begins with "169.254.".
bool IsLinkLocal(std::string_view address);

// "%d.%d.%d.%d" of a host-order IPv4 address.
std::string IPv4Text(uint32_t a);

bool IsTCPPortFree(int port);
// Listens on `address` ("host:port", ":port" for all addresses) and closes
// it again. An address that cannot be resolved is a raise.
bool IsTCPAddressFree(const std::string& address);

// Host (no brackets) and port of a URL; ("0.0.0.0", 0) when it does not
// parse; without a port 443 for "https" (any case), else 80.
std::pair<std::string, int> ParseURIHostAndPort(std::string_view uri);
// ParseURIHostAndPort of "http://" + address.
std::pair<std::string, int> ParseAddressHostAndPort(std::string_view address);

}  // namespace nw::network
