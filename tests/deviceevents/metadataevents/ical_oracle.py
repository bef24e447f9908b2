"""Oracle for the event schedules' periods: reads {"calendar": text,
"instants": [RFC 3339 texts]} on stdin and prints, for each instant,
whether it lies strictly inside an occurrence of an event of the calendar
(all-day events taken in UTC)."""
import datetime
import json
import sys

import icalendar
import recurring_ical_events

UTC = datetime.timezone.utc


def as_utc(v):
    if isinstance(v, datetime.datetime):
        return v if v.tzinfo else v.replace(tzinfo=UTC)
    return datetime.datetime.combine(v, datetime.time(), tzinfo=UTC)


def main():
    data = json.load(sys.stdin)
    cal = icalendar.Calendar.from_ical(data["calendar"])
    out = []
    for text in data["instants"]:
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        window = datetime.timedelta(days=40)
        inside = False
        for ev in recurring_ical_events.of(cal).between(t - window, t + window):
            start = ev["DTSTART"].dt
            if "DTEND" in ev:
                end = ev["DTEND"].dt
            elif "DURATION" in ev:
                end = start + ev["DURATION"].dt
            elif isinstance(start, datetime.datetime):
                end = start
            else:
                end = start + datetime.timedelta(days=1)
            if as_utc(start) < t < as_utc(end):
                inside = True
        out.append(inside)
    print(json.dumps(out))


main()
