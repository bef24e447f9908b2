#pragma once
// A device's multicast DNS answers (RFC 6762, DNS-SD of RFC 6763): which
// questions of a query it answers, and the bytes of each answer. One
// answer is one response for one service: the PTR record of the service
// as the only answer, then SRV, TXT and A records (and, by variant, AAAA
// and NSEC) as additional records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devicesim/dns.hpp"
#include "devicesim/lan_identity.hpp"

namespace nw::devicesim {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";

// The services the device offers ("_quira-http._tcp", ...): the variant's
// list, or by the device's kind.
std::vector<std::string> MdnsServices(const LanIdentity& id);
// The service instance label: the variant's name, or the Bonjour friendly
// name ("VEXO P7101 - 0A7700000001").
std::string MdnsInstance(const LanIdentity& id);
// The addresses of the device's A records, in order, and of its AAAA
// record (by variant).
std::vector<std::string> MdnsAddresses(const LanIdentity& id);
std::string MdnsLinkLocal4(const LanIdentity& id);
std::string MdnsLinkLocal6(const LanIdentity& id);

// How an answer goes out.
struct MdnsForm {
  // Multicast to the group: ID 0, no question. Otherwise unicast to the
  // querier with its ID and its question.
  bool multicast = true;
  uint16_t id = 0;
  std::optional<DnsQuestion> question;
  // A querier on a port other than 5353 (RFC 6762 section 6.7): TTLs of
  // at most 10 s and no cache-flush bits.
  bool legacy = false;
};

// One planned answer: the service, and the question it answers (empty for
// announcements).
struct MdnsMatch {
  std::string service;
  DnsQuestion question;
};

// The services of the device that the query asks for (PTR or ANY questions
// of the Internet class for "<service>.local"), each once, minus those
// whose answer the querier listed as known with at least half its TTL left.
std::vector<MdnsMatch> MatchMdnsQuery(const DnsQuery& q, const LanIdentity& id);

// The answer datagram for one service.
std::string BuildMdnsAnswer(const LanIdentity& id, const std::string& service, const MdnsForm& form);

// TTLs of the records (RFC 6762 section 10).
constexpr uint32_t kMdnsServiceTTL = 4500;
constexpr uint32_t kMdnsHostTTL = 120;
constexpr uint32_t kMdnsLegacyTTL = 10;

}  // namespace nw::devicesim
