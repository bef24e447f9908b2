#pragma once
// The cloud's event schedules of one device: which topics it wants, when.
// The list decides whether the device's stream runs at all (empty: paused)
// and which of its events are sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deviceevents/metadataevents/doer.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/timeutil.hpp"

namespace nw::metadataevents {

struct DeviceSchedule {
  std::string Topic{};         // base nice name, full nice name or full topic
  std::string Periods{};       // iCalendar text
  std::string SnoozedUntil{};  // empty or RFC 3339
  std::string Status{};        // in force only when "enabled"
  std::vector<int64_t> VideoSources{};  // empty: every source

  // Muted at `now`? Fails on a snooze time that does not parse.
  Result<bool> isSnoozed(TimePoint now) const;
  // Is `t` strictly inside an occurrence of the periods?
  Result<bool> isScheduled(TimePoint t) const;
};

struct DeviceSchedules {
  std::vector<DeviceSchedule> Schedules;

  // Whether an event of `name` at `t` (from video source `videoSource`, -1
  // for none) is wanted; `now` is the moment of the check (snoozes).
  Result<bool> IsScheduled(TimePoint t, std::string_view name, int64_t videoSource,
                           std::optional<TimePoint> now = std::nullopt) const;
  bool HasSchedules() const { return !Schedules.empty(); }
};

// The JSON body of the schedules service (member names in any letter case).
Result<DeviceSchedules> ParseDeviceSchedules(std::string_view body);

// Whether `t` lies strictly inside an occurrence of an event of the
// iCalendar text. Parsed texts are kept (by their text) for the next ask.
Result<bool> PeriodsContain(std::string_view periods, TimePoint t);

// The outcome of one fetch.
struct SchedulesFetch {
  std::vector<DeviceSchedule> schedules;
  bool retry = false;
  std::optional<Error> err;
};

class schedulesGetter {
 public:
  static constexpr auto defaultReqTimeout = std::chrono::seconds(20);
  schedulesGetter(Config config, DoerPtr doer, TimeSourcePtr time = SystemTime())
      : config_(std::move(config)), doer_(std::move(doer)), time_(std::move(time)) {}

  SchedulesFetch getDeviceSchedules(const Context& ctx, const std::string& key) const;

 private:
  Config config_;
  DoerPtr doer_;
  TimeSourcePtr time_;
};

// A new random UUID as text (an empty text when the random source fails).
std::string NewUUIDText();

}  // namespace nw::metadataevents
