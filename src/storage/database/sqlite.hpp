#pragma once
// A thin RAII layer over the SQLite C API: column values, one connection with
// its prepared-statement cache, and the row cursor of a query.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/timeutil.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nw::database {

// One SQL value: NULL, integer, real, text or blob. Text and blob both keep
// their bytes in a std::string.
class Value {
 public:
  enum class Type { Null, Int, Real, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Int), i_(b ? 1 : 0) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : type_(Type::Int), i_(static_cast<int64_t>(v)) {}
  Value(double d) : type_(Type::Real), d_(d) {}
  Value(float f) : type_(Type::Real), d_(f) {}
  Value(std::string s) : type_(Type::Text), s_(std::move(s)) {}
  Value(std::string_view s) : type_(Type::Text), s_(s) {}
  Value(const char* s) : type_(Type::Text), s_(s) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  static Value Blob(std::string bytes) {
    Value v;
    v.type_ = Type::Blob;
    v.s_ = std::move(bytes);
    return v;
  }
  static Value Blob(std::span<const uint8_t> bytes) {
    return Blob(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  // The integer (a real is truncated, a text is parsed as SQLite would).
  int64_t Int() const;
  double Real() const;
  // The bytes of a text or blob; the text form of a number; empty for NULL.
  std::string Text() const;
  // The bytes of a text or blob without a copy; empty for other types.
  const std::string& Bytes() const { return s_; }

  // The default text form, for %v: the number, the text, or "<nil>".
  std::string String() const;
  // The SQLite type name of a stored value ("integer", "text", ...).
  std::string_view TypeName() const;

  friend bool operator==(const Value& a, const Value& b) {
    return a.type_ == b.type_ && a.i_ == b.i_ && a.d_ == b.d_ && a.s_ == b.s_;
  }

 private:
  Type type_ = Type::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

using Args = std::vector<Value>;

class Conn;

// The cursor over the rows of one query. Move-only; the statement is reset
// (or finalized) when the cursor is closed or destroyed. A cursor must not
// outlive the connection it runs on.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Steps to the next row. False at the end or on a failure (see Err); the
  // cursor closes itself then.
  bool Next();
  // The failure met by Next, if any.
  Result<void> Err() const;
  Result<void> Close();
  bool IsOpen() const { return stmt_ != nullptr; }

  int ColumnCount() const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  std::string Text(int i) const;  // bytes of a text or blob column
  Value Column(int i) const;

 private:
  friend class Conn;
  Rows(Conn* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  void Release();

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  std::optional<Error> err_;
};

// One SQLite connection. Used by one thread at a time. Statements are
// prepared once per connection and kept in a small cache.
class Conn {
 public:
  // Opens (or creates) the file and applies `setup`, which is run on the new
  // connection before anything else.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  // Opens an existing file for reading only: nothing this connection does
  // changes the file (a reader beside the running service).
  static Result<std::unique_ptr<Conn>> OpenReadOnly(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* Handle() const { return db_; }

  // Runs one statement or a script of several; the arguments are bound in
  // order across the statements of a script.
  Result<void> Exec(std::string_view sql, std::span<const Value> args = {});
  Result<void> Exec(std::string_view sql, std::initializer_list<Value> args) {
    return Exec(sql, std::span<const Value>(args.begin(), args.size()));
  }
  // Opens a cursor over one statement.
  Result<Rows> Query(std::string_view sql, std::span<const Value> args = {});
  Result<Rows> Query(std::string_view sql, std::initializer_list<Value> args) {
    return Query(sql, std::span<const Value>(args.begin(), args.size()));
  }
  // Rows changed by the last statement.
  int64_t Changes() const;
  bool InTransaction() const;

  // The connection's error text for a failed call.
  Error LastError(int rc) const;
  void Close();

 private:
  friend class Rows;
  explicit Conn(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> Prepare(std::string_view sql, bool* cached);
  void GiveBack(sqlite3_stmt* stmt, bool cached);
  Result<void> Bind(sqlite3_stmt* stmt, std::span<const Value> args, size_t* used);

  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  sqlite3* db_ = nullptr;
  // Looked up by the statement text as given, without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

}  // namespace nw::database
