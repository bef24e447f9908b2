#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/network/network.hpp"

namespace nn = nw::network;

namespace {
uint32_t IP(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return ntohl(a.s_addr);
}
std::array<uint8_t, 16> IP6(const char* s) {
  std::array<uint8_t, 16> a{};
  inet_pton(AF_INET6, s, a.data());
  return a;
}
constexpr unsigned kUpMulti = IFF_UP | IFF_MULTICAST | IFF_BROADCAST;

struct Spec {
  std::string Name;
  int Index = 0;
  unsigned Flags = 0;
  std::vector<uint8_t> HardwareAddr{};
  std::vector<std::pair<uint32_t, uint32_t>> IPv4{};
  std::vector<std::array<uint8_t, 16>> IPv6{};
  operator nn::Interface() const {
    nn::Interface i;
    i.Name = Name;
    i.Index = Index;
    i.Flags = Flags;
    i.HardwareAddr = HardwareAddr;
    i.IPv4 = IPv4;
    i.IPv6 = IPv6;
    return i;
  }
};
}  // namespace

TEST(Interfaces, Suitability) {
  struct Case {
    const char* name;
    Spec i;
    bool want;
  } cases[] = {
      {"plain", {.Name = "eth0", .Flags = kUpMulti, .IPv4 = {{IP("192.168.1.20"), IP("255.255.255.0")}}}, true},
      {"down", {.Name = "eth0", .Flags = IFF_MULTICAST, .IPv4 = {{IP("192.168.1.20"), 0}}}, false},
      {"no multicast", {.Name = "lo", .Flags = IFF_UP | IFF_LOOPBACK, .IPv4 = {{IP("127.0.0.1"), 0}}}, false},
      {"point to point", {.Name = "ppp0", .Flags = kUpMulti | IFF_POINTOPOINT, .IPv4 = {{IP("10.8.0.2"), 0}}}, false},
      {"docker nat", {.Name = "vEthernet (DockerNAT)", .Flags = kUpMulti, .IPv4 = {{IP("10.0.75.1"), 0}}}, false},
      {"docker nat any case", {.Name = "x (dOcKeRnAt)", .Flags = kUpMulti, .IPv4 = {{IP("10.0.75.1"), 0}}}, false},
      {"link-local only",
       {.Name = "eth1", .Flags = kUpMulti, .IPv4 = {{IP("169.254.3.4"), 0}}, .IPv6 = {IP6("fe80::1")}},
       false},
      {"link-local and routable v6",
       {.Name = "eth1", .Flags = kUpMulti, .IPv4 = {{IP("169.254.3.4"), 0}}, .IPv6 = {IP6("fe80::1"), IP6("2001:db8::1")}},
       true},
      {"unspecified", {.Name = "eth2", .Flags = kUpMulti, .IPv4 = {{0, 0}}, .IPv6 = {IP6("::")}}, false},
      {"mapped link-local", {.Name = "eth3", .Flags = kUpMulti, .IPv6 = {IP6("::ffff:169.254.1.1")}}, false},
      {"no addresses", {.Name = "eth4", .Flags = kUpMulti}, false},
  };
  for (auto& tc : cases) EXPECT_EQ(nn::IsSuitable(tc.i), tc.want) << tc.name;
}

TEST(Interfaces, Texts) {
  nn::Interface i = Spec{.Name = "eth0",
                  .Index = 2,
                  .Flags = kUpMulti,
                  .HardwareAddr = {0x00, 0x40, 0x8c, 0xab, 0xcd, 0xef},
                  .IPv4 = {{IP("192.168.1.20"), IP("255.255.255.0")}, {IP("10.1.0.1"), IP("255.255.0.0")}}};
  EXPECT_EQ(nn::InterfaceText(i), "00:40:8C:AB:CD:EF eth0            192.168.1.20/24(255.255.255.0),10.1.0.1/16(255.255.0.0)");
  i.HardwareAddr.clear();
  i.IPv4.resize(1);
  i.Name = "exactly15chars_";
  EXPECT_EQ(nn::InterfaceText(i), " exactly15chars_ 192.168.1.20/24(255.255.255.0)");
  i.Name = "sixteen_chars_xy";
  EXPECT_EQ(nn::InterfaceText(i), " sixteen_chars_  192.168.1.20/24(255.255.255.0)");
  EXPECT_EQ(nn::InterfaceDescription(Spec{.Name = "nosuch0", .Index = 7, .Flags = kUpMulti,
                                                   .HardwareAddr = {0xaa, 0x0b}}),
            "{Index:7 MTU:0 Name:nosuch0 HardwareAddr:aa:0b Flags:up|broadcast|multicast}");
  EXPECT_TRUE(nn::IsLinkLocal("169.254.1.2"));
  EXPECT_FALSE(nn::IsLinkLocal("192.168.1.2"));
}

TEST(HostAndPort, FromURLsAndAddresses) {
  struct Case {
    std::string in;
    bool address;
    std::string host;
    int port;
  } cases[] = {
      {"https://h", false, "h", 443},
      {"HTTPS://h", false, "h", 443},
      {"http://h:8080/x", false, "h", 8080},
      {"http://h", false, "h", 80},
      {"http://[fe80::1]:81/", false, "fe80::1", 81},
      {"http://h:x", false, "0.0.0.0", 0},
      {"::not a url", false, "0.0.0.0", 0},
      {"10.0.0.5:5353", true, "10.0.0.5", 5353},
      {"10.0.0.5", true, "10.0.0.5", 80},
  };
  for (auto& tc : cases) {
    auto got = tc.address ? nn::ParseAddressHostAndPort(tc.in) : nn::ParseURIHostAndPort(tc.in);
    EXPECT_EQ(got, std::make_pair(tc.host, tc.port)) << tc.in;
  }
}

TEST(Ports, TCPPortFree) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int busy = ntohs(a.sin_port);
  EXPECT_FALSE(nn::IsTCPPortFree(busy));
  ::close(fd);
  EXPECT_TRUE(nn::IsTCPPortFree(busy));
  EXPECT_TRUE(nn::IsTCPAddressFree("127.0.0.1:" + std::to_string(busy)));
  // Port 0 gets some other port: never "free".
  EXPECT_FALSE(nn::IsTCPPortFree(0));
}
