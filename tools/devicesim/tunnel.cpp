/*
 * Plays the device's end of RTSP tunnelled over HTTP and builds the frames and event documents
 * sent through it. The two legs find their shared TunnelSession by cookie in a process-wide map.
 * FeedTunnelPost gathers Base64 text, decodes it, cuts out whole requests and queues what Answer
 * returns in the session's out queue. Answer also moves the session's state: challenge nonce,
 * session ID, playing and ended. The session's lock is taken before the device's, and the map's
 * lock guards only the map.
 */
#include "devicesim/tunnel.hpp"

#include <openssl/rand.h>

#include "devicesim/auth.hpp"
#include "devicesim/device.hpp"
#include "devicesim/text.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

constexpr size_t kMaxPending = 1 << 20;  // undecoded or unfinished bytes of a POST leg
constexpr size_t kMaxRecordedRtsp = 1000;

struct Hub {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TunnelSession>> sessions;
};
// The hub is allocated once and never destroyed, so threads still running at exit can use it.
Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

std::string RandomDigits(size_t n) {
  std::string out;
  unsigned char b[32];
  RAND_bytes(b, sizeof b);
  for (size_t i = 0; i < n; ++i) out += static_cast<char>('0' + b[i % sizeof b] % 10);
  if (out[0] == '0') out[0] = '1';
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HeaderOf(const std::vector<std::string>& lines, std::string_view name) {
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    if (EqualFold(TrimSpace(std::string_view(lines[i]).substr(0, colon)), name))
      return std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  return "";
}

// One RTSP request: its answer (with the CSeq), or a refusal.
std::string Answer(Device& dev, TunnelSession& s, const std::string& text, bool rtspAuth) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t e = text.find("\r\n", start);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(start, e - start));
    start = e + 2;
  }
  if (lines.empty()) return "";
  std::string cseq = HeaderOf(lines, "CSeq");
  auto parts = Split(lines[0], " ");
  std::string head = "RTSP/1.0 %d %s\r\nCSeq: " + cseq + "\r\n";
  auto status = [&](int code, const char* reason) {
    std::string h = "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\nCSeq: " + cseq + "\r\n";
    return h;
  };
  // A request line has three parts, method, URL and version; others are refused before they are
  // recorded.
  if (parts.size() != 3 || !parts[2].starts_with("RTSP/")) return status(400, "Bad Request") + "\r\n";
  const std::string& method = parts[0];
  std::string realm, password;
  {
    // The caller already holds s.mu, so dev.mu comes second here and below; code that takes both
    // must keep this order to avoid a deadlock. The request is recorded before the password check,
    // so refused ones appear too.
    std::lock_guard l(dev.mu);
    dev.stream.rtsp.push_back(text);
    if (dev.stream.rtsp.size() > kMaxRecordedRtsp) dev.stream.rtsp.pop_front();
    realm = dev.Realm();
  }
  if (rtspAuth && method != "OPTIONS") {
    std::string auth = HeaderOf(lines, "Authorization");
    bool ok = false;
    if (auth.size() > 7 && EqualFold(auth.substr(0, 7), "Digest ")) {
      auto p = ParseAuthParams(std::string_view(auth).substr(7));
      std::optional<std::string> pw;
      {
        std::lock_guard l(dev.mu);
        pw = dev.PasswordOf(p["username"]);
      }
      // The nonce must be the one this session handed out. Testing that it is not empty keeps an
      // answer with an empty nonce from matching before the first challenge.
      if (pw && p["realm"] == realm && !s.nonce.empty() && p["nonce"] == s.nonce) {
        std::string ha1 = Md5Hex(p["username"] + ":" + realm + ":" + *pw);
        std::string ha2 = Md5Hex(method + ":" + p["uri"]);
        ok = p["response"] == Md5Hex(ha1 + ":" + s.nonce + ":" + ha2);
      }
    }
    if (!ok) {
      // The nonce is made at the first refusal and kept for the session, so repeated refusals
      // carry the same one.
      if (s.nonce.empty()) s.nonce = RandomHex(32);
      return status(401, "Unauthorized") + "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + s.nonce +
             "\", stale=FALSE\r\n\r\n";
    }
  }
  if (method == "OPTIONS")
    return status(200, "OK") + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n\r\n";
  if (method == "DESCRIBE") {
    std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=Session streamed with devicesim\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=control:*\r\nm=application 0 RTP/AVP 98\r\na=rtpmap:98 vnd.onvif.metadata/90000\r\n"
        "a=control:stream=0\r\n";
    return status(200, "OK") + "Content-Type: application/sdp\r\nContent-Base: " + parts[1] +
           "/\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  }
  if (method == "SETUP") {
    // A repeated SETUP keeps the ID the client already knows.
    if (s.session.empty()) s.session = RandomDigits(8);
    return status(200, "OK") + "Session: " + s.session + "; timeout=60\r\n" +
           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D;mode=\"PLAY\"\r\n\r\n";
  }
  if (method == "PLAY") {
    if (s.session.empty()) return status(454, "Session Not Found") + "\r\n";
    s.playing = true;
    return status(200, "OK") + "Session: " + s.session + "\r\nRTP-Info: url=" + parts[1] + ";seq=0;rtptime=0\r\n\r\n";
  }
  if (method == "PAUSE") {
    s.playing = false;
    return status(200, "OK") + "Session: " + s.session + "\r\n\r\n";
  }
  if (method == "TEARDOWN") {
    s.playing = false;
    s.ended = true;
    return status(200, "OK") + "Session: " + s.session + "\r\n\r\n";
  }
  (void)head;
  return status(501, "Not Implemented") + "\r\n";
}

void Items(std::string& out, const char* list, const nlohmann::json& items) {
  // Null leaves the element out, while an empty object or list still writes an empty one.
  if (items.is_null()) return;
  out += "<tt:" + std::string(list) + ">";
  auto one = [&](const std::string& n, const std::string& v) {
    out += "<tt:SimpleItem Name=\"" + XmlEscape(n) + "\" Value=\"" + XmlEscape(v) + "\"/>";
  };
  if (items.is_object()) {
    // Values that are not texts are written in JSON form, so true becomes "true" and 5 becomes
    // "5".
    for (auto& [k, v] : items.items()) one(k, v.is_string() ? v.get<std::string>() : v.dump());
  } else if (items.is_array()) {
    for (auto& p : items)
      if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) one(p[0], p[1]);
  }
  out += "</tt:" + std::string(list) + ">";
}

}  // namespace

bool IsTunnelRequest(const Request& req) {
  if (req.path != kTunnelPath) return false;
  // A GET names the tunnel type in Accept and a POST in Content-Type; the comparison is exact,
  // letter case included.
  const std::string* accept = req.Header("Accept");
  const std::string* type = req.Header("Content-Type");
  return (accept && *accept == kTunnelType) || (type && *type == kTunnelType);
}

std::shared_ptr<TunnelSession> TunnelSessionFor(const std::string& cookie, bool create) {
  auto& h = hub();
  std::lock_guard l(h.mu);
  // Indexing adds a null entry for an unknown cookie; without create it is erased again below,
  // after the pointer was copied out of the map.
  auto& s = h.sessions[cookie];
  if (!s && create) s = std::make_shared<TunnelSession>();
  auto found = s;
  if (!found) h.sessions.erase(cookie);
  return found;
}

void EndTunnelSession(const std::string& cookie) {
  // Declared before the lock, so it is destroyed after the unlock and a session freed here does
  // not hold up the map. A leg that still holds the pointer keeps the session alive.
  std::shared_ptr<TunnelSession> gone;
  auto& h = hub();
  std::lock_guard l(h.mu);
  auto it = h.sessions.find(cookie);
  if (it == h.sessions.end()) return;
  gone = std::move(it->second);
  h.sessions.erase(it);
}

void FeedTunnelPost(Device& dev, TunnelSession& s, std::string_view bytes, bool rtspAuth) {
  std::lock_guard l(s.mu);
  for (char c : bytes)
    if (c != '\r' && c != '\n' && c != ' ') s.base64 += c;
  // Decode whole groups of four; requests end with an empty line.
  size_t whole = s.base64.size() / 4 * 4;
  // The remainder waits for the next call: of 10 gathered characters 8 are decoded and 2 stay.
  if (whole > 0) {
    auto decoded = Base64Decode(std::string_view(s.base64).substr(0, whole));
    s.base64.erase(0, whole);
    if (!decoded) {
      s.ended = true;
      return;
    }
    s.rtsp += *decoded;
  }
  if (s.base64.size() + s.rtsp.size() > kMaxPending) {
    s.ended = true;
    return;
  }
  while (true) {
    size_t end = s.rtsp.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string head = s.rtsp.substr(0, end + 4);
    size_t length = 0;
    auto cl = head.find("Content-Length:");
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    // A body still under way leaves the request in place until more bytes come.
    if (s.rtsp.size() < end + 4 + length) return;
    s.rtsp.erase(0, end + 4 + length);
    s.out.push_back(Answer(dev, s, head.substr(0, end + 2), rtspAuth));
  }
}

std::string MetadataFrame(TunnelSession& s, std::string_view xml) {
  std::string rtp(12, '\0');
  rtp[0] = '\x80';
  rtp[1] = static_cast<char>(0x80 | 98);  // marker, payload type 98
  // High byte first: sequence number 258 is written as 1 and 2. Past 65535 the number wraps to 0.
  rtp[2] = static_cast<char>(s.seq >> 8);
  rtp[3] = static_cast<char>(s.seq & 0xff);
  ++s.seq;
  // 9000 ticks of the 90000 Hz clock named in the SDP are a tenth of a second per document,
  // whatever time really passed.
  s.rtpTime += 9000;
  for (int i = 0; i < 4; ++i) rtp[4 + i] = static_cast<char>(s.rtpTime >> (24 - 8 * i));
  // This is the SSRC 1A2B3C4D that the SETUP answer names.
  rtp[8] = '\x1a', rtp[9] = '\x2b', rtp[10] = '\x3c', rtp[11] = '\x4d';
  size_t len = rtp.size() + xml.size();
  // The length has 16 bits, so header and document together must stay within 65535 bytes. A
  // 500-byte document gives 512, written as 2 and 0.
  std::string f = {'$', '\0', static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  return f + rtp + std::string(xml);
}

std::string RtcpFrame(bool falseFrameStart) {
  // A sender report: header, SSRC, NTP and RTP times, two counts.
  std::string sr = {'\x80', '\xc8', '\x00', '\x06', '\x1a', '\x2b', '\x3c', '\x4d'};
  // The first variant reads like the start of a channel 0 frame, "$", 0 and a length of 256, which
  // misleads a reader that hunts for "$" instead of following the lengths. The explicit size 8
  // keeps the zero bytes.
  if (falseFrameStart)
    sr += std::string("\x24\x00\x01\x00\x24\x00\x7f\xff", 8);
  else
    sr += std::string("\xe1\x2f\x00\x00\x10\x20\x30\x40", 8);
  // This brings the report to 28 bytes, seven 32-bit words; the header's length field holds that
  // count less one, 6.
  sr += std::string(12, '\x00');
  size_t len = sr.size();
  std::string f = {'$', '\x01', static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  return f + sr;
}

std::string EventDocument(const nlohmann::json& e) {
  std::string ns;
  nlohmann::json namespaces = e.value("namespaces", nlohmann::json::object());
  if (!namespaces.is_object() || namespaces.empty())
    namespaces = {{"tns1", "http://www.onvif.org/ver10/topics"}, {"tnsvexo", "http://www.vexo.com/vexo-topics"}};
  for (auto& [p, u] : namespaces.items())
    if (u.is_string()) ns += " xmlns:" + p + "=\"" + XmlEscape(u.get<std::string>()) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"" +
                    ns + "><tt:Event><wsnt:NotificationMessage xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">";
  out += "<wsnt:Topic Dialect=\"http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple\">" +
         XmlEscape(e.value("topic", "tns1:Device/Trigger/Relay")) + "</wsnt:Topic>";
  out += "<wsnt:Message><tt:Message UtcTime=\"" + XmlEscape(e.value("utcTime", "2026-01-05T09:30:00.000Z")) + "\"";
  if (e.contains("propertyOperation"))
    out += " PropertyOperation=\"" + XmlEscape(e.value("propertyOperation", "")) + "\"";
  out += ">";
  // Without a source or key the element is left out, but missing data falls back to an active
  // LogicalState.
  Items(out, "Source", e.value("source", nlohmann::json()));
  Items(out, "Key", e.value("key", nlohmann::json()));
  Items(out, "Data", e.value("data", nlohmann::json::object({{"LogicalState", "active"}})));
  out += "</tt:Message></wsnt:Message></wsnt:NotificationMessage></tt:Event></tt:MetadataStream>";
  return out;
}

}  // namespace nw::devicesim
