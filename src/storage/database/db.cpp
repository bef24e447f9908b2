#include "storage/database/db.hpp"

#include <sqlite3.h>

#include <charconv>

#include "log/helpers.hpp"
#include "log/log.hpp"
#include "util/strings.hpp"

namespace nw::database {

const Error ErrWriteInReadTx = Error::Sentinel("can't do write in read tx");
const Error ErrValueNotFound = Error::Sentinel("value not found");
const Error ErrTxDone = Error::Sentinel("sql: transaction has already been committed or rolled back");
const Error ErrNoRows = Error::Sentinel("sql: no rows in result set");

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int64_t kJournalSizeLimit = 4194304;
constexpr int64_t kWALAutoCheckpoint = 1000;

void IP2IntFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int t = sqlite3_value_type(argv[0]);
  if (t != SQLITE_TEXT && t != SQLITE_BLOB) {
    sqlite3_result_null(ctx);
    return;
  }
  const char* p = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  auto v = IP2Int(std::string_view(p ? p : "", p ? static_cast<size_t>(n) : 0));
  // A host name or any other text that is not a dotted IPv4 address sorts
  // as NULL rather than failing the whole statement.
  if (v)
    sqlite3_result_int64(ctx, *v);
  else
    sqlite3_result_null(ctx);
}

std::string SetIntPragmaText(std::string_view name, int64_t value) { return Sprintf("PRAGMA %s=%d;", name, value); }

std::string CallerPosition(const std::optional<std::source_location>& loc) {
  if (!loc || loc->file_name()[0] == '\0') return "";
  return log::CallerText(*loc);
}

}  // namespace

std::optional<int64_t> IP2Int(std::string_view s) {
  int64_t parts[4];
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n == 4) return std::nullopt;
    auto v = ParseDecimal(part);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 4) return std::nullopt;
  return parts[0] * 16777216 + parts[1] * 65536 + parts[2] * 256 + parts[3];
}

Nanos LongestTxDurationOverLimit(const TxMap& m, TimePoint now) {
  Nanos longest{0};
  for (const auto& [n, e] : m) {
    Nanos age = std::chrono::duration_cast<Nanos>(now - e.Time);
    if (age > kTxRunningLongLimit && age > longest) longest = age;
  }
  return longest;
}

std::string FormatLimitOffset(int64_t limit, int64_t offset) {
  if (limit > 0 && offset > 0) return Sprintf("LIMIT %d OFFSET %d", limit, offset);
  if (limit > 0) return Sprintf("LIMIT %d", limit);
  if (offset > 0) return Sprintf("LIMIT -1 OFFSET %d", offset);
  return "";
}

Value NullTime::ToValue() const {
  if (Time == TimePoint{}) return Value();
  return Value(FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Time), true));
}

Result<void> NullTime::Scan(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: Time = TimePoint{}; return {};
    case Value::Type::Text:
    case Value::Type::Blob: {
      auto t = ParseRFC3339(v.Bytes());
      Time = t ? *t : TimePoint{};
      return {};
    }
    default: return Err("[NullTime/Scan]: cannot scan to time.Time: %s", v.TypeName());
  }
}

// --- PooledConn ----------------------------------------------------------------

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    (void)Close();  // giving a connection back cannot fail (Release always succeeds)
    db_ = std::move(o.db_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { (void)Close(); }

Result<void> PooledConn::Close() {
  if (!conn_) return {};
  auto db = std::move(db_);
  return db->Release(std::move(conn_));
}

// --- DB ------------------------------------------------------------------------

Result<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return Err("could not open sqlite3 database %v", Error("invalid data source name"));
  // The handle stands for the database file's error text, so that a later
  // rollback of an ended transaction is recognised by the log helper.
  log::SetTxDoneError(&ErrTxDone);
  std::shared_ptr<DB> db(new DB(path));
  auto c = db->Acquire();
  if (!c) {
    (void)db->Close();  // the ping's error is the one to report
    return Err("could not ping database %v", c.error());
  }
  return db;
}

DB::~DB() { (void)Close(); }

Result<void> DB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    MutexLock l(poolMu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  idle.clear();
  poolCv_.NotifyAll();
  return {};
}

Result<std::unique_ptr<Conn>> DB::NewConn() {
  auto c = Conn::Open(path_);
  if (!c) return Unexpected(c.error());
  Conn& conn = **c;
  sqlite3_busy_timeout(conn.Handle(), kBusyTimeoutMs);
  int rc = sqlite3_create_function_v2(conn.Handle(), "ip2int", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      &IP2IntFunc, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Unexpected(conn.LastError(rc));
  for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA locking_mode=NORMAL;", "PRAGMA synchronous=NORMAL;"}) {
    if (auto r = conn.Exec(pragma); !r) return Unexpected(r.error());
  }
  return std::move(*c);
}

Result<PooledConn> DB::Acquire() {
  {
    MutexLock l(poolMu_);
    poolCv_.Wait(poolMu_, [&]() NW_REQUIRES(poolMu_) { return !exclusive_ || closed_; });
    if (closed_) return Err("sql: database is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return PooledConn(shared_from_this(), std::move(c));
    }
    ++open_;
  }
  auto c = NewConn();
  if (!c) {
    MutexLock l(poolMu_);
    --open_;
    poolCv_.NotifyAll();
    return Unexpected(c.error());
  }
  return PooledConn(shared_from_this(), std::move(*c));
}

Result<void> DB::Release(std::unique_ptr<Conn> c) {
  // A connection must never go back to the pool inside a transaction.
  // A failed rollback is seen just below: the connection is closed, not pooled.
  if (c->InTransaction()) (void)c->Exec("ROLLBACK");
  bool keep = !c->InTransaction();
  std::unique_ptr<Conn> drop;
  {
    MutexLock l(poolMu_);
    if (keep && !closed_ && !exclusive_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(c));
    } else {
      drop = std::move(c);
      --open_;
    }
  }
  poolCv_.NotifyAll();
  return {};
}

Result<PooledConn> DB::RawConn() { return Acquire(); }

Result<void> DB::WithoutConnections(const std::function<Result<void>()>& f) {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    MutexLock l(poolMu_);
    poolCv_.Wait(poolMu_, [&]() NW_REQUIRES(poolMu_) { return !exclusive_; });
    if (closed_) return Err("sql: database is closed");
    if (open_ > idle_.size()) return Err("the database is in use by %d connections", open_ - idle_.size());
    exclusive_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  idle.clear();
  auto r = f();
  {
    MutexLock l(poolMu_);
    exclusive_ = false;
  }
  poolCv_.NotifyAll();
  return r;
}

size_t DB::IdleConnections() const {
  MutexLock l(poolMu_);
  return idle_.size();
}

size_t DB::OpenConnections() const {
  MutexLock l(poolMu_);
  return open_;
}

Result<void> DB::Exec(std::string_view sql, std::initializer_list<Value> args) {
  auto c = Acquire();
  if (!c) return Unexpected(c.error());
  return (*c)->Exec(sql, std::span<const Value>(args.begin(), args.size()));
}

Result<std::vector<Value>> DB::Query(std::string_view sql, std::initializer_list<Value> args) {
  auto c = Acquire();
  if (!c) return Unexpected(c.error());
  auto rows = (*c)->Query(sql, std::span<const Value>(args.begin(), args.size()));
  if (!rows) return Unexpected(rows.error());
  std::vector<Value> out;
  while (rows->Next()) out.push_back(rows->Column(0));
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return out;
}

void DB::LockWriter() {
  MutexLock l(writeMu_);
  writeCv_.Wait(writeMu_, [&]() NW_REQUIRES(writeMu_) { return !writeHeld_; });
  writeHeld_ = true;
}

void DB::UnlockWriter() {
  {
    MutexLock l(writeMu_);
    writeHeld_ = false;
  }
  writeCv_.NotifyOne();
}

uint64_t DB::Register(TxEntry e) {
  MutexLock l(txMapLock_);
  uint64_t n = ++txMapIndex_;
  txMap_.emplace(n, std::move(e));
  return n;
}

void DB::Unregister(uint64_t n) {
  MutexLock l(txMapLock_);
  txMap_.erase(n);
}

Result<Tx> DB::Begin(bool write, std::source_location caller, std::optional<std::source_location> outer) {
  if (write) LockWriter();
  auto fail = [&](const Error& e) -> Result<Tx> {
    if (write) UnlockWriter();
    return Unexpected(e);
  };
  auto conn = Acquire();
  if (!conn) return fail(conn.error());
  // Per-transaction settings: the write-ahead log is checkpointed once it
  // holds 1000 pages and cut back to 4 MiB when it is reset.
  static const std::string kPragmas[] = {SetIntPragmaText("journal_size_limit", kJournalSizeLimit),
                                         SetIntPragmaText("wal_autocheckpoint", kWALAutoCheckpoint)};
  for (const auto& pragma : kPragmas) {
    if (auto r = (*conn)->Exec(pragma); !r) return fail(r.error());
  }
  // A write transaction takes SQLite's write lock at BEGIN, so the busy
  // time-out covers it and it never starts from a stale snapshot; the
  // in-process writer lock already serialises writers.
  if (auto r = (*conn)->Exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return fail(r.error());

  TxEntry e;
  e.WriteLock = write;
  e.CallerSkip3 = CallerPosition(outer);
  e.CallerSkip2 = CallerPosition(caller);
  e.Time = Clock::now();
  Tx tx;
  tx.entry_ = Register(std::move(e));
  tx.parent_ = shared_from_this();
  tx.conn_ = std::move(*conn);
  tx.writeTX_ = write;
  tx.now_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
  tx.finished_ = false;
  return tx;
}

Tx DB::MustBegin(bool write, std::source_location caller, std::optional<std::source_location> outer) {
  return Must(Begin(write, caller, outer));
}

std::pair<Nanos, bool> DB::TxRunningLong() const {
  MutexLock l(txMapLock_);
  Nanos d = LongestTxDurationOverLimit(txMap_, Clock::now());
  return {d, d != Nanos{0}};
}

TxMap DB::TxMapCopy() const {
  MutexLock l(txMapLock_);
  return txMap_;
}

Result<std::string> DB::TxMapDump() const {
  MutexLock l(txMapLock_);
  // Members in text order of their names, as a JSON encoder of a map writes
  // them.
  std::map<std::string, const TxEntry*> byName;
  for (const auto& [n, e] : txMap_) byName.emplace(std::to_string(n), &e);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, e] : byName) {
    out[name] = nlohmann::ordered_json{{"WriteLock", e->WriteLock},
                                       {"CallerSkip3", e->CallerSkip3},
                                       {"CallerSkip2", e->CallerSkip2},
                                       {"Time", FormatRFC3339Nano(e->Time, true)}};
  }
  return JSONText(out);
}

// --- Tx ------------------------------------------------------------------------

Tx::Tx(Tx&& o) noexcept
    : parent_(std::move(o.parent_)),
      conn_(std::move(o.conn_)),
      writeTX_(o.writeTX_),
      finished_(o.finished_.load()),
      entry_(o.entry_),
      now_(o.now_) {
  o.finished_ = true;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // Replaced unfinished: rolled back, and a failure leaves the connection
    // closed rather than pooled; an assignment has no caller to tell.
    if (!finished_) (void)Rollback();
    parent_ = std::move(o.parent_);
    conn_ = std::move(o.conn_);
    writeTX_ = o.writeTX_;
    finished_ = o.finished_.load();
    entry_ = o.entry_;
    now_ = o.now_;
    o.finished_ = true;
  }
  return *this;
}

Tx::~Tx() {
  if (!finished_) log::RollbackLogError(*this, log::LogLevel::Error);
}

Result<void> Tx::CheckOpen() const {
  if (finished_) return Unexpected(ErrTxDone);
  return {};
}

Result<void> Tx::End(Result<void> r, const char* verb) {
  auto closed = conn_.Close();
  Result<void> out = r;
  if (!closed) {
    if (!r)
      out = Err("error %s transaction: %v, and also got error closing DB connection: %v", verb, r.error(), closed.error());
    else
      out = closed;
  }
  if (writeTX_) parent_->UnlockWriter();
  parent_->Unregister(entry_);
  finished_ = true;
  return out;
}

Result<void> Tx::Commit(const std::function<void()>& committed) {
  if (finished_) return {};
  auto r = conn_->Exec("COMMIT");
  if (!r) {
    nw::log::Errorf("Could not commit Tx: %v", r.error());
    // SQLite may keep the transaction open after a failed COMMIT; the
    // transaction has ended for its caller, so it is rolled back here.
    // Ignoring the rollback's own failure is safe: the connection is
    // closed instead of pooled when it is still inside a transaction.
    if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK");
  } else if (committed) {
    committed();
  }
  return End(r, "committing");
}

Result<void> Tx::Rollback() {
  if (finished_) return {};
  Result<void> r;
  if (conn_->InTransaction()) r = conn_->Exec("ROLLBACK");
  return End(r, "doing rollback on");
}

void Tx::MustCommit() { Must(Commit()); }
void Tx::MustRollback() { Must(Rollback()); }

Result<void> Tx::Exec(std::string_view sql, std::span<const Value> args) {
  if (auto r = CheckOpen(); !r) return r;
  if (!writeTX_) return Unexpected(ErrWriteInReadTx);
  return conn_->Exec(sql, args);
}

Result<Rows> Tx::QueryRows(std::string_view sql, std::span<const Value> args) {
  if (auto r = CheckOpen(); !r) return Unexpected(r.error());
  return conn_->Query(sql, args);
}

Result<std::vector<Value>> Tx::Query(std::string_view sql, std::span<const Value> args) {
  auto rows = QueryRows(sql, args);
  if (!rows) return Unexpected(rows.error());
  std::vector<Value> out;
  while (rows->Next()) {
    if (rows->ColumnCount() != 1) {
      int n = rows->ColumnCount();
      log::CloseLogError(*rows, log::LogLevel::Info);
      return Err("sql: expected %d destination arguments in Scan, not 1", n);
    }
    out.push_back(rows->Column(0));
  }
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  log::CloseLogError(*rows, log::LogLevel::Info);
  return out;
}

Result<Value> Tx::QueryRow(std::string_view sql, std::initializer_list<Value> args) {
  auto rows = QueryRows(sql, std::span<const Value>(args.begin(), args.size()));
  if (!rows) return Unexpected(rows.error());
  if (!rows->Next()) {
    if (auto e = rows->Err(); !e) return Unexpected(e.error());
    return Unexpected(ErrNoRows);
  }
  Value v = rows->Column(0);
  (void)rows->Close();  // the row was read: closing the cursor cannot change it
  return v;
}

}  // namespace nw::database
