#pragma once
// A device's SSDP side (UPnP device architecture 1.0): reading the
// M-SEARCH requests of peers, the answers and NOTIFY announcements it
// sends, and its UPnP device description document.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devicesim/lan_identity.hpp"
#include "util/error.hpp"

namespace nw::devicesim {

constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr const char* kDescriptionPath = "description.xml";
constexpr size_t kMaxSsdpRequest = 8192;

struct SsdpSearch {
  std::string st;
  std::optional<int> mx;  // seconds
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads an M-SEARCH request. Fails, naming the reason, for other requests
// (NOTIFY), answers, oversized or malformed messages, a MAN other than
// "ssdp:discover", a missing ST, and, for a search sent to the group
// (`multicast`), a missing or malformed MX.
Result<SsdpSearch> ParseSsdpSearch(std::string_view datagram, bool multicast);

// One search target of the device with the USN it answers with.
struct SsdpTarget {
  std::string st;
  std::string usn;
};

std::string SsdpUuid(const LanIdentity& id);
// Root device, the device's UUID, its device type and its service.
std::vector<SsdpTarget> SsdpTargets(const LanIdentity& id);
// The targets that answer a search: for "ssdp:all" every target (or only
// the root device, by variant), else the one whose type the ST names.
std::vector<SsdpTarget> MatchSsdpSearch(const SsdpSearch& s, const LanIdentity& id);

// The URL of the description, on the device's HTTP port (or on the host
// the variant names), and the device's presentation URL.
std::string SsdpLocation(const LanIdentity& id);
std::string PresentationURL(const LanIdentity& id);

// The unicast answer to a search, and the NOTIFY ssdp:alive for a target.
std::string BuildSsdpAnswer(const LanIdentity& id, const SsdpTarget& t, std::chrono::system_clock::time_point now);
std::string BuildSsdpNotify(const LanIdentity& id, const SsdpTarget& t);

// The UPnP device description document.
std::string BuildDescription(const LanIdentity& id);

}  // namespace nw::devicesim
