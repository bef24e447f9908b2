#pragma once
// The database handle and its transactions.
//
//   auto db = nw::database::DB::Open(path);
//   auto tx = db->Begin(true);          // write: waits for the writer lock
//   tx->Exec("...", {arg1, arg2});
//   tx->Commit();                       // or Rollback; a Tx dropped
//                                       // unfinished is rolled back
//
// Write transactions are serialised by one writer lock per handle; read
// transactions run beside them on connections of their own and see the
// snapshot of their first read (write-ahead log). Every open transaction is
// entered in a registry that the resource watchdog asks for transactions that
// stay open too long.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/database/fragment.hpp"
#include "storage/database/sqlite.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/sync.hpp"
#include "util/timeutil.hpp"

namespace nw::database {

// "can't do write in read tx": a write was asked of a read transaction.
extern const Error ErrWriteInReadTx;
// "value not found": a key or row asked for is absent.
extern const Error ErrValueNotFound;
// A statement on a transaction that has already ended.
extern const Error ErrTxDone;
// QueryRow found no row.
extern const Error ErrNoRows;

// The SQL function ip2int: the dotted IPv4 address as a number
// (a*16777216 + b*65536 + c*256 + d). Parts may carry a sign and leading
// zeros, as long as each is 0..255. Anything else gives no number.
std::optional<int64_t> IP2Int(std::string_view s);

// One open transaction in the registry (field names are its JSON keys).
struct TxEntry {
  bool WriteLock = false;
  std::string CallerSkip3;  // the caller of the code that called Begin
  std::string CallerSkip2;  // the code that called Begin
  TimePoint Time;           // UTC, when the entry was made
};
using TxMap = std::map<uint64_t, TxEntry>;

// Transactions older than this are reported by TxRunningLong.
inline constexpr std::chrono::seconds kTxRunningLongLimit{900};

// The largest age of the entries strictly older than the limit (900 s), or 0.
Nanos LongestTxDurationOverLimit(const TxMap& m, TimePoint now);

// The paging clause of the task queries. With no limit and an offset, the
// clause carries "LIMIT -1" because SQLite refuses a bare OFFSET.
std::string FormatLimitOffset(int64_t limit, int64_t offset);

// A time kept in a text column: RFC 3339 in UTC with whole seconds; the
// zero time (TimePoint{}) is stored as NULL.
struct NullTime {
  TimePoint Time{};

  Value ToValue() const;
  // NULL gives the zero time, text is read as RFC 3339 (a text that does not
  // read gives the zero time and no error), any other type fails and leaves
  // the time unchanged.
  Result<void> Scan(const Value& v);
};

// One row of the after-time read: the serialized record and its mark.
struct QueryRecord {
  std::string Data;
  bool Deleted = false;
};

// Serialized records by key, and the keys in the order of the query.
struct KeyedRows {
  std::map<std::string, std::string> Rows;
  std::vector<std::string> Order;
};

class DB;

// A held connection of the pool; given back when destroyed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& o) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back; a connection left inside a transaction is
  // closed instead of kept.
  Result<void> Close();

 private:
  friend class DB;
  PooledConn(std::shared_ptr<DB> db, std::unique_ptr<Conn> c) : db_(std::move(db)), conn_(std::move(c)) {}
  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;
};

class Tx;

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens the pool on the database file and makes its first connection.
  // Every connection gets a busy time-out of 5000 ms, the write-ahead log,
  // locking mode NORMAL, synchronous NORMAL and the SQL function ip2int.
  static Result<std::shared_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the idle connections; connections still held close when they
  // are given back.
  Result<void> Close() NW_EXCLUDES(poolMu_);
  const std::string& Path() const { return path_; }

  // Starts a transaction on a connection of its own; a write transaction
  // first takes the writer lock, waiting as long as it takes. `caller` is
  // the code that calls Begin; `outer`, when known, its caller.
  Result<Tx> Begin(bool write, std::source_location caller = std::source_location::current(),
                   std::optional<std::source_location> outer = std::nullopt);
  Tx MustBegin(bool write, std::source_location caller = std::source_location::current(),
               std::optional<std::source_location> outer = std::nullopt);

  // A connection of the pool with no lock and no registry entry.
  Result<PooledConn> RawConn();

  // Statements run directly on the handle, on any pool connection, outside
  // any transaction.
  Result<void> Exec(std::string_view sql, std::initializer_list<Value> args = {});
  Result<std::vector<Value>> Query(std::string_view sql, std::initializer_list<Value> args = {});

  // The longest age of the open transactions older than 900 s, and whether
  // there is one.
  std::pair<Nanos, bool> TxRunningLong() const NW_EXCLUDES(txMapLock_);
  // The registry as JSON: {"1":{"WriteLock":..,"CallerSkip3":..,
  // "CallerSkip2":..,"Time":..},...}.
  Result<std::string> TxMapDump() const NW_EXCLUDES(txMapLock_);
  TxMap TxMapCopy() const NW_EXCLUDES(txMapLock_);

  // Runs `f` with every connection of the pool closed and no new one made
  // meanwhile; fails when a connection is held (an open transaction).
  Result<void> WithoutConnections(const std::function<Result<void>()>& f) NW_EXCLUDES(poolMu_);

  // --- schema, version and maintenance (schema.cpp, open.cpp) ---------------

  // Gives a new database file its fixed tables; on a file with tables but
  // without a version, stores the program's schema version.
  Result<void> Initialize();
  // Checkpoints the write-ahead log (a failure raises), then vacuums when
  // enough of the file is free (a failure is logged).
  void PerformStartupMaintenance();
  Result<void> Checkpoint();
  Result<void> VacuumIfNeeded();
  // Rewrites the file compactly through a copy made by VACUUM INTO. Every
  // connection of this handle is closed first and none is made until the
  // copy has replaced the file; any failure leaves the file as it was.
  Result<void> Vacuum();
  // Page size times page count; 0 when a read fails.
  uint64_t Size();
  Result<int64_t> JournalSizeLimit();
  Result<int64_t> WALAutoCheckpoint();
  Result<int64_t> QueryIntPragma(std::string_view name);
  Result<uint64_t> PageSize();
  Result<uint64_t> PageCount();

  // Pool figures, for tests and the status line.
  size_t IdleConnections() const NW_EXCLUDES(poolMu_);
  size_t OpenConnections() const NW_EXCLUDES(poolMu_);

  static constexpr size_t kMaxIdle = 2;

 private:
  friend class PooledConn;
  friend class Tx;
  explicit DB(std::string path) : path_(std::move(path)) {}
  Result<std::unique_ptr<Conn>> NewConn();
  Result<PooledConn> Acquire() NW_EXCLUDES(poolMu_);
  Result<void> Release(std::unique_ptr<Conn> c) NW_EXCLUDES(poolMu_);

  // The writer lock is held from Begin to the end of a write transaction,
  // which may end on another thread than it began: a flag under writeMu_,
  // not a mutex held across calls.
  void LockWriter() NW_EXCLUDES(writeMu_);
  void UnlockWriter() NW_EXCLUDES(writeMu_);
  uint64_t Register(TxEntry e) NW_EXCLUDES(txMapLock_);
  void Unregister(uint64_t n) NW_EXCLUDES(txMapLock_);

  const std::string path_;

  mutable Mutex poolMu_;
  CondVar poolCv_;  // a connection came back, or the pool opened or closed
  std::vector<std::unique_ptr<Conn>> idle_ NW_GUARDED_BY(poolMu_);
  size_t open_ NW_GUARDED_BY(poolMu_) = 0;
  bool closed_ NW_GUARDED_BY(poolMu_) = false;
  bool exclusive_ NW_GUARDED_BY(poolMu_) = false;

  Mutex writeMu_;
  CondVar writeCv_;  // the writer lock came free
  bool writeHeld_ NW_GUARDED_BY(writeMu_) = false;

  mutable Mutex txMapLock_;
  TxMap txMap_ NW_GUARDED_BY(txMapLock_);
  uint64_t txMapIndex_ NW_GUARDED_BY(txMapLock_) = 0;
};

// One transaction. Move-only; belongs to one thread at a time.
class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back a transaction that was never ended.
  ~Tx();

  // Commit and Rollback end the transaction whatever happens; once ended,
  // both are no-ops that succeed. `committed`, when given, runs once the
  // COMMIT has succeeded and before the writer lock is released: what it
  // begins there follows the order of the commits (the event store takes
  // its publishing turn in it).
  Result<void> Commit(const std::function<void()>& committed = {});
  Result<void> Rollback();
  void MustCommit();
  void MustRollback();

  // Runs a statement in a write transaction; ErrWriteInReadTx in a read one.
  Result<void> Exec(std::string_view sql, std::span<const Value> args = {});
  Result<void> Exec(std::string_view sql, std::initializer_list<Value> args) {
    return Exec(sql, std::span<const Value>(args.begin(), args.size()));
  }
  // The single column of every row.
  Result<std::vector<Value>> Query(std::string_view sql, std::span<const Value> args = {});
  Result<std::vector<Value>> Query(std::string_view sql, std::initializer_list<Value> args) {
    return Query(sql, std::span<const Value>(args.begin(), args.size()));
  }
  // The single column of the first row; ErrNoRows when there is none.
  Result<Value> QueryRow(std::string_view sql, std::initializer_list<Value> args = {});
  // An open cursor; it must be closed before the transaction ends.
  Result<Rows> QueryRows(std::string_view sql, std::span<const Value> args = {});
  Result<Rows> QueryRows(std::string_view sql, std::initializer_list<Value> args) {
    return QueryRows(sql, std::span<const Value>(args.begin(), args.size()));
  }

  bool IsWrite() const { return writeTX_; }
  bool Finished() const { return finished_.load(); }
  // The start of the transaction in UTC, whole seconds.
  TimePoint Now() const { return now_; }
  DB& Parent() const { return *parent_; }

  // --- key/value table and user events -------------------------------------
  Result<std::string> GetValue(std::string_view key);
  Result<void> SetValue(std::string_view key, std::string_view value);
  Result<void> DeleteValue(std::string_view key);
  Result<void> InsertUserEvent(std::string_view userID, std::string_view operation, TimePoint t,
                               std::string_view data);
  // Rows of (rowid, user_id, user_operation, timestamp, data), newest first.
  Result<Rows> AllUserEvents();
  Result<void> DeleteUserEventsByID(const std::vector<int64_t>& ids);

  // --- entity rows: one table per stored record type (snapshot.cpp) --------
  // Table and column names are checked identifiers; the fragments are
  // checked SQL pieces whose "?" placeholders take `args` in order.

  // The serialized record and deleted mark of a row; ErrValueNotFound.
  Result<QueryRecord> GetSnapshot(std::string_view id, std::string_view table);
  // A cursor over the rows not marked deleted (columns: id and
  // serializedObj unless given, then the extra column). A negative limit
  // means none; an offset needs a limit.
  Result<Rows> GetCursorByType(std::string_view table, const std::vector<std::string>& columns, int64_t limit,
                               int64_t offset, const Fragment& extra, const Fragment& order, const Fragment& where,
                               std::span<const Value> args);
  Result<std::vector<std::string>> GetKeysByTypeWhere(std::string_view table, int64_t limit, int64_t offset,
                                                      const Fragment& order, const Fragment& where,
                                                      std::span<const Value> args);
  Result<std::vector<std::string>> GetKeysByType(std::string_view table);
  Result<KeyedRows> GetAllByType(std::string_view table, int64_t limit, int64_t offset, const Fragment& extra,
                                 const Fragment& order, const Fragment& where, std::span<const Value> args);
  Result<int64_t> CountWhere(std::string_view table, const Fragment& where, std::span<const Value> args);
  // Every row (deleted ones included) changed at or after `after`.
  Result<std::map<std::string, QueryRecord>> GetAllByTypeAndAfterTime(std::string_view table,
                                                                      std::optional<TimePoint> after);
  // The greatest key in text order, deleted rows included; "" when empty.
  Result<std::string> LatestID(std::string_view table);
  Result<int64_t> CountSnapshot(std::string_view table);
  Result<int64_t> PruneCount(std::string_view table, TimePoint before);
  Result<void> PruneByAge(std::string_view table, TimePoint before);
  // Deletes rows for good (no deleted mark): the oldest by `column`, then
  // by key, beyond the `keep` newest, at most `limit` of them. With
  // `spareLatestID` the row of the greatest key stays whatever its age (it
  // counts among the kept), so that automatic keys are never handed out
  // twice. Returns how many went.
  Result<int64_t> PurgeOldest(std::string_view table, std::string_view column, int64_t keep, int64_t limit,
                              bool spareLatestID);
  // Serialized records ordered by `column`, greatest first: skip, then take.
  Result<std::vector<std::string>> SkipTakeSnapshot(uint64_t skip, int64_t take, std::string_view table,
                                                    std::string_view column);
  // Inserts or updates one row; the index columns are the keys of `index`.
  Result<void> SaveSnapshot(std::string_view id, std::string_view table, std::string_view serialized,
                            const std::map<std::string, Value>& index, bool deleted, bool setLastUpdated);
  Result<void> DeleteSnapshot(std::string_view id, std::string_view table);

  // JSON values in the key/value table, for any type nlohmann::json can
  // convert.
  template <class T>
  Result<void> SetJSONValue(std::string_view key, const T& value);
  template <class T>
  Result<void> GetJSONValue(std::string_view key, T* target);

 private:
  friend class DB;
  Tx() = default;
  Result<void> CheckOpen() const;
  Result<void> End(Result<void> r, const char* verb);
  void Reset();

  std::shared_ptr<DB> parent_;
  PooledConn conn_;
  bool writeTX_ = false;
  std::atomic<bool> finished_{true};
  uint64_t entry_ = 0;
  TimePoint now_{};
};

template <class T>
Result<void> Tx::SetJSONValue(std::string_view key, const T& value) {
  std::string text;
  try {
    text = JSONText(nlohmann::json(value));
  } catch (const std::exception& e) {
    return Err("failed to encode value to json, %v", std::string(e.what()));
  }
  return SetValue(key, text);
}

template <class T>
Result<void> Tx::GetJSONValue(std::string_view key, T* target) {
  auto bytes = GetValue(key);
  if (!bytes) return Unexpected(bytes.error());
  try {
    nlohmann::json::parse(*bytes).get_to(*target);
  } catch (const std::exception& e) {
    return Err("failed to decode value to json, %v", std::string(e.what()));
  }
  return {};
}

}  // namespace nw::database
