// The key/value table and the user-event queue.

#include "storage/database/db.hpp"

namespace nw::database {

Result<std::string> Tx::GetValue(std::string_view key) {
  auto rows = QueryRows("Select value from bucket where key=?", {key});
  if (!rows) return Unexpected(rows.error());
  if (!rows->Next()) {
    if (auto e = rows->Err(); !e) return Unexpected(e.error());
    return Unexpected(ErrValueNotFound);
  }
  std::string v = rows->Text(0);
  (void)rows->Close();  // the one row was read: closing the cursor cannot change it
  return v;
}

Result<void> Tx::SetValue(std::string_view key, std::string_view value) {
  // Refused in a read transaction like every other write.
  return Exec("Replace into bucket (key, value) values ($1, $2)", {key, Value::Blob(std::string(value))});
}

Result<void> Tx::DeleteValue(std::string_view key) { return Exec("Delete from bucket where key=$1", {key}); }

Result<void> Tx::InsertUserEvent(std::string_view userID, std::string_view operation, TimePoint t,
                                 std::string_view data) {
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto r = Exec("INSERT INTO user_events (user_id, user_operation, timestamp, data) VALUES ($1, $2, $3, $4);",
                {userID, operation, micros, data});
  if (!r) return Err("failed to execute statement: %w", r.error());
  return {};
}

Result<Rows> Tx::AllUserEvents() {
  auto rows = QueryRows("SELECT rowid, user_id, user_operation, timestamp, data FROM user_events ORDER BY timestamp DESC;");
  if (!rows) return Err("failed to query database: %w", rows.error());
  return rows;
}

Result<void> Tx::DeleteUserEventsByID(const std::vector<int64_t>& ids) {
  // The row numbers are integers written in decimal: nothing else can reach
  // the statement text.
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(ids[i]);
  }
  auto r = Exec(Sprintf("DELETE FROM user_events WHERE rowid IN (%s)", list));
  if (!r) return Err("failed to execute statement: %w", r.error());
  return {};
}

}  // namespace nw::database
