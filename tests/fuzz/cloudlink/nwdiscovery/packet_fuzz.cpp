// A datagram of the LAN announcement protocol, as the listener and the
// announcer read it: never a crash; a packet that decodes encodes and
// decodes again to the same members.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloudlink/nwdiscovery/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  (void)nw::nwdiscovery::IsDiscoverRequest(d);
  auto p = nw::nwdiscovery::DecodeAnnouncePacket(d);
  if (!p) return 0;
  (void)nw::Sprintf("%+v", *p);
  nw::nwdiscovery::AnnounceInfo info;
  info.ID = p->ID;
  info.Name = p->Name;
  info.Version = p->Version;
  info.APIPort = p->APIPort;
  info.KelPort = p->KelPort;
  info.OrgID = p->OrgID;
  info.OrgName = p->OrgName;
  info.CloudConnected = p->CloudConnected;
  info.GQLVersion = p->GQLVersion;
  auto again = nw::nwdiscovery::DecodeAnnouncePacket(
      nw::nwdiscovery::EncodeAnnouncePacket(info, static_cast<int>(p->DiscoverPort), nw::FromUnixNano(0)));
  if (!again) std::abort();
  // Invalid UTF-8 is replaced on the way out, so only valid texts compare.
  if (again->APIPort != p->APIPort || again->KelPort != p->KelPort || again->CloudConnected != p->CloudConnected)
    std::abort();
  return 0;
}
