// The "mdns" and "ssdp" commands of the built binary on a LAN segment of
// the test's own (two network namespaces joined by a veth link): against
// the simulated devices' responders, python3-zeroconf, minidlna and
// node-ssdp; our datagrams as tcpdump captures them; and the failure when
// another program holds port 5353 without address reuse.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "deviceapi/deviceops/discovery.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/format.hpp"

using nw::testing::DeviceSim;
using namespace std::chrono_literals;

namespace {

// The build directory comes in as a macro that expands to a string literal, so the tests run the
// binary of this build and not one found on the search path.
const std::string kNodeward = NW_BINARY_DIR "/bin/nodeward";

// Asks the interpreter itself by importing the module in a child process, where exit status 0
// means that the import worked. The absolute path matters: it is the interpreter that the peer
// script is started with, so the answer holds for that run too.
bool HavePython(const char* module) {
  return std::system(("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) == 0;
}

struct Outcome {
  // Stays -1 when the command did not exit by itself, for example when a signal ended it, so it
  // can't be mistaken for a real exit code, which lies between 0 and 255.
  int code = -1;
  // Standard output only, since Command sends standard error to /dev/null.
  std::string out;
  std::vector<std::string> lines;  // each with its "\n"
};

// The namespaces and the simulator are made once for the suite and shared by its tests. Tests that
// need a further responder start it themselves next to the simulated devices, so the simulator's
// lines show up in their listings as well.
class Commands : public ::testing::Test {
 protected:
  // Devices 0 to 2 answer and device 3 is silenced below, which is why the listing tests loop to 3
  // and not to kCount.
  static constexpr int kCount = 4;

  static void SetUpTestSuite() {
    net_ = std::make_unique<nwtest::NetnsPair>();
    // Without a network sim_ stays null, and SetUp then reports the reason for each test.
    if (!net_->Ready()) return;
    // Device 3 offers no services by mDNS and does not answer searches.
    sim_ = std::make_unique<DeviceSim>(nw::testing::DeviceSimOptions{
        .fleet = {{"count", kCount}, {"variants", {{"mdns", {{"multicastIntervalMs", 0}}}}}}, .netns = net_->Devices()});
    sim_->PatchVariants(sim_->Device(3).serial, {{"mdns", false}, {"ssdp", false}});
    // The link-local addresses must have passed duplicate detection before
    // a socket can bind them.
    auto end = std::chrono::steady_clock::now() + 10s;
    // The ip command prints nothing once no address is tentative any more, so empty output ends
    // the wait. After 10 seconds the loop gives up without an error, and a bind that still fails
    // would show in the tests.
    while (!nwtest::Run(nwtest::NetnsPair::Exec(net_->Nodeward(), nwtest::IpCommand() + " -6 addr show tentative")).empty() &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
  }
  static void TearDownTestSuite() {
    // The simulator goes first because it runs inside the namespaces that net_ holds.
    sim_.reset();
    net_.reset();
  }
  void SetUp() override {
    // This must come before the assertion: with no network sim_ is null too, and the assertion
    // would hide the real reason.
    if (!net_->Ready()) NW_PEER_MISSING(net_->Why());
    ASSERT_TRUE(sim_);
  }

  // The command in the nodeward's namespace.
  static Outcome Command(const std::string& option, const std::string& before = "") {
    int status = 0;
    Outcome o;
    // The text in "before" is put directly in front of the binary's path in one shell command, so
    // a wrapper given there receives the path and the option as its arguments. The redirection
    // applies to the wrapper as well.
    o.out = nwtest::Run(nwtest::NetnsPair::Exec(net_->Nodeward(), before + kNodeward + " " + option + " 2>/dev/null"), &status);
    // Run stores a wait status, not an exit code, so it has to be unpacked first.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(o.out);
    // getline drops the newline, and it is put back so that a line compares equal to what MDNSLine
    // and SSDPLine build.
    for (std::string l; std::getline(in, l);) o.lines.push_back(l + "\n");
    return o;
  }
  // The widths pad on the right but never cut, and a space stands before the newline. A serial of
  // 12 characters gets 12 spaces of padding and one separator, so the URL begins at offset 25.
  static std::string MDNSLine(const std::string& serial, const std::string& url, const std::string& type) {
    return nw::Sprintf("%-24s %-32s %-20s \n", serial, url, type);
  }
  static std::string SSDPLine(const std::string& serial, const std::string& model, const std::string& location) {
    return nw::Sprintf("%-24s %-24s %-32s \n", serial, model, location);
  }
  // The models repeat every three devices: index 1 gives "VEXO M5102", and index 3 would be "VEXO
  // P7101" again.
  static std::string Model(int i) {
    static const char* models[] = {"VEXO P7101", "VEXO M5102", "VEXO Q9104"};
    return models[i % 3];
  }

  // Static because SetUpTestSuite has no fixture object to store them in. A new object is made for
  // each test, while these two live on between tests.
  static std::unique_ptr<nwtest::NetnsPair> net_;
  static std::unique_ptr<DeviceSim> sim_;
};
std::unique_ptr<nwtest::NetnsPair> Commands::net_;
std::unique_ptr<DeviceSim> Commands::sim_;

TEST_F(Commands, MDNSListsEveryServiceOfTheSimulatedDevices) {
  Outcome o = Command("-mdns");
  ASSERT_EQ(o.code, 0) << o.out;
  // A device that answers twice in the window (a second query, an
  // announcement) is listed twice: each answer heard is a line.
  std::set<std::string> got(o.lines.begin(), o.lines.end()), want;
  // Three devices with three lines each make nine expected lines. Device 3 has mDNS turned off, so
  // a line for it would make the sets differ.
  for (int i = 0; i < 3; ++i) {
    const auto& d = sim_->Device(static_cast<size_t>(i));
    // Cameras: the video service and both Quira services, one line each.
    want.insert(MDNSLine(d.serial, "http://" + d.address + ":80", "VexoVideoHTTP"));
    want.insert(MDNSLine(d.serial, "http://" + d.address + ":80", "QUIRAHTTP"));
    want.insert(MDNSLine(d.serial, "https://" + d.address + ":443", "QUIRAHTTPS"));
  }
  EXPECT_EQ(got, want) << o.out;
  // A serial's services stand together.
  std::vector<std::string> order;
  // A serial is added whenever it differs from the line before, not only when it is new. Lines of
  // A, A, B, A would give A, B, A, so a serial whose lines are split counts twice and pushes the
  // size above 3.
  for (const auto& l : o.lines)
    if (order.empty() || order.back() != l.substr(0, 12)) order.push_back(l.substr(0, 12));
  EXPECT_EQ(order.size(), 3u) << o.out;
}

TEST_F(Commands, SSDPListsTheSimulatedDevicesWithTheirDescriptions) {
  Outcome o = Command("-ssdp");
  ASSERT_EQ(o.code, 0) << o.out;
  // A multiset, unlike the set in the mDNS test, keeps repeats: a device listed twice fails here,
  // so the command has to merge the several answers that one device may send.
  std::multiset<std::string> got(o.lines.begin(), o.lines.end()), want;
  for (int i = 0; i < 3; ++i) {
    const auto& d = sim_->Device(static_cast<size_t>(i));
    want.insert(SSDPLine(d.serial, Model(i), "http://" + d.address + "/"));
  }
  EXPECT_EQ(got, want) << o.out;
}

// Python binds the port and then replaces itself with the command in the same process, so the
// socket stays open for as long as the command runs. Python marks its sockets close-on-exec, so
// without set_inheritable the port would be free again by the time the command starts.
TEST_F(Commands, MDNSFailsWhenAnotherProgramHoldsItsPort) {
  // A socket on 5353 without address reuse: the group socket cannot bind.
  Outcome o = Command("-mdns", "/usr/bin/python3 -c 'import socket,os,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                               "s.bind((\"0.0.0.0\",5353)); os.set_inheritable(s.fileno(), True); "
                               "os.execv(sys.argv[1], sys.argv[1:])' ");
  EXPECT_EQ(o.code, 255);
  // The message is compared whole, with its leading newline, and is expected on standard output,
  // since Command drops standard error.
  EXPECT_EQ(o.out,
            "\nerror: fatal, failed to create (multicast) connections, fatal, failed to create listener for "
            "\"224.0.0.251:5353\" on \"nwa1\", bind: address already in use\n");
}

TEST_F(Commands, ZeroconfAsASecondResponder) {
  if (!HavePython("zeroconf")) NW_PEER_MISSING("python3-zeroconf is not installed");
  // This serial tells the publisher's lines from those of the simulated devices, which answer the
  // same query.
  const std::string serial = "0A77D0000034";
  const std::string address = net_->DeviceSideAddress();
  nwtest::NetnsPeer zc(net_->Devices(), "/usr/bin/python3 " NW_SOURCE_DIR "/tests/inventory/discovery/peers/zeroconf_publish.py " +
                                            address + " " + serial);
  ASSERT_EQ(zc.Line(), "ready\n");
  Outcome o = Command("-mdns");
  // Finished before the assertions, because a failed ASSERT returns from the test at once and
  // would skip it.
  zc.Finish();
  ASSERT_EQ(o.code, 0) << o.out;
  // Only membership is checked below, since the simulated devices are listed too.
  std::set<std::string> lines(o.lines.begin(), o.lines.end());
  EXPECT_TRUE(lines.contains(MDNSLine(serial, "http://" + address + ":80", "QUIRAHTTP"))) << o.out;
  EXPECT_TRUE(lines.contains(MDNSLine(serial, "https://" + address + ":443", "QUIRAHTTPS"))) << o.out;
}

// Three more responders join the simulated devices: minidlna with a description of its own, and
// two node servers of which one advertises a location on a foreign host. The shell around
// minidlnad keeps its pid and blocks in cat, so Finish, by closing the input, leads to the kill
// and the wait.
TEST_F(Commands, MinidlnaAndNodeSSDPAsRealUPnPDevices) {
  if (!nwtest::HaveTool("minidlnad")) NW_PEER_MISSING("minidlna is not installed");
  if (!nwtest::HaveTool("node")) NW_PEER_MISSING("node is not installed");
  nwtest::TempDir dir;
  const std::string address = net_->DeviceSideAddress();
  std::filesystem::create_directories(dir.path + "/" + "media");
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // minidlnad reads it. The serial is written in lower case here and expected in upper case in the
  // listing, and presentation_url is what the location column must show.
  std::ofstream(dir.path + "/" + "minidlna.conf") << "port=8200\nnetwork_interface=nwb1\nmedia_dir=" << (dir.path + "/" + "media")
                                              << "\ndb_dir=" << dir.path << "\nlog_dir=" << dir.path
                                              << "\nfriendly_name=Lobby recorder\nserial=0a77f0000034\nmodel_number=4\n"
                                              << "presentation_url=http://" << address << ":8200/\ninotify=no\n";
  // Ends when its input closes.
  nwtest::NetnsPeer dlna(net_->Devices(), "minidlnad -S -f " + (dir.path + "/" + "minidlna.conf") + " -P " +
                                              (dir.path + "/" + "pid") + " & p=$!; cat >/dev/null; kill $p; wait $p");
  const std::string own = "0A77E0000034", other = "0A77E0000035";
  const std::string script = "cd " NW_SOURCE_DIR "/tests && node inventory/discovery/peers/ssdp_server.js nwb1 " + address + " ";
  nwtest::NetnsPeer a(net_->Devices(), script + own + " " + address);
  nwtest::NetnsPeer b(net_->Devices(), script + other + " 10.77.9.250");
  ASSERT_NE(a.Line().find("ready"), std::string::npos);
  ASSERT_NE(b.Line().find("ready"), std::string::npos);
  // minidlna serves its description once it is up.
  auto end = std::chrono::steady_clock::now() + 10s;
  std::string desc;
  while (std::chrono::steady_clock::now() < end) {
    // Fetched from the nodeward's namespace, so it takes the same way over the link as the
    // command's own fetch. The limit of one second per try keeps a hanging connection from using
    // up the whole wait.
    desc = nwtest::Run(nwtest::NetnsPair::Exec(net_->Nodeward(), "curl -s -m 1 http://" + address + ":8200/rootDesc.xml"));
    if (desc.find("<serialNumber>0a77f0000034</serialNumber>") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // The loop above ends silently on a timeout. These checks then fail and print the last reply.
  for (const char* e : {"friendlyName", "manufacturer", "modelDescription", "modelName", "modelNumber", "serialNumber",
                        "presentationURL"})
    EXPECT_NE(desc.find(std::string("<") + e + ">"), std::string::npos) << e << ": " << desc;

  Outcome o = Command("-ssdp");
  ASSERT_EQ(o.code, 0) << o.out;
  std::set<std::string> lines(o.lines.begin(), o.lines.end());
  // This model name has 43 characters in a column of 24. It is not cut, so the location follows
  // after a single space instead of at its usual column.
  EXPECT_TRUE(lines.contains(SSDPLine("0A77F0000034", "Windows Media Connect compatible (MiniDLNA)",
                                      "http://" + address + ":8200/")))
      << o.out;
  EXPECT_TRUE(lines.contains(SSDPLine(own, "VEXO Q9104", "http://" + address + ":8088/"))) << o.out;
  for (const auto& l : o.lines) EXPECT_EQ(l.find(other), std::string::npos) << l;
  // Finish returns what the server still printed while ending, which includes its count of
  // description requests.
  EXPECT_NE(a.Finish().find("\"fetches\":1"), std::string::npos);
  // Its location names another host: never fetched.
  EXPECT_NE(b.Finish().find("{\"fetches\":0}"), std::string::npos);
  dlna.Finish();
}

// UDP payloads of a capture on an Ethernet link (IPv4 and IPv6): the
// destination "address:port" and the bytes.
std::vector<std::pair<std::string, std::string>> UDPPayloads(const std::string& pcap) {
  std::vector<std::pair<std::string, std::string>> out;
  // The cast to uint8_t is needed because plain char may be signed, and a byte from 0x80 up would
  // then turn negative and spoil the sum. The bytes 0x14 0xe9 give 0x14e9, which is 5353.
  auto u16 = [&](size_t at) { return static_cast<int>(static_cast<uint8_t>(pcap[at]) << 8 | static_cast<uint8_t>(pcap[at + 1])); };
  // memcpy reads the four bytes in this machine's order and at any alignment. That fits a capture
  // written on the same machine, because a pcap file keeps its header fields in the writer's
  // order.
  auto le32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, pcap.data() + at, 4);
    return v;
  };
  // Skips the pcap file header of 24 bytes. Each record then has a header of 16 bytes, with the
  // captured length at offset 8.
  size_t at = 24;
  while (at + 16 <= pcap.size()) {
    uint32_t len = le32(at + 8);
    size_t p = at + 16;
    // Moves on to the next record before the frame is looked at, so frames that match neither
    // branch are simply passed over.
    at = p + len;
    // A last record that is cut short ends the walk instead of being read past the end.
    if (at > pcap.size()) break;
    int ethertype = u16(p + 12);
    size_t ip = p + 14;
    char text[INET6_ADDRSTRLEN];
    if (ethertype == 0x0800 && pcap[ip + 9] == 17) {
      // The low half of the first byte counts words of four bytes: 0x45 means 5 words, so UDP
      // starts 20 bytes in. IP options make the header longer, so a fixed 20 would be wrong for
      // them.
      size_t udp = ip + (pcap[ip] & 0x0f) * 4;
      inet_ntop(AF_INET, pcap.data() + ip + 16, text, sizeof text);
      // The UDP length includes its own header of 8 bytes. Taking the size from there and not from
      // the frame leaves out the padding of short Ethernet frames.
      out.push_back({std::string(text) + ":" + std::to_string(u16(udp + 2)), pcap.substr(udp + 8, u16(udp + 4) - 8)});
    } else if (ethertype == 0x86dd && pcap[ip + 6] == 17) {
      // The fixed IPv6 header has 40 bytes. The test above looks at its next-header field only, so
      // a datagram behind an extension header is not collected.
      size_t udp = ip + 40;
      inet_ntop(AF_INET6, pcap.data() + ip + 24, text, sizeof text);
      out.push_back({"[" + std::string(text) + "]:" + std::to_string(u16(udp + 2)), pcap.substr(udp + 8, u16(udp + 4) - 8)});
    }
  }
  return out;
}

TEST_F(Commands, OurDatagramsOnTheWire) {
  if (!nwtest::HaveTool("tcpdump")) NW_PEER_MISSING("tcpdump is not installed");
  nwtest::TempDir dir;
  const std::string file = (dir.path + "/" + "cap.pcap");
  // Only what leaves for the two groups' ports.
  nwtest::NetnsPeer cap(net_->Nodeward(), "tcpdump -i nwa1 -n -U -w " + file +
                                              " 'udp and (dst port 5353 or dst port 1900) and not src host " +
                                              net_->DeviceSideAddress() + " and not src net 10.77.8.0/22' 2>&1 & p=$!; "
                                              "cat >/dev/null; kill -INT $p; wait $p");
  auto end = std::chrono::steady_clock::now() + 10s;
  // tcpdump prints its "listening" line once the capture is open, and a query sent before that
  // would be missing from the file. The line goes to standard error, hence the 2>&1 in the
  // command.
  std::string line;
  while (line.find("listening") == std::string::npos && std::chrono::steady_clock::now() < end) line = cap.Line();
  ASSERT_NE(line.find("listening"), std::string::npos) << line;
  ASSERT_EQ(Command("-mdns").code, 0);
  ASSERT_EQ(Command("-ssdp").code, 0);
  // Must come before the file is read: closing the input leads to SIGINT, on which tcpdump
  // finishes its file, and the shell waits for it to end.
  cap.Finish();
  std::ifstream in(file, std::ios::binary);
  std::string pcap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto payloads = UDPPayloads(pcap);
  // One active socket per address of nwa1: 10.77.1.1 and its link-local one.
  std::map<std::string, std::vector<std::string>> by;
  // Keeps the capture order within each destination, which the comparison with names[i] below
  // relies on.
  for (auto& [to, bytes] : payloads) by[to].push_back(bytes);
  // One query for each of the four service names. A destination that never occurred gives an empty
  // vector here, so the assertion fails with size 0.
  ASSERT_EQ(by["224.0.0.251:5353"].size(), 4u) << payloads.size();
  ASSERT_EQ(by["[ff02::fb]:5353"].size(), 4u);
  const auto& names = nw::deviceops::discovery::ServiceNames();
  for (const char* group : {"224.0.0.251:5353", "[ff02::fb]:5353"}) {
    for (size_t i = 0; i < 4; ++i) {
      const std::string& q = by[group][i];
      std::string name(names[i]);
      // A header of 12 bytes, the name, then 4 bytes of type and class. In a name written with its
      // closing dot each dot makes room for one length byte, and the final zero adds one: "a.b."
      // has 4 characters and takes 5 bytes.
      ASSERT_EQ(q.size(), 12 + name.size() + 1 + 4) << group << " " << i;
      // Starts at offset 2 to leave out the query's id. The rest of the header says no flags, one
      // question and no other records. The explicit length is needed because the literal contains
      // zero bytes.
      EXPECT_EQ(q.substr(2, 10), std::string("\0\0\0\1\0\0\0\0\0\0", 10)) << group;
      // The top bit of the class asks for a unicast answer, and the remaining 1 is the Internet
      // class.
      EXPECT_EQ(q.substr(q.size() - 4), std::string("\0\x0c\x80\x01", 4)) << group;  // PTR, class 0x8001
    }
  }
  ASSERT_EQ(by["239.255.255.250:1900"].size(), 1u);
  EXPECT_EQ(by["239.255.255.250:1900"][0],
            "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 1\r\n\r\n");
  ASSERT_EQ(by["[ff0e::c]:1900"].size(), 1u);
  EXPECT_EQ(by["[ff0e::c]:1900"][0],
            "M-SEARCH * HTTP/1.1\r\nHOST:[ff0e::c]:1900\r\nMAN:\"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 1\r\n\r\n");
}

}  // namespace
