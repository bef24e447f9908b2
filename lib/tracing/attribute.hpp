#pragma once
// Span and resource attributes: a key and a typed value.
//
//   span->SetAttributes({tracing::String("http.method", "GET"), tracing::Int("http.status_code", 200)});

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace nw::tracing {

enum class ValueType { INVALID, BOOL, INT64, FLOAT64, STRING, BOOLSLICE, INT64SLICE, FLOAT64SLICE, STRINGSLICE };
// "INVALID", "BOOL", ..., "STRINGSLICE".
std::string_view EnumName(ValueType t);

class Value {
 public:
  Value() = default;  // INVALID
  Value(bool v) : v_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::vector<bool> v) : v_(std::move(v)) {}
  Value(std::vector<int64_t> v) : v_(std::move(v)) {}
  Value(std::vector<double> v) : v_(std::move(v)) {}
  Value(std::vector<std::string> v) : v_(std::move(v)) {}

  ValueType Type() const { return static_cast<ValueType>(v_.index()); }

  // The value of the given type; the zero value of that type otherwise.
  bool AsBool() const;
  int64_t AsInt64() const;
  double AsFloat64() const;
  const std::string& AsString() const;
  const std::vector<bool>& AsBoolSlice() const;
  const std::vector<int64_t>& AsInt64Slice() const;
  const std::vector<double>& AsFloat64Slice() const;
  const std::vector<std::string>& AsStringSlice() const;

  // A text form for logs and error texts ("true", "42", "[a b]").
  std::string Emit() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<bool>, std::vector<int64_t>,
               std::vector<double>, std::vector<std::string>>
      v_;
};

struct KeyValue {
  std::string Key;
  tracing::Value Value;
  bool operator==(const KeyValue&) const = default;
};

inline KeyValue String(std::string k, std::string v) { return {std::move(k), tracing::Value(std::move(v))}; }
inline KeyValue Bool(std::string k, bool v) { return {std::move(k), tracing::Value(v)}; }
inline KeyValue Int(std::string k, int64_t v) { return {std::move(k), tracing::Value(v)}; }
inline KeyValue Int64(std::string k, int64_t v) { return {std::move(k), tracing::Value(v)}; }
inline KeyValue Float64(std::string k, double v) { return {std::move(k), tracing::Value(v)}; }
inline KeyValue StringSlice(std::string k, std::vector<std::string> v) { return {std::move(k), tracing::Value(std::move(v))}; }
inline KeyValue BoolSlice(std::string k, std::vector<bool> v) { return {std::move(k), tracing::Value(std::move(v))}; }
inline KeyValue Int64Slice(std::string k, std::vector<int64_t> v) { return {std::move(k), tracing::Value(std::move(v))}; }
inline KeyValue Float64Slice(std::string k, std::vector<double> v) { return {std::move(k), tracing::Value(std::move(v))}; }

// Sets kv in `attrs`: a key already present gets the new value in its old
// place, a new key is appended. Returns false (and changes nothing) when the
// key is new and `attrs` already holds `limit` attributes (limit < 0: no
// limit). Attributes with an empty key are ignored (and count as set).
bool SetAttribute(std::vector<KeyValue>& attrs, KeyValue kv, int limit = -1);

// The value for `key`, or null.
const Value* FindAttribute(const std::vector<KeyValue>& attrs, std::string_view key);

}  // namespace nw::tracing
