#pragma once
// JSON forms of described values, as change events, the cloud upload and the
// API carry them.
//
// Records are objects with their fields in declaration order under their
// JSON names (the declared name unless renamed), omit-empty fields left out
// when empty and skipped fields never written; absent optional values are
// null, times are RFC 3339 text in UTC with the fraction trimmed (the zero
// time point as "0001-01-01T00:00:00Z"), byte lists are standard base64 text,
// maps are objects in key order and untyped data is written as it is.
//
// Reading takes the same form back: keys are matched to fields by JSON name,
// exactly or else without regard to letter case; unknown keys are ignored;
// null leaves an optional value absent (and an empty list or map empty) and
// any other field as it was; a value of the wrong JSON type is an error that
// names the field.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/fields.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace nw::record {

// Standard base64 with padding.
std::string Base64Encode(std::span<const uint8_t> bytes);
// Refuses characters outside the alphabet and a wrong length or padding.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

nlohmann::ordered_json ToJSON(const TypeDesc& t, const void* v);
// Fills `v` from `j`; on failure `v` may be partly filled.
Result<void> FromJSON(const TypeDesc& t, void* v, const nlohmann::ordered_json& j);

template <class T>
nlohmann::ordered_json ToJSON(const T& v) {
  return ToJSON(Describe<T>(), &v);
}

// The wire text of the JSON form (nw::JSONText).
template <class T>
std::string ToJSONText(const T& v, int indent = -1) {
  return JSONText(ToJSON(v), indent);
}

template <class T>
Result<T> FromJSON(const nlohmann::ordered_json& j) {
  T out{};
  if (auto r = FromJSON(Describe<T>(), &out, j); !r) return Unexpected(r.error());
  return out;
}

// Parses the text first: "invalid JSON: ..." when it is not JSON.
Result<nlohmann::ordered_json> ParseJSON(std::string_view text);

template <class T>
Result<T> FromJSONText(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(j.error());
  return FromJSON<T>(*j);
}

}  // namespace nw::record
