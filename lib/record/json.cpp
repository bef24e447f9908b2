#include "record/json.hpp"

#include <algorithm>
#include <limits>

#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace nw::record {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string_view JSONTypeName(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::binary: return "binary";
    default: return "number";
  }
}

class Reader {
 public:
  Result<void> Value(const TypeDesc& t, void* v, const nlohmann::ordered_json& j, const std::string& path) {
    if (j.is_null()) {
      // Null empties what can be absent or empty and leaves the rest alone.
      if (t.kind == Kind::Optional || t.kind == Kind::List || t.kind == Kind::Map || t.kind == Kind::Bytes ||
          t.kind == Kind::Json)
        t.clear(v);
      return {};
    }
    switch (t.kind) {
      case Kind::Bool:
        if (!j.is_boolean()) return Mismatch(j, t, path);
        *static_cast<bool*>(v) = j.get<bool>();
        return {};
      case Kind::Int: {
        if (!j.is_number_integer()) return Mismatch(j, t, path);
        if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return Overflow(j, t, path);
        int64_t n = j.get<int64_t>();
        if (t.bits < 64) {
          int64_t lim = int64_t{1} << (t.bits - 1);
          if (n < -lim || n >= lim) return Overflow(j, t, path);
        }
        t.setInt(v, n);
        return {};
      }
      case Kind::Uint: {
        if (!j.is_number_integer()) return Mismatch(j, t, path);
        if (!j.is_number_unsigned() && j.get<int64_t>() < 0) return Overflow(j, t, path);
        uint64_t n = j.get<uint64_t>();
        if (t.bits < 64 && n >= (uint64_t{1} << t.bits)) return Overflow(j, t, path);
        t.setUint(v, n);
        return {};
      }
      case Kind::Float:
        if (!j.is_number()) return Mismatch(j, t, path);
        t.setFloat(v, j.get<double>());
        return {};
      case Kind::Text:
        if (!j.is_string()) return Mismatch(j, t, path);
        *static_cast<std::string*>(v) = j.get<std::string>();
        return {};
      case Kind::Bytes: {
        if (!j.is_string()) return Mismatch(j, t, path);
        auto b = Base64Decode(j.get_ref<const std::string&>());
        if (!b) return Err("json: field %s: %v", path, b.error());
        *static_cast<std::vector<uint8_t>*>(v) = std::move(*b);
        return {};
      }
      case Kind::Time: {
        if (!j.is_string()) return Mismatch(j, t, path);
        const auto& s = j.get_ref<const std::string&>();
        if (s == kZeroTime) {
          *static_cast<TimePoint*>(v) = TimePoint{};
          return {};
        }
        // Times are kept in nanoseconds since 1970 (years 1678 to 2261).
        if (s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
          int year = std::stoi(s.substr(0, 4));
          if (year < 1678 || year > 2261) return Err("json: field %s: time %q is out of range", path, s);
        }
        auto tp = ParseRFC3339(s);
        if (!tp) return Err("json: field %s: %v", path, tp.error());
        *static_cast<TimePoint*>(v) = *tp;
        return {};
      }
      case Kind::Json:
        *static_cast<nlohmann::json*>(v) = nlohmann::json::parse(j.dump());
        return {};
      case Kind::Optional: return Value(*t.elem, t.emplace(v), j, path);
      case Kind::List: {
        if (!j.is_array()) return Mismatch(j, t, path);
        t.clear(v);
        t.resize(v, j.size());
        for (size_t i = 0; i < j.size(); ++i)
          if (auto r = Value(*t.elem, t.mutAt(v, i), j[i], path + "[" + std::to_string(i) + "]"); !r) return r;
        return {};
      }
      case Kind::Map: {
        if (!j.is_object()) return Mismatch(j, t, path);
        t.clear(v);
        for (auto it = j.begin(); it != j.end(); ++it)
          if (auto r = Value(*t.elem, t.slot(v, it.key()), it.value(), path + "." + it.key()); !r) return r;
        return {};
      }
      case Kind::Record: {
        if (!j.is_object()) return Mismatch(j, t, path);
        const RecordDesc& r = *t.record;
        for (auto it = j.begin(); it != j.end(); ++it) {
          const FieldDesc* f = Match(r, it.key());
          if (!f) continue;
          if (auto res = Value(*f->type, f->In(v), it.value(), path + "." + f->name); !res) return res;
        }
        return {};
      }
    }
    return {};
  }

 private:
  static const FieldDesc* Match(const RecordDesc& r, const std::string& key) {
    if (auto it = r.jsonIndex.find(key); it != r.jsonIndex.end() && !r.fields[it->second].skip)
      return &r.fields[it->second];
    for (const auto& f : r.fields)
      if (!f.skip && EqualFold(f.json, key)) return &f;
    return nullptr;
  }

  static unexpected<Error> Mismatch(const nlohmann::ordered_json& j, const TypeDesc& t, const std::string& path) {
    return Err("json: cannot unmarshal %s into field %s of type %s", JSONTypeName(j), path, t.name);
  }
  static unexpected<Error> Overflow(const nlohmann::ordered_json& j, const TypeDesc& t, const std::string& path) {
    return Err("json: cannot unmarshal number %s into field %s of type %s", j.dump(), path, t.name);
  }
};

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  return nw::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto s = nw::Base64Decode(text);
  if (!s) return Unexpected(s.error());
  return std::vector<uint8_t>(s->begin(), s->end());
}

nlohmann::ordered_json ToJSON(const TypeDesc& t, const void* v) {
  using J = nlohmann::ordered_json;
  switch (t.kind) {
    case Kind::Bool: return *static_cast<const bool*>(v);
    case Kind::Int: return t.getInt(v);
    case Kind::Uint: return t.getUint(v);
    case Kind::Float: return t.getFloat(v);
    case Kind::Text: return *static_cast<const std::string*>(v);
    case Kind::Bytes: return Base64Encode(*static_cast<const std::vector<uint8_t>*>(v));
    case Kind::Time: {
      const auto& tp = *static_cast<const TimePoint*>(v);
      return tp == TimePoint{} ? std::string(kZeroTime) : FormatRFC3339Nano(tp, true);
    }
    case Kind::Json: return J::parse(static_cast<const nlohmann::json*>(v)->dump());
    case Kind::Optional: return t.has(v) ? ToJSON(*t.elem, t.deref(v)) : J();
    case Kind::List: {
      J out = J::array();
      for (size_t i = 0, n = t.size(v); i < n; ++i) out.push_back(ToJSON(*t.elem, t.at(v, i)));
      return out;
    }
    case Kind::Map: {
      J out = J::object();
      for (const auto& [k, e] : t.entries(v)) out[std::string(k)] = ToJSON(*t.elem, e);
      return out;
    }
    case Kind::Record: {
      J out = J::object();
      for (const auto& f : t.record->fields) {
        if (f.skip) continue;
        if (f.omitempty && IsEmpty(*f.type, f.In(v))) continue;
        out[f.json] = ToJSON(*f.type, f.In(v));
      }
      return out;
    }
  }
  return J();
}

Result<void> FromJSON(const TypeDesc& t, void* v, const nlohmann::ordered_json& j) {
  return Reader().Value(t, v, j, t.name);
}

Result<nlohmann::ordered_json> ParseJSON(std::string_view text) {
  // The message names the position only: the text may hold a secret.
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    return Err("invalid JSON at byte %d", e.byte);
  } catch (const nlohmann::ordered_json::exception&) {
    // A number beyond the range of a double (out_of_range 406); the library's
    // text would repeat it.
    return Err("invalid JSON: a number out of range");
  }
}

}  // namespace nw::record
