#pragma once
// Session descriptions of a data-only WebRTC connection and ICE candidate
// attributes: parsed from what the remote peer sends (outside input, so
// sizes are limited and every field is checked) and written for our side.
//
//   auto d = webrtc::ParseDescription(answerText);     // one application section
//   auto c = webrtc::ParseCandidate("candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host");
//   std::string text = webrtc::FormatCandidate(*c);    // "candidate:1 1 udp ..."

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::webrtc {

// Outside input above these is refused.
inline constexpr size_t kMaxDescriptionSize = 64 * 1024;
inline constexpr size_t kMaxCandidateSize = 1024;
inline constexpr size_t kMaxCandidates = 128;

enum class CandidateType { Host, Srflx, Prflx, Relay };
std::string_view EnumName(CandidateType t);  // "host", "srflx", "prflx", "relay"

enum class TCPType { None, Active, Passive, SO };
std::string_view EnumName(TCPType t);  // "", "active", "passive", "so"

// One candidate attribute (RFC 8839 section 5.1).
struct Candidate {
  std::string Foundation;
  uint32_t Component = 1;
  std::string Transport = "udp";  // "udp" or "tcp", lower case
  uint32_t Priority = 0;
  std::string Address;  // an IP address, or a host name as the peer wrote it
  uint16_t Port = 0;
  CandidateType Type = CandidateType::Host;
  std::string RelatedAddress;
  uint16_t RelatedPort = 0;
  TCPType TCP = TCPType::None;
  // Extension attributes after the known ones, in order (generation, ufrag,
  // network-id, ...).
  std::vector<std::pair<std::string, std::string>> Extensions;

  bool operator==(const Candidate&) const = default;
};

// A candidate attribute with or without "a=" and "candidate:" in front.
Result<Candidate> ParseCandidate(std::string_view text);
// "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <type> [raddr <a> rport <p>] [tcptype <t>] [<ext> <value>]...".
std::string FormatCandidate(const Candidate& c);

// True for an address ending in ".local": a name of the peer's multicast
// DNS, which hides its host addresses and which this side cannot resolve.
bool IsMDNSAddress(std::string_view address);

enum class SetupRole { ActPass, Active, Passive };
std::string_view EnumName(SetupRole r);  // "actpass", "active", "passive"

// A certificate fingerprint (RFC 8122): hash function name in lower case
// ("sha-256") and the digest bytes.
struct Fingerprint {
  std::string Algorithm;
  std::string Digest;
  bool operator==(const Fingerprint&) const = default;
};
// "sha-256 AB:CD:..." both ways.
Result<Fingerprint> ParseFingerprint(std::string_view value);
std::string FormatFingerprint(const Fingerprint& f);

// What a description says about its one data (SCTP over DTLS) section.
struct Description {
  std::string ICEUfrag;
  std::string ICEPwd;
  bool ICELite = false;
  bool Trickle = false;  // "a=ice-options:trickle"
  std::vector<Fingerprint> Fingerprints;
  SetupRole Setup = SetupRole::ActPass;
  std::string Mid = "0";
  uint32_t MLineIndex = 0;  // index of the data section among the m= lines
  uint16_t SCTPPort = 5000;
  // "a=max-message-size"; none when absent (the peer then takes 64 KiB).
  std::optional<uint64_t> MaxMessageSize;
  // The older "DTLS/SCTP <port>" form with "a=sctpmap".
  bool LegacySCTP = false;
  std::vector<Candidate> Candidates;
  // Candidates that were left out (multicast DNS names), as written.
  std::vector<std::string> SkippedCandidates;
  bool EndOfCandidates = false;
};

// Parses a remote description. Fails with a clear error for what this side
// cannot use: no data section, a rejected one (port 0), no ICE user
// fragment, password or fingerprint, a bad setup value, too many or
// malformed candidates.
Result<Description> ParseDescription(std::string_view sdp);

// Writes our description: one "m=application 9 UDP/DTLS/SCTP
// webrtc-datachannel" section in a BUNDLE group, with the ICE credentials,
// trickle, the fingerprints, the setup role, the mid, the SCTP port and
// the largest message we take, then the candidates given.
std::string FormatDescription(const Description& d, uint64_t sessionID, uint64_t version);

// ICE user fragments and passwords as RFC 8839 allows them (ice-char:
// letters, digits, '+' and '/'; 4 to 256 and 22 to 256 characters).
bool ValidICEUfrag(std::string_view s);
bool ValidICEPwd(std::string_view s);

}  // namespace nw::webrtc
