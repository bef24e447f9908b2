#pragma once
// The device's event stream: RTSP over HTTP on "/vexo-media/media.amp".
// A GET leg (its answer stays open and carries the RTSP answers and the
// interleaved RTP frames) and a POST leg (its body carries Base64 RTSP
// requests) are paired by their "x-sessioncookie". The protocol logic lives
// here, apart from the sockets: the fleet's sessions feed the POST leg's
// bytes in and write out what the GET leg is given.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicesim/exchange.hpp"

namespace nw::devicesim {

class Device;

inline constexpr std::string_view kTunnelPath = "vexo-media/media.amp";
inline constexpr std::string_view kTunnelType = "application/x-rtsp-tunneled";

// A GET or POST of the tunnel (by path and the tunnel content type).
bool IsTunnelRequest(const Request& req);

// One tunnel, shared by its two legs.
struct TunnelSession {
  std::mutex mu;
  std::deque<std::string> out;  // for the GET leg, in order
  bool getOpen = false;
  bool postOpen = false;
  bool playing = false;
  bool ended = false;
  std::string session;   // the RTSP session ID once SETUP succeeded
  std::string nonce;     // of the RTSP-level challenge
  std::string base64;    // undecoded POST bytes
  std::string rtsp;      // decoded bytes not yet a whole request
  uint16_t seq = 0;
  uint32_t rtpTime = 0;
};

// The sessions of the whole fleet, by cookie.
std::shared_ptr<TunnelSession> TunnelSessionFor(const std::string& cookie, bool create);
void EndTunnelSession(const std::string& cookie);

// Feeds bytes of the POST body; answers go to `s.out`. Locks dev.mu and
// s.mu itself.
void FeedTunnelPost(Device& dev, TunnelSession& s, std::string_view bytes, bool rtspAuth);

// The frames of one metadata document (an RTP packet on channel 0) and of
// an RTCP sender report (channel 1, optionally holding "$\0" bytes).
std::string MetadataFrame(TunnelSession& s, std::string_view xml);
std::string RtcpFrame(bool falseFrameStart);

// A metadata document of one event: {"topic", "namespaces": {prefix: uri},
// "utcTime", "propertyOperation", "source"|"key"|"data": {name: value} or
// [[name, value], ...]}.
std::string EventDocument(const nlohmann::json& e);

}  // namespace nw::devicesim
