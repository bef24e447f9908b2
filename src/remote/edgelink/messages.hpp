#pragma once
// The HTTP tunnel's messages on the signaling link: "downlinkRequest" from
// the cloud (keys matched without regard to case, other keys ignored) and
// "downlinkResponse" back (every key present, in a fixed order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpclient/http.hpp"
#include "util/error.hpp"

namespace nw::edgelink {

inline constexpr std::string_view kDownlinkRequest = "downlinkRequest";
inline constexpr std::string_view kDownlinkResponse = "downlinkResponse";

// The member of `obj` whose name equals `key` without regard to case; when
// several spellings occur, the last one in the text wins. Null when there
// is none (or `obj` is no object).
const nlohmann::ordered_json* FindKeyFold(const nlohmann::ordered_json& obj, std::string_view key);

// Header names to their values, in the order the message gave them.
using HeaderList = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct CloudSession {
  std::string RequestID;  // "requestId"
};

struct DownlinkRequest {
  std::string APIVersion;
  std::string Type;
  std::string URL;
  HeaderList Headers;
  std::string Method;
  // The decoded body (or this piece of it); none when null or absent.
  std::optional<std::string> Payload;
  int64_t SeqNumber = 0;
  bool Final = false;
  CloudSession Session;
  std::string CorrelationID;
  bool SkipResponse = false;

  // Piece 0 that is also the last: the whole request in one message.
  bool IsSingleMessage() const { return SeqNumber == 0 && Final; }
};

// The message's "type", or "" (also for a value that is no text). A
// message that is no JSON object is an error.
Result<std::string> MessageType(std::string_view message);

// Decodes a "downlinkRequest" message. A key with a value of the wrong
// JSON type, or a payload that is not strict Base64, is an error; `out`
// then still holds every field that did decode (the answer needs the
// correlation ID and the session).
Result<void> DecodeDownlinkRequest(const nlohmann::ordered_json& message, DownlinkRequest& out);

struct DeviceResponse {
  std::optional<HeaderList> Headers;  // null when none
  int StatusCode = 0;
  std::optional<std::string> Payload;  // the bytes; null when none
};

struct DownlinkResponse {
  std::string APIVersion = "1.0";
  std::string Type = std::string(kDownlinkResponse);
  DeviceResponse Device;
  CloudSession Session;
  std::string CorrelationID;
  int64_t SeqNumber = 0;
  bool Final = false;

  // The message as it goes on the link. The payload's Base64 goes in as
  // the encoder wrote it: its alphabet holds nothing that JSON escapes, and
  // the escaping scan over pieces of 90 KiB was most of the cost of a
  // large answer.
  std::string ToJSONText() const;
  // The same message as a value.
  nlohmann::ordered_json ToJSON() const;
  // The record with its field names, for log lines.
  std::string Describe() const;
};

// The header fields of a local response as the message carries them: one
// entry per name (in order of first appearance), its values in order.
HeaderList ToHeaderList(const httpclient::Header& h);

}  // namespace nw::edgelink
