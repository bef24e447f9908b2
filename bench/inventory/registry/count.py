#!/usr/bin/python3
"""Counts the requests every simulated device recorded (devicesim's control
endpoint) and keeps the count in a file: `count.py PORT FILE before` writes
it, `count.py PORT FILE after` writes the difference to FILE.after."""

import json
import sys
import urllib.request

port, path, which = int(sys.argv[1]), sys.argv[2], sys.argv[3]
base = "http://127.0.0.1:%d" % port
devices = json.load(urllib.request.urlopen(base + "/devices"))
total = 0
for d in devices:
    reqs = json.load(urllib.request.urlopen(base + "/devices/%s/requests" % d["serial"]))
    total += len(reqs)
if which == "before":
    open(path, "w").write(str(total))
else:
    before = int(open(path).read())
    open(path + ".after", "w").write(str(total - before))
