#include "record/msgpack.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace nw::record {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

void PackText(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (i * 8)) & 0xff);
}

uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string_view KindName(msgpack::type::object_type t) {
  switch (t) {
    case msgpack::type::NIL: return "nil";
    case msgpack::type::BOOLEAN: return "bool";
    case msgpack::type::POSITIVE_INTEGER: return "uint";
    case msgpack::type::NEGATIVE_INTEGER: return "int";
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return "float";
    case msgpack::type::STR: return "str";
    case msgpack::type::BIN: return "bin";
    case msgpack::type::ARRAY: return "array";
    case msgpack::type::MAP: return "map";
    case msgpack::type::EXT: return "ext";
  }
  return "?";
}

std::string_view StrOf(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
  return {o.via.bin.ptr, o.via.bin.size};
}

class Encoder {
 public:
  Encoder(msgpack::sbuffer& b, const CodecOptions& o) : buf_(b), pk_(&b), opts_(o) {}

  Result<void> Record(const RecordDesc& r, const void* v, bool top) {
    const auto& order = top ? r.byNameKey : r.byJsonKey;
    uint32_t n = 0;
    for (size_t i : order)
      if (Included(r.fields[i], v, top)) ++n;
    pk_.pack_map(n);
    for (size_t i : order) {
      const FieldDesc& f = r.fields[i];
      if (!Included(f, v, top)) continue;
      PackText(pk_, top ? f.name : f.json);
      if (auto res = Field(f, f.In(v)); !res) return res;
    }
    return {};
  }

  Result<void> Value(const TypeDesc& t, const void* v) {
    switch (t.kind) {
      case Kind::Bool:
        if (*static_cast<const bool*>(v))
          pk_.pack_true();
        else
          pk_.pack_false();
        return {};
      case Kind::Int: PackInt(buf_, t.getInt(v)); return {};
      case Kind::Uint: pk_.pack_uint64(t.getUint(v)); return {};
      case Kind::Float:
        if (t.bits == 32)
          pk_.pack_float(static_cast<float>(t.getFloat(v)));
        else
          pk_.pack_double(t.getFloat(v));
        return {};
      case Kind::Text: PackText(pk_, *static_cast<const std::string*>(v)); return {};
      case Kind::Bytes: {
        const auto& b = *static_cast<const std::vector<uint8_t>*>(v);
        pk_.pack_bin(static_cast<uint32_t>(b.size()));
        pk_.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
        return {};
      }
      case Kind::Time: {
        const auto& tp = *static_cast<const TimePoint*>(v);
        if (tp == TimePoint{})
          pk_.pack_nil();
        else
          PackTime(pk_, tp);
        return {};
      }
      case Kind::Json: return Untyped(*static_cast<const nlohmann::json*>(v));
      case Kind::Optional:
        if (!t.has(v)) {
          pk_.pack_nil();
          return {};
        }
        return Value(*t.elem, t.deref(v));
      case Kind::List: {
        size_t n = t.size(v);
        pk_.pack_array(static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i)
          if (auto r = Value(*t.elem, t.at(v, i)); !r) return r;
        return {};
      }
      case Kind::Map: {
        auto entries = t.entries(v);
        std::vector<std::pair<std::string, const void*>> sorted;
        sorted.reserve(entries.size());
        for (const auto& [k, e] : entries) sorted.emplace_back(EncodedKey(k), e);
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        pk_.pack_map(static_cast<uint32_t>(sorted.size()));
        for (const auto& [k, e] : sorted) {
          buf_.write(k.data(), k.size());
          if (auto r = Value(*t.elem, e); !r) return r;
        }
        return {};
      }
      case Kind::Record: return Record(*t.record, v, false);
    }
    return Err("msgpack: cannot encode %s", t.name);
  }

  Result<void> Untyped(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: pk_.pack_nil(); return {};
      case nlohmann::json::value_t::boolean:
        if (j.get<bool>())
          pk_.pack_true();
        else
          pk_.pack_false();
        return {};
      case nlohmann::json::value_t::number_integer: PackInt(buf_, j.get<int64_t>()); return {};
      case nlohmann::json::value_t::number_unsigned: pk_.pack_uint64(j.get<uint64_t>()); return {};
      case nlohmann::json::value_t::number_float: pk_.pack_double(j.get<double>()); return {};
      case nlohmann::json::value_t::string: PackText(pk_, j.get_ref<const std::string&>()); return {};
      case nlohmann::json::value_t::binary: {
        const auto& b = j.get_binary();
        pk_.pack_bin(static_cast<uint32_t>(b.size()));
        pk_.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
        return {};
      }
      case nlohmann::json::value_t::array:
        pk_.pack_array(static_cast<uint32_t>(j.size()));
        for (const auto& e : j)
          if (auto r = Untyped(e); !r) return r;
        return {};
      case nlohmann::json::value_t::object: {
        std::vector<std::pair<std::string, const nlohmann::json*>> sorted;
        for (auto it = j.begin(); it != j.end(); ++it) sorted.emplace_back(EncodedKey(it.key()), &it.value());
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        pk_.pack_map(static_cast<uint32_t>(sorted.size()));
        for (const auto& [k, e] : sorted) {
          buf_.write(k.data(), k.size());
          if (auto r = Untyped(*e); !r) return r;
        }
        return {};
      }
    }
    return {};
  }

 private:
  bool Included(const FieldDesc& f, const void* rec, bool top) const {
    if (top) return true;
    if (f.skip) return false;
    return !(f.omitempty && IsEmpty(*f.type, f.In(rec)));
  }

  Result<void> Field(const FieldDesc& f, const void* v) {
    if (!f.secret || (f.type->kind == Kind::Optional && !f.type->has(v))) return Value(*f.type, v);
    // A secret never enters the stored form in the clear.
    if (!opts_.sealer) return Err("no key to seal the secret field %s", f.name);
    msgpack::sbuffer plain;
    Encoder inner(plain, opts_);
    if (auto r = inner.Value(*f.type, v); !r) return r;
    auto sealed = opts_.sealer->Seal(std::string_view(plain.data(), plain.size()), f.name);
    if (!sealed) return Err("could not seal the secret field %s: %w", f.name, sealed.error());
    pk_.pack_ext(sealed->size(), kSealedExtType);
    pk_.pack_ext_body(sealed->data(), static_cast<uint32_t>(sealed->size()));
    return {};
  }

  msgpack::sbuffer& buf_;
  Packer pk_;
  const CodecOptions& opts_;
};

class Decoder {
 public:
  explicit Decoder(const CodecOptions& o) : opts_(o) {}

  Result<void> Record(const RecordDesc& r, void* v, const msgpack::object& o, bool top) {
    if (o.type == msgpack::type::NIL) return {};
    if (o.type != msgpack::type::MAP) return Mismatch(o, r.name);
    const auto& index = top ? r.nameIndex : r.jsonIndex;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      if (kv.key.type != msgpack::type::STR) continue;
      auto it = index.find(StrOf(kv.key));
      if (it == index.end()) continue;
      const FieldDesc& f = r.fields[it->second];
      if (auto res = Field(f, f.In(v), kv.val); !res) return Err("%s.%s: %w", r.name, f.name, res.error());
    }
    return {};
  }

  Result<void> Value(const TypeDesc& t, void* v, const msgpack::object& o) {
    if (o.type == msgpack::type::NIL) {
      t.clear(v);
      return {};
    }
    switch (t.kind) {
      case Kind::Bool:
        if (o.type != msgpack::type::BOOLEAN) return Mismatch(o, t.name);
        *static_cast<bool*>(v) = o.via.boolean;
        return {};
      case Kind::Int: {
        int64_t n;
        if (o.type == msgpack::type::POSITIVE_INTEGER) {
          if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Overflow(t);
          n = static_cast<int64_t>(o.via.u64);
        } else if (o.type == msgpack::type::NEGATIVE_INTEGER) {
          n = o.via.i64;
        } else {
          return Mismatch(o, t.name);
        }
        if (t.bits < 64) {
          int64_t lim = int64_t{1} << (t.bits - 1);
          if (n < -lim || n >= lim) return Overflow(t);
        }
        t.setInt(v, n);
        return {};
      }
      case Kind::Uint: {
        if (o.type != msgpack::type::POSITIVE_INTEGER) return Mismatch(o, t.name);
        if (t.bits < 64 && o.via.u64 >> t.bits) return Overflow(t);
        t.setUint(v, o.via.u64);
        return {};
      }
      case Kind::Float:
        if (o.type == msgpack::type::FLOAT32 || o.type == msgpack::type::FLOAT64)
          t.setFloat(v, o.via.f64);
        else if (o.type == msgpack::type::POSITIVE_INTEGER)
          t.setFloat(v, static_cast<double>(o.via.u64));
        else if (o.type == msgpack::type::NEGATIVE_INTEGER)
          t.setFloat(v, static_cast<double>(o.via.i64));
        else
          return Mismatch(o, t.name);
        return {};
      case Kind::Text:
        if (o.type != msgpack::type::STR && o.type != msgpack::type::BIN) return Mismatch(o, t.name);
        static_cast<std::string*>(v)->assign(StrOf(o));
        return {};
      case Kind::Bytes: {
        if (o.type != msgpack::type::STR && o.type != msgpack::type::BIN) return Mismatch(o, t.name);
        auto s = StrOf(o);
        static_cast<std::vector<uint8_t>*>(v)->assign(s.begin(), s.end());
        return {};
      }
      case Kind::Time: {
        auto tp = Time(o);
        if (!tp) return Unexpected(tp.error());
        *static_cast<TimePoint*>(v) = *tp;
        return {};
      }
      case Kind::Json: {
        auto j = Untyped(o);
        if (!j) return Unexpected(j.error());
        *static_cast<nlohmann::json*>(v) = std::move(*j);
        return {};
      }
      case Kind::Optional: return Value(*t.elem, t.emplace(v), o);
      case Kind::List: {
        if (o.type != msgpack::type::ARRAY) return Mismatch(o, t.name);
        t.resize(v, 0);
        t.resize(v, o.via.array.size);
        for (uint32_t i = 0; i < o.via.array.size; ++i)
          if (auto r = Value(*t.elem, t.mutAt(v, i), o.via.array.ptr[i]); !r) return r;
        return {};
      }
      case Kind::Map: {
        if (o.type != msgpack::type::MAP) return Mismatch(o, t.name);
        t.clear(v);
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
          const auto& kv = o.via.map.ptr[i];
          if (kv.key.type != msgpack::type::STR) return Mismatch(kv.key, "string");
          if (auto r = Value(*t.elem, t.slot(v, std::string(StrOf(kv.key))), kv.val); !r) return r;
        }
        return {};
      }
      case Kind::Record: return Record(*t.record, v, o, false);
    }
    return Mismatch(o, t.name);
  }

  Result<nlohmann::json> Untyped(const msgpack::object& o) {
    switch (o.type) {
      case msgpack::type::NIL: return nlohmann::json();
      case msgpack::type::BOOLEAN: return nlohmann::json(o.via.boolean);
      case msgpack::type::POSITIVE_INTEGER: return nlohmann::json(o.via.u64);
      case msgpack::type::NEGATIVE_INTEGER: return nlohmann::json(o.via.i64);
      case msgpack::type::FLOAT32:
      case msgpack::type::FLOAT64: return nlohmann::json(o.via.f64);
      case msgpack::type::STR: return nlohmann::json(std::string(StrOf(o)));
      case msgpack::type::BIN: {
        auto s = StrOf(o);
        return nlohmann::json::binary(std::vector<uint8_t>(s.begin(), s.end()));
      }
      case msgpack::type::ARRAY: {
        nlohmann::json a = nlohmann::json::array();
        for (uint32_t i = 0; i < o.via.array.size; ++i) {
          auto e = Untyped(o.via.array.ptr[i]);
          if (!e) return e;
          a.push_back(std::move(*e));
        }
        return a;
      }
      case msgpack::type::MAP: {
        nlohmann::json m = nlohmann::json::object();
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
          const auto& kv = o.via.map.ptr[i];
          std::string key;
          if (kv.key.type == msgpack::type::STR || kv.key.type == msgpack::type::BIN) {
            key = StrOf(kv.key);
          } else {
            auto k = Untyped(kv.key);
            if (!k) return k;
            key = k->dump();
          }
          auto e = Untyped(kv.val);
          if (!e) return e;
          m[key] = std::move(*e);
        }
        return m;
      }
      case msgpack::type::EXT: {
        if (o.via.ext.type() == -1) {
          auto t = Time(o);
          if (!t) return Unexpected(t.error());
          return nlohmann::json(FormatRFC3339Nano(*t));
        }
        std::vector<uint8_t> b(o.via.ext.data(), o.via.ext.data() + o.via.ext.size);
        return nlohmann::json::binary(std::move(b), static_cast<uint8_t>(o.via.ext.type()));
      }
    }
    return nlohmann::json();
  }

 private:
  Result<void> Field(const FieldDesc& f, void* v, const msgpack::object& o) {
    if (!(f.secret && o.type == msgpack::type::EXT && o.via.ext.type() == kSealedExtType)) {
      // A value of a field that was no secret when it was stored.
      if (f.secret && o.type != msgpack::type::NIL) ++clearSecrets;
      return Value(*f.type, v, o);
    }
    std::string_view sealed(o.via.ext.data(), o.via.ext.size);
    Result<std::string> plain = opts_.sealer ? opts_.sealer->Open(sealed, f.name)
                                             : Result<std::string>(Err("no key to open sealed values"));
    if (!plain) {
      // The value cannot be read: it counts as absent, never as an error
      // that would make the whole record unreadable.
      if (opts_.sealer) opts_.sealer->OpenFailed(f.name, plain.error());
      f.type->clear(v);
      return {};
    }
    msgpack::zone z;
    msgpack::object inner;
    try {
      std::size_t off = 0;
      inner = msgpack::unpack(z, plain->data(), plain->size(), off);
    } catch (const std::exception& e) {
      return Err("msgpack decode error: %s", std::string(e.what()));
    }
    return Value(*f.type, v, inner);
  }

  static Result<TimePoint> Time(const msgpack::object& o) {
    if (o.type != msgpack::type::EXT || o.via.ext.type() != -1) return Mismatch(o, "time.Time");
    const char* p = o.via.ext.data();
    int64_t sec;
    uint32_t nsec;
    switch (o.via.ext.size) {
      case 4:
        sec = static_cast<int64_t>(GetBE(p, 4));
        nsec = 0;
        break;
      case 8: {
        uint64_t v = GetBE(p, 8);
        nsec = static_cast<uint32_t>(v >> 34);
        sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
        break;
      }
      case 12:
        nsec = static_cast<uint32_t>(GetBE(p, 4));
        sec = static_cast<int64_t>(GetBE(p + 4, 8));
        break;
      default: return Err("msgpack: bad timestamp length %d", o.via.ext.size);
    }
    if (nsec >= 1000000000u) return Err("msgpack: bad timestamp nanoseconds %d", nsec);
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
    if (sec > kMaxSec || sec < -kMaxSec) return Err("msgpack: timestamp out of range");
    return FromUnixNano(sec * 1000000000 + nsec);
  }

  static unexpected<Error> Mismatch(const msgpack::object& o, std::string_view into) {
    return Err("msgpack: cannot decode %s into %s", KindName(o.type), into);
  }
  static unexpected<Error> Overflow(const TypeDesc& t) { return Err("msgpack: number overflows %s", t.name); }

  const CodecOptions& opts_;

 public:
  size_t clearSecrets = 0;
};

bool ReferenceAll(msgpack::type::object_type, std::size_t, void*) { return true; }

}  // namespace

void PackInt(msgpack::sbuffer& buf, int64_t v) {
  std::string out;
  if (v >= -32 && v <= 127) {
    out += static_cast<char>(v & 0xff);  // positive or negative fixint
  } else if (v >= INT8_MIN && v <= INT8_MAX) {
    out += '\xd0';
    PutBE(out, static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN && v <= INT16_MAX) {
    out += '\xd1';
    PutBE(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out += '\xd2';
    PutBE(out, static_cast<uint64_t>(v), 4);
  } else {
    out += '\xd3';
    PutBE(out, static_cast<uint64_t>(v), 8);
  }
  buf.write(out.data(), out.size());
}

void PackTime(msgpack::packer<msgpack::sbuffer>& pk, TimePoint t) {
  int64_t ns = UnixNano(t);
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  std::string body;
  if (sec >= 0 && sec < (int64_t{1} << 34)) {
    if (nsec == 0 && sec < (int64_t{1} << 32)) {
      PutBE(body, static_cast<uint64_t>(sec), 4);
    } else {
      PutBE(body, (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec), 8);
    }
  } else {
    PutBE(body, static_cast<uint64_t>(nsec), 4);
    PutBE(body, static_cast<uint64_t>(sec), 8);
  }
  pk.pack_ext(body.size(), -1);
  pk.pack_ext_body(body.data(), static_cast<uint32_t>(body.size()));
}

Result<msgpack::object> Codec::Unpack(std::string_view data) {
  zone_.clear();
  try {
    std::size_t off = 0;
    bool referenced = false;
    return msgpack::unpack(zone_, data.data(), data.size(), off, referenced, &ReferenceAll);
  } catch (const std::exception& e) {
    return Err("msgpack decode error: %s", std::string(e.what()));
  }
}

Result<std::string> Codec::EncodeRow(const RecordDesc& r, const void* rec) {
  buf_.clear();
  Encoder enc(buf_, opts_);
  if (auto res = enc.Record(r, rec, true); !res) return Unexpected(res.error());
  return std::string(buf_.data(), buf_.size());
}

Result<void> Codec::DecodeRow(const RecordDesc& r, void* rec, std::string_view data) {
  r.type->clear(rec);
  auto o = Unpack(data);
  if (!o) return Unexpected(o.error());
  Decoder dec(opts_);
  auto out = dec.Record(r, rec, *o, true);
  clearSecrets_ = dec.clearSecrets;
  return out;
}

Result<std::string> Codec::Encode(const TypeDesc& t, const void* v) {
  buf_.clear();
  Encoder enc(buf_, opts_);
  if (auto res = enc.Value(t, v); !res) return Unexpected(res.error());
  return std::string(buf_.data(), buf_.size());
}

Result<void> Codec::Decode(const TypeDesc& t, void* v, std::string_view data) {
  auto o = Unpack(data);
  if (!o) return Unexpected(o.error());
  Decoder dec(opts_);
  return dec.Value(t, v, *o);
}

Result<std::string> Codec::EncodeUntyped(const nlohmann::json& v) {
  buf_.clear();
  Encoder enc(buf_, opts_);
  if (auto res = enc.Untyped(v); !res) return Unexpected(res.error());
  return std::string(buf_.data(), buf_.size());
}

Result<nlohmann::json> Codec::DecodeUntyped(std::string_view data) {
  auto o = Unpack(data);
  if (!o) return Unexpected(o.error());
  Decoder dec(opts_);
  return dec.Untyped(*o);
}

}  // namespace nw::record
