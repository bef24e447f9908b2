#include "types/task.hpp"

#include <array>
#include <utility>

namespace nw::types {

namespace {

constexpr std::array<std::pair<TaskType, std::string_view>, 18> kTaskTypeNames = {{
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

}  // namespace

std::string_view EnumName(TaskType t) {
  for (const auto& [v, n] : kTaskTypeNames)
    if (v == t) return n;
  return "UNKNOWN";
}

std::optional<TaskType> ParseTaskType(std::string_view name) {
  for (const auto& [v, n] : kTaskTypeNames)
    if (n == name) return v;
  return std::nullopt;
}

const std::vector<TaskType>& AllTaskTypes() {
  static const std::vector<TaskType> all = [] {
    std::vector<TaskType> out;
    for (const auto& e : kTaskTypeNames) out.push_back(e.first);
    return out;
  }();
  return all;
}

std::string_view EnumName(TaskStatus s) {
  switch (s) {
    case TaskStatus::DISPATCHED: return "DISPATCHED";
    case TaskStatus::DONE: return "DONE";
    case TaskStatus::FAILED: return "FAILED";
    case TaskStatus::CANCELED: return "CANCELED";
  }
  return "UNSUPPORTED";
}

std::string_view EnumName(TaskSource s) {
  switch (s) {
    case TaskSource::CLOUD: return "CLOUD";
    case TaskSource::LOCAL: return "LOCAL";
  }
  return "N/A";
}

}  // namespace nw::types
