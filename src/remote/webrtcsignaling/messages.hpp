#pragma once
// The WebRTC signaling messages between a remote client (through the
// signaling service) and this program: "initSession" in, "signaling" both
// ways. Decoding is as lenient as the service expects (unknown keys
// ignored, absent or null keys leave empty values) and strict on types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/format.hpp"
#include "webrtc/config.hpp"

namespace nw::webrtcsignaling {

inline constexpr std::string_view kInitSession = "initSession";
inline constexpr std::string_view kSignaling = "signaling";

struct ICEServer {
  std::vector<std::string> URLs;  // "urls"
  std::string Username;           // "username"
  std::string Password;           // "password", never logged
};

struct SessionRequest {
  std::string SessionType;  // "sessionType"
};

struct Data {
  std::string SessionID;          // "sessionId"
  webrtcsignaling::SessionRequest SessionRequest;  // "sessionRequest"
};

struct TargetInitSessionResponseMsg {
  std::string Type;
  std::string ClientID;  // "clientId"
  std::vector<ICEServer> TurnServers;
  std::vector<ICEServer> StunServers;
  std::string CorrelationID;
  webrtcsignaling::Data Data;
};

struct Sdp {
  std::string SDP;  // "sdp"
};

struct Candidate {
  std::string Candidate;       // "candidate"
  uint16_t SDPMLineIndex = 0;  // "sdpMLineIndex"
  std::string SDPMid;          // "sdpMid"
};

struct ClientData {
  std::string SessionID;  // "sessionId"
  Sdp SdpAnswer;          // "sdpAnswer"
  webrtcsignaling::Candidate Candidate;  // "candidate"
};

// The outgoing offer's payload.
struct Offer {
  std::string SessionID;
  Sdp SdpOffer;
};

struct SignalingMsg {
  std::string Type;
  std::string ClientID;
  // The payload as it came; absent when the message had no "data".
  std::optional<nlohmann::json> Data;
  std::string CorrelationID;
};

// The "type" of a message; the decoder's error when it is no JSON object
// with a text (or absent) "type".
Result<std::string> MsgType(std::string_view message);
Result<TargetInitSessionResponseMsg> UnmarshalInitSessionMsg(std::string_view message);
Result<SignalingMsg> UnmarshalSignalingMsg(std::string_view message);
// The payload of a "signaling" message; "unexpected end of JSON input"
// without one, an empty payload for null.
Result<ClientData> UnmarshalSignalingData(const SignalingMsg& m);

// The TURN entries with their credentials, then the STUN entries by URL.
std::vector<webrtc::ICEServer> ConvertToICEServers(const TargetInitSessionResponseMsg& m);

// "RAS-<session ID>".
std::string GetCorrID(const std::string& sessionID);

// Outgoing "signaling" envelope: type, clientId, data, correlationId.
nlohmann::ordered_json SignalingEnvelope(const std::string& clientID, nlohmann::ordered_json data,
                                         const std::string& correlationID);
// The offer's payload: {"sessionId", "sdpOffer": {"sdp"}}.
nlohmann::ordered_json OfferPayload(const std::string& sessionID, const std::string& sdp);

// The "%#v" text of an offer for the log, its ICE password masked.
std::string DescribeOffer(const std::string& sessionID, const std::string& sdp);

}  // namespace nw::webrtcsignaling

namespace nw::fmtx {
template <>
struct Printer<webrtcsignaling::Data> {
  static void Print(std::string& out, const Spec& spec, const webrtcsignaling::Data& d);
};
// Always the literal form, with the ICE password masked.
template <>
struct Printer<webrtcsignaling::Offer> {
  static void Print(std::string& out, const Spec& spec, const webrtcsignaling::Offer& o);
};
template <>
struct Printer<webrtcsignaling::ClientData> {
  static void Print(std::string& out, const Spec& spec, const webrtcsignaling::ClientData& d);
};
}  // namespace nw::fmtx
