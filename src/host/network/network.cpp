#include "host/network/network.hpp"

#include <curl/curl.h>
#include <net/if.h>

#include <bit>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::network {

namespace asio = boost::asio;

namespace {

bool UsefulIPv4(uint32_t a) {
  if (a == 0) return false;                            // unspecified
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
  if ((a & 0xFFFFFF00u) == 0xE0000000u) return false;  // 224.0.0.0/24
  return true;
}

bool UsefulIPv6(const std::array<uint8_t, 16>& a) {
  bool zero = true;
  for (uint8_t b : a) zero = zero && b == 0;
  if (zero) return false;                                  // ::
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (a[0] == 0xff && (a[1] & 0x0f) == 0x02) return false;  // ff02::/16 link-local multicast
  // The IPv4-mapped form is judged as IPv4.
  bool mapped = a[10] == 0xff && a[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  if (mapped) return UsefulIPv4(uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 | uint32_t{a[14]} << 8 | a[15]);
  return true;
}

std::string HardwareText(const std::vector<uint8_t>& hw, bool upper) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out += ':';
    out += Sprintf(upper ? "%02X" : "%02x", hw[i]);
  }
  return out;
}

int MTU(const std::string& name) {
  std::ifstream f("/sys/class/net/" + name + "/mtu");
  int mtu = 0;
  f >> mtu;
  return mtu;
}

}  // namespace

std::string IPv4Text(uint32_t a) { return Sprintf("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

bool IsSuitable(const Interface& i) {
  if (!(i.Flags & IFF_UP)) return false;
  if (!(i.Flags & IFF_MULTICAST)) return false;
  if (i.Flags & IFF_POINTOPOINT) return false;
  if (ToLower(i.Name).find("(dockernat)") != std::string::npos) return false;
  for (auto& [addr, mask] : i.IPv4)
    if (UsefulIPv4(addr)) return true;
  for (auto& a : i.IPv6)
    if (UsefulIPv6(a)) return true;
  return false;
}

std::vector<Interface> SuitableInterfaces(const std::vector<Interface>& all) {
  std::vector<Interface> out;
  for (auto& i : all)
    if (IsSuitable(i)) out.push_back(i);
  return out;
}

Result<std::vector<Interface>> Interfaces() {
  auto all = SystemInterfaces();
  if (!all) return Unexpected(all.error());
  return SuitableInterfaces(*all);
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  auto ifs = Interfaces();
  if (!ifs) return out;
  for (auto& i : *ifs)
    for (auto& [addr, mask] : i.IPv4) out.push_back(IPv4Text(addr));
  return out;
}

std::string InterfaceText(const Interface& i) {
  std::string name = i.Name.size() > 15 ? i.Name.substr(0, 14) : i.Name;
  std::vector<std::string> addrs;
  for (auto& [addr, mask] : i.IPv4)
    addrs.push_back(Sprintf("%s/%d(%s)", IPv4Text(addr), std::popcount(mask), IPv4Text(mask)));
  return Sprintf("%s %-15s %s", HardwareText(i.HardwareAddr, true), name, Join(addrs, ","));
}

std::vector<std::string> InterfaceTexts() {
  std::vector<std::string> out;
  auto ifs = Interfaces();
  if (!ifs) return out;
  for (auto& i : *ifs) out.push_back(InterfaceText(i));
  return out;
}

std::string InterfaceDescription(const Interface& i) {
  static const std::pair<unsigned, const char*> kFlags[] = {{IFF_UP, "up"},
                                                            {IFF_BROADCAST, "broadcast"},
                                                            {IFF_LOOPBACK, "loopback"},
                                                            {IFF_POINTOPOINT, "pointtopoint"},
                                                            {IFF_MULTICAST, "multicast"},
                                                            {IFF_RUNNING, "running"}};
  std::vector<std::string> flags;
  for (auto& [bit, name] : kFlags)
    if (i.Flags & bit) flags.emplace_back(name);
  return Sprintf("{Index:%d MTU:%d Name:%s HardwareAddr:%s Flags:%s}", i.Index, MTU(i.Name), i.Name,
                 HardwareText(i.HardwareAddr, false), Join(flags, "|"));
}

bool IsLinkLocal(std::string_view address) { return address.starts_with("169.254."); }

bool IsTCPPortFree(int port) { return IsTCPAddressFree(":" + std::to_string(port)); }

bool IsTCPAddressFree(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string portText = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, portText,
                                  asio::ip::resolver_base::passive | asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) nw::log::Panicf("Panic: %v", Sprintf("address %s: %s", address, ec ? ec.message() : "no address"));
  auto ep = results.begin()->endpoint();
  int want = ep.port();
  asio::ip::tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  int got = acc.local_endpoint(ec).port();
  acc.close(ec);
  if (ec) {
    nw::log::Errorf("Error: Failed to close port %d, %v", want, ec.message());
    return false;
  }
  if (got != want) {
    nw::log::Errorf("Error: port not same %d!=%d, %v", want, got, "<nil>");
    return false;
  }
  return true;
}

std::pair<std::string, int> ParseURIHostAndPort(std::string_view uri) {
  const std::pair<std::string, int> invalid{"0.0.0.0", 0};
  CURLU* u = curl_url();
  std::string text(uri);
  std::pair<std::string, int> out = invalid;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string h = host;
      if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
      int p = 0;
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK)
        p = std::atoi(port);
      else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
        p = EqualFold(scheme, "https") ? 443 : 80;
      out = {h, p};
    }
    curl_free(host);
    curl_free(port);
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return out;
}

std::pair<std::string, int> ParseAddressHostAndPort(std::string_view address) {
  return ParseURIHostAndPort("http://" + std::string(address));
}

}  // namespace nw::network
