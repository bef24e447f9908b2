// The discovery side of the simulated devices without sockets: the queries
// and searches they read, the bytes of their answers (decoded by dnspython
// and pugixml, checked by xmllint) and their variants.

#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "devicesim/dns.hpp"
#include "devicesim/mdns.hpp"
#include "devicesim/ssdp.hpp"
#include "devicesim/variants.hpp"
#include "support/support.hpp"

namespace nw::devicesim {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Baseline for the tests below, which spell its values out again in their expectations: the serial
// in the TXT strings, the host label in SRV and A, port 80 in LOCATION. A field changed here needs
// those literals changed too. The kind flags stay at their defaults, which MdnsServices reads as a
// camera.
LanIdentity Camera() {
  LanIdentity id;
  id.serial = "0A1B2C3D4E5F";
  id.address = "10.77.8.20";
  id.http_port = 80;
  id.https_port = 443;
  id.host_label = "vexo-0a1b2c3d4e5f";
  id.bonjour_name = "VEXO P7101 - 0A1B2C3D4E5F";
  id.upnp_name = id.bonjour_name;
  id.short_name = "VEXO P7101";
  id.full_name = "VEXO P7101 Network Camera";
  id.prod_nbr = "P7101";
  id.firmware = "12.2.41";
  return id;
}

// Reads the JSON with VariantsFromJSON and puts the parsed mdns and ssdp sections on a fresh
// Camera(). Refused JSON records a failure but still returns the plain camera, so mismatches
// reported after that message follow from it.
LanIdentity WithVariants(const json& v) {
  LanIdentity id = Camera();
  auto parsed = VariantsFromJSON(v);
  // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
  // called on a successful result.
  EXPECT_TRUE(parsed) << parsed.error().Message();
  if (parsed) {
    id.mdns = parsed->mdns;
    id.ssdp = parsed->ssdp;
  }
  return id;
}

// The query the nodeward's Bonjour discovery sends: ID 0, one PTR question,
// class IN without the unicast-response bit.
std::string Query(const std::string& service, uint16_t id = 0, uint16_t klass = 1, uint16_t type = 12) {
  DnsWriter w(false);
  // Six 16-bit words make up the 12-byte header: ID, flags, then the counts of questions, answers,
  // authority and additional records. Zero flags mean a standard query, and the third word has to
  // agree with the one question written after it.
  w.U16(id);
  w.U16(0);
  w.U16(1);
  w.U16(0);
  w.U16(0);
  w.U16(0);
  w.Name(SplitName(service));
  // Type goes before class on the wire. Callers pass 0x8001 for class IN with the unicast-response
  // bit on top, or 255 for ANY in either field.
  w.U16(type);
  w.U16(klass);
  return w.Take();
}

// dnspython's reading of answer messages.
json Decode(const std::vector<std::string>& messages) {
  std::string cmd = "/usr/bin/python3 " NW_SOURCE_DIR "/tests/tools/devicesim/peers/mdns_probe.py --decode";
  // Hex keeps zero and control bytes intact on the command line. Each message is one argument, and
  // callers index the result in the order they passed the messages.
  for (const auto& m : messages) cmd += " " + nwtest::Hex(m);
  int st = 0;
  std::string out = nwtest::Run(cmd + " 2>&1", &st);
  // The status is a wait status, so a normal exit is checked before the exit code is taken from
  // it. The failure is not fatal here: callers get an empty array and have to assert its size
  // before indexing.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    ADD_FAILURE() << "dnspython: " << out;
    return json::array();
  }
  // With stderr folded into the output, a successful run has to print one JSON document and
  // nothing else, or the parse throws.
  return json::parse(out)["decoded"];
}

// Tries the import with the same interpreter path as Decode, since another Python on the machine
// may have other packages.
bool HaveDnspython() { return std::system("/usr/bin/python3 -c 'import dns.message' >/dev/null 2>&1") == 0; }

// ---- queries ------------------------------------------------------------------

TEST(DnsQuery, ReadsWellFormedQueriesAndNamesWhatIsWrongWithTheRest) {
  // Serves as raw material for the broken cases: they swap its first 4 bytes (ID and flags),
  // replace its counts or cut it short, and leave the remaining bytes well formed.
  std::string four = Query("_quira-https._tcp.local");
  // Flags 0x0200 are the truncation bit; there are 0 questions and 1 answer. The record has TTL
  // 0x1194 = 4500 and 2 bytes of data, a pointer to offset 12. The s suffix matters: a plain
  // literal would end at the first zero byte.
  std::string known_only = "\x00\x00\x02\x00\x00\x00\x00\x01\x00\x00\x00\x00"s + "\x04_tcp\x05local\x00"s +
                           "\x00\x0c\x00\x01\x00\x00\x11\x94\x00\x02\xc0\x0c"s;
  // The name at offset 12 is the pointer 0xC020, to offset 32, while the message has only 12 + 2 +
  // 4 = 18 bytes.
  std::string forward = "\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + "\xc0\x20"s + "\x00\x0c\x00\x01"s;
  // The label "x" takes offsets 12 and 13, and the pointer at 14 leads back to 12. A reader that
  // accepted any smaller offset would go round forever, so a target has to lie before the start of
  // the current name.
  std::string loop = "\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + "\x01x\xc0\x0c"s + "\x00\x0c\x00\x01"s;
  // Each label is within the 63-byte limit, so just the total is wrong: 4 * 64 bytes, 6 for
  // "local" and 1 for the root make 263.
  std::string long_name = Query(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(63, 'd') + ".local");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: read
  } cases[] = {
      {"the nodeward's HTTPS query", four, ""},
      {"random ID and the unicast-response bit", Query("_vexo-nvr._tcp.local", 0xBEEF, 0x8001), ""},
      {"known answers only, the rest of a long list", known_only, ""},
      {"class ANY", Query("_quira-http._tcp.local", 0, 255), ""},
      {"11 bytes", four.substr(0, 11), "shorter than a DNS header"},
      {"a response", "\x00\x00\x84\x00"s + four.substr(4), "a response, not a query"},
      {"opcode 2 (status)", "\x00\x00\x10\x00"s + four.substr(4), "opcode 2"},
      {"a response code", "\x00\x00\x00\x03"s + four.substr(4), "response code 3"},
      {"no question and nothing known", four.substr(0, 4) + std::string(8, '\0'), "no question and no known answer"},
      {"65 questions", four.substr(0, 4) + "\x00\x41"s + four.substr(6), "65 questions"},
      {"a question cut short", four.substr(0, four.size() - 1), "question 1 is cut short"},
      {"a label past the end", four.substr(0, 20), "a label runs past the message"},
      {"a pointer forward", forward, "does not point to an earlier name"},
      {"a pointer back into its own name", loop, "does not point to an earlier name"},
      {"a name longer than 255 bytes", long_name, "longer than 255 bytes"},
      {"class CHAOS", Query("_quira-http._tcp.local", 0, 3), "no question of the Internet class"},
      {"label type 0x40", "\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + "\x41"s, "unknown type 0x41"},
      {"9001 bytes", four + std::string(9001 - four.size(), '\0'), "larger than 9000 bytes"},
  };
  // An empty error means the message has to parse; otherwise the text is looked for as a part of
  // the message. Cutting the HTTPS query to 20 bytes, for example, leaves a label of length 12 at
  // offset 12 that would need bytes 13 to 24.
  for (const auto& c : cases) {
    auto q = ParseDnsQuery(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(q) << c.name << ": " << q.error().Message();
    } else {
      // Fatal, because the next line reads error(), which a successful result does not have.
      ASSERT_FALSE(q) << c.name;
      EXPECT_NE(q.error().Message().find(c.error), std::string::npos) << c.name << ": " << q.error().Message();
    }
  }
  auto q = ParseDnsQuery(Query("_vexo-nvr._tcp.local", 0xBEEF, 0x8001));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0xBEEF);
  ASSERT_EQ(q->questions.size(), 1u);
  // The class on the wire was 0x8001; its top bit is the wish for a unicast answer, not part of
  // the class number.
  EXPECT_TRUE(q->questions[0].UnicastResponse());
  EXPECT_EQ(JoinName(q->questions[0].name), "_vexo-nvr._tcp.local");
  EXPECT_EQ(four.size(), 41u);  // as the nodeward sends it
}

TEST(MdnsMatch, AnswersTheServicesOfTheDevicesKindOnce) {
  LanIdentity cam = Camera();
  // The vectors are compared in order, and the order counts: MatchMdnsQuery is expected to return
  // its matches in this order as well.
  EXPECT_EQ(MdnsServices(cam), (std::vector<std::string>{"_quira-http._tcp", "_quira-https._tcp", "_vexo-video._tcp"}));
  LanIdentity nvr = Camera();
  nvr.camera = false;
  nvr.recorder = true;
  EXPECT_EQ(MdnsServices(nvr), (std::vector<std::string>{"_vexo-nvr._tcp"}));
  LanIdentity speaker = Camera();
  // Neither camera nor recorder: the two web services remain and the video service goes.
  speaker.camera = false;
  EXPECT_EQ(MdnsServices(speaker), (std::vector<std::string>{"_quira-http._tcp", "_quira-https._tcp"}));
  // A services variant replaces the list of the device's kind instead of adding to it.
  EXPECT_EQ(MdnsServices(WithVariants({{"mdns", {{"services", {"_x-y._udp"}}}}})), (std::vector<std::string>{"_x-y._udp"}));

  auto match = [](const std::string& bytes, const LanIdentity& id) {
    std::vector<std::string> out;
    // Goes through the real parser, so the cases below cover parsing and matching together. An
    // empty result means that the device stays silent.
    auto q = ParseDnsQuery(bytes);
    EXPECT_TRUE(q);
    if (q) {
      for (auto& m : MatchMdnsQuery(*q, id)) out.push_back(m.service);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Names compare without regard to case, and the match carries the device's own spelling, not the
  // querier's.
  EXPECT_EQ(match(Query("_QUIRA-HTTP._tcp.local"), cam), V{"_quira-http._tcp"});
  EXPECT_EQ(match(Query("_quira-http._tcp.local", 0, 255, 255), cam), V{"_quira-http._tcp"});  // ANY
  // The service name owns just the PTR record; SRV belongs to the instance name, so type 33 finds
  // nothing here.
  EXPECT_EQ(match(Query("_quira-http._tcp.local", 0, 1, 33), cam), V{});                        // SRV of the service
  EXPECT_EQ(match(Query("_vexo-nvr._tcp.local"), cam), V{});
  EXPECT_EQ(match(Query("_vexo-nvr._tcp.local"), nvr), V{"_vexo-nvr._tcp"});
  EXPECT_EQ(match(Query("_ipp._tcp.local"), cam), V{});

  // Two questions in one query, one of them twice.
  DnsWriter w(true);
  // The third header word announces the 3 questions written by the loop below.
  for (uint16_t v : {0, 0, 3, 0, 0, 0}) w.U16(v);
  for (const char* s : {"_vexo-video._tcp.local", "_quira-https._tcp.local", "_vexo-video._tcp.local"}) {
    w.Name(SplitName(s));
    w.U16(12);
    w.U16(1);
  }
  // The repeated question yields one match, and the result follows the order of the device's
  // services, not that of the questions: HTTPS was asked second but comes first.
  EXPECT_EQ(match(w.Take(), cam), (V{"_quira-https._tcp", "_vexo-video._tcp"}));

  // A querier that already knows the answer with more than half its TTL
  // left is not told again; with less it is.
  auto known = [&](uint32_t ttl) {
    // Builds a query with one question and one record in the answer section, which is where a
    // querier lists what it already knows; hence the two counts of 1.
    DnsWriter k(true);
    for (uint16_t v : {0, 0, 1, 1, 0, 0}) k.U16(v);
    k.Name(SplitName("_quira-http._tcp.local"));
    k.U16(12);
    k.U16(1);
    k.RecordHead(SplitName("_quira-http._tcp.local"), 12, 1, ttl);
    // A record's length field stands before its data, so the position from BeginData goes back to
    // EndData once the name is written.
    size_t at = k.BeginData();
    k.Name(SplitName("VEXO P7101 - 0A1B2C3D4E5F._quira-http._tcp.local"));
    k.EndData(at);
    return k.Take();
  };
  // The device's PTR record has a TTL of 4500, so the limit is 2250: 4500 lies above it and
  // silences the answer, 2000 lies below it and does not.
  EXPECT_EQ(match(known(4500), cam), V{});
  EXPECT_EQ(match(known(2000), cam), V{"_quira-http._tcp"});
}

// ---- answers ------------------------------------------------------------------

uint16_t U16At(const std::string& m, size_t at) {
  // Network byte order, high byte first. The casts to uint8_t come before the shift because char
  // may be signed, and 0xC0 would otherwise turn negative. Both bytes have to exist: at + 1 must
  // be below the size.
  return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) | static_cast<uint8_t>(m[at + 1]));
}

TEST(MdnsAnswer, MulticastAnswerHasTheShapeTheNodewardReads) {
  if (!HaveDnspython()) NW_PEER_MISSING("python3-dnspython is not installed");
  LanIdentity id = Camera();
  // Differs from the default 443, so the port check at the end shows that the value comes from the
  // identity.
  id.https_port = 8443;
  std::string http = BuildMdnsAnswer(id, "_quira-http._tcp", MdnsForm{});
  std::string https = BuildMdnsAnswer(id, "_quira-https._tcp", MdnsForm{});
  // ID 0, response with the authoritative bit, no question, one answer,
  // SRV, TXT and A as additional records.
  EXPECT_EQ(http.substr(0, 12), "\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x03"s);
  // The first name of the message has nothing earlier to point at, so it is spelled out: 12 + 5 +
  // 6 + 1 = 24 bytes.
  EXPECT_EQ(http.substr(12, 24), "\x0b_quira-http\x04_tcp\x05local\x00"s);
  EXPECT_GE(http.size(), 50u);
  auto d = Decode({http, https});
  ASSERT_EQ(d.size(), 2u);
  // A message that the decoder rejects has an "error" entry in place of the fields. This has to
  // stop the test, as operator[] on a const json must not be given a missing key.
  for (const auto& m : d) ASSERT_FALSE(m.contains("error")) << m;
  const json& a = d[0];
  // 0x8000 marks a response and 0x0400 an authoritative one.
  EXPECT_EQ(a["flags"], 0x8400);
  EXPECT_TRUE(a["question"].empty());
  ASSERT_EQ(a["answer"].size(), 1u);
  EXPECT_EQ(a["answer"][0]["type"], "PTR");
  // The trailing dot is how dnspython prints an absolute name; it is not in the message.
  EXPECT_EQ(a["answer"][0]["name"], "_quira-http._tcp.local.");
  EXPECT_EQ(a["answer"][0]["instance"], "VEXO P7101 - 0A1B2C3D4E5F");
  EXPECT_EQ(a["answer"][0]["ttl"], 4500);
  EXPECT_EQ(a["answer"][0]["flush"], false);  // a shared record
  const json& add = a["additional"];
  ASSERT_EQ(add.size(), 3u);
  EXPECT_EQ(add[0]["type"], "SRV");
  EXPECT_EQ(add[0]["port"], 80);
  EXPECT_EQ(add[0]["target"], "vexo-0a1b2c3d4e5f.local.");
  EXPECT_EQ(add[0]["ttl"], 120);
  // SRV, TXT and A belong to this one device, so a cache may drop older copies; the PTR above is
  // shared with other devices and must not carry the bit.
  EXPECT_EQ(add[0]["flush"], true);
  EXPECT_EQ(add[1]["type"], "TXT");
  EXPECT_EQ(add[1]["strings"], json({"sn=0A1B2C3D4E5F", "macaddress=0A1B2C3D4E5F"}));
  EXPECT_EQ(add[2]["type"], "A");
  EXPECT_EQ(add[2]["address"], "10.77.8.20");
  EXPECT_EQ(d[1]["additional"][0]["port"], 8443);  // the HTTPS service names the HTTPS port
  // Compressed as responders write it: every pointer reaches back less than
  // 256 bytes, so it starts with 0xC0.
  for (size_t i = 12; i + 1 < http.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(http[i]);
    EXPECT_FALSE(b > 0xC0 && b <= 0xC3 && static_cast<uint8_t>(http[i + 1]) < http.size()) << i;
  }
}

TEST(MdnsAnswer, UnicastAnswersCarryTheQueriersIdAndQuestion) {
  if (!HaveDnspython()) NW_PEER_MISSING("python3-dnspython is not installed");
  LanIdentity id = Camera();
  auto q = ParseDnsQuery(Query("_quira-http._tcp.local", 0x1234, 0x8001));
  ASSERT_TRUE(q);
  // The two forms differ in the legacy flag alone, so what differs between the answers comes from
  // that flag.
  MdnsForm qu{.multicast = false, .id = q->id, .question = q->questions[0], .legacy = false};
  MdnsForm legacy = qu;
  legacy.legacy = true;
  std::string a = BuildMdnsAnswer(id, "_quira-http._tcp", qu);
  std::string b = BuildMdnsAnswer(id, "_quira-http._tcp", legacy);
  EXPECT_EQ(U16At(a, 0), 0x1234);
  EXPECT_EQ(U16At(a, 4), 1);  // the question
  // The answer's owner name points at the question's name.
  size_t answer_at = 12 + 24 + 4;
  // The question ends after 12 bytes of header, 24 of name and 4 of type and class, so the answer
  // starts at 40. 0xC00C is a pointer to offset 12, where the question's name begins.
  EXPECT_EQ(U16At(a, answer_at), 0xC00C);
  auto d = Decode({a, b});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["id"], 0x1234);
  EXPECT_EQ(d[0]["question"][0]["name"], "_quira-http._tcp.local.");
  // A unicast answer to a full mDNS querier keeps the TTL and the flush bit of the multicast one.
  EXPECT_EQ(d[0]["additional"][0]["ttl"], 120);
  EXPECT_EQ(d[0]["additional"][0]["flush"], true);
  // A legacy querier (not on port 5353): short TTLs, no cache-flush bits.
  for (const auto& r : d[1]["additional"]) {
    EXPECT_LE(r["ttl"].get<int>(), 10) << r;
    EXPECT_EQ(r["flush"], false) << r;
  }
  // The cap of 10 seconds holds for the PTR record too, which otherwise has 4500.
  EXPECT_LE(d[1]["answer"][0]["ttl"].get<int>(), 10);
}

TEST(MdnsAnswer, VariantsChangeTheRecordsAsTheySay) {
  if (!HaveDnspython()) NW_PEER_MISSING("python3-dnspython is not installed");
  struct Case {
    const char* name;
    // nlohmann reads nested braces as an object when each inner pair starts with a string:
    // {{"txt", "sn"}} is {"txt": "sn"}.
    json variants;
    std::vector<std::string> types;  // of the additional records, in order
    std::function<void(const json& decoded, const std::string& bytes)> check;
  } cases[] = {
      {"TXT with sn only", {{"txt", "sn"}}, {"SRV", "TXT", "A"},
       [](const json& d, const std::string&) { EXPECT_EQ(d["additional"][1]["strings"], json({"sn=0A1B2C3D4E5F"})); }},
      {"TXT with macaddress only", {{"txt", "macaddress"}}, {"SRV", "TXT", "A"},
       [](const json& d, const std::string&) {
         EXPECT_EQ(d["additional"][1]["strings"], json({"macaddress=0A1B2C3D4E5F"}));
       }},
      {"TXT with neither", {{"txt", "none"}}, {"SRV", "TXT", "A"},
       [](const json& d, const std::string&) { EXPECT_EQ(d["additional"][1]["strings"], json({""})); }},
      {"a link-local address first", {{"addresses", "linkLocalFirst"}}, {"SRV", "TXT", "A", "A"},
       [](const json& d, const std::string&) {
         // rfind with position 0 can match at the start alone, so a result of 0 means "begins
         // with".
         EXPECT_EQ(d["additional"][2]["address"].get<std::string>().rfind("169.254.", 0), 0u);
         EXPECT_EQ(d["additional"][3]["address"], "10.77.8.20");
       }},
      {"a link-local address only", {{"addresses", "linkLocalOnly"}}, {"SRV", "TXT", "A"},
       [](const json& d, const std::string&) {
         EXPECT_EQ(d["additional"][2]["address"].get<std::string>().rfind("169.254.", 0), 0u);
       }},
      {"an AAAA record", {{"aaaa", true}}, {"SRV", "TXT", "A", "AAAA"},
       [](const json& d, const std::string&) {
         // The interface part is derived from the serial as a MAC address: 0A1B2C3D4E5F gets FFFE
         // in the middle and bit 0x02 of its first byte flipped, 0A to 08, which gives
         // 081b:2cff:fe3d:4e5f.
         EXPECT_EQ(d["additional"][3]["address"], "fe80::81b:2cff:fe3d:4e5f");
       }},
      {"NSEC records after the others", {{"nsec", true}, {"aaaa", true}}, {"SRV", "TXT", "A", "AAAA", "NSEC", "NSEC"},
       [](const json& d, const std::string&) {
         // The first NSEC lists the types of the instance name, the second those of the host name,
         // with AAAA in it because this case turns that record on.
         EXPECT_EQ(d["additional"][4]["types"], json({"SRV", "TXT"}));
         EXPECT_EQ(d["additional"][5]["types"], json({"A", "AAAA"}));
         EXPECT_EQ(d["additional"][5]["next"], "vexo-0a1b2c3d4e5f.local.");
       }},
      {"a long TXT record first, pointers past offset 255", {{"longTxt", 300}}, {"TXT", "SRV", "A"},
       [](const json& d, const std::string& m) {
         // A TXT string has a single length byte, so 300 bytes of padding cannot fit in one
         // string.
         EXPECT_EQ(d["additional"][0]["strings"].size(), 4u);  // sn, macaddress, 255 and 45 bytes of padding
         EXPECT_EQ(d["additional"][2]["name"], "vexo-0a1b2c3d4e5f.local.");
         // The A record's owner is the last pointer of the message: to the
         // host name in the SRV record, written after the TXT record.
         size_t a_owner = m.size() - 16;
         // An A record with a compressed owner takes 2 + 2 + 2 + 4 + 2 + 4 = 16 bytes, which
         // locates the owner from the end. A first byte of 0xC1 stands for offsets 256 to 511; a
         // writer that drops the high offset bits would give 0xC0.
         EXPECT_EQ(static_cast<uint8_t>(m[a_owner]), 0xC1);
       }},
      {"no compression", {{"compression", false}}, {"SRV", "TXT", "A"},
       [](const json&, const std::string& m) {
         // A pointer starts with a byte of 0xC0 or more, so none may occur. Header and data are
         // scanned as well, which works because Camera() has no such byte; an address starting
         // with 192 would fail here.
         for (unsigned char c : m) EXPECT_LT(c < 0xC0 ? 0 : 1, 1);
       }},
      {"another instance name", {{"instanceName", "Lobby camera"}}, {"SRV", "TXT", "A"},
       [](const json& d, const std::string&) { EXPECT_EQ(d["answer"][0]["instance"], "Lobby camera"); }},
  };
  std::vector<std::string> bytes;
  // The answers are built first and decoded in one Python run instead of one per case; index i
  // ties case, bytes and decoded message together.
  for (const auto& c : cases) bytes.push_back(BuildMdnsAnswer(WithVariants({{"mdns", c.variants}}), "_quira-http._tcp", {}));
  json decoded = Decode(bytes);
  // Has to be fatal: a failed decoder returns an empty array, and the loop below would index past
  // it.
  ASSERT_EQ(decoded.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& d = decoded[i];
    ASSERT_FALSE(d.contains("error")) << d;
    std::vector<std::string> types;
    for (const auto& r : d["additional"]) types.push_back(r["type"]);
    EXPECT_EQ(types, cases[i].types);
    // Offset 10 holds the header's count of additional records, which has to agree with the
    // records actually written.
    EXPECT_EQ(U16At(bytes[i], 10), cases[i].types.size());
    cases[i].check(d, bytes[i]);
  }
}

// ---- SSDP -----------------------------------------------------------------------

// The nodeward's own search, 121 bytes.
const std::string kSearch =
    "M-SEARCH * HTTP/1.1\r\nST: urn:vexo-com:service:BasicService:1\r\nHOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n";

TEST(SsdpSearch, ReadsSearchesAndNamesWhatIsWrongWithTheRest) {
  EXPECT_EQ(kSearch.size(), 121u);
  const std::string listener =
      "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 1\r\n\r\n";
  std::string many = "M-SEARCH * HTTP/1.1\r\n";
  // X-0 to X-64 are 65 headers, one above the limit. The empty line after them keeps the end of
  // the message valid, so the count is the fault that gets named.
  for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  many += "\r\n";
  struct Case {
    const char* name;
    std::string text;
    // How the search arrived decides whether MX is required: the same text without MX is read as
    // unicast and refused as multicast.
    bool multicast;
    std::string error;
  } cases[] = {
      {"the nodeward's search", kSearch, true, ""},
      {"the listeners' search, no blanks after the colons", listener, true, ""},
      {"line ends without CR", "M-SEARCH * HTTP/1.1\nMAN: \"ssdp:discover\"\nST: ssdp:all\nMX: 2\n\n", true, ""},
      {"unicast without MX", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: upnp:rootdevice\r\n\r\n", false, ""},
      {"multicast without MX", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: upnp:rootdevice\r\n\r\n", true,
       "no MX header"},
      {"MX not a number", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nMX: soon\r\n\r\n", true,
       "MX is not a number"},
      {"a notification", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", true, "a notification"},
      {"another device's answer", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", true, "an answer"},
      {"another method", "GET / HTTP/1.1\r\n\r\n", true, "not an M-SEARCH request line"},
      {"no MAN", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX: 1\r\n\r\n", true, "no MAN header"},
      {"another MAN", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:alive\"\r\nST: ssdp:all\r\nMX: 1\r\n\r\n", true, "MAN is not"},
      {"no ST", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n", true, "no ST header"},
      {"a line without colon", "M-SEARCH * HTTP/1.1\r\nMAN-ssdp-discover\r\n\r\n", true, "without a name and colon"},
      {"no empty line", kSearch.substr(0, kSearch.size() - 2), true, "no empty line"},
      {"65 header lines", many, true, "more than 64 header lines"},
      {"binary noise", std::string("\x00\x01\x02\xff", 4), true, "no line end"},
      {"8193 bytes", kSearch + std::string(8193 - kSearch.size(), 'x'), true, "larger than 8192 bytes"},
  };
  for (const auto& c : cases) {
    auto s = ParseSsdpSearch(c.text, c.multicast);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      // Stops here when a bad search was accepted, as there is no error to read then.
      ASSERT_FALSE(s) << c.name;
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << c.name << ": " << s.error().Message();
    }
  }
  auto s = ParseSsdpSearch(kSearch, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->st, "urn:vexo-com:service:BasicService:1");
  // MX arrives as a number, and ST above without the blank after its colon.
  EXPECT_EQ(s->mx, 5);
}

TEST(SsdpSearch, TargetsAndTheirAnswers) {
  LanIdentity id = Camera();
  auto sts = [&](const std::string& st, const LanIdentity& who) {
    std::vector<std::string> out;
    // Builds the search directly, past the parser, so targets can be tried without writing a whole
    // request; the 1 is its MX.
    for (auto& t : MatchSsdpSearch(SsdpSearch{st, 1, {}}, who)) out.push_back(t.st);
    return out;
  };
  using V = std::vector<std::string>;
  const std::string uuid = "uuid:Upnp-BasicDevice-1_0-0A1B2C3D4E5F";
  // The order matters beyond this check: the test takes SsdpTargets(id)[0] as the root device and
  // [3] as the service.
  EXPECT_EQ(sts("ssdp:all", id),
            (V{"upnp:rootdevice", uuid, "urn:schemas-upnp-org:device:Basic:1", "urn:vexo-com:service:BasicService:1"}));
  EXPECT_EQ(sts("ssdp:all", WithVariants({{"ssdp", {{"allAnswers", "root"}}}})), V{"upnp:rootdevice"});
  EXPECT_EQ(sts("upnp:rootdevice", id), V{"upnp:rootdevice"});
  EXPECT_EQ(sts("urn:vexo-com:service:BasicService:1", id), V{"urn:vexo-com:service:BasicService:1"});
  // An unknown target gives an empty list, so nothing would be sent.
  EXPECT_EQ(sts("urn:schemas-upnp-org:device:MediaServer:1", id), V{});

  // The time is passed in, so the whole answer, DATE included, can be compared as one text:
  // 1700000000 is 22:13:20 GMT on 14 November 2023.
  auto now = std::chrono::system_clock::from_time_t(1700000000);
  SsdpTarget root = SsdpTargets(id)[0];
  EXPECT_EQ(BuildSsdpAnswer(id, root, now),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nDATE: Tue, 14 Nov 2023 22:13:20 GMT\r\nEXT:\r\n"
            "LOCATION: http://10.77.8.20:80/description.xml\r\nSERVER: Linux/5.15, UPnP/1.0, Vexo UPnP/12.2.41\r\n"
            "ST: upnp:rootdevice\r\nUSN: " + uuid + "::upnp:rootdevice\r\n\r\n");
  struct Case {
    json variants;
    // The search is case-sensitive, which lets the first case tell "Location:" from "LOCATION:".
    std::string present, absent;
  } cases[] = {
      {{{"locationKey", "Location"}}, "\r\nLocation: http://10.77.8.20:80/description.xml\r\n", "LOCATION:"},
      {{{"usn", false}}, "\r\nST: upnp:rootdevice\r\n\r\n", "USN:"},
      {{{"location", false}}, "\r\nSERVER:", "LOCATION"},
      {{{"locationHost", "10.77.8.99:8080"}}, "\r\nLOCATION: http://10.77.8.99:8080/description.xml\r\n", "10.77.8.20"},
  };
  for (const auto& c : cases) {
    LanIdentity v = WithVariants({{"ssdp", c.variants}});
    std::string a = BuildSsdpAnswer(v, root, now);
    std::string n = BuildSsdpNotify(v, root);
    // Looked for in the answer alone: the USN case expects an ST line, and a notification has NT
    // in its place.
    EXPECT_NE(a.find(c.present), std::string::npos) << c.variants << "\n" << a;
    // What a variant removes or respells must be gone from both messages, since a listener may
    // learn of the device from either.
    for (const std::string& m : {a, n}) EXPECT_EQ(m.find(c.absent), std::string::npos) << c.variants << "\n" << m;
  }
  std::string notify = BuildSsdpNotify(id, SsdpTargets(id)[3]);
  EXPECT_EQ(notify.rfind("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n", 0), 0u);
  EXPECT_NE(notify.find("\r\nNT: urn:vexo-com:service:BasicService:1\r\nNTS: ssdp:alive\r\n"), std::string::npos);
}

// ---- the description ----------------------------------------------------------------

std::map<std::string, std::string> DeviceFields(const std::string& xml) {
  // A document that does not parse records a failure and leaves the map empty; pugixml's lookups
  // on missing nodes give empty nodes, so the loop is skipped.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  std::map<std::string, std::string> f;
  // Reads direct children alone, so an embedded device under deviceList cannot overwrite the outer
  // fields. Of two elements with the same name the later one wins.
  for (auto c : doc.child("root").child("device").children()) f[c.name()] = c.text().get();
  return f;
}

TEST(Description, CarriesTheDevicesStateAndItsVariants) {
  LanIdentity id = Camera();
  id.upnp_name = "Lobby";
  auto f = DeviceFields(BuildDescription(id));
  EXPECT_EQ(f["friendlyName"], "Lobby");
  EXPECT_EQ(f["manufacturer"], "VEXO");
  EXPECT_EQ(f["modelDescription"], "VEXO P7101 Network Camera");
  EXPECT_EQ(f["modelName"], "VEXO P7101");
  EXPECT_EQ(f["modelNumber"], "P7101");
  EXPECT_EQ(f["serialNumber"], "0A1B2C3D4E5F");
  // Port 80 is the default of http and is left out, unlike in the SSDP LOCATION, which names it.
  EXPECT_EQ(f["presentationURL"], "http://10.77.8.20/");
  EXPECT_EQ(f["UDN"], "uuid:Upnp-BasicDevice-1_0-0A1B2C3D4E5F");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(BuildDescription(id).c_str()));
  EXPECT_STREQ(doc.child("root").attribute("xmlns").value(), "urn:schemas-upnp-org:device-1-0");

  // Counts the key instead of reading it, because operator[] gives an empty string for a missing
  // element and for an empty one alike.
  EXPECT_EQ(DeviceFields(BuildDescription(WithVariants({{"ssdp", {{"descriptionMissing", {"manufacturer"}}}}})))
                .count("manufacturer"),
            0u);
  EXPECT_EQ(DeviceFields(BuildDescription(WithVariants({{"ssdp", {{"lowerCaseSerial", true}}}})))["serialNumber"],
            "0a1b2c3d4e5f");
  EXPECT_EQ(DeviceFields(BuildDescription(WithVariants({{"ssdp", {{"presentationPort", true}}}})))["presentationURL"],
            "http://10.77.8.20:80/");
  LanIdentity high = Camera();
  high.http_port = 8080;
  // Any port but the default has to appear without the presentationPort variant, or the URL would
  // lead to the wrong place.
  EXPECT_EQ(DeviceFields(BuildDescription(high))["presentationURL"], "http://10.77.8.20:8080/");
  std::string embedded = BuildDescription(WithVariants({{"ssdp", {{"deviceList", true}}}}));
  ASSERT_TRUE(doc.load_string(embedded.c_str()));
  // The embedded device keeps the first six digits of the serial and has F for the rest, so a
  // reader that picks the wrong serialNumber element shows at once.
  EXPECT_STREQ(doc.select_node("/root/device/deviceList/device/serialNumber").node().text().get(), "0A1B2CFFFFFF");
  EXPECT_EQ(DeviceFields(embedded)["serialNumber"], "0A1B2C3D4E5F");
  std::string big = BuildDescription(WithVariants({{"ssdp", {{"padBytes", 1200000}}}}));
  // 1200000 bytes of padding exceed 1 MiB (1048576), and the fields still have to be readable.
  EXPECT_GT(big.size(), 1u << 20);
  EXPECT_EQ(DeviceFields(big)["serialNumber"], "0A1B2C3D4E5F");

  // Placed after the checks that need pugixml alone, so those have run even where the tool is
  // absent.
  if (!nwtest::HaveTool("xmllint")) NW_PEER_MISSING("xmllint (libxml2-utils) is not installed");
  nwtest::TempDir dir;
  int n = 0;
  for (const std::string& xml : {BuildDescription(id), embedded, big}) {
    std::string path = dir.File("d" + std::to_string(n++) + ".xml");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xmllint opens it.
    std::ofstream(path) << xml;
    int st = 0;
    std::string out = nwtest::Run("xmllint --noout " + path + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
  }
}

TEST(LanVariants, AreCheckedWhenTheyAreRead) {
  struct Case {
    // The accepted cases mark the edges: false is fine for a section where 3 is not, and the delay
    // [0, 0] passes where [50, 10] has its bounds reversed.
    json variants;
    std::string error;
  } cases[] = {
      {{{"mdns", false}}, ""},
      {{{"mdns", {{"txt", "sn"}, {"delayMs", {0, 0}}}}}, ""},
      {{{"ssdp", {{"sourcePort", "own"}, {"trickleMs", 50}}}}, ""},
      {{{"mdns", {{"txt", "serial"}}}}, "mdns.txt is one of"},
      {{{"mdns", {{"colour", 1}}}}, "unknown variant mdns.colour"},
      {{{"mdns", {{"delayMs", {50, 10}}}}}, "mdns.delayMs is [min, max]"},
      {{{"mdns", {{"services", {"quira"}}}}}, "is not a service type"},
      {{{"mdns", {{"instanceName", std::string(64, 'x')}}}}, "longer than a DNS label"},
      {{{"mdns", 3}}, "is true, false or an object"},
      {{{"ssdp", {{"sourcePort", "1901"}}}}, "ssdp.sourcePort is one of"},
      {{{"ssdp", {{"locationKey", "Where"}}}}, "spells LOCATION"},
      {{{"ssdp", {{"locationHost", "a/b"}}}}, "a host with an optional port"},
      {{{"ssdp", {{"descriptionMissing", {"colour"}}}}}, "no element of root/device"},
      {{{"ssdp", {{"padBytes", 1 << 30}}}}, "from 0 to 16 MiB"},
      {{{"ssdp", {{"usn", "no"}}}}, "ssdp.usn has the wrong type"},
  };
  // An unknown name or a wrong type is refused rather than ignored, so a misspelt variant cannot
  // leave a device behaving normally unnoticed. The 64-byte instance name is one above the DNS
  // label limit, and 1 << 30 is 1 GiB against 16 MiB.
  for (const auto& c : cases) {
    auto v = VariantsFromJSON(c.variants);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.variants << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v) << c.variants;
      EXPECT_NE(v.error().Message().find(c.error), std::string::npos) << v.error().Message();
    }
  }
}

}  // namespace
}  // namespace nw::devicesim
