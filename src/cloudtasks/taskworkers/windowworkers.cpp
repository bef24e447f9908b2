#include "cloudtasks/taskworkers/windowworkers.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "log/log.hpp"

namespace nw::taskworkers {

using types::TaskEndStatus;

std::vector<int> WeekdayList(const std::optional<types::WeekdayFlags>& days) {
  std::vector<int> out;
  if (!days) return out;
  const bool flags[] = {days->Sunday,   days->Monday, days->Tuesday, days->Wednesday,
                        days->Thursday, days->Friday, days->Saturday};
  for (int i = 0; i < 7; ++i)
    if (flags[i]) out.push_back(i);
  return out;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date with month 1 to 12
// (any day count, any year that fits): the civil-from-days inverse below
// gives the normalised date back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t YearFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return yoe + era * 400 + (m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Result<TimePoint> MapStartDate(const types::SetMaintenanceWindowTaskPayloadStartDate& date) {
  // Months first (month 0 is the previous year's December), then days from
  // the first of that month; all in 64 bits, so no field value overflows.
  const int64_t months = int64_t{date.Year} * 12 + (int64_t{date.Month} - 1);
  const int64_t year = FloorDiv(months, 12);
  const int64_t month = months - year * 12 + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + (int64_t{date.Day} - 1);
  const int64_t normalised = YearFromDays(days);
  // A stored time counts nanoseconds in 64 bits (about the years 1678 to
  // 2262); the window's record could not hold a date beyond.
  using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
  constexpr int64_t kMostDays =
      std::chrono::duration_cast<Days>(TimePoint::duration::max()).count() - 1;
  constexpr int64_t kLeastDays =
      std::chrono::duration_cast<Days>(TimePoint::duration::min()).count() + 1;
  if (normalised < 1 || normalised > 9999 || days > kMostDays || days < kLeastDays)
    return Err("start date is out of range");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Days(days)));
}

TaskEndStatus SetUpdateWindowWorker::Perform(const types::DispatchedTask<types::SetUpdateWindowTaskPayload>& t) {
  const auto& p = t.Payload;
  if (auto r = p.Validate(); !r) {
    nw::log::Errorf("[Perform] task %q failed: %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  std::optional<types::WeekdayFlags> days;
  if (p.Weekdays) days = *p.Weekdays;
  if (auto r = scheduleSetter_->SetSchedule(static_cast<int>(p.StartHour), static_cast<int>(p.StopHour),
                                            WeekdayList(days), kUpdateWindowWeekInterval);
      !r) {
    nw::log::Errorf("[Perform] task %q failed: %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  return TaskEndStatus::Done;
}

TaskEndStatus ClearUpdateWindowWorker::Perform(const types::DispatchedTask<types::ClearUpdateWindowTaskPayload>& t) {
  const auto& p = t.Payload;
  if (auto r = p.Validate(); !r) {
    nw::log::Errorf("[Perform] task %q failed: %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  if (auto r = scheduleClearer_->ClearSchedule(p.PolicyTarget.UVRO, p.PolicyTarget.Firmware); !r) {
    nw::log::Errorf("[Perform] task %q failed: %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  return TaskEndStatus::Done;
}

TaskEndStatus SetMaintenanceWindowWorker::Perform(
    const types::DispatchedTask<types::SetMaintenanceWindowTaskPayload>& t) {
  const auto& p = t.Payload;
  if (auto r = p.Validate(); !r) {
    nw::log::Errorf("[Perform] task %q failed: %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  auto start = MapStartDate(*p.StartDate);  // present: the check above requires it
  if (!start) {
    nw::log::Errorf("[Perform] task %q failed: %v", t.ID, start.error());
    return TaskEndStatus::Failed;
  }
  std::optional<types::WeekdayFlags> days;
  if (p.Weekdays) days = *p.Weekdays;
  types::MaintenanceWindow w;
  w.StartDate = *start;
  w.Weekdays = WeekdayList(days);
  // In range: the payload check bounds all three.
  w.StartHour = static_cast<int>(p.StartHour);
  w.Duration = static_cast<int>(p.Duration);
  w.WeekInterval = static_cast<int>(p.WeekInterval);
  w.ASAP = false;
  w.SetIndividualSeed(t.TargetID);
  if (auto r = scheduleSetter_->SetMaintenanceWindow(t.TargetID, w); !r) {
    nw::log::Errorf("[Perform] task %q failed: %v", t.ID, r.error());
    return TaskEndStatus::Failed;
  }
  nw::log::Infof("Set maintenance window to %+v for %v", w, t.TargetID);
  return TaskEndStatus::Done;
}

TaskEndStatus RemoveMaintenanceWindowWorker::Perform(
    const types::DispatchedTask<types::RemoveMaintenanceWindowTaskPayload>& t) {
  auto r = scheduleRemover_->RemoveMaintenanceWindow(t.TargetID);
  if (r) {
    nw::log::Infof("Removed maintenance window for %v", t.TargetID);
    return TaskEndStatus::Done;
  }
  if (r.error().Is(types::ErrUnsupported)) return TaskEndStatus::Unsupported;
  nw::log::Errorf("[Perform] task %q failed: %v", t.ID, r.error());
  return TaskEndStatus::Failed;
}

}  // namespace nw::taskworkers
