// The simulator inside a network namespace of the test's own, found over a
// veth link by multicast the way the nodeward finds devices: python3-zeroconf
// and node-ssdp browse a fleet of a thousand, dnspython decodes every answer,
// curl and xmllint read every description, tcpdump watches who sends what.

#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs peer tools as shell commands in the nodeward's namespace and compares what they print with
// what the simulator says about its own devices. The fixtures pass commands through a NetnsPair to
// Sh, and their MdnsProbe parses the answers as JSON. Fleet1000 starts one simulator for its whole
// suite, so logs and counters carry over between tests, and tests that measure them note a
// starting value first. TwoLinks builds its namespaces and two devices anew for each test, so
// changed variants stay with that test. In both, the namespaces must exist before the simulator
// that runs in them.
struct Shell {
  int status;
  std::string out;
};

// Standard error is folded into the output, so a failed expectation can print the tool's own
// message. A status of -1 means the command did not exit normally, for example because a signal
// ended it, and so differs from any real exit code.
Shell Sh(const std::string& cmd) {
  int st = 0;
  std::string out = nwtest::Run(cmd + " 2>&1", &st);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

const std::string kPeers = NW_SOURCE_DIR "/tests/tools/devicesim/peers/";

// The nodeward's Bonjour queries, as it sends them: ID 0, one PTR question,
// QCLASS IN without the unicast-response bit.
std::string NodewardQuery(const std::string& service) {
  // The explicit length of 12 is needed because the header is full of zero bytes, and a plain C
  // string would end at the first one. The single 1 is the low byte of the question count.
  std::string q("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  for (const auto& label : {service.substr(0, service.find('.')), std::string("_tcp"), std::string("local")}) {
    // Each DNS label is preceded by one length byte, so "_quira-http._tcp" becomes 11
    // "_quira-http", 4 "_tcp", 5 "local". Only the text before the first dot of the argument is
    // used; the other two labels are fixed.
    q += static_cast<char>(label.size());
    q += label;
  }
  // The first zero byte ends the name, 0x000c is type PTR and 0x0001 is class IN. The length is
  // given for the same reason as in the header.
  q += std::string("\0\0\x0c\0\x01", 5);
  return q;
}

// Compared byte for byte with the simulator's log further down, where its length of 121 bytes is
// also checked, so a change to a header here changes that number too.
const std::string kNodewardSearch =
    "M-SEARCH * HTTP/1.1\r\nST: urn:vexo-com:service:BasicService:1\r\nHOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n";

// Tries the import with the same interpreter path that runs the peer scripts, so a module
// installed for some other python3 does not count.
bool HavePython(const char* module) {
  return std::system(("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) == 0;
}

// ---- a thousand devices -------------------------------------------------------------

class Fleet1000 : public ::testing::Test {
 protected:
  static constexpr int kCount = 1000;

  static void SetUpTestSuite() {
    // When the namespaces cannot be set up, sim_ stays null and SetUp reports the reason for each
    // test. TearDownTestSuite therefore has to check sim_ before using it.
    net_ = std::make_unique<nwtest::NetnsPair>();
    if (!net_->Ready()) return;
    // Multicast answers without the one-a-second rule, so that every test
    // sees every device answer whatever the others asked just before.
    sim_ = std::make_unique<DeviceSim>(DeviceSimOptions{
        .fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"variants", {{"mdns", {{"multicastIntervalMs", 0}}}}}},
        .netns = net_->Devices()});
    // Peers know a device by the address it answers from, so this map is the way back from an
    // answer to the serial and ports the device should have.
    for (const auto& d : sim_->Devices()) by_address_[d.address] = d;
  }
  static void TearDownTestSuite() {
    if (sim_) {
      // The log is fetched while the simulator still runs and is shown only if Stop reports a
      // failure, cut to its last 4000 characters.
      std::string log = sim_->Log();
      EXPECT_TRUE(sim_->Stop()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    // The simulator goes first because it runs inside the namespace that net_ holds.
    sim_.reset();
    net_.reset();
  }
  void SetUp() override {
    if (!net_->Ready()) NW_PEER_MISSING(net_->Why());
    ASSERT_TRUE(sim_);
  }

  // A command in the nodeward's namespace.
  static Shell InNodeward(const std::string& cmd) { return Sh(nwtest::NetnsPair::Exec(net_->Nodeward(), cmd)); }

  static json MdnsProbe(const std::string& args) {
    // The interface option names the nodeward's own address, which ties the probe's multicast to
    // the veth link.
    Shell r = InNodeward("/usr/bin/python3 " + kPeers + "mdns_probe.py --iface " + net_->NodewardAddress() + " " + args);
    EXPECT_EQ(r.status, 0) << r.out;
    // A failed probe has already failed the test through the expectation above; the empty array
    // lets the caller go on to its counts instead of throwing on output that is not JSON.
    return r.status == 0 ? json::parse(r.out)["answers"] : json::array();
  }

  static std::unique_ptr<nwtest::NetnsPair> net_;
  static std::unique_ptr<DeviceSim> sim_;
  static std::map<std::string, SimDevice> by_address_;
};
std::unique_ptr<nwtest::NetnsPair> Fleet1000::net_;
std::unique_ptr<DeviceSim> Fleet1000::sim_;
std::map<std::string, SimDevice> Fleet1000::by_address_;

TEST_F(Fleet1000, ZeroconfBrowsesEveryDeviceWithItsSerialAndPorts) {
  if (!HavePython("zeroconf")) NW_PEER_MISSING("python3-zeroconf is not installed");
  // The browse ends once every service is resolved (seconds); the window
  // only bounds a slow build (the asan simulator needs about twice as long,
  // more on a busy machine).
  Shell r = InNodeward("EXPECT=" + std::to_string(kCount) + " /usr/bin/python3 " + kPeers +
                       "zeroconf_browse.py 60 _quira-http._tcp.local. _quira-https._tcp.local.");
  ASSERT_EQ(r.status, 0) << r.out;
  json services = json::parse(r.out)["services"];
  std::map<std::string, std::set<int>> ports;  // serial to ports
  // Each device should appear twice, once for each of the two browsed types, so a full result
  // holds 2000 services.
  for (const auto& s : services) {
    ASSERT_EQ(s["addresses"].size(), 1u) << s;
    auto it = by_address_.find(s["addresses"][0]);
    ASSERT_NE(it, by_address_.end()) << s;
    const SimDevice& d = it->second;
    EXPECT_EQ(s["sn"], d.serial) << s;
    EXPECT_EQ(s["macaddress"], d.serial) << s;
    EXPECT_EQ(s["port"], s["type"] == "_quira-https._tcp.local." ? d.https_port : d.http_port) << s;
    // Both searches give the same position when the first " - " in the name is followed directly
    // by the serial and the service label. The pattern stops at "_quira-http", so it matches the
    // https type as well.
    EXPECT_EQ(s["name"].get<std::string>().find(" - " + d.serial + "._quira-http"), s["name"].get<std::string>().find(" - "));
    ports[d.serial].insert(s["port"].get<int>());
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kCount));
  // The ports are kept in a set, so hearing one service twice still counts as one. Two entries
  // mean that both the http and the https service were resolved.
  for (const auto& [serial, p] : ports) EXPECT_EQ(p.size(), 2u) << serial;
}

TEST_F(Fleet1000, NodeSsdpFindsEveryDeviceAndEveryDescriptionReads) {
  if (!nwtest::HaveTool("node") || !nwtest::HaveTool("xmllint")) NW_PEER_MISSING("node or xmllint is not installed");
  // Ends once every device has answered for its four targets; the window
  // only bounds a slow build. Six searches: a sanitizer build under load
  // loses some of a thousand devices' answers to one search.
  Shell r = InNodeward("cd " NW_SOURCE_DIR "/tests && EXPECT=" + std::to_string(kCount) +
                       " EXPECT_TARGETS=4 node tools/devicesim/peers/ssdp_search.js ssdp:all 20000 6");
  ASSERT_EQ(r.status, 0) << r.out;
  json answers = json::parse(r.out)["answers"];
  std::map<std::string, std::string> location;  // address to LOCATION
  for (const auto& a : answers) {
    EXPECT_EQ(a["port"], 1900);
    EXPECT_EQ(a["status"], 200);
    // Six searches bring repeated answers. Keying by address folds them into one entry per device,
    // with the last LOCATION seen.
    location[a["address"]] = a["headers"].value("LOCATION", "");
  }
  ASSERT_EQ(location.size(), static_cast<size_t>(kCount));
  // Root device, UUID, device type and service answer each search.
  std::map<std::string, std::set<std::string>> targets;
  for (const auto& a : answers) targets[a["address"]].insert(a["headers"].value("ST", ""));
  for (const auto& [address, sts] : targets) EXPECT_EQ(sts.size(), 4u) << address;

  nwtest::TempDir dir;
  std::ofstream config(dir.File("curl.cfg"));
  int n = 0;
  for (const auto& [address, loc] : location) {
    // Checked before the lookup below, since operator[] on the map would add an empty device for
    // an unknown address.
    ASSERT_TRUE(by_address_.count(address)) << address;
    EXPECT_EQ(loc, "http://" + address + ":" + std::to_string(by_address_[address].http_port) + "/description.xml");
    // Each description gets a numbered file, d0.xml to d999.xml, so that parallel downloads do not
    // write over each other.
    config << "url = \"" << loc << "\"\noutput = \"" << dir.File("d" + std::to_string(n++) + ".xml") << "\"\n";
  }
  // Closing flushes the stream; curl reads this file next and could otherwise see a list that is
  // cut short.
  config.close();
  r = InNodeward("curl -sS --no-progress-meter --fail --parallel --parallel-max 64 --max-time 20 -K " + dir.File("curl.cfg") + " && cd " +
                 dir.path + " && xmllint --noout d*.xml && cat d*.xml | grep -o '<serialNumber>[0-9A-F]*<' | sort -u | wc -l");
  // The && chain stops at the first failing step, so a download error or a malformed document
  // shows up here. The pipeline after it counts distinct serials: two devices that gave the same
  // serial would make the count 999.
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  // The whole output is compared, so a warning printed by one of the tools fails the test too.
  EXPECT_EQ(r.out, std::to_string(kCount) + "\n");
}

TEST_F(Fleet1000, EveryDeviceAnswersOneQueryAndOneSearchAndDnspythonDecodesEveryAnswer) {
  if (!HavePython("dns.message")) NW_PEER_MISSING("python3-dnspython is not installed");
  // The simulator is shared by the suite and its counters keep growing, so only the difference
  // across this test can be compared.
  json before = sim_->LanStats();
  // A legacy querier on a port of its own: unicast answers with its ID and
  // question.
  json unicast = MdnsProbe("--to 224.0.0.251:5353 --service _quira-http._tcp.local --id 4242 --wait 5 --expect " +
                           std::to_string(kCount));
  // A querier on port 5353: multicast answers, ID 0, no question.
  json multicast = MdnsProbe("--to 224.0.0.251:5353 --from-port 5353 --group --service _vexo-video._tcp.local --wait 5 "
                             "--expect " + std::to_string(kCount));
  std::set<std::string> from_unicast, from_multicast;
  for (const auto& a : unicast) {
    ASSERT_FALSE(a.contains("error")) << a;
    EXPECT_EQ(a["via"], "socket");
    EXPECT_EQ(a["id"], 4242);
    EXPECT_EQ(a["question"].size(), 1u);
    EXPECT_EQ(a["answer"].size(), 1u);
    std::string from = a["from"];
    EXPECT_EQ(from.substr(from.find(':')), ":5353");
    std::string address = from.substr(0, from.find(':'));
    // The additional records are read by position: the TXT record is at index 1 and the address
    // record at index 2. A responder that reordered them would fail here even with the right
    // contents.
    EXPECT_EQ(a["additional"][2]["address"], address);
    EXPECT_EQ(a["additional"][1]["strings"][0], "sn=" + by_address_[address].serial);
    from_unicast.insert(address);
  }
  for (const auto& a : multicast) {
    // The probe reports how each answer reached it. Answers that came to the socket itself are
    // left out, so that only those heard on the multicast group are counted.
    if (a["via"] != "group") continue;
    ASSERT_FALSE(a.contains("error")) << a;
    EXPECT_EQ(a["id"], 0);
    EXPECT_TRUE(a["question"].empty());
    std::string from = a["from"];
    from_multicast.insert(from.substr(0, from.find(':')));
  }
  EXPECT_EQ(from_unicast.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(from_multicast.size(), static_cast<size_t>(kCount));

  // The nodeward's own search: one answer from each device.
  Shell r = InNodeward("/usr/bin/python3 " + kPeers + "ssdp_probe.py --to 239.255.255.250:1900 --wait 3 --expect " +
                       std::to_string(kCount) + " --hex " + nwtest::Hex(kNodewardSearch));
  ASSERT_EQ(r.status, 0) << r.out;
  std::set<std::string> searched;
  json searches = json::parse(r.out)["answers"];
  for (const auto& a : searches) {
    EXPECT_EQ(a["status"], "HTTP/1.1 200 OK");
    // The sender is kept with its port. A thousand entries here, together with exactly 1000
    // counted answers below, rule out a device that answers twice in place of one that stays
    // silent.
    searched.insert(a["from"]);
  }
  EXPECT_EQ(searched.size(), static_cast<size_t>(kCount));

  json after = sim_->LanStats();
  // 1000 answers to the legacy query and 1000 to the multicast one make 2000. The sets above show
  // who answered; this shows that nothing was sent in excess.
  EXPECT_EQ(after["mdns"]["answers"].get<int>() - before["mdns"]["answers"].get<int>(), 2 * kCount);
  EXPECT_EQ(after["ssdp"]["answers"].get<int>() - before["ssdp"]["answers"].get<int>(), kCount);
  for (const char* p : {"mdns", "ssdp"}) {
    // These two are compared with zero, not with the earlier snapshot, so a loss in an earlier
    // test of the suite fails here as well.
    EXPECT_EQ(after[p]["dropped"], 0) << after;
    EXPECT_EQ(after[p]["sendErrors"], 0) << after;
  }
}

TEST_F(Fleet1000, TheReceivedLogShowsTheQueriesAsTheyWereSent) {
  uint64_t after = 0;
  // Finds the highest sequence number logged so far. Reading the log from there on keeps out
  // datagrams from earlier tests on the shared simulator.
  for (const auto& e : sim_->Received()) after = std::max<uint64_t>(after, e["seq"]);
  std::string raws;
  std::vector<std::string> queries;
  for (const char* s : {"_quira-https._tcp", "_quira-http._tcp", "_vexo-video._tcp", "_vexo-nvr._tcp"}) {
    queries.push_back(NodewardQuery(s));
    raws += " --raw " + nwtest::Hex(queries.back());
  }
  // The answers are not looked at; the probe is used only to send the four raw queries in this
  // order.
  MdnsProbe("--to 224.0.0.251:5353 --wait 0.2" + raws);
  Shell r = InNodeward("/usr/bin/python3 " + kPeers + "ssdp_probe.py --to 239.255.255.250:1900 --wait 0.2 --hex " +
                       nwtest::Hex(kNodewardSearch));
  ASSERT_EQ(r.status, 0) << r.out;
  json log;
  ASSERT_TRUE(DeviceSim::WaitFor([&] {
    log = json::array();
    for (const auto& e : sim_->Received(after)) {
      if (e["sender"].get<std::string>().rfind(net_->NodewardAddress() + ":", 0) == 0) log.push_back(e);
    }
    // Four queries and one search. The datagrams may be logged a little after the probes have
    // ended, hence the polling.
    return log.size() >= 5;
  }));
  std::vector<int> sizes;
  for (const auto& e : log) sizes.push_back(e["size"]);
  // A query is 12 header bytes, the labels with their length bytes and 5 closing bytes. For
  // "_quira-https" that is 12 + 13 + 5 + 6 + 5 = 41; the shorter service names give 40, 40 and 38.
  EXPECT_EQ(sizes, (std::vector<int>{41, 40, 40, 38, 121}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i]["protocol"], "mdns");
    EXPECT_EQ(log[i]["to"], "224.0.0.251:5353");
    EXPECT_EQ(log[i]["bytes"], nwtest::Hex(queries[i]));
    // The last four hex digits are the class. With the unicast-response bit set they would read
    // "8001".
    EXPECT_EQ(log[i]["bytes"].get<std::string>().substr(log[i]["bytes"].get<std::string>().size() - 4), "0001");  // QCLASS
    EXPECT_FALSE(log[i].contains("ignored")) << log[i];
  }
  EXPECT_EQ(log[4]["protocol"], "ssdp");
  EXPECT_EQ(log[4]["to"], "239.255.255.250:1900");
  EXPECT_EQ(log[4]["bytes"], nwtest::Hex(kNodewardSearch));
}

TEST_F(Fleet1000, TcpdumpSeesTheAnswersLeaveFromTheDeviceAddresses) {
  if (!nwtest::HaveTool("tcpdump")) NW_PEER_MISSING("tcpdump is not installed");
  nwtest::TempDir dir;
  std::string pcap = dir.File("lan.pcap");
  // tcpdump says "listening on" once it captures.
  // It ends by itself once it has every answer of both queries.
  Shell start = InNodeward("(tcpdump -i nwa1 -n -U -B 65536 -c " + std::to_string(2 * kCount) + " -w " + pcap +
                           " 'udp and src port 5353 and src net " + nwtest::NetnsPair::kDeviceBlock + "' >" +
                           dir.File("tcpdump.txt") + " 2>&1 & echo $! >" + dir.File("pid") + ")");
  ASSERT_EQ(start.status, 0) << start.out;
  // Asking before the capture runs would lose the first answers, and tcpdump would then wait for a
  // count it cannot reach.
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return Sh("grep -q 'listening on' " + dir.File("tcpdump.txt")).status == 0; }));
  // The fixed source port makes these answers recognisable in the capture, where their destination
  // is 10.77.1.1.40123.
  MdnsProbe("--to 224.0.0.251:5353 --service _quira-https._tcp.local --from-port 40123 --wait 5 --expect " +
            std::to_string(kCount));
  MdnsProbe("--to 224.0.0.251:5353 --from-port 5353 --group --service _quira-https._tcp.local --wait 5 --expect " +
            std::to_string(kCount));
  auto done = [&] { return Sh("grep -q 'packets captured' " + dir.File("tcpdump.txt")).status == 0; };
  if (!DeviceSim::WaitFor(done)) {
    // If fewer packets came than the count asks for, an interrupt makes tcpdump finish the file
    // and print its summary, so the sets below can still show how many devices are missing.
    Sh("kill -INT $(cat " + dir.File("pid") + ")");
    ASSERT_TRUE(DeviceSim::WaitFor(done));
  }
  // A packet lost by the capture would look like a device that did not answer, so this is checked
  // before the devices are counted.
  EXPECT_EQ(Sh("grep -q '^0 packets dropped by kernel' " + dir.File("tcpdump.txt")).status, 0)
      << Sh("cat " + dir.File("tcpdump.txt")).out;
  Shell read = Sh("tcpdump -n -r " + pcap);
  ASSERT_EQ(read.status, 0) << read.out.substr(0, 1000);
  std::set<std::string> to_querier, to_group;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    // "12:00:00.000000 IP 10.77.8.5.5353 > 10.77.1.1.40123: 16963*- 1/0/3 PTR ..."
    size_t ip = line.find(" IP ");
    if (ip == std::string::npos) continue;
    std::istringstream f(line.substr(ip + 4));
    std::string src, arrow, dst;
    f >> src >> arrow >> dst;
    if (src.rfind("10.77.8.", 0) != 0 && src.rfind("10.77.9.", 0) != 0 && src.rfind("10.77.10.", 0) != 0 &&
        src.rfind("10.77.11.", 0) != 0) {
      continue;  // the queries
    }
    std::string address = src.substr(0, src.rfind('.'));
    EXPECT_EQ(src.substr(src.rfind('.')), ".5353") << line;
    if (dst == "10.77.1.1.40123:") {
      to_querier.insert(address);
    } else if (dst == "224.0.0.251.5353:") {
      to_group.insert(address);
    } else {
      ADD_FAILURE() << line;
    }
    EXPECT_TRUE(by_address_.count(address)) << line;
  }
  EXPECT_EQ(to_querier.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(to_group.size(), static_cast<size_t>(kCount));
}

// ---- a small fleet on two links ---------------------------------------------------------

class TwoLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built for each test, so the devices' record of recent answers starts empty; the
    // once-a-second check depends on that.
    net_ = std::make_unique<nwtest::NetnsPair>(nwtest::NetnsPair::Options{.links = 2});
    if (!net_->Ready()) NW_PEER_MISSING(net_->Why());
    if (!HavePython("dns.message")) NW_PEER_MISSING("python3-dnspython is not installed");
    sim_ = std::make_unique<DeviceSim>(DeviceSimOptions{
        .fleet = {{"count", 2},
                  {"rootPassword", "pass"},
                  // No announcements of their own at start, so that a test
                  // hears only what it asks for.
                  {"variants", {{"restartMs", 200}, {"mdns", {{"announce", false}}}, {"ssdp", {{"announce", false}}}}}},
        .netns = net_->Devices()});
  }
  void TearDown() override {
    if (sim_) {
      std::string log = sim_->Log();
      EXPECT_TRUE(sim_->Stop()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
  }
  Shell InNodeward(const std::string& cmd) { return Sh(nwtest::NetnsPair::Exec(net_->Nodeward(), cmd)); }
  json MdnsProbe(const std::string& args) {
    Shell r = InNodeward("/usr/bin/python3 " + kPeers + "mdns_probe.py " + args);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0 ? json::parse(r.out)["answers"] : json::array();
  }
  // Datagrams on the groups heard on one link for `seconds`, while `during`
  // runs (see peers/group_listen.py).
  json Listen(const std::string& iface, double seconds, const std::function<void()>& during) {
    nwtest::TempDir dir;
    std::string out = dir.File("heard.json");
    // The listener is put in the background so that the call returns while it is still listening.
    Shell bg = InNodeward("(/usr/bin/python3 " + kPeers + "group_listen.py " + iface + " " + std::to_string(seconds) +
                          " >" + out + " 2>&1 &)");
    EXPECT_EQ(bg.status, 0) << bg.out;
    // The script prints "listening" first. Running the action before that line appears could lose
    // the datagrams it causes.
    DeviceSim::WaitFor([&] { return Sh("grep -q listening " + out).status == 0; });
    during();
    DeviceSim::WaitFor([&] { return Sh("grep -q '\"heard\"' " + out).status == 0; }, std::chrono::seconds(30));
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file begins with the "listening" line, so parsing starts at the first brace. If there is
    // none, the empty object makes the caller's counts come out as zero.
    auto at = text.find('{');
    return at == std::string::npos ? json::object() : json::parse(text.substr(at))["heard"];
  }

  // Declared before sim_, and members are destroyed in reverse order, so the simulator is gone
  // before its namespace.
  std::unique_ptr<nwtest::NetnsPair> net_;
  std::unique_ptr<DeviceSim> sim_;
};

TEST_F(TwoLinks, MulticastAnswersGoOutTheLinkTheQueryCameInOnceASecond) {
  std::string q = "--to 224.0.0.251:5353 --from-port 5353 --group --service _quira-http._tcp.local ";
  json a = MdnsProbe(q + "--iface " + net_->NodewardAddress(2) + " --wait 1 --expect 2");
  std::set<std::string> from;
  for (const auto& x : a) {
    if (x["via"] == "group") from.insert(x["from"]);
  }
  EXPECT_EQ(from, (std::set<std::string>{sim_->Device(0).address + ":5353", sim_->Device(1).address + ":5353"}));
  // The same question again at once: the answers went out less than a
  // second ago, so the devices do not send them again.
  json again = MdnsProbe(q + "--iface " + net_->NodewardAddress(2) + " --wait 0.5");
  for (const auto& x : again) EXPECT_NE(x["via"], "group") << x;
  // Silence alone could also mean a lost query. The counter shows that both devices got the
  // question and held back their answers.
  EXPECT_GE(sim_->LanStats()["mdns"]["rateLimited"].get<int>(), 2);
  // Asked on the other link, they answer there.
  json other = MdnsProbe(q + "--iface " + net_->NodewardAddress(1) + " --wait 1 --expect 2");
  int on_group = 0;
  // Counts entries instead of collecting senders, so a device that answered twice would give 3 and
  // fail.
  for (const auto& x : other) on_group += x["via"] == "group";
  EXPECT_EQ(on_group, 2);
}

TEST_F(TwoLinks, AnnouncementsOnRequestAndAfterARestartOnEveryLink) {
  const SimDevice& d = sim_->Device(0);
  for (int link : {1, 2}) {
    // A new listener and a new announcement for each link, so each link has to carry the full set
    // by itself.
    json heard = Listen(net_->NodewardAddress(link), 1.0, [&] { sim_->Announce(d.serial); });
    int mdns = 0, notify = 0;
    for (const auto& h : heard) {
      EXPECT_EQ(h["from"].get<std::string>().rfind(d.address + ":", 0), 0u) << h;
      if (h["protocol"] == "mdns") {
        ++mdns;
        EXPECT_EQ(h["from"], d.address + ":5353");
        EXPECT_EQ(h["decoded"]["id"], 0);
        EXPECT_EQ(h["decoded"]["answer"].size(), 1u);
      } else {
        ++notify;
        EXPECT_EQ(h["text"].get<std::string>().rfind("NOTIFY * HTTP/1.1\r\n", 0), 0u) << h;
        EXPECT_NE(h["text"].get<std::string>().find("\r\nNTS: ssdp:alive\r\n"), std::string::npos) << h;
        EXPECT_EQ(h["from"], d.address + ":1900");
      }
    }
    EXPECT_EQ(mdns, 3) << "link " << link;    // one per service of a camera
    EXPECT_EQ(notify, 4) << "link " << link;  // one per search target
  }
  // Back from a restart, a device announces itself (mDNS twice, a second apart).
  sim_->PatchVariants(d.serial, {{"mdns", {{"announce", true}}}, {"ssdp", {{"announce", true}}}});
  // The 2.5 seconds cover the 200 ms of downtime and the second mDNS round one second after the
  // first.
  json heard = Listen(net_->NodewardAddress(1), 2.5, [&] { sim_->Restart(d.serial, 200); });
  int mdns = 0, notify = 0;
  for (const auto& h : heard) (h["protocol"] == "mdns" ? mdns : notify)++;
  // Three services announced twice make 6, while the four notifications are sent once.
  EXPECT_EQ(mdns, 6);
  EXPECT_EQ(notify, 4);
}

}  // namespace
}  // namespace nw::testing
