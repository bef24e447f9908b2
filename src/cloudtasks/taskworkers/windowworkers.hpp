#pragma once
// The four workers that set and clear when device software may be deployed:
// the site's update window (the schedule of the deployer's two standing
// policies) and one device's maintenance window. Each checks its payload,
// makes one call on the deployer and returns the task's end status.

#include <memory>
#include <vector>

#include "cloudtasks/taskworkers/deployer.hpp"
#include "storage/types/payloads.hpp"
#include "storage/types/task.hpp"
#include "util/timeutil.hpp"

namespace nw::taskworkers {

// An update window opens every fourth week, counted from the moment the
// deployer takes it.
inline constexpr int kUpdateWindowWeekInterval = 4;

// The flags that are set, as weekday numbers Sunday 0 to Saturday 6; an
// absent record and one with no flag set both give the empty list.
std::vector<int> WeekdayList(const std::optional<types::WeekdayFlags>& days);

// Midnight UTC of the payload's calendar date; months and days out of their
// range carry over into the neighbouring months and years (month 0 is the
// previous December, day 0 the previous month's last day). "start date is
// out of range" when the date that results lies outside the years 1 to 9999
// or the span a stored time can hold.
Result<TimePoint> MapStartDate(const types::SetMaintenanceWindowTaskPayloadStartDate& date);

class SetUpdateWindowWorker final : public types::TaskWorker<types::SetUpdateWindowTaskPayload> {
 public:
  explicit SetUpdateWindowWorker(std::shared_ptr<ScheduleSetter> scheduleSetter)
      : scheduleSetter_(std::move(scheduleSetter)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::SetUpdateWindowTaskPayload>& t) override;

 private:
  std::shared_ptr<ScheduleSetter> scheduleSetter_;
};

class ClearUpdateWindowWorker final : public types::TaskWorker<types::ClearUpdateWindowTaskPayload> {
 public:
  explicit ClearUpdateWindowWorker(std::shared_ptr<ScheduleClearer> scheduleClearer)
      : scheduleClearer_(std::move(scheduleClearer)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::ClearUpdateWindowTaskPayload>& t) override;

 private:
  std::shared_ptr<ScheduleClearer> scheduleClearer_;
};

class SetMaintenanceWindowWorker final : public types::TaskWorker<types::SetMaintenanceWindowTaskPayload> {
 public:
  explicit SetMaintenanceWindowWorker(std::shared_ptr<MaintenanceWindowSetter> scheduleSetter)
      : scheduleSetter_(std::move(scheduleSetter)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::SetMaintenanceWindowTaskPayload>& t) override;

 private:
  std::shared_ptr<MaintenanceWindowSetter> scheduleSetter_;
};

class RemoveMaintenanceWindowWorker final : public types::TaskWorker<types::RemoveMaintenanceWindowTaskPayload> {
 public:
  explicit RemoveMaintenanceWindowWorker(std::shared_ptr<MaintenanceWindowRemover> scheduleRemover)
      : scheduleRemover_(std::move(scheduleRemover)) {}
  types::TaskEndStatus Perform(const types::DispatchedTask<types::RemoveMaintenanceWindowTaskPayload>& t) override;

 private:
  std::shared_ptr<MaintenanceWindowRemover> scheduleRemover_;
};

}  // namespace nw::taskworkers
