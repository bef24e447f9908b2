#pragma once
// The task store: every statement on the task tables. Four small services,
// each holding the shared database handle and opening one transaction of its
// own per call, so any number of threads may call them at once:
//
//   TaskService                the API's view: add a group of local tasks,
//                              list tasks, summarise a group
//   CloudTaskService           the pull loop's view: add one cloud task
//   UnSynchronizedTaskService  the push loop's view: ended tasks not yet
//                              reported, and marking them reported
//   DispatchTaskService<P>     the dispatcher's view of one payload type:
//                              the oldest waiting tasks, and end statuses
//
// A task row is waiting (status 1 DISPATCHED, with its marker row in
// task_unsynchronized), then ended and unreported (2 to 5, marker present),
// then reported (marker gone). Times are the writing transaction's time in
// whole seconds, RFC 3339 text. Device passwords in payloads are sealed at
// rest (credentials.hpp).

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudtasks/tasks/wakeups.hpp"
#include "record/json.hpp"
#include "record/msgpack.hpp"
#include "storage/database/db.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::tasks {

// The store's own failures.
extern const Error ErrUnknownTaskType;         // "unknown task type"
extern const Error ErrGroupNotFound;           // "group ID could not be found"
extern const Error ErrInvalidTaskStatus;       // "invalid task status"
extern const Error ErrInvalidTaskEndStatus;    // "invalid task end status"
// Carried (beside the database's own constraint error, whose text is kept)
// by an AddTask whose task ID is already stored.
extern const Error ErrTaskAlreadyStored;       // "task already stored"

// The stored status of a worker's end status, by the one table of the
// store: canceled 4, done 2, failed 3, unsupported 5; none for other values.
std::optional<int64_t> StoredStatus(types::TaskEndStatus s);
// The end status of a stored status 2 to 5; none for other values.
std::optional<types::TaskEndStatus> EndStatusOf(int64_t stored);

class TaskService final : public types::TaskService {
 public:
  // `sealer` seals and opens the device passwords of payloads (the event
  // store's sealer).
  // `wakeups`, when given, hears of each type stored.
  TaskService(std::shared_ptr<database::DB> db, std::shared_ptr<record::Sealer> sealer,
              std::shared_ptr<Wakeups> wakeups = nullptr)
      : db_(std::move(db)), sealer_(std::move(sealer)), wakeups_(std::move(wakeups)) {}

  // One new group, source LOCAL, status DISPATCHED, one new ID and marker
  // row per task, all in one transaction: all are stored or none.
  Result<std::vector<types::Task>> AddLocalTasks(const std::vector<types::LocalTask>& tasks) override;
  // The matching tasks, oldest first, one page, and how many match in all.
  // A payload that does not decode is logged and its task listed without it.
  Result<types::Found<types::Task>> FindTasks(const types::TaskFilter& filter) override;
  // Per stored status, the number of the group's tasks and their targets.
  Result<types::TaskGroupSummary> GetGroupSummary(const types::UUID& groupID) override;

 private:
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<record::Sealer> sealer_;
  std::shared_ptr<Wakeups> wakeups_;
};

class CloudTaskService final : public types::CloudTaskService {
 public:
  CloudTaskService(std::shared_ptr<database::DB> db, std::shared_ptr<record::Sealer> sealer)
      : db_(std::move(db)), sealer_(std::move(sealer)) {}

  // Stored under the cloud's task and group IDs, source CLOUD, status
  // DISPATCHED, with its marker row. A task ID already stored fails with the
  // database's constraint error, which then also carries
  // ErrTaskAlreadyStored, and changes nothing.
  Result<void> AddTask(const types::CloudTask& task) override;
  // The stored type, source, target and end status of the task, or none.
  Result<std::optional<types::StoredTaskState>> GetTaskState(const types::UUID& taskID) override;

 private:
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<record::Sealer> sealer_;
};

class UnSynchronizedTaskService final : public types::UnSynchronizedTaskService {
 public:
  explicit UnSynchronizedTaskService(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  // Ended, unreported tasks of each source, oldest first. A row that cannot
  // be read (a status none of 2 to 5, an ID or a creation time that does not
  // parse) is left out, with an ERROR line the first time it is met: the
  // reports run every few seconds and the row stays.
  Result<std::vector<types::UnSynchronizedCloudTask>> FindCloudTasks() override;
  Result<std::vector<types::UnSynchronizedLocalTask>> FindLocalTasks() override;
  // Removes the task's marker row (none is no error).
  Result<void> SetSynchronized(const types::UUID& taskID) override;

  // The rows already logged as unreadable, by task ID and what was wrong.
  class Unreadable {
   public:
    // True the first time for this task and fault.
    bool First(std::string_view id, std::string_view fault) NW_EXCLUDES(mu_);

   private:
    static constexpr size_t kMax = 4096;  // then it starts afresh
    Mutex mu_;
    std::set<std::string> seen_ NW_GUARDED_BY(mu_);
  };

 private:
  std::shared_ptr<database::DB> db_;
  Unreadable unreadable_;
};

// One waiting row of a type as DispatchStore reads it: the payload parsed,
// its passwords opened.
struct WaitingRow {
  std::string ID;
  std::string TargetID;
  nlohmann::ordered_json Payload;
};

// The part of DispatchTaskService that does not depend on the payload record.
class DispatchStore {
 public:
  DispatchStore(std::shared_ptr<database::DB> db, std::shared_ptr<record::Sealer> sealer, types::TaskType type)
      : db_(std::move(db)), sealer_(std::move(sealer)), type_(type) {}

  // Reads one page of the type's waiting tasks, oldest first, and hands each
  // row to `decode`. A row whose payload is not JSON, or that `decode`
  // refuses, is stored as FAILED (with an ERROR line) and left out, so that
  // one bad row never holds up its type. Returns the number of waiting tasks
  // of the type before paging, less those just marked failed.
  Result<int64_t> Find(int64_t limit, int64_t offset, const std::function<Result<void>(WaitingRow&)>& decode);
  Result<void> SetEndStatus(const types::UUID& taskID, types::TaskEndStatus status);
  types::TaskType Type() const { return type_; }

  // The statement Find runs (type and status bound as its two parameters).
  static std::string Statement(int64_t limit, int64_t offset);

 private:
  Result<void> SetStoredStatus(const std::string& taskID, int64_t stored);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<record::Sealer> sealer_;
  types::TaskType type_;
};

// The dispatcher's view of the tasks of payload record P.
template <class P>
class DispatchTaskService final : public types::DispatchTaskService<P> {
 public:
  DispatchTaskService(std::shared_ptr<database::DB> db, std::shared_ptr<record::Sealer> sealer)
      : core_(std::move(db), std::move(sealer), P::kTaskType) {}

  // The waiting (DISPATCHED) tasks of P's type, oldest first, one page, and
  // the number of all of them.
  Result<types::Found<types::DispatchedTask<P>>> FindTasks(int64_t limit, int64_t offset) override {
    types::Found<types::DispatchedTask<P>> out;
    auto total = core_.Find(limit, offset, [&out](WaitingRow& row) -> Result<void> {
      auto id = types::UUID::Parse(row.ID);
      if (!id) return Unexpected(id.error());
      auto payload = record::FromJSON<P>(row.Payload);
      if (!payload) return Unexpected(payload.error());
      out.Items.push_back(types::DispatchedTask<P>{*id, std::move(row.TargetID), std::move(*payload)});
      return {};
    });
    if (!total) return Unexpected(total.error());
    out.Total = *total;
    return out;
  }
  // Stores the end status (canceled 4, done 2, failed 3, unsupported 5) and
  // stamps updated_at; "invalid task end status" for any other value, with
  // nothing written.
  Result<void> SetEndStatus(const types::UUID& taskID, types::TaskEndStatus status) override {
    return core_.SetEndStatus(taskID, status);
  }

 private:
  DispatchStore core_;
};

}  // namespace nw::tasks
