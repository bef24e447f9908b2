// The Bonjour answer reader: which datagrams it takes, byte by byte, what it
// reads from them and what it reports.

#include <gtest/gtest.h>

#include <functional>

#include "inventory/discovery/bonjour.hpp"
#include "inventory/discovery/dns_message.hpp"
#include "inventory/discovery/print.hpp"

namespace nw::discovery::bonjour {
namespace {

using nwtest::dns::AData;
using nwtest::dns::DeviceAnswer;
using nwtest::dns::Msg;
using nwtest::dns::NameBytes;
using nwtest::dns::SrvData;
using nwtest::dns::TxtData;

constexpr std::string_view kSender = "192.168.1.20:5353";

// Pins the order, names and bytes of the queries. The bytes are built here independently with the
// message helper, so a change in the query builder shows up.
TEST(BonjourQueries, AreTheFourPTRQueriesByteForByte) {
  const auto& q = Queries();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].name, "vexoHTTPSRequestPacket");
  EXPECT_EQ(q[1].name, "vexoHTTPRequestPacket");
  EXPECT_EQ(q[2].name, "vexoVideoRequestPacket");
  EXPECT_EQ(q[3].name, "vexoNvrRequestPacket");
  auto expect = [](std::initializer_list<std::string_view> labels) {
    // ID 0, no flags, one question, then type 12 (PTR) and class 1 (IN).
    return Msg().Header(0, 0, 1, 0, 0, 0).Name(labels).U16(12).U16(1).Bytes();
  };
  EXPECT_EQ(q[0].bytes, expect({"_quira-https", "_tcp", "local"}));
  EXPECT_EQ(q[1].bytes, expect({"_quira-http", "_tcp", "local"}));
  EXPECT_EQ(q[2].bytes, expect({"_vexo-video", "_tcp", "local"}));
  EXPECT_EQ(q[3].bytes, expect({"_vexo-nvr", "_tcp", "local"}));
  // 12 bytes of header, 25 of name (13 + 5 + 6 and the closing zero) and 4 of type and class make
  // 41. The other sizes differ just by the length of the first label.
  EXPECT_EQ(q[0].bytes.size(), 41u);
  EXPECT_EQ(q[1].bytes.size(), 40u);
  EXPECT_EQ(q[2].bytes.size(), 40u);
  EXPECT_EQ(q[3].bytes.size(), 38u);
}

// The whole packet is compared, so a field that is filled by mistake fails too. The service is its
// labels joined without dots, and it decides the port: with _quira-https the SRV port goes to
// httpsPort and httpPort stays 0.
TEST(BonjourReader, ReadsADeviceAnswer) {
  auto p = parsePacket(DeviceAnswer{}.Bytes(), kSender);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (packet{.mac = "0A1B2C3D4E5F",
                        .name = "VEXO P7101 - 0A1B2C3D4E5F",
                        .service = "_quira-https_tcplocal",
                        .source = "192.168.1.20",
                        .addresses = {"192.168.1.20"},
                        .httpPort = 0,
                        .httpsPort = 443}));
}

// A minimal answer: no question, an owner that is only a pointer, the
// instance label, one A record: 43 bytes and the instance name.
std::string Minimal(size_t instanceLength) {
  Msg m;
  // Flags 0x8400 mean a response with the authoritative bit. The owner 0xC00C points to offset 12,
  // which is its own place, so a reader that followed pointers would never finish; this one ends
  // the name there.
  m.Header(0, 0x8400, 0, 1, 0, 1).U16(0xC00C);
  std::string inst(instanceLength, 'x');
  // The instance name is a length byte, the label and a pointer. With 6 letters the datagram has
  // 49 bytes and is refused; with 7 it has 50 and is taken.
  m.Record(12, Msg().U8(static_cast<int>(inst.size())).Raw(inst).U16(0xC00C).Bytes());
  m.U16(0xC00C).Record(1, AData(192, 168, 1, 20));
  return m.Bytes();
}

// The datagram is a function, so it is built only when its case runs, and cases can assemble their
// bytes in several steps.
struct ReaderCase {
  std::string name;
  std::function<std::string()> datagram;
  bool accepted;
};

// Counts in the header are two bytes, high byte first, so offsets 5, 7, 9 and 11 are the low bytes
// of the question, answer, authority and additional counts. The records themselves stay as they
// were.
std::string WithHeaderByte(size_t at, int value) {
  std::string d = DeviceAnswer{}.Bytes();
  d[at] = static_cast<char>(value);
  return d;
}

TEST(BonjourReader, TakesOnlyTheDevicesShape) {
  const std::vector<ReaderCase> cases = {
      {"49 bytes", [] { return Minimal(6); }, false},
      {"50 bytes", [] { return Minimal(7); }, true},
      {"ID 1", [] { return DeviceAnswer{.id = 1}.Bytes(); }, false},
      {"ID 256", [] { return DeviceAnswer{.id = 256}.Bytes(); }, false},
      {"flags 0x8000, no authoritative bit", [] { return DeviceAnswer{.flags = 0x8000}.Bytes(); }, false},
      {"a query", [] { return DeviceAnswer{.flags = 0x0000}.Bytes(); }, false},
      {"an error code", [] { return DeviceAnswer{.flags = 0x8403}.Bytes(); }, false},
      {"two questions", [] { return WithHeaderByte(5, 2); }, false},
      {"two answers", [] { return WithHeaderByte(7, 2); }, false},
      {"no answer", [] { return WithHeaderByte(7, 0); }, false},
      {"an authority record", [] { return WithHeaderByte(9, 1); }, false},
      {"no additional record", [] { return WithHeaderByte(11, 0); }, false},
      {"21 additional records", [] { return WithHeaderByte(11, 21); }, false},
      {"20 additional records, the rest an unknown type", [] {
         Msg m;
         // The header announces 20 additional records but two follow. The unknown type ends the
         // reading before the others are looked for, so the highest allowed count can be tested
         // with a short datagram.
         m.Header(0, 0x8400, 0, 1, 0, 20).Name({"_quira-https", "_tcp", "local"});
         m.Record(12, Msg().U8(4).Raw("name").U16(0xC00C).Bytes());
         m.U16(0xC00C).Record(1, AData(192, 168, 1, 20));
         m.U16(0xC00C).Record(47, "\x00\x01\x40");
         return m.Bytes();
       },
       true},
      {"answer for _ipp._tcp.local", [] { return DeviceAnswer{.service = "_ipp"}.Bytes(); }, false},
      {"answer for _vexo-video", [] { return DeviceAnswer{.service = "_vexo-video"}.Bytes(); }, true},
      {"answer for _vexo-nvr", [] { return DeviceAnswer{.service = "_vexo-nvr"}.Bytes(); }, true},
      {"answer for _quira-http", [] { return DeviceAnswer{.service = "_quira-http"}.Bytes(); }, true},
      {"answer that is not PTR", [] {
         std::string d = DeviceAnswer{}.Bytes();
         // The name fills 25 bytes after the 12 of the header, and the type's low byte is the
         // second one after it. 33 is SRV.
         d[12 + 25 + 1] = 33;  // TYPE of the answer
         return d;
       },
       false},
      {"a label past the end", [] {
         Msg m;
         // The label claims 60 bytes and 40 follow. At 53 bytes the datagram passes the minimum
         // length, so it is the label check that must refuse it.
         m.Header(0, 0x8400, 0, 1, 0, 1).U8(60).Raw(std::string(40, 'a'));
         return m.Bytes();
       },
       false},
      {"a label length of 0x40", [] {
         std::string d = DeviceAnswer{}.Bytes();
         // Offset 12 is the first label length. 0x40 has the top bits 01: too large for a label,
         // which ends at 63, and no pointer either.
         d[12] = 0x40;
         return d;
       },
       false},
      {"a label length of 0xBF", [] {
         std::string d = DeviceAnswer{}.Bytes();
         // The highest value below the pointers, which start at 0xC0. The cast is needed because
         // 0xBF does not fit a signed char.
         d[12] = static_cast<char>(0xBF);
         return d;
       },
       false},
      {"cut inside the A record", [] {
         std::string d = DeviceAnswer{}.Bytes();
         // Leaves three of the four address bytes.
         return d.substr(0, d.size() - 1);
       },
       false},
      {"cut inside the last record", [] {
         std::string d = DeviceAnswer{.txt = {}, .addresses = {}}.Bytes();
         return d.substr(0, d.size() - 3 - 1);
       },
       false},
      {"a TXT record longer than the datagram", [] {
         Msg m;
         m.Header(0, 0x8400, 0, 1, 0, 1).Name({"_quira-http", "_tcp", "local"});
         m.Record(12, Msg().U8(4).Raw("name").U16(0xC00C).Bytes());
         // Written field by field, because Record would put in the true length. The length says
         // 200, while the one string takes 16 bytes.
         m.U16(0xC00C).U16(16).U16(1).U32(120).U16(200).Raw(TxtData({"sn=0A1B2C3D4E5F"}));
         return m.Bytes();
       },
       false},
      {"a TXT string past the datagram", [] {
         Msg m;
         m.Header(0, 0x8400, 0, 1, 0, 1).Name({"_quira-http", "_tcp", "local"});
         m.Record(12, Msg().U8(4).Raw("name").U16(0xC00C).Bytes());
         // Here the record's own length is right, but its second string claims 9 bytes with 3
         // left, so the strings need a bounds check of their own.
         m.U16(0xC00C).Record(16, Msg().U8(3).Raw("abc").U8(9).Raw("sn=").Bytes());
         return m.Bytes();
       },
       false},
      {"a question of type A", [] {
         Msg m;
         // The service is a known one; only the question's type 1 (A) instead of 12 is wrong.
         m.Header(0, 0x8400, 1, 1, 0, 1).Name({"_quira-http", "_tcp", "local"}).U16(1).U16(1);
         m.U16(0xC00C).Record(12, Msg().U8(4).Raw("name").U16(0xC00C).Bytes());
         m.U16(0xC00C).Record(1, AData(192, 168, 1, 20));
         return m.Bytes();
       },
       false},
      {"a question for another service", [] {
         Msg m;
         // The answer's owner is a pointer, so the question is the only place that names a
         // service, and it names a foreign one.
         m.Header(0, 0x8400, 1, 1, 0, 1).Name({"_ipp", "_tcp", "local"}).U16(12).U16(1);
         m.U16(0xC00C).Record(12, Msg().U8(4).Raw("name").U16(0xC00C).Bytes());
         m.U16(0xC00C).Record(1, AData(192, 168, 1, 20));
         return m.Bytes();
       },
       false},
      {"an empty datagram", [] { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    std::string d = c.datagram();
    auto p = parsePacket(d, kSender);
    // The reader's error text is added only when it refused the datagram, as an accepted one holds
    // no error.
    EXPECT_EQ(static_cast<bool>(p), c.accepted) << c.name << (p ? "" : ": " + p.error().Message());
  }
}

TEST(BonjourReader, ServiceComesFromTheAnswerOrElseTheQuestion) {
  // A question for the HTTPS service and an answer owned by a pointer: the
  // question's service stands, so the SRV port is the HTTPS port.
  Msg m;
  m.Header(0, 0x8400, 1, 1, 0, 2).Name({"_quira-https", "_tcp", "local"}).U16(12).U16(1);
  m.U16(0xC00C).Record(12, Msg().U8(4).Raw("cam1").U16(0xC00C).Bytes());
  // The SRV target is the label "host" followed by a pointer to offset 12.
  m.U16(0xC00C).Record(33, SrvData(443, NameBytes({"host"}, 0x0C)));
  m.U16(0xC00C).Record(1, AData(192, 168, 1, 20));
  auto p = parsePacket(m.Bytes(), kSender);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->service, "_quira-https_tcplocal");
  EXPECT_EQ(p->httpsPort, 443);
  EXPECT_EQ(p->httpPort, 0);

  // No question and a pointer owner: no service, the port is the HTTP one.
  Msg n;
  n.Header(0, 0x8400, 0, 1, 0, 2).U16(0xC00C);
  n.Record(12, Msg().U8(4).Raw("cam1").U16(0xC00C).Bytes());
  n.U16(0xC00C).Record(33, SrvData(443, NameBytes({"host"}, 0x0C)));
  n.U16(0xC00C).Record(1, AData(192, 168, 1, 20));
  auto q = parsePacket(n.Bytes(), kSender);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->service, "");
  // Without a service even port 443 counts as HTTP: the service decides, not the number.
  EXPECT_EQ(q->httpPort, 443);
  EXPECT_EQ(q->httpsPort, 0);

  // Here the answer spells its owner out, so the service is taken from there without any question.
  EXPECT_EQ(parsePacket(DeviceAnswer{.service = "_quira-http", .port = 80}.Bytes(), kSender)->httpPort, 80);
}

// Compression pointers start with both top bits set: 0xC1 and above are
// pointers too (answers longer than 256 bytes point past offset 255).
TEST(BonjourReader, PointersPastOffset255EndTheName) {
  Msg m;
  m.Header(0, 0x8400, 0, 1, 0, 3).Name({"_quira-http", "_tcp", "local"});
  m.Record(12, Msg().U8(4).Raw("cam1").U16(0xC00C).Bytes());
  // A long TXT record first, so that the host name lies past offset 255.
  std::string pad(250, 'p');
  // A TXT string has a single length byte, so 255 is its limit; 250 letters fit and still push
  // what follows past offset 255.
  m.U16(0xC00C).Record(16, TxtData({"sn=0A1B2C3D4E5F", pad}));
  // Where the SRV target will start: 2 bytes of owner pointer, 10 of type, class, TTL and length,
  // 6 of priority, weight and port. It must be worked out before the SRV record is added, as it
  // builds on the current size: 332 + 18 = 350.
  size_t host = m.Size() + 2 + 10 + 6;
  ASSERT_GT(host, 255u);
  m.U16(0xC00C).Record(33, SrvData(80, NameBytes({"host"}, 0x0C)));
  // Offset 350 is 0x15E, so the pointer is 0xC15E and its first byte 0xC1. A reader that knew only
  // 0xC0 as a pointer would take that byte for a label length.
  m.U16(0xC000 | static_cast<int>(host)).Record(1, AData(192, 168, 1, 20));
  // The A record is the last 16 bytes: 2 of pointer, 10 fixed, 4 of address. This confirms that
  // the test really produces such a pointer.
  ASSERT_GE(static_cast<uint8_t>(m.Bytes()[m.Size() - 16]), 0xC1);
  auto p = parsePacket(m.Bytes(), kSender);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->mac, "0A1B2C3D4E5F");
  EXPECT_EQ(p->httpPort, 80);
  EXPECT_EQ(p->addresses, std::vector<std::string>{"192.168.1.20"});
}

TEST(BonjourReader, InstanceNameFromThePTROrTheFirstNamedRecord) {
  // An empty instance label: the first non-empty owner of an additional
  // record names the instance; a 0xC0 byte inside a label cuts it.
  Msg m;
  m.Header(0, 0x8400, 0, 1, 0, 2).Name({"_quira-http", "_tcp", "local"});
  // A label of length 0 followed by a pointer: the PTR answer gives no instance name.
  m.Record(12, Msg().U8(0).U16(0xC00C).Bytes());
  // The rest of the cut label is skipped by its length, so "local" is still read and the name
  // becomes "firstlocal". The escape ends after C0 because r is no hex digit; a letter from a to f
  // there would be drawn into it.
  m.Name({"first\xC0rest", "local"}).Record(1, AData(192, 168, 1, 20));
  // A later owner does not replace the name, but its address is still collected, in record order.
  m.Name({"second"}).Record(1, AData(192, 168, 1, 21));
  auto p = parsePacket(m.Bytes(), kSender);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "firstlocal");
  EXPECT_EQ(p->addresses, (std::vector<std::string>{"192.168.1.20", "192.168.1.21"}));
}

// Within a record the first string with either key wins, whichever key it is: macaddress before sn
// gives the former, the other way round the latter.
TEST(BonjourReader, TXTRecords) {
  struct Case {
    std::vector<std::vector<std::string>> records;  // strings of each TXT record, in order
    std::string mac;
  };
  const std::vector<Case> cases = {
      {{{"macaddress=0A1B2C3D4E5F", "sn=0A1B2C3D4E60"}}, "0A1B2C3D4E5F"},
      {{{"sn=0A1B2C3D4E60"}}, "0A1B2C3D4E60"},
      {{{"txtvers=1", "sn=0A1B2C3D4E60", "macaddress=0A1B2C3D4E5F"}}, "0A1B2C3D4E60"},
      {{{"txtvers=1"}}, ""},
      {{{""}}, ""},
      // Every TXT record sets the serial anew.
      {{{"sn=0A1B2C3D4E60"}, {"path=/"}}, ""},
      {{{"path=/"}, {"sn=0A1B2C3D4E60"}}, "0A1B2C3D4E60"},
      // The key anywhere in the string: the bytes after the first three.
      {{{"xsn=0A1B2C3D4E60"}}, "=0A1B2C3D4E60"},
  };
  for (const auto& c : cases) {
    Msg m;
    // One more than the TXT records, for the A record at the end.
    m.Header(0, 0x8400, 0, 1, 0, static_cast<int>(c.records.size() + 1)).Name({"_quira-http", "_tcp", "local"});
    m.Record(12, Msg().U8(4).Raw("cam1").U16(0xC00C).Bytes());
    for (const auto& r : c.records) {
      Msg t;
      // An empty string becomes a single zero byte, which is a valid TXT record.
      for (const auto& s : r) t.U8(static_cast<int>(s.size())).Raw(s);
      m.U16(0xC00C).Record(16, t.Bytes());
    }
    m.U16(0xC00C).Record(1, AData(192, 168, 1, 20));
    auto p = parsePacket(m.Bytes(), kSender);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->mac, c.mac) << c.records.size();
    // The address follows the TXT records, so finding it shows that the reader left each of them
    // at the right offset.
    EXPECT_EQ(p->addresses.size(), 1u);
  }
}

TEST(BonjourReader, ALongTXTRecordIsReadToItsEnd) {
  Msg m;
  m.Header(0, 0x8400, 0, 1, 0, 2).Name({"_quira-http", "_tcp", "local"});
  m.Record(12, Msg().U8(4).Raw("cam1").U16(0xC00C).Bytes());
  // One length byte and the text for each string: 201 + 98 = 299.
  std::string data = TxtData({std::string(200, 'a'), std::string(97, 'b')});
  ASSERT_EQ(data.size(), 299u);
  // 300 is 0x012C, so both bytes of the record length matter. Reading just the low byte would give
  // 44 and continue in the middle of the first string; the A record behind would then not be
  // found.
  data += '\0';  // an empty string: 300 bytes in all
  m.U16(0xC00C).Record(16, data);
  m.U16(0xC00C).Record(1, AData(10, 0, 0, 7));
  auto p = parsePacket(m.Bytes(), kSender);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->addresses, std::vector<std::string>{"10.0.0.7"});
}

// An unknown type is no error: what was read before it is kept and returned, here the port of the
// SRV record.
TEST(BonjourReader, UnknownRecordTypeEndsTheReading) {
  Msg m;
  m.Header(0, 0x8400, 0, 1, 0, 4).Name({"_quira-http", "_tcp", "local"});
  m.Record(12, Msg().U8(4).Raw("cam1").U16(0xC00C).Bytes());
  m.U16(0xC00C).Record(33, SrvData(80, NameBytes({"host"}, 0x0C)));
  // Type 28 is AAAA; it adds nothing to the addresses.
  m.U16(0xC00C).Record(28, std::string(16, '\xfe'));
  m.U16(0xC00C).Record(47, "\xC0\x0C\x00\x05\x00\x00\x80\x00\x40");  // NSEC
  m.U16(0xC00C).Record(1, AData(192, 168, 1, 20));                      // never read
  auto p = parsePacket(m.Bytes(), kSender);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->httpPort, 80);
  EXPECT_TRUE(p->addresses.empty());
}

// Collects what is reported. The callback holds a pointer to this object, so the object must stay
// in place and alive for as long as the callback is used.
struct Reported {
  std::vector<DiscoveredDevice> got;
  DiscoverCallback Callback() {
    return [this](DiscoveredDevice d) { got.push_back(std::move(d)); };
  }
};

// An address outside 169.254.x.x is preferred over the source, and the source is used when the
// packet lists none. With only link-local ones the device is still reported, without an IP. The
// model is the part of the name before " - " and the serial, and stays empty unless the name
// starts with "VEXO " and ends in an upper-case serial.
TEST(BonjourReport, AddressModelAndEmptyNames) {
  struct Case {
    std::string name;
    // Fields a case does not name keep their defaults: empty texts, no addresses.
    packet p;
    // False only for a packet without an instance name whose source is not among its addresses.
    bool reported;
    std::string ip;
    std::string model;
  };
  const std::vector<Case> cases = {
      {"own address and a link-local one",
       {.name = "VEXO P7101 - 0A1B2C3D4E5F", .source = "192.168.1.20", .addresses = {"192.168.1.20", "169.254.10.1"}},
       true, "192.168.1.20", "VEXO P7101"},
      {"the last not link-local address",
       {.name = "VEXO M5102 Mini Dome - 0A1B2C3D4E5F", .source = "192.168.1.20", .addresses = {"10.0.0.9"}},
       true, "10.0.0.9", "VEXO M5102 Mini Dome"},
      {"only link-local addresses",
       {.name = "x", .source = "169.254.3.3", .addresses = {"169.254.10.1"}}, true, "", ""},
      {"no instance name, sent from its own address",
       {.source = "192.168.1.20", .addresses = {"192.168.1.20"}}, true, "192.168.1.20", ""},
      {"no instance name, sent from another address",
       {.source = "192.168.1.30", .addresses = {"192.168.1.20"}}, false, "", ""},
      {"no trailing serial", {.name = "VEXO P7101", .source = "192.168.1.20"}, true, "192.168.1.20", ""},
      {"lower-case serial", {.name = "VEXO P7101 - 0a1b2c3d4e5f", .source = "192.168.1.20"}, true, "192.168.1.20", ""},
      {"no blank after VEXO", {.name = "VEXOP7101 - 0A1B2C3D4E5F", .source = "192.168.1.20"}, true, "192.168.1.20", ""},
  };
  for (const auto& c : cases) {
    Reported r;
    handlePacketRoutine(c.p, r.Callback());
    ASSERT_EQ(r.got.size(), c.reported ? 1u : 0u) << c.name;
    // Nothing was reported, so there is no first record to look at.
    if (!c.reported) continue;
    EXPECT_EQ(r.got[0].IP, c.ip) << c.name;
    EXPECT_EQ(r.got[0].ModelName, c.model) << c.name;
    EXPECT_EQ(r.got[0].Protocol, "Bonjour");
    EXPECT_EQ(r.got[0].DeviceType, "VEXO");
  }
  Reported r;
  // The serial is passed on without a check of its form, both ports are kept side by side, and the
  // name "n" yields no model.
  handlePacketRoutine({.mac = "bad serial", .name = "n", .source = "10.0.0.1", .httpPort = 80, .httpsPort = 443},
                      r.Callback());
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0], (DiscoveredDevice{"bad serial", "10.0.0.1", 80, 443, "Bonjour", "VEXO", ""}));
}

}  // namespace
}  // namespace nw::discovery::bonjour
