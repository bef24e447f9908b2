#include "storage/database/sqlite.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cstring>

#include "util/format.hpp"

namespace nw::database {

namespace {
constexpr size_t kStatementCacheSize = 64;
}  // namespace

// --- Value -------------------------------------------------------------------

int64_t Value::Int() const {
  switch (type_) {
    case Type::Int: return i_;
    case Type::Real: return static_cast<int64_t>(d_);
    case Type::Text:
    case Type::Blob: {
      int64_t v = 0;
      std::from_chars(s_.data(), s_.data() + s_.size(), v);
      return v;
    }
    case Type::Null: break;
  }
  return 0;
}

double Value::Real() const {
  switch (type_) {
    case Type::Int: return static_cast<double>(i_);
    case Type::Real: return d_;
    case Type::Text:
    case Type::Blob: return std::strtod(s_.c_str(), nullptr);
    case Type::Null: break;
  }
  return 0;
}

std::string Value::Text() const {
  switch (type_) {
    case Type::Int: return std::to_string(i_);
    case Type::Real: return Sprintf("%v", d_);
    case Type::Text:
    case Type::Blob: return s_;
    case Type::Null: break;
  }
  return "";
}

std::string Value::String() const { return type_ == Type::Null ? std::string("<nil>") : Text(); }

std::string_view Value::TypeName() const {
  switch (type_) {
    case Type::Int: return "int64";
    case Type::Real: return "float64";
    case Type::Text: return "string";
    case Type::Blob: return "[]uint8";
    case Type::Null: break;
  }
  return "<nil>";
}

// --- Rows --------------------------------------------------------------------

Rows::Rows(Rows&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_), err_(std::move(o.err_)) {
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    err_ = std::move(o.err_);
    o.stmt_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

Rows::~Rows() { Release(); }

void Rows::Release() {
  if (stmt_ && conn_) conn_->GiveBack(stmt_, cached_);
  stmt_ = nullptr;
}

bool Rows::Next() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = conn_->LastError(rc);
  Release();
  return false;
}

Result<void> Rows::Err() const {
  if (err_) return Unexpected(*err_);
  return {};
}

Result<void> Rows::Close() {
  Release();
  return {};
}

int Rows::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
bool Rows::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Rows::Int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Rows::Real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Rows::Text(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

Value Rows::Column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: return Value(Text(i));
    case SQLITE_BLOB: return Value::Blob(Text(i));
    default: return Value();
  }
}

// --- Conn --------------------------------------------------------------------

namespace {

Result<sqlite3*> OpenFile(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Unexpected(Error(msg));
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  auto db = OpenFile(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return Unexpected(db.error());
  return std::unique_ptr<Conn>(new Conn(*db));
}

Result<std::unique_ptr<Conn>> Conn::OpenReadOnly(const std::string& path) {
  auto db = OpenFile(path, SQLITE_OPEN_READONLY);
  if (!db) return Unexpected(db.error());
  return std::unique_ptr<Conn>(new Conn(*db));
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Conn::LastError(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
  // A step failure leaves the connection's message in place; a failure that
  // never reached the connection has only its code.
  if (!msg || (sqlite3_errcode(db_) == SQLITE_OK && rc != SQLITE_OK)) msg = sqlite3_errstr(rc);
  return Error(msg);
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
bool Conn::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql, bool* cached) {
  if (!db_) return Unexpected(Error("sql: database is closed"));
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    *cached = true;
    return it->second.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Unexpected(LastError(rc));
  if (!stmt) return Unexpected(Error("sql: empty statement"));
  // Only a whole, single statement that is not in use already goes to the
  // cache; a second cursor on the same text gets a statement of its own.
  bool single = tail == nullptr || std::string_view(tail).find_first_not_of(" \t\r\n;") == std::string_view::npos;
  if (single && it == cache_.end()) {
    if (cache_.size() >= kStatementCacheSize) {
      for (auto i = cache_.begin(); i != cache_.end();) {
        if (!i->second.in_use) {
          sqlite3_finalize(i->second.stmt);
          i = cache_.erase(i);
        } else {
          ++i;
        }
      }
    }
    cache_.emplace(std::string(sql), Cached{stmt, true});
    *cached = true;
  } else {
    *cached = false;
  }
  return stmt;
}

void Conn::GiveBack(sqlite3_stmt* stmt, bool cached) {
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, c] : cache_) {
    if (c.stmt == stmt) {
      c.in_use = false;
      return;
    }
  }
  sqlite3_finalize(stmt);
}

Result<void> Conn::Bind(sqlite3_stmt* stmt, std::span<const Value> args, size_t* used) {
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    if (*used >= args.size()) break;  // unbound parameters stay NULL
    const Value& v = args[(*used)++];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::Null: rc = sqlite3_bind_null(stmt, i); break;
      case Value::Type::Int: rc = sqlite3_bind_int64(stmt, i, v.Int()); break;
      case Value::Type::Real: rc = sqlite3_bind_double(stmt, i, v.Real()); break;
      case Value::Type::Text:
        rc = sqlite3_bind_text64(stmt, i, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Type::Blob:
        rc = sqlite3_bind_blob64(stmt, i, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return Unexpected(LastError(rc));
  }
  return {};
}

Result<void> Conn::Exec(std::string_view sql, std::span<const Value> args) {
  if (!db_) return Unexpected(Error("sql: database is closed"));
  size_t used = 0;
  // A single statement goes through the cache; a script is prepared piece by
  // piece.
  bool cached = false;
  auto first = Prepare(sql, &cached);
  if (!first) return Unexpected(first.error());
  if (cached) {
    sqlite3_stmt* stmt = *first;
    auto b = Bind(stmt, args, &used);
    int rc = b ? sqlite3_step(stmt) : SQLITE_ERROR;
    std::optional<Error> err;
    if (!b)
      err = b.error();
    else if (rc != SQLITE_DONE && rc != SQLITE_ROW)
      err = LastError(rc);
    GiveBack(stmt, true);
    if (err) return Unexpected(*err);
    return {};
  }
  sqlite3_finalize(*first);
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return Unexpected(LastError(rc));
    p = tail ? tail : end;
    if (!stmt) continue;  // white space or a comment
    auto b = Bind(stmt, args, &used);
    if (!b) {
      sqlite3_finalize(stmt);
      return b;
    }
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      Error e = LastError(rc);
      sqlite3_finalize(stmt);
      return Unexpected(e);
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Result<Rows> Conn::Query(std::string_view sql, std::span<const Value> args) {
  bool cached = false;
  auto stmt = Prepare(sql, &cached);
  if (!stmt) return Unexpected(stmt.error());
  size_t used = 0;
  if (auto b = Bind(*stmt, args, &used); !b) {
    GiveBack(*stmt, cached);
    return Unexpected(b.error());
  }
  return Rows(this, *stmt, cached);
}

}  // namespace nw::database
