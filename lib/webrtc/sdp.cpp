#include "webrtc/sdp.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::webrtc {

namespace {

bool IsICEChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool AllICEChars(std::string_view s) {
  for (char c : s)
    if (!IsICEChar(c)) return false;
  return true;
}

// A token of visible ASCII characters without spaces (RFC 4566 token-char
// is narrower; extension values of candidates use byte-string).
bool Visible(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

template <class T>
std::optional<T> Number(std::string_view s, T max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<uint64_t>(max)) return std::nullopt;
  return static_cast<T>(v);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsIPAddress(std::string_view s) {
  std::string a(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, a.c_str(), buf) == 1 || ::inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// Addresses are IP addresses or host names (RFC 8839 allows FQDNs).
bool ValidAddress(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (IsIPAddress(s)) return true;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

struct Line {
  char type;
  std::string_view value;
};

struct Attribute {
  std::string_view name, value;
  bool hasValue;
};

Attribute SplitAttribute(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return {v, {}, false};
  return {v.substr(0, colon), v.substr(colon + 1), true};
}

struct Section {
  std::string_view media;
  std::vector<std::string_view> fields;  // port proto fmt...
  std::vector<Attribute> attributes;
};

}  // namespace

std::string_view EnumName(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::Srflx: return "srflx";
    case CandidateType::Prflx: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

std::string_view EnumName(TCPType t) {
  switch (t) {
    case TCPType::None: return "";
    case TCPType::Active: return "active";
    case TCPType::Passive: return "passive";
    case TCPType::SO: return "so";
  }
  return "";
}

std::string_view EnumName(SetupRole r) {
  switch (r) {
    case SetupRole::ActPass: return "actpass";
    case SetupRole::Active: return "active";
    case SetupRole::Passive: return "passive";
  }
  return "actpass";
}

bool ValidICEUfrag(std::string_view s) { return s.size() >= 4 && s.size() <= 256 && AllICEChars(s); }
bool ValidICEPwd(std::string_view s) { return s.size() >= 22 && s.size() <= 256 && AllICEChars(s); }

bool IsMDNSAddress(std::string_view a) { return a.size() > 6 && EqualFold(a.substr(a.size() - 6), ".local"); }

Result<Candidate> ParseCandidate(std::string_view text) {
  if (text.size() > kMaxCandidateSize) return Err("candidate is longer than %d bytes", kMaxCandidateSize);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = Fields(text);
  if (f.size() < 8) return Err("malformed candidate %q: too few fields", text);
  Candidate c;
  if (f[0].size() > 32 || !AllICEChars(f[0])) return Err("malformed candidate %q: bad foundation", text);
  c.Foundation = f[0];
  auto comp = Number<uint32_t>(f[1], 256);
  if (!comp || *comp == 0) return Err("malformed candidate %q: bad component", text);
  c.Component = *comp;
  c.Transport = ToLower(f[2]);
  if (c.Transport != "udp" && c.Transport != "tcp") return Err("malformed candidate %q: unsupported transport %q", text, f[2]);
  auto prio = Number<uint32_t>(f[3], UINT32_MAX);
  if (!prio) return Err("malformed candidate %q: bad priority", text);
  c.Priority = *prio;
  if (!ValidAddress(f[4])) return Err("malformed candidate %q: bad address", text);
  c.Address = f[4];
  auto port = Number<uint16_t>(f[5], 65535);
  if (!port) return Err("malformed candidate %q: bad port", text);
  c.Port = *port;
  if (f[6] != "typ") return Err("malformed candidate %q: \"typ\" expected", text);
  if (f[7] == "host")
    c.Type = CandidateType::Host;
  else if (f[7] == "srflx")
    c.Type = CandidateType::Srflx;
  else if (f[7] == "prflx")
    c.Type = CandidateType::Prflx;
  else if (f[7] == "relay")
    c.Type = CandidateType::Relay;
  else
    return Err("malformed candidate %q: unknown type %q", text, f[7]);
  size_t i = 8;
  if (i + 1 < f.size() && f[i] == "raddr") {
    if (!ValidAddress(f[i + 1])) return Err("malformed candidate %q: bad related address", text);
    c.RelatedAddress = f[i + 1];
    i += 2;
  }
  if (i + 1 < f.size() && f[i] == "rport") {
    auto rp = Number<uint16_t>(f[i + 1], 65535);
    if (!rp) return Err("malformed candidate %q: bad related port", text);
    c.RelatedPort = *rp;
    i += 2;
  }
  for (; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return Err("malformed candidate %q: extension %q without a value", text, f[i]);
    if (!Visible(f[i]) || !Visible(f[i + 1])) return Err("malformed candidate %q: bad extension", text);
    if (f[i] == "tcptype") {
      if (f[i + 1] == "active")
        c.TCP = TCPType::Active;
      else if (f[i + 1] == "passive")
        c.TCP = TCPType::Passive;
      else if (f[i + 1] == "so")
        c.TCP = TCPType::SO;
      else
        return Err("malformed candidate %q: bad tcptype", text);
      continue;
    }
    if (c.Extensions.size() >= 16) return Err("malformed candidate %q: too many extensions", text);
    c.Extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
  }
  if (c.Transport == "tcp" && c.TCP == TCPType::None) return Err("malformed candidate %q: tcp without tcptype", text);
  return c;
}

std::string FormatCandidate(const Candidate& c) {
  std::string s = Sprintf("candidate:%s %d %s %d %s %d typ %s", c.Foundation, c.Component, c.Transport, c.Priority,
                          c.Address, c.Port, EnumName(c.Type));
  // A related port may come without its address: it is written back too.
  if (!c.RelatedAddress.empty()) s += Sprintf(" raddr %s", c.RelatedAddress);
  if (!c.RelatedAddress.empty() || c.RelatedPort != 0) s += Sprintf(" rport %d", c.RelatedPort);
  if (c.TCP != TCPType::None) s += Sprintf(" tcptype %s", EnumName(c.TCP));
  for (const auto& [k, v] : c.Extensions) s += " " + k + " " + v;
  return s;
}

Result<Fingerprint> ParseFingerprint(std::string_view value) {
  auto f = Fields(value);
  if (f.size() != 2) return Err("malformed fingerprint %q", value);
  Fingerprint fp{ToLower(f[0]), {}};
  static const std::pair<std::string_view, size_t> kSizes[] = {
      {"sha-1", 20}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}};
  size_t want = 0;
  for (const auto& [name, n] : kSizes)
    if (fp.Algorithm == name) want = n;
  if (want == 0) return Err("fingerprint hash function %q is not supported", f[0]);
  auto hex = f[1];
  if (hex.size() != want * 3 - 1) return Err("malformed fingerprint %q: wrong length for %s", value, fp.Algorithm);
  for (size_t i = 0; i < want; i++) {
    int hi = HexDigitValue(hex[3 * i]), lo = HexDigitValue(hex[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i + 1 < want && hex[3 * i + 2] != ':'))
      return Err("malformed fingerprint %q", value);
    fp.Digest += static_cast<char>(hi * 16 + lo);
  }
  return fp;
}

std::string FormatFingerprint(const Fingerprint& f) {
  static const char* d = "0123456789ABCDEF";
  std::string s = f.Algorithm + " ";
  for (size_t i = 0; i < f.Digest.size(); i++) {
    if (i) s += ':';
    auto b = static_cast<unsigned char>(f.Digest[i]);
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

Result<Description> ParseDescription(std::string_view sdp) {
  if (sdp.size() > kMaxDescriptionSize) return Err("description is longer than %d bytes", kMaxDescriptionSize);
  if (sdp.empty()) return Err("description is empty");
  std::vector<Line> lines;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    auto l = sdp.substr(at, end - at);
    at = end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    if (l.size() < 2 || l[1] != '=' || l[0] < 'a' || l[0] > 'z')
      return Err("malformed description line %d", lines.size() + 1);
    lines.push_back({l[0], l.substr(2)});
  }
  if (lines.empty() || lines[0].type != 'v' || lines[0].value != "0") return Err("description does not begin with \"v=0\"");

  std::vector<Attribute> session;
  std::vector<Section> sections;
  for (size_t i = 1; i < lines.size(); i++) {
    const auto& l = lines[i];
    if (l.type == 'm') {
      auto f = Fields(l.value);
      if (f.size() < 3) return Err("malformed media line %q", l.value);
      Section s;
      s.media = f[0];
      s.fields.assign(f.begin() + 1, f.end());
      sections.push_back(std::move(s));
    } else if (l.type == 'a') {
      auto a = SplitAttribute(l.value);
      (sections.empty() ? session : sections.back().attributes).push_back(a);
    }
  }

  const Section* data = nullptr;
  Description d;
  for (size_t i = 0; i < sections.size(); i++) {
    const auto& s = sections[i];
    if (s.media != "application") continue;
    auto proto = s.fields[1];
    if (proto == "UDP/DTLS/SCTP" || proto == "TCP/DTLS/SCTP") {
      if (s.fields.size() < 3 || s.fields[2] != "webrtc-datachannel") continue;
    } else if (proto == "DTLS/SCTP") {
      // The legacy form names the SCTP port in the format field:
      // "m=application 9 DTLS/SCTP 5000".
      if (s.fields.size() < 3) return Err("malformed media line: DTLS/SCTP without its port");
      d.LegacySCTP = true;
    } else {
      continue;
    }
    data = &s;
    d.MLineIndex = static_cast<uint32_t>(i);
    break;
  }
  if (!data) return Err("description has no data channel section");
  auto port = Number<uint16_t>(data->fields[0], 65535);
  if (!port) return Err("malformed media line port %q", data->fields[0]);
  if (*port == 0) return Err("the data channel section was rejected (port 0)");

  // Media-level attributes win over session-level ones.
  auto find = [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& a : data->attributes)
      if (a.name == name) return a.value;
    for (const auto& a : session)
      if (a.name == name) return a.value;
    return std::nullopt;
  };
  auto ufrag = find("ice-ufrag");
  auto pwd = find("ice-pwd");
  if (!ufrag) return Err("description has no ice-ufrag");
  if (!pwd) return Err("description has no ice-pwd");
  if (!ValidICEUfrag(*ufrag)) return Err("malformed ice-ufrag %q", *ufrag);
  if (!ValidICEPwd(*pwd)) return Err("malformed ice-pwd");
  d.ICEUfrag = *ufrag;
  d.ICEPwd = *pwd;
  for (const auto& a : session)
    if (a.name == "ice-lite") d.ICELite = true;
  if (auto o = find("ice-options"))
    for (auto opt : Fields(*o))
      if (opt == "trickle") d.Trickle = true;

  // Fingerprints at media level replace those at session level.
  auto collect = [&](const std::vector<Attribute>& attrs) -> Result<void> {
    for (const auto& a : attrs) {
      if (a.name != "fingerprint") continue;
      auto fp = ParseFingerprint(a.value);
      if (!fp) {
        // An unknown hash function beside a known one is allowed.
        if (fp.error().Message().find("not supported") != std::string::npos) continue;
        return Unexpected(fp.error());
      }
      if (d.Fingerprints.size() < 8) d.Fingerprints.push_back(*fp);
    }
    return {};
  };
  if (auto r = collect(data->attributes); !r) return Unexpected(r.error());
  if (d.Fingerprints.empty())
    if (auto r = collect(session); !r) return Unexpected(r.error());
  if (d.Fingerprints.empty()) return Err("description has no fingerprint");

  if (auto s = find("setup")) {
    if (*s == "actpass")
      d.Setup = SetupRole::ActPass;
    else if (*s == "active")
      d.Setup = SetupRole::Active;
    else if (*s == "passive")
      d.Setup = SetupRole::Passive;
    else
      return Err("unsupported setup value %q", *s);
  }
  if (auto m = find("mid")) {
    if (m->empty() || m->size() > 32 || !Visible(*m)) return Err("malformed mid");
    d.Mid = *m;
  } else {
    d.Mid = std::to_string(d.MLineIndex);
  }
  if (d.LegacySCTP) {
    auto p = Number<uint16_t>(data->fields[2], 65535);
    if (!p) return Err("malformed sctp port %q", data->fields[2]);
    d.SCTPPort = *p;
    if (auto m = find("sctpmap")) {
      auto f = Fields(*m);
      if (f.size() < 2 || f[1] != "webrtc-datachannel") return Err("malformed sctpmap");
    }
  } else if (auto p = find("sctp-port")) {
    auto n = Number<uint16_t>(*p, 65535);
    if (!n || *n == 0) return Err("malformed sctp-port %q", *p);
    d.SCTPPort = *n;
  }
  if (auto m = find("max-message-size")) {
    auto n = Number<uint64_t>(*m, UINT64_MAX);
    if (!n) return Err("malformed max-message-size %q", *m);
    d.MaxMessageSize = *n;
  }
  for (const auto& a : data->attributes) {
    if (a.name == "end-of-candidates") d.EndOfCandidates = true;
    if (a.name != "candidate") continue;
    auto c = ParseCandidate(a.value);
    if (!c) return Err("bad candidate in description: %w", c.error());
    if (IsMDNSAddress(c->Address)) {
      d.SkippedCandidates.emplace_back(a.value);
      continue;
    }
    if (d.Candidates.size() + d.SkippedCandidates.size() >= kMaxCandidates)
      return Err("description has more than %d candidates", kMaxCandidates);
    d.Candidates.push_back(std::move(*c));
  }
  for (const auto& a : session)
    if (a.name == "end-of-candidates") d.EndOfCandidates = true;
  return d;
}

std::string FormatDescription(const Description& d, uint64_t sessionID, uint64_t version) {
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line(Sprintf("o=- %d %d IN IP4 127.0.0.1", sessionID, version));
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + d.Mid);
  if (d.ICELite) line("a=ice-lite");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + d.ICEUfrag);
  line("a=ice-pwd:" + d.ICEPwd);
  if (d.Trickle) line("a=ice-options:trickle");
  for (const auto& f : d.Fingerprints) line("a=fingerprint:" + FormatFingerprint(f));
  line(Sprintf("a=setup:%s", EnumName(d.Setup)));
  line("a=mid:" + d.Mid);
  line(Sprintf("a=sctp-port:%d", d.SCTPPort));
  if (d.MaxMessageSize) line(Sprintf("a=max-message-size:%d", *d.MaxMessageSize));
  for (const auto& c : d.Candidates) line("a=" + FormatCandidate(c));
  if (d.EndOfCandidates) line("a=end-of-candidates");
  return s;
}

}  // namespace nw::webrtc
