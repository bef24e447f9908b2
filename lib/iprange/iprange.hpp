#pragma once
// Address ranges for the HTTP scan of device discovery: short texts that
// name parts of the local network, each optionally followed by ":port".
//
//   192.168.1.20         one address
//   192.168.1.77/24      a CIDR block (the address need not be the network)
//   10.1.*               a wildcard: the parts before the first "*" are kept,
//                        the prefix is 8 per kept part (10.1.0.0/16)
//   192.168.1.10-20      a dash range: the end names only the last octet
//
// Only IPv4 is accepted. ParseRanges gives one iterator per text, in order,
// and the number of addresses all texts cover together:
//
//   auto r = nw::iprange::ParseRanges({"192.168.1.0/24", "10.0.0.1-9:8080"});
//   for (auto& it : r->Iterators)
//     for (; !it->Done(); it->Next()) scan(it->Value(), it->Port());

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::iprange {

// An IPv4 address.
struct IPv4 {
  uint32_t Bits = 0;
  // Dotted decimal ("192.168.1.20").
  std::string String() const;
  uint8_t Octet(int i) const { return static_cast<uint8_t>(Bits >> (8 * (3 - i))); }
  bool operator==(const IPv4&) const = default;
};

// A strict dotted-decimal IPv4 address: four parts of 0..255 without signs
// or leading zeros.
std::optional<IPv4> ParseIPv4(std::string_view s);

// The walk over the addresses of one range text, used by one thread at a
// time: while not Done(), use Value() and Port(), then Next().
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual IPv4 Value() const = 0;
  // The text's port; 0 when it names none (the scanner's default ports).
  virtual int64_t Port() const = 0;
  virtual bool Done() const = 0;
  virtual void Next() = 0;
};

struct Ranges {
  std::vector<std::unique_ptr<Iterator>> Iterators;
  uint64_t Count = 0;  // addresses of all texts together
};

// One iterator per text, in order, and the sum of their address counts. The
// first text that does not parse fails the whole call ("unable to parse
// subrange %s: %v") and gives no iterators. An empty list gives none and 0.
Result<Ranges> ParseRanges(const std::vector<std::string>& texts);

}  // namespace nw::iprange
