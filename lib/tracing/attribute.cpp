#include "tracing/attribute.hpp"

#include "util/format.hpp"

namespace nw::tracing {

std::string_view EnumName(ValueType t) {
  switch (t) {
    case ValueType::INVALID: return "INVALID";
    case ValueType::BOOL: return "BOOL";
    case ValueType::INT64: return "INT64";
    case ValueType::FLOAT64: return "FLOAT64";
    case ValueType::STRING: return "STRING";
    case ValueType::BOOLSLICE: return "BOOLSLICE";
    case ValueType::INT64SLICE: return "INT64SLICE";
    case ValueType::FLOAT64SLICE: return "FLOAT64SLICE";
    case ValueType::STRINGSLICE: return "STRINGSLICE";
  }
  return "INVALID";
}

namespace {
template <class T>
const T& Get(const auto& v) {
  static const T zero{};
  if (auto p = std::get_if<T>(&v)) return *p;
  return zero;
}
}  // namespace

bool Value::AsBool() const { return Get<bool>(v_); }
int64_t Value::AsInt64() const { return Get<int64_t>(v_); }
double Value::AsFloat64() const { return Get<double>(v_); }
const std::string& Value::AsString() const { return Get<std::string>(v_); }
const std::vector<bool>& Value::AsBoolSlice() const { return Get<std::vector<bool>>(v_); }
const std::vector<int64_t>& Value::AsInt64Slice() const { return Get<std::vector<int64_t>>(v_); }
const std::vector<double>& Value::AsFloat64Slice() const { return Get<std::vector<double>>(v_); }
const std::vector<std::string>& Value::AsStringSlice() const { return Get<std::vector<std::string>>(v_); }

std::string Value::Emit() const {
  switch (Type()) {
    case ValueType::INVALID: return "unknown";
    case ValueType::BOOL: return AsBool() ? "true" : "false";
    case ValueType::INT64: return Sprintf("%d", AsInt64());
    case ValueType::FLOAT64: return Sprintf("%v", AsFloat64());
    case ValueType::STRING: return AsString();
    case ValueType::BOOLSLICE: {
      std::string out = "[";
      for (size_t i = 0; i < AsBoolSlice().size(); ++i) out += std::string(i ? " " : "") + (AsBoolSlice()[i] ? "true" : "false");
      return out + "]";
    }
    case ValueType::INT64SLICE: return Sprintf("%v", AsInt64Slice());
    case ValueType::FLOAT64SLICE: return Sprintf("%v", AsFloat64Slice());
    case ValueType::STRINGSLICE: return Sprintf("%v", AsStringSlice());
  }
  return "unknown";
}

bool SetAttribute(std::vector<KeyValue>& attrs, KeyValue kv, int limit) {
  if (kv.Key.empty()) return true;
  for (auto& a : attrs) {
    if (a.Key == kv.Key) {
      a.Value = std::move(kv.Value);
      return true;
    }
  }
  if (limit >= 0 && attrs.size() >= static_cast<size_t>(limit)) return false;
  attrs.push_back(std::move(kv));
  return true;
}

const Value* FindAttribute(const std::vector<KeyValue>& attrs, std::string_view key) {
  for (auto& a : attrs)
    if (a.Key == key) return &a.Value;
  return nullptr;
}

}  // namespace nw::tracing
