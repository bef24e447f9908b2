// The rows of the entity tables: one table per stored record type, named
// after the type, with the serialized record, a deleted mark, the time of the
// last tracked change and the index columns.

#include <algorithm>

#include "log/helpers.hpp"
#include "storage/database/db.hpp"

namespace nw::database {

namespace {

Result<void> CheckArgs(std::span<const Value> args, int placeholders) {
  if (static_cast<int>(args.size()) != placeholders)
    return Err("the SQL fragments take %d arguments, %d given", placeholders, args.size());
  return {};
}

// The clauses after the table: where, order, limit and offset.
Result<std::string> Clauses(int64_t limit, int64_t offset, const Fragment& order, const Fragment& where) {
  std::string q = " WHERE (deleted = 0)";
  if (!where.Empty()) q += " AND (" + where.Text() + ")";
  if (!order.Empty()) q += " ORDER BY " + order.Text();
  if (limit >= 0)
    q += " LIMIT " + std::to_string(limit);
  else if (offset > 0)
    return Err("you cannot specify an offset without a limit");
  if (offset > 0) q += " OFFSET " + std::to_string(offset);
  return q;
}

int64_t Nanos(TimePoint t) { return UnixNano(t); }

}  // namespace

Result<QueryRecord> Tx::GetSnapshot(std::string_view id, std::string_view table) {
  auto rows = QueryRows("SELECT serializedObj, deleted FROM " + Quote(table) + " WHERE id=$1", {id});
  if (!rows) return Unexpected(rows.error());
  if (!rows->Next()) {
    if (auto e = rows->Err(); !e) return Unexpected(e.error());
    return Unexpected(ErrValueNotFound);
  }
  QueryRecord r{rows->Text(0), rows->Int(1) != 0};
  (void)rows->Close();  // the row was read: closing the cursor cannot change it
  return r;
}

Result<Rows> Tx::GetCursorByType(std::string_view table, const std::vector<std::string>& columns, int64_t limit,
                                 int64_t offset, const Fragment& extra, const Fragment& order, const Fragment& where,
                                 std::span<const Value> args) {
  std::string q = "SELECT ";
  if (columns.empty()) {
    q += "id, serializedObj";
  } else {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) q += ", ";
      MustCheckIdentifier(columns[i]);
      q += columns[i];
    }
  }
  if (!extra.Empty()) q += ", " + extra.Text();
  q += " FROM " + Quote(table);
  auto clauses = Clauses(limit, offset, order, where);
  if (!clauses) return Unexpected(clauses.error());
  if (auto r = CheckArgs(args, extra.Placeholders() + where.Placeholders()); !r) return Unexpected(r.error());
  return QueryRows(q + *clauses, args);
}

Result<std::vector<std::string>> Tx::GetKeysByTypeWhere(std::string_view table, int64_t limit, int64_t offset,
                                                        const Fragment& order, const Fragment& where,
                                                        std::span<const Value> args) {
  auto rows = GetCursorByType(table, {"id"}, limit, offset, Fragment(), order, where, args);
  if (!rows) return Unexpected(rows.error());
  std::vector<std::string> keys;
  while (rows->Next()) keys.push_back(rows->Text(0));
  auto err = rows->Err();
  log::CloseLogError(*rows, log::LogLevel::Info);
  if (!err) return Unexpected(err.error());
  return keys;
}

Result<std::vector<std::string>> Tx::GetKeysByType(std::string_view table) {
  return GetKeysByTypeWhere(table, -1, -1, Fragment(), Fragment(), {});
}

Result<KeyedRows> Tx::GetAllByType(std::string_view table, int64_t limit, int64_t offset, const Fragment& extra,
                                   const Fragment& order, const Fragment& where, std::span<const Value> args) {
  std::string q = "SELECT id, serializedObj";
  if (!extra.Empty()) q += "," + extra.Text();
  q += " FROM " + Quote(table);
  auto clauses = Clauses(limit, offset, order, where);
  if (!clauses) return Unexpected(clauses.error());
  if (auto r = CheckArgs(args, extra.Placeholders() + where.Placeholders()); !r) return Unexpected(r.error());
  auto rows = QueryRows(q + *clauses, args);
  if (!rows) return Unexpected(rows.error());
  KeyedRows out;
  while (rows->Next()) {
    std::string id = rows->Text(0);
    if (rows->IsNull(1)) continue;
    if (out.Rows.emplace(id, rows->Text(1)).second) out.Order.push_back(id);
  }
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return out;
}

Result<int64_t> Tx::CountWhere(std::string_view table, const Fragment& where, std::span<const Value> args) {
  std::string q = "SELECT count(*) FROM " + Quote(table) + " WHERE (deleted = 0)";
  if (!where.Empty()) q += " AND (" + where.Text() + ")";
  if (auto r = CheckArgs(args, where.Placeholders()); !r) return Unexpected(r.error());
  auto rows = QueryRows(q, args);
  if (!rows) return Unexpected(rows.error());
  if (!rows->Next()) {
    if (auto e = rows->Err(); !e) return Unexpected(e.error());
    return 0;
  }
  return rows->Int(0);
}

Result<std::map<std::string, QueryRecord>> Tx::GetAllByTypeAndAfterTime(std::string_view table,
                                                                        std::optional<TimePoint> after) {
  std::string q = "SELECT id, serializedObj, deleted FROM " + Quote(table);
  if (after) q += " WHERE lastUpdated >= " + std::to_string(Nanos(*after));
  auto rows = QueryRows(q);
  if (!rows) return Unexpected(rows.error());
  std::map<std::string, QueryRecord> out;
  while (rows->Next()) out[rows->Text(0)] = QueryRecord{rows->Text(1), rows->Int(2) != 0};
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return out;
}

Result<std::string> Tx::LatestID(std::string_view table) {
  auto rows = QueryRows("SELECT id FROM " + Quote(table) + " ORDER BY id DESC LIMIT 1");
  if (!rows) return Err("could not get primary key ID: %v", rows.error());
  if (!rows->Next()) {
    if (auto e = rows->Err(); !e) return Err("could not get primary key ID: %v", e.error());
    return std::string();
  }
  return rows->Text(0);
}

Result<int64_t> Tx::CountSnapshot(std::string_view table) {
  auto v = QueryRow("SELECT count(*) FROM " + Quote(table));
  if (!v) return Err("could not get snapshot count %v", v.error());
  return v->Int();
}

Result<int64_t> Tx::PruneCount(std::string_view table, TimePoint before) {
  auto v = QueryRow("SELECT count(*) FROM " + Quote(table) + " WHERE lastUpdated < $2", {Nanos(before)});
  if (!v) return Err("could not get snapshot count %v", v.error());
  return v->Int();
}

Result<void> Tx::PruneByAge(std::string_view table, TimePoint before) {
  return Exec("DELETE from " + Quote(table) + " WHERE lastUpdated < $1", {Nanos(before)});
}

Result<int64_t> Tx::PurgeOldest(std::string_view table, std::string_view column, int64_t keep, int64_t limit,
                                bool spareLatestID) {
  if (keep < 0 || limit < 0) return Err("could not purge %s: negative bound", table);
  auto all = CountSnapshot(table);
  if (!all) return Unexpected(all.error());
  const int64_t n = std::min(limit, *all - keep);
  if (n <= 0) return 0;
  std::string q = "DELETE FROM " + Quote(table) + " WHERE id IN (SELECT id FROM " + Quote(table);
  if (spareLatestID) q += " WHERE id < (SELECT max(id) FROM " + Quote(table) + ")";
  q += " ORDER BY " + Quote(column) + " ASC, id ASC LIMIT $1)";
  if (auto r = Exec(q, {n}); !r) return Err("could not purge %s: %v", table, r.error());
  auto gone = QueryRow("SELECT changes()");
  if (!gone) return Err("could not purge %s: %v", table, gone.error());
  return gone->Int();
}

Result<std::vector<std::string>> Tx::SkipTakeSnapshot(uint64_t skip, int64_t take, std::string_view table,
                                                      std::string_view column) {
  auto rows = QueryRows("SELECT serializedObj FROM " + Quote(table) + " ORDER BY " + Quote(column) + " DESC LIMIT $1, $2",
                        {static_cast<int64_t>(skip), take});
  if (!rows) return Err("could not get snapshot %v", rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (auto e = rows->Err(); !e) return Unexpected(e.error());
  return out;
}

Result<void> Tx::SaveSnapshot(std::string_view id, std::string_view table, std::string_view serialized,
                              const std::map<std::string, Value>& index, bool deleted, bool setLastUpdated) {
  if (auto r = CheckOpen(); !r) return r;
  if (!writeTX_) return Unexpected(ErrWriteInReadTx);
  std::string q = "INSERT INTO " + Quote(table) + " (id, serializedObj, deleted";
  if (setLastUpdated) q += ", lastUpdated";
  for (const auto& [col, v] : index) q += ", " + Quote(col);
  q += ") VALUES (";
  size_t n = 3 + (setLastUpdated ? 1 : 0) + index.size();
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) q += ", ";
    q += "$" + std::to_string(i);
  }
  q += ") ON CONFLICT(id) DO UPDATE SET ";
  std::vector<std::string> sets = {"serializedObj", "deleted"};
  if (setLastUpdated) sets.push_back("lastUpdated");
  for (const auto& [col, v] : index) sets.push_back(col);
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i) q += ", ";
    q += Quote(sets[i]) + " = excluded.\"" + sets[i] + "\"";
  }
  std::vector<Value> args;
  args.reserve(n);
  args.emplace_back(id);
  args.push_back(Value::Blob(std::string(serialized)));
  args.emplace_back(deleted);
  if (setLastUpdated) args.emplace_back(Nanos(Clock::now()));
  for (const auto& [col, v] : index) args.push_back(v);
  return conn_->Exec(q, args);
}

Result<void> Tx::DeleteSnapshot(std::string_view id, std::string_view table) {
  auto r = Exec("DELETE FROM " + Quote(table) + " WHERE id=$1", {id});
  if (!r) {
    if (r.error().Is(ErrWriteInReadTx)) return r;
    return Err("could not delete snapshot %v", r.error());
  }
  return {};
}

}  // namespace nw::database
