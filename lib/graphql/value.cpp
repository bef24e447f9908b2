#include "graphql/value.hpp"

#include <cmath>

#include "graphql/json.hpp"
#include "graphql/printer.hpp"
#include "util/strings.hpp"

namespace nw::graphql {

const Value* Value::Find(std::string_view name) const {
  if (!IsObject()) return nullptr;
  for (const Member& m : AsObject()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view name) {
  if (!IsObject()) return nullptr;
  for (Member& m : AsObject()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value& Value::Set(std::string_view name, Value v) {
  if (IsNull()) v_ = Object{};
  Object& o = AsObject();
  for (Member& m : o) {
    if (m.name == name) {
      m.value = std::move(v);
      return m.value;
    }
  }
  o.push_back(Member{std::string(name), std::move(v)});
  return o.back().value;
}

size_t Value::Size() const {
  if (IsList()) return AsList().size();
  if (IsObject()) return AsObject().size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    // Numbers compare by value across Int and Float.
    if (a.IsNumber() && b.IsNumber()) return a.AsDouble() == b.AsDouble();
    return false;
  }
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Boolean:
      return a.AsBool() == b.AsBool();
    case Value::Kind::Int:
      return a.AsInt() == b.AsInt();
    case Value::Kind::Float:
      return a.AsDouble() == b.AsDouble();
    case Value::Kind::String:
      return a.AsString() == b.AsString();
    case Value::Kind::Enum:
      return a.AsEnum() == b.AsEnum();
    case Value::Kind::List:
      return a.AsList() == b.AsList();
    case Value::Kind::Object: {
      const auto& x = a.AsObject();
      const auto& y = b.AsObject();
      if (x.size() != y.size()) return false;
      for (const Member& m : x) {
        const Value* o = b.Find(m.name);
        if (o == nullptr || !(*o == m.value)) return false;
      }
      return true;
    }
    case Value::Kind::Native:
      return a.AsNativeRef().ptr == b.AsNativeRef().ptr;
  }
  return false;
}

namespace {

void InspectTo(std::string& out, const Value& v, int depth, bool masked = false, bool secret = false) {
  if (secret && v.kind() != Value::Kind::Null && v.kind() != Value::Kind::List && v.kind() != Value::Kind::Object) {
    out += "***";
    return;
  }
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Boolean:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.AsInt());
      return;
    case Value::Kind::Float:
      AppendJSONNumber(out, v.AsDouble());
      if (!std::isfinite(v.AsDouble())) {
        out.resize(out.size() - 4);
        out += std::isnan(v.AsDouble()) ? "NaN" : (v.AsDouble() > 0 ? "Infinity" : "-Infinity");
      }
      return;
    case Value::Kind::String:
      AppendJSONString(out, v.AsString());
      return;
    case Value::Kind::Enum:
      AppendJSONString(out, v.AsEnum());
      return;
    case Value::Kind::List: {
      if (depth > 2) {
        out += "[Array]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        InspectTo(out, item, depth + 1, masked, secret);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      if (v.AsObject().empty()) {
        out += "{}";
        return;
      }
      if (depth > 2) {
        out += "[Object]";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const Member& m : v.AsObject()) {
        if (!first) out += ", ";
        first = false;
        out += m.name;
        out += ": ";
        InspectTo(out, m.value, depth + 1, masked, secret || (masked && IsSecretKey(m.name)));
      }
      out += " }";
      return;
    }
    case Value::Kind::Native:
      out += "{}";
      return;
  }
}

}  // namespace

std::string Inspect(const Value& v) {
  std::string out;
  InspectTo(out, v, 0);
  return out;
}

std::string InspectInput(const Value& v, bool secret) {
  std::string out;
  InspectTo(out, v, 0, true, secret);
  return out;
}

}  // namespace nw::graphql
