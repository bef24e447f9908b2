#include "webrtc/dcep.hpp"

#include "util/format.hpp"

namespace nw::webrtc {

namespace {

constexpr uint8_t kMessageAck = 0x02;
constexpr uint8_t kMessageOpen = 0x03;
constexpr size_t kOpenHeader = 12;

uint16_t Get16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}

uint32_t Get32(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(Get16(d, at)) << 16) | Get16(d, at + 2);
}

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v >> 16));
  Put16(s, static_cast<uint16_t>(v & 0xffff));
}

}  // namespace

Result<ControlMessage> ParseControlMessage(std::string_view d) {
  if (d.empty()) return Err("empty control message");
  switch (static_cast<uint8_t>(d[0])) {
    case kMessageAck:
      // Later revisions may append fields; the type alone is the message.
      return ControlMessage{DataChannelAck{}};
    case kMessageOpen: {
      if (d.size() < kOpenHeader) return Err("open request of %d bytes is too short", d.size());
      DataChannelOpen o;
      auto type = static_cast<uint8_t>(d[1]);
      o.Unordered = (type & 0x80) != 0;
      switch (type & 0x7f) {
        case 0x00: o.Type = ChannelType::Reliable; break;
        case 0x01: o.Type = ChannelType::PartialReliableRexmit; break;
        case 0x02: o.Type = ChannelType::PartialReliableTimed; break;
        default: return Err("open request with unknown channel type 0x%02x", type);
      }
      o.Priority = Get16(d, 2);
      o.ReliabilityParameter = Get32(d, 4);
      size_t labelLen = Get16(d, 8), protocolLen = Get16(d, 10);
      if (d.size() != kOpenHeader + labelLen + protocolLen)
        return Err("open request of %d bytes does not match its label (%d) and protocol (%d) lengths", d.size(),
                   labelLen, protocolLen);
      o.Label = std::string(d.substr(kOpenHeader, labelLen));
      o.Protocol = std::string(d.substr(kOpenHeader + labelLen, protocolLen));
      if (o.Type == ChannelType::Reliable) o.ReliabilityParameter = 0;
      return ControlMessage{std::move(o)};
    }
    default:
      return Err("unknown control message type 0x%02x", static_cast<uint8_t>(d[0]));
  }
}

std::string FormatControlMessage(const ControlMessage& m) {
  std::string s;
  if (std::holds_alternative<DataChannelAck>(m)) {
    s += static_cast<char>(kMessageAck);
    return s;
  }
  const auto& o = std::get<DataChannelOpen>(m);
  s += static_cast<char>(kMessageOpen);
  s += static_cast<char>(static_cast<uint8_t>(o.Type) | (o.Unordered ? 0x80 : 0));
  Put16(s, o.Priority);
  Put32(s, o.ReliabilityParameter);
  // Labels and protocols longer than the field holds are cut by the
  // caller's checks; keep the lengths honest regardless.
  auto label = std::string_view(o.Label).substr(0, 0xffff);
  auto protocol = std::string_view(o.Protocol).substr(0, 0xffff);
  Put16(s, static_cast<uint16_t>(label.size()));
  Put16(s, static_cast<uint16_t>(protocol.size()));
  s += label;
  s += protocol;
  return s;
}

}  // namespace nw::webrtc
