#include "storage/eventsource/tables.hpp"

#include <charconv>
#include <set>

#include "log/helpers.hpp"
#include "util/strings.hpp"

namespace nw::eventsource {

using database::MustCheckIdentifier;
using database::Quote;
using database::Value;
using record::Kind;

namespace {

const std::set<std::string> kBaseColumns = {"id", "deleted", "lastUpdated", "serializedObj"};

// A transaction on a raw connection, rolled back on every way out unless it
// was committed.
struct RawTx {
  database::Conn& conn;
  Result<void> Rollback() {
    if (conn.InTransaction()) return conn.Exec("ROLLBACK");
    return {};
  }
};

Result<bool> HasTable(database::Conn& c, std::string_view name) {
  auto rows = c.Query("SELECT name FROM sqlite_master WHERE type='table' AND name=?;", {name});
  if (!rows) return Unexpected(rows.error());
  bool found = rows->Next();
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return found;
}

std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

// Reads every row of a query into memory before the caller writes.
Result<std::vector<std::vector<Value>>> ReadAll(database::Conn& c, std::string_view sql,
                                                std::initializer_list<Value> args = {}) {
  auto rows = c.Query(sql, args);
  if (!rows) return Unexpected(rows.error());
  std::vector<std::vector<Value>> out;
  while (rows->Next()) {
    std::vector<Value> row;
    for (int i = 0; i < rows->ColumnCount(); ++i) row.push_back(rows->Column(i));
    out.push_back(std::move(row));
  }
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return out;
}

std::string RecordKey(const TableType& t, const void* rec) {
  auto k = record::Lookup(*t.info.record, rec, t.info.primaryKeyName);
  if (!k || !k->value) return "";
  return *static_cast<const std::string*>(k->value);
}

Result<void> CreateTable(database::Conn& c, const TableType& t) {
  std::string q = "CREATE TABLE " + Quote(t.name) +
                  " (id VARCHAR NOT NULL PRIMARY KEY, serializedObj BLOB NOT NULL, deleted INTEGER DEFAULT 0, "
                  "lastUpdated INTEGER DEFAULT 0";
  for (const auto& col : t.columns) q += ", " + Quote(col.column) + " " + col.sqlType;
  q += "); ";
  for (const auto& col : t.columns)
    q += Sprintf("CREATE INDEX %s_%s_idx ON %s (\"%s\"); ", t.name, col.column, t.name, col.column);
  q += Sprintf("CREATE INDEX %s_lastUpdated_idx ON %s (\"%s\");", t.name, t.name, "lastUpdated");
  return c.Exec(q);
}

Result<void> FillColumn(database::Conn& c, const TableType& t, const IndexColumn& col, CodecPool& pool) {
  auto rows = ReadAll(c, "SELECT id, serializedObj FROM " + Quote(t.name));
  if (!rows) return Unexpected(rows.error());
  auto codec = pool.Get();
  for (const auto& row : *rows) {
    record::Instance rec(*t.info.record->type);
    if (auto r = codec->DecodeRow(*t.info.record, rec.get(), row[1].Bytes()); !r) return r;
    auto v = ColumnValue(t, col, rec.get(), false);
    if (!v) return Unexpected(v.error());
    if (auto r = c.Exec(Sprintf("UPDATE %s SET %s=? WHERE id = ?", Quote(t.name), Quote(col.column)),
                        {*v, RecordKey(t, rec.get())});
        !r)
      return r;
  }
  return {};
}

Result<void> AdjustIfields(database::Conn& c, const TableType& t, CodecPool& pool) {
  auto names = ReadAll(c, "SELECT Name FROM pragma_table_info(?);", {t.name});
  if (!names) return Unexpected(names.error());
  std::set<std::string> existing;
  for (const auto& n : *names)
    if (!kBaseColumns.count(n[0].Text())) existing.insert(n[0].Text());
  std::set<std::string> wanted;
  for (const auto& col : t.columns) {
    wanted.insert(col.column);
    if (existing.count(col.column)) continue;
    if (auto r = c.Exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + Quote(col.column) + " " + col.sqlType); !r)
      return r;
    if (auto r = c.Exec(Sprintf("CREATE INDEX \"%s_%s_idx\" ON \"%s\" (\"%s\");", t.name, col.column, t.name, col.column));
        !r)
      return r;
    if (auto r = FillColumn(c, t, col, pool); !r) return r;
  }
  std::vector<std::string> unwanted;
  for (const auto& e : existing)
    if (!wanted.count(e)) unwanted.push_back(e);
  for (const auto& e : unwanted)
    if (auto r = c.Exec("DROP INDEX " + Quote(t.name + "_" + e + "_idx")); !r) return r;
  for (const auto& e : unwanted)
    if (auto r = c.Exec("ALTER TABLE " + Quote(t.name) + " DROP COLUMN " + Quote(e)); !r) return r;
  return {};
}

// A legacy row of a removable type keeps its deletion mark.
bool LegacyDeleted(const TableType& t, record::Codec& codec, std::string_view data) {
  if (!t.info.deletable) return false;
  auto raw = codec.DecodeUntyped(data);
  if (!raw || !raw->is_object()) return false;
  auto it = raw->find("InternalDeleted");
  return it != raw->end() && it->is_boolean() && it->get<bool>();
}

Result<void> ConvertTable(database::Conn& c, const TableType& t, CodecPool& pool) {
  auto rows = ReadAll(c, "SELECT id, data, lastUpdated FROM snapshots WHERE type=?", {t.name});
  if (!rows) return Unexpected(rows.error());
  std::string q = "INSERT INTO " + Quote(t.name) + " (id, serializedObj, deleted, lastupdated";
  for (const auto& col : t.columns) q += ", " + Quote(col.column);
  q += ") VALUES(?, ?, ?, ?";
  for (size_t i = 0; i < t.columns.size(); ++i) q += ", ?";
  q += ");";
  auto codec = pool.Get();
  for (const auto& row : *rows) {
    record::Instance rec(*t.info.record->type);
    if (auto r = codec->DecodeRow(*t.info.record, rec.get(), row[1].Bytes()); !r) return r;
    std::vector<Value> args = {row[0], Value::Blob(row[1].Bytes()), LegacyDeleted(t, *codec, row[1].Bytes()),
                               row[2].Int()};
    for (const auto& col : t.columns) {
      auto v = ColumnValue(t, col, rec.get(), false);
      if (!v) return Unexpected(v.error());
      args.push_back(*v);
    }
    if (auto r = c.Exec(q, args); !r) return r;
    if (auto r = c.Exec("DELETE FROM snapshots WHERE type=? AND id=?", {t.name, row[0]}); !r) return r;
  }
  return {};
}

}  // namespace

CodecPool::Lease CodecPool::Get() {
  {
    MutexLock l(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  return Lease(this, std::make_unique<record::Codec>(opts_));
}

void CodecPool::Put(std::unique_ptr<record::Codec> c) {
  MutexLock l(mu_);
  if (idle_.size() < kCapacity) idle_.push_back(std::move(c));
}

size_t CodecPool::Idle() const {
  MutexLock l(mu_);
  return idle_.size();
}

CodecPool& DefaultCodecPool() {
  static CodecPool* pool = new CodecPool();
  return *pool;
}

std::string EncNumSort(uint64_t n) {
  std::string digits = std::to_string(n);
  return std::string(1, static_cast<char>(96 + digits.size())) + digits;
}

Result<uint64_t> DecNumSort(std::string_view s) {
  if (s.empty() || static_cast<size_t>(static_cast<unsigned char>(s[0])) != 96 + s.size() - 1)
    return Err("the string '%s' is not encoded correctly", std::string(s));
  uint64_t v = 0;
  std::string_view digits = s.substr(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size())
    return Err("strconv.ParseUint: parsing %q: %s", std::string(digits),
               ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  return v;
}

std::string TimeIndexText(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01 00:00:00+00:00";
  CivilTime c = ToCivil(t, true);
  std::string out = Pad(c.year, 4) + "-" + Pad(c.month, 2) + "-" + Pad(c.day, 2) + " " + Pad(c.hour, 2) + ":" +
                    Pad(c.minute, 2) + ":" + Pad(c.second, 2);
  if (c.nanos) {
    std::string frac = Pad(static_cast<int>(c.nanos), 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "+00:00";
}

Result<TableType> MakeTableType(const TypeInfo& info) {
  TableType t;
  t.name = info.record->name;
  t.info = info;
  auto cols = IndexColumns(t.name, info);
  if (!cols) return Unexpected(cols.error());
  t.columns = std::move(*cols);
  MustCheckIdentifier(t.name);
  for (const auto& c : t.columns) MustCheckIdentifier(c.column);
  return t;
}

Result<Value> ColumnValue(const TableType& t, const IndexColumn& c, const void* rec, bool strict) {
  auto fv = record::Lookup(*t.info.record, rec, c.field);
  if (!fv) {
    if (strict) return Unexpected(fv.error());
    return Value();
  }
  if (c.count) {
    if (fv->type->kind != Kind::List) throw MustError(Error("Should be a slice or a pointer to a slice."));
    return Value(static_cast<int64_t>(fv->value ? fv->type->size(fv->value) : 0));
  }
  if (!fv->value) return Value();
  const auto& ty = *fv->type;
  switch (ty.kind) {
    case Kind::Text: return Value(*static_cast<const std::string*>(fv->value));
    case Kind::Int: return Value(ty.getInt(fv->value));
    case Kind::Uint: return Value(static_cast<int64_t>(ty.getUint(fv->value)));
    case Kind::Bool: return Value(*static_cast<const bool*>(fv->value));
    case Kind::Float: return Value(ty.getFloat(fv->value));
    case Kind::Time: return Value(TimeIndexText(*static_cast<const TimePoint*>(fv->value)));
    default: return Err("could not find SQL type for %v", ty.name);
  }
}

Result<std::map<std::string, Value>> IndexValues(const TableType& t, const void* rec) {
  std::map<std::string, Value> out;
  for (const auto& c : t.columns) {
    auto v = ColumnValue(t, c, rec, true);
    if (!v) return Unexpected(v.error());
    out.emplace(c.column, std::move(*v));
  }
  return out;
}

Result<void> EnsureCorrectDBModel(database::DB& db, const TableType& t, CodecPool& pool) {
  auto conn = db.RawConn();
  if (!conn) return Unexpected(conn.error());
  if (auto r = (*conn)->Exec("BEGIN"); !r) return r;
  RawTx tx{**conn};
  auto result = [&]() -> Result<void> {
    auto exists = HasTable(**conn, t.name);
    if (!exists) return Unexpected(exists.error());
    if (*exists) return AdjustIfields(**conn, t, pool);
    if (auto r = CreateTable(**conn, t); !r) return r;
    auto legacy = HasTable(**conn, "snapshots");
    if (!legacy) return Unexpected(legacy.error());
    if (*legacy) return ConvertTable(**conn, t, pool);
    return {};
  }();
  if (result) result = (*conn)->Exec("COMMIT");
  log::RollbackLogError(tx, log::LogLevel::Error);
  return result;
}

Result<void> EnsureSnapshotTableIsRemoved(database::DB& db) {
  auto conn = db.RawConn();
  if (!conn) return Unexpected(conn.error());
  if (auto r = (*conn)->Exec("BEGIN"); !r) return r;
  RawTx tx{**conn};
  auto result = [&]() -> Result<void> {
    auto exists = HasTable(**conn, "snapshots");
    if (!exists) return Unexpected(exists.error());
    if (!*exists) return {};
    auto empty = ReadAll(**conn, "SELECT (count(*) < 1) FROM snapshots");
    if (!empty) return Unexpected(empty.error());
    if (empty->empty() || (*empty)[0][0].Int() != 1) return Err("cannot remove snapshot table, since it is not empty");
    return (*conn)->Exec("DROP table snapshots");
  }();
  if (result) result = (*conn)->Exec("COMMIT");
  log::RollbackLogError(tx, log::LogLevel::Error);
  return result;
}

}  // namespace nw::eventsource
