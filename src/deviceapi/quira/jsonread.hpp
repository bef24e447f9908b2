#pragma once
// Typed reads of members of device JSON answers: a member that is absent or
// null leaves the field as it is; a member of the wrong JSON type fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::quira::jsonread {

// The member, or null when it is absent or JSON null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

Result<void> String(const nlohmann::json& obj, std::string_view key, std::string& out);
// An integer within [min, max]; fractions and texts fail.
Result<void> Int(const nlohmann::json& obj, std::string_view key, int64_t& out, int64_t min = INT64_MIN,
                 int64_t max = INT64_MAX);
// true or false only; null fails too.
Result<void> StrictBool(const nlohmann::json& obj, std::string_view key, bool& out);
// true or false; absent or null leaves `out` as it is.
Result<void> Bool(const nlohmann::json& obj, std::string_view key, bool& out);
// A list of texts (a null entry is an empty text).
Result<void> Strings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
Result<void> Time(const nlohmann::json& obj, std::string_view key, std::optional<TimePoint>& out);

// Parses `text` as JSON; "unexpected end of JSON input" and the like on
// failure. The value must be an object (or null, read as an empty object).
Result<nlohmann::json> ParseObject(std::string_view text);

// The shape of the JSON answers of device CGIs: "apiVersion", "context",
// "method", "data" (an object, or absent) and "error" (absent on success).
struct APIError {
  int64_t Code = 0;
  std::string Message;
};
struct Answer {
  std::string APIVersion;
  std::string Context;
  std::string Method;
  std::optional<nlohmann::json> Data;
  std::optional<APIError> Error;
};
Result<Answer> ParseAnswer(std::string_view text);

}  // namespace nw::quira::jsonread
