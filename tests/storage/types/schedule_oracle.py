"""An independent reading of the window and schedule rules, on Python's
datetime and zoneinfo.

Reads one JSON document from standard input:
  {"zones": [...], "start": "<RFC 3339>", "samples": n,
   "windows": [<MaintenanceWindow JSON>...], "schedules": [<IntervalSchedule JSON>...],
   "next_every": k}
Sample i is start + i minutes, plus 30 seconds on every second day.
Writes one line per zone and record: "W <zone> <index> <bits>" and
"S <zone> <index> <bits>", one 0/1 per sample; and for every k-th sample
"N <zone> <index> <sample> <RFC 3339 or none>", the next opening of the window.
"""

import json
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

UTC = timezone.utc
ZERO = datetime(1, 1, 1, tzinfo=UTC)
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
NS_PER_HOUR = 3600 * 10**9
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


def parse_time(s):
    return datetime.fromisoformat(s.replace("Z", "+00:00")).astimezone(UTC)


def unix_ns(t):
    d = t - EPOCH
    return (d.days * 86400 + d.seconds) * 10**9 + d.microseconds * 1000


def go_rem(a, b):
    """The remainder of truncated division (the sign follows a)."""
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def go_div(a, b):
    """Division truncated toward zero."""
    q = abs(a) // abs(b)
    return -q if (a < 0) != (b < 0) else q


def weeks_between(start_ns, t_ns):
    ns = max(INT64_MIN, min(INT64_MAX, t_ns - start_ns))
    hours = float(go_div(ns, NS_PER_HOUR)) + float(go_rem(ns, NS_PER_HOUR)) / 3.6e12
    return int(hours / 168)


class Reading:
    """A time as its zone reads it."""

    def __init__(self, t, zone):
        local = t.astimezone(zone)
        self.t_ns = unix_ns(t)
        self.whole_s = self.t_ns // 10**9
        self.hour = local.hour
        self.minute = local.minute
        self.weekday = (local.weekday() + 1) % 7  # Sunday 0
        day = datetime(local.year, local.month, local.day, tzinfo=UTC)
        self.day_s = unix_ns(day) // 10**9


class Window:
    def __init__(self, w):
        self.asap = w["asap"]
        self.start_hour = w["start_hour"]
        self.duration = w["duration"]
        self.interval = w["week_interval"]
        self.seed = w["individual_seed"]
        sd = parse_time(w["start_date"])
        self.start_ns = None if sd == ZERO else unix_ns(sd)
        self.weekdays = w.get("weekdays") or []

    def open(self, r):
        if self.asap:
            return True
        if self.duration < 24:
            minute_of_day = r.hour * 60 + r.minute
            offset = 0 if self.duration == 0 else self.seed % (self.duration * 60 - 14)
            start_minute = self.start_hour * 60 + offset
            end_hour = go_rem(self.start_hour + self.duration, 24)
            if self.start_hour <= end_hour:
                ok = start_minute <= minute_of_day and r.hour < end_hour
            else:
                ok = start_minute <= minute_of_day or r.hour < end_hour
            if not ok:
                return False
        if self.interval != 0 and self.start_ns is not None:
            if go_rem(weeks_between(self.start_ns, r.t_ns), self.interval) != 0:
                return False
        return not self.weekdays or r.weekday in self.weekdays

    def next_occurrence(self, t, zone):
        if self.asap:
            return "none"
        if self.weekdays and not any(0 <= d <= 6 for d in self.weekdays):
            return "none"  # no day on which it could open
        limit = t + timedelta(hours=5 * 168)
        c = t
        while self.open(Reading(c, zone)):
            c += timedelta(hours=1)
            if c > limit:
                return "none"
        while not self.open(Reading(c, zone)):
            c += timedelta(minutes=1)
            if c > limit:
                return "none"
        local = c.astimezone(zone).replace(second=0, microsecond=0)
        return local.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


class Schedule:
    def __init__(self, s):
        self.start_s = s["Start"]["Hour"] * 3600 + s["Start"]["Minute"] * 60
        self.end_s = s["End"]["Hour"] * 3600 + s["End"]["Minute"] * 60
        if (s["End"]["Hour"], s["End"]["Minute"]) == (23, 59):
            self.end_s += 59  # the whole last minute
        self.interval = s["WeekInterval"]
        sd = parse_time(s["StartDate"])
        self.start_ns = None if sd == ZERO else unix_ns(sd)
        self.weekdays = s["Weekdays"] or []

    def active(self, r):
        tt = r.whole_s
        if self.interval > 1 and self.start_ns is not None:
            if go_rem(weeks_between(self.start_ns, tt * 10**9), self.interval) != 0:
                return False
        if self.weekdays and r.weekday not in self.weekdays:
            return False
        start = r.day_s + self.start_s
        end = r.day_s + self.end_s
        if end < start:
            return tt >= start or tt <= end
        return start <= tt <= end


def main():
    req = json.load(sys.stdin)
    start = parse_time(req["start"])
    times = [start + timedelta(minutes=i, seconds=30 * ((i // 1440) % 2)) for i in range(req["samples"])]
    windows = [Window(w) for w in req["windows"]]
    schedules = [Schedule(s) for s in req["schedules"]]
    out = []
    for name in req["zones"]:
        zone = ZoneInfo(name)
        readings = [Reading(t, zone) for t in times]
        for i, w in enumerate(windows):
            out.append("W %s %d %s" % (name, i, "".join("1" if w.open(r) else "0" for r in readings)))
        for i, s in enumerate(schedules):
            out.append("S %s %d %s" % (name, i, "".join("1" if s.active(r) else "0" for r in readings)))
        for i, w in enumerate(windows):
            for k in range(0, len(times), req["next_every"]):
                out.append("N %s %d %d %s" % (name, i, k, w.next_occurrence(times[k], zone)))
    sys.stdout.write("\n".join(out) + "\n")


main()
