#pragma once
// The table of each stored record type, the encoding of its rows, and the
// codec pool shared by every read and write of rows.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record/msgpack.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/typeinfo.hpp"
#include "util/sync.hpp"

namespace nw::eventsource {

// Idle codecs (at most 100) kept for reuse. Taking one never waits: an
// empty pool makes a new codec; one given back to a full pool is dropped.
class CodecPool {
 public:
  static constexpr size_t kCapacity = 100;
  explicit CodecPool(record::CodecOptions opts = {}) : opts_(opts) {}

  class Lease {
   public:
    Lease(CodecPool* pool, std::unique_ptr<record::Codec> c) : pool_(pool), c_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    ~Lease() {
      if (c_) pool_->Put(std::move(c_));
    }
    record::Codec* operator->() const { return c_.get(); }
    record::Codec& operator*() const { return *c_; }

   private:
    CodecPool* pool_;
    std::unique_ptr<record::Codec> c_;
  };

  Lease Get() NW_EXCLUDES(mu_);
  void Put(std::unique_ptr<record::Codec> c) NW_EXCLUDES(mu_);
  size_t Idle() const NW_EXCLUDES(mu_);
  const record::CodecOptions& Options() const { return opts_; }

 private:
  record::CodecOptions opts_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<record::Codec>> idle_ NW_GUARDED_BY(mu_);
};

// The pool for MessagePack data outside the stored records (user events).
CodecPool& DefaultCodecPool();

// The sort-key form of a number: one character of code 96 plus the digit
// count, then the digits ("a0", "a9", "b10", "c123"); text order is number
// order.
std::string EncNumSort(uint64_t n);
// Reads it back: "the string '%s' is not encoded correctly" for an empty
// text or a length character that does not match.
Result<uint64_t> DecNumSort(std::string_view s);

// A stored type as its table sees it.
struct TableType {
  std::string name;  // the record type's name, also the table name
  TypeInfo info;
  std::vector<IndexColumn> columns;
};
Result<TableType> MakeTableType(const TypeInfo& info);

// The value of an index or count column for a record. `strict` makes a
// name that does not resolve (a path through a list) an error, as the write
// path wants; otherwise it gives NULL, as the set-up's fill does.
Result<database::Value> ColumnValue(const TableType& t, const IndexColumn& c, const void* rec, bool strict);
// Every index and count column of a record.
Result<std::map<std::string, database::Value>> IndexValues(const TableType& t, const void* rec);

// A time index value: "2024-03-01 13:05:09.25+00:00", always in UTC so that
// text order is time order.
std::string TimeIndexText(TimePoint t);

// Makes the type's table match its type information: creates it (and takes
// over the type's rows of the legacy table) or adds and drops index columns.
// Runs on a connection and transaction of its own; all or nothing.
Result<void> EnsureCorrectDBModel(database::DB& db, const TableType& t, CodecPool& pool);

// Drops the legacy common table once it is empty.
Result<void> EnsureSnapshotTableIsRemoved(database::DB& db);

}  // namespace nw::eventsource
