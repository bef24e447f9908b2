// Datagrams that any host of the LAN may send to the Bonjour listeners. The
// reader must reject or read each without reading past it; what it reads
// holds together.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inventory/discovery/bonjour.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  auto p = nw::discovery::bonjour::parsePacket(d, "192.168.1.20:5353");
  if (!p) return 0;
  if (size < 50 || p->source != "192.168.1.20") std::abort();
  if (p->httpPort < 0 || p->httpPort > 65535 || p->httpsPort < 0 || p->httpsPort > 65535) std::abort();
  if (p->name.size() > size || p->mac.size() > size || p->service.size() > size) std::abort();
  for (const auto& a : p->addresses)
    if (a.size() < 7 || a.size() > 15) std::abort();
  nw::discovery::bonjour::handlePacketRoutine(*p, [&](nw::discovery::DiscoveredDevice r) {
    if (r.Protocol != "Bonjour" || r.Serial != p->mac) std::abort();
  });
  return 0;
}
