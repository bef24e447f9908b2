#pragma once
// Canonical MessagePack forms of described values.
//
// Output is canonical: map keys in the byte order of their encoded form at
// every level, the smallest form of every number (signed integers as fixint
// or the smallest of int8..int64, unsigned ones as fixint or the smallest of
// uint8..uint64), str/bin/ext types of the newer specification, time points
// as the timestamp extension (type -1) in UTC in its 32-, 64- or 96-bit form,
// the zero time point (TimePoint{}) and absent values as nil.
//
// A stored record is a map of every top-level field under its declared name;
// a nested record is a map of its fields under their nested keys, without the
// skipped fields and without the omit-empty fields that are empty. Decoding
// matches keys to fields the same way, ignores unknown keys, and leaves a
// field absent for nil.
//
// Secret fields are sealed when a Sealer is given: the plain encoding of the
// value goes into an extension of type kSealedExtType. A plain value (written
// before the field was secret) still decodes; a sealed one that cannot be
// opened decodes as absent.

#include <cstdint>
#include <string>
#include <string_view>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "record/fields.hpp"
#include "util/error.hpp"

namespace nw::record {

inline constexpr int8_t kSealedExtType = 83;

class Sealer {
 public:
  virtual ~Sealer() = default;
  // `context` names the field; it is bound to the sealed bytes.
  virtual Result<std::string> Seal(std::string_view plain, std::string_view context) = 0;
  virtual Result<std::string> Open(std::string_view sealed, std::string_view context) = 0;
  // Told of every sealed value that could not be opened (it reads as absent).
  virtual void OpenFailed(std::string_view context, const Error& e) = 0;
};

struct CodecOptions {
  Sealer* sealer = nullptr;
};

// One encoder and decoder with buffers of its own, reused from call to call.
// Serves one thread at a time.
class Codec {
 public:
  explicit Codec(CodecOptions opts = {}) : opts_(opts) {}

  // The stored form of a record.
  Result<std::string> EncodeRow(const RecordDesc& r, const void* rec);
  // Resets the record, then fills it from its stored form.
  Result<void> DecodeRow(const RecordDesc& r, void* rec, std::string_view data);
  // How many secret fields the last DecodeRow found stored in the clear
  // (written before the field was a secret).
  size_t ClearSecrets() const { return clearSecrets_; }

  // Any described value (records in their nested form).
  Result<std::string> Encode(const TypeDesc& t, const void* v);
  Result<void> Decode(const TypeDesc& t, void* v, std::string_view data);

  // Untyped data: maps decode to objects with text keys.
  Result<std::string> EncodeUntyped(const nlohmann::json& v);
  Result<nlohmann::json> DecodeUntyped(std::string_view data);

  template <Record R>
  Result<std::string> EncodeRow(const R& rec) {
    return EncodeRow(DescribeRecord<R>(), &rec);
  }
  template <Record R>
  Result<R> DecodeRow(std::string_view data) {
    R out{};
    if (auto r = DecodeRow(DescribeRecord<R>(), &out, data); !r) return Unexpected(r.error());
    return out;
  }

  void SetOptions(CodecOptions opts) { opts_ = opts; }

 private:
  Result<msgpack::object> Unpack(std::string_view data);
  CodecOptions opts_;
  size_t clearSecrets_ = 0;
  msgpack::sbuffer buf_;
  msgpack::zone zone_;
};

// Encoding helpers for other writers of MessagePack.
void PackInt(msgpack::sbuffer& buf, int64_t v);
void PackTime(msgpack::packer<msgpack::sbuffer>& pk, TimePoint t);

}  // namespace nw::record
