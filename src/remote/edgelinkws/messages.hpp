#pragma once
// The websocket tunnel's messages on the signaling link: three from the
// cloud ("downlinkWSInitRequest", "downlinkWSDefaultRequest",
// "downlinkWSEndRequest"), one back ("downlinkWSResponse"). Keys a message
// does not declare are ignored; a declared key of the wrong JSON type does
// not decode (null reads as the empty value).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/edgelink/messages.hpp"
#include "util/error.hpp"

namespace nw::edgelinkws {

inline constexpr std::string_view kInitRequest = "downlinkWSInitRequest";
inline constexpr std::string_view kDefaultRequest = "downlinkWSDefaultRequest";
inline constexpr std::string_view kEndRequest = "downlinkWSEndRequest";
inline constexpr std::string_view kResponse = "downlinkWSResponse";

using edgelink::HeaderList;

struct Client {
  std::string ID;  // "id"
};

struct DownlinkInitWebsocketRequest {
  std::string APIVersion;
  std::string Type;
  std::string Traceparent;
  std::string URL;
  HeaderList Headers;
  struct Client Client;
  std::string CorrelationID;
};

struct DownlinkDefaultWebsocketRequest {
  std::string APIVersion;
  std::string Type;
  std::string Traceparent;
  struct Client Client;
  std::string CorrelationID;
  // The raw text of "data" as it stands in the message; empty without one.
  std::string Data;
};

struct DownlinkEndWebsocketRequest {
  std::string APIVersion;
  std::string Type;
  std::string Traceparent;
  struct Client Client;
  std::string CorrelationID;
};

struct DownlinkWebsocketResponse {
  std::string APIVersion;  // always ""
  std::string Type = std::string(kResponse);
  std::string Traceparent;
  struct Client Client;
  bool Closed = false;
  std::optional<std::string> Data;  // Base64 of one device frame; null in the close message

  // Every key, in the order "apiVersion", "type", "traceparent", "client",
  // "closed", "data".
  nlohmann::ordered_json ToJSON() const;
};

// The "type" of a message (baseMsg); "" when the message is no JSON object
// or its type no text.
std::string MsgType(std::string_view message);

Result<DownlinkInitWebsocketRequest> ParseInit(std::string_view message);
// The "data" value is taken byte for byte from `message`, without decoding
// and encoding it again.
Result<DownlinkDefaultWebsocketRequest> ParseDefault(std::string_view message);
Result<DownlinkEndWebsocketRequest> ParseEnd(std::string_view message);

// The raw JSON text of the member `key` of the object `message` (the last
// one when the key repeats), without the white space around it; nullopt
// when the object has no such member. `message` must be valid JSON.
Result<std::optional<std::string>> RawMember(std::string_view message, std::string_view key);

}  // namespace nw::edgelinkws
