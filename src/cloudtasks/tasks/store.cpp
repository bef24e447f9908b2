#include "cloudtasks/tasks/store.hpp"

#include <algorithm>

#include "cloudtasks/tasks/credentials.hpp"
#include "log/helpers.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::tasks {

const Error ErrUnknownTaskType = Error::Sentinel("unknown task type");
const Error ErrGroupNotFound = Error::Sentinel("group ID could not be found");
const Error ErrInvalidTaskStatus = Error::Sentinel("invalid task status");
const Error ErrInvalidTaskEndStatus = Error::Sentinel("invalid task end status");
const Error ErrTaskAlreadyStored = Error::Sentinel("task already stored");

namespace {

using database::NullTime;
using database::Value;
using types::TaskEndStatus;
using types::TaskSource;
using types::TaskStatus;
using types::TaskType;

constexpr std::string_view kInsertTask =
    "INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, task_status_id, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertMarker = "INSERT INTO task_unsynchronized (id) VALUES (?)";
constexpr std::string_view kUpdateStatus = "UPDATE task SET task_status_id = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteMarker = "DELETE FROM task_unsynchronized WHERE id = ?";
constexpr std::string_view kSelectState = "SELECT task_type_id, task_source_id, target, task_status_id FROM task WHERE id = ?";
constexpr std::string_view kSelectTasks =
    "SELECT id, task_type_id, task_source_id, task_group, target, payload, task_status_id, created_at, updated_at, "
    "COUNT(*) OVER () FROM task WHERE ";
constexpr std::string_view kSelectWaiting =
    "SELECT id, target, payload, COUNT(*) OVER () FROM task WHERE task_type_id = ? AND task_status_id = ? "
    "ORDER BY created_at ASC";
// The targets come as a JSON array: a target may hold any character, commas
// included.
constexpr std::string_view kSelectGroup =
    "SELECT task_status_id, json_group_array(target), COUNT(id) FROM task WHERE task_group = ? "
    "GROUP BY task_status_id";
constexpr std::string_view kSelectUnsynchronizedCloud =
    "SELECT task.id, task_status_id FROM task_unsynchronized JOIN task ON task_unsynchronized.id = task.id "
    "WHERE task_source_id = ? AND task_status_id != ? ORDER BY created_at ASC";
constexpr std::string_view kSelectUnsynchronizedLocal =
    "SELECT task.id, task_type_id, task_group, target, task_status_id, created_at FROM task_unsynchronized "
    "JOIN task ON task_unsynchronized.id = task.id WHERE task_source_id = ? AND task_status_id != ? "
    "ORDER BY created_at ASC";

int64_t Num(TaskStatus s) { return static_cast<int64_t>(s); }
int64_t Num(TaskSource s) { return static_cast<int64_t>(s); }
int64_t Num(TaskType t) { return static_cast<int64_t>(t); }

// Every transaction is rolled back when its call ends, whatever happened
// (after a commit that does nothing).
struct TxEnd {
  database::Tx& tx;
  ~TxEnd() { nw::log::RollbackLogError(tx, nw::log::LogLevel::Warn); }
};
// Every result set is closed when its call ends.
struct RowsEnd {
  database::Rows& rows;
  ~RowsEnd() { nw::log::CloseLogError(rows, nw::log::LogLevel::Info); }
};

Result<types::UUID> ReadUUID(const database::Rows& rows, int col) { return types::UUID::Parse(rows.Text(col)); }

Result<TimePoint> ReadTime(const database::Rows& rows, int col) {
  NullTime t;
  if (auto r = t.Scan(rows.Column(col)); !r) return Unexpected(r.error());
  return t.Time;
}

// Writes one task and its marker inside the caller's write transaction;
// `at` is the transaction's time as the columns hold it.
Result<void> StoreTask(database::Tx& tx, types::Task& t, record::Sealer* sealer, const Value& at) {
  if (!t.Payload) return Err("task %s has no payload", t.ID.String());
  auto json = t.Payload->ToJSON();
  if (auto r = SealCredentials(t.Type, json, sealer); !r) return r;
  std::string payload = JSONText(json);
  t.CreatedAt = tx.Now();
  t.UpdatedAt = tx.Now();
  std::string id = t.ID.String();
  const Value args[] = {id,
                        Num(t.Type),
                        Num(t.Source),
                        t.GroupID.String(),
                        t.TargetID,
                        Value(std::move(payload)),
                        Num(t.Status),
                        at,
                        at};
  if (auto r = tx.Exec(kInsertTask, args); !r) return r;
  return tx.Exec(kInsertMarker, {id});
}

// The task list's payload of one row: the record of the row's type, or none
// (logged) when the type has none or the payload does not decode.
types::PayloadPtr ListedPayload(TaskType type, std::string_view text, record::Sealer* sealer,
                                std::string_view taskID) {
  if (!types::HasPayloadRecord(type)) {
    nw::log::Errorf("%s", ErrUnknownTaskType.Message());
    return nullptr;
  }
  // Records without fields need nothing from the stored text.
  if (type == TaskType::UPDATE_DEVICE_SOFTWARE) return std::make_shared<types::UpdateDeviceSoftwareTaskPayload>();
  if (type == TaskType::REMOVE_DEVICE_FROM_SITE) return std::make_shared<types::RemoveDeviceFromSiteTaskPayload>();
  auto json = record::ParseJSON(text);
  if (!json) {
    nw::log::Errorf("%s", json.error().Message());
    return nullptr;
  }
  OpenCredentials(type, *json, sealer, taskID);
  auto p = types::ParsePayloadJSON(type, *json);
  if (!p) {
    nw::log::Errorf("%s", p.error().Message());
    return nullptr;
  }
  return *p;
}

}  // namespace

std::optional<int64_t> StoredStatus(TaskEndStatus s) {
  switch (s) {
    case TaskEndStatus::Canceled: return Num(TaskStatus::CANCELED);
    case TaskEndStatus::Done: return Num(TaskStatus::DONE);
    case TaskEndStatus::Failed: return Num(TaskStatus::FAILED);
    case TaskEndStatus::Unsupported: return types::kTaskStatusUnsupportedNumber;
  }
  return std::nullopt;
}

std::optional<TaskEndStatus> EndStatusOf(int64_t stored) {
  switch (stored) {
    case 2: return TaskEndStatus::Done;
    case 3: return TaskEndStatus::Failed;
    case 4: return TaskEndStatus::Canceled;
    case 5: return TaskEndStatus::Unsupported;
    default: return std::nullopt;
  }
}

// --- TaskService -------------------------------------------------------------------

Result<std::vector<types::Task>> TaskService::AddLocalTasks(const std::vector<types::LocalTask>& tasks) {
  const types::UUID group = Must(types::NewRandomUUID());
  const std::vector<types::UUID> ids = Must(types::NewRandomUUIDs(tasks.size()));
  std::vector<types::Task> out;
  out.reserve(tasks.size());
  for (const auto& lt : tasks) {
    types::Task t;
    t.ID = ids[out.size()];
    t.GroupID = group;
    t.TargetID = lt.TargetID;
    t.Payload = lt.Payload;
    if (lt.Payload) t.Type = lt.Payload->TaskType();
    t.Status = TaskStatus::DISPATCHED;
    t.Source = TaskSource::LOCAL;
    out.push_back(std::move(t));
  }
  auto tx = db_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  const Value at = NullTime{tx->Now()}.ToValue();
  for (auto& t : out)
    if (auto r = StoreTask(*tx, t, sealer_.get(), at); !r) return Unexpected(r.error());
  if (auto r = tx->Commit(); !r) return Unexpected(r.error());
  if (wakeups_) {
    std::set<types::TaskType> stored;
    for (const auto& t : out) stored.insert(t.Type);  // each has a payload: it was stored
    for (auto type : stored) wakeups_->Added(type);
  }
  return out;
}

Result<types::Found<types::Task>> TaskService::FindTasks(const types::TaskFilter& f) {
  std::string sql(kSelectTasks);
  sql += "1 = 1";
  std::vector<Value> args;
  if (f.TaskID) {
    sql += " AND id = ?";
    args.emplace_back(f.TaskID->String());
  }
  if (f.GroupID) {
    sql += " AND task_group = ?";
    args.emplace_back(f.GroupID->String());
  }
  if (f.TaskType) {
    sql += " AND task_type_id = ?";
    args.emplace_back(Num(*f.TaskType));
  }
  if (f.Status) {
    sql += " AND task_status_id = ?";
    args.emplace_back(Num(*f.Status));
  }
  sql += " ORDER BY created_at ASC";
  // Only numbers reach the statement text.
  if (auto page = database::FormatLimitOffset(f.Limit, f.Offset); !page.empty()) sql += " " + page;

  auto tx = db_->Begin(false);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  auto rows = tx->QueryRows(sql, args);
  if (!rows) return Unexpected(rows.error());
  RowsEnd close{*rows};
  types::Found<types::Task> out;
  while (rows->Next()) {
    types::Task t;
    auto id = ReadUUID(*rows, 0);
    if (!id) return Unexpected(id.error());
    t.ID = *id;
    t.Type = static_cast<TaskType>(rows->Int(1));
    t.Source = static_cast<TaskSource>(rows->Int(2));
    auto group = ReadUUID(*rows, 3);
    if (!group) return Unexpected(group.error());
    t.GroupID = *group;
    t.TargetID = rows->Text(4);
    t.Status = static_cast<TaskStatus>(rows->Int(6));
    auto created = ReadTime(*rows, 7);
    if (!created) return Unexpected(created.error());
    auto updated = ReadTime(*rows, 8);
    if (!updated) return Unexpected(updated.error());
    t.CreatedAt = *created;
    t.UpdatedAt = *updated;
    out.Total = rows->Int(9);
    t.Payload = ListedPayload(t.Type, rows->Text(5), sealer_.get(), t.ID.String());
    out.Items.push_back(std::move(t));
  }
  if (auto r = rows->Err(); !r) return Unexpected(r.error());
  return out;
}

Result<types::TaskGroupSummary> TaskService::GetGroupSummary(const types::UUID& groupID) {
  auto tx = db_->Begin(false);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  auto rows = tx->QueryRows(kSelectGroup, {groupID.String()});
  if (!rows) return Unexpected(rows.error());
  RowsEnd close{*rows};
  types::TaskGroupSummary out;
  out.GroupID = groupID;
  while (rows->Next()) {
    types::TaskGroupStatus st;
    st.Status = static_cast<TaskStatus>(rows->Int(0));
    st.NbrOfTasks = rows->Int(2);
    auto targets = record::ParseJSON(rows->Text(1));
    if (!targets || !targets->is_array()) return Err("failed to read the targets of group %s", groupID.String());
    for (const auto& t : *targets) st.TargetIDs.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    out.NbrOfTasks += static_cast<int64_t>(st.TargetIDs.size());
    out.GroupStatuses.push_back(std::move(st));
  }
  if (auto r = rows->Err(); !r) return Unexpected(r.error());
  if (out.NbrOfTasks == 0) return Unexpected(ErrGroupNotFound);
  return out;
}

// --- CloudTaskService --------------------------------------------------------------

Result<void> CloudTaskService::AddTask(const types::CloudTask& ct) {
  types::Task t;
  t.ID = ct.TaskID;
  t.GroupID = ct.GroupID;
  t.TargetID = ct.TargetID;
  t.Payload = ct.Payload;
  if (ct.Payload) t.Type = ct.Payload->TaskType();
  t.Status = TaskStatus::DISPATCHED;
  t.Source = TaskSource::CLOUD;
  auto tx = db_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  if (auto r = StoreTask(*tx, t, sealer_.get(), NullTime{tx->Now()}.ToValue()); !r) {
    // The insert failed as a whole; a row under the ID says why.
    auto stored = tx->QueryRows(kSelectState, {t.ID.String()});
    if (!stored) return r;
    RowsEnd close{*stored};
    if (stored->Next()) return Unexpected(Error::Wrapping(r.error().Message(), {r.error(), ErrTaskAlreadyStored}));
    return r;
  }
  return tx->Commit();
}

Result<std::optional<types::StoredTaskState>> CloudTaskService::GetTaskState(const types::UUID& taskID) {
  auto tx = db_->Begin(false);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  auto rows = tx->QueryRows(kSelectState, {taskID.String()});
  if (!rows) return Unexpected(rows.error());
  RowsEnd close{*rows};
  if (!rows->Next()) {
    if (auto r = rows->Err(); !r) return Unexpected(r.error());
    return std::optional<types::StoredTaskState>{};
  }
  types::StoredTaskState st;
  st.Type = static_cast<TaskType>(rows->Int(0));
  st.Source = static_cast<TaskSource>(rows->Int(1));
  st.TargetID = rows->Text(2);
  int64_t status = rows->Int(3);
  if (status != Num(TaskStatus::DISPATCHED)) {
    st.EndStatus = EndStatusOf(status);
    if (!st.EndStatus) return Err("%s %d of task %q", ErrInvalidTaskStatus.Message(), status, taskID.String());
  }
  return std::optional<types::StoredTaskState>(std::move(st));
}

// --- UnSynchronizedTaskService -----------------------------------------------------

namespace {

// The end status of an unreported row; none (logged) for a status outside
// 2 to 5, which only another program can have written.
using Unreadable = UnSynchronizedTaskService::Unreadable;

std::optional<TaskEndStatus> ReportedStatus(const database::Rows& rows, int col, std::string_view id,
                                            Unreadable& logged) {
  int64_t stored = rows.Int(col);
  auto s = EndStatusOf(stored);
  if (!s && logged.First(id, "status"))
    nw::log::Errorf("%s %d of task %q, left out", ErrInvalidTaskStatus.Message(), stored, id);
  return s;
}

// The task or group ID of an unreported row; none (logged) when it is no
// UUID. The store writes none such, but the dispatcher marks a waiting row
// with an unreadable ID failed, and it must not hold up the reports of the
// others.
std::optional<types::UUID> ReadReportedUUID(const database::Rows& rows, int col, std::string_view id,
                                            Unreadable& logged) {
  auto u = ReadUUID(rows, col);
  if (u) return *u;
  if (logged.First(id, "id" + std::to_string(col)))
    nw::log::Errorf("task %q has an unreadable ID, left out: %v", id, u.error());
  return std::nullopt;
}

}  // namespace

bool UnSynchronizedTaskService::Unreadable::First(std::string_view id, std::string_view fault) {
  std::string key = std::string(fault) + " " + std::string(id);
  MutexLock l(mu_);
  if (seen_.size() >= kMax && !seen_.count(key)) seen_.clear();
  return seen_.insert(std::move(key)).second;
}

Result<std::vector<types::UnSynchronizedCloudTask>> UnSynchronizedTaskService::FindCloudTasks() {
  auto tx = db_->Begin(false);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  auto rows = tx->QueryRows(kSelectUnsynchronizedCloud, {Num(TaskSource::CLOUD), Num(TaskStatus::DISPATCHED)});
  if (!rows) return Unexpected(rows.error());
  RowsEnd close{*rows};
  std::vector<types::UnSynchronizedCloudTask> out;
  while (rows->Next()) {
    auto id = ReadReportedUUID(*rows, 0, rows->Text(0), unreadable_);
    auto status = ReportedStatus(*rows, 1, rows->Text(0), unreadable_);
    if (!id || !status) continue;
    out.push_back({*id, *status});
  }
  if (auto r = rows->Err(); !r) return Unexpected(r.error());
  return out;
}

Result<std::vector<types::UnSynchronizedLocalTask>> UnSynchronizedTaskService::FindLocalTasks() {
  auto tx = db_->Begin(false);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  auto rows = tx->QueryRows(kSelectUnsynchronizedLocal, {Num(TaskSource::LOCAL), Num(TaskStatus::DISPATCHED)});
  if (!rows) return Unexpected(rows.error());
  RowsEnd close{*rows};
  std::vector<types::UnSynchronizedLocalTask> out;
  while (rows->Next()) {
    types::UnSynchronizedLocalTask t;
    const std::string key = rows->Text(0);
    auto id = ReadReportedUUID(*rows, 0, key, unreadable_);
    auto group = ReadReportedUUID(*rows, 2, key, unreadable_);
    if (!id || !group) continue;
    t.ID = *id;
    t.GroupID = *group;
    t.Type = static_cast<TaskType>(rows->Int(1));
    t.TargetID = rows->Text(3);
    auto created = ReadTime(*rows, 5);
    if (!created) {
      if (unreadable_.First(key, "created"))
        nw::log::Errorf("task %q has an unreadable creation time, left out: %v", key, created.error());
      continue;
    }
    t.CreatedAt = *created;
    auto status = ReportedStatus(*rows, 4, key, unreadable_);
    if (!status) continue;
    t.Status = *status;
    out.push_back(std::move(t));
  }
  if (auto r = rows->Err(); !r) return Unexpected(r.error());
  return out;
}

Result<void> UnSynchronizedTaskService::SetSynchronized(const types::UUID& taskID) {
  auto tx = db_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  if (auto r = tx->Exec(kDeleteMarker, {taskID.String()}); !r) return r;
  return tx->Commit();
}

// --- DispatchStore -----------------------------------------------------------------

std::string DispatchStore::Statement(int64_t limit, int64_t offset) {
  std::string sql(kSelectWaiting);
  // Only numbers reach the statement text.
  if (auto page = database::FormatLimitOffset(limit, offset); !page.empty()) sql += " " + page;
  return sql;
}

Result<int64_t> DispatchStore::Find(int64_t limit, int64_t offset,
                                    const std::function<Result<void>(WaitingRow&)>& decode) {
  const auto typeNumber = Num(type_);
  const auto typeName = EnumName(type_);
  nw::log::Debugf("[FindTasks] fetching tasks of type %d - %q", typeNumber, typeName);
  const std::string sql = Statement(limit, offset);

  struct Unreadable {
    std::string id;
    Error cause;
  };
  std::vector<Unreadable> unreadable;
  int64_t total = 0, read = 0;
  {
    auto tx = db_->Begin(false);
    if (!tx) return Unexpected(tx.error());
    TxEnd end{*tx};
    auto rows = tx->QueryRows(sql, {typeNumber, Num(TaskStatus::DISPATCHED)});
    if (!rows) return Unexpected(rows.error());
    RowsEnd close{*rows};
    while (rows->Next()) {
      total = rows->Int(3);
      WaitingRow row{rows->Text(0), rows->Text(1), {}};
      auto json = record::ParseJSON(rows->Text(2));
      Result<void> r;
      if (json) {
        row.Payload = std::move(*json);
        OpenCredentials(type_, row.Payload, sealer_.get(), row.ID);
        r = decode(row);
      } else {
        r = Unexpected(json.error());
      }
      if (r)
        ++read;
      else
        unreadable.push_back({std::move(row.ID), r.error()});
    }
    if (auto r = rows->Err(); !r) return Unexpected(r.error());
  }
  // The read transaction has ended: each bad row leaves the waiting tasks
  // the way SetEndStatus would take it out, so the push loop reports it.
  for (const auto& u : unreadable) {
    nw::log::Errorf("[FindTasks] task %q has an unreadable payload, marked failed: %v", u.id, u.cause);
    if (auto r = SetStoredStatus(u.id, Num(TaskStatus::FAILED)); !r)
      nw::log::Errorf("[FindTasks] failed to mark task %q failed, %v", u.id, r.error());
    else
      --total;
  }
  nw::log::Debugf("[FindTasks] fetched %d tasks of type %d - %q", read, typeNumber, typeName);
  return total;
}

Result<void> DispatchStore::SetEndStatus(const types::UUID& taskID, TaskEndStatus status) {
  auto stored = StoredStatus(status);
  if (!stored) return Unexpected(ErrInvalidTaskEndStatus);
  return SetStoredStatus(taskID.String(), *stored);
}

Result<void> DispatchStore::SetStoredStatus(const std::string& taskID, int64_t stored) {
  auto tx = db_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  TxEnd end{*tx};
  if (auto r = tx->Exec(kUpdateStatus, {stored, NullTime{tx->Now()}.ToValue(), taskID}); !r) return r;
  return tx->Commit();
}

}  // namespace nw::tasks
