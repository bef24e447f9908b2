// The datagrams of the multicast listeners: the mDNS queries and answers
// (DNS messages through ldns) and the SSDP search and answers (HTTP
// responses through Beast's parser).

// Before ldns: without it ldns defines bool, true and false as macros.
#include <stdbool.h>  // NOLINT

#include <ldns/ldns.h>

#include <map>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "crypto/random.hpp"
#include "deviceapi/deviceops/discovery.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::discovery {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kVexoNVR = "_vexo-nvr._tcp.local.";
constexpr std::string_view kVexoVideo = "_vexo-video._tcp.local.";
constexpr std::string_view kQuiraHTTP = "_quira-http._tcp.local.";
constexpr std::string_view kQuiraHTTPS = "_quira-https._tcp.local.";

// Owns one ldns object.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
};
using Pkt = Owned<ldns_pkt, ldns_pkt_free>;
void FreeBytes(uint8_t* b) { LDNS_FREE(b); }
void FreeText(char* s) { LDNS_FREE(s); }

// A domain name in the escaped text form resolvers print: a special byte
// behind a backslash, a byte outside printable ASCII as \DDD, a final dot.
std::string NameText(const ldns_rdf* rdf) {
  if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return "";
  const uint8_t* d = ldns_rdf_data(rdf);
  size_t n = ldns_rdf_size(rdf);
  std::string out;
  size_t at = 0;
  while (at < n) {
    uint8_t len = d[at++];
    if (len == 0) break;
    for (size_t i = 0; i < len && at < n; ++i, ++at) {
      char b = static_cast<char>(d[at]);
      switch (b) {
        case '.': case ' ': case '\'': case '@': case ';': case '(': case ')': case '"': case '\\':
          out += '\\';
          out += b;
          break;
        default:
          if (d[at] < ' ' || d[at] > '~')
            out += Sprintf("\\%03d", static_cast<int>(d[at]));
          else
            out += b;
      }
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

bool KnownService(std::string_view name) {
  for (std::string_view s : ServiceNames())
    if (name.find(s) != std::string_view::npos) return true;
  return false;
}

// The SRV record's service, tested in this order.
std::optional<std::pair<ServiceType, std::string_view>> SRVService(std::string_view owner) {
  static const std::pair<std::string_view, std::pair<ServiceType, std::string_view>> kTable[] = {
      {kVexoNVR, {ServiceType::VexoNVR, "http"}},
      {kVexoVideo, {ServiceType::VexoVideo, "http"}},
      {kQuiraHTTP, {ServiceType::QuiraHTTP, "http"}},
      {kQuiraHTTPS, {ServiceType::QuiraHTTPS, "https"}},
  };
  for (const auto& [name, what] : kTable)
    if (owner.find(name) != std::string_view::npos) return what;
  return std::nullopt;
}

void ApplyRecord(const ldns_rr* rr, Candidate& c) {
  switch (ldns_rr_get_type(rr)) {
    case LDNS_RR_TYPE_SRV: {
      auto svc = SRVService(NameText(ldns_rr_owner(rr)));
      const ldns_rdf* port = ldns_rr_rd_count(rr) >= 3 ? ldns_rr_rdf(rr, 2) : nullptr;
      if (!svc || !port || ldns_rdf_size(port) != 2) return;
      c.ServiceType = svc->first;
      std::string host = c.IP.find(':') != std::string::npos ? "[" + c.IP + "]" : c.IP;
      c.ServiceURL = Sprintf("%s://%s:%d", svc->second, host, ldns_rdf2native_int16(port));
      return;
    }
    case LDNS_RR_TYPE_TXT:
      for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf* s = ldns_rr_rdf(rr, i);
        if (ldns_rdf_get_type(s) != LDNS_RDF_TYPE_STR || ldns_rdf_size(s) < 1) continue;
        std::string_view text(reinterpret_cast<const char*>(ldns_rdf_data(s)) + 1, ldns_rdf_size(s) - 1);
        std::string_view rest;
        if (text.starts_with("macaddress="))
          rest = text.substr(11);
        else if (text.starts_with("sn="))
          rest = text.substr(3);
        else
          continue;
        if (auto mac = util::ParseMAC(rest); mac.IsValid()) c.HardwareAddr = mac;
      }
      return;
    case LDNS_RR_TYPE_PTR: {
      if (ldns_rr_rd_count(rr) < 1) return;
      std::string name = ReplaceAll(NameText(ldns_rr_rdf(rr, 0)), "\\", "");
      std::string first = name.substr(0, name.find('.'));
      // At most three parts split at single blanks; the second one counts.
      size_t a = first.find(' ');
      if (a == std::string::npos) return;
      size_t b = first.find(' ', a + 1);
      c.Name = first.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      return;
    }
    default:
      return;
  }
}

// Go's canonical header key: upper case at the start and after each
// hyphen, lower case elsewhere; a key with other than token bytes as is.
std::string CanonicalKey(std::string_view k) {
  for (char ch : k) {
    bool token = std::isalnum(static_cast<unsigned char>(ch)) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!token) return std::string(k);
  }
  std::string out(k);
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
               : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& ServiceNames() {
  static const std::vector<std::string_view> kNames = {kVexoNVR, kVexoVideo, kQuiraHTTP, kQuiraHTTPS};
  return kNames;
}

Result<std::vector<std::string>> mdnsQueries() {
  std::vector<std::string> out;
  for (std::string_view name : ServiceNames()) {
    ldns_rdf* qname = ldns_dname_new_frm_str(std::string(name).c_str());
    if (!qname) return Err("failed to pack message, invalid name %s", name);
    // The packet owns the name from here on.
    Pkt pkt(ldns_pkt_query_new(qname, LDNS_RR_TYPE_PTR, static_cast<ldns_rr_class>(0x8001), 0));
    if (!pkt.p) return Err("failed to pack message, out of memory");
    auto id = crypto::RandomBytes(2);
    if (!id) return Err("failed to pack message, %w", id.error());
    ldns_pkt_set_id(pkt.p, static_cast<uint16_t>(static_cast<uint8_t>((*id)[0]) << 8 | static_cast<uint8_t>((*id)[1])));
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_status st = ldns_pkt2wire(&wire, pkt.p, &size);
    Owned<uint8_t, FreeBytes> bytes(wire);
    if (st != LDNS_STATUS_OK) return Err("failed to pack message, %s", ldns_get_errorstr_by_id(st));
    out.emplace_back(reinterpret_cast<const char*>(wire), size);
  }
  return out;
}

std::string ssdpSearch(std::string_view destination) {
  return Sprintf("M-SEARCH * HTTP/1.1\r\nHOST:%s\r\nMAN:\"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 1\r\n\r\n", destination);
}

Result<void> mdnsParsePacket(std::string_view datagram, Candidate& c) {
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  Pkt pkt(raw);
  if (st != LDNS_STATUS_OK || !pkt.p) return Err("failed to unpack message, %s", ldns_get_errorstr_by_id(st));
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.p);
  const ldns_rr_list* additional = ldns_pkt_additional(pkt.p);
  bool known = false;
  for (size_t i = 0; !known && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    known = ldns_rr_get_type(rr) == LDNS_RR_TYPE_PTR && ldns_rr_rd_count(rr) >= 1 && KnownService(NameText(ldns_rr_rdf(rr, 0)));
  }
  if (!known) return Err("unknown service");
  char* text = ldns_pkt2str(pkt.p);
  Owned<char, FreeText> ownedText(text);
  c.RawMessage = text ? text : "";
  for (const ldns_rr_list* list : {answers, additional})
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) ApplyRecord(ldns_rr_list_rr(list, i), c);
  return {};
}

Result<void> ssdpParsePacket(std::string_view datagram, Candidate& c) {
  http::response_parser<http::empty_body> p;
  // A datagram is one head; what follows it is not a body to wait for.
  p.skip(true);
  boost::beast::error_code ec;
  size_t used = p.put(boost::asio::buffer(datagram.data(), datagram.size()), ec);
  (void)used;
  if (ec) return Err("malformed HTTP response: %s", ec.message());
  if (!p.is_header_done()) return Err("malformed HTTP response: incomplete head");
  const auto& head = p.get();
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& f : head) fields[CanonicalKey(f.name_string())].emplace_back(f.value());
  auto first = [&](const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second.front();
  };
  c.Name = first("Server");
  c.Location = first("Location");
  c.RawMessage = "headers: " + Sprintf("%v", fields);
  return {};
}

}  // namespace nw::deviceops::discovery
