/*
 * Holds the text side of the device's UPnP discovery: it checks a search datagram, picks the
 * targets that answer it, and writes the answers, the alive notifications and the XML description
 * they point to. A search passes from ParseSsdpSearch through MatchSsdpSearch to one
 * BuildSsdpAnswer per target. Nothing here sends or stores anything; each result depends on the
 * arguments alone. The settings in id.ssdp vary the output, for instance by leaving out headers or
 * elements.
 */
#include "devicesim/ssdp.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <sstream>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:Basic:1";
constexpr const char* kServiceType = "urn:vexo-com:service:BasicService:1";
constexpr size_t kMaxHeaders = 64;

std::string Server(const LanIdentity& id) { return "Linux/5.15, UPnP/1.0, Vexo UPnP/" + id.firmware; }

// HTTP dates are in GMT, hence gmtime_r rather than local time.
std::string HttpDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Used for the description's serialNumber only; SsdpUuid keeps the serial's own case, so USN and
// UDN agree whatever this setting is.
std::string Serial(const LanIdentity& id) { return id.ssdp.lower_case_serial ? ToLower(id.serial) : id.serial; }

}  // namespace

// Checks run from the outside in: size, request line, header lines, then the required headers. The
// first failure is returned as the reason. A unicast search may omit MX, in which case s.mx keeps
// its initial value.
Result<SsdpSearch> ParseSsdpSearch(std::string_view m, bool multicast) {
  if (m.size() > kMaxSsdpRequest) return Err("larger than %d bytes", kMaxSsdpRequest);
  size_t eol = m.find('\n');
  if (eol == std::string_view::npos) return Err("no line end");
  std::string_view first = TrimSpace(m.substr(0, eol));
  // Answers and notifications get reasons of their own, apart from the general one for an unknown
  // request line.
  if (first.rfind("HTTP/", 0) == 0) return Err("an answer, not a search");
  if (first.rfind("NOTIFY ", 0) == 0) return Err("a notification, not a search");
  if (first != "M-SEARCH * HTTP/1.1") return Err("not an M-SEARCH request line");
  SsdpSearch s;
  bool ended = false;
  for (size_t at = eol + 1; at < m.size();) {
    size_t end = m.find('\n', at);
    // A last line without a line end is still read as a header, but then no empty line follows and
    // the search is refused below.
    if (end == std::string_view::npos) end = m.size();
    std::string_view line = m.substr(at, end - at);
    // Lines may end in CR LF or LF alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (line.empty()) {
      // Anything after the empty line is ignored.
      ended = true;
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Err("a header line without a name and colon");
    // Tested before adding, so 64 headers pass and the 65th fails.
    if (s.headers.size() == kMaxHeaders) return Err("more than %d header lines", kMaxHeaders);
    s.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  if (!ended) return Err("no empty line after the headers");
  // Names compare without regard to case; of repeated headers the first counts.
  auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& [k, v] : s.headers) {
      if (EqualFold(k, name)) return &v;
    }
    return nullptr;
  };
  const std::string* man = header("MAN");
  if (man == nullptr) return Err("no MAN header");
  // The quoted form is the standard one; the bare form is accepted too.
  if (*man != "\"ssdp:discover\"" && *man != "ssdp:discover") return Err("MAN is not \"ssdp:discover\"");
  const std::string* st = header("ST");
  if (st == nullptr || st->empty()) return Err("no ST header");
  s.st = *st;
  if (const std::string* mx = header("MX")) {
    int v = 0;
    auto [p, ec] = std::from_chars(mx->data(), mx->data() + mx->size(), v);
    // The text must be a number to its end: "3" and "0" pass, "3s", "-1" and an empty value do
    // not.
    if (ec != std::errc() || p != mx->data() + mx->size() || v < 0) return Err("MX is not a number of seconds");
    s.mx = v;
  } else if (multicast) {
    return Err("no MX header in a multicast search");
  }
  return s;
}

std::string SsdpUuid(const LanIdentity& id) { return "Upnp-BasicDevice-1_0-" + id.serial; }

// Each USN is the uuid, then "::" and the target, except for the uuid target, whose USN is the
// uuid alone. The root device must stay first, because MatchSsdpSearch cuts the list to its first
// entry.
std::vector<SsdpTarget> SsdpTargets(const LanIdentity& id) {
  std::string uuid = "uuid:" + SsdpUuid(id);
  return {{"upnp:rootdevice", uuid + "::upnp:rootdevice"},
          {uuid, uuid},
          {kDeviceType, uuid + "::" + kDeviceType},
          {kServiceType, uuid + "::" + kServiceType}};
}

std::vector<SsdpTarget> MatchSsdpSearch(const SsdpSearch& s, const LanIdentity& id) {
  auto all = SsdpTargets(id);
  if (s.st == "ssdp:all") {
    // With "root", a search for everything gets one answer instead of four.
    if (id.ssdp.all_answers == "root") all.resize(1);
    return all;
  }
  std::vector<SsdpTarget> out;
  for (const auto& t : all) {
    // An exact, case-sensitive comparison; an unknown target gives an empty list, meaning no
    // answer.
    if (t.st == s.st) out.push_back(t);
  }
  return out;
}

std::string SsdpLocation(const LanIdentity& id) {
  // location_host replaces address and port together, so a port has to be part of it when one is
  // wanted.
  std::string host = id.ssdp.location_host.empty() ? id.address + ":" + std::to_string(id.http_port) : id.ssdp.location_host;
  return "http://" + host + "/" + kDescriptionPath;
}

std::string PresentationURL(const LanIdentity& id) {
  // Port 80 is left out unless the setting asks for it; 8080 always shows as ":8080".
  bool port = id.ssdp.presentation_port || id.http_port != 80;
  return "http://" + id.address + (port ? ":" + std::to_string(id.http_port) : "") + "/";
}

std::string BuildSsdpAnswer(const LanIdentity& id, const SsdpTarget& t, std::chrono::system_clock::time_point now) {
  std::string m = "HTTP/1.1 200 OK\r\n";
  m += "CACHE-CONTROL: max-age=1800\r\n";
  m += "DATE: " + HttpDate(now) + "\r\n";
  // UPnP requires EXT with an empty value.
  m += "EXT:\r\n";
  // The header's name is a setting too, so its spelling can differ between devices.
  if (id.ssdp.location) m += id.ssdp.location_key + ": " + SsdpLocation(id) + "\r\n";
  m += "SERVER: " + Server(id) + "\r\n";
  m += "ST: " + t.st + "\r\n";
  if (id.ssdp.usn) m += "USN: " + t.usn + "\r\n";
  // The empty line ends the headers; without it a receiver cannot tell that the message is whole.
  m += "\r\n";
  return m;
}

// Carries the same target as an answer, but under NT instead of ST, with HOST and NTS and without
// DATE and EXT.
std::string BuildSsdpNotify(const LanIdentity& id, const SsdpTarget& t) {
  std::string m = "NOTIFY * HTTP/1.1\r\n";
  m += std::string("HOST: ") + kSsdpGroup + ":1900\r\n";
  m += "CACHE-CONTROL: max-age=1800\r\n";
  if (id.ssdp.location) m += id.ssdp.location_key + ": " + SsdpLocation(id) + "\r\n";
  m += "NT: " + t.st + "\r\n";
  m += "NTS: ssdp:alive\r\n";
  m += "SERVER: " + Server(id) + "\r\n";
  if (id.ssdp.usn) m += "USN: " + t.usn + "\r\n";
  m += "\r\n";
  return m;
}

// Elements appear in the order they are appended. Names in description_missing are left out of the
// main device; elements written without `want` or `el`, such as URLBase and modelURL, stay even
// when listed.
std::string BuildDescription(const LanIdentity& id) {
  const auto& missing = id.ssdp.description_missing;
  auto want = [&](const char* name) { return std::find(missing.begin(), missing.end(), name) == missing.end(); };
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  auto root = doc.append_child("root");
  root.append_attribute("xmlns") = "urn:schemas-upnp-org:device-1-0";
  auto spec = root.append_child("specVersion");
  spec.append_child("major").text() = "1";
  spec.append_child("minor").text() = "0";
  // Always shows the port, even 80, unlike PresentationURL.
  root.append_child("URLBase").text() = ("http://" + id.address + ":" + std::to_string(id.http_port) + "/").c_str();

  auto fill = [&](pugi::xml_node dev, const std::string& friendly, const std::string& serial, const std::string& udn,
                  const std::string& presentation) {
    auto el = [&](const char* name, const std::string& value) {
      if (want(name)) dev.append_child(name).text() = value.c_str();
    };
    el("deviceType", kDeviceType);
    el("friendlyName", friendly);
    el("manufacturer", id.manufacturer);
    dev.append_child("manufacturerURL").text() = "http://www.vexo.example/";
    el("modelDescription", id.full_name);
    el("modelName", id.short_name);
    el("modelNumber", id.prod_nbr);
    dev.append_child("modelURL").text() = "http://www.vexo.example/";
    el("serialNumber", serial);
    el("UDN", "uuid:" + udn);
    // Leaving out "serviceList" drops the service with it; its inner elements cannot be left out
    // one by one.
    if (want("serviceList")) {
      auto svc = dev.append_child("serviceList").append_child("service");
      svc.append_child("serviceType").text() = kServiceType;
      svc.append_child("serviceId").text() = "urn:vexo-com:serviceId:BasicServiceId";
      svc.append_child("controlURL").text() = "/upnp/control/BasicServiceId";
      svc.append_child("eventSubURL").text() = "/upnp/event/BasicServiceId";
      svc.append_child("SCPDURL").text() = "/scpd_basic.xml";
    }
    el("presentationURL", presentation);
  };
  auto device = root.append_child("device");
  fill(device, id.upnp_name, Serial(id), SsdpUuid(id), PresentationURL(id));
  if (id.ssdp.device_list) {
    // An embedded device of its own, with another serial and address.
    auto sub = device.append_child("deviceList").append_child("device");
    // Keeps the first six characters: serial 0A7700000001 gives 0A7700FFFFFF, which differs from
    // the main device's unless that ends in FFFFFF itself.
    std::string other = id.serial.substr(0, 6) + "FFFFFF";
    sub.append_child("deviceType").text() = kDeviceType;
    sub.append_child("friendlyName").text() = ("Embedded - " + other).c_str();
    sub.append_child("manufacturer").text() = "Embedded Maker";
    sub.append_child("modelDescription").text() = "Embedded I/O";
    sub.append_child("modelName").text() = "EMBEDDED";
    sub.append_child("modelNumber").text() = "E1";
    sub.append_child("serialNumber").text() = other.c_str();
    sub.append_child("UDN").text() = ("uuid:Upnp-Embedded-1_0-" + other).c_str();
    sub.append_child("presentationURL").text() = ("http://" + id.address + "/embedded/").c_str();
  }
  // The comment makes the document larger without changing its data. The test also keeps a
  // negative count from turning into a huge size_t.
  if (id.ssdp.pad_bytes > 0) {
    root.append_child(pugi::node_comment).set_value(std::string(static_cast<size_t>(id.ssdp.pad_bytes), 'x').c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace nw::devicesim
