// The connection addresses the site reports for itself, read from the
// system inside a network namespace of the test's own, against what
// `ip -o link` and `ip -o addr` list there.

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "fixture.hpp"
#include "support/netns.hpp"

namespace nw::site::testing {
namespace {

using nwtest::NetnsPair;

// One interface as ip lists it: its flags ("UP", "MULTICAST", ...) and its
// addresses, each with its scope ("global", "link", "host").
struct IpInterface {
  std::set<std::string> flags;
  std::vector<std::pair<std::string, std::string>> addresses;
};

std::map<std::string, IpInterface> IpView(const std::string& ns) {
  std::map<std::string, IpInterface> out;
  // "3: nwa1@nwb1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 ..."
  std::istringstream links(nwtest::Run(NetnsPair::Exec(ns, nwtest::IpCommand() + " -o link show")));
  for (std::string line; std::getline(links, line);) {
    std::istringstream f(line);
    std::string index, name, flags;
    f >> index >> name >> flags;
    if (!name.empty() && name.back() == ':') name.pop_back();
    name = name.substr(0, name.find('@'));
    std::istringstream list(flags.substr(1, flags.size() - 2));
    for (std::string flag; std::getline(list, flag, ',');) out[name].flags.insert(flag);
  }
  // "3: nwa1    inet6 fd00:77::1/64 scope global nodad \       valid_lft ..."
  std::istringstream addrs(nwtest::Run(NetnsPair::Exec(ns, nwtest::IpCommand() + " -o addr show")));
  for (std::string line; std::getline(addrs, line);) {
    std::istringstream f(line);
    std::string index, name, family, address, word, scope;
    f >> index >> name >> family >> address;
    while (f >> word)
      if (word == "scope" && f >> scope) break;
    out[name].addresses.emplace_back(address.substr(0, address.find('/')), scope);
  }
  return out;
}

// The text the site should report by ip's view: every address of the
// interfaces that are up, multicast-capable, not point-to-point, and have
// an address whose scope is not the link's; sorted, each with the port.
std::string ExpectedConnectionURLs(const std::map<std::string, IpInterface>& view, int port) {
  std::vector<std::string> addresses;
  for (const auto& [name, i] : view) {
    if (!i.flags.count("UP") || !i.flags.count("MULTICAST") || i.flags.count("POINTOPOINT")) continue;
    bool useful = false;
    for (const auto& [a, scope] : i.addresses) useful = useful || scope != "link";
    if (!useful) continue;
    for (const auto& [a, scope] : i.addresses) addresses.push_back(a);
  }
  std::sort(addresses.begin(), addresses.end());
  std::string text;
  for (const auto& a : addresses) text += (text.empty() ? "" : ",") + a + ":" + std::to_string(port);
  return text;
}

using SiteNetns = Site;

TEST_F(SiteNetns, TheConnectionURLsAreTheAddressesIpListsForTheSuitableInterfaces) {
  NetnsPair net({.links = 2});
  if (!net.Ready()) NW_PEER_MISSING(net.Why());
  const std::string& ns = net.Nodeward();
  // Beside the two links: a second address, an IPv6 one, and interfaces
  // that must not count: not multicast, down, point-to-point, and one with
  // only its link-local address.
  for (const char* cmd :
       {"addr add 10.77.1.7/24 dev nwa1", "addr add fd00:77::1/64 dev nwa2 nodad",
        "link add nwm0 type veth peer name nwm1", "link set nwm0 multicast off", "addr add 10.77.5.1/24 dev nwm0",
        "link set nwm0 up", "link set nwm1 up", "link add nwx0 type veth peer name nwx1",
        "addr add 10.77.6.1/24 dev nwx0", "tuntap add nwp0 mode tun", "link set nwp0 up",
        "addr add 10.77.7.1 peer 10.77.7.2 dev nwp0"}) {
    int status = -1;
    std::string out = nwtest::Run(nwtest::IpCommand() + " -n " + ns + " " + cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "ip " << cmd << ": " << out;
  }
  // The link-local addresses come with the carrier and are tentative
  // until their duplicate check ends; the list holds still after that.
  const std::string listing = NetnsPair::Exec(ns, nwtest::IpCommand() + " -o addr show");
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] {
    return !IpView(ns)["nwm1"].addresses.empty() && nwtest::Run(listing).find("tentative") == std::string::npos;
  })) << nwtest::Run(listing);

  const int port = cfg->GetFileConfig().Ports.HTTPDiscovery;
  auto h = Make({.Interfaces = [] { return network::Interfaces(); }});
  ASSERT_TRUE(h->Init());
  auto before = IpView(ns);
  nwtest::InNetns(ns, [&] { h->updateConnectionURLs(); });
  ASSERT_EQ(ExpectedConnectionURLs(IpView(ns), port), ExpectedConnectionURLs(before, port))
      << "the namespace changed during the read";
  const std::string reported = Stored().ConnectionURLs.value_or("<none>");
  EXPECT_EQ(reported, ExpectedConnectionURLs(before, port));

  // ip's view itself, so that the comparison stands on what it should.
  struct Row {
    const char* what;
    std::string address;
    bool reported;
  } rows[] = {
      {"a link's first address", net.NodewardAddress(1), true},
      {"a link's second address", "10.77.1.7", true},
      {"an IPv6 address", "fd00:77::1", true},
      {"not multicast", "10.77.5.1", false},
      {"down", "10.77.6.1", false},
      {"point-to-point", "10.77.7.1", false},
      {"loopback", "127.0.0.1", false},
  };
  for (const auto& r : rows) {
    bool found = ("," + reported + ",").find("," + r.address + ":" + std::to_string(port) + ",") != std::string::npos;
    EXPECT_EQ(found, r.reported) << r.what << ": " << r.address << " in " << reported;
  }
  // Link-local addresses count on a suitable interface, not on one that has nothing else.
  for (const auto& [name, counted] : {std::pair{"nwa1", true}, std::pair{"nwm1", false}})
    for (const auto& [a, scope] : before[name].addresses) {
      if (scope != "link") continue;
      EXPECT_EQ(reported.find(a + ":") != std::string::npos, counted) << name << " " << a;
    }
}

}  // namespace
}  // namespace nw::site::testing
