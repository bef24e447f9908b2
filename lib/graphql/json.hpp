#pragma once
// JSON reading into Value and writing from Value, written for the engine:
// bounded nesting on input, and the number and string forms that the
// JavaScript tools print (so responses compare byte for byte).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "graphql/value.hpp"
#include "util/error.hpp"

namespace nw::graphql {

struct JSONReadOptions {
  // Deepest nesting of arrays and objects accepted.
  int max_depth = 128;
};

// Parses one JSON text (white space around it allowed). Integral numbers
// that fit 64 bits become Int, all others Float; strings must be UTF-8.
Result<Value> ParseJSON(std::string_view text, const JSONReadOptions& opts = {});

// Appends the JSON form of a string (quotes, escapes; invalid UTF-8 becomes
// U+FFFD).
void AppendJSONString(std::string& out, std::string_view s);
// Appends a number in the shortest round-trip form, as JavaScript prints it
// (1, 1.5, 1e+21, 1e-7); non-finite numbers become null.
void AppendJSONNumber(std::string& out, double d);
// Appends the JSON form of a value. Enums are written as strings, a shared
// Value (a native Value) as the value it points to, other native objects as
// null.
void AppendJSON(std::string& out, const Value& v);
std::string ToJSON(const Value& v);

// Bridges to nlohmann for callers that hold their data there.
Value FromNlohmann(const nlohmann::json& j);
Value FromNlohmann(const nlohmann::ordered_json& j);
nlohmann::ordered_json ToNlohmann(const Value& v);

}  // namespace nw::graphql
