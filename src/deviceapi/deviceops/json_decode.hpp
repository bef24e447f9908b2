#pragma once
// Reads the members of a device's JSON answer into a record: a member that
// is absent or null leaves its field as it is, a member of the wrong JSON
// type fails the whole read with the first such failure.
//
//   Result<void> Decode(const nlohmann::json& j, Profile& p) {
//     return jsondecode::Object(j).Str("name", p.Name).Int("maxProfiles", p.Max).Done();
//   }
//
// With Keys::AnyCase a field also takes a member whose name differs from it
// only in letter case (ASCII); a member of exactly the field's name wins,
// and two members that differ only in case, neither exact, are refused as
// ambiguous.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deviceapi/quira/jsonread.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::jsondecode {

// A JSON text as a value; the parser's complaint when it is none.
inline Result<nlohmann::json> Parse(std::string_view text) {
  if (TrimSpace(text).empty()) return Err("unexpected end of JSON input");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without its tag.
    size_t tag = what.find("] ");
    return Err("%s", tag == std::string::npos ? what : what.substr(tag + 2));
  }
}

enum class Keys { Exact, AnyCase };

class Object {
 public:
  explicit Object(const nlohmann::json& j, Keys keys = Keys::Exact) : j_(j), keys_(keys) {}

  Object& Str(std::string_view key, std::string& out) {
    return Read(key, [&](std::string_view k) { return nw::quira::jsonread::String(j_, k, out); });
  }
  Object& Bool(std::string_view key, bool& out) {
    return Read(key, [&](std::string_view k) { return nw::quira::jsonread::Bool(j_, k, out); });
  }
  Object& Strings(std::string_view key, std::vector<std::string>& out) {
    return Read(key, [&](std::string_view k) { return nw::quira::jsonread::Strings(j_, k, out); });
  }
  Object& Int(std::string_view key, int64_t& out) {
    return Read(key, [&](std::string_view k) { return nw::quira::jsonread::Int(j_, k, out); });
  }
  Object& Int(std::string_view key, int& out) {
    int64_t v = out;
    Read(key, [&](std::string_view k) { return nw::quira::jsonread::Int(j_, k, v, INT32_MIN, INT32_MAX); });
    if (!err_) out = static_cast<int>(v);
    return *this;
  }
  // A member of any JSON type, JSON null too, read by `decode(value, out)`;
  // an absent one leaves `out` as it is.
  template <class T, class F>
  Object& Raw(std::string_view key, T& out, F decode) {
    if (err_) return *this;
    std::string k = Resolve(key);
    if (err_ || !j_.is_object()) return *this;
    auto it = j_.find(k);
    if (it == j_.end()) return *this;
    return Check(decode(*it, out));
  }
  // A member that is not null, read by `decode(value, out)` into an
  // optional, which is set only then.
  template <class T, class F>
  Object& Opt(std::string_view key, std::optional<T>& out, F decode) {
    if (err_) return *this;
    std::string k = Resolve(key);
    if (err_) return *this;
    const auto* v = nw::quira::jsonread::Member(j_, k);
    if (v == nullptr) return *this;
    T value{};
    if (Check(decode(*v, value)); !err_) out = std::move(value);
    return *this;
  }
  // A nested object, read by `decode`.
  template <class T, class F>
  Object& Obj(std::string_view key, T& out, F decode) {
    if (err_) return *this;
    std::string k = Resolve(key);
    if (err_) return *this;
    const auto* v = nw::quira::jsonread::Member(j_, k);
    if (v == nullptr) return *this;
    if (!v->is_object()) return Fail(k, *v, "object");
    return Check(decode(*v, out));
  }
  // A list of objects, each read by `decode`.
  template <class T, class F>
  Object& List(std::string_view key, std::vector<T>& out, F decode) {
    if (err_) return *this;
    std::string k = Resolve(key);
    if (err_) return *this;
    const auto* v = nw::quira::jsonread::Member(j_, k);
    if (v == nullptr) return *this;
    return Check(ReadList(*v, k, out, decode));
  }

  // A list of objects, each read by `decode` (a null entry is a zero
  // item); `key` names the list in errors.
  template <class T, class F>
  static Result<void> ReadList(const nlohmann::json& v, std::string_view key, std::vector<T>& out, F decode) {
    if (!v.is_array()) return Unexpected(TypeError(key, v, "array"));
    std::vector<T> list;
    for (const auto& e : v) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) return Unexpected(TypeError(key, e, "object"));
        if (auto ok = decode(e, item); !ok) return ok;
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  }

  Result<void> Done() const {
    if (err_) return Unexpected(*err_);
    return {};
  }

 private:
  // The member name that stands for the field `key`.
  std::string Resolve(std::string_view key) {
    if (keys_ == Keys::Exact || !j_.is_object() || j_.contains(key)) return std::string(key);
    std::string found;
    for (const auto& item : j_.items()) {
      const std::string& name = item.key();
      if (!EqualFold(name, key)) continue;
      if (!found.empty() && !err_) err_ = Errorf("json: members %q and %q both name field %q", found, name, key);
      found = name;
    }
    return found.empty() ? std::string(key) : found;
  }
  template <class F>
  Object& Read(std::string_view key, F read) {
    if (err_) return *this;
    std::string k = Resolve(key);
    if (err_) return *this;
    return Check(read(k));
  }
  Object& Check(Result<void> r) {
    if (!err_ && !r) err_ = r.error();
    return *this;
  }
  static Error TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
    return Errorf("json: cannot unmarshal %s into field %q of type %s", v.type_name(), key, want);
  }
  Object& Fail(std::string_view key, const nlohmann::json& v, std::string_view want) {
    if (!err_) err_ = TypeError(key, v, want);
    return *this;
  }

  const nlohmann::json& j_;
  Keys keys_;
  std::optional<Error> err_;
};

}  // namespace nw::deviceops::jsondecode
