// The multicast discovery listeners: which interfaces and addresses get
// sockets, the datagrams they send, how answers map to candidates, and the
// listener's life on loopback sockets (queue, drops, Close).

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "deviceapi/deviceops/discovery.hpp"
#include "inventory/discovery/dns_message.hpp"

namespace dd = nw::deviceops::discovery;
using nw::platform::NetInterface;
using nwtest::dns::DeviceAnswer;
using namespace std::chrono_literals;

namespace {

// The three flags an interface needs to qualify; the cases below remove one at a time.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_MULTICAST;

uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}
// IPv6 addresses stay as 16 bytes in network order, so unlike V4 there is no swap.
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> a{};
  inet_pton(AF_INET6, text, a.data());
  return a;
}

TEST(MulticastInterfaces, SelectionAndAddresses) {
  struct Case {
    NetInterface i;
    bool qualifies;
  };
  // The vEthernet row carries all required flags and is refused nonetheless, so flags alone do not
  // decide. The missing broadcast flag is not the cause, because eth1 in the second list lacks it
  // as well and is used.
  const std::vector<Case> cases = {
      {{"eth0", 2, kUp | IFF_BROADCAST, {}, {{V4("10.0.0.5"), 0}}}, true},
      {{"lo", 1, kUp | IFF_LOOPBACK, {}, {{V4("127.0.0.1"), 0}}}, true},  // loopback is not excluded
      {{"vEthernet (DockerNAT)", 3, kUp, {}, {{V4("10.0.75.1"), 0}}}, false},
      {{"ppp0", 4, kUp | IFF_POINTOPOINT, {}, {{V4("10.64.0.1"), 0}}}, false},
      {{"eth1", 5, IFF_RUNNING | IFF_MULTICAST, {}, {{V4("10.0.1.5"), 0}}}, false},  // down
      {{"eth2", 6, IFF_UP | IFF_MULTICAST, {}, {{V4("10.0.2.5"), 0}}}, false},       // not running
      {{"eth3", 7, IFF_UP | IFF_RUNNING, {}, {{V4("10.0.3.5"), 0}}}, false},         // no multicast
  };
  for (const auto& c : cases) EXPECT_EQ(dd::isMulticastInterface(c.i), c.qualifies) << c.i.Name;

  std::vector<NetInterface> two = {
      {"eth0", 2, kUp, {}, {{V4("10.0.0.5"), 0}, {V4("169.254.7.7"), 0}}, {V6("fe80::1"), V6("2001:db8::5")}},
      {"eth1", 3, kUp, {}, {}, {V6("::ffff:10.0.1.5")}},
      {"ppp0", 4, kUp | IFF_POINTOPOINT, {}, {{V4("10.64.0.1"), 0}}},
  };
  std::vector<std::string> texts;
  // The order is part of the check: interface by interface, IPv4 before IPv6.
  for (const auto& a : dd::localAddrs(two)) texts.push_back(a.Text() + (a.V4 ? " v4" : " v6"));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5 v4", "169.254.7.7%eth0 v4", "fe80::1%eth0 v6",
                                             "2001:db8::5 v6", "10.0.1.5 v4"}));
}

TEST(MulticastDatagrams, FourQueriesAndTheSearch) {
  auto q = dd::mdnsQueries();
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_EQ(q->size(), 4u);
  const std::vector<std::vector<std::string>> names = {
      {"_vexo-nvr", "_tcp", "local"}, {"_vexo-video", "_tcp", "local"},
      {"_quira-http", "_tcp", "local"}, {"_quira-https", "_tcp", "local"}};
  std::set<std::string> ids;
  for (size_t i = 0; i < 4; ++i) {
    nwtest::dns::Msg want;
    want.U16(0).U16(0).U16(1).U16(0).U16(0).U16(0);  // ID replaced below; no flags; one question
    for (const auto& l : names[i]) want.U8(static_cast<int>(l.size())).Raw(l);
    // The zero byte ends the name, and 12 is the PTR type. In 0x8001 the low part is class IN, and
    // the top bit is the mDNS request for a unicast answer.
    want.U8(0).U16(12).U16(0x8001);
    std::string got = (*q)[i];
    // The size is checked first so that both substr calls below stay in range. For _vexo-nvr it is
    // 38 bytes: 12 of header, 22 of name and 4 of type and class.
    ASSERT_EQ(got.size(), want.Size()) << i;
    ids.insert(got.substr(0, 2));
    // The first two bytes are the ID, which differs from run to run, so the comparison starts
    // after them.
    EXPECT_EQ(got.substr(2), want.Bytes().substr(2)) << i;
  }
  // Fresh random IDs (four equal ones would be a 1 in 2^48 chance).
  EXPECT_GT(ids.size(), 1u);
  EXPECT_EQ(dd::ssdpSearch("239.255.255.250:1900"),
            "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 1\r\n\r\n");
  // An IPv6 group keeps its brackets in the HOST line. The 40 bytes compared are the request line
  // with its line end, 21, and the HOST line, 19.
  EXPECT_EQ(dd::ssdpSearch("[ff0e::c]:1900").substr(0, 40), "M-SEARCH * HTTP/1.1\r\nHOST:[ff0e::c]:1900");
}

// Answers and what their candidates hold.
TEST(MulticastDatagrams, MDNSAnswersToCandidates) {
  // Builds the datagram a device would send. The default instance name has P7101 as its second
  // word, which is what most cases expect as the candidate's name.
  auto answer = [](std::string service, int port, std::vector<std::string> txt, std::string instance = "VEXO P7101 - x") {
    DeviceAnswer a;
    a.service = std::move(service);
    a.port = port;
    a.txt = std::move(txt);
    a.instance = std::move(instance);
    return a.Bytes();
  };
  // One answer for two services: the SRV named later wins.
  nwtest::dns::Msg other;
  // A well-formed response for an unrelated service: 0x8400 marks an authoritative answer, and the
  // one record is a PTR. Its rejection is therefore due to the service and not to the format.
  other.Header(0, 0x8400, 0, 1, 0, 0).Name({"_printer", "_tcp", "local"});
  other.Record(12, nwtest::dns::NameBytes({"laser", "_printer", "_tcp", "local"}));
  struct Case {
    std::string name, ip, datagram;
    bool accepted;
    dd::ServiceType type;
    // Rejected rows leave this empty; an accepted mDNS answer here always yields a URL.
    std::optional<std::string> url;
    std::string mac, instanceWord;
  };
  // Hardware addresses come out in capitals and without colons, whether the TXT entry was
  // macaddress or sn. In the row with three entries, the invalid ones before and after do not
  // displace the valid one. Only _quira-https gives an https URL.
  const std::vector<Case> cases = {
      {"video, macaddress", "10.0.0.7", answer("_vexo-video", 80, {"macaddress=accc8e0a0b0c"}), true,
       dd::ServiceType::VexoVideo, "http://10.0.0.7:80", "ACCC8E0A0B0C", "P7101"},
      {"IPv6 source in brackets", "fe80::7", answer("_vexo-video", 80, {"macaddress=ACCC8E0A0B0C"}), true,
       dd::ServiceType::VexoVideo, "http://[fe80::7]:80", "ACCC8E0A0B0C", "P7101"},
      {"nvr", "10.0.0.8", answer("_vexo-nvr", 8080, {"sn=0A1B2C3D4E5F"}), true, dd::ServiceType::VexoNVR,
       "http://10.0.0.8:8080", "0A1B2C3D4E5F", "P7101"},
      {"quira http, sn fills the address", "10.0.0.9", answer("_quira-http", 80, {"sn=0a1b2c3d4e5f"}), true,
       dd::ServiceType::QuiraHTTP, "http://10.0.0.9:80", "0A1B2C3D4E5F", "P7101"},
      {"quira https", "10.0.0.9", answer("_quira-https", 443, {"sn=0A1B2C3D4E5F"}), true,
       dd::ServiceType::QuiraHTTPS, "https://10.0.0.9:443", "0A1B2C3D4E5F", "P7101"},
      {"invalid serial ignored, later valid kept", "10.0.0.9",
       answer("_quira-https", 443, {"sn=nothex", "macaddress=02:00:5e:aa:bb:cc", "sn=xyz"}), true,
       dd::ServiceType::QuiraHTTPS, "https://10.0.0.9:443", "02005EAABBCC", "P7101"},
      {"no TXT serial", "10.0.0.9", answer("_quira-https", 443, {"path=/"}), true, dd::ServiceType::QuiraHTTPS,
       "https://10.0.0.9:443", "", "P7101"},
      {"instance of one word", "10.0.0.9", answer("_quira-https", 443, {}, "camera"), true,
       dd::ServiceType::QuiraHTTPS, "https://10.0.0.9:443", "", ""},
      {"escaped dot and blanks", "10.0.0.9", answer("_quira-https", 443, {}, "A.B C"), true,
       dd::ServiceType::QuiraHTTPS, "https://10.0.0.9:443", "", ""},
      {"other service only", "10.0.0.9", other.Bytes(), false, {}, {}, "", ""},
      {"truncated", "10.0.0.9", answer("_quira-https", 443, {}).substr(0, 40), false, {}, {}, "", ""},
      {"empty", "10.0.0.9", "", false, {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    dd::Candidate got;
    got.IP = c.ip;
    auto r = dd::mdnsParsePacket(c.datagram, got);
    ASSERT_EQ(static_cast<bool>(r), c.accepted) << c.name;
    // For a rejected datagram, only the refusal itself is checked, not what the candidate holds
    // afterwards.
    if (!c.accepted) continue;
    EXPECT_EQ(got.ServiceType, c.type) << c.name;
    EXPECT_EQ(got.ServiceURL, c.url) << c.name;
    EXPECT_EQ(got.HardwareAddr.String(), c.mac) << c.name;
    EXPECT_EQ(got.Name, c.instanceWord) << c.name;
    EXPECT_EQ(got.Location, "") << c.name;
    // The raw message is a readable dump of the DNS packet, not its bytes, so a part of the text
    // is enough.
    EXPECT_NE(got.RawMessage.find("ANSWER SECTION"), std::string::npos) << c.name;
  }
  // "A.B C": the dot inside the label ends the first part, so one word only.
  dd::Candidate c;
  ASSERT_TRUE(dd::mdnsParsePacket(answer("_quira-http", 80, {}, "VEXO M5102 - 0A1B2C3D4E5F"), c));
  // The second word of the instance name is used; the serial number after the dash is not part of
  // it.
  EXPECT_EQ(c.Name, "M5102");
  EXPECT_EQ(dd::String(c.ServiceType), "QUIRA_HTTP");
  // A value outside the named ones must still give a text.
  EXPECT_EQ(dd::String(static_cast<dd::ServiceType>(9)), "Unknown_Service");
}

TEST(MulticastDatagrams, SSDPAnswersToCandidates) {
  struct Case {
    std::string name, datagram;
    bool accepted;
    std::string server, location, raw;
  };
  // The raw text lists the headers sorted, with their names in canonical form: CACHE-CONTROL
  // becomes Cache-Control, and x-a and X-A merge into X-A:[1 2]. A missing LOCATION is accepted,
  // but a head without its closing blank line is not. The garbage row gives its length because its
  // first byte is zero.
  const std::vector<Case> cases = {
      {"search answer",
       "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://10.0.0.5:80/description.xml\r\n"
       "SERVER: Linux/5.10 UPnP/1.0 Vexo/1\r\nST: upnp:rootdevice\r\nUSN: uuid:x::upnp:rootdevice\r\nEXT:\r\n\r\n",
       true, "Linux/5.10 UPnP/1.0 Vexo/1", "http://10.0.0.5:80/description.xml",
       "headers: map[Cache-Control:[max-age=1800] Ext:[] Location:[http://10.0.0.5:80/description.xml] "
       "Server:[Linux/5.10 UPnP/1.0 Vexo/1] St:[upnp:rootdevice] Usn:[uuid:x::upnp:rootdevice]]"},
      {"no location", "HTTP/1.1 200 OK\r\nServer: s\r\nx-a: 1\r\nX-A: 2\r\n\r\n", true, "s", "",
       "headers: map[Server:[s] X-A:[1 2]]"},
      {"search of another host", "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\n\r\n",
       false, "", "", ""},
      {"notification", "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.5/d.xml\r\nNTS: ssdp:alive\r\n\r\n", false, "", "",
       ""},
      {"head without its end", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.5/d.xml\r\n", false, "", "", ""},
      {"bad header line", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, "", "", ""},
      {"garbage", std::string("\x00\x01\xff", 3), false, "", "", ""},
  };
  for (const auto& c : cases) {
    dd::Candidate got;
    got.IP = "10.0.0.5";
    auto r = dd::ssdpParsePacket(c.datagram, got);
    ASSERT_EQ(static_cast<bool>(r), c.accepted) << c.name;
    if (!c.accepted) continue;
    EXPECT_EQ(got.Name, c.server) << c.name;
    EXPECT_EQ(got.Location, c.location) << c.name;
    EXPECT_EQ(got.RawMessage, c.raw) << c.name;
    // SSDP names no service, so type and URL keep their unset values even in an accepted answer.
    EXPECT_EQ(got.ServiceType, dd::ServiceType::Unknown) << c.name;
    EXPECT_FALSE(got.ServiceURL) << c.name;
  }
}

// Loopback given the multicast flag: the active sockets bind 127.0.0.1 and
// ::1, and the test answers them as a device would.
std::vector<NetInterface> Loopback(bool v4, bool v6) {
  // The index is looked up instead of fixed, because the sockets are opened on the real loopback
  // interface.
  NetInterface lo{"lo", static_cast<int>(if_nametoindex("lo")), kUp | IFF_LOOPBACK, {}, {}, {}};
  if (v4) lo.IPv4.push_back({V4("127.0.0.1"), V4("255.0.0.0")});
  if (v6) lo.IPv6.push_back(V6("::1"));
  return {lo};
}

// The count includes the entries for the directory itself, its parent and the descriptor opendir
// uses. Only the difference between two calls has a meaning.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Sends `data` from a fresh socket to "address:port" ("[::1]:port" for IPv6).
void SendTo(const std::string& to, const std::string& data) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:5000"
  // splits into "[::1]" and 5000. The brackets are then removed, because inet_pton does not take
  // them.
  size_t colon = to.rfind(':');
  std::string host = to.substr(0, colon);
  int port = std::stoi(to.substr(colon + 1));
  if (host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(data.size()));
    close(fd);
    return;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  // The ASSERT macros need a function returning void, and a failure ends only this helper, not the
  // test that called it.
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(data.size()));
  close(fd);
}

// The condition is tested before the clock, so it is evaluated at least once even with a bound of
// zero. The steady clock keeps the bound unaffected by changes to the system time.
bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds bound = 5000ms) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

const std::string kAnswer = "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:8080/d.xml\r\nSERVER: dev\r\n\r\n";

TEST(MulticastListener, QueueOfOneDropsAndCountsOnlyUsefulDatagrams) {
  // The first argument is the queue's capacity, here one candidate. The interface list is passed
  // in as a function, which lets the test run on loopback alone.
  auto d = dd::ListenSSDP(1, {.Interfaces = [] { return nw::Result<std::vector<NetInterface>>(Loopback(true, false)); }});
  ASSERT_TRUE(d) << d.error().Message();
  auto active = (*d)->ActiveAddresses();
  ASSERT_EQ(active.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // port is read from the address and not assumed.
  ASSERT_EQ(active[0].rfind("127.0.0.1:", 0), 0u) << active[0];
  // Searches and notifications of other hosts are not answers.
  SendTo(active[0], "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\n\r\n");
  SendTo(active[0], "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n");
  SendTo(active[0], std::string(5000, 'x'));  // longer than the buffer
  // Nothing reads yet, so the first answer fills the queue and the other four are dropped. If the
  // three datagrams above were counted as well, the number would be 7 and not 4.
  for (int i = 0; i < 5; ++i) SendTo(active[0], kAnswer);
  // The datagrams are received while the test runs on, so the count is awaited. Once it reaches
  // four, all five answers have been handled.
  EXPECT_TRUE(WaitFor([&] { return (*d)->Dropped() == 4; })) << (*d)->Dropped();
  auto c = (*d)->Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->IP, "127.0.0.1");
  EXPECT_EQ(c->Location, "http://127.0.0.1:8080/d.xml");
  EXPECT_EQ(c->Name, "dev");
  // Reading frees a place but does not reset the counter.
  EXPECT_EQ((*d)->Dropped(), 4u);
  // Room again: the next answer is queued.
  SendTo(active[0], kAnswer);
  // Read waits for the answer just sent, so no polling is needed here.
  auto next = (*d)->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ((*d)->Dropped(), 4u);
  EXPECT_TRUE((*d)->Close());
}

TEST(MulticastListener, CloseEndsReadOnceAndForAll) {
  // Taken before the listener exists, so the comparison at the end covers all descriptors it
  // opened.
  int before = OpenFds();
  auto d = dd::ListenSSDP(8, {.Interfaces = [] { return nw::Result<std::vector<NetInterface>>(Loopback(true, true)); }});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*d)->ActiveAddresses().size(), 2u);
  // Starts with a value on purpose: finding it empty later proves that Read returned and delivered
  // nothing.
  std::optional<dd::Candidate> got = dd::Candidate{};
  std::thread reader([&] { got = (*d)->Read(); });
  // Gives the reader time to block inside Read, the case of interest. If it is late the test still
  // holds, because Read after Close comes back empty as well.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*d)->Close());
  // The join must come before got is looked at, since the other thread writes it.
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE((*d)->Read());
  // A second Close does nothing and fails nothing; Trigger is refused.
  EXPECT_TRUE((*d)->Close());
  auto [sent, err] = (*d)->Trigger();
  // No datagram leaves after Close.
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(err);
  // The listener object still exists here, so it is Close that has to release the descriptors and
  // not the destructor.
  EXPECT_EQ(OpenFds(), before);
}

TEST(MulticastListener, MDNSAnswerFromAnIPv6Source) {
  // No IPv4 address: no group socket, one active socket on ::1.
  auto d = dd::ListenMDNS(8, {.Interfaces = [] { return nw::Result<std::vector<NetInterface>>(Loopback(false, true)); }});
  ASSERT_TRUE(d) << d.error().Message();
  auto active = (*d)->ActiveAddresses();
  ASSERT_EQ(active.size(), 1u);
  DeviceAnswer a;
  a.service = "_vexo-video";
  a.port = 80;
  a.txt = {"macaddress=ACCC8E0A0B0C"};
  nwtest::dns::Msg other;
  other.Header(0, 0x8400, 0, 1, 0, 0).Name({"_printer", "_tcp", "local"}).Record(12, nwtest::dns::NameBytes({"p", "_printer", "_tcp", "local"}));
  // The unrelated answer goes first. Since Read then returns the video answer, the first was
  // skipped, and the zero drop count below shows that it was not taken for a lost candidate.
  SendTo(active[0], other.Bytes());
  SendTo(active[0], a.Bytes());
  auto c = (*d)->Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->IP, "::1");
  // The IPv6 source is put in brackets, which keeps its colons apart from the one before the port.
  EXPECT_EQ(c->ServiceURL, "http://[::1]:80");
  EXPECT_EQ(c->ServiceType, dd::ServiceType::VexoVideo);
  EXPECT_EQ(c->HardwareAddr.String(), "ACCC8E0A0B0C");
  EXPECT_EQ((*d)->Dropped(), 0u);
  EXPECT_TRUE((*d)->Close());
}

TEST(MulticastListener, AFailingConstructorLeavesNoSocketOpen) {
  int before = OpenFds();
  // 127.0.0.1 opens, then an address of no interface here fails.
  auto ifs = Loopback(true, false);
  ifs[0].IPv4.push_back({V4("192.0.2.77"), 0});
  auto d = dd::ListenSSDP(8, {.Interfaces = [&] { return nw::Result<std::vector<NetInterface>>(ifs); }});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(dd::ErrDiscoveryFatal));
  // The message reads from the outside in: the constructor, then the listener with its address,
  // then the system's reason.
  EXPECT_EQ(d.error().Message(),
            "fatal, failed to create connections, fatal, failed to create listener on \"192.0.2.77\", bind: cannot assign "
            "requested address");
  EXPECT_EQ(OpenFds(), before);
  // Here the failure comes earlier, while listing the interfaces, and the lister's own text ends
  // the message.
  auto m = dd::ListenMDNS(8, {.Interfaces = [] { return nw::Result<std::vector<NetInterface>>(nw::Err("no netlink")); }});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "fatal, failed to create (multicast) connections, failed to list interfaces, no netlink");
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
