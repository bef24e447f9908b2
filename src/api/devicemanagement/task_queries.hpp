#pragma once
// The task queries: `tasks`, the firmware and app deployments pending or
// running on the site's devices, computed from the deployment records the
// deployer keeps on each device; `taskGroup`, the progress by status of the
// tasks one request created together.

#include <vector>

#include "api/devicemanagement/resolver.hpp"
#include "storage/types/devicemodel.hpp"

namespace nw::devicemanagement {

// One task of the `tasks` answer.
struct TaskEntry {
  std::string deviceID;
  std::string address;
  std::string type;    // TaskType enum name
  std::string status;  // "PENDING" or "ONGOING"
  std::optional<std::string> name;
  std::string from, to;
  std::optional<TimePoint> statusChanged;
};

// The deployments that are tasks, in device order; `status` (when given)
// narrows them.
std::vector<TaskEntry> firmwareTasks(const std::optional<std::string>& status,
                                     const std::vector<types::DeviceWithModel>& devices);
std::vector<TaskEntry> applicationTasks(const std::optional<std::string>& status,
                                        const std::vector<types::DeviceWithModel>& devices);

Result<Outcome> resolveTasks(const Call& c);
Result<Outcome> resolveTaskGroup(const Call& c);

void AddTaskQuerySteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
