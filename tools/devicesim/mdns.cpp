/*
 * Turns a device's identity into mDNS replies. MatchMdnsQuery finds the advertised services a
 * query asks about, and BuildMdnsAnswer writes one packet for one service: a PTR answer, with the
 * records needed to connect in the additional section. Both take service and instance names from
 * the same helpers, so a querier's known answers are compared with the very name that would be
 * sent. Nothing is kept between calls; the device's variant settings shape the names, addresses
 * and records.
 */
#include "devicesim/mdns.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

// The serial's six bytes, which are the device's hardware address.
std::vector<uint8_t> SerialBytes(const std::string& serial) {
  // Two hex digits make a byte: "0a7700000001" gives 0a 77 00 00 00 01. A shorter serial is padded
  // with zero bytes, a longer one cut. stoul throws on a pair that doesn't begin with a number, so
  // the serial must be hex.
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < serial.size() && b.size() < 6; i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoul(serial.substr(i, 2), nullptr, 16)));
  }
  b.resize(6, 0);
  return b;
}

DnsName ServiceName(const std::string& service) {
  DnsName n = SplitName(service);
  n.push_back("local");
  return n;
}

DnsName InstanceName(const std::string& instance, const std::string& service) {
  DnsName n = ServiceName(service);
  // Inserted as a single label without being split, so dots in a friendly name stay part of it.
  n.insert(n.begin(), instance);
  return n;
}

// TXT character strings of the device.
std::vector<std::string> TxtStrings(const LanIdentity& id) {
  std::vector<std::string> s;
  // Any other mode adds neither string.
  const std::string& mode = id.mdns.txt;
  if (mode == "sn" || mode == "both") s.push_back("sn=" + id.serial);
  if (mode == "macaddress" || mode == "both") s.push_back("macaddress=" + id.serial);
  // A length of 600 gives strings of 255, 255 and 90 bytes. A remainder under 4 still gets the
  // full "pad=", so 257 gives 255 and 4.
  for (int64_t left = id.mdns.long_txt; left > 0;) {
    // Strings of at most 255 bytes, "pad=" and filler.
    int64_t n = std::min<int64_t>(left, 255);
    std::string p = "pad=";
    p.resize(static_cast<size_t>(std::max<int64_t>(n, 4)), 'x');
    s.push_back(std::move(p));
    left -= n;
  }
  // A TXT record holds at least one string (RFC 6763 section 6.1).
  if (s.empty()) s.emplace_back();
  return s;
}

void Address4(DnsWriter& w, const std::string& text) {
  // inet_pton stores the address in network byte order, so its bytes can go out as they are.
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  w.Bytes(std::string_view(reinterpret_cast<const char*>(&a), 4));
}

// The NSEC type bitmap of window 0 for the given types (all below 256).
void TypeBitmap(DnsWriter& w, std::vector<uint16_t> types) {
  std::sort(types.begin(), types.end());
  uint8_t bits[32] = {};
  size_t len = 0;
  for (uint16_t t : types) {
    // Type 0 is the top bit of byte 0. TXT (16) sets 0x80 in byte 2 and SRV (33) sets 0x40 in byte
    // 4, so that pair needs a length of 5.
    bits[t / 8] |= static_cast<uint8_t>(0x80 >> (t % 8));
    len = std::max<size_t>(len, t / 8 + 1u);
  }
  w.U8(0);
  w.U8(static_cast<uint8_t>(len));
  w.Bytes(std::string_view(reinterpret_cast<const char*>(bits), len));
}

}  // namespace

std::vector<std::string> MdnsServices(const LanIdentity& id) {
  // A list in the variant replaces the defaults entirely. The recorder test precedes the camera
  // test, so a recorder that also has an image is still announced as a recorder.
  if (!id.mdns.services.empty()) return id.mdns.services;
  if (id.recorder) return {"_vexo-nvr._tcp"};
  if (id.camera) return {"_quira-http._tcp", "_quira-https._tcp", "_vexo-video._tcp"};
  return {"_quira-http._tcp", "_quira-https._tcp"};
}

std::string MdnsInstance(const LanIdentity& id) {
  std::string n = id.mdns.instance_name.empty() ? id.bonjour_name : id.mdns.instance_name;
  // A DNS label holds at most 63 bytes.
  if (n.size() > 63) n.resize(63);
  return n;
}

std::string MdnsLinkLocal4(const LanIdentity& id) {
  auto b = SerialBytes(id.serial);
  // The third number stays within 1 to 254, since the first and last 256 addresses of 169.254/16
  // are reserved. Serial 0a7700000001 gives 169.254.1.1.
  return "169.254." + std::to_string(b[4] % 254 + 1) + "." + std::to_string(b[5]);
}

std::vector<std::string> MdnsAddresses(const LanIdentity& id) {
  // The order here is the order of the A records in the packet. Any other setting gives just the
  // device's real address.
  if (id.mdns.addresses == "linkLocalOnly") return {MdnsLinkLocal4(id)};
  if (id.mdns.addresses == "linkLocalFirst") return {MdnsLinkLocal4(id), id.address};
  return {id.address};
}

std::string MdnsLinkLocal6(const LanIdentity& id) {
  auto b = SerialBytes(id.serial);
  in6_addr a{};
  a.s6_addr[0] = 0xfe;
  a.s6_addr[1] = 0x80;
  // The hardware address becomes an interface identifier by flipping the universal/local bit and
  // putting ff fe in the middle: 0a7700000001 gives fe80::877:ff:fe00:1.
  const uint8_t eui[8] = {static_cast<uint8_t>(b[0] ^ 2), b[1], b[2], 0xff, 0xfe, b[3], b[4], b[5]};
  std::copy(eui, eui + 8, a.s6_addr + 8);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

// Returns at most one match per service, paired with the first question that asks for it. An empty
// result means there is nothing to answer.
std::vector<MdnsMatch> MatchMdnsQuery(const DnsQuery& q, const LanIdentity& id) {
  std::vector<MdnsMatch> out;
  std::string instance = MdnsInstance(id);
  for (const auto& service : MdnsServices(id)) {
    DnsName name = ServiceName(service);
    for (const auto& question : q.questions) {
      if (question.type != dns::kPTR && question.type != dns::kANY) continue;
      if (question.Class() != dns::kIN && question.Class() != dns::kANY) continue;
      if (!SameName(question.name, name)) continue;
      // Known-answer suppression: a querier that already lists this PTR with at least half its
      // lifetime left needs no reply. With less left it is answered, so that its cache is
      // refreshed.
      bool known = std::any_of(q.known_answers.begin(), q.known_answers.end(), [&](const DnsKnownAnswer& k) {
        return k.type == dns::kPTR && SameName(k.name, name) && SameName(k.target, InstanceName(instance, service)) &&
               k.ttl >= kMdnsServiceTTL / 2;
      });
      if (!known) out.push_back({service, question});
      // Reached for a known answer too, so a later question for the same service doesn't bring it
      // back.
      break;
    }
  }
  return out;
}

std::string BuildMdnsAnswer(const LanIdentity& id, const std::string& service, const MdnsForm& form) {
  const MdnsVariant& v = id.mdns;
  DnsWriter w(v.compression);
  const bool legacy = form.legacy;
  // The cache-flush bit tells mDNS caches to replace older data. Legacy queriers are plain DNS
  // resolvers and would take it as part of the class, so they get the bare class and their own
  // TTL.
  const uint16_t flush = legacy ? dns::kIN : static_cast<uint16_t>(dns::kIN | dns::kCacheFlush);
  const uint32_t service_ttl = legacy ? kMdnsLegacyTTL : kMdnsServiceTTL;
  const uint32_t host_ttl = legacy ? kMdnsLegacyTTL : kMdnsHostTTL;
  // Multicast replies carry no question and an ID of 0; a unicast reply repeats the question it
  // was given.
  const bool with_question = !form.multicast && form.question.has_value();

  w.U16(form.multicast ? 0 : form.id);
  w.U16(0x8400);  // response, authoritative
  w.U16(with_question ? 1 : 0);
  w.U16(1);
  w.U16(0);
  // The number of additional records depends on the variants, so a zero holds the place until
  // Patch16 fills it in at the end.
  size_t arcount_at = w.Size();
  w.U16(0);
  if (with_question) {
    w.Name(form.question->name);
    w.U16(form.question->type);
    w.U16(form.question->klass);
  }

  const DnsName service_name = ServiceName(service);
  const DnsName instance = InstanceName(MdnsInstance(id), service);
  const DnsName host = {id.host_label, "local"};
  // Chooses the SRV port: "_quira-https._tcp" gets https_port, "_vexo-video._tcp" gets http_port.
  const bool https = service.find("https") != std::string::npos;

  // Sent without the flush bit, because many devices share this service name and one must not
  // erase the others' PTR records from a cache.
  w.RecordHead(service_name, dns::kPTR, dns::kIN, service_ttl);
  size_t at = w.BeginData();
  w.Name(instance);
  w.EndData(at);

  uint16_t additional = 0;
  // Each writer counts its own record in additional, so the order of the calls can change without
  // upsetting the header.
  auto srv = [&] {
    w.RecordHead(instance, dns::kSRV, flush, host_ttl);
    size_t d = w.BeginData();
    w.U16(0);  // priority
    w.U16(0);  // weight
    w.U16(https ? id.https_port : id.http_port);
    w.Name(host);
    w.EndData(d);
    ++additional;
  };
  auto txt = [&] {
    w.RecordHead(instance, dns::kTXT, flush, service_ttl);
    size_t d = w.BeginData();
    for (const auto& s : TxtStrings(id)) {
      // The length prefix is one byte, which is why TxtStrings keeps its padding strings to 255.
      w.U8(static_cast<uint8_t>(s.size()));
      w.Bytes(s);
    }
    w.EndData(d);
    ++additional;
  };
  // A long TXT record comes first, so that the host name is written only
  // after it and the A records point past offset 255 to reach it.
  if (v.long_txt > 0) {
    txt();
    srv();
  } else {
    srv();
    txt();
  }
  for (const auto& a : MdnsAddresses(id)) {
    w.RecordHead(host, dns::kA, flush, host_ttl);
    size_t d = w.BeginData();
    Address4(w, a);
    w.EndData(d);
    ++additional;
  }
  if (v.aaaa) {
    w.RecordHead(host, dns::kAAAA, flush, host_ttl);
    size_t d = w.BeginData();
    in6_addr a6{};
    inet_pton(AF_INET6, MdnsLinkLocal6(id).c_str(), &a6);
    w.Bytes(std::string_view(reinterpret_cast<const char*>(&a6), 16));
    w.EndData(d);
    ++additional;
  }
  if (v.nsec) {
    // What the instance and the host have, and so that they have nothing else
    // (RFC 6762 section 6.1).
    w.RecordHead(instance, dns::kNSEC, flush, host_ttl);
    size_t d = w.BeginData();
    w.Name(instance);
    // The types listed must match the records written above, since a querier takes a type left out
    // as nonexistent.
    TypeBitmap(w, {dns::kTXT, dns::kSRV});
    w.EndData(d);
    w.RecordHead(host, dns::kNSEC, flush, host_ttl);
    d = w.BeginData();
    w.Name(host);
    std::vector<uint16_t> types = {dns::kA};
    // With A (1) alone the bitmap is one byte; AAAA (28) extends it to four.
    if (v.aaaa) types.push_back(dns::kAAAA);
    TypeBitmap(w, types);
    w.EndData(d);
    additional += 2;
  }
  w.Patch16(arcount_at, additional);
  return w.Take();
}

}  // namespace nw::devicesim
