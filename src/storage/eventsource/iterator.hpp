#pragma once
// The two result forms of the row reads: a cursor that decodes one row at a
// time, and an ordered map of decoded rows.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/fields.hpp"
#include "storage/database/sqlite.hpp"
#include "storage/eventsource/tables.hpp"

namespace nw::eventsource {

// A cursor over the rows of one record type. It lives inside the transaction
// that opened it; reading to the end closes it.
template <record::Record R>
class Iterator {
 public:
  Iterator(database::Rows rows, bool hasVirtualSortField, CodecPool* pool)
      : rows_(std::move(rows)), hasVirtualSortField_(hasVirtualSortField), pool_(pool) {}
  Iterator(Iterator&&) noexcept = default;
  Iterator& operator=(Iterator&&) noexcept = default;

  // Advances; false (and closed) when there is no further row.
  bool Next() { return rows_.Next(); }

  // The record of the current row; a failure is kept for Err.
  Result<R> Value() {
    if (!rows_.IsOpen()) return Keep(Error("sql: Rows are closed"));
    std::string data = rows_.Text(1);
    auto codec = pool_->Get();
    R out{};
    if (auto r = codec->DecodeRow(record::DescribeRecord<R>(), &out, data); !r) return Keep(r.error());
    return out;
  }

  // The kept failure, else the cursor's.
  Result<void> Err() const {
    if (err_) return Unexpected(*err_);
    return rows_.Err();
  }

  struct Step {
    bool more = false;
    std::optional<R> value;
    std::optional<Error> err;
  };
  // The next record. `more` is false once the rows are exhausted, also after
  // a row that failed to decode, so a loop on `more` always ends; a row that
  // fails gives more = true and its error, and the next row decodes again.
  Step NextValue() {
    if (!Next()) {
      Step s;
      if (auto e = rows_.Err(); !e) s.err = e.error();
      return s;
    }
    Step s;
    s.more = true;
    auto v = Value();
    if (v)
      s.value = std::move(*v);
    else
      s.err = v.error();
    return s;
  }

  Result<void> Close() { return rows_.Close(); }
  bool HasVirtualSortField() const { return hasVirtualSortField_; }

 private:
  unexpected<Error> Keep(Error e) {
    if (!err_) err_ = e;
    return Unexpected(std::move(e));
  }
  database::Rows rows_;
  bool hasVirtualSortField_ = false;
  CodecPool* pool_ = nullptr;
  std::optional<Error> err_;
};

// Decoded rows by key, with the keys in query order. A finished value.
template <class R>
class OrderedMap {
 public:
  const std::map<std::string, R>& Map() const { return mapz_; }
  const std::vector<std::string>& Order() const { return order_; }
  size_t Len() const { return order_.size(); }

  void Add(std::string key, R value) {
    if (mapz_.emplace(key, std::move(value)).second) order_.push_back(std::move(key));
  }

  // A step function: each call gives the next key and its record, in query
  // order; after the last key, an empty key and no record.
  class Cursor {
   public:
    explicit Cursor(const OrderedMap* m) : m_(m) {}
    struct Item {
      std::string key;
      const R* record = nullptr;
      explicit operator bool() const { return record != nullptr; }
    };
    Item operator()() {
      if (i_ >= m_->order_.size()) return {};
      const std::string& k = m_->order_[i_++];
      return {k, &m_->mapz_.at(k)};
    }

   private:
    const OrderedMap* m_;
    size_t i_ = 0;
  };
  Cursor Iterate() const { return Cursor(this); }

  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

 private:
  std::map<std::string, R> mapz_;
  std::vector<std::string> order_;
};

}  // namespace nw::eventsource
