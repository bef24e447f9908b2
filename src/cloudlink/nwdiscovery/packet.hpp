#pragma once
// The LAN announcement protocol: IPv4 UDP multicast to 239.255.255.21:6801,
// one JSON object per datagram (no line break at the end), "pt" giving its
// kind. A host asks with the 17-byte discover packet {"pt":"discover"}; a
// nodeward tells who it is with an announce packet, whose members follow in
// a fixed order and are left out when empty, zero or false ("pt" and
// "nwtime" always stay).
//
//   if (nwdiscovery::IsDiscoverRequest(datagram)) ...
//   auto text = nwdiscovery::EncodeAnnouncePacket(site->GetAnnounceInfo(), 37080, time->Now());

#include <string>
#include <string_view>

#include "cloudlink/site/handler.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace nw::nwdiscovery {

inline constexpr const char* kMulticastAddress = "239.255.255.21";
inline constexpr int kMulticastPort = 6801;
inline constexpr int kMulticastTTL = 31;
// Receivers read datagrams into a buffer of this size.
inline constexpr size_t kReadBufferSize = 2048;
inline constexpr std::string_view kDiscoverPacket = R"({"pt":"discover"})";
inline constexpr std::string_view kPacketTypeAnnounce = "announce";
inline constexpr std::string_view kPacketTypeDiscover = "discover";

// What a provider gives the announcer; each field goes to the packet member
// of the same name.
using AnnounceInfo = site::AnnounceInfo;

// True when the datagram begins with exactly the 17 discover bytes; what
// follows them is ignored.
bool IsDiscoverRequest(std::string_view datagram);

// The announcer's local time as RFC 3339 with the zone offset and whole
// seconds ("2025-03-01T14:05:09+01:00").
std::string NwTime(TimePoint t);

// The announce packet of `info`, with "discoverport" the announcer's
// HTTP-discovery port and "nwtime" the local time `now`, members in the
// protocol's order, without spaces.
std::string EncodeAnnouncePacket(const AnnounceInfo& info, int discoverPort, TimePoint now);

// A packet as a receiver reads it: every member of the protocol, absent
// ones empty or zero.
struct AnnouncePacket {
  std::string PacketType;
  std::string ID;
  std::string Name;
  std::string Version;
  int64_t APIPort = 0;
  std::string OrgID;
  std::string OrgName;
  std::string NwTime;
  int64_t DiscoverPort = 0;
  int64_t KelPort = 0;
  bool CloudConnected = false;
  std::string GQLVersion;
};

// Reads a datagram of another host: one JSON object; members of another
// type than the protocol's are an error, unknown members and nulls are
// skipped.
Result<AnnouncePacket> DecodeAnnouncePacket(std::string_view datagram);

}  // namespace nw::nwdiscovery

namespace nw::fmtx {
template <>
struct Printer<nwdiscovery::AnnouncePacket> {
  static void Print(std::string& out, const Spec& spec, const nwdiscovery::AnnouncePacket& p);
};
}  // namespace nw::fmtx
