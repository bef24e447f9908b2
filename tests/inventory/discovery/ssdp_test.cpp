// SSDP: the search, the answer's header lines, which locations are fetched,
// the report's address and port, and the description reader.

#include <gtest/gtest.h>

#include "inventory/discovery/ssdp.hpp"
#include "support/support.hpp"

namespace nw::discovery::ssdp {
namespace {

TEST(SSDPSearch, IsThe121ByteMSearch) {
  EXPECT_EQ(SearchMessage(),
            "M-SEARCH * HTTP/1.1\r\nST: urn:vexo-com:service:BasicService:1\r\nHOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n");
  // With their line ends the five lines take 21, 41, 28, 22 and 7 bytes, and the closing empty
  // line adds 2. Any edit to the text moves this count too.
  EXPECT_EQ(SearchMessage().size(), 121u);
}

TEST(SSDPHeaders, KeysAsReceivedValuesTrimmedUpToTheEmptyLine) {
  // The first line is skipped, so its lack of a colon is no error. LOCATION has spaces on both
  // sides to show trimming at both ends, "ext:" gives an empty value instead of failing, and "X:
  // a:b" splits at the first colon only.
  auto h = parseHTTPUHeaders("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION:  http://10.0.0.5/d.xml \r\n"
                             "ext:\r\nX: a:b\r\n\r\nBODY: no\r\n");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, (std::vector<headerType>{{"CACHE-CONTROL", "max-age=1800"},
                                         {"LOCATION", "http://10.0.0.5/d.xml"},
                                         {"ext", ""},
                                         {"X", "a:b"}}));
  // No empty line: every line after the first counts.
  EXPECT_EQ(parseHTTPUHeaders("NOTIFY * HTTP/1.1\r\nUSN: u")->size(), 1u);
  // A first line alone is a success with no headers, not an error.
  EXPECT_TRUE(parseHTTPUHeaders("HTTP/1.1 200 OK")->empty());
  // One line without a colon fails the whole parse, even though a good USN line came before it.
  auto bad = parseHTTPUHeaders("HTTP/1.1 200 OK\r\nUSN: u\r\nno colon here\r\n\r\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid line while parsing HTTP headers: no colon here");
}

TEST(SSDPAnswer, LocationOfAnswersAndAnnouncements) {
  struct Case {
    std::string datagram;
    std::optional<std::string> location;
    std::string log;  // the DEBUG line, or none
  };
  const std::string from = "192.168.1.20:49152";
  // Header names match by exact case, so "Location" and "usn" count as missing. The first of two
  // LOCATION lines wins, and its value comes back unchecked: "first" is not even a URL. A datagram
  // with another first line (404, M-SEARCH, HTTP/1.0, empty) is dropped without a log line, while
  // an accepted one with unusable headers leaves a line naming the sender.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nUSN: uuid:x\r\nLOCATION: http://192.168.1.20/d.xml\r\n\r\n", "http://192.168.1.20/d.xml", ""},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.20/d.xml\r\nUSN: uuid:x\r\nNT: upnp:rootdevice\r\n\r\n",
       "http://192.168.1.20/d.xml", ""},
      {"HTTP/1.1 200 OK\r\nUSN: a\r\nLOCATION: first\r\nLOCATION: second\r\n\r\n", "first", ""},
      {"HTTP/1.1 200 OK\r\nUSN: uuid:x\r\nLocation: http://192.168.1.20/d.xml\r\n\r\n", std::nullopt,
       "Search. No location in response from 192.168.1.20:49152"},
      {"HTTP/1.1 200 OK\r\nusn: uuid:x\r\nLOCATION: http://192.168.1.20/d.xml\r\n\r\n", std::nullopt,
       "Search. No USN in response from 192.168.1.20:49152"},
      {"HTTP/1.1 200 OK\r\nUSN uuid-x\r\n\r\n", std::nullopt,
       "Search ignored response with invalid heads from 192.168.1.20:49152: invalid line while parsing HTTP headers: "
       "USN uuid-x"},
      {"HTTP/1.1 404 Not Found\r\nUSN: a\r\nLOCATION: b\r\n\r\n", std::nullopt, ""},
      {"M-SEARCH * HTTP/1.1\r\nUSN: a\r\nLOCATION: b\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.0 200 OK\r\nUSN: a\r\nLOCATION: b\r\n\r\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a line logged by one datagram is not counted against the
    // next.
    nwtest::LogCapture logs;
    EXPECT_EQ(locationOf(c.datagram, from), c.location) << c.datagram;
    auto lines = logs.Messages();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.datagram << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      // Comparing the whole list also fails when a second line is logged.
      EXPECT_EQ(lines, std::vector<std::string>{c.log}) << c.datagram;
    }
  }
}

TEST(SSDPAnswer, OnlyLocationsOnTheSenderAreFetched) {
  struct Case {
    std::string location;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://192.168.1.20/description.xml", true},
      {"http://192.168.1.20:49152/description.xml", true},
      {"HTTPS://192.168.1.20:443/d.xml", true},
      {"http://192.168.1.21/description.xml", false},
      {"http://192.168.1.200/description.xml", false},
      {"http://device.local/description.xml", false},
      {"file:///etc/passwd", false},
      {"ftp://192.168.1.20/d.xml", false},
      {"gopher://192.168.1.20:70/", false},
      {"http://user:pw@192.168.1.21/d.xml", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The sender is given here without a port, unlike in locationOf and addressAndPort, which get
    // "address:port".
    auto r = checkLocation(c.location, "192.168.1.20");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.location;
    if (!r) {
      // The refusal must not repeat a password from the URL. Of the refused locations, just the
      // one with user information contains this text, so that case is the one that gives the check
      // its force.
      EXPECT_EQ(r.error().Message().find("pw"), std::string::npos) << r.error().Message();
    }
  }
}

TEST(SSDPAnswer, AddressAndPortOfTheReport) {
  struct Case {
    std::string url;
    std::string ip;
    int port;
  };
  const std::string sender = "192.168.1.20:1900";
  // Port 80 is the fallback whenever the URL gives no usable port, be it absent, not a number or
  // part of an unreadable URL, and whatever the scheme. The sender's own port, 1900, is not used
  // for it.
  const std::vector<Case> cases = {
      {"http://192.168.1.20/", "192.168.1.20", 80},
      {"http://192.168.1.20:8080/", "192.168.1.20", 8080},
      {"https://192.168.1.20/", "192.168.1.20", 80},
      {"https://192.168.1.20:443/", "192.168.1.20", 443},
      // Another host than the sender: the sender's address, the URL's port.
      {"http://10.9.9.9:8080/", "192.168.1.20", 8080},
      {"http://camera.local/", "192.168.1.20", 80},
      {"http://192.168.1.20:port/", "192.168.1.20", 80},
      {"::not a url::", "192.168.1.20", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(addressAndPort(c.url, sender), std::make_pair(c.ip, c.port)) << c.url;
}

// The body goes in as markup, without escaping, so a case can pass nested elements as well as
// plain fields.
std::string Description(const std::string& deviceBody, const std::string& before = "") {
  return "<?xml version=\"1.0\"?>\n" + before +
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n<specVersion><major>1</major></specVersion>\n<device>\n" +
         deviceBody + "</device>\n</root>\n";
}

std::string Fields(std::map<std::string, std::string> over = {}, const std::string& extra = "") {
  std::map<std::string, std::string> f = {{"friendlyName", "Entrance"},
                                          {"manufacturer", "Vexo"},
                                          {"modelDescription", "VEXO P7101 Network Camera"},
                                          {"modelName", "VEXO P7101"},
                                          {"modelNumber", "P7101"},
                                          {"serialNumber", "0A1B2C3D4E5F"},
                                          {"presentationURL", "http://192.168.1.20/"}};
  // An override replaces a default value, and a key not in the table adds an element.
  for (auto& [k, v] : over) f[k] = v;
  std::string out;
  // The value "<absent>" leaves the element out altogether, which is not the same as an empty
  // element. The map writes the elements in alphabetical order, and `extra` follows them all, so a
  // serialNumber passed there comes last.
  for (auto& [k, v] : f)
    if (v != "<absent>") out += "<" + k + ">" + v + "</" + k + ">\n";
  return out + extra;
}

TEST(SSDPDescription, ReadsTheSevenFacts) {
  auto d = parseSSDPXml(Description(Fields()));
  ASSERT_TRUE(d) << d.error().Message();
  // The initialiser is positional and every value is a string, so reordering the members of
  // xmlDevice would still compile but mix up the facts here.
  EXPECT_EQ(*d, (xmlDevice{"Entrance", "Vexo", "VEXO P7101 Network Camera", "VEXO P7101", "P7101", "0A1B2C3D4E5F",
                           "http://192.168.1.20/"}));
}

TEST(SSDPDescription, FieldChecks) {
  struct Case {
    std::string name;
    std::string document;
    std::string error;  // empty: read
    // Compared only when `error` is empty, so failing cases leave the default.
    std::string serial = "0A1B2C3D4E5F";
  };
  // The serial check wants 12 hexadecimal digits in either case: 11 fail, while 12 and an X pass
  // and are kept whole. The cut at 120 characters falls inside the "<device>" tag, hence a syntax
  // error. The JSON text has no markup to break, so it parses to nothing and the first field is
  // reported missing.
  const std::vector<Case> cases = {
      {"lower-case serial", Description(Fields({{"serialNumber", "0a1b2c3d4e5f"}})), "", "0a1b2c3d4e5f"},
      {"a serial with a trailing X (not anchored)", Description(Fields({{"serialNumber", "0A1B2C3D4E5FX"}})), "",
       "0A1B2C3D4E5FX"},
      {"a short serial", Description(Fields({{"serialNumber", "0A1B2C3D4E5"}})),
       "invalid value 0A1B2C3D4E5 for field SerialNumber in XML"},
      {"presentationURL without a slash after the host",
       Description(Fields({{"presentationURL", "http://192.168.1.20"}})),
       "invalid value http://192.168.1.20 for field PresentationURL in XML"},
      {"no manufacturer", Description(Fields({{"manufacturer", "<absent>"}})),
       "missing value for field Manufacturer in XML"},
      {"no modelDescription", Description(Fields({{"modelDescription", "<absent>"}})),
       "missing value for field ModelDescription in XML"},
      // The first failing field in table order is named.
      {"no friendlyName and a bad serial", Description(Fields({{"friendlyName", "<absent>"}, {"serialNumber", "x"}})),
       "missing value for field FriendlyName in XML"},
      {"two serialNumber elements: the last counts",
       Description(Fields({{"serialNumber", "0A1B2C3D4E5F"}}, "<serialNumber>0A1B2C3D4E60</serialNumber>\n")), "",
       "0A1B2C3D4E60"},
      {"an embedded device is not the root device",
       Description(Fields({{"serialNumber", "<absent>"}},
                          "<deviceList><device><serialNumber>0A1B2C3D4E61</serialNumber></device></deviceList>")),
       "missing value for field SerialNumber in XML"},
      {"namespace prefixes are dropped",
       "<?xml version=\"1.0\"?><u:root xmlns:u=\"urn:schemas-upnp-org:device-1-0\"><u:device>" +
           std::string("<u:friendlyName>a</u:friendlyName><u:manufacturer>b</u:manufacturer>") +
           "<u:modelDescription>c</u:modelDescription><u:modelName>d</u:modelName><u:modelNumber>e</u:modelNumber>"
           "<u:serialNumber>0A1B2C3D4E5F</u:serialNumber><u:presentationURL>http://h/</u:presentationURL>"
           "</u:device></u:root>",
       ""},
      {"not well formed", Description(Fields()).substr(0, 120), "XML syntax error"},
      {"not XML at all", "{\"serialNumber\": \"0A1B2C3D4E5F\"}", "missing value for field FriendlyName in XML"},
  };
  for (const auto& c : cases) {
    auto d = parseSSDPXml(c.document);
    if (c.error.empty()) {
      // ASSERT ends the test at the first such failure, because the next line reads through `d`.
      ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
      EXPECT_EQ(d->SerialNumber, c.serial) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      // Only the start of the message is compared, so details may follow "XML syntax error".
      EXPECT_EQ(d.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << d.error().Message();
    }
  }
}

TEST(SSDPDescription, PathReaderKeepsTheLastCharacterData) {
  // Each element is stored under its full path with its last run of text. A comment, a child
  // element or a CDATA section starts a new run, so "b" gives "last" and "g" gives "y". Entity and
  // character references do not, so "e" stays in one piece.
  auto m = parseXMLForXPath(
      "<root><a>text</a><b>first<!-- c -->last</b><c>before<x>in</x>\n  </c><d><![CDATA[<raw>]]></d>"
      "<e>one &amp; two &#65;</e><f/><g>x<![CDATA[y]]></g></root>");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("/root/a"), "text");
  EXPECT_EQ(m->at("/root/b"), "last");
  EXPECT_EQ(m->at("/root/c"), "\n  ");  // the white space after its last child
  EXPECT_EQ(m->at("/root/c/x"), "in");
  EXPECT_EQ(m->at("/root/d"), "<raw>");
  EXPECT_EQ(m->at("/root/e"), "one & two A");
  // at() throws for an unknown path, so this also shows that an empty element gets an entry.
  EXPECT_EQ(m->at("/root/f"), "");
  EXPECT_EQ(m->at("/root/g"), "y");
}

TEST(SSDPDescription, NoEntityExpansionAndBoundedNesting) {
  // A declared entity is not expanded (a DTD is skipped), so an entity bomb
  // stays a short text.
  std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<root><device><friendlyName>&b;</friendlyName></device></root>";
  auto m = parseXMLForXPath(bomb);
  ASSERT_TRUE(m) << m.error().Message();
  // Full expansion would give 8 times 10, or 80 characters, and one level alone 24. The bound of
  // 10 leaves open what stands in for the reference.
  EXPECT_LT(m->at("/root/device/friendlyName").size(), 10u);
  // External entities are never fetched or read.
  auto ext = parseXMLForXPath(
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><v>&x;</v></r>");
  ASSERT_TRUE(ext) << ext.error().Message();
  EXPECT_EQ(ext->at("/r/v").find("root:"), std::string::npos);

  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "<a>";
  for (int i = 0; i < 64; ++i) deep += "</a>";
  // The limit is inclusive: 64 levels pass, and the one added below makes 65 and fails.
  EXPECT_TRUE(parseXMLForXPath(deep));
  std::string deeper = "<a>" + deep + "</a>";
  auto r = parseXMLForXPath(deeper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "XML nesting deeper than 64 elements");

  // Long names at depth and many distinct siblings: the paths are bounded.
  std::string wide;
  std::string name(1000, 'n');
  // With the siblings the depth is 61, so the nesting limit is not what stops this document. Each
  // sibling's path runs to more than 60,000 bytes and their names differ, so none shares an entry:
  // 2000 of them would need about 120 MB of paths from some 135 KB of input.
  for (int i = 0; i < 60; ++i) wide += "<" + name + ">";
  for (int i = 0; i < 2000; ++i) wide += "<s" + std::to_string(i) + "/>";
  for (int i = 0; i < 60; ++i) wide += "</" + name + ">";
  auto w = parseXMLForXPath(wide);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("bytes of element paths"), std::string::npos);
}

}  // namespace
}  // namespace nw::discovery::ssdp
