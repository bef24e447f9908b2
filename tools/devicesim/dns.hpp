#pragma once
// DNS messages on the wire as the simulated devices' mDNS responders need
// them: a writer that places every byte itself (name compression on or
// off, pointers wherever an earlier copy of a name lies), and a reader of
// the queries that peers send, strict about bounds. Its own code, so that
// the bytes a device sends do not depend on any DNS library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::devicesim {

namespace dns {
constexpr uint16_t kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kNSEC = 47, kANY = 255;
constexpr uint16_t kIN = 1, kCacheFlush = 0x8000, kUnicastResponse = 0x8000;
constexpr size_t kMaxMessage = 9000;  // the largest mDNS message (RFC 6762 section 17)
}  // namespace dns

// A domain name as its labels, without the root: {"_quira-http", "_tcp", "local"}.
using DnsName = std::vector<std::string>;

// "a.b.local" into its labels; an empty text is the root.
DnsName SplitName(std::string_view dotted);
// Labels joined with dots, without a trailing dot.
std::string JoinName(const DnsName& name);
// Equal ignoring ASCII letter case, as DNS compares names.
bool SameName(const DnsName& a, const DnsName& b);

class DnsWriter {
 public:
  explicit DnsWriter(bool compress) : compress_(compress) {}

  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Bytes(std::string_view b) { out_.append(b); }
  // Writes a name: with compression, its longest suffix already in the
  // message becomes a pointer to that copy; every suffix written here is
  // remembered for later names.
  void Name(const DnsName& name);
  // A record's owner, type, class and TTL; then its data between
  // BeginData and EndData (which fills in RDLENGTH).
  void RecordHead(const DnsName& owner, uint16_t type, uint16_t klass, uint32_t ttl);
  size_t BeginData();
  void EndData(size_t at);
  // Overwrites a 16-bit field written earlier (header counts).
  void Patch16(size_t at, uint16_t v);

  size_t Size() const { return out_.size(); }
  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Known {
    DnsName suffix;
    uint16_t offset;
  };
  bool compress_;
  std::string out_;
  std::vector<Known> known_;
};

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  uint16_t klass = 0;  // as sent, the unicast-response bit included
  bool UnicastResponse() const { return (klass & dns::kUnicastResponse) != 0; }
  uint16_t Class() const { return klass & 0x7fff; }
};

// A record of a query's answer section: what the querier already knows.
struct DnsKnownAnswer {
  DnsName name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  DnsName target;  // for PTR records
};

struct DnsQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsKnownAnswer> known_answers;
};

// Reads one query datagram. Fails, naming the reason, for anything that is
// not a well-formed standard query: short or oversized messages, responses,
// other opcodes, a non-zero response code, names that run past the message
// or loop, more than 64 questions, no question and no known answer, and
// questions of no Internet class. A query of known answers only (the rest
// of a list too long for one message) is well formed and asks nothing.
// Record sections after the answers are not read.
Result<DnsQuery> ParseDnsQuery(std::string_view datagram);

}  // namespace nw::devicesim
