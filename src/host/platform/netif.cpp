#include "host/platform/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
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
      int prefix = 0;
      if (a->ifa_netmask)
        for (uint8_t m : reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr) prefix += std::popcount(m);
      ni.IPv6Prefix.push_back(prefix);
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [name, ni] : by_name) out.push_back(std::move(ni));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

std::vector<std::string> PrefixAddresses(const NetInterface& ni) {
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (const auto& [addr, mask] : ni.IPv4) {
    in_addr a{htonl(addr)};
    if (::inet_ntop(AF_INET, &a, text, sizeof text)) out.push_back(Sprintf("%s/%d", text, std::popcount(mask)));
  }
  for (size_t i = 0; i < ni.IPv6.size(); ++i) {
    in6_addr a{};
    std::copy(ni.IPv6[i].begin(), ni.IPv6[i].end(), a.s6_addr);
    int prefix = i < ni.IPv6Prefix.size() ? ni.IPv6Prefix[i] : 128;
    if (::inet_ntop(AF_INET6, &a, text, sizeof text)) out.push_back(Sprintf("%s/%d", text, prefix));
  }
  return out;
}

}  // namespace nw::platform
