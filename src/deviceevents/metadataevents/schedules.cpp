/*
 * Fetches a device's event schedules from the backend and decides whether an event falls within
 * them. getDeviceSchedules turns the HTTP reply into a list through ParseDeviceSchedules;
 * IsScheduled later walks that list, checking topic, status, video source and snooze before it
 * asks PeriodsContain about the calendar text. Parsed calendars are shared by all callers through
 * a process-wide cache keyed by the text, and each has its own lock for the expansion. Calendar
 * text is not checked while fetching, so a bad one shows up as an error from IsScheduled.
 */
#include "deviceevents/metadataevents/schedules.hpp"

#include <libical/ical.h>

#include <cmath>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "http/status.hpp"
#include "log/log.hpp"
#include "storage/types/uuid.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/sync.hpp"

namespace nw::metadataevents {

namespace {

using ojson = nlohmann::ordered_json;

// Null counts as an empty text; a value of another type is an error that fails the whole list.
Result<std::string> TextMember(const ojson& v, std::string_view name) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Err("json: cannot unmarshal %s into field %s of type string", v.type_name(), name);
  return v.get<std::string>();
}

// A null entry becomes a schedule with empty fields, which is not "enabled" and so admits no
// event. Unknown members are ignored.
Result<DeviceSchedule> ParseSchedule(const ojson& o) {
  DeviceSchedule s;
  if (o.is_null()) return s;
  if (!o.is_object()) return Err("json: cannot unmarshal %s into a schedule", o.type_name());
  // ordered_json keeps the members in document order, so of two names that differ only in letter
  // case the later one wins.
  for (auto it = o.begin(); it != o.end(); ++it) {
    std::string key = ToLower(it.key());
    std::string* field = key == "topic"          ? &s.Topic
                         : key == "periods"      ? &s.Periods
                         : key == "snoozeduntil" ? &s.SnoozedUntil
                         : key == "status"       ? &s.Status
                                                 : nullptr;
    if (field) {
      auto v = TextMember(it.value(), key);
      if (!v) return Unexpected(v.error());
      *field = std::move(*v);
    } else if (key == "videosources") {
      // Cleared first, so that a repeated member replaces the earlier list and null leaves it
      // empty, which stands for every source.
      s.VideoSources.clear();
      if (it.value().is_null()) continue;
      if (!it.value().is_array()) return Err("json: cannot unmarshal %s into field videoSources", it.value().type_name());
      for (const auto& n : it.value()) {
        if (!n.is_number_integer()) return Err("json: cannot unmarshal %s into field videoSources of type int", n.type_name());
        s.VideoSources.push_back(n.get<int64_t>());
      }
    }
  }
  return s;
}

// --- iCalendar ---

struct Calendar {
  Mutex mu;  // libical's expansion is not known to be safe from several threads
  icalcomponent* root = nullptr;
  // Borrowed from `root`'s tree and freed with it; they must not be freed one by one or used after
  // the Calendar is gone.
  std::vector<icalcomponent*> events;
  std::optional<Error> err;
  ~Calendar() {
    if (root) icalcomponent_free(root);
  }
};

// Never returns null: a failure is stored in `err`, so the cache remembers a bad text as well and
// does not parse it again. A calendar without events is valid and contains no moment.
std::shared_ptr<Calendar> ParseCalendar(const std::string& text) {
  auto cal = std::make_shared<Calendar>();
  cal->root = icalparser_parse_string(text.c_str());
  if (!cal->root) {
    cal->err = Error("could not parse calendar");
    return cal;
  }
  auto kind = icalcomponent_isa(cal->root);
  if (kind == ICAL_VEVENT_COMPONENT) {
    cal->events.push_back(cal->root);
  } else if (kind == ICAL_VCALENDAR_COMPONENT) {
    for (icalcomponent* c = icalcomponent_get_first_component(cal->root, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(cal->root, ICAL_VEVENT_COMPONENT))
      cal->events.push_back(c);
  } else {
    cal->err = Error("could not parse calendar: no VCALENDAR");
    return cal;
  }
  // libical accepts calendars that RFC 5545 does not: refuse them here.
  for (icalcomponent* ev : cal->events) {
    struct Need {
      icalproperty_kind kind;
      const char* name;
    };
    // The later code relies on DTSTART, for the event's length and for the work estimate; an event
    // that lacks one of the three makes the whole calendar invalid.
    for (Need n : {Need{ICAL_UID_PROPERTY, "UID"}, Need{ICAL_DTSTART_PROPERTY, "DTSTART"},
                   Need{ICAL_DTSTAMP_PROPERTY, "DTSTAMP"}}) {
      if (!icalcomponent_get_first_property(ev, n.kind)) {
        cal->err = Errorf("invalid calendar: event without %s", n.name);
        return cal;
      }
    }
    if (icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY) &&
        icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
      cal->err = Error("invalid calendar: event with both DTEND and DURATION");
      return cal;
    }
    if (icaltime_is_null_time(icalcomponent_get_dtstart(ev))) {
      cal->err = Error("invalid calendar: DTSTART is not a date or time");
      return cal;
    }
  }
  return cal;
}

// std::less<> lets a string_view be looked up without building a string first.
struct CalendarCache {
  static constexpr size_t kMax = 1024;
  Mutex mu;
  std::map<std::string, std::shared_ptr<Calendar>, std::less<>> byText NW_GUARDED_BY(mu);
};

std::shared_ptr<Calendar> CachedCalendar(std::string_view text) {
  static CalendarCache* cache = new CalendarCache();
  std::vector<std::shared_ptr<Calendar>> dropped;  // released after the lock
  {
    MutexLock l(cache->mu);
    if (auto it = cache->byText.find(text); it != cache->byText.end()) return it->second;
  }
  // Parsed without the lock, so a long text does not hold up other lookups. Two threads may parse
  // the same text at once; emplace then keeps the first calendar, and the second caller uses its
  // own copy.
  auto cal = ParseCalendar(std::string(text));
  MutexLock l(cache->mu);
  // A full cache is emptied as a whole rather than by age. Callers that still hold one of its
  // calendars keep it alive through their shared_ptr.
  if (cache->byText.size() >= CalendarCache::kMax) {
    for (auto& [k, v] : cache->byText) dropped.push_back(std::move(v));
    cache->byText.clear();
  }
  cache->byText.emplace(std::string(text), cal);
  return cal;
}

// Carries the question into OnSpan and the answer back, through libical's void* argument.
struct Probe {
  double t;         // seconds since the epoch
  double duration;  // of every occurrence, in seconds
  bool inside = false;
};

// The length of the event's occurrences. libical's own span runs a
// date-valued DTEND to the end of that day, but DTEND is the first moment
// after the event.
double EventDuration(icalcomponent* ev) {
  icaltimetype start = icalcomponent_get_dtstart(ev);
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  if (icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
    // A time without a zone is read as UTC. With date values, a DTEND one day after DTSTART gives
    // 86400 seconds.
    icaltimetype end = icalcomponent_get_dtend(ev);
    return static_cast<double>(icaltime_as_timet_with_zone(end, end.zone ? end.zone : utc) -
                               icaltime_as_timet_with_zone(start, start.zone ? start.zone : utc));
  }
  if (icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY))
    return icaldurationtype_as_int(icalcomponent_get_duration(ev));
  // With neither DTEND nor DURATION, a date lasts one day and a date-time lasts no time, so the
  // latter contains no moment.
  return start.is_date ? 86400.0 : 0.0;
}

// Both ends are excluded: an occurrence from 90 that lasts 10 seconds contains 95, but neither 90
// nor 100. The end comes from Probe::duration and not from the span, whose end can differ for date
// values.
void OnSpan(icalcomponent*, icaltime_span* span, void* data) {
  auto* p = static_cast<Probe*>(data);
  double start = static_cast<double>(span->start);
  if (start < p->t && start + p->duration > p->t) p->inside = true;
}

// Occurrences that expanding the event's rules up to `t` would step
// through, roughly (an upper bound of the work): a rule of every second
// since 1970 must not hold a stream's reader for hours.
double ExpansionWork(icalcomponent* ev, time_t t) {
  time_t start = icaltime_as_timet_with_zone(icalcomponent_get_dtstart(ev), icaltimezone_get_utc_timezone());
  double work = 0;
  for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(ev, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype r = icalproperty_get_rrule(p);
    double step = 0;
    switch (r.freq) {
      case ICAL_SECONDLY_RECURRENCE: step = 1; break;
      case ICAL_MINUTELY_RECURRENCE: step = 60; break;
      case ICAL_HOURLY_RECURRENCE: step = 3600; break;
      case ICAL_DAILY_RECURRENCE: step = 86400; break;
      // Months and years count with their shortest length, so that the number of periods is not
      // put too low.
      case ICAL_WEEKLY_RECURRENCE: step = 7 * 86400; break;
      case ICAL_MONTHLY_RECURRENCE: step = 28 * 86400; break;
      case ICAL_YEARLY_RECURRENCE: step = 365 * 86400; break;
      default: continue;
    }
    // An event that starts after `t` costs nothing, and an interval below 1 counts as 1 to avoid
    // dividing by zero. A daily rule with interval 2 that began 10 days ago gives 5 periods.
    double periods = t > start ? static_cast<double>(t - start) / (step * std::max<short>(1, r.interval)) : 0;
    if (r.count > 0) periods = std::min<double>(periods, r.count);
    double per = 1;
    // Counts a BY list up to its end mark. An absent list counts as 1, since 0 would wipe out the
    // product; three BYHOUR values turn 5 periods into 15 occurrences.
    auto count = [](const short* a, size_t n) {
      size_t k = 0;
      while (k < n && a[k] != ICAL_RECURRENCE_ARRAY_MAX) ++k;
      return std::max<size_t>(1, k);
    };
    per *= count(r.by_second, ICAL_BY_SECOND_SIZE);
    per *= count(r.by_minute, ICAL_BY_MINUTE_SIZE);
    per *= count(r.by_hour, ICAL_BY_HOUR_SIZE);
    per *= count(r.by_day, ICAL_BY_DAY_SIZE);
    per *= count(r.by_month_day, ICAL_BY_MONTHDAY_SIZE);
    per *= count(r.by_year_day, ICAL_BY_YEARDAY_SIZE);
    per *= count(r.by_month, ICAL_BY_MONTH_SIZE);
    work += periods * per;
  }
  return work;
}

// A rule of every second reaches this about 23 days after its start, a rule of every minute after
// nearly four years.
constexpr double kMaxExpansionWork = 2e6;

}  // namespace

// Events are tried in order and the first that contains `t` answers. An event that is too dense
// fails the call, even if a later event would have contained `t`.
Result<bool> PeriodsContain(std::string_view periods, TimePoint t) {
  auto cal = CachedCalendar(periods);
  if (cal->err) return Unexpected(*cal->err);
  double secs = std::chrono::duration<double>(t.time_since_epoch()).count();
  // floor, not truncation, so that a moment before 1970 is also rounded down.
  time_t whole = static_cast<time_t>(std::floor(secs));
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  // One second past `t`, so that an occurrence beginning within the same second is still visited.
  // For t = 1000.5 and a length of 60 the window is 939 to 1001; OnSpan then applies the exact
  // bounds.
  icaltimetype to = icaltime_from_timet_with_zone(whole + 1, 0, utc);
  // Held for the whole expansion: threads that ask about the same cached calendar take turns,
  // while other calendars are not affected.
  MutexLock l(cal->mu);
  for (icalcomponent* ev : cal->events) {
    // Checked before the expansion, which has no limit of its own here.
    if (ExpansionWork(ev, whole) > kMaxExpansionWork) return Err("calendar recurrence too dense to expand");
    Probe probe{secs, EventDuration(ev)};
    // Occurrences that began up to their length before t.
    icaltimetype from = icaltime_from_timet_with_zone(whole - static_cast<time_t>(probe.duration) - 1, 0, utc);
    icalcomponent_foreach_recurrence(ev, from, to, OnSpan, &probe);
    if (probe.inside) return true;
  }
  return false;
}

// The snooze ends at its very moment: when `now` equals the parsed time, the schedule is in force
// again.
Result<bool> DeviceSchedule::isSnoozed(TimePoint now) const {
  if (SnoozedUntil.empty()) return false;
  auto until = ParseRFC3339(SnoozedUntil);
  if (!until) return Err("failed to parse snoozedUntil: %s, err: %w", SnoozedUntil, until.error());
  return now < *until;
}

Result<bool> DeviceSchedule::isScheduled(TimePoint t) const { return PeriodsContain(Periods, t); }

Result<bool> DeviceSchedules::IsScheduled(TimePoint t, std::string_view name, int64_t videoSource,
                                          std::optional<TimePoint> now) const {
  // Snoozes are measured against the moment of the check, periods against the event's own time
  // `t`; the two differ when an event is handled late.
  TimePoint current = now ? *now : SystemTime()->Now();
  for (const auto& s : Schedules) {
    // `name` must equal the topic exactly. The first schedule of that topic which is not enabled,
    // excludes the source or is snoozed ends the search with false; only one whose periods miss
    // `t` lets the next be tried.
    if (s.Topic != name) continue;
    if (s.Status != "enabled") return false;
    // An event without a source (-1) passes even when the schedule lists sources.
    if (videoSource >= 0 && !s.VideoSources.empty() &&
        std::find(s.VideoSources.begin(), s.VideoSources.end(), videoSource) == s.VideoSources.end())
      return false;
    auto snoozed = s.isSnoozed(current);
    if (!snoozed) return Unexpected(snoozed.error());
    if (*snoozed) return false;
    auto in = s.isScheduled(t);
    if (!in) return Unexpected(in.error());
    if (*in) return true;
  }
  return false;
}

Result<DeviceSchedules> ParseDeviceSchedules(std::string_view body) {
  // Exceptions are turned off, so malformed text comes back as a discarded value.
  ojson doc = ojson::parse(body, nullptr, false);
  if (doc.is_discarded()) return Err("invalid JSON");
  DeviceSchedules out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Err("json: cannot unmarshal %s into the schedules", doc.type_name());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (ToLower(it.key()) != "schedules") continue;
    out.Schedules.clear();
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) return Err("json: cannot unmarshal %s into field schedules", it.value().type_name());
    for (const auto& s : it.value()) {
      // One bad entry fails the whole list, so a caller does not get part of it.
      auto one = ParseSchedule(s);
      if (!one) return Unexpected(one.error());
      out.Schedules.push_back(std::move(*one));
    }
  }
  return out;
}

std::string NewUUIDText() {
  auto u = types::NewRandomUUID();
  return u ? u->String() : std::string();
}

// `retry` is set only when no reply came or the status is 500 or above. A refusal such as 404, an
// unreadable body or bad JSON leaves it false.
SchedulesFetch schedulesGetter::getDeviceSchedules(const Context& ctx, const std::string& key) const {
  SchedulesFetch out;
  std::string corrID = NewUUIDText();
  // The time limit covers reading the body too, so cancel() is called only once the body has been
  // read or closed.
  auto [reqCtx, cancel] = WithTimeoutOn(ctx, defaultReqTimeout, *time_);
  httpclient::Request req{.Method = "GET", .URL = Sprintf("%s/schedules/devices/%s", config_.BackendURL, key),
                          .Ctx = reqCtx};
  req.Header.Set("x-vexo-correlation-id", corrID);
  auto resp = doer_->Do(std::move(req));
  if (!resp) {
    cancel();
    nw::log::Infof("Failed to get schedules from backend, err: %s", resp.error());
    out.err = resp.error();
    out.retry = true;
    return out;
  }
  // The status line's text ("404 Not Found").
  std::string status = resp->Status.find(' ') != std::string::npos
                           ? resp->Status
                           : Sprintf("%d %s", resp->StatusCode, http::StatusText(resp->StatusCode));
  if (resp->StatusCode >= 500) {
    resp->Body->Close();
    cancel();
    nw::log::Infof("Failed to get schedules from backend, status: %s", status);
    out.err = Errorf("failed to get schedules from backend, status: %s", status);
    out.retry = true;
    return out;
  }
  // At most 4 MiB are asked for. The body is read for error statuses as well, because it goes into
  // the message.
  auto body = resp->Body->ReadAll(4u << 20);
  resp->Body->Close();
  cancel();
  if (!body) {
    out.err = body.error();
    return out;
  }
  if (resp->StatusCode == 200) {
    auto parsed = ParseDeviceSchedules(*body);
    if (!parsed) {
      out.err = Errorf("failed to parse body: %s, err: %w", *body, parsed.error());
      return out;
    }
    out.schedules = std::move(parsed->Schedules);
    return out;
  }
  out.err = Errorf("get schedules failed with status: %s, corrID: %s, body: %s", status, corrID, *body);
  return out;
}

}  // namespace nw::metadataevents
