#include "iprange/iprange.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::iprange {

std::string IPv4::String() const {
  return Sprintf("%d.%d.%d.%d", Octet(0), Octet(1), Octet(2), Octet(3));
}

std::optional<IPv4> ParseIPv4(std::string_view s) {
  uint32_t bits = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<uint32_t>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    s.remove_prefix(n);
    bits = (bits << 8) | v;
  }
  if (!s.empty()) return std::nullopt;
  return IPv4{bits};
}

namespace {

// Both kinds walk from a first address upwards, one at a time, in 64 bits
// so that the walk past 255.255.255.255 ends instead of wrapping to 0.0.0.0;
// they differ in where they end.
class WalkIterator : public Iterator {
 public:
  WalkIterator(uint32_t first, int64_t port) : current_(first), next_(uint64_t{first} + 1), port_(port) {}
  IPv4 Value() const override { return IPv4{static_cast<uint32_t>(current_)}; }
  int64_t Port() const override { return port_; }
  void Next() override { current_ = next_++; }

 protected:
  uint64_t current_, next_;
  int64_t port_;
};

// A block: done once the address lies above the broadcast address.
class CidrIterator final : public WalkIterator {
 public:
  CidrIterator(uint32_t network, uint32_t broadcast, int64_t port) : WalkIterator(network, port), broadcast_(broadcast) {}
  bool Done() const override { return current_ > broadcast_; }

 private:
  uint64_t broadcast_;
};

// A dash range: done at one above the end address.
class DashIPIterator final : public WalkIterator {
 public:
  DashIPIterator(uint32_t first, uint64_t last, int64_t port) : WalkIterator(first, port), last_(last) {}
  bool Done() const override { return current_ >= last_; }

 private:
  uint64_t last_;
};

struct Parsed {
  std::unique_ptr<Iterator> it;
  uint64_t count = 0;
};

struct PortSplit {
  std::string_view range;
  int64_t port = 0;
};

// The first colon separates the port. An IPv4 address has at least seven
// characters, so a colon before position 7 (every IPv6 text) or a colon at
// the end is no port.
Result<PortSplit> SplitPort(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return PortSplit{text, 0};
  if (colon < 7 || colon + 1 >= text.size()) return Err("invalid range %q", text);
  std::string_view range = text.substr(0, colon);
  auto port = Atoi(text.substr(colon + 1));
  if (!port) return Err("invalid range %s, %w", range, port.error());
  return PortSplit{range, *port};
}

// The CIDR text of a single address or wildcard; a CIDR text as it is.
std::optional<std::string> BlockText(std::string_view range) {
  bool star = range.find('*') != std::string_view::npos;
  bool slash = range.find('/') != std::string_view::npos;
  if (!star) return slash ? std::string(range) : std::string(range) + "/32";
  if (slash) return std::nullopt;
  auto parts = Split(range, ".");
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    if (p == "*") break;
    kept.push_back(p);
  }
  size_t prefix = 8 * kept.size();
  while (kept.size() < 4) kept.emplace_back("0");
  return Join(kept, ".") + "/" + std::to_string(prefix);
}

std::optional<Parsed> ParseBlock(std::string_view text) {
  auto split = SplitPort(text);
  if (!split) return std::nullopt;
  auto cidr = BlockText(split->range);
  if (!cidr) return std::nullopt;
  size_t slash = cidr->find('/');
  auto addr = ParseIPv4(std::string_view(*cidr).substr(0, slash));
  std::string_view mask = std::string_view(*cidr).substr(slash + 1);
  if (!addr || mask.empty()) return std::nullopt;
  // Decimal digits only; leading zeros are allowed.
  int prefix = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    if (prefix > 32) return std::nullopt;
  }
  uint32_t netmask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  uint32_t network = addr->Bits & netmask;
  return Parsed{std::make_unique<CidrIterator>(network, network | ~netmask, split->port), uint64_t{1} << (32 - prefix)};
}

Result<Parsed> ParseDash(std::string_view text) {
  auto split = SplitPort(text);
  if (!split) return Unexpected(split.error());
  std::string_view range = split->range;
  auto parts = Split(range, "-");
  if (parts.size() != 2) return Err("invalid range %s, range was not properly formatted", range);
  auto end = Atoi(parts[1]);
  if (!end) return Err("invalid range %s, could not parse ending ip", range);
  auto start = ParseIPv4(parts[0]);
  if (!start) return Err("invalid range %s, could not parse starting ip", range);
  if (*end < 0 || *end > 255) return Err("invalid range %s, ending ip should be 0 < {ip} < 255", range);
  int64_t first = start->Octet(3);
  if (*end <= first) return Err("invalid range %s, second ip must be larger than the first", range);
  uint64_t last = (uint64_t{start->Bits} & ~uint64_t{0xff}) + static_cast<uint64_t>(*end) + 1;
  return Parsed{std::make_unique<DashIPIterator>(start->Bits, last, split->port), static_cast<uint64_t>(*end - first + 1)};
}

Result<Parsed> ParseOne(std::string_view given) {
  std::string_view text = TrimSpace(given);
  // A dash makes the block parse fail, so no text is valid both ways.
  if (auto block = ParseBlock(text)) return std::move(*block);
  auto dash = ParseDash(text);
  if (!dash) return Err("invalid sub range %q, %w", given, dash.error());
  return dash;
}

}  // namespace

Result<Ranges> ParseRanges(const std::vector<std::string>& texts) {
  Ranges out;
  for (const auto& t : texts) {
    auto one = ParseOne(t);
    if (!one) return Err("unable to parse subrange %s: %w", t, one.error());
    out.Iterators.push_back(std::move(one->it));
    out.Count += one->count;
  }
  return out;
}

}  // namespace nw::iprange
