// The simulator's discovery responders as a process on the host's loopback,
// asked by independent peers: dig, dnspython, Python sockets, curl and
// xmllint. Loopback carries no multicast, so these are the unicast paths;
// tests/tools/devicesim/lan_netns_test.cpp has the multicast ones.

#include <sys/wait.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts a simulator with three devices on loopback for each LanSim test, sends it queries through
// peer scripts and command-line tools, and checks both the answers and the simulator's own log and
// counters. MdnsProbe and SsdpProbe run a script through Sh and return its answers as JSON, and To
// gives the address they aim at. Tests change a running device through PatchVariants, PatchState,
// SetOffline and Restart, then ask again. The last test uses no fixture: it starts the binary
// directly and expects it to refuse.
struct Shell {
  int status;
  std::string out;
};

// The wait status is decoded here, so callers compare plain exit codes; -1 stands for a command
// that did not exit normally.
Shell Sh(const std::string& cmd) {
  int st = 0;
  std::string out = nwtest::Run(cmd + " 2>&1", &st);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

const std::string kPeers = NW_SOURCE_DIR "/tests/tools/devicesim/peers/";

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Answers of one mDNS probe (see peers/mdns_probe.py).
json MdnsProbe(const std::string& args) {
  Shell r = Sh("/usr/bin/python3 " + kPeers + "mdns_probe.py " + args);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? json::parse(r.out)["answers"] : json::array();
}

json SsdpProbe(const std::string& args) {
  Shell r = Sh("/usr/bin/python3 " + kPeers + "ssdp_probe.py " + args);
  // Many tests expect zero answers. This check keeps a script that crashed from passing as a
  // silent device.
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? json::parse(r.out)["answers"] : json::array();
}

std::string Header(const json& answer, const std::string& key) {
  for (const auto& h : answer["headers"]) {
    // The name is compared with its case, so "Location" and "LOCATION" are different headers here;
    // the variants test relies on that. The first match wins.
    if (h[0] == key) return h[1];
  }
  return "<none>";
}

// The text holds backslash escapes, not real line ends. Inside single quotes the shell passes them
// on unchanged, and turning them into bytes is left to the probe script.
const std::string kSearch =
    "M-SEARCH * HTTP/1.1\\r\\nHOST: 239.255.255.250:1900\\r\\nMAN: \\\"ssdp:discover\\\"\\r\\nST: ssdp:all\\r\\nMX: 1\\r\\n\\r\\n";

class LanSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import dns.message' >/dev/null 2>&1") != 0) {
      NW_PEER_MISSING("python3-dnspython is not installed");
    }
    // With two models for three devices, device 0 is a camera and device 1 a recorder, as the
    // tests below assume. The answer delay is set to zero so that a wait of a few tenths of a
    // second is enough to tell silence from a slow answer.
    sim_ = std::make_unique<DeviceSim>(DeviceSimOptions{
        .fleet = {{"count", 3},
                  {"rootPassword", "pass"},
                  {"models", {"P7101", "S7107"}},
                  {"variants", {{"mdns", {{"delayMs", {0, 0}}}}, {"restartMs", 100}}}}});
  }
  void TearDown() override {
    // A clean exit: no crash, no leak, whatever the peers sent.
    if (sim_) {
      std::string log = sim_->Log();
      EXPECT_TRUE(sim_->Stop()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
  }
  // The same "address:port" form is used for the probes' target and for the "to" and "from" fields
  // they are compared with.
  std::string To(int i, int port) { return sim_->Device(i).address + ":" + std::to_string(port); }

  std::unique_ptr<DeviceSim> sim_;
};

TEST_F(LanSim, DigAndDnspythonReadTheUnicastAnswers) {
  const SimDevice& cam = sim_->Device(0);
  if (!nwtest::HaveTool("dig")) NW_PEER_MISSING("dig (bind9-dnsutils) is not installed");
  Shell dig = Sh("dig -p 5353 @" + cam.address + " _quira-http._tcp.local PTR +norecurse +time=2 +tries=1");
  ASSERT_EQ(dig.status, 0) << dig.out;
  // The three additional records are the SRV, TXT and A records checked next. Recursion was turned
  // off in the query, so no "rd" appears among the flags.
  EXPECT_NE(dig.out.find("flags: qr aa; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 3"), std::string::npos) << dig.out;
  EXPECT_NE(dig.out.find(" SRV 0 0 " + std::to_string(cam.http_port) + " vexo-" + Lower(cam.serial) + ".local."),
            std::string::npos)
      << dig.out;
  EXPECT_NE(dig.out.find("\"sn=" + cam.serial + "\""), std::string::npos) << dig.out;
  EXPECT_NE(dig.out.find("IN\tA\t" + cam.address), std::string::npos) << dig.out;

  // A legacy querier with its own ID and the unicast-response bit.
  json a = MdnsProbe("--to " + To(0, 5353) + " --service _quira-https._tcp.local --id 4660 --qu --expect 1");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["from"], To(0, 5353));
  EXPECT_EQ(a[0]["id"], 4660);
  EXPECT_EQ(a[0]["question"][0]["name"], "_quira-https._tcp.local.");
  EXPECT_EQ(a[0]["additional"][0]["port"], cam.https_port);
  // The recorder offers its own service only; a camera does not answer it.
  EXPECT_EQ(MdnsProbe("--to " + To(1, 5353) + " --service _vexo-nvr._tcp.local --expect 1").size(), 1u);
  // The short wait bounds how long the test listens for an answer that should not come.
  EXPECT_EQ(MdnsProbe("--to " + To(0, 5353) + " --service _vexo-nvr._tcp.local --wait 0.3").size(), 0u);
  EXPECT_EQ(MdnsProbe("--to " + To(1, 5353) + " --service _quira-http._tcp.local --wait 0.3").size(), 0u);
}

TEST_F(LanSim, VariantsAndTheDevicesOwnSwitchesChangeAnswersAtRunTime) {
  const SimDevice& cam = sim_->Device(0);
  const std::string q = "--to " + To(0, 5353) + " --service _quira-http._tcp.local ";
  sim_->PatchVariants(cam.serial, {{"mdns", {{"txt", "sn"}, {"aaaa", true}, {"instanceName", "Lobby"}}}});
  json a = MdnsProbe(q + "--expect 1");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["answer"][0]["instance"], "Lobby");
  // The whole list is compared, so a TXT record with further strings beside the serial fails.
  EXPECT_EQ(a[0]["additional"][1]["strings"], json({"sn=" + cam.serial}));
  // The AAAA record comes fourth, after the usual three, so the indexes used for the others stay
  // the same.
  EXPECT_EQ(a[0]["additional"][3]["type"], "AAAA");

  sim_->PatchVariants(cam.serial, {{"ssdp", {{"locationKey", "Location"}, {"usn", false}, {"sourcePort", "own"}}}});
  json s = SsdpProbe("--to " + To(0, 1900) + " --text '" + kSearch + "' --expect 4");
  // A search for ssdp:all brings one answer for each of the device's four targets.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_NE(s[0]["from"], To(0, 1900));  // a port of its own
  EXPECT_EQ(s[0]["from"].get<std::string>().rfind(cam.address + ":", 0), 0u);
  EXPECT_EQ(Header(s[0], "Location"), "http://" + cam.address + ":" + std::to_string(cam.http_port) + "/description.xml");
  EXPECT_EQ(Header(s[0], "USN"), "<none>");
  EXPECT_EQ(Header(s[0], "LOCATION"), "<none>");

  // The device's own Bonjour and UPnP switches silence it; so does going off
  // the network.
  sim_->PatchState(cam.serial, {{"params", {{"Network.Bonjour.Enabled", "no"}, {"Network.UPnP.Enabled", "no"}}}});
  EXPECT_EQ(MdnsProbe(q + "--wait 0.3").size(), 0u);
  EXPECT_EQ(SsdpProbe("--to " + To(0, 1900) + " --text '" + kSearch + "' --wait 0.3").size(), 0u);
  // Switching UPnP off also takes away the description document, although the device's HTTP server
  // still answers.
  EXPECT_EQ(DeviceSim::HttpCall(cam.address, cam.http_port, "GET", "/description.xml", "").first, 404);
  sim_->PatchState(cam.serial, {{"params", {{"Network.Bonjour.Enabled", "yes"}, {"Network.UPnP.Enabled", "yes"}}}});
  // An answer is required again before the next switch is tried; otherwise the silence after it
  // could be left over from this one.
  EXPECT_EQ(MdnsProbe(q + "--expect 1").size(), 1u);
  sim_->SetOffline(cam.serial, true);
  EXPECT_EQ(MdnsProbe(q + "--wait 0.3").size(), 0u);
  sim_->SetOffline(cam.serial, false);
  // Sent after the device is back on the network, so the silence that follows comes from the
  // variant and not from being offline.
  sim_->PatchVariants(cam.serial, {{"mdns", false}});
  EXPECT_EQ(MdnsProbe(q + "--wait 0.3").size(), 0u);
}

TEST_F(LanSim, MalformedDatagramsAreIgnoredCountedAndStopNothing) {
  // A valid query of 40 bytes in hex. The zero bytes of the header and the ending are written as
  // hex text, because the string literal in the middle would stop at a zero byte.
  const std::string good = "000000000001000000000000" + nwtest::Hex("\x0b_quira-http\x04_tcp\x05local") + "00000c0001";
  // Each entry pairs a datagram with words expected in the logged reason. For example, flags
  // 0x2800 carry opcode 5 in bits 11 to 14, and the length byte 0x3f promises 63 bytes where 6
  // follow.
  struct Bad {
    std::string hex;
    std::string why;
  } bad[] = {
      {"0000000000", "shorter than a DNS header"},
      {"0000840000010000000000000b5f71756972612d68747470045f746370056c6f63616c00000c0001", "a response"},
      {"0000280000010000000000000b5f71756972612d68747470045f746370056c6f63616c00000c0001", "opcode 5"},
      {"000000000001000000000000" + nwtest::Hex("\x0b_quira-http\x04_tcp\x05local") + "00000c0003", "Internet class"},
      {"000000000001000000000000" + nwtest::Hex("\x3f_quira"), "runs past the message"},
      {good + std::string(2 * 9100, '0'), "larger than 9000 bytes"},
  };
  std::string args = "--to " + To(0, 5353) + " --wait 0.2";
  // All go out in one probe run in table order, so that entry i of the log can be matched with
  // bad[i].
  for (const auto& b : bad) args += " --raw " + b.hex;
  EXPECT_EQ(MdnsProbe(args).size(), 0u);
  std::string ssdp_bad[] = {
      "NOTIFY * HTTP/1.1\\r\\nNT: upnp:rootdevice\\r\\n\\r\\n",
      "M-SEARCH * HTTP/1.1\\r\\nST: ssdp:all\\r\\n\\r\\n",
      "\\x00\\xff\\xfe garbage",
  };
  for (const auto& t : ssdp_bad) EXPECT_EQ(SsdpProbe("--to " + To(0, 1900) + " --text '" + t + "' --wait 0.1").size(), 0u);

  json log = sim_->Received();
  std::vector<std::string> reasons;
  for (const auto& e : log) reasons.push_back(e.value("ignored", ""));
  // Six mDNS and three SSDP datagrams make nine entries. It is an assertion because the checks
  // below index the log up to 8.
  ASSERT_EQ(log.size(), std::size(bad) + std::size(ssdp_bad)) << log.dump(1);
  for (size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_EQ(log[i]["protocol"], "mdns");
    EXPECT_EQ(log[i]["to"], To(0, 5353));
    EXPECT_NE(reasons[i].find(bad[i].why), std::string::npos) << reasons[i];
  }
  // Index 5 is the last mDNS entry: 40 bytes of valid query and 9100 of padding give 9140. The log
  // keeps this full size even though it stores fewer bytes.
  EXPECT_EQ(log[5]["size"], good.size() / 2 + 9100);
  EXPECT_EQ(log[5]["bytes"].get<std::string>().size(), 2 * 2048u);  // the log keeps the first 2048 bytes
  // The SSDP datagrams follow the six mDNS ones, so their reasons start at index 6.
  EXPECT_NE(reasons[6].find("a notification"), std::string::npos);
  EXPECT_NE(reasons[7].find("no MAN header"), std::string::npos);
  EXPECT_NE(reasons[8].find("no line end"), std::string::npos);
  json stats = sim_->LanStats();
  EXPECT_EQ(stats["mdns"]["ignored"], std::size(bad));
  EXPECT_EQ(stats["ssdp"]["ignored"], std::size(ssdp_bad));
  EXPECT_EQ(stats["multicast"], false);

  // A flood of noise and queries (more than the socket buffers hold, so
  // the kernel drops some): the log stays bounded and the responder still
  // answers afterwards.
  Shell flood = Sh("/usr/bin/python3 -c \"\nimport socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "q = bytes.fromhex('" + good + "')\nfor i in range(6000):\n    s.sendto(bytes([i % 256]) * (i % 700) if i % 2 else q, ('" +
                   sim_->Device(0).address + "', 5353))\n\"");
  ASSERT_EQ(flood.status, 0) << flood.out;
  // Of the 6000 datagrams sent, 1000 is a deliberately low mark, since the kernel may drop many.
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return sim_->LanStats()["mdns"]["received"].get<int>() >= 1000; }));
  EXPECT_LE(sim_->Received().size(), 4096u);
  // The longer wait leaves time for flood datagrams still queued ahead of this query.
  EXPECT_EQ(MdnsProbe("--to " + To(0, 5353) + " --service _quira-http._tcp.local --wait 5 --expect 1").size(), 1u);
  sim_->ClearReceived();
  EXPECT_EQ(sim_->Received().size(), 0u);
}

TEST_F(LanSim, DescriptionDocumentOverHttp) {
  if (!nwtest::HaveTool("xmllint")) NW_PEER_MISSING("xmllint (libxml2-utils) is not installed");
  const SimDevice& cam = sim_->Device(0);
  nwtest::TempDir dir;
  std::string url = cam.HttpURL() + "description.xml";
  Shell r = Sh("curl -sS --max-time 10 -o " + dir.File("d.xml") + " -w '%{http_code} %{content_type}' " + url +
               " && xmllint --noout " + dir.File("d.xml") + " && xmllint --xpath \"string(//*[local-name()='serialNumber'])\" " +
               dir.File("d.xml"));
  ASSERT_EQ(r.status, 0) << r.out;
  // curl's output format has no line end, so the serial that xmllint prints follows the content
  // type directly.
  EXPECT_EQ(r.out, "200 text/xml; charset=\"utf-8\"" + cam.serial + "\n");

  // The description answers what the SSDP answers point to.
  json s = SsdpProbe("--to " + To(0, 1900) + " --text '" + kSearch + "' --expect 1");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(Header(s[0], "LOCATION"), url);

  sim_->PatchVariants(cam.serial, {{"ssdp", {{"padBytes", 1200000}, {"lowerCaseSerial", true}}}});
  r = Sh("curl -sS --max-time 10 -o " + dir.File("big.xml") + " -w '%{size_download}' " + url + " && xmllint --noout " +
         dir.File("big.xml") + " && grep -q '<serialNumber>" + Lower(cam.serial) + "<' " + dir.File("big.xml"));
  // The grep for the lower-case serial prints nothing, so the output is just curl's byte count and
  // can be read as a number.
  ASSERT_EQ(r.status, 0) << r.out;
  // The padding of 1200000 bytes alone exceeds the 1048576 compared with here.
  EXPECT_GT(std::stoul(r.out), 1u << 20);

  // A slow device sends it 64 bytes at a time.
  sim_->PatchVariants(cam.serial, {{"ssdp", {{"padBytes", 0}, {"trickleMs", 25}}}});
  auto start = std::chrono::steady_clock::now();
  r = Sh("curl -sS --max-time 20 -o " + dir.File("slow.xml") + " -w '%{size_download}' " + url);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.out;
  // Rounds up, so a last piece of fewer than 64 bytes counts: 1000 bytes make 16 pieces.
  size_t pieces = (std::stoul(r.out) + 63) / 64;
  // The pauses lie between the pieces, so 16 pieces take at least 15 times 25 ms, or 375 ms. There
  // is no upper limit to check, as a busy machine only makes it longer.
  EXPECT_GE(took, (pieces - 1) * 25ms);
  EXPECT_EQ(Sh("xmllint --noout " + dir.File("slow.xml")).status, 0);
}

TEST_F(LanSim, AnsweringAgainAfterARestart) {
  const SimDevice& cam = sim_->Device(0);
  // Down long enough that a probe started on a loaded machine still lands
  // inside the downtime.
  sim_->Restart(cam.serial, 3000);
  EXPECT_EQ(MdnsProbe("--to " + To(0, 5353) + " --service _quira-http._tcp.local --wait 0.1").size(), 0u);
  // The HTTP port answering again marks the end of the downtime, so the last probe does not depend
  // on a fixed sleep.
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return DeviceSim::HttpCall(cam.address, cam.http_port, "GET", "/", "").first == 200; }));
  EXPECT_EQ(MdnsProbe("--to " + To(0, 5353) + " --service _quira-http._tcp.local --expect 1").size(), 1u);
}

TEST(LanSimHost, RefusesAddressesOffLoopbackOnTheHostsNetwork) {
  // A test that is itself inside a namespace of its own proves nothing here.
  Shell inside = Sh("ip netns identify $$");
  // Being in a named namespace shows as a successful command with a name in its output. If the ip
  // tool fails, the test goes ahead.
  if (inside.status == 0 && inside.out.find_first_not_of(" \n") != std::string::npos) {
    GTEST_SKIP() << "runs inside network namespace " << inside.out;
  }
  const std::string bin = NW_BINARY_DIR "/bin/devicesim";
  Shell r = Sh(bin + " --count 1 --first-address 10.77.8.1 --http-port 0 --https-port 0");
  // The two refusals have different exit codes: 1 for an address that cannot be used here, 2 for
  // the multicast option.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\"10.77.8.1\" is not a loopback address (127.0.0.0/8); other addresses only in a network "
                       "namespace of its own"),
            std::string::npos)
      << r.out;
  r = Sh(bin + " --count 1 --multicast on");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("--multicast on needs a network namespace of its own"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace nw::testing
