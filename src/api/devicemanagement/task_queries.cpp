#include "api/devicemanagement/task_queries.hpp"

#include <algorithm>

#include "api/schema/graphql_schema.hpp"
#include "inventory/devices/handler.hpp"
#include "storage/types/task.hpp"
#include "storage/types/uuid.hpp"

namespace nw::devicemanagement {

using graphql::Value;

namespace {

// A firmware deployment's task status; empty when it is no task.
std::string FirmwareTaskStatus(const types::FirmwareDeploy& d) {
  if (!d.State) return {};
  if (*d.State == types::firmwaredeploystate::Pending) return "PENDING";
  if (d.State->Ongoing()) return "ONGOING";
  return {};
}

std::string AppTaskStatus(const types::ApplicationDeployment& a) {
  if (a.State == types::applicationdeploymentstate::Pending) return "PENDING";
  if (a.State == types::applicationdeploymentstate::Ongoing) return "ONGOING";
  return {};
}

bool Wanted(const std::string& status, const std::optional<std::string>& filter) {
  return !status.empty() && (!filter || *filter == status);
}

Value TaskValue(const TaskEntry& t) {
  Value device = Value::MakeObject();
  device.Set("deviceId", Value(t.deviceID));
  device.Set("address", Value(t.address));
  Value v = Value::MakeObject();
  v.Set("device", std::move(device));
  v.Set("type", Value::Enum(t.type));
  v.Set("status", Value::Enum(t.status));
  v.Set("name", t.name ? Value(*t.name) : Value());
  v.Set("from", Value(t.from));
  v.Set("to", Value(t.to));
  // A record without a change time shows the zero time.
  v.Set("statusChangedTime",
        t.statusChanged ? apischema::ToValue(apischema::Time{t.statusChanged}) : Value("0001-01-01T00:00:00Z"));
  return v;
}

// The order of a `sortBy` value; null for an unknown one.
std::function<bool(const TaskEntry&, const TaskEntry&)> Order(std::string_view sortBy) {
  auto by = [](auto key, bool desc) -> std::function<bool(const TaskEntry&, const TaskEntry&)> {
    return [key, desc](const TaskEntry& a, const TaskEntry& b) { return desc ? key(b) < key(a) : key(a) < key(b); };
  };
  auto time = [](const TaskEntry& t) { return t.statusChanged.value_or(TimePoint::min()); };
  auto address = [](const TaskEntry& t) -> const std::string& { return t.address; };
  auto status = [](const TaskEntry& t) -> const std::string& { return t.status; };
  auto type = [](const TaskEntry& t) -> const std::string& { return t.type; };
  if (sortBy == "TIME_ASC") return by(time, false);
  if (sortBy == "TIME_DESC") return by(time, true);
  if (sortBy == "ADDRESS_ASC") return by(address, false);
  if (sortBy == "ADDRESS_DESC") return by(address, true);
  if (sortBy == "STATUS_ASC") return by(status, false);
  if (sortBy == "STATUS_DESC") return by(status, true);
  if (sortBy == "TYPE_ASC") return by(type, false);
  if (sortBy == "TYPE_DESC") return by(type, true);
  return nullptr;
}

std::string_view TaskStatusV2(types::TaskStatus s) {
  switch (s) {
    case types::TaskStatus::DISPATCHED: return "DISPATCHED";
    case types::TaskStatus::DONE: return "DONE";
    case types::TaskStatus::FAILED: return "FAILED";
    case types::TaskStatus::CANCELED: return "CANCELED";
  }
  return "UNSUPPORTED";
}

}  // namespace

std::vector<TaskEntry> firmwareTasks(const std::optional<std::string>& status,
                                     const std::vector<types::DeviceWithModel>& devices) {
  std::vector<TaskEntry> out;
  for (const auto& dm : devices) {
    const types::Device& d = dm.Device;
    if (!d.FirmwareDeploy) continue;
    const types::FirmwareDeploy& f = *d.FirmwareDeploy;
    std::string s = FirmwareTaskStatus(f);
    if (!Wanted(s, status)) continue;
    std::string type = "FIRMWARE_UPGRADE";
    if (f.Type == types::firmwaredeploymenttype::Rollback) type = "FIRMWARE_ROLLBACK";
    else if (f.Type == types::firmwaredeploymenttype::Downgrade) type = "FIRMWARE_DOWNGRADE";
    out.push_back({d.DeviceID, d.IP.value_or(""), std::move(type), std::move(s), std::nullopt, f.FromVersion.value_or(""),
                   f.ToVersion.value_or(""), f.StateChanged});
  }
  return out;
}

std::vector<TaskEntry> applicationTasks(const std::optional<std::string>& status,
                                        const std::vector<types::DeviceWithModel>& devices) {
  std::vector<TaskEntry> out;
  for (const auto& dm : devices) {
    const types::Device& d = dm.Device;
    if (!d.ApplicationDeploys) continue;
    for (const auto& a : *d.ApplicationDeploys) {
      std::string s = AppTaskStatus(a);
      if (!Wanted(s, status)) continue;
      const std::string from = a.FromVersion.value_or("");
      out.push_back({d.DeviceID, d.IP.value_or(""), from.empty() ? "APPLICATION_INSTALL" : "APPLICATION_UPGRADE", std::move(s),
                     a.Name, from, a.ToVersion, a.StateChanged});
    }
  }
  return out;
}

Result<Outcome> resolveTasks(const Call& c) {
  const Value* skip = c.Input("skip");
  const Value* take = c.Input("take");
  if (skip != nullptr && skip->AsInt() < 0) return Err("skip cannot be a negative number");
  if (take != nullptr && take->AsInt() < 0) return Err("take cannot be a negative number");
  if (!c.r.devicesHandler) return Err("%w", ErrNotAvailable);
  std::optional<std::string> status;
  if (const Value* s = c.Input("status")) status = s->Text();
  const auto devices = c.r.devicesHandler->AllDevicesPartOfSite();
  std::vector<TaskEntry> tasks = firmwareTasks(status, devices);
  std::vector<TaskEntry> apps = applicationTasks(status, devices);
  tasks.insert(tasks.end(), std::make_move_iterator(apps.begin()), std::make_move_iterator(apps.end()));
  if (const Value* sortBy = c.Input("sortBy"))
    if (auto order = Order(sortBy->Text())) std::stable_sort(tasks.begin(), tasks.end(), order);

  const auto total = static_cast<int64_t>(tasks.size());
  int64_t from = 0, to = total;
  if (skip != nullptr) from = std::min(skip->AsInt(), total);
  if (take != nullptr) to = std::min(to, from + take->AsInt());
  Value::List page;
  page.reserve(static_cast<size_t>(to - from));
  for (int64_t i = from; i < to; ++i) page.push_back(TaskValue(tasks[static_cast<size_t>(i)]));
  Value out = Value::MakeObject();
  out.Set("tasks", Value(std::move(page)));
  out.Set("totalCount", Value(total));
  return Outcome{std::move(out), {}};
}

Result<Outcome> resolveTaskGroup(const Call& c) {
  const Value* given = c.Input("groupID");
  auto id = types::UUID::Parse(given ? given->AsString() : std::string());
  if (!id) return Err("failed to transform groupID to an UUID, %w", id.error());
  if (!c.r.taskRepo) return Err("%w", ErrNotAvailable);
  auto summary = c.r.taskRepo->GetGroupSummary(*id);
  if (!summary) return Err("error getting group summary from db, %w", summary.error());
  Value::List statuses;
  int64_t size = 0;
  for (const auto& s : summary->GroupStatuses) {
    Value::List ids;
    ids.reserve(s.TargetIDs.size());
    for (const auto& t : s.TargetIDs) ids.emplace_back(t);
    size += static_cast<int64_t>(s.TargetIDs.size());
    Value v = Value::MakeObject();
    v.Set("status", Value::Enum(std::string(TaskStatusV2(s.Status))));
    v.Set("size", Value(s.NbrOfTasks));
    v.Set("entityIds", Value(std::move(ids)));
    statuses.push_back(std::move(v));
  }
  Value out = Value::MakeObject();
  out.Set("id", Value(summary->GroupID.String()));
  out.Set("status", Value(std::move(statuses)));
  out.Set("size", Value(size));
  return Outcome{std::move(out), {}};
}

void AddTaskQuerySteps(ResolveSteps& steps) {
  steps.Set("tasks", resolveTasks);
  steps.Set("taskGroup", resolveTaskGroup);
}

}  // namespace nw::devicemanagement
