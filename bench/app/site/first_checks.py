"""Waits until every device of the fleet has been asked for its app list
since a time, and prints how long after that time the last one was asked
("none" when some were not asked within the bound).

  first_checks.py CONTROL_URL SINCE_EPOCH BOUND_SECONDS

The app check of the site's policy engine reads each device's installed
apps first (the periodic refresh of those lists runs only ten minutes after
a start), so a device's first such request after a start marks its first
app check. The fleet's control API records each device's requests with
their time, to the second."""

import datetime
import json
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

control, since, bound = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])


def get(path):
    with urllib.request.urlopen(control + path, timeout=30) as r:
        return json.load(r)


def first_list_request(serial):
    for r in get("/devices/%s/requests" % serial):
        if not r.get("path", "").endswith("applications/list.cgi"):
            continue
        at = datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00")).timestamp()
        # Whole seconds: a request in the start's own second counts.
        if at >= int(since):
            return at
    return None


waiting = [d["serial"] for d in get("/devices")]
total = len(waiting)
last = since
end = since + bound
with ThreadPoolExecutor(8) as pool:
    while waiting:
        found = list(pool.map(first_list_request, waiting))
        last = max([last] + [t for t in found if t is not None])
        waiting = [s for s, t in zip(waiting, found) if t is None]
        if not waiting or time.time() > end:
            break
        time.sleep(2)
if waiting:
    print("none %d %d" % (total - len(waiting), total))
else:
    print("%.0f %d %d" % (max(0.0, last - since), total, total))
