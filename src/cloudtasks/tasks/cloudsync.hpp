#pragma once
// The two loops between the task store and the cloud task manager:
//
//   CloudPull  every 120 s: the tasks waiting for the site are stored as
//              cloud tasks and reported dispatched; tasks the client could
//              not map are reported unsupported and never stored.
//   CloudPush  every 60 s: the end status of each ended cloud task is
//              reported, each ended local add-device task is registered in
//              the cloud; each accepted one loses its marker row. 2 s pass
//              after each task.
//
//   tasks::CloudPush push(client, unsyncedSvc, orgID, siteID);
//   tasks::CloudPull pull(client, cloudSvc, orgID, siteID);
//   push.Start(ctx); pull.Start(ctx);
//   ...
//   pull.Stop(); push.Stop();   // ends their waits (and pauses), joins
//
// No failure stops a loop: each is logged and its task or cycle is taken up
// again at the next cycle. The next cycle comes one interval after the end
// of the previous one (the first one interval after Start).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/types/task.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::tasks {

inline constexpr Nanos kPullInterval = std::chrono::seconds(120);
inline constexpr Nanos kPushInterval = std::chrono::seconds(60);
inline constexpr Nanos kPushRateLimit = std::chrono::seconds(2);

// The status reported for a task's end status: canceled 1, done 3, failed 4,
// unsupported 5; none for any other value.
std::optional<types::UpdateTaskStatus> ReportedStatus(types::TaskEndStatus s);

struct CloudPullOptions {
  TimeSourcePtr Time{};  // null: the system's
  Nanos PollingInterval = kPullInterval;
};

class CloudPull {
 public:
  CloudPull(std::shared_ptr<types::TaskClient> client, std::shared_ptr<types::CloudTaskService> taskSvc,
            types::UUID orgID, types::UUID siteID, CloudPullOptions options = {});
  CloudPull(const CloudPull&) = delete;
  CloudPull& operator=(const CloudPull&) = delete;
  ~CloudPull() { Stop(); }

  // Starts the loop on a thread of its own and returns at once.
  Result<void> Start(const Context& ctx);
  // Ends the loop's wait (a running cycle first ends its request) and joins
  // it. Any number of times.
  void Stop();

  // One pull cycle.
  void Cycle(const Context& ctx);

 private:
  void Loop(const Context& ctx);
  // A listed task whose ID is already stored: its current state is
  // reported again, when the stored task is this one.
  void ReportStored(const Context& ctx, const types::CloudTask& t, const Error& addError);
  void Report(const Context& ctx, const types::UUID& id, types::UpdateTaskStatus status, const char* what);

  std::shared_ptr<types::TaskClient> client_;
  std::shared_ptr<types::CloudTaskService> taskSvc_;
  types::UUID orgID_, siteID_;
  CloudPullOptions options_;
  std::mutex mu_;
  bool started_ = false;
  Group group_;
};

struct CloudPushOptions {
  TimeSourcePtr Time{};  // null: the system's
  Nanos Interval = kPushInterval;
  Nanos RateLimit = kPushRateLimit;
};

class CloudPush {
 public:
  CloudPush(std::shared_ptr<types::TaskClient> client, std::shared_ptr<types::UnSynchronizedTaskService> taskSvc,
            types::UUID orgID, types::UUID siteID, CloudPushOptions options = {});
  CloudPush(const CloudPush&) = delete;
  CloudPush& operator=(const CloudPush&) = delete;
  ~CloudPush() { Stop(); }

  Result<void> Start(const Context& ctx);
  void Stop();

  // One push cycle; false when the context ended during it.
  bool Cycle(const Context& ctx);

  Result<void> SyncCloudTask(const Context& ctx, const types::UnSynchronizedCloudTask& t);
  Result<void> SyncLocalTask(const Context& ctx, const types::UnSynchronizedLocalTask& t);

 private:
  void Loop(const Context& ctx);

  std::shared_ptr<types::TaskClient> client_;
  std::shared_ptr<types::UnSynchronizedTaskService> taskSvc_;
  types::UUID orgID_, siteID_;
  CloudPushOptions options_;
  std::mutex mu_;
  bool started_ = false;
  Group group_;
};

}  // namespace nw::tasks
