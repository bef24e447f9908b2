#pragma once
// The event store: the one gateway through which stored records are read and
// written, and through which their changes reach observers.
//
//   auto store = nw::eventsource::Handler::New(db);
//   store->MustAddEntityType<Device>();
//   auto events = store->ObserveRealtime<Device>();
//
//   auto tx = store->MustBegin(true);
//   tx.MustPut(device);              // merge: absent fields keep their value
//   tx.MustCommit();                 // then the change events are published
//
// Writes count versions (stored + 1), skip records that did not change,
// enforce mandatory fields and, in the optimistic forms, the version the
// caller read. Every committed change is published in commit order, first to
// the observers of its type, then to the observers of all types; blocks of
// two commits never interleave, and no observer can hold the publisher up.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "eventstat/eventstat.hpp"
#include "observable/observable.hpp"
#include "record/msgpack.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/event.hpp"
#include "storage/eventsource/iterator.hpp"
#include "storage/eventsource/tables.hpp"
#include "storage/eventsource/typeinfo.hpp"
#include "util/clock.hpp"
#include "util/sync.hpp"

namespace nw::eventsource {

// "ErrNotFound": no row, or a row marked deleted.
extern const Error ErrNotFound;
// "optimistic lock error": the record changed since the caller read it.
extern const Error ErrOptimisticLock;

// The one derived type whose changes are written and counted but never
// published.
inline constexpr std::string_view kUnpublishedTypeName = "DevicePolicyConnectionSending";

using EventStream = observable::Stream<Event>;
using Args = std::vector<database::Value>;

class Transaction;

// One record handed to the write path.
struct WriteItem {
  const record::RecordDesc* desc = nullptr;
  std::shared_ptr<const void> owned;  // keeps `rec` alive when the item owns it
  const void* rec = nullptr;
  bool del = false;
  // A row derived from another record of the call (expansion hook): it
  // carries no version of its own, so the optimistic check leaves it alone.
  bool derived = false;

  template <record::Record R>
  static WriteItem Of(const R& r, bool del = false) {
    return WriteItem{&record::DescribeRecord<R>(), nullptr, &r, del};
  }
  template <record::Record R>
  static WriteItem Owned(R r, bool del = false) {
    auto p = std::make_shared<const R>(std::move(r));
    return WriteItem{&record::DescribeRecord<R>(), p, p.get(), del};
  }
};

// Called for every record of its type that a write operation is given: the
// records it returns (of registered types, with their own delete flags) are
// written right after it, with the same mode. Used for rows derived from a
// record.
using ExpansionHook = std::function<Result<std::vector<WriteItem>>(Transaction& tx, const WriteItem& item)>;

// One row of ValueMapAll and ValueMapAllAfter.
template <class R>
struct ValueMapAllEntity {
  bool Deleted = false;
  R Entity{};
  std::string VersionField;
  std::vector<std::string> LocalFields;  // GDPR or local fields, "Outer/Inner" for followed ones
};

struct EntityType {
  TableType table;
  std::unique_ptr<observable::Property<Event>> eventsProperty;
  ExpansionHook expand;
  std::vector<std::string> localFields;
  std::set<std::string> columns;  // the names SQL fragments may use
  RecordRef zero;                 // a zero record of the type
  const std::string& Name() const { return table.name; }
  const TypeInfo& attributes() const { return table.info; }
};

struct HandlerOptions {
  // Seals secret fields; by default a key file beside the database file.
  std::shared_ptr<record::Sealer> sealer;
  // The clock of the statistics' minutes and of the events' time stamps.
  TimeSourcePtr Time = SystemTime();
  // How far an observer may fall behind before it is reported.
  uint64_t ObserverLagLimit = observable::Property<Event>::kDefaultLagLimit;
};

class Handler {
 public:
  using Options = HandlerOptions;

  static std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, Options opts = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers a stored type: reads its type information and sets up its
  // table. Raises on a refused declaration or a failed set-up. Registering
  // again replaces the entry, with a fresh event stream.
  template <class R>
  void MustAddEntityType(ExpansionHook expand = {}) {
    MustAddEntityType(record::Describe<R>(), std::move(expand));
  }
  void MustAddEntityType(const record::TypeDesc& sample, ExpansionHook expand = {});

  // The events of one registered type, from now on.
  template <record::Record R>
  EventStream ObserveRealtime() {
    return ObserveRealtime(&record::Describe<R>());
  }
  // `sample` null: the events of every type. Raises for an unregistered type.
  EventStream ObserveRealtime(const record::TypeDesc* sample);
  EventStream ObserveRealtime() { return ObserveRealtime(nullptr); }

  Result<Transaction> Begin(bool write, std::source_location caller = std::source_location::current());
  Transaction MustBegin(bool write, std::source_location caller = std::source_location::current());

  // A merging write with the version check in a transaction of its own.
  Result<void> PutOptimistic(std::vector<WriteItem> items);
  template <record::Record... R>
  Result<void> PutOptimistic(const R&... records) {
    return PutOptimistic(std::vector<WriteItem>{WriteItem::Of(records)...});
  }

  // Starts the store's background work: the minute shifts of its
  // statistics, until `ctx` ends or Stop. A store that is not started still
  // counts.
  void Start(const Context& ctx);
  void Stop();

  Result<void> EnsureSnapshotTableIsRemoved();
  Result<void> Close();
  // The written-record counts "%d:%d:%d" of the last 1, 5 and 15 minutes.
  std::string LoadString() const { return statistics_->LoadString(); }
  eventstat::EventStatistics& Statistics() { return *statistics_; }

  database::DB& DB() { return *db_; }
  // The sealer of secret fields, shared with other stores of secrets.
  const std::shared_ptr<record::Sealer>& Sealer() const { return sealer_; }
  CodecPool& Codecs() { return *codecs_; }
  // The registered type of a record type; null when not registered.
  const EntityType* Entity(const record::RecordDesc* desc) const NW_EXCLUDES(registryMu_);

 private:
  friend class Transaction;
  Handler() = default;
  // Appends the events to the observers' streams; called in the commit's
  // publishing turn. The lag reports are made by the caller once it has let
  // go of the turn.
  observable::LagReports Publish(const std::vector<std::vector<std::pair<Event, const EntityType*>>>& steps);

  // The order in which committed transactions publish: a commit takes its
  // turn while it still holds the writer lock and publishes when the turns
  // before it are done, so observers see commits in commit order while the
  // next writer already works.
  class PublishTurns {
   public:
    class Turn {
     public:
      explicit Turn(PublishTurns& t) : turns_(t), n_(t.Take()) {}
      Turn(const Turn&) = delete;
      Turn& operator=(const Turn&) = delete;
      // Ends the turn, letting the next one publish (also when publishing
      // raised).
      ~Turn() { turns_.Done(); }
      void Wait() { turns_.WaitFor(n_); }

     private:
      PublishTurns& turns_;
      uint64_t n_;
    };

   private:
    uint64_t Take() NW_EXCLUDES(mu_);
    void WaitFor(uint64_t n) NW_EXCLUDES(mu_);
    void Done() NW_EXCLUDES(mu_);
    Mutex mu_;
    CondVar cv_;
    uint64_t next_ NW_GUARDED_BY(mu_) = 0;
    uint64_t serving_ NW_GUARDED_BY(mu_) = 0;
  };

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<record::Sealer> sealer_;
  std::unique_ptr<CodecPool> codecs_;
  mutable Mutex registryMu_;
  std::map<const record::RecordDesc*, std::shared_ptr<EntityType>> entityMap_ NW_GUARDED_BY(registryMu_);
  uint64_t lagLimit_ = observable::Property<Event>::kDefaultLagLimit;
  // Stamps the change events.
  TimeSourcePtr time_;
  std::unique_ptr<observable::Property<Event>> eventsProperty_;  // of all stored types
  PublishTurns publishTurns_;
  std::shared_ptr<eventstat::EventStatistics> statistics_;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  // --- writes -------------------------------------------------------------
  enum class Mode { Merge, Remove, Replace, MergeOptimistic };
  Result<void> Write(std::vector<WriteItem> items, Mode mode);

  template <record::Record... R>
  Result<void> Put(const R&... records) {
    return Write({WriteItem::Of(records)...}, Mode::Merge);
  }
  template <record::Record R>
  Result<void> PutAll(std::span<const R> records) {
    std::vector<WriteItem> items;
    for (const auto& r : records) items.push_back(WriteItem::Of(r));
    return Write(std::move(items), Mode::Merge);
  }
  template <record::Record... R>
  void MustPut(const R&... records) {
    Must(Put(records...));
  }
  template <record::Record... R>
  Result<void> Remove(const R&... records) {
    return Write({WriteItem::Of(records, true)...}, Mode::Remove);
  }
  template <record::Record... R>
  void MustRemove(const R&... records) {
    Must(Remove(records...));
  }
  template <record::Record... R>
  Result<void> ReplaceOptimistic(const R&... records) {
    return Write({WriteItem::Of(records)...}, Mode::Replace);
  }

  // --- reads --------------------------------------------------------------
  // ErrNotFound when there is no row or it is marked deleted; the target is
  // then left as it was.
  template <record::Record R>
  Result<void> Get(std::string_view key, R* target) {
    R out{};
    auto r = GetInto(record::DescribeRecord<R>(), key, &out);
    if (r) *target = std::move(out);
    return r;
  }
  template <record::Record R>
  void MustGet(std::string_view key, R* target) {
    Must(Get(key, target));
  }
  template <record::Record R>
  bool TryGet(std::string_view key, R* target) {
    return static_cast<bool>(Get(key, target));
  }
  template <record::Record R>
  Result<bool> Exists(std::string_view key) {
    return ExistsCore(record::DescribeRecord<R>(), key);
  }
  template <record::Record R>
  bool MustExist(std::string_view key) {
    return Must(Exists<R>(key));
  }
  template <record::Record R>
  Result<std::vector<std::string>> Keys() {
    auto e = Lookup(record::DescribeRecord<R>());
    if (!e) return Unexpected(e.error());
    return tx_.GetKeysByType((*e)->Name());
  }
  template <record::Record R>
  std::vector<std::string> MustKeysWhere(int64_t limit, int64_t offset, std::string_view order, std::string_view where,
                                         Args args = {}) {
    return Must(KeysWhere(record::DescribeRecord<R>(), limit, offset, order, where, args));
  }
  template <record::Record R>
  Result<std::map<std::string, R>> ValueMap() {
    auto m = ValueMapWhere<R>(-1, -1, "", "", "", {});
    if (!m) return Unexpected(m.error());
    return m->Map();
  }
  template <record::Record R>
  std::map<std::string, R> MustValueMap() {
    return Must(ValueMap<R>());
  }
  template <record::Record R>
  Result<OrderedMap<R>> ValueMapWhere(int64_t limit, int64_t offset, std::string_view extraSort, std::string_view order,
                                      std::string_view where, Args args = {});
  template <record::Record R>
  OrderedMap<R> MustValueMapWhere(int64_t limit, int64_t offset, std::string_view extraSort, std::string_view order,
                                  std::string_view where, Args args = {}) {
    return Must(ValueMapWhere<R>(limit, offset, extraSort, order, where, std::move(args)));
  }
  template <record::Record R>
  Result<std::map<std::string, ValueMapAllEntity<R>>> ValueMapAll() {
    return ValueMapAllCore<R>(std::nullopt);
  }
  template <record::Record R>
  Result<std::map<std::string, ValueMapAllEntity<R>>> ValueMapAllAfter(TimePoint t) {
    return ValueMapAllCore<R>(t);
  }
  template <record::Record R>
  Result<int64_t> CountWhere(std::string_view where, Args args = {}) {
    return CountWhereCore(record::DescribeRecord<R>(), where, args);
  }
  template <record::Record R>
  int64_t MustCountWhere(std::string_view where, Args args = {}) {
    return Must(CountWhere<R>(where, std::move(args)));
  }
  // Every row, deleted ones included; raises on any error.
  template <record::Record R>
  int64_t Count() {
    return Must(CountCore(record::DescribeRecord<R>()));
  }
  // Rows ordered by `column`, greatest first: `skip` left out, at most `take`.
  template <record::Record R>
  Result<std::vector<R>> SkipAndTake(uint64_t skip, int64_t take, std::string_view column);
  // Seals in place the secret fields of rows that were stored in the clear
  // (before the field was a secret): the row is written again as it reads,
  // with its version and change time, and no change event. Returns how many
  // rows were written.
  template <record::Record R>
  Result<size_t> SealClearSecrets() {
    return SealClearSecretsCore(record::DescribeRecord<R>());
  }
  // Deletes the rows changed before `t`, unless that would empty the table.
  template <record::Record R>
  Result<void> PruneByAge(TimePoint t) {
    return PruneByAgeCore(record::DescribeRecord<R>(), t);
  }
  // Retention of a local-only type, one that never leaves this machine (the
  // cloud's entity upload does not send it): deletes for good, with no
  // deleted mark and no change event, the oldest rows by the index column
  // `column` (then by key) beyond the `keep` newest, at most `limit` in this
  // transaction; returns how many went. Of an automatic-key type the row
  // with the greatest key always stays, so keys are never handed out twice.
  // Never use it on a type whose changes the cloud mirrors: a purged row
  // would stay in the cloud for ever.
  template <record::Record R>
  Result<int64_t> PurgeOldest(std::string_view column, int64_t keep, int64_t limit) {
    return PurgeOldestCore(record::DescribeRecord<R>(), column, keep, limit);
  }
  template <record::Record R>
  Result<Iterator<R>> IterateWhere(int64_t limit, int64_t offset, std::string_view extra, std::string_view order,
                                   std::string_view where, Args args = {}) {
    auto rows = CursorCore(record::DescribeRecord<R>(), limit, offset, extra, order, where, args);
    if (!rows) return Unexpected(rows.error());
    return Iterator<R>(std::move(*rows), !extra.empty(), &parent_->Codecs());
  }
  template <record::Record R>
  Iterator<R> MustIterateWhere(int64_t limit, int64_t offset, std::string_view extra, std::string_view order,
                               std::string_view where, Args args = {}) {
    return Must(IterateWhere<R>(limit, offset, extra, order, where, std::move(args)));
  }
  template <record::Record R>
  Result<Iterator<R>> Iterate() {
    return IterateWhere<R>(-1, -1, "", "", "");
  }
  template <record::Record R>
  Iterator<R> MustIterate() {
    return Must(Iterate<R>());
  }

  // --- ending -------------------------------------------------------------
  // Commits, then publishes the transaction's events as one block.
  Result<void> Commit();
  void MustCommit() { Must(Commit()); }
  // Succeeds at once after a successful commit; otherwise rolls back and
  // drops the events.
  Result<void> Rollback();
  void MustRollback() { Must(Rollback()); }

  database::Tx& GetDBTransaction() { return tx_; }
  Handler& Parent() { return *parent_; }

 private:
  friend class Handler;
  Transaction(Handler* parent, database::Tx tx) : parent_(parent), tx_(std::move(tx)) {}
  using CommittedObj = std::pair<Event, const EntityType*>;

  Result<const EntityType*> Lookup(const record::RecordDesc& d) const;
  Result<void> GetInto(const record::RecordDesc& d, std::string_view key, void* target);
  Result<bool> ExistsCore(const record::RecordDesc& d, std::string_view key);
  Result<std::vector<std::string>> KeysWhere(const record::RecordDesc& d, int64_t limit, int64_t offset,
                                             std::string_view order, std::string_view where, const Args& args);
  Result<database::KeyedRows> AllCore(const record::RecordDesc& d, int64_t limit, int64_t offset,
                                      std::string_view extra, std::string_view order, std::string_view where,
                                      const Args& args);
  Result<database::Rows> CursorCore(const record::RecordDesc& d, int64_t limit, int64_t offset,
                                    std::string_view extra, std::string_view order, std::string_view where,
                                    const Args& args);
  Result<int64_t> CountWhereCore(const record::RecordDesc& d, std::string_view where, const Args& args);
  Result<int64_t> CountCore(const record::RecordDesc& d);
  Result<void> PruneByAgeCore(const record::RecordDesc& d, TimePoint t);
  Result<int64_t> PurgeOldestCore(const record::RecordDesc& d, std::string_view column, int64_t keep, int64_t limit);
  Result<std::map<std::string, database::QueryRecord>> AllAfterCore(const record::RecordDesc& d,
                                                                     std::optional<TimePoint> t, const EntityType** e);
  Result<std::vector<std::string>> SkipTakeCore(const record::RecordDesc& d, uint64_t skip, int64_t take,
                                                std::string_view column);
  Result<void> Decode(const record::RecordDesc& d, std::string_view data, void* target);
  Result<size_t> SealClearSecretsCore(const record::RecordDesc& d);
  Result<void> WriteOne(const WriteItem& item, Mode mode, std::vector<CommittedObj>& step);

  template <record::Record R>
  Result<std::map<std::string, ValueMapAllEntity<R>>> ValueMapAllCore(std::optional<TimePoint> t);

  Handler* parent_ = nullptr;
  database::Tx tx_;
  std::vector<std::vector<CommittedObj>> sendFuncs_;
  bool isCommitted_ = false;
};

// The text of the %T verb for a record reference ("*Device").
std::string PointerTypeName(const record::RecordDesc& d);

template <record::Record R>
Result<OrderedMap<R>> Transaction::ValueMapWhere(int64_t limit, int64_t offset, std::string_view extraSort,
                                                 std::string_view order, std::string_view where, Args args) {
  const auto& d = record::DescribeRecord<R>();
  auto rows = AllCore(d, limit, offset, extraSort, order, where, args);
  if (!rows) return Unexpected(rows.error());
  OrderedMap<R> out;
  auto codec = parent_->Codecs().Get();
  for (const auto& key : rows->Order) {
    R rec{};
    if (auto r = codec->DecodeRow(d, &rec, rows->Rows.at(key)); !r)
      return Err("could not unmarshal the data while looking for value %s.%s. Error was: %v", PointerTypeName(d), key,
                 r.error());
    out.Add(key, std::move(rec));
  }
  return out;
}

template <record::Record R>
Result<std::map<std::string, ValueMapAllEntity<R>>> Transaction::ValueMapAllCore(std::optional<TimePoint> t) {
  const auto& d = record::DescribeRecord<R>();
  const EntityType* e = nullptr;
  auto rows = AllAfterCore(d, t, &e);
  if (!rows) return Unexpected(rows.error());
  std::map<std::string, ValueMapAllEntity<R>> out;
  auto codec = parent_->Codecs().Get();
  for (const auto& [key, row] : *rows) {
    ValueMapAllEntity<R> v;
    if (auto r = codec->DecodeRow(d, &v.Entity, row.Data); !r) return Unexpected(r.error());
    v.Deleted = e->attributes().deletable && row.Deleted;
    v.VersionField = e->attributes().versionFieldName;
    v.LocalFields = e->localFields;
    out.emplace(key, std::move(v));
  }
  return out;
}

template <record::Record R>
Result<std::vector<R>> Transaction::SkipAndTake(uint64_t skip, int64_t take, std::string_view column) {
  const auto& d = record::DescribeRecord<R>();
  auto rows = SkipTakeCore(d, skip, take, column);
  if (!rows) return Unexpected(rows.error());
  std::vector<R> out;
  auto codec = parent_->Codecs().Get();
  for (const auto& data : *rows) {
    R rec{};
    if (auto r = codec->DecodeRow(d, &rec, data); !r)
      return Err("could not unmarshal snapshot value while getting by skip and take for value %s. Error was: %v",
                 PointerTypeName(d), r.error());
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace nw::eventsource
