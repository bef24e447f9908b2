#pragma once
// Reads the members of a device's JSON answer into a record: a member that
// is absent or null leaves its field as it is, a member of the wrong JSON
// type fails the whole read with the first such failure.
//
//   Result<void> Decode(const nlohmann::json& j, Profile& p) {
//     return jsondecode::Object(j).Str("name", p.Name).Int("maxProfiles", p.Max).Done();
//   }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quira/jsonread.hpp"
#include "util/format.hpp"

namespace nw::deviceops::jsondecode {

class Object {
 public:
  explicit Object(const nlohmann::json& j) : j_(j) {}

  Object& Str(std::string_view key, std::string& out) { return Check(nw::quira::jsonread::String(j_, key, out)); }
  Object& Bool(std::string_view key, bool& out) { return Check(nw::quira::jsonread::Bool(j_, key, out)); }
  Object& Strings(std::string_view key, std::vector<std::string>& out) {
    return Check(nw::quira::jsonread::Strings(j_, key, out));
  }
  Object& Int(std::string_view key, int64_t& out) { return Check(nw::quira::jsonread::Int(j_, key, out)); }
  Object& Int(std::string_view key, int& out) {
    int64_t v = out;
    Check(nw::quira::jsonread::Int(j_, key, v, INT32_MIN, INT32_MAX));
    if (!err_) out = static_cast<int>(v);
    return *this;
  }
  // A nested object, read by `decode`.
  template <class T, class F>
  Object& Obj(std::string_view key, T& out, F decode) {
    if (err_) return *this;
    const auto* v = nw::quira::jsonread::Member(j_, key);
    if (v == nullptr) return *this;
    if (!v->is_object()) return Fail(key, *v, "object");
    return Check(decode(*v, out));
  }
  // A list of objects, each read by `decode`.
  template <class T, class F>
  Object& List(std::string_view key, std::vector<T>& out, F decode) {
    if (err_) return *this;
    const auto* v = nw::quira::jsonread::Member(j_, key);
    if (v == nullptr) return *this;
    if (!v->is_array()) return Fail(key, *v, "array");
    std::vector<T> list;
    for (const auto& e : *v) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) return Fail(key, e, "object");
        if (Check(decode(e, item)); err_) return *this;
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return *this;
  }

  Result<void> Done() const {
    if (err_) return Unexpected(*err_);
    return {};
  }

 private:
  Object& Check(Result<void> r) {
    if (!err_ && !r) err_ = r.error();
    return *this;
  }
  Object& Fail(std::string_view key, const nlohmann::json& v, std::string_view want) {
    if (!err_) err_ = Errorf("json: cannot unmarshal %s into field %q of type %s", v.type_name(), key, want);
    return *this;
  }

  const nlohmann::json& j_;
  std::optional<Error> err_;
};

}  // namespace nw::deviceops::jsondecode
