#include "deviceapi/quira/jsonread.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::quira::jsonread {

namespace {
nw::Error TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %q of type %s", v.type_name(), key, want);
}
}  // namespace

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> String(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Unexpected(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Result<void> Int(const nlohmann::json& obj, std::string_view key, int64_t& out, int64_t min, int64_t max) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return Err("json: number %d overflows field %q", u, key);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v->is_number_integer()) return Unexpected(TypeError(key, *v, "integer"));
  int64_t i = v->get<int64_t>();
  if (i < min || i > max) return Err("json: number %d overflows field %q", i, key);
  out = i;
  return {};
}

Result<void> StrictBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return Unexpected(TypeError(key, *it, "boolean"));
  out = it->get<bool>();
  return {};
}

Result<void> Bool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Unexpected(TypeError(key, *v, "boolean"));
  out = v->get<bool>();
  return {};
}

Result<void> Strings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Unexpected(TypeError(key, *v, "[]string"));
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return Unexpected(TypeError(key, e, "string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Result<void> Time(const nlohmann::json& obj, std::string_view key, std::optional<TimePoint>& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Unexpected(TypeError(key, *v, "time"));
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t) return Err("json: field %q: %w", key, t.error());
  out = *t;
  return {};
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    if (TrimSpace(text).empty()) return Err("unexpected end of JSON input");
    return Err("invalid JSON");
  }
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return Err("json: cannot unmarshal %s into an object", j.type_name());
  return j;
}

Result<Answer> ParseAnswer(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Unexpected(j.error());
  Answer a;
  for (auto r : {String(*j, "apiVersion", a.APIVersion), String(*j, "context", a.Context), String(*j, "method", a.Method)})
    if (!r) return Unexpected(r.error());
  if (const auto* d = Member(*j, "data")) {
    if (!d->is_object()) return Err("json: cannot unmarshal %s into field \"data\"", d->type_name());
    a.Data = *d;
  }
  if (const auto* e = Member(*j, "error")) {
    if (!e->is_object()) return Err("json: cannot unmarshal %s into field \"error\"", e->type_name());
    APIError err;
    for (auto r : {Int(*e, "code", err.Code), String(*e, "message", err.Message)})
      if (!r) return Unexpected(r.error());
    a.Error = std::move(err);
  }
  return a;
}

}  // namespace nw::quira::jsonread
