#pragma once
// The task model: the vocabulary shared by the task store, the dispatchers,
// the workers and the cloud task client. A task is one unit of work on one
// target device, fetched from the cloud or created locally by the API; its
// payload record depends on its type (payloads.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/types/common.hpp"
#include "storage/types/uuid.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::types {

// The numbers are those of the database's task-type table and of the cloud
// task protocol.
enum class TaskType : uint8_t {
  TEST_TYPE = 2,
  UPGRADE_FIRMWARE = 3,
  CLEAR_UPDATE_WINDOW = 4,
  SET_UPDATE_WINDOW = 5,
  ADD_DEVICE_TO_SITE = 6,
  DISCOVER_AND_ADD_DEVICE = 7,
  CONFIGURE_DEVICE = 8,
  RESTART_APP = 9,
  ADD_DEVICE_TO_SITE_V2 = 10,
  UPDATE_DEVICE_SOFTWARE = 11,
  SET_MAINTENANCE_WINDOW = 12,
  REMOVE_DEVICE_FROM_SITE = 13,
  RESTORE_DEVICE = 14,
  REMOVE_MAINTENANCE_WINDOW = 15,
  SET_DEVICE_ACCOUNT = 16,
  REMOVE_APPLICATION = 17,
  ADD_MANAGED_APPLICATION = 18,
  REMOVE_DEVICE_ACCOUNT = 19,
};
// Names as the task-type table has them; "UNKNOWN" for any other number.
template <>
struct EnumNames<TaskType> {
  static constexpr std::array<std::pair<TaskType, std::string_view>, 18> kNames{{
      {TaskType::TEST_TYPE, "TEST_TYPE"},
      {TaskType::UPGRADE_FIRMWARE, "UPGRADE_FIRMWARE"},
      {TaskType::CLEAR_UPDATE_WINDOW, "CLEAR_UPDATE_WINDOW"},
      {TaskType::SET_UPDATE_WINDOW, "SET_UPDATE_WINDOW"},
      {TaskType::ADD_DEVICE_TO_SITE, "ADD_DEVICE_TO_SITE"},
      {TaskType::DISCOVER_AND_ADD_DEVICE, "DISCOVER_AND_ADD_DEVICE"},
      {TaskType::CONFIGURE_DEVICE, "CONFIGURE_DEVICE"},
      {TaskType::RESTART_APP, "RESTART_APP"},
      {TaskType::ADD_DEVICE_TO_SITE_V2, "ADD_DEVICE_TO_SITE_V2"},
      {TaskType::UPDATE_DEVICE_SOFTWARE, "UPDATE_DEVICE_SOFTWARE"},
      {TaskType::SET_MAINTENANCE_WINDOW, "SET_MAINTENANCE_WINDOW"},
      {TaskType::REMOVE_DEVICE_FROM_SITE, "REMOVE_DEVICE_FROM_SITE"},
      {TaskType::RESTORE_DEVICE, "RESTORE_DEVICE"},
      {TaskType::REMOVE_MAINTENANCE_WINDOW, "REMOVE_MAINTENANCE_WINDOW"},
      {TaskType::SET_DEVICE_ACCOUNT, "SET_DEVICE_ACCOUNT"},
      {TaskType::REMOVE_APPLICATION, "REMOVE_APPLICATION"},
      {TaskType::ADD_MANAGED_APPLICATION, "ADD_MANAGED_APPLICATION"},
      {TaskType::REMOVE_DEVICE_ACCOUNT, "REMOVE_DEVICE_ACCOUNT"},
  }};
  static constexpr std::string_view kOther = "UNKNOWN";
};
// Every task type, in number order.
const std::vector<TaskType>& AllTaskTypes();

enum class TaskStatus : uint8_t { DISPATCHED = 1, DONE = 2, FAILED = 3, CANCELED = 4 };
// The task tables store 5 for a task whose type no worker supports.
inline constexpr uint8_t kTaskStatusUnsupportedNumber = 5;
template <>
struct EnumNames<TaskStatus> {
  static constexpr std::array<std::pair<TaskStatus, std::string_view>, 4> kNames{{
      {TaskStatus::DISPATCHED, "DISPATCHED"},
      {TaskStatus::DONE, "DONE"},
      {TaskStatus::FAILED, "FAILED"},
      {TaskStatus::CANCELED, "CANCELED"},
  }};
  static constexpr std::string_view kOther = "UNSUPPORTED";
};

enum class TaskSource : uint8_t { CLOUD = 1, LOCAL = 2 };
template <>
struct EnumNames<TaskSource> {
  static constexpr std::array<std::pair<TaskSource, std::string_view>, 2> kNames{
      {{TaskSource::CLOUD, "CLOUD"}, {TaskSource::LOCAL, "LOCAL"}}};
  static constexpr std::string_view kOther = "N/A";
};

// How a worker ended a task.
enum class TaskEndStatus : int { Canceled = 1, Done = 2, Failed = 3, Unsupported = 4 };

// What a component answers for an operation the site's settings rule out
// (text "unsupported"); the workers end such a task unsupported, whatever
// wraps it.
extern const Error ErrUnsupported;

// The type of a locally created task as reported to the cloud.
enum class ExternalTaskType : int { AddDeviceV1 = 1, AddDeviceV2 = 2, DiscoverAndAddDevice = 3 };
// A task status as reported to the cloud.
enum class ExternalTaskStatus : int { Canceled = 1, Dispatched = 2, Done = 3, Failed = 4, Unsupported = 5 };
using UpdateTaskStatus = ExternalTaskStatus;

// New optional values holding a copy (to fill a TaskFilter).
inline std::optional<TaskType> Ptr(TaskType t) { return t; }
inline std::optional<TaskStatus> Ptr(TaskStatus s) { return s; }
inline std::optional<TaskSource> Ptr(TaskSource s) { return s; }

// Implemented by every payload record (payloads.hpp).
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual nw::types::TaskType TaskType() const = 0;
  // The first rule the payload breaks.
  virtual Result<void> Validate() const = 0;
  // The payload as the task tables store it (JSON text), and as a JSON value.
  virtual std::string JSONText() const = 0;
  virtual nlohmann::ordered_json ToJSON() const = 0;
};
using PayloadPtr = std::shared_ptr<const Payloader>;

// One stored task as the API sees it.
struct Task {
  UUID ID;
  UUID GroupID;
  std::string TargetID;
  TaskStatus Status = TaskStatus::DISPATCHED;
  nw::types::TaskType Type = TaskType::TEST_TYPE;
  TaskSource Source = TaskSource::LOCAL;
  PayloadPtr Payload;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
};

// A task the API asks to create for one target.
struct LocalTask {
  std::string TargetID;
  PayloadPtr Payload;
};

// A task fetched from the cloud.
struct CloudTask {
  UUID TaskID;
  UUID GroupID;
  std::string TargetID;
  PayloadPtr Payload;
};

// What the worker of payload record P receives.
template <class P>
struct DispatchedTask {
  UUID ID;
  std::string TargetID;
  P Payload;
};

// A local task reported to the cloud.
struct ExternalTask {
  UUID OrganizationID;
  UUID SiteID;
  UUID GroupID;
  UUID TaskID;
  std::string TargetID;
  ExternalTaskType TaskType = ExternalTaskType::AddDeviceV1;
  ExternalTaskStatus TaskStatus = ExternalTaskStatus::Dispatched;
  TimePoint CreatedAt;
};

// A status update of a cloud task.
struct UpdateTask {
  UUID OrganizationID;
  UUID SiteID;
  UUID TaskID;
  UpdateTaskStatus TaskStatus = UpdateTaskStatus::Dispatched;
};

// A finished cloud task whose end is not yet reported.
struct UnSynchronizedCloudTask {
  UUID ID;
  TaskEndStatus Status = TaskEndStatus::Done;
};

// A finished local task not yet reported.
struct UnSynchronizedLocalTask {
  UUID ID;
  UUID GroupID;
  std::string TargetID;
  nw::types::TaskType Type = TaskType::TEST_TYPE;
  TaskEndStatus Status = TaskEndStatus::Done;
  TimePoint CreatedAt;
};

// A selection of tasks; absent fields do not filter.
struct TaskFilter {
  std::optional<UUID> TaskID{};
  std::optional<UUID> GroupID{};
  std::optional<nw::types::TaskType> TaskType{};
  std::optional<TaskStatus> Status{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// How many tasks of a group have one status, and their targets.
struct TaskGroupStatus {
  TaskStatus Status = TaskStatus::DISPATCHED;
  int64_t NbrOfTasks = 0;
  std::vector<std::string> TargetIDs;
};

// The progress of one group.
struct TaskGroupSummary {
  UUID GroupID;
  int64_t NbrOfTasks = 0;
  std::vector<TaskGroupStatus> GroupStatuses;
};

// Records found, and how many match before paging.
template <class T>
struct Found {
  std::vector<T> Items;
  int64_t Total = 0;
};

// --- the parts of the task machinery, as each side sees the other ----------

template <class P>
class TaskWorker {
 public:
  virtual ~TaskWorker() = default;
  virtual TaskEndStatus Perform(const DispatchedTask<P>& task) = 0;
};

// The task store seen by the dispatcher of one type.
template <class P>
class DispatchTaskService {
 public:
  virtual ~DispatchTaskService() = default;
  // Waiting tasks of the type.
  virtual Result<Found<DispatchedTask<P>>> FindTasks(int64_t limit, int64_t offset) = 0;
  virtual Result<void> SetEndStatus(const UUID& taskID, TaskEndStatus status) = 0;
};

// The task store seen by the API.
class TaskService {
 public:
  virtual ~TaskService() = default;
  // Creates the tasks in one new group, source LOCAL, status DISPATCHED.
  virtual Result<std::vector<Task>> AddLocalTasks(const std::vector<LocalTask>& tasks) = 0;
  virtual Result<Found<Task>> FindTasks(const TaskFilter& filter) = 0;
  virtual Result<TaskGroupSummary> GetGroupSummary(const UUID& groupID) = 0;
};

// What the store holds of one task: what a cloud task offered again is
// compared with, and the state that is reported for it.
struct StoredTaskState {
  nw::types::TaskType Type = TaskType::TEST_TYPE;
  TaskSource Source = TaskSource::CLOUD;
  std::string TargetID;
  // None while the task waits (DISPATCHED).
  std::optional<TaskEndStatus> EndStatus;
};

class CloudTaskService {
 public:
  virtual ~CloudTaskService() = default;
  virtual Result<void> AddTask(const CloudTask& task) = 0;
  // The stored task of that ID, or none.
  virtual Result<std::optional<StoredTaskState>> GetTaskState(const UUID& taskID) = 0;
};

// The task store seen by the task push loop.
class UnSynchronizedTaskService {
 public:
  virtual ~UnSynchronizedTaskService() = default;
  virtual Result<std::vector<UnSynchronizedCloudTask>> FindCloudTasks() = 0;
  virtual Result<std::vector<UnSynchronizedLocalTask>> FindLocalTasks() = 0;
  virtual Result<void> SetSynchronized(const UUID& taskID) = 0;
};

// Waiting cloud tasks, and the IDs of those that could not be mapped,
// exactly as the cloud sent them (they need not be UUIDs).
struct WaitingTasks {
  std::vector<CloudTask> Tasks;
  std::vector<std::string> Unparsable;
};

// The cloud task manager seen by the task pull and push loops. A call ends
// early, with the context's error, when `ctx` ends.
class TaskClient {
 public:
  virtual ~TaskClient() = default;
  virtual Result<WaitingTasks> GetWaitingTasks(const Context& ctx, const UUID& organizationID,
                                               const UUID& siteID) = 0;
  virtual Result<void> PostExternalTask(const Context& ctx, const ExternalTask& task) = 0;
  virtual Result<void> UpdateTaskStatus(const Context& ctx, const UpdateTask& task) = 0;
};

}  // namespace nw::types
