#pragma once
// Field tables: the one description of a record type that every walk over
// its fields uses (MessagePack rows, index columns, text forms, structural
// difference, and later the JSON forms).
//
// A record is a plain struct with a type name and a static FieldTable():
//
//   struct Warranty {
//     std::optional<std::string> WarrantyDate;
//     std::optional<bool> Registered;
//     static constexpr std::string_view kTypeName = "Warranty";
//     static auto FieldTable() {
//       using nw::record::F;
//       return std::tuple{F("WarrantyDate", &Warranty::WarrantyDate, "ifield").Json("warrantyDate"),
//                         F("Registered", &Warranty::Registered, "ifield")};
//     }
//   };
//
// Each entry names the field as declared, the member, and its storage role
// words ("key", "version", "GDPR", ...; the event store reads them). Options:
// Json(name) the key inside nested forms, OmitEmpty() left out of nested
// forms when empty, Skip() never serialized, Secret() sealed at rest and
// masked in every text form, Mask() stored as it is but masked in every text
// form (access keys that are no secret of the site's own).
//
// Supported member types: bool, integers and enumerations, float and double,
// std::string and named text types (classes derived from std::string that
// add no members, with an optional kTypeName), std::vector<uint8_t> (bytes),
// nw::TimePoint, nlohmann::json (untyped data), std::optional<T>,
// std::vector<T>, std::map<std::string, T> and nested records.
//
// A record's text form (Sprintf "%v", "%+v") is its String() when it has
// one, else the field form with secret, masked and personal fields masked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace nw::record {

template <class T>
concept Record = std::is_class_v<T> && requires {
  T::FieldTable();
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

enum class Kind { Bool, Int, Uint, Float, Text, Bytes, Time, Json, Optional, List, Map, Record };

struct RecordDesc;

// The run-time description of one value type. Values are reached through
// type-erased pointers; the operations below know the C++ type behind them.
struct TypeDesc {
  Kind kind;
  std::string name;  // "string", "*Warranty", "[]InstalledApplication", ...
  int bits = 0;      // Int, Uint and Float widths
  const TypeDesc* elem = nullptr;
  const RecordDesc* record = nullptr;

  void* (*make)() = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*assign)(void*, const void*) = nullptr;
  void (*clear)(void*) = nullptr;

  int64_t (*getInt)(const void*) = nullptr;
  void (*setInt)(void*, int64_t) = nullptr;
  uint64_t (*getUint)(const void*) = nullptr;
  void (*setUint)(void*, uint64_t) = nullptr;
  double (*getFloat)(const void*) = nullptr;
  void (*setFloat)(void*, double) = nullptr;

  // Optional
  bool (*has)(const void*) = nullptr;
  const void* (*deref)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
  // List
  size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*mutAt)(void*, size_t) = nullptr;
  void (*resize)(void*, size_t) = nullptr;
  // Map (text keys)
  std::vector<std::pair<std::string_view, const void*>> (*entries)(const void*) = nullptr;
  void* (*slot)(void*, const std::string&) = nullptr;
};

struct FieldDesc {
  std::string name;  // as declared
  std::string json;  // key in nested forms; the name unless renamed
  std::string tag;   // storage role words
  bool omitempty = false;
  bool skip = false;
  bool secret = false;
  bool mask = false;
  const TypeDesc* type = nullptr;
  size_t offset = 0;

  void* In(void* rec) const { return static_cast<char*>(rec) + offset; }
  const void* In(const void* rec) const { return static_cast<const char*>(rec) + offset; }
  // Secret, masked and personal (GDPR) fields never appear in text forms.
  bool Masked() const;
};

struct RecordDesc {
  std::string name;
  std::vector<FieldDesc> fields;
  const TypeDesc* type = nullptr;
  // Field positions in the byte order of their encoded keys: by declared
  // name (stored rows) and by nested key (nested records).
  std::vector<size_t> byNameKey, byJsonKey;
  // Field positions by declared name and by nested key.
  std::unordered_map<std::string_view, size_t> nameIndex, jsonIndex;

  const FieldDesc* Field(std::string_view name) const {
    auto it = nameIndex.find(name);
    return it == nameIndex.end() ? nullptr : &fields[it->second];
  }
};

// The MessagePack form of a text key (header, then bytes); map keys are
// written in the byte order of this form.
std::string EncodedKey(std::string_view s);

// The words of a role text: split at commas, blanks around each trimmed.
std::vector<std::string> TagWords(std::string_view tag);
bool HasTagWord(std::string_view tag, std::string_view word);

// --- declaring fields ----------------------------------------------------------

template <class R, class M>
struct FieldDef {
  std::string_view name;
  M R::*member;
  std::string_view tag;
  std::string_view json{};
  bool omitempty = false;
  bool skip = false;
  bool secret = false;
  bool mask = false;

  constexpr FieldDef Json(std::string_view j) const {
    FieldDef f = *this;
    f.json = j;
    return f;
  }
  constexpr FieldDef OmitEmpty() const {
    FieldDef f = *this;
    f.omitempty = true;
    return f;
  }
  constexpr FieldDef Skip() const {
    FieldDef f = *this;
    f.skip = true;
    return f;
  }
  constexpr FieldDef Secret() const {
    FieldDef f = *this;
    f.secret = true;
    return f;
  }
  constexpr FieldDef Mask() const {
    FieldDef f = *this;
    f.mask = true;
    return f;
  }
};

template <class R, class M>
constexpr FieldDef<R, M> F(std::string_view name, M R::*member, std::string_view tag = {}) {
  return FieldDef<R, M>{name, member, tag};
}

// --- descriptions of C++ types -------------------------------------------------

template <class T>
const TypeDesc& Describe();

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {
  using Elem = T;
};

// A named text type: a class derived from std::string with nothing of its
// own, so that its value is reached as the std::string it is.
template <class T>
concept NamedText = std::is_class_v<T> && std::is_base_of_v<std::string, T> && !std::is_same_v<T, std::string>;

template <class T>
std::string IntName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, unsigned>) return "uint";
  if constexpr (std::is_signed_v<T>) return "int" + std::to_string(sizeof(T) * 8);
  return "uint" + std::to_string(sizeof(T) * 8);
}

template <class T>
void FillCommon(TypeDesc& d) {
  d.make = [] () -> void* { return new T{}; };
  d.destroy = [](void* p) { delete static_cast<T*>(p); };
  d.assign = [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); };
  d.clear = [](void* p) { *static_cast<T*>(p) = T{}; };
}

RecordDesc* NewRecordDesc(std::string name);
void FinishRecordDesc(RecordDesc& r);

template <class R>
const RecordDesc& BuildRecord(TypeDesc& self) {
  RecordDesc* rd = NewRecordDesc(std::string(R::kTypeName));
  rd->type = &self;
  static const R probe{};
  auto add = [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(probe.*(f.member))>;
    FieldDesc fd;
    fd.name = std::string(f.name);
    fd.json = f.json.empty() ? fd.name : std::string(f.json);
    fd.tag = std::string(f.tag);
    fd.omitempty = f.omitempty;
    fd.skip = f.skip;
    fd.secret = f.secret;
    fd.mask = f.mask;
    fd.type = &Describe<M>();
    fd.offset = static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*(f.member))) -
                                    reinterpret_cast<const char*>(&probe));
    rd->fields.push_back(std::move(fd));
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, R::FieldTable());
  FinishRecordDesc(*rd);
  return *rd;
}

template <class T>
TypeDesc MakeDesc() {
  TypeDesc d{};
  if constexpr (std::is_same_v<T, bool>) {
    d.kind = Kind::Bool;
    d.name = "bool";
    FillCommon<T>(d);
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    d.kind = std::is_signed_v<U> ? Kind::Int : Kind::Uint;
    d.name = IntName<U>();
    d.bits = sizeof(U) * 8;
    FillCommon<T>(d);
    d.getInt = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
    d.setInt = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(static_cast<U>(v)); };
    d.getUint = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); };
    d.setUint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(static_cast<U>(v)); };
  } else if constexpr (std::is_floating_point_v<T>) {
    d.kind = Kind::Float;
    d.bits = sizeof(T) == 4 ? 32 : 64;
    d.name = d.bits == 32 ? "float32" : "float64";
    FillCommon<T>(d);
    d.getFloat = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
    d.setFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = Kind::Text;
    d.name = "string";
    FillCommon<T>(d);
  } else if constexpr (NamedText<T>) {
    static_assert(sizeof(T) == sizeof(std::string), "nw::record: a named text type adds no members");
    d.kind = Kind::Text;
    if constexpr (requires { T::kTypeName; })
      d.name = std::string(T::kTypeName);
    else
      d.name = "string";
    FillCommon<T>(d);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    d.kind = Kind::Bytes;
    d.name = "[]uint8";
    FillCommon<T>(d);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    d.kind = Kind::Time;
    d.name = "time.Time";
    FillCommon<T>(d);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    d.kind = Kind::Json;
    d.name = "interface {}";
    FillCommon<T>(d);
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Elem;
    d.kind = Kind::Optional;
    d.elem = &Describe<E>();
    d.name = "*" + d.elem->name;
    FillCommon<T>(d);
    d.has = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
    d.deref = [](const void* p) -> const void* { return &**static_cast<const T*>(p); };
    d.emplace = [](void* p) -> void* {
      auto* o = static_cast<T*>(p);
      if (!o->has_value()) o->emplace();
      return &**o;
    };
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    d.kind = Kind::List;
    d.elem = &Describe<E>();
    d.name = "[]" + d.elem->name;
    FillCommon<T>(d);
    d.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    d.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    d.mutAt = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    d.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
  } else if constexpr (IsTextMap<T>::value) {
    using E = typename IsTextMap<T>::Elem;
    d.kind = Kind::Map;
    d.elem = &Describe<E>();
    d.name = "map[string]" + d.elem->name;
    FillCommon<T>(d);
    d.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    d.entries = [](const void* p) {
      std::vector<std::pair<std::string_view, const void*>> out;
      for (const auto& [k, v] : *static_cast<const T*>(p)) out.emplace_back(k, &v);
      return out;
    };
    d.slot = [](void* p, const std::string& k) -> void* { return &(*static_cast<T*>(p))[k]; };
  } else if constexpr (Record<T>) {
    d.kind = Kind::Record;
    d.name = std::string(T::kTypeName);
    FillCommon<T>(d);
  } else {
    static_assert(sizeof(T) == 0, "nw::record: this member type has no description");
  }
  return d;
}

}  // namespace detail

// The description of T, made once.
template <class T>
const TypeDesc& Describe() {
  static TypeDesc* d = [] {
    auto* p = new TypeDesc(detail::MakeDesc<T>());
    if constexpr (Record<T>) p->record = &detail::BuildRecord<T>(*p);
    return p;
  }();
  return *d;
}

template <Record R>
const RecordDesc& DescribeRecord() {
  return *Describe<R>().record;
}

// An owned value of a described type, for code that works on types it only
// knows by description.
class Instance {
 public:
  explicit Instance(const TypeDesc& t) : t_(&t), p_(t.make()) {}
  Instance(Instance&& o) noexcept : t_(o.t_), p_(o.p_) { o.p_ = nullptr; }
  Instance& operator=(Instance&& o) noexcept {
    std::swap(t_, o.t_);
    std::swap(p_, o.p_);
    return *this;
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    if (p_) t_->destroy(p_);
  }
  void* get() const { return p_; }
  const TypeDesc& type() const { return *t_; }

 private:
  const TypeDesc* t_;
  void* p_;
};

// --- generic operations over described values ----------------------------------

// Deep equality; fields that are never serialized take no part.
bool Equal(const TypeDesc& t, const void* a, const void* b);
// The emptiness of Go's omit-empty rule: false, 0, "", absent, no element.
bool IsEmpty(const TypeDesc& t, const void* v);
// Resets the fields that are never serialized, at every level.
void ClearSkipped(const TypeDesc& t, void* v);

// A field reached by a path of field names joined by "/" ("Warranty/
// WarrantyDate"): optional values are followed to what they hold.
struct FieldValue {
  const TypeDesc* type = nullptr;  // the field's value type (optional removed)
  const void* value = nullptr;     // null when the value or a record on the way is absent
};
// Fails with "object field not found" when a name does not exist or the path
// runs through a list or map.
Result<FieldValue> Lookup(const RecordDesc& r, const void* rec, std::string_view path);

// The text form of one value ("{Name:a Other:b}" for records, "[a b]" for
// lists); secret and personal fields of records inside it print as the mask.
std::string ValueText(const TypeDesc& t, const void* v);

template <Record R>
bool Equal(const R& a, const R& b) {
  return Equal(Describe<R>(), &a, &b);
}

// The same for any described value (records, optionals, lists): both absent,
// or both present and equal in every field.
template <class T>
bool EqualValues(const T& a, const T& b) {
  return Equal(Describe<T>(), &a, &b);
}

}  // namespace nw::record

// Text forms of records: "{a b}", with %+v "{Name:a Other:b}"; secret and
// personal fields print as the mask. Untyped values print as compact JSON.
namespace nw::fmtx {
template <>
struct Printer<nlohmann::json> {
  static void Print(std::string& out, const Spec& spec, const nlohmann::json& v) { AppendString(out, spec, v.dump()); }
};

template <nw::record::Record R>
struct Printer<R> {
  static void Print(std::string& out, const Spec& spec, const R& v) {
    if constexpr (Stringer<R>) {
      std::string s(v.String());
      if (spec.verb == 'q')
        AppendQuoted(out, s);
      else
        AppendString(out, spec, s);
    } else {
      RecordWriter w(out, spec);
      auto one = [&](const auto& f) {
        const auto& value = v.*(f.member);
        if (f.secret || f.mask || nw::record::HasTagWord(f.tag, "GDPR")) {
          using M = std::remove_cvref_t<decltype(value)>;
          w.Masked(f.name, !nw::record::IsEmpty(nw::record::Describe<M>(), &value));
        } else {
          w.Field(f.name, value);
        }
      };
      std::apply([&](const auto&... f) { (one(f), ...); }, R::FieldTable());
    }
  }
};
}  // namespace nw::fmtx
