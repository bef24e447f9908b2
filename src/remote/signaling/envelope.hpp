#pragma once
// What the link itself reads of a received message: its "type", the
// "error" message of the service, and the summary a log line may show
// (never the content: tunnelled headers carry credentials, "initSession"
// TURN passwords).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace nw::signaling {

struct Envelope {
  std::string Type;  // "" when absent or unreadable
  nlohmann::json Body;
  // Why the type could not be read: the position of a JSON error, never
  // the input.
  std::optional<std::string> Problem;
};

Envelope OpenEnvelope(std::string_view message);

// "type \"x\", correlationId \"y\", 12 bytes".
std::string DescribeMessage(const Envelope& e, size_t length);

// The failure an "error" message reports: "got error: %s from client: %s",
// or "failed to read error from client: %s" when a field is not a text.
Error ServiceError(const nlohmann::json& body);

}  // namespace nw::signaling
