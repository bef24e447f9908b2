#include "platform/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "util/files.hpp"
#include "util/format.hpp"

namespace nw::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Err("route ip+net: netlinkrib: %s", ErrnoText(errno));
  std::map<std::string, NetInterface> by_name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& ni = by_name[a->ifa_name];
    ni.Name = a->ifa_name;
    ni.Flags = a->ifa_flags;
    if (ni.Index == 0) ni.Index = static_cast<int>(::if_nametoindex(a->ifa_name));
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      ni.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      uint32_t mask = a->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr) : 0;
      ni.IPv4.emplace_back(addr, mask);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b;
      std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, b.begin());
      ni.IPv6.push_back(b);
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [name, ni] : by_name) out.push_back(std::move(ni));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace nw::platform
