"""Waits until the nodeward has checked the app policy of every device of
the fleet since a time, and prints how long after that time the last
check began ("none" when some were not checked within the bound), how many
devices were checked, of how many, and when the first and the middle
check began.

  first_checks.py LOG_FOLDER FLEET_JSON SINCE_EPOCH BOUND_SECONDS

The checks are read from the nodeward's debug log (its files in
LOG_FOLDER, rotated ones included): the policy engine logs each check it
hands to the app setting's handler, with the device."""

import datetime
import glob
import json
import os
import re
import sys
import time

folder, fleet, since, bound = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
serials = {d["serial"] for d in json.load(open(fleet))["devices"]}
line = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) .*"
                  r"Calling ExecuteCheck for Application Setting while checking policy \(([^,]+),")


def checked():
    first = {}
    for path in glob.glob(os.path.join(folder, "nodeward.log*")):
        with open(path, errors="replace") as f:
            for text in f:
                m = line.match(text)
                if not m or m.group(3) not in serials:
                    continue
                at = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").timestamp() + int(m.group(2)) / 1000
                if at >= since:
                    first[m.group(3)] = min(at, first.get(m.group(3), at))
    return first


end = since + bound
while True:
    first = checked()
    if len(first) == len(serials) or time.time() > end:
        break
    time.sleep(2)
times = sorted(t - since for t in first.values())
start = "%.1f" % times[0] if times else "none"
middle = "%.1f" % times[len(times) // 2] if times else "none"
last = "%.1f" % times[-1] if len(times) == len(serials) else "none"
print("%s %d %d %s %s" % (last, len(times), len(serials), start, middle))
