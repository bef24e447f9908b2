#pragma once
// The data-channel establishment protocol (RFC 8832): the open request and
// its acknowledgement, carried on a channel's own stream with the control
// payload protocol identifier. Parsed from what the peer sends (outside
// input): every length is checked against the message.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace nw::webrtc {

// SCTP payload protocol identifiers of data channels (RFC 8831).
inline constexpr uint32_t kPPIDControl = 50;
inline constexpr uint32_t kPPIDText = 51;
inline constexpr uint32_t kPPIDBinary = 53;
inline constexpr uint32_t kPPIDTextEmpty = 56;
inline constexpr uint32_t kPPIDBinaryEmpty = 57;

// Channel types of the open request; the high bit asks for unordered
// delivery.
enum class ChannelType : uint8_t {
  Reliable = 0x00,
  PartialReliableRexmit = 0x01,
  PartialReliableTimed = 0x02,
};

struct DataChannelOpen {
  ChannelType Type = ChannelType::Reliable;
  bool Unordered = false;
  uint16_t Priority = 0;
  uint32_t ReliabilityParameter = 0;
  std::string Label;
  std::string Protocol;
  bool operator==(const DataChannelOpen&) const = default;
};

struct DataChannelAck {
  bool operator==(const DataChannelAck&) const = default;
};

using ControlMessage = std::variant<DataChannelOpen, DataChannelAck>;

// One control message; fails on an unknown type, a short or over-long
// message, lengths that do not match, or an unknown channel type.
Result<ControlMessage> ParseControlMessage(std::string_view data);
std::string FormatControlMessage(const ControlMessage& m);

}  // namespace nw::webrtc
