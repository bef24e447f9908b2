/*
 * Encodes DNS messages into a growing byte string and decodes received queries into questions and
 * known answers. The writer depends on call order: a record's head, then BeginData, the data and
 * EndData with the offset BeginData returned. The reader passes one offset through the message,
 * and each successful read moves it to the next field. Names link the two sides, since both handle
 * the two-byte pointers that stand for a name's tail.
 */
#include "devicesim/dns.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

DnsName SplitName(std::string_view dotted) {
  DnsName out;
  while (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  // Text made only of dots also ends up here as the root, with no labels.
  if (dotted.empty()) return out;
  for (auto& l : Split(dotted, ".")) out.push_back(std::move(l));
  return out;
}

// Dots inside a label are not escaped, so such a label does not survive a round trip through
// SplitName.
std::string JoinName(const DnsName& name) { return Join(name, "."); }

bool SameName(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualFold(a[i], b[i])) return false;
  }
  return true;
}

// High byte first, the order of DNS fields: 0x1234 becomes 12 34.
void DnsWriter::U16(uint16_t v) {
  U8(static_cast<uint8_t>(v >> 8));
  U8(static_cast<uint8_t>(v));
}

void DnsWriter::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

void DnsWriter::Name(const DnsName& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    // Starting with the whole name and dropping one label per round makes the first match the
    // longest. With "_http._tcp.local" written at offset 12, "_tcp.local" is known at 18, so
    // "x._tcp.local" becomes the label "x" and the pointer C0 12.
    DnsName suffix(name.begin() + static_cast<ptrdiff_t>(i), name.end());
    if (compress_) {
      for (const auto& k : known_) {
        if (SameName(k.suffix, suffix)) {
          U16(static_cast<uint16_t>(0xC000 | k.offset));
          // A pointer ends the name, so no zero byte may follow it.
          return;
        }
      }
      // Pointers reach 14 bits of offset.
      if (out_.size() < 0x3FFF) known_.push_back({suffix, static_cast<uint16_t>(out_.size())});
    }
    const std::string& label = name[i];
    // The length's top two bits mark pointers, which leaves 63 as the longest label.
    U8(static_cast<uint8_t>(std::min<size_t>(label.size(), 63)));
    Bytes(std::string_view(label).substr(0, 63));
  }
  U8(0);
}

void DnsWriter::RecordHead(const DnsName& owner, uint16_t type, uint16_t klass, uint32_t ttl) {
  Name(owner);
  U16(type);
  U16(klass);
  U32(ttl);
}

// Returns an offset, which stays valid while the buffer grows.
size_t DnsWriter::BeginData() {
  size_t at = out_.size();
  U16(0);
  return at;
}

// The 2 leaves out the length field itself: with the field at 40 and four data bytes, the size is
// 46 and the length 4.
void DnsWriter::EndData(size_t at) { Patch16(at, static_cast<uint16_t>(out_.size() - at - 2)); }

// Both bytes must already have been written; there is no bounds check.
void DnsWriter::Patch16(size_t at, uint16_t v) {
  out_[at] = static_cast<char>(v >> 8);
  out_[at + 1] = static_cast<char>(v);
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view m) : m_(m) {}

  bool U16(size_t& at, uint16_t& v) const {
    if (at + 2 > m_.size()) return false;
    v = static_cast<uint16_t>((static_cast<uint8_t>(m_[at]) << 8) | static_cast<uint8_t>(m_[at + 1]));
    at += 2;
    return true;
  }
  bool U32(size_t& at, uint32_t& v) const {
    uint16_t hi, lo;
    // If only the second half is missing, the offset has already moved by two; callers give up on
    // the message then.
    if (!U16(at, hi) || !U16(at, lo)) return false;
    v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }

  // A name at `at`, following compression pointers. A pointer must point
  // before the place it was read from, so a name cannot loop; the whole
  // name is at most 255 bytes as on the wire.
  Result<DnsName> Name(size_t& at) const {
    DnsName out;
    size_t pos = at;
    size_t wire = 0;
    bool jumped = false;
    // Every pointer must lead before the name it was found in, so no name
    // can loop.
    size_t limit = at;
    for (int hops = 0;;) {
      if (pos >= m_.size()) return Err("a name runs past the message");
      uint8_t len = static_cast<uint8_t>(m_[pos]);
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= m_.size()) return Err("a name pointer runs past the message");
        size_t target = ((len & 0x3F) << 8) | static_cast<uint8_t>(m_[pos + 1]);
        if (target >= limit) return Err("a name pointer does not point to an earlier name");
        if (++hops > 64) return Err("a name has too many pointers");
        // Only the first pointer moves the caller's offset, because the record continues right
        // after it, however far the name itself jumps.
        if (!jumped) at = pos + 2;
        jumped = true;
        // Labels read forward from the target may reach the same pointer again. It then leads to
        // the limit itself, not below it, and is refused.
        pos = limit = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Err("a label has an unknown type 0x%02x", len);
      if (len == 0) {
        if (!jumped) at = pos + 1;
        return out;
      }
      if (pos + 1 + len > m_.size()) return Err("a label runs past the message");
      wire += 1u + len;
      // The closing zero byte is the 255th. Labels reached through pointers count too, the
      // pointers themselves do not.
      if (wire > 254) return Err("a name is longer than 255 bytes");
      out.emplace_back(m_.substr(pos + 1, len));
      pos += 1u + len;
    }
  }

 private:
  std::string_view m_;
};

}  // namespace

Result<DnsQuery> ParseDnsQuery(std::string_view m) {
  if (m.size() < 12) return Err("shorter than a DNS header (%d bytes)", m.size());
  if (m.size() > dns::kMaxMessage) return Err("larger than %d bytes", dns::kMaxMessage);
  Reader r(m);
  DnsQuery q;
  size_t at = 0;
  uint16_t qd, an, ns, ar;
  // The length check above covers these six header fields, so their results need no test.
  r.U16(at, q.id);
  r.U16(at, q.flags);
  r.U16(at, qd);
  r.U16(at, an);
  r.U16(at, ns);
  r.U16(at, ar);
  (void)ns;
  (void)ar;
  if (q.flags & 0x8000) return Err("a response, not a query");
  if (int op = (q.flags >> 11) & 0xF; op != 0) return Err("opcode %d", op);
  if (int rc = q.flags & 0xF; rc != 0) return Err("response code %d in a query", rc);
  // A query may carry only known answers: the continuation of a list too
  // long for one message (RFC 6762 section 7.2).
  if (qd == 0 && an == 0) return Err("no question and no known answer");
  if (qd > 64) return Err("%d questions", qd);
  if (an > 1024) return Err("%d known answers", an);
  // One question of class IN or ANY is enough; the others are still returned with their own class.
  bool internet = qd == 0;
  for (int i = 0; i < qd; ++i) {
    DnsQuestion question;
    auto name = r.Name(at);
    if (!name) return Err("question %d: %w", i + 1, name.error());
    question.name = std::move(*name);
    if (!r.U16(at, question.type) || !r.U16(at, question.klass)) return Err("question %d is cut short", i + 1);
    if (question.Class() == dns::kIN || question.Class() == dns::kANY) internet = true;
    q.questions.push_back(std::move(question));
  }
  if (!internet) return Err("no question of the Internet class");
  for (int i = 0; i < an; ++i) {
    DnsKnownAnswer k;
    auto name = r.Name(at);
    if (!name) return Err("known answer %d: %w", i + 1, name.error());
    k.name = std::move(*name);
    uint16_t klass, rdlength;
    if (!r.U16(at, k.type) || !r.U16(at, klass) || !r.U32(at, k.ttl) || !r.U16(at, rdlength)) {
      return Err("known answer %d is cut short", i + 1);
    }
    size_t end = at + rdlength;
    if (end > m.size()) return Err("known answer %d runs past the message", i + 1);
    if (k.type == dns::kPTR) {
      size_t p = at;
      auto target = r.Name(p);
      // The target's labels may lie elsewhere through a pointer, but the bytes in this record must
      // not pass its end.
      if (!target || p > end) return Err("known answer %d has a malformed PTR target", i + 1);
      k.target = std::move(*target);
    }
    // Steps by the stated length, so data of other types is skipped undecoded and their target
    // stays empty.
    at = end;
    q.known_answers.push_back(std::move(k));
  }
  return q;
}

}  // namespace nw::devicesim
